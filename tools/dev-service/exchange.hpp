#pragma once
// One request and its reply as the stand-in's parts see them (no Asio here, the server in
// main.cpp turns them into HTTP), and the replies they all build.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsvc {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;   // target without the query
    std::string query;  // after '?', without it
    Headers headers;    // in arrival order, repeats kept
    std::string body;
};

enum class Fault {
    None,
    Reset,     // read the request, then reset the connection
    Truncate,  // send the head and part of the body, then close
    Slow,      // send the body in small pieces with pauses
};

// One piece of a chunked reply. When `stamp` is set, the first STAMP_PLACEHOLDER in `data` is
// overwritten with the wall-clock time in nanoseconds at the moment the piece is written.
struct Piece {
    std::chrono::milliseconds delay{0};
    std::string data;
    bool stamp = false;
};

inline constexpr std::string_view STAMP_PLACEHOLDER = "0000000000000000000";

struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::vector<Piece> pieces;  // non-empty: the body is sent chunked, piece by piece
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::None;
    std::size_t chunk_bytes = 64;                  // for Fault::Slow
    std::chrono::milliseconds chunk_interval{50};  // for Fault::Slow
    bool close = false;
};

// JSON text that never throws: invalid UTF-8 in a string becomes U+FFFD.
std::string dump(const Json& v);

// The first header of that lower-case name.
std::optional<std::string> header(const Request& req, std::string_view name);

// Method, path, query, headers ([[name, value], ...]) and body.
Json request_json(const Request& req);

Reply json_reply(unsigned status, const Json& body);
Reply json_text_reply(std::string body);  // 200 with a JSON content type, the body as given
Reply error_reply(unsigned status, std::string_view type, std::string_view message);
Reply html_reply(unsigned status, std::string body);

// One server-sent event, and a reply that sends its events piece by piece.
std::string sse(std::string_view event, const Json& data);
Reply sse_reply(std::vector<Piece> pieces);

// Form or query parameters (`a=1&b=2`, URL-encoded), first occurrence wins.
std::optional<std::string> param(std::string_view text, std::string_view name);
// A numeric parameter, at most `max`; `fallback` when absent or not a number.
std::uint64_t param_u64(std::string_view query, std::string_view name, std::uint64_t fallback,
                        std::uint64_t max);

}  // namespace devsvc
