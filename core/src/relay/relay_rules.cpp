/*
 * Decides whether one relay request may be forwarded. check_request checks the Transfer-Encoding
 * values, reduces the target to a normalized path and query, requires the /v1 prefix, compares the
 * caller's token with the local token and requires an API key. The result is either a Refusal or a
 * Forward that carries the normalized target and the key. The checks run in a fixed order, so a
 * request that fails several of them gets 404 first, then 401, 503 and 413.
 */
#include "relay_rules.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "text.hpp"

namespace vc {

namespace {

// Only tab and printable ASCII pass, so a header value containing control characters or non-ASCII
// bytes yields no token.
bool is_visible_or_blank(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

bool is_single_dot(std::string_view seg) {
    return seg == "." || ascii_iequals(seg, "%2e");
}

// Percent-encoded dots match without regard to case, so "%2E%2e" counts as "..".
bool is_double_dot(std::string_view seg) {
    return seg == ".." || ascii_iequals(seg, ".%2e") || ascii_iequals(seg, "%2e.") ||
           ascii_iequals(seg, "%2e%2e");
}

// The bytes URL parsing percent-encodes in a path.
bool in_path_encode_set(unsigned char c) {
    // Covers space, every control byte and every byte from 0x7F up.
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}';
}

// A space becomes "%20". An existing '%' is copied as is, so text that is already encoded is not
// encoded twice.
void append_encoded(std::string& out, std::string_view seg) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : seg) {
        auto c = static_cast<unsigned char>(ch);
        if (in_path_encode_set(c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::optional<std::string> trim_token(std::optional<std::string_view> value) {
    if (!value)
        return std::nullopt;
    return std::string(trim_white_space(*value));
}

namespace relay_detail {

// For example, "/a/./b/../c" keeps "/a", skips ".", adds "/b", pops it for ".." and adds "/c",
// giving "/a/c". A ".." at the root is dropped, so "/../x" gives "/x". Empty segments are kept, so
// "a//b" gives "/a//b". An empty input gives "/".
std::string normalize_path(std::string_view path) {
    // Segments are kept as offsets into `out`, which always holds the path built so far.
    std::string out;
    out.reserve(path.size() + 1);
    // Where each kept segment's "/" stands in `out`; room for usual paths without the heap.
    boost::container::small_vector<std::size_t, 16> starts;
    std::size_t i = 0;
    // Only one leading separator is skipped, because every kept segment writes its own "/".
    if (i < path.size() && (path[i] == '/' || path[i] == '\\'))
        ++i;
    for (;;) {
        std::size_t end = i;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        std::string_view seg = path.substr(i, end - i);
        bool last = end >= path.size();
        if (is_double_dot(seg)) {
            if (!starts.empty()) {
                out.resize(starts.back());
                starts.pop_back();
            }
            // A trailing dot segment still leaves a slash, so "/a/b/.." gives "/a/".
            if (last) {
                starts.push_back(out.size());
                out += '/';
            }
        } else if (is_single_dot(seg)) {
            if (last) {
                starts.push_back(out.size());
                out += '/';
            }
        } else {
            starts.push_back(out.size());
            out += '/';
            append_encoded(out, seg);
        }
        if (last)
            break;
        i = end + 1;
    }
    return out;
}

RelayTarget parse_target(std::string_view target) {
    // A fragment never belongs on the wire; drop it if a caller sent one.
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    std::string_view path_and_query;
    if (!target.empty() && (target.front() == '/' || target.front() == '\\')) {
        path_and_query = target;
    } else if (auto scheme_end = target.find("://");
               scheme_end != std::string_view::npos && scheme_end > 0) {
        std::string_view rest = target.substr(scheme_end + 3);
        std::size_t auth_end = rest.find_first_of("/\\?");
        path_and_query =
            auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
        if (path_and_query.empty())
            path_and_query = "/";
    }
    // Anything else (authority-form, "*") has no path at all.
    RelayTarget out;
    std::size_t q = path_and_query.find('?');
    std::string_view path = path_and_query.substr(0, q);
    // The query keeps its leading '?' and is not normalized.
    if (q != std::string_view::npos)
        out.query = std::string(path_and_query.substr(q));
    // A target with no path gets an empty path, which is_relay_path rejects.
    out.path = path_and_query.empty() ? std::string() : normalize_path(path);
    return out;
}

bool is_relay_path(std::string_view p) {
    // "/v1x" fails here, because the prefix must be followed by "/" or nothing.
    return p == "/v1" || p.starts_with("/v1/");
}

std::optional<std::string> request_token(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_api_key) {
    // Only these two spellings count, and 7 is the length of "Bearer ". Any other Authorization
    // value falls through to x-api-key.
    if (authorization && is_visible_or_blank(*authorization) &&
        (authorization->starts_with("Bearer ") || authorization->starts_with("bearer "))) {
        return trim_token(authorization->substr(7));
    }
    if (x_api_key && is_visible_or_blank(*x_api_key))
        return trim_token(*x_api_key);
    return std::nullopt;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size())
        return false;
    // Every byte is combined before the result is tested, instead of returning at the first byte
    // that differs.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    // Keep the compiler from turning the loop into an early exit.
    asm volatile("" : "+r"(diff));
    return diff == 0;
}

bool is_sound_transfer_encoding(const std::vector<std::string_view>& values) {
    std::size_t codings = 0;
    bool chunked = false;
    for (std::string_view value : values) {
        std::size_t i = 0;
        for (;;) {
            std::size_t comma = value.find(',', i);
            std::string_view item = value.substr(
                i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            // Empty list elements are allowed and mean nothing.
            if (!item.empty()) {
                ++codings;
                chunked = ascii_iequals(item, "chunked");
            }
            if (comma == std::string_view::npos)
                break;
            i = comma + 1;
        }
    }
    // This passes when there is no header, or when the whole list holds exactly one non-empty
    // coding and it is chunked. "gzip, chunked" has 2 codings and fails, while "chunked," has 1
    // and passes.
    return values.empty() || (codings == 1 && chunked);
}

RequestDecision check_request(const RequestFacts& facts, std::string_view local_token,
                              std::optional<std::string> key) {
    // This is computed first so that every refusal can say whether the connection must close.
    bool close = !is_sound_transfer_encoding(facts.transfer_encoding);
    RelayTarget target = parse_target(facts.target);
    if (!is_relay_path(target.path))
        return Refusal{404, "not_found", MSG_NOT_FOUND, false, close};
    auto token = request_token(facts.authorization, facts.x_api_key);
    if (!token || !tokens_equal(*token, local_token))
        return Refusal{401, "invalid_api_key", MSG_BAD_TOKEN, false, close};
    if (!key)
        return Refusal{503, "not_linked", MSG_NOT_LINKED, true, close};
    // A body whose end cannot be found cannot be read to its end.
    if (close)
        return Refusal{413, "request_too_large", MSG_TOO_LARGE, true, true};
    // The key is moved into the decision, so it stays the one copied for this request even if it
    // is replaced later.
    return Forward{std::move(target), std::move(*key)};
}

}  // namespace relay_detail
}  // namespace vc
