/*
 * Runs the relay against a service over loopback sockets and checks what reaches the service and
 * what the caller gets back. Each test starts a RawUpstream, which answers with bytes picked per
 * target and lists what it saw in seen(), or a DevService steered through control() with JSON. It
 * then points a RelayRun at that service's base URL and talks to the relay's port through Client
 * or raw sockets. Requests come from make_request, and refusals are compared with bodies built by
 * expected_error or the shared constants. Many tests send several requests on one connection, so
 * each reply's framing is checked by the reply that follows it.
 */
#include "relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "dev_service.hpp"
#include "relay_harness.hpp"
#include "test_support.hpp"
#include "timestamp.hpp"

// The server and its sessions over real sockets: what is forwarded and refused, bodies,
// headers, replies, retries, start-up, load, framing and accepting under a descriptor shortage.
namespace vc {
namespace {

using namespace relay_detail;
using namespace test;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Over real sockets

TEST(RelayServe, ForwardsTargetsUnderV1WithTheirNormalisedPath) {
    // The service answers every request with ok_reply(), so only the forwarded target differs
    // between cases.
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url() + "//");  // trailing slashes of the API base are dropped
    // Each pair is the target sent and the target the service must see. An absolute-form target
    // keeps only its path, and dot segments are resolved, also when percent-encoded like %2E%2e.
    // The query, %2E included, passes unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/v1", "/v1"},
        {"/v1/", "/v1/"},
        {"/v1/messages", "/v1/messages"},
        {"/v1?beta=true", "/v1?beta=true"},
        {"/v1/messages?beta=true&a=%2E", "/v1/messages?beta=true&a=%2E"},
        {"http://elsewhere.example/v1/models", "/v1/models"},
        {"/v1/a/../b", "/v1/b"},
        {"/v1/a/%2E%2e/b/./c", "/v1/b/c"},
    };
    // One client serves all cases, so every request also checks that the connection is still
    // usable after the previous reply.
    Client c(relay.port());
    for (const auto& [target, forwarded] : cases) {
        SCOPED_TRACE(target);
        Reply r = c.request(make_request("GET", target, {{"authorization", auth_header()}}));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "ok");
        // ASSERT rather than EXPECT, since back() on an empty list must not be reached.
        ASSERT_FALSE(up.seen().empty());
        EXPECT_EQ(up.seen().back().target, forwarded);
    }
    // Each of the 8 cases reached the service exactly once; a repeated forward would push the
    // count above 8.
    EXPECT_EQ(up.seen().size(), cases.size());
}

TEST(RelayServe, AnswersRequestsSentTogetherInOrder) {
    // A second request already in the read buffer, and a third that arrives with the first
    // reply's bytes still in flight, are each answered once, in order.
    RawUpstream up([](const RawUpstream::Seen& s) { return ok_reply(s.target); });
    RelayRun relay(up.base_url());
    Client c(relay.port());
    const Fields auth = {{"authorization", auth_header()}};
    // One write carries two requests, the second a POST with a one-byte body, so the relay must
    // honour that body's length to find where the next request starts.
    c.send(make_request("GET", "/v1/one", auth) + make_request("POST", "/v1/two", auth, "2"));
    EXPECT_EQ(c.read().body, "/v1/one");
    c.send(make_request("GET", "/v1/three", auth));
    EXPECT_EQ(c.read().body, "/v1/two");
    EXPECT_EQ(c.read().body, "/v1/three");
}

// An end of stream that comes in right behind the data must still be seen: the relay answers,
// then ends the connection, from either side. The data is large, so the read that takes its
// last part cannot come before the end of stream has arrived too.
TEST(RelayServe, AnEndOfStreamRightBehindTheDataIsSeen) {
    const Fields auth = {{"authorization", auth_header()}};
    // 200 * 1024 = 204800 bytes of body.
    const std::string large(200 * 1024, 'x');
    {
        SCOPED_TRACE("the caller stops sending after its requests");
        RawUpstream up([](const RawUpstream::Seen& s) { return ok_reply(s.target); });
        RelayRun relay(up.base_url());
        // Run once with the large POST alone and once behind a small GET, so the end of stream
        // arrives both with no reply pending and with one still owed.
        for (bool two : {false, true}) {
            Client c(relay.port());
            std::string raw = two ? make_request("GET", "/v1/one", auth) : "";
            raw += make_request("POST", "/v1/two", auth, large);
            c.send(raw);
            // Half-closing the send side is the end of stream under test; the client can still
            // read the replies.
            c.shutdown_send();
            if (two) {
                EXPECT_EQ(c.read().body, "/v1/one");
            }
            EXPECT_EQ(c.read().body, "/v1/two");
            // The relay closing the connection after the last reply shows the end of stream was
            // noticed; 60 seconds only guards against a hang.
            EXPECT_TRUE(c.closed_by_peer_within(std::chrono::seconds(60)));
        }
    }
    {
        SCOPED_TRACE("the service's reply ends with its connection");
        // The service's reply has neither a content-length nor chunking, so its body ends only
        // where the connection closes; true is passed for this closing service.
        RawUpstream up(
            [&](const RawUpstream::Seen&) {
                return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n" + large + "end";
            },
            true);
        RelayRun relay(up.base_url());
        Client c(relay.port());
        // Two rounds on one caller connection: the relay must keep it open although the service's
        // connection ended with the first reply.
        for (int i = 0; i < 2; ++i) {
            // Passed on chunked, as its length is known only at its end.
            c.send(make_request("GET", "/v1/s", auth));
            // Reading stops at the zero-size chunk, which the relay can write only after it saw
            // the service's close.
            std::string raw = c.read_raw_until("\r\n0\r\n\r\n", std::chrono::seconds(60));
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 200);
            // The data ending in end right before the zero chunk shows that the tail of the body,
            // which arrived together with the close, was passed on.
            EXPECT_TRUE(raw.ends_with("xxxend\r\n0\r\n\r\n")) << raw.substr(0, 200);
        }
    }
}

TEST(RelayServe, RefusesTargetsOutsideV1) {
    // Targets outside /v1 are refused by the relay itself; this reply is never used.
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    // /v10 and /v1x share the prefix but not the path segment, and /V1 differs only in case. The
    // dot segments, plain or percent-encoded, would climb out of /v1. The asterisk, authority and
    // absolute forms with other paths are refused the same way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET", "/"},
        {"GET", "/v10"},
        {"GET", "/v1x"},
        {"GET", "/V1/models"},
        {"OPTIONS", "*"},
        {"GET", "/v1/../admin"},
        {"GET", "/v1/%2e%2e/admin"},
        {"CONNECT", "example.com:443"},
        {"GET", "http://example.com/admin"},
    };
    Client c(relay.port());
    for (const auto& [method, target] : cases) {
        SCOPED_TRACE(target);
        Reply r = c.request(make_request(method, target, {{"authorization", auth_header()}}));
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, NOT_FOUND_BODY);
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // No case reached the service, although each carried a valid token.
    EXPECT_TRUE(up.seen().empty());
    // last_used stays 0 because a refused target does not count as a use, even with the right
    // token.
    EXPECT_EQ(relay.shared().last_used.load(), 0u);
}

TEST(RelayAuth, AcceptsOnlyTheLocalToken) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    const std::string tok(TOKEN);
    // Each case names the headers sent and the status expected; for a 401 the body and content
    // type are checked too.
    struct Case {
        const char* name;
        Fields headers;
        unsigned status;
    };
    // The scheme matches as Bearer or bearer but not BEARER. Spaces around the token are allowed,
    // but the space after the scheme is required, and only the first authorization header counts.
    // A Basic authorization leaves x-api-key to decide, while a wrong Bearer refuses even beside
    // the right x-api-key. Tokens one byte short, one byte long or differing in the last byte are
    // all refused.
    const std::vector<Case> cases = {
        {"Bearer", {{"authorization", "Bearer " + tok}}, 200},
        {"bearer", {{"authorization", "bearer " + tok}}, 200},
        {"extra spaces", {{"authorization", "Bearer   " + tok + "  "}}, 200},
        {"x-api-key", {{"x-api-key", tok}}, 200},
        {"basic with key", {{"authorization", "Basic dXNlcjpwdw=="}, {"x-api-key", tok}}, 200},
        {"first authorization counts",
         {{"authorization", "Bearer " + tok}, {"authorization", "Bearer nope"}},
         200},
        {"capital scheme", {{"authorization", "BEARER " + tok}}, 401},
        {"no space", {{"authorization", "Bearer" + tok}}, 401},
        {"wrong bearer, right key", {{"authorization", "Bearer nope"}, {"x-api-key", tok}}, 401},
        {"empty bearer", {{"authorization", "Bearer "}}, 401},
        {"one byte short", {{"authorization", "Bearer " + tok.substr(1)}}, 401},
        {"one byte long", {{"authorization", "Bearer " + tok + "x"}}, 401},
        {"last byte differs",
         {{"authorization", "Bearer " + tok.substr(0, tok.size() - 1) + "X"}},
         401},
        {"no token", {}, 401},
    };
    Client c(relay.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // GET /v1/models is an allowed target, so the status reflects the token alone.
        Reply r = c.request(make_request("GET", "/v1/models", tc.headers));
        EXPECT_EQ(r.status, tc.status);
        if (tc.status == 401) {
            EXPECT_EQ(r.body, BAD_TOKEN_BODY);
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    }
}

TEST(RelayAuth, LastUseIsRecordedBeforeLaterRefusals) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    // std::nullopt as the key leaves the relay without a stored key, which leads to the 503 below.
    RelayRun relay(up.base_url(), std::nullopt);

    // A wrong token is refused before any use is recorded, so last_used remains 0.
    Reply wrong = relay.request(make_request("GET", "/v1/models", {{"x-api-key", "nope"}}));
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(relay.shared().last_used.load(), 0u);

    // Taken before the request, so last_used must lie between this second and the time read after
    // the reply.
    std::uint64_t before = unix_now_secs();
    Reply r = relay.request(
        make_request("POST", "/v1/messages", {{"authorization", auth_header()}}, "{}"));
    // With the right token but no key the request is refused, yet it still counts as a use.
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, expected_error("not_linked",
                                     "Velmora Connect is not linked to a Velmora account. Open "
                                     "the app and link your account."));
    EXPECT_GE(relay.shared().last_used.load(), before);
    EXPECT_LE(relay.shared().last_used.load(), unix_now_secs());
    // Neither refusal contacted the service.
    EXPECT_TRUE(up.seen().empty());

    // Setting the key on the shared state of the running relay is enough: the next request goes
    // through without a restart.
    relay.shared().set_api_key(std::string(KEY));
    EXPECT_EQ(
        relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}})).status,
        200u);
}

TEST(RelayAuth, KeyWithLineBreakIsBadKey) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    // The stored key holds a line break, so it cannot be placed in a header field.
    RelayRun relay(up.base_url(), std::string("vk-dev\nkey"));
    Client c(relay.port());
    // Asked twice on one connection: the 500 leaves the connection usable.
    for (int i = 0; i < 2; ++i) {
        Reply r = c.request(
            make_request("POST", "/v1/messages", {{"x-api-key", std::string(TOKEN)}}, "{}"));
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(r.body,
                  expected_error("bad_key", "Stored API key is invalid. Link the account again."));
    }
    // The bad key is caught before any connection to the service is made.
    EXPECT_TRUE(up.seen().empty());
}

TEST(RelayBody, LimitCountsWhatArrives) {
    // The service replies with the number of body bytes it received, which shows how much the
    // relay forwarded.
    RawUpstream up(
        [](const RawUpstream::Seen& s) { return ok_reply(std::to_string(s.body_bytes)); });
    RelayRun relay(up.base_url());
    // at_limit is exactly MAX_BODY_BYTES bytes and over_limit one more, so the boundary is checked
    // on both sides.
    const std::string at_limit(MAX_BODY_BYTES, 'a');
    const std::string over_limit(MAX_BODY_BYTES + 1, 'a');
    const Fields auth = {{"authorization", auth_header()}};
    const std::string too_large = expected_error("request_too_large", "Request body is too large.");

    {
        Reply r = relay.request(make_request("POST", "/v1/echo", auth, at_limit));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, std::to_string(MAX_BODY_BYTES));
    }
    {
        Reply r = relay.request(make_request("POST", "/v1/echo", auth, over_limit));
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, too_large);
    }
    {
        // The same sizes sent chunked must be counted the same way, as the limit applies to the
        // bytes that arrive rather than to a declared length.
        Fields h = auth;
        h.emplace_back("transfer-encoding", "chunked");
        Reply r =
            relay.request(make_request("POST", "/v1/echo", h, chunked(at_limit, 1 << 20), false));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, std::to_string(MAX_BODY_BYTES));
        auto seen = up.seen();
        ASSERT_FALSE(seen.empty());
        // No field named x-trailer may appear among the headers the service got.
        for (const auto& [n, v] : seen.back().headers)
            EXPECT_NE(n, "x-trailer");
    }
    {
        Fields h = auth;
        h.emplace_back("transfer-encoding", "chunked");
        Reply r =
            relay.request(make_request("POST", "/v1/echo", h, chunked(over_limit, 1 << 20), false));
        EXPECT_EQ(r.status, 413u);
    }
    {
        // Declares far more than it sends, then stops: the body cannot be read to its end.
        Client c(relay.port());
        Fields h = auth;
        // The declared 100000000000 bytes exceed the limit, yet only "partial" follows before the
        // half-close, so the refusal must not wait for the rest.
        h.emplace_back("content-length", "100000000000");
        c.send(make_request("POST", "/v1/echo", h, "", false) + "partial");
        c.shutdown_send();
        Reply r = c.read();
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, too_large);
    }
    {
        Fields h = auth;
        h.emplace_back("transfer-encoding", "chunked");
        // The chunk declares 5 bytes, which abc plus CRLF fill. zz then stands where the chunk's
        // closing CRLF belongs, so the body is malformed and is refused as too large.
        Reply r = relay.request(make_request("POST", "/v1/echo", h, "5\r\nabc\r\nzz\r\n", false));
        EXPECT_EQ(r.status, 413u);
    }
    // Only the two bodies at the limit, plain and chunked, reached the service; every refused body
    // stayed with the relay.
    EXPECT_EQ(up.seen().size(), 2u);
}

// The trailer of a chunked body must not reach the service, also when it repeats a head
// field's name, and it must not push any head field out.
TEST(RelayHeaders, TrailerNamedLikeAHeadFieldIsNotForwarded) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    // The head carries x-dup and content-type; the trailer below repeats x-dup and adds a
    // user-agent.
    const Fields head = {{"authorization", auth_header()},
                         {"x-dup", "head"},
                         {"content-type", "application/json"},
                         {"transfer-encoding", "chunked"}};
    // One 3-byte chunk holding {} and a newline, then the zero chunk and a trailer of two fields.
    const std::string body = "3\r\n{}\n\r\n0\r\nx-dup: trailer\r\nuser-agent: evil\r\n\r\n";
    Reply r = relay.request(make_request("POST", "/v1/echo", head, body, false));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 1u);
    Fields got;
    // Names are lowered before comparing, since their case may differ. Only the three fields at
    // stake are collected, in the order they were forwarded.
    for (const auto& [n, v] : seen[0].headers) {
        std::string name = n;
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "x-dup" || name == "content-type" || name == "user-agent")
            got.emplace_back(name, v);
    }
    // x-dup and content-type arrive once, with their head values, and user-agent is the relay's
    // default. This shows the trailer's user-agent was not taken into the head.
    EXPECT_EQ(got, (Fields{{"x-dup", "head"},
                           {"content-type", "application/json"},
                           {"user-agent", "velmora-connect/0.1.0"}}));
    // Only the chunk's 3 data bytes count as body; the trailer is not part of it.
    EXPECT_EQ(seen[0].body_bytes, 3u);
}

TEST(RelayHeaders, ForwardsAllButTheDroppedOnes) {
    test::DevService dev;
    // DevService acts as the service, and stand_in_api gives its base URL. Its echo route returns
    // the body and the received headers as JSON.
    RelayRun relay(stand_in_api(dev));
    // Hop-by-hop fields, both token forms and X-Rep repeated in mixed case sit among end-to-end
    // fields the service must see unchanged.
    const Fields sent = {
        {"authorization", auth_header()},
        {"x-api-key", std::string(TOKEN)},
        {"connection", "keep-alive"},
        {"keep-alive", "timeout=5"},
        {"proxy-connection", "keep-alive"},
        {"proxy-authorization", "Basic eDp5"},
        {"te", "trailers"},
        {"trailer", "x-t"},
        {"upgrade", "h2c"},
        {"X-Rep", "one"},
        {"user-agent", "claude-cli/2.0 (external)"},
        {"x-rep", "two"},
        {"anthropic-version", "2023-06-01"},
        {"accept", "text/event-stream"},
        {"X-Rep", "three"},
    };
    Reply r = relay.request(make_request("POST", "/v1/echo?x=1", sent, R"({"a":1})"));
    ASSERT_EQ(r.status, 200u) << r.body;
    // headers is a list of name and value pairs, so repeats and their order survive the echo.
    Json echo = r.json();
    EXPECT_EQ(echo["body"], R"({"a":1})");
    std::vector<std::string> reps, auths, agents, accepts;
    for (const auto& h : echo["headers"]) {
        std::string name = h[0].get<std::string>();
        std::string value = h[1].get<std::string>();
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "x-rep")
            reps.push_back(value);
        if (name == "authorization")
            auths.push_back(value);
        if (name == "user-agent")
            agents.push_back(value);
        if (name == "accept")
            accepts.push_back(value);
        if (name == "host") {
            // Host names the service's address, not the relay's.
            EXPECT_EQ(value, fmt::format("127.0.0.1:{}", dev.port()));
        }
        if (name == "content-length") {
            // The JSON body {"a":1} is seven bytes long.
            EXPECT_EQ(value, "7");
        }
        for (auto dropped :
             {"x-api-key", "connection", "keep-alive", "proxy-connection", "proxy-authorization",
              "te", "trailer", "transfer-encoding", "upgrade"}) {
            EXPECT_NE(name, dropped);
        }
        // The caller's local token must not appear in any forwarded value, under any name.
        EXPECT_EQ(value.find(TOKEN), std::string::npos) << name;
    }
    // Repeated fields keep their order even though their names differ in case.
    EXPECT_EQ(reps, (std::vector<std::string>{"one", "two", "three"}));
    // A single authorization remains, carrying the relay's own key in place of the caller's token.
    EXPECT_EQ(auths, (std::vector<std::string>{"Bearer vk-dev-key"}));
    // A caller's own user-agent and accept are kept as sent.
    EXPECT_EQ(agents, (std::vector<std::string>{"claude-cli/2.0 (external)"}));
    EXPECT_EQ(accepts, (std::vector<std::string>{"text/event-stream"}));

    // This request has neither user-agent nor accept, so the relay's defaults are checked below.
    Reply bare =
        relay.request(make_request("GET", "/v1/echo", {{"x-api-key", std::string(TOKEN)}}));
    ASSERT_EQ(bare.status, 200u);
    agents.clear();
    accepts.clear();
    Json bare_echo = bare.json();
    for (const auto& h : bare_echo["headers"]) {
        std::string name = h[0].get<std::string>();
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "user-agent")
            agents.push_back(h[1]);
        if (name == "accept")
            accepts.push_back(h[1]);
    }
    EXPECT_EQ(agents, (std::vector<std::string>{"velmora-connect/0.1.0"}));
    EXPECT_EQ(accepts, (std::vector<std::string>{"*/*"}));
}

TEST(RelayReply, PassesStatusAndHeadersButNotHopByHop) {
    test::DevService dev;
    // The route makes DevService answer /v1/limited with 429, a retry-after, two x-rep fields and
    // a fixed body.
    dev.control(R"({"routes": {"/v1/limited": {"status": 429, "headers": [["retry-after", "3"],
                 ["x-rep", "a"], ["x-rep", "b"]], "body": "slow down"}}})");
    RelayRun relay(stand_in_api(dev));
    Client c(relay.port());
    Reply r =
        c.request(make_request("POST", "/v1/limited", {{"authorization", auth_header()}}, "{}"));
    // A refusal by the service comes through as it is: status, repeated header and body.
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.header("retry-after"), "3");
    EXPECT_EQ(r.count("x-rep"), 2u);
    EXPECT_EQ(r.body, "slow down");

    // Hop-by-hop headers of a sized reply stay behind; the length and the rest come through,
    // and the caller's connection stays open although the service closed its own.
    RawUpstream up([](const RawUpstream::Seen&) {
        // A sized reply whose Connection field also names x-hop, with other hop-by-hop fields
        // beside the end-to-end X-Kept.
        return std::string(
            "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close, x-hop\r\n"
            "Keep-Alive: timeout=5\r\nUpgrade: h2c\r\nProxy-Connection: close\r\n"
            "X-Kept: yes\r\n\r\nhello");
    });
    RelayRun relay2(up.base_url());
    Client c2(relay2.port());
    // Two rounds on one caller connection; the second works only if the relay kept it open despite
    // the service's Connection: close.
    for (int i = 0; i < 2; ++i) {
        Reply s = c2.request(make_request("GET", "/v1/x", {{"authorization", auth_header()}}));
        EXPECT_EQ(s.status, 201u);
        EXPECT_EQ(s.body, "hello");
        EXPECT_EQ(s.header("content-length"), "5");
        EXPECT_EQ(s.header("x-kept"), "yes");
        // The relay frames this reply by its length, so no transfer-encoding may be added either.
        for (auto name :
             {"connection", "keep-alive", "upgrade", "proxy-connection", "transfer-encoding"}) {
            EXPECT_EQ(s.count(name), 0u) << name;
        }
    }

    // A chunked reply is passed on re-framed by the relay; the service's trailers are not.
    RawUpstream chunky([](const RawUpstream::Seen&) {
        // Two chunks of 5 and 6 bytes make "hello world", followed by an x-sum trailer that the
        // Trailer field announces.
        return std::string(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n"
            "Content-Type: text/event-stream\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
            "x-sum: 11\r\n\r\n");
    });
    RelayRun relay3(chunky.base_url());
    Client c3(relay3.port());
    Reply t = c3.request(make_request("GET", "/v1/s", {{"authorization", auth_header()}}));
    EXPECT_EQ(t.status, 200u);
    // The body is the 5 + 6 = 11 data bytes; neither chunk sizes nor the trailer mix into it.
    EXPECT_EQ(t.body, "hello world");
    // The Trailer announcement and the trailer field itself are both gone.
    EXPECT_EQ(t.count("trailer"), 0u);
    EXPECT_EQ(t.count("x-sum"), 0u);
    EXPECT_EQ(t.header("content-type"), "text/event-stream");
    // HEAD: the head only, with the service's length.
    Reply h =
        relay2.request(make_request("HEAD", "/v1/x", {{"authorization", auth_header()}}), true);
    // The reply to HEAD keeps status 201 and the length 5 that its body would have.
    EXPECT_EQ(h.status, 201u);
    EXPECT_EQ(h.header("content-length"), "5");
}

// The relay's own refusals of HEAD requests are their heads alone, each with the length its
// body would have: requests sent together each get their own reply, none taken for the body of
// the one before. The last request of each row is a GET, whose refusal keeps its body.
TEST(RelayReply, RefusalsOfHeadCarryNoBody) {
    // /v1/reset gets RawUpstream::RESET and any other target a head declaring 5 bytes but carrying
    // none. Only HEAD requests reach this service, so no body is ever expected from it.
    RawUpstream up([](const RawUpstream::Seen& s) {
        if (s.target == "/v1/reset")
            return std::string(RawUpstream::RESET);
        return std::string("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
    });
    // Four relays produce the refusals. linked gives 404, 401 and 504; unlinked gives 503; a key
    // with a line break gives 500; and an unparsable URL gives 502.
    RelayRun linked(up.base_url());
    RelayRun unlinked(up.base_url(), std::nullopt);
    RelayRun bad_key(up.base_url(), std::string("vk-dev\nkey"));
    RelayRun bad_url("not a url at all");
    const Fields auth = {{"authorization", auth_header()}};
    const std::string too_large = expected_error("request_too_large", "Request body is too large.");
    struct Case {
        const char* name;
        RelayRun& relay;
        std::string target;
        unsigned status;
        std::optional<std::string> body;  // the body a GET would get; unknown for the 502
    };
    const std::vector<Case> cases = {
        {"404", linked, "/", 404, std::string(NOT_FOUND_BODY)},
        {"401", linked, "/v1/x", 401, std::string(BAD_TOKEN_BODY)},
        {"503", unlinked, "/v1/x", 503,
         expected_error("not_linked",
                        "Velmora Connect is not linked to a Velmora account. Open the app and "
                        "link your account.")},
        {"500", bad_key, "/v1/x", 500,
         expected_error("bad_key", "Stored API key is invalid. Link the account again.")},
        {"502", bad_url, "/v1/x", 502, std::nullopt},
        {"504", linked, "/v1/reset", 504,
         expected_error("relay_upstream_failed", UNREACHABLE_MESSAGE)},
    };
    // Each case sends four requests in one write, so every reply must frame itself exactly or the
    // next would be parsed from its leftovers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the 401 case sends no token; every other case must pass authorization to reach its
        // refusal.
        Fields fields = c.status == 401 ? Fields{} : auth;
        Client client(c.relay.port());
        client.send(make_request("HEAD", c.target, fields) + make_request("HEAD", "/", auth) +
                    make_request("HEAD", "/v1/ok", auth) + make_request("GET", "/", auth));
        // The first reply carries the case's status and the content-length of the body a GET would
        // get, though no body follows.
        Reply head = client.read(true);
        EXPECT_FALSE(head.ec) << head.ec.message();
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.header("content-type"), "application/json");
        if (c.body) {
            EXPECT_EQ(head.header("content-length"), std::to_string(c.body->size()));
        }
        // / is refused with 404 by every relay, before its key or URL matters.
        Reply not_found = client.read(true);
        EXPECT_EQ(not_found.status, 404u);
        EXPECT_EQ(not_found.header("content-length"), std::to_string(NOT_FOUND_BODY.size()));
        // HEAD /v1/ok reaches the service only through linked; the other relays refuse it as they
        // refused the first request.
        Reply forwarded = client.read(true);
        if (&c.relay == &linked) {
            EXPECT_EQ(forwarded.status, 200u);
            EXPECT_EQ(forwarded.header("content-length"), "5");
        } else {
            EXPECT_EQ(forwarded.status, c.status);
        }
        // The GET comes last so that its full 404 body would expose any stray body bytes after the
        // HEAD replies.
        Reply get = client.read();
        EXPECT_FALSE(get.ec) << get.ec.message();
        EXPECT_EQ(get.status, 404u);
        EXPECT_EQ(get.body, NOT_FOUND_BODY);
    }
    {
        // A body that cannot be read ends the connection after the refusal: nothing follows
        // the head.
        SCOPED_TRACE("413");
        Fields h = auth;
        h.emplace_back("transfer-encoding", "chunked");
        Client client(linked.port());
        // The malformed chunk makes the body unreadable, so the relay closes after the 413 instead
        // of reading on.
        client.send(make_request("HEAD", "/v1/x", h, "5\r\nabc\r\nzz\r\n", false));
        // Reading stops at the head followed by the would-be body, or earlier when the connection
        // ends; either way raw holds what was sent.
        std::string raw = client.read_raw_until("\r\n\r\n" + too_large, std::chrono::seconds(10));
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw;
        EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
        // Exactly one blank line, at the very end: nothing follows the head.
        EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << raw;
        // The Content-Length still states the size the 413 body would have.
        EXPECT_NE(raw.find(fmt::format("Content-Length: {}\r\n", too_large.size())),
                  std::string::npos)
            << raw;
    }
}

TEST(RelayReply, StreamsEventsAsTheyAreWritten) {
    test::DevService dev;
    RelayRun relay(stand_in_api(dev));
    // A raw socket instead of Client, so the time the first event arrives can be taken before the
    // stream ends.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()));
    // Four events 300 ms apart, so the last one is written roughly 900 ms after the first.
    asio::write(s, asio::buffer(make_request("GET", "/v1/stream?events=4&interval_ms=300",
                                             {{"authorization", auth_header()}})));
    // Read until the first event has arrived, and take the time.
    std::string got;
    char buf[4096];
    // t_ns arrives with the first event's data, so this loop ends as soon as that event is in.
    while (got.find("t_ns") == std::string::npos) {
        std::size_t n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    auto first_seen = std::chrono::system_clock::now().time_since_epoch();
    boost::system::error_code ec;
    // Reads on to the zero chunk that ends the stream, or until an error ends the connection.
    while (got.find("0\r\n\r\n") == std::string::npos && !ec) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
    }
    // The last event's write time comes after the first event reached us: nothing was gathered.
    auto last = got.rfind("\"t_ns\":");
    ASSERT_NE(last, std::string::npos);
    // The 7 characters of "t_ns": are skipped, and stoll reads the number that follows, stopping
    // at the first non-digit.
    std::int64_t last_written = std::stoll(got.substr(last + 7));
    // Both sides are nanoseconds since the epoch. Had the relay held the events until the end, the
    // first would arrive only after the last was written, and the check would fail.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::nanoseconds>(first_seen).count(),
              last_written);
    // The relay passes the stream on with chunked framing.
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(RelayReply, BodyBreakingOffCutsTheReply) {
    test::DevService dev;
    // DevService is told to send a 20000-byte body on /v1/cut and break it off.
    dev.control(R"({"routes": {"/v1/cut": {"body_bytes": 20000, "fault": "truncate"}}})");
    RelayRun relay(stand_in_api(dev));
    Client c(relay.port());
    Reply r = c.request(make_request("GET", "/v1/cut", {{"authorization", auth_header()}}));
    EXPECT_EQ(r.status, 200u);
    // The status and full length were already sent when the cut came, so the client fails while
    // reading the body rather than getting a new status.
    EXPECT_TRUE(r.ec) << "reply should be cut off";
    EXPECT_EQ(r.header("content-length"), "20000");

    // Chunked: the relayed reply ends without its final chunk.
    RawUpstream up(
        [](const RawUpstream::Seen&) {
            // The second chunk declares 9 bytes, but only wor follows before the service closes.
            return std::string(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor");
        },
        true);
    RelayRun relay2(up.base_url());
    Client c2(relay2.port());
    Reply t = c2.request(make_request("GET", "/v1/s", {{"authorization", auth_header()}}));
    EXPECT_EQ(t.status, 200u);
    EXPECT_TRUE(t.ec);
    // The relay cannot finish the chunked reply, so it closes the caller's connection, which never
    // gets the zero chunk.
    EXPECT_TRUE(c2.closed_by_peer());
}

// The status line carries the service's reason phrase byte for byte, whatever the code.
TEST(RelayReply, StatusLineKeepsTheReasonPhraseAsSent) {
    // Registered, unregistered and out-of-range codes, empty phrases, and a phrase with a tab and
    // bytes outside ASCII.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"/v1/teapot", "HTTP/1.1 418 I am a custom teapot"},
        {"/v1/overloaded", "HTTP/1.1 529 Site is overloaded"},
        {"/v1/odd", "HTTP/1.1 999 Odd"},
        {"/v1/odd-empty", "HTTP/1.1 999 "},
        {"/v1/ok-empty", "HTTP/1.1 200 "},
        {"/v1/ok-own", "HTTP/1.1 200 Fine, thanks"},
        {"/v1/ok", "HTTP/1.1 200 OK"},
        {"/v1/missing", "HTTP/1.1 404 Nicht gefunden\t\xc3\xa4"},
    };
    // Each listed target gets its line with an empty body; any other target gets an empty string.
    RawUpstream up([&](const RawUpstream::Seen& s) {
        for (const auto& [target, line] : lines) {
            if (target == s.target)
                return line + "\r\ncontent-length: 0\r\n\r\n";
        }
        return std::string();
    });
    RelayRun relay(up.base_url());
    Client c(relay.port());
    for (const auto& [target, line] : lines) {
        SCOPED_TRACE(target);
        c.send(make_request("GET", target, {{"authorization", auth_header()}}));
        // The head is read raw, since a parsed reply would not show the status line as sent.
        std::string head = c.read_raw_until("\r\n\r\n", std::chrono::seconds(60));
        EXPECT_EQ(head.substr(0, head.find("\r\n")), line);
        // No placeholder may stand in for the reason of a code the relay does not know.
        EXPECT_EQ(head.find("<unknown-status>"), std::string::npos);
    }
    // All eight requests shared one service connection, so the empty bodies were framed correctly
    // each time.
    EXPECT_EQ(up.connections(), 1u);
}

// A switch of protocols the relay never asked for is no reply to pass on: the connection it
// came on is dropped, and the caller's next request gets a connection of its own.
TEST(RelayReply, UnaskedSwitchingProtocolsIsAFailure) {
    // Only /v1/upgrade gets the 101; every other target is echoed.
    RawUpstream up([](const RawUpstream::Seen& s) {
        if (s.target == "/v1/upgrade")
            return std::string(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade"
                "\r\n\r\n");
        return ok_reply(s.target);
    });
    RelayRun relay(up.base_url());
    Client c(relay.port());
    const Fields auth = {{"authorization", auth_header()}};
    Reply r = c.request(make_request("GET", "/v1/upgrade", auth));
    // The 101 gets the same 504 as a connection lost after sending.
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.body, expected_error("relay_upstream_failed",
                                     "Velmora Connect could not reach Velmora. Check your internet "
                                     "connection; the request was not retried."));
    // The caller's connection survives the failure and serves the next request.
    Reply next = c.request(make_request("GET", "/v1/after", auth));
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(next.body, "/v1/after");
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].conn, 1u);
    // eventually waits because the relay may close that service connection only after replying to
    // the caller.
    ASSERT_TRUE(eventually([&] { return !up.closed_by_relay().empty(); }));
    // Exactly one service connection was closed by the relay.
    EXPECT_EQ(up.closed_by_relay().size(), 1u);
}

TEST(RelayRetry, ConnectFailuresAreRetriedTwiceThenBadGateway) {
    std::uint16_t dead_port;
    {
        asio::io_context ioc;
        // Binding port 0 lets the system pick a free port; the acceptor closes at the end of the
        // block, leaving a port where connects are refused.
        tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
        dead_port = a.local_endpoint().port();
    }
    RelayRun relay(fmt::format("http://127.0.0.1:{}", dead_port));
    // The steady clock is used so a change of system time cannot distort the measured wait.
    auto start = std::chrono::steady_clock::now();
    Reply r = relay.request(
        make_request("POST", "/v1/messages", {{"authorization", auth_header()}}, "{}"));
    auto took = std::chrono::steady_clock::now() - start;
    // The first attempt and two retries all fail to connect, and the relay then answers 502.
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, expected_error("relay_upstream_unreachable",
                                     "Velmora Connect could not reach Velmora. Check your internet "
                                     "connection; the request was not retried."));
    // At least 1400 ms shows the attempts were spaced apart; under 10 s keeps the wait bounded.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(RelayRetry, FailureAfterSendingIsNotRetried) {
    test::DevService dev;
    // The reset fault makes the service fail /v1/reset after the relay has sent the request.
    dev.control(R"({"routes": {"/v1/reset": {"fault": "reset"}}})");
    RelayRun relay(stand_in_api(dev));
    Reply r =
        relay.request(make_request("POST", "/v1/reset", {{"authorization", auth_header()}}, "{}"));
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.body, expected_error("relay_upstream_failed",
                                     "Velmora Connect could not reach Velmora. Check your internet "
                                     "connection; the request was not retried."));
    // The service's log counts 1 for the path: the relay did not send the request again.
    Json log = Json::parse(dev.requests());
    EXPECT_EQ(log["counts"]["/v1/reset"], 1);
}

TEST(RelayRetry, UnbuildableUrlIsRelayError) {
    // The base URL cannot be parsed, so no upstream request can be built.
    RelayRun relay("not a url at all");
    Reply r = relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}}));
    EXPECT_EQ(r.status, 502u);
    Json body = r.json();
    EXPECT_EQ(body["error"]["code"], "relay_error");
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
    // The message is not checked word for word, only that there is one.
    EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
}

TEST(RelayStart, TakenPortLeadsToAnotherFreePort) {
    asio::io_context ioc;
    // Holding this acceptor keeps the port busy while the relay is asked for it.
    tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), 0});
    std::uint16_t port = taken.local_endpoint().port();
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    // The third argument is the port the relay is asked to listen on.
    RelayRun relay(up.base_url(), std::string(KEY), port);
    // The relay moves to another port instead of failing; 0 would mean it has no listening port.
    EXPECT_NE(relay.port(), port);
    EXPECT_NE(relay.port(), 0);
    EXPECT_EQ(
        relay.request(make_request("GET", "/v1/x", {{"authorization", auth_header()}})).status,
        200u);

    // Dropping the shutdown sender ends the accept loop; the port is released. The loop ends on
    // a runtime thread whenever it is scheduled, so the wait is for the refusal itself, bounded
    // only against a hang.
    relay.handle().shutdown.reset();
    // A failed connect shows the listener is gone; each try uses a fresh socket.
    const bool refused = test::eventually(
        [&] {
            tcp::socket s(ioc);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()), ec);
            return static_cast<bool>(ec);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(refused);
}

// A shutdown that comes while an accept is completing must still close the listener. Callers
// that connect without pause keep the loop completing accepts, round after round.
TEST(RelayStart, ShutdownWhileConnectionsArriveClosesTheListener) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    // Twenty rounds, each with a fresh relay, to catch a shutdown arriving while an accept is
    // completing.
    for (int round = 0; round < 20; ++round) {
        RelayRun relay(up.base_url());
        const std::uint16_t port = relay.port();
        std::atomic<bool> refused{false}, stop{false};
        // The caller connects again and again until a connect fails or the test tells it to stop.
        std::thread caller([&] {
            asio::io_context ioc;
            while (!refused && !stop) {
                tcp::socket s(ioc);
                boost::system::error_code ec;
                s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
                // Any connect error counts as a refusal.
                refused = static_cast<bool>(ec);
            }
        });
        // Shutdown is sent while the caller keeps connecting.
        relay.handle().shutdown.reset();
        const bool closed = eventually([&] { return refused.load(); });
        // stop also ends the caller when no refusal came, so join cannot hang.
        stop = true;
        caller.join();
        ASSERT_TRUE(closed) << "round " << round;
    }
}

// Many connections at once, mixing relayed replies, streams and refusals on persistent
// connections; every reply must be the right one and none may go missing.
TEST(RelayLoad, TenThousandMixedRequestsOverSixtyFourConnections) {
    test::DevService dev;
    RelayRun relay(stand_in_api(dev));
    // 64 threads each keep one connection and take request numbers from a shared counter until
    // 10000 have been handed out.
    constexpr int CONNECTIONS = 64;
    constexpr int TOTAL = 10'000;
    std::atomic<int> next{0}, good{0};
    std::mutex fail_mutex;
    std::vector<std::string> failures;
    // Failures are kept under a mutex, at most 20 of them, so the report stays short.
    auto fail = [&](std::string what) {
        std::lock_guard lock(fail_mutex);
        if (failures.size() < 20)
            failures.push_back(std::move(what));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < CONNECTIONS; ++t) {
        threads.emplace_back([&] {
            std::optional<Client> c;
            // next++ hands each number to exactly one thread, so every number from 0 to 9999 is
            // sent once.
            for (int i = next++; i < TOTAL; i = next++) {
                // The connection is opened with the thread's first request and reused for the
                // rest.
                if (!c)
                    c.emplace(relay.port());
                std::string body = fmt::format(R"({{"n":{}}})", i);
                Reply r;
                // i % 4 picks the kind: 0 and 1 echo a body, 2 streams three events, and 3 is
                // refused.
                switch (i % 4) {
                    case 0:
                    case 1:
                        r = c->request(make_request("POST", "/v1/echo",
                                                    {{"authorization", auth_header()}}, body));
                        if (r.ec || r.status != 200 || r.json()["body"] != body) {
                            fail(fmt::format("echo {}: {} {}", i, r.status, r.ec.message()));
                            // continue skips ++good, so a failed request is not counted.
                            continue;
                        }
                        break;
                    case 2:
                        r = c->request(make_request("GET", "/v1/stream?events=3&interval_ms=0",
                                                    {{"x-api-key", std::string(TOKEN)}}));
                        if (r.ec || r.status != 200 || r.body.find("t_ns") == std::string::npos) {
                            fail(fmt::format("stream {}: {} {}", i, r.status, r.ec.message()));
                            continue;
                        }
                        break;
                    case 3:
                        // For i % 4 == 3, i % 8 is either 3 or 7. For example i = 3 goes to
                        // /v1/echo with a wrong token and gets 401, while i = 7 goes to /v2/echo
                        // and gets 404.
                        r = c->request(make_request("POST", i % 8 == 3 ? "/v1/echo" : "/v2/echo",
                                                    {{"authorization", "Bearer wrong"}}, body));
                        if (r.ec || r.status != (i % 8 == 3 ? 401u : 404u)) {
                            fail(fmt::format("refusal {}: {} {}", i, r.status, r.ec.message()));
                            continue;
                        }
                        break;
                }
                ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    // good reaches TOTAL only if all 10000 requests got their expected reply.
    EXPECT_EQ(good.load(), TOTAL);
}

// ---------------------------------------------------------------------------------------------
// Request framing

// A body whose end cannot be told must never let its bytes be read as a request of their own.
TEST(RelayFraming, UnsoundTransferEncodingEndsTheConnection) {
    // The service echoes targets, so a smuggled request that reached it would show up in seen().
    RawUpstream up([](const RawUpstream::Seen& s) { return ok_reply(s.target); });
    RelayRun relay(up.base_url());
    // A complete request placed where the body would be, which must not be parsed as a request of
    // its own.
    const std::string smuggled =
        make_request("GET", "/v1/echo?smuggled=yes", {{"authorization", auth_header()}});
    struct Case {
        const char* coding;
        std::string token;
        unsigned status;
    };
    const std::string good = auth_header();
    // Every coding other than a lone chunked is refused with 413 and the connection is closed.
    // With a wrong token the refusal is 401, but the connection closes just the same.
    const std::vector<Case> cases = {
        {"xchunked", good, 413},
        {"chunked, identity", good, 413},
        {"gzip", good, 413},
        {"gzip, chunked", good, 413},
        {"chunked, chunked", good, 413},
        {"identity", good, 413},
        {"xchunked", "Bearer wrong", 401},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(fmt::format("{} {}", tc.coding, tc.status));
        Client c(relay.port());
        const Fields head = {{"authorization", tc.token}, {"transfer-encoding", tc.coding}};
        // The head declares the coding; a zero chunk and the smuggled request follow.
        c.send(make_request("POST", "/v1/echo", head, "", false) + "0\r\n\r\n" + smuggled);
        Reply r = c.read();
        EXPECT_EQ(r.status, tc.status);
        if (tc.status == 413) {
            EXPECT_EQ(r.body, expected_error("request_too_large", "Request body is too large."));
        }
        // Closing the connection keeps the smuggled bytes from being read.
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_TRUE(up.seen().empty());

    // "chunked" alone, in any case, is read and forwarded as before.
    for (const char* coding : {"chunked", "Chunked", " chunked "}) {
        SCOPED_TRACE(coding);
        Client c(relay.port());
        const Fields head = {{"authorization", auth_header()}, {"transfer-encoding", coding}};
        // A 2-byte chunk holding {} and then the zero chunk.
        Reply r = c.request(make_request("POST", "/v1/echo", head, "2\r\n{}\r\n0\r\n\r\n", false));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "/v1/echo");
    }
    // Only the three lone-chunked requests reached the service; the smuggled one never did.
    EXPECT_EQ(up.seen().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Out of file descriptors

double process_cpu_seconds() {
    // CLOCK_PROCESS_CPUTIME_ID counts CPU time across all the process's threads, the relay's
    // included. For example 2 s and 500000000 ns give 2.5.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(RelayAccept, OutOfDescriptorsWaitsAndServesAgain) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    // A first request shows the relay serves before the shortage begins.
    RelayRun relay(up.base_url());
    ASSERT_EQ(
        relay.request(make_request("GET", "/v1/x", {{"authorization", auth_header()}})).status,
        200u);

    asio::io_context ioc;
    tcp::socket caller(ioc);
    // The caller's socket is opened now, before descriptors run out, so it can still connect
    // during the shortage.
    caller.open(tcp::v4());

    // Lower the limit close to what is open, then take every descriptor left.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    // The highest number listed in /proc/self/fd bounds what is open now.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit low = saved;
    // A limit 32 above the highest open descriptor keeps the filling loop short, whatever the
    // saved limit is.
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    fillers.push_back(null_fd);
    // dup fails once the lowered limit is reached, and by then every descriptor left is taken.
    for (int fd; (fd = dup(null_fd)) >= 0;)
        fillers.push_back(fd);
    // errno is saved right away, since later calls may overwrite it.
    int fill_errno = errno;

    // The connection waits in the listen queue while the relay cannot accept it.
    boost::system::error_code ec;
    // The connect completes in the system's listen queue even though the relay cannot accept, so
    // ec is expected to stay empty.
    caller.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()), ec);
    // CPU time over one second of shortage shows whether the accept loop retries without pause.
    double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu_spent = process_cpu_seconds() - cpu_before;

    // Descriptors are freed and the limit restored before any assertion, so a failing check still
    // leaves the process usable.
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // EMFILE confirms the fill stopped at the per-process limit.
    EXPECT_EQ(fill_errno, EMFILE);
    ASSERT_FALSE(ec) << ec.message();
    // A spinning loop takes a whole core; the margin is for sanitizer builds on a busy machine.
    EXPECT_LT(cpu_spent, 0.5) << "the accept loop spun";

    // The connection that waited in the queue must now be accepted and served.
    asio::write(caller,
                asio::buffer(make_request("GET", "/v1/x", {{"authorization", auth_header()}})));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    // Beast reads one complete reply from the raw socket.
    http::read(caller, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "ok");
}

}  // namespace
}  // namespace vc
