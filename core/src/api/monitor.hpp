#pragma once
// The health check's model-list request.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"

namespace vc {

// GET api + "/v1/models" with the key as bearer token. The reply's status (its body is left
// unread), or the HTTP client's failure text when no reply arrived.
asio::awaitable<std::expected<std::uint16_t, std::string>> probe_model_list(HttpClient client,
                                                                            std::string api,
                                                                            std::string key);

}  // namespace vc
