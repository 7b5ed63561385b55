/*
 * Sends an authenticated model-list request and reports only the reply's status.
 */
#include "monitor.hpp"

#include "api.hpp"

namespace vc {

asio::awaitable<std::expected<std::uint16_t, std::string>> probe_model_list(HttpClient client,
                                                                            std::string api,
                                                                            std::string key) {
    auto response = co_await client.send(bearer_get(api + "/v1/models", key));
    // Only a transport failure is an error, kept as text; every HTTP status, 4xx and 5xx included,
    // is a value.
    if (!response)
        co_return std::unexpected(std::move(response.error().text));
    co_return response->status();
}

}  // namespace vc
