#pragma once
// The relay's rules for a request head, free of any I/O: which targets it serves, which token a
// caller presents, and whether a request is forwarded or refused with which answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "header_rules.hpp"

namespace vc {

// The largest request body forwarded (34 MiB).
inline constexpr std::size_t MAX_BODY_BYTES = 35'651'584;

// Leading and trailing Unicode white space removed; absent stays absent.
std::optional<std::string> trim_token(std::optional<std::string_view> value);

namespace relay_detail {

using vc::is_dropped_request_header;
using vc::is_dropped_response_header;
using vc::is_header_value;

inline constexpr std::string_view MSG_NOT_FOUND = "Velmora Connect relay only serves /v1.";
inline constexpr std::string_view MSG_BAD_TOKEN = "Velmora Connect: missing or wrong local token.";
inline constexpr std::string_view MSG_NOT_LINKED =
    "Velmora Connect is not linked to a Velmora account. Open the app and link your account.";
inline constexpr std::string_view MSG_TOO_LARGE = "Request body is too large.";
inline constexpr std::string_view MSG_BAD_KEY =
    "Stored API key is invalid. Link the account again.";
inline constexpr std::string_view MSG_UNREACHABLE =
    "Velmora Connect could not reach Velmora. Check your internet connection; the request was not "
    "retried.";

// The path (normalised) and the query ("?..." as received, or empty) of a request target.
struct RelayTarget {
    std::string path;
    std::string query;
};

// Normalises a path the way URL parsing does for http: "\" as "/", "." and ".." segments
// (also percent-encoded) resolved, never above the root, unsafe bytes percent-encoded.
std::string normalize_path(std::string_view path);

// Splits origin-form, absolute-form and authority-form targets and normalises the path.
RelayTarget parse_target(std::string_view target);

bool is_relay_path(std::string_view normalized_path);

// The token a request presents: a "Bearer "/"bearer " authorization value, else x-api-key.
std::optional<std::string> request_token(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_api_key);

// Compares in time that depends only on the lengths.
bool tokens_equal(std::string_view given, std::string_view expected);

// True when the transfer-encoding values (every field, in order) leave the body's end known:
// none at all, or the single coding "chunked". Anything else cannot be framed safely.
bool is_sound_transfer_encoding(const std::vector<std::string_view>& values);

// What the check reads from a request head.
struct RequestFacts {
    std::string_view target;
    std::optional<std::string_view> authorization;  // first field
    std::optional<std::string_view> x_api_key;      // first field
    std::vector<std::string_view> transfer_encoding;
};

// Answer with this error and, when `close`, end the connection after it.
struct Refusal {
    std::uint16_t status = 0;
    std::string_view code;
    std::string_view message;
    bool counts_as_use = false;  // the token was right: the request counts as use
    bool close = false;          // the body's end is unknown, so nothing after it can be read
};

// Go on: read the body and forward to this target with this key.
struct Forward {
    RelayTarget target;
    std::string key;
};

using RequestDecision = std::variant<Forward, Refusal>;

// Target, token, key and framing of one request head, in the order the relay answers them.
RequestDecision check_request(const RequestFacts& facts, std::string_view local_token,
                              std::optional<std::string> key);

}  // namespace relay_detail
}  // namespace vc
