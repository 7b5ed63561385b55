/*
 * Shared request and reply helpers: header lookup, request logging as JSON, reply builders for
 * JSON, HTML and event streams, and url-encoded parameter parsing. param serves both query strings
 * and form bodies.
 */
#include "exchange.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "text.hpp"

namespace devsvc {
namespace {

// Decodes + as a space and %XY hex escapes. A % without two hex digits after it is kept as is, so
// "a%2Bb+c" gives "a+b c" and "50%" stays "50%".
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size()) {
            unsigned v = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (ec == std::errc{} && p == s.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::string dump(const Json& v) {
    // Compact output; invalid UTF-8 in strings is replaced instead of throwing.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> header(const Request& req, std::string_view name) {
    // Stored names are lowercased but name is not, so callers pass it in lowercase. The first
    // match wins.
    for (const auto& [n, v] : req.headers)
        if (vc::ascii_lower(n) == name)
            return v;
    return std::nullopt;
}

Json request_json(const Request& req) {
    // Headers stay as ordered name/value pairs, so repeats and their order survive in the log.
    Json headers = Json::array();
    for (const auto& [n, v] : req.headers)
        headers.push_back(Json::array({n, v}));
    return Json{{"method", req.method},
                {"path", req.path},
                {"query", req.query},
                {"headers", std::move(headers)},
                {"body", req.body}};
}

Reply json_reply(unsigned status, const Json& body) {
    // json_text_reply sets no status, so it is filled in here.
    Reply r = json_text_reply(dump(body));
    r.status = status;
    return r;
}

Reply json_text_reply(std::string body) {
    Reply r;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

Reply error_reply(unsigned status, std::string_view type, std::string_view message) {
    return json_reply(
        status, Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}});
}

Reply html_reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/html; charset=utf-8");
    r.body = std::move(body);
    return r;
}

std::string sse(std::string_view event, const Json& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, dump(data));
}

Reply sse_reply(std::vector<Piece> pieces) {
    Reply r;
    r.headers.emplace_back("content-type", "text/event-stream");
    r.headers.emplace_back("cache-control", "no-cache");
    r.pieces = std::move(pieces);
    return r;
}

std::optional<std::string> param(std::string_view text, std::string_view name) {
    // Name and value are both decoded, and a pair with no = yields an empty string. For
    // "code=AB&action=deny", asking for action returns "deny".
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        auto eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string{} : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::uint64_t param_u64(std::string_view query, std::string_view name, std::uint64_t fallback,
                        std::uint64_t max) {
    auto v = param(query, name);
    if (!v)
        return fallback;
    std::uint64_t n = 0;
    // The whole value must be digits. "50" with max 20 gives 20, while "5x", "-1" or an empty
    // value gives the fallback.
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc{} || p != v->data() + v->size())
        return fallback;
    return std::min(n, max);
}

}  // namespace devsvc
