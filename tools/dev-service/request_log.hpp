#pragma once
// The record of the requests served, for tests to read back through GET /__control.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "control.hpp"
#include "exchange.hpp"

namespace devsvc {

class RequestLog : public ControlTarget {
public:
    // Keeps the last 200 requests, bodies cut to 256 KiB (a coding tool's request fits whole),
    // and a count per path of all of them.
    void record(const Request& req);
    // {"requests": [{method, path, query, headers, body}, ...], "counts": {path: n}}
    Json document() const;

    void reset() override;

private:
    std::deque<Request> requests_;
    std::map<std::string, std::uint64_t> counts_;
};

}  // namespace devsvc
