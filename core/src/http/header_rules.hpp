#pragma once
// Header-field rules shared by the HTTP client and the relay: what a value may hold, how names
// compare, and which fields a forwarder never passes on.

#include <algorithm>
#include <array>
#include <string_view>

#include "text.hpp"

namespace vc {

// True when `value` can be sent as a header value (no control byte other than tab, no DEL).
inline bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Hop-by-hop headers, the host and length, and the caller's own credentials.
inline constexpr std::array<std::string_view, 12> DROPPED_REQUEST_HEADERS = {"host",
                                                                             "authorization",
                                                                             "x-api-key",
                                                                             "connection",
                                                                             "keep-alive",
                                                                             "proxy-connection",
                                                                             "proxy-authorization",
                                                                             "te",
                                                                             "trailer",
                                                                             "transfer-encoding",
                                                                             "upgrade",
                                                                             "content-length"};

// Hop-by-hop headers of a reply; the service's content-length is passed on.
inline constexpr std::array<std::string_view, 7> DROPPED_RESPONSE_HEADERS = {
    "connection", "keep-alive",        "proxy-connection", "te",
    "trailer",    "transfer-encoding", "upgrade"};

// Names in any case.
inline bool is_dropped_request_header(std::string_view name) {
    return std::any_of(DROPPED_REQUEST_HEADERS.begin(), DROPPED_REQUEST_HEADERS.end(),
                       [&](std::string_view d) { return ascii_iequals(d, name); });
}

inline bool is_dropped_response_header(std::string_view name) {
    return std::any_of(DROPPED_RESPONSE_HEADERS.begin(), DROPPED_RESPONSE_HEADERS.end(),
                       [&](std::string_view d) { return ascii_iequals(d, name); });
}

}  // namespace vc
