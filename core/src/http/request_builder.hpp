#pragma once
// Checks a request and sets it up on an easy handle: URL, header list, method, body and the
// client's time-outs. The transfer adds its own callbacks afterwards.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "curl_handles.hpp"
#include "easy_pool.hpp"
#include "http_client.hpp"

namespace vc::detail {

// A checked request on its easy handle.
struct BuiltRequest {
    std::string url;
    // Members curl points into; declared before the easy handle so they outlive it.
    std::shared_ptr<const std::string> body;
    UrlPtr curl_url;
    SlistPtr header_list;
    EasyPtr easy;
    bool with_body = false;  // sends a body, perhaps an empty one
};

// The easy handle comes from the pool.
std::expected<BuiltRequest, HttpError> build_request(const HttpRequest& req,
                                                     const HttpClientSettings& settings,
                                                     EasyPool& pool);

}  // namespace vc::detail
