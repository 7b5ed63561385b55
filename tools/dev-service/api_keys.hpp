#pragma once
// The API keys the stand-in accepts: the configured ones and those issued by device logins.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "control.hpp"
#include "exchange.hpp"

namespace devsvc {

class ApiKeys : public ControlTarget {
public:
    ApiKeys();

    // Whether the request carries an accepted key.
    bool accepts(const Request& req) const;
    void add(std::string key);
    // Forgets the request's key; false when it carries no accepted key.
    bool remove(const Request& req);

    void reset() override;
    std::expected<bool, std::string> apply(std::string_view key, const Json& value) override;

private:
    std::vector<std::string>::const_iterator find(const Request& req) const;

    std::vector<std::string> keys_;
};

}  // namespace devsvc
