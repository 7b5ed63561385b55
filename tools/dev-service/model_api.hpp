#pragma once
// The model API under /v1/: the model list, messages and responses (as JSON or as event
// streams), and the two keyless endpoints tests and benchmarks probe the transport with.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "api_keys.hpp"
#include "catalogue_data.hpp"
#include "control.hpp"
#include "exchange.hpp"

namespace devsvc {

// /v1/echo and /v1/stream keep no state, so they are served without the service's lock.
bool keeps_no_state(std::string_view path);
Reply stateless_reply(const Request& req);

class ModelApi : public ControlTarget {
public:
    // `keys` and `catalogue` outlive the ModelApi.
    ModelApi(const ApiKeys& keys, CatalogueData& catalogue);

    // Every /v1/ path but the stateless ones; the key is checked first.
    Reply reply(const Request& req);

    void reset() override;
    std::expected<bool, std::string> apply(std::string_view key, const Json& value) override;

private:
    Reply models_list(const Request& req);
    Reply messages(const Request& req);
    Reply responses(const Request& req);

    const ApiKeys& keys_;
    CatalogueData& catalogue_;
    std::chrono::milliseconds stream_interval_{20};
};

}  // namespace devsvc
