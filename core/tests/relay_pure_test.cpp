/*
 * Checks the relay's helpers that work on plain values, with no sockets or event loop involved.
 * Most tests run a table of cases through one helper, and SCOPED_TRACE names the case that fails.
 * The tests share no state and can run in any order. The expected values here pin the exact
 * normalisation, token, framing and URL rules, so a change to any of those rules shows up as a
 * changed row.
 */
#include "relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "relay_harness.hpp"
#include "timestamp.hpp"

// The relay's pieces that do no I/O: target and token rules, header tables, request framing,
// the error body and the service's base URL.
namespace vc {
namespace {

using namespace relay_detail;
using namespace test;

// One row: the raw request target, whether the normalised path passes is_relay_path, and the path
// and query parse_target should yield.
struct TargetCase {
    std::string target;
    bool passes;
    std::string path;
    std::string query;
};

TEST(RelayTarget, NormalisesAndChecksTargets) {
    // An absolute-form target loses its scheme and authority, and backslashes become slashes. Dot
    // segments are resolved, including percent-encoded ones in either case, and those above the
    // root are dropped, so "/../../v1/x" gives "/v1/x". Other unsafe bytes are percent-encoded in
    // upper case, while "%2f" stays encoded, so "..%2fadmin" remains one segment. The query is
    // split at the first '?' and left untouched. "*" and authority-form give an empty path.
    const std::vector<TargetCase> cases = {
        {"/v1", true, "/v1", ""},
        {"/v1/", true, "/v1/", ""},
        {"/v1/messages", true, "/v1/messages", ""},
        {"/v1?beta=true", true, "/v1", "?beta=true"},
        {"/v1/messages?beta=true&x=%2e", true, "/v1/messages", "?beta=true&x=%2e"},
        {"/v1?", true, "/v1", "?"},
        {"http://example.com/v1/models", true, "/v1/models", ""},
        {"https://example.com:8443/v1/models?limit=2", true, "/v1/models", "?limit=2"},
        {"/v1/a/../b", true, "/v1/b", ""},
        {"/v1/./b/.", true, "/v1/b/", ""},
        {"/v1/a/%2e%2E/b", true, "/v1/b", ""},
        {"/v1/a/.%2e/b", true, "/v1/b", ""},
        {"/v1/a/%2E./b", true, "/v1/b", ""},
        {"/v1/%2e/b", true, "/v1/b", ""},
        {"/../../v1/x", true, "/v1/x", ""},
        {"\\v1\\models", true, "/v1/models", ""},
        {"/v1/a\\..\\b", true, "/v1/b", ""},
        {"/v1/a b\"{}", true, "/v1/a%20b%22%7B%7D", ""},
        {"/v1/caf\xc3\xa9", true, "/v1/caf%C3%A9", ""},
        {"/v1/..%2fadmin", true, "/v1/..%2fadmin", ""},
        {"/v1/..?q=/v1/", false, "/", "?q=/v1/"},
        {"/", false, "/", ""},
        {"/v10", false, "/v10", ""},
        {"/v1x", false, "/v1x", ""},
        {"/V1/models", false, "/V1/models", ""},
        {"//v1/models", false, "//v1/models", ""},
        {"/v1/../admin", false, "/admin", ""},
        {"/v1/%2e%2e/admin", false, "/admin", ""},
        {"/v1/..", false, "/", ""},
        {"*", false, "", ""},
        {"example.com:443", false, "", ""},
        {"http://example.com", false, "/", ""},
        {"http://example.com?v1", false, "/", "?v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RelayTarget t = parse_target(c.target);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.query, c.query);
        // Acceptance is judged on the normalised path, so "/v1/../admin" fails as "/admin". Only
        // "/v1" or paths under "/v1/" pass, matched case-sensitively, so "/v10" and "/V1" fail.
        EXPECT_EQ(is_relay_path(t.path), c.passes);
    }
}

// An absent token stays absent, and a token of only blanks becomes empty rather than absent.
// Interior spaces are kept.
TEST(RelayToken, TrimTokenRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim_token(std::nullopt), std::nullopt);
    EXPECT_EQ(trim_token("   "), std::optional<std::string>(""));
    EXPECT_EQ(trim_token(" \t abc \r\n"), std::optional<std::string>("abc"));
    // The multi-byte white-space sequences at both ends are trimmed like ASCII blanks.
    EXPECT_EQ(trim_token("\xc2\xa0"
                         "a b"
                         "\xe3\x80\x80"
                         "\xe2\x80\x83"),
              std::optional<std::string>("a b"));
    // This leading multi-byte sequence is kept, so trimming does not remove every non-ASCII
    // prefix.
    EXPECT_EQ(trim_token("\xe2\x80\x8b"
                         "x"),
              std::optional<std::string>("\xe2\x80\x8b"
                                         "x"));
}

struct TokenCase {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> x_api_key;
    std::optional<std::string> token;
};

// The scheme matches "Bearer" or "bearer" followed by a space. Once it matches, that token wins
// even if it is wrong or empty. Any other scheme, or an authorization value with a control byte,
// falls back to the trimmed x-api-key. Non-ASCII or a control byte with no usable fallback yields
// no token, and a tab inside the token survives.
TEST(RelayToken, PicksBearerThenApiKey) {
    const std::vector<TokenCase> cases = {
        {"bearer", "Bearer tok", std::nullopt, "tok"},
        {"lower-case bearer", "bearer tok", std::nullopt, "tok"},
        {"extra spaces", "Bearer    tok  ", std::nullopt, "tok"},
        {"capital scheme", "BEARER tok", std::nullopt, std::nullopt},
        {"no space", "Bearertok", std::nullopt, std::nullopt},
        {"empty bearer", "Bearer ", "tok", ""},
        {"wrong bearer wins over key", "Bearer nope", "tok", "nope"},
        {"basic falls to key", "Basic dXNlcg==", "tok", "tok"},
        {"key only", std::nullopt, "  tok ", "tok"},
        {"capital scheme falls to key", "BEARER tok", "tok", "tok"},
        {"control byte in authorization", "Bearer to\x01k", "tok", "tok"},
        {"non-ASCII in authorization", "Bearer t\xc3\xa9", std::nullopt, std::nullopt},
        {"control byte in key", std::nullopt, "to\x7fk", std::nullopt},
        {"tab kept inside", "Bearer a\tb", std::nullopt, "a\tb"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    // The owned strings are turned into views for request_token. Those views point into `cases`,
    // which outlives each call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> auth, key;
        if (c.authorization)
            auth = *c.authorization;
        if (c.x_api_key)
            key = *c.x_api_key;
        EXPECT_EQ(request_token(auth, key), c.token);
    }
}

// Lengths must match and every byte must match. A difference in the first byte and one in the last
// byte both fail, and two empty tokens are equal.
TEST(RelayToken, ComparesWholeTokens) {
    EXPECT_TRUE(tokens_equal("abcdef", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcde", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcdefg", "abcdef"));
    EXPECT_FALSE(tokens_equal("", "abcdef"));
    EXPECT_FALSE(tokens_equal("xbcdef", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcdex", "abcdef"));
    EXPECT_TRUE(tokens_equal("", ""));
}

// The "type" field is always "invalid_request_error" whatever the code. Content-Length must equal
// the body's byte count.
TEST(RelayErrorResponse, WritesCompactJsonBody) {
    RelayResponse res = relay_error_response(401, "invalid_api_key",
                                             "Velmora Connect: missing or wrong local token.");
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), R"({"error":{"message":"Velmora Connect: missing or wrong local token.",)"
                          R"("type":"invalid_request_error","code":"invalid_api_key"}})");
    EXPECT_EQ(res[boost::beast::http::field::content_length], std::to_string(res.body().size()));

    // Quotes and newlines in the message are escaped as JSON escapes.
    RelayResponse esc = relay_error_response(502, "relay_error", "bad \"url\"\n");
    EXPECT_EQ(esc.body(), R"({"error":{"message":"bad \"url\"\n","type":"invalid_request_error",)"
                          R"("code":"relay_error"}})");
}

// The table sizes are pinned, so adding or removing a name means updating these counts.
// Content-Length is dropped from requests but kept on responses.
TEST(RelayHeaders, DropTablesAndHeaderValues) {
    EXPECT_EQ(DROPPED_REQUEST_HEADERS.size(), 12u);
    EXPECT_EQ(DROPPED_RESPONSE_HEADERS.size(), 7u);
    for (auto name : {"host", "authorization", "x-api-key", "content-length", "te", "upgrade"}) {
        EXPECT_TRUE(is_dropped_request_header(name)) << name;
    }
    for (auto name : {"user-agent", "accept", "anthropic-version", "content-type"}) {
        EXPECT_FALSE(is_dropped_request_header(name)) << name;
    }
    EXPECT_TRUE(is_dropped_response_header("transfer-encoding"));
    EXPECT_TRUE(is_dropped_response_header("connection"));
    EXPECT_FALSE(is_dropped_response_header("content-length"));
    EXPECT_FALSE(is_dropped_response_header("retry-after"));

    // Tab and space are allowed. CR, LF, DEL and NUL are rejected.
    EXPECT_TRUE(is_header_value("sk-abc\tdef ghi"));
    EXPECT_FALSE(is_header_value("sk-abc\n"));
    EXPECT_FALSE(is_header_value("sk\rabc"));
    EXPECT_FALSE(is_header_value("sk\x7f"));
    // The string is built with an explicit length so that the embedded NUL is part of the value.
    EXPECT_FALSE(is_header_value(std::string("sk\0a", 4)));
    // This only checks that the clock returns seconds since the epoch, above a fixed bound.
    EXPECT_EQ(unix_now_secs() > 1'700'000'000u, true);
}

// The only sound result is a single "chunked" coding overall, matched case-insensitively, with
// blanks and empty list items ignored. No header at all is also sound. Duplicates across lines,
// parameters, empty values and any other coding are rejected.
TEST(RelayFraming, SoundTransferEncodingRule) {
    using V = std::vector<std::string_view>;
    EXPECT_TRUE(is_sound_transfer_encoding(V{}));
    EXPECT_TRUE(is_sound_transfer_encoding(V{"chunked"}));
    EXPECT_TRUE(is_sound_transfer_encoding(V{"CHUNKED"}));
    EXPECT_TRUE(is_sound_transfer_encoding(V{" chunked\t"}));
    EXPECT_TRUE(is_sound_transfer_encoding(V{", chunked ,"}));
    for (V v :
         {V{"xchunked"}, V{"chunked, identity"}, V{"gzip"}, V{"gzip, chunked"},
          V{"chunked", "chunked"}, V{"gzip", "chunked"}, V{""}, V{"chunked;q=1"}, V{"identity"}}) {
        EXPECT_FALSE(is_sound_transfer_encoding(v)) << (v.empty() ? "" : v.back());
    }
}

// The scheme is case-insensitive, and https defaults to port 443. A default port is left out of
// host_field, as with ":443" and "h:80". IPv6 brackets are removed from host but kept in
// host_field, and a trailing slash on the path is dropped.
TEST(RelayUpstream, TakesTheBaseUrlApart) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, host_field, path;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", ""},
        {"https://api.example.com", true, "api.example.com", "443", "api.example.com", ""},
        {"https://api.example.com:443/base", true, "api.example.com", "443", "api.example.com",
         "/base"},
        {"HTTP://h:80/a/b/", false, "h", "80", "h", "/a/b"},
        {"http://[::1]:9000/x", false, "::1", "9000", "[::1]:9000", "/x"},
        {"https://[::1]", true, "::1", "443", "[::1]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto base = parse_upstream(c.url);
        // The assertion ends this case before the dereferences below could touch an error result.
        ASSERT_TRUE(base) << base.error();
        EXPECT_EQ(base->tls, c.tls);
        EXPECT_EQ(base->host, c.host);
        EXPECT_EQ(base->port, c.port);
        EXPECT_EQ(base->host_field, c.host_field);
        EXPECT_EQ(base->path, c.path);
    }
    // Relative URLs, other schemes, a missing host and a query are all rejected. Each error must
    // start with "invalid request for " followed by the URL.
    for (std::string bad : {"not a url at all", "ftp://example.com", "http://", "/v1",
                            "http://example.com?x=1", "example.com"}) {
        SCOPED_TRACE(bad);
        auto base = parse_upstream(bad);
        ASSERT_FALSE(base);
        EXPECT_TRUE(base.error().starts_with("invalid request for " + bad + ": ")) << base.error();
    }
}

}  // namespace
}  // namespace vc
