/*
 * Probes a service with an API key by requesting its model list, yielding the HTTP status code or
 * the send failure's text.
 */
#include "monitor.hpp"

namespace vc {

asio::awaitable<std::expected<std::uint16_t, std::string>> probe_model_list(HttpClient client,
                                                                            std::string api,
                                                                            std::string key) {
    HttpRequest req;
    req.method = "GET";
    req.url = api + "/v1/models";
    req.set_bearer(key);
    auto response = co_await client.send(req);
    if (!response)
        co_return std::unexpected(std::move(response.error().text));
    // Any status counts as success here, even an error status; only a failed send gives back an
    // error.
    co_return response->status();
}

}  // namespace vc
