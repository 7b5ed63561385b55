/*
 * Exercises HttpClient end to end against an in-process TestServer whose handler coroutines script
 * each reply, either as raw bytes or through chunked helpers. A shared fixture starts a runtime,
 * builds clients that get a default user agent, and drives each test coroutine to completion with
 * block_on. Helper coroutines gather streamed pieces or whole text. The echo handler reflects the
 * method, target, headers and body size, so header tests can parse them back with echoed. The
 * final test drives the transfer, channel and multi driver directly, without HttpClient in
 * between.
 */
#include "http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "easy_pool.hpp"
#include "multi_driver.hpp"
#include "request_builder.hpp"
#include "runtime.hpp"
#include "test_server.hpp"
#include "test_support.hpp"
#include "transfer.hpp"

using namespace std::chrono_literals;

namespace vc {
namespace {

using test::TestExchange;
using test::TestHeaders;
using test::TestRequest;
using test::TestServer;

// Default user agent: make_client fills it into any settings that leave user_agent empty, and
// DefaultsAreAddedOnlyWhenMissing expects it echoed back when a request sets none.
const std::string USER_AGENT = "velmora-connect/0.1.0";

class HttpClientTest : public ::testing::Test {
protected:
    // A failed create is only an EXPECT failure. The test then continues with a default
    // HttpClient, which rejects every send as a request error (see DefaultClientSendsNothing)
    // instead of crashing.
    HttpClient make_client(HttpClientSettings s = {}) {
        if (s.user_agent.empty())
            s.user_agent = USER_AGENT;
        auto c = HttpClient::create(rt->executor(), std::move(s));
        EXPECT_TRUE(c.has_value());
        return c ? std::move(*c) : HttpClient{};
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Only block_on's own failure becomes an exception here. An HttpError produced by the
        // coroutine stays inside T, so tests can inspect it.
        auto r = rt->block_on(std::move(task));
        if (!r)
            throw std::runtime_error(r.error().text());
        return std::move(*r);
    }

    // Each test gets its own runtime with four threads. start's result is unwrapped with value(),
    // so the fixture assumes the runtime starts.
    std::unique_ptr<Runtime> rt = std::move(Runtime::start(4).value());
};

using HttpClientStream = HttpClientTest;
using HttpClientErrors = HttpClientTest;
using HttpClientTimeout = HttpClientTest;
using HttpClientPool = HttpClientTest;
using HttpClientHeaders = HttpClientTest;
using HttpClientBody = HttpClientTest;

HttpRequest get(std::string url) {
    // Only the URL is set; method, headers and body keep HttpRequest's defaults.
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// Name/value pairs in order. (Braced lists of literals inside coroutines trip GCC 12.)
template <class... Args>
TestHeaders headers_of(const Args&... args) {
    // Every argument must convert to const char*. The loop needs i + 1 < count, so an odd trailing
    // argument is dropped: headers_of("A", "1", "B") yields just (A, 1).
    const char* flat[] = {args...};
    TestHeaders out;
    for (std::size_t i = 0; i + 1 < sizeof...(Args); i += 2)
        out.emplace_back(flat[i], flat[i + 1]);
    return out;
}

// What collect saw: the pieces that arrived before the stream ended, plus the error that ended it,
// if any.
struct Collected {
    std::vector<std::string> pieces;
    std::optional<HttpError> error;
};

// next_chunk has three outcomes: an error (stored, and returned along with the pieces so far), an
// empty optional meaning the body ended cleanly, or a piece to append. That is why a piece is
// dereferenced twice.
asio::awaitable<Collected> collect(HttpResponse& resp) {
    Collected c;
    for (;;) {
        auto piece = co_await resp.next_chunk();
        if (!piece) {
            c.error = piece.error();
            co_return c;
        }
        if (!*piece)
            co_return c;
        c.pieces.push_back(std::move(**piece));
    }
}

// Replies with one line per request header, in the order received, and the body's size.
asio::awaitable<void> echo(const TestRequest& req, TestExchange& ex) {
    // For example, a POST of "{}" to /m?q=1 yields "POST /m?q=1", one name=value line per header,
    // then "body=2". The last line parses like a header named "body", which echoed relies on.
    std::string out = fmt::format("{} {}\n", req.method, req.target);
    for (const auto& [n, v] : req.headers)
        out += fmt::format("{}={}\n", n, v);
    out += fmt::format("body={}\n", req.body.size());
    co_await ex.respond(200, headers_of("Content-Type", "text/plain"), out);
}

// Splits on '\n'. A final line without a newline is kept, and a trailing newline adds no empty
// element because the loop stops once start reaches the size: "a\nb\n" gives {"a", "b"} and
// "a\n\nb" gives {"a", "", "b"}. Empty text gives {}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Lines of an echo whose header name matches `name` in any case.
std::vector<std::string> echoed(const std::string& text, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text)) {
        // The '=' must sit exactly at name's length, so "accept" never matches an
        // "accept-encoding=..." line. The leading "METHOD target" line only matches if its text
        // before '=' happens to equal the name. The cast to unsigned char keeps tolower defined
        // for bytes above 0x7f.
        const auto eq = l.find('=');
        if (eq == std::string::npos || eq != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < eq; ++i)
            same = same && std::tolower(static_cast<unsigned char>(l[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            out.push_back(l.substr(eq + 1));
    }
    return out;
}

// Takes the client by value, so each spawned task in the pool test owns its copy. That test
// expects the copies to share one connection limit. A send failure is passed through unchanged;
// otherwise read_all's result is returned.
asio::awaitable<std::expected<std::string, HttpError>> fetch_text(HttpClient client,
                                                                  HttpRequest req) {
    auto resp = co_await client.send(req);
    if (!resp)
        co_return std::unexpected(resp.error());
    co_return co_await resp->read_all();
}

TEST_F(HttpClientStream, FirstPieceArrivesBeforeTheLastIsSent) {
    // Set by the server only after the client releases the gate, so it shows whether the client
    // waited for the whole reply before handing over the first piece.
    std::atomic<bool> last_sent{false};
    WakeSignal gate(rt->executor());
    TestServer server([&](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.start_chunked(200, headers_of("Content-Type", "text/event-stream"));
        co_await ex.chunk("first");
        // If send or next_chunk waited for the full body, nothing would release the gate. The 120
        // s ceiling makes such a client fail slowly instead of hanging forever.
        co_await gate.wait_for(120s);
        last_sent = true;
        co_await ex.chunk("last");
        co_await ex.end_chunked();
    });
    auto client = make_client();

    auto [first, saw_last_early, rest] =
        run([&]() -> asio::awaitable<std::tuple<std::string, bool, Collected>> {
            auto resp = co_await client.send(get(server.url("/stream")));
            EXPECT_TRUE(resp.has_value());
            EXPECT_EQ(resp->status(), 200);
            auto piece = co_await resp->next_chunk();
            std::string first = piece && *piece ? **piece : std::string();
            // Read before notify: after the gate opens, the server may set last_sent at any
            // moment, and the check would race.
            const bool early = last_sent.load();
            gate.notify();
            auto rest = co_await collect(*resp);
            co_return std::tuple{first, early, rest};
        }());
    EXPECT_EQ(first, "first");
    EXPECT_FALSE(saw_last_early);
    EXPECT_FALSE(rest.error.has_value());
    std::string joined;
    for (auto& p : rest.pieces)
        joined += p;
    EXPECT_EQ(joined, "last");
}

TEST_F(HttpClientStream, SlowReaderPausesTheTransferInsteadOfBuffering) {
    // 48 MiB sent as 64 KiB pieces, which is 768 writes.
    constexpr std::size_t TOTAL = 48u << 20;
    constexpr std::size_t PIECE = 64u << 10;
    TestServer server([&](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        const std::string piece(PIECE, 'x');
        // A raw head with Content-Length, so the body is plain bytes rather than chunks, and the
        // server writes as fast as the socket accepts.
        co_await ex.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", TOTAL));
        // The loop returns once a write fails, so the handler ends if the client gives up.
        for (std::size_t sent = 0; sent < TOTAL; sent += PIECE)
            if (!co_await ex.write(piece))
                co_return;
    });
    // The read time-out is far shorter than the reader's pause: a paused transfer is not idle.
    HttpClientSettings s;
    s.read_timeout = 500ms;
    auto client = make_client(s);

    auto [written_while_stalled, total, error] = run(
        [&]() -> asio::awaitable<std::tuple<std::uint64_t, std::size_t, std::optional<HttpError>>> {
            auto resp = co_await client.send(get(server.url("/big")));
            EXPECT_TRUE(resp.has_value());
            std::size_t total = 0;
            auto piece = co_await resp->next_chunk();
            if (piece && *piece)
                total += (*piece)->size();
            // The reader holds the response without reading for a full second. Meanwhile the
            // server keeps writing until the transfer stops taking data.
            co_await sleep_for(1s);
            // A snapshot of how far the server got during the stall; later reads push it further.
            const std::uint64_t written = server.bytes_written();
            for (;;) {
                auto p = co_await resp->next_chunk();
                if (!p)
                    co_return std::tuple{written, total, std::optional<HttpError>(p.error())};
                if (!*p)
                    break;
                total += (*p)->size();
            }
            co_return std::tuple{written, total, std::optional<HttpError>()};
        }());
    EXPECT_FALSE(error.has_value()) << error->text;
    EXPECT_EQ(total, TOTAL);
    // Socket buffers on both ends account for a few MiB; the whole reply would be 48.
    RecordProperty("written_while_stalled", std::to_string(written_while_stalled));
    // Half of the 48 MiB. A client that buffered while the reader slept would have taken nearly
    // all of it in that second.
    EXPECT_LT(written_while_stalled, 24u << 20);
}

TEST_F(HttpClientStream, DroppingAReplyMidwayLeavesTheClientUsable) {
    TestServer server([&](const TestRequest& req, TestExchange& ex) -> asio::awaitable<void> {
        if (req.target == "/big") {
            co_await ex.start_chunked(200, TestHeaders());
            // 1000 pieces of 64 KiB, about 62.5 MiB, so the reply is still streaming when the
            // client drops it.
            const std::string piece(64 << 10, 'y');
            for (int i = 0; i < 1000; ++i)
                if (!co_await ex.chunk(piece))
                    co_return;
            co_await ex.end_chunked();
        } else {
            co_await ex.respond(200, TestHeaders(), "small");
        }
    });
    auto client = make_client();
    auto text = run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
        {
            auto resp = co_await client.send(get(server.url("/big")));
            EXPECT_TRUE(resp.has_value());
            auto piece = co_await resp->next_chunk();
            EXPECT_TRUE(piece.has_value());
        }
        // The same client must still serve a new request after the abandoned one.
        co_return co_await fetch_text(client, get(server.url("/small")));
    }());
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_EQ(*text, "small");
}

TEST_F(HttpClientErrors, RefusedConnectionIsAConnectFailure) {
    auto client = make_client();
    // Nothing listens on this port, so the connection is refused.
    auto req = get(fmt::format("http://127.0.0.1:{}/v1/models", test::unused_port()));
    // The bearer token must not leak into the error text, while the URL must appear in it.
    req.set_bearer("SECRET-KEY-123");
    auto resp = run(client.send(req));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().is_connect());
    EXPECT_EQ(resp.error().kind, HttpErrorKind::connect);
    EXPECT_NE(resp.error().text.find(req.url), std::string::npos) << resp.error().text;
    EXPECT_EQ(resp.error().text.find("SECRET"), std::string::npos);
}

TEST_F(HttpClientErrors, ResetAfterTheRequestIsNotAConnectFailure) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        // The connection is reset after the request was received. The failure comes after sending,
        // so it is a transfer error, not a connect error.
        ex.reset();
        co_return;
    });
    auto client = make_client();
    auto req = get(server.url("/v1/messages"));
    req.set_bearer("SECRET-KEY-123");
    auto resp = run(client.send(req));
    ASSERT_FALSE(resp.has_value());
    EXPECT_FALSE(resp.error().is_connect()) << resp.error().text;
    EXPECT_EQ(resp.error().kind, HttpErrorKind::transfer);
    EXPECT_EQ(resp.error().text.find("SECRET"), std::string::npos);
    // Exactly one request reached the server.
    EXPECT_EQ(server.requests(), 1u);
}

TEST_F(HttpClientErrors, BodyBreakingOffIsABodyFailure) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        // The head promises 100000 bytes but only 1000 follow. The 50 ms pause lets the head and
        // part of the body reach the client before the reset, so the failure lands in the body
        // phase.
        co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        co_await ex.write(std::string(1000, 'z'));
        co_await ex.sleep(50ms);
        ex.reset();
    });
    auto client = make_client();
    auto body = run(fetch_text(client, get(server.url("/cut"))));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, HttpErrorKind::body);
    EXPECT_FALSE(body.error().is_connect());
}

TEST_F(HttpClientErrors, RequestsThatCannotBeBuiltAreNotSent) {
    TestServer server(echo);
    auto client = make_client();
    struct Case {
        std::string name;
        HttpRequest req;
    };
    // Each case must be rejected before any connection: a line feed in the bearer, a DEL byte in a
    // value, a space in a name, and URLs that are malformed, use another scheme, or are empty.
    // "SECRET" inside the values checks that rejected values are not copied into the error.
    std::vector<Case> cases;
    {
        auto r = get(server.url("/x"));
        r.set_bearer("abc\ndef-SECRET");
        cases.push_back({"line feed in bearer", r});
    }
    {
        auto r = get(server.url("/x"));
        r.add_header("x-key", std::string("k\x7f") + "SECRET");
        cases.push_back({"DEL in a value", r});
    }
    {
        auto r = get(server.url("/x"));
        r.add_header("bad name", "v");
        cases.push_back({"space in a name", r});
    }
    cases.push_back({"not a URL", get("not a url at all")});
    cases.push_back({"other scheme", get("ftp://127.0.0.1/x")});
    cases.push_back({"empty URL", get("")});
    for (const auto& c : cases) {
        auto resp = run(client.send(c.req));
        ASSERT_FALSE(resp.has_value()) << c.name;
        EXPECT_EQ(resp.error().kind, HttpErrorKind::request) << c.name;
        EXPECT_FALSE(resp.error().is_connect()) << c.name;
        EXPECT_EQ(resp.error().text.find("SECRET"), std::string::npos) << c.name;
    }
    // No case reached the server.
    EXPECT_EQ(server.requests(), 0u);
}

TEST_F(HttpClientErrors, DefaultClientSendsNothing) {
    HttpClient none;
    // Port 1 is never contacted: a default client fails every send as a request error.
    auto resp = run(none.send(get("http://127.0.0.1:1/")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, HttpErrorKind::request);
}

TEST_F(HttpClientTimeout, ReadTimeoutRestartsWithEachPiece) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.start_chunked(200, TestHeaders());
        // Six pieces 600 ms apart: well past the 2.5 s time-out in all, never near it between
        // two (wide margins, so a loaded machine does not turn the test into a race).
        for (int i = 0; i < 6; ++i) {
            co_await ex.sleep(600ms);
            co_await ex.chunk(fmt::format("p{}", i));
        }
        co_await ex.end_chunked();
    });
    HttpClientSettings s;
    s.read_timeout = 2500ms;
    auto client = make_client(s);
    auto body = run(fetch_text(client, get(server.url("/slow"))));
    ASSERT_TRUE(body.has_value()) << body.error().text;
    // The pieces arrive whole and in order, even though the 3.6 s total exceeds the read time-out.
    EXPECT_EQ(*body, "p0p1p2p3p4p5");
}

TEST_F(HttpClientTimeout, StallAfterAPieceTimesOut) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.start_chunked(200, TestHeaders());
        co_await ex.chunk("only");
        // After one piece the handler goes silent for 5 s, far past the 300 ms read time-out.
        co_await ex.sleep(5s);
    });
    HttpClientSettings s;
    s.read_timeout = 300ms;
    auto client = make_client(s);
    auto got = run([&]() -> asio::awaitable<Collected> {
        auto resp = co_await client.send(get(server.url("/stall")));
        EXPECT_TRUE(resp.has_value());
        co_return co_await collect(*resp);
    }());
    // The piece that arrived before the stall is still delivered, followed by the time-out.
    EXPECT_EQ(got.pieces, std::vector<std::string>{"only"});
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind, HttpErrorKind::timeout);
}

TEST_F(HttpClientTimeout, StallBeforeTheHeadTimesOutAsNonConnect) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        // No head is ever sent, so the time-out must come from send itself rather than from a
        // later next_chunk.
        co_await ex.sleep(5s);
    });
    HttpClientSettings s;
    s.read_timeout = 300ms;
    auto client = make_client(s);
    auto resp = run(client.send(get(server.url("/nohead"))));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, HttpErrorKind::timeout);
    EXPECT_FALSE(resp.error().is_connect());
}

TEST_F(HttpClientTimeout, TotalTimeoutEndsASlowRequest) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.sleep(5s);
    });
    HttpClientSettings s;
    // Only the total time-out is set. The server's 5 s silence has to end the request at about 300
    // ms.
    s.total_timeout = 300ms;
    auto client = make_client(s);
    auto resp = run(client.send(get(server.url("/nohead"))));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, HttpErrorKind::timeout);
}

asio::awaitable<bool> fetch_own_target(HttpClient client, std::string url, std::string expect) {
    auto body = co_await fetch_text(std::move(client), get(std::move(url)));
    // True only if the fetch succeeded and the body equals this task's own target, which shows
    // that concurrent replies were not swapped between requests.
    co_return body&&* body == expect;
}

TEST_F(HttpClientPool, TwoHundredConcurrentRequestsOnEightConnections) {
    TestServer server([](const TestRequest& req, TestExchange& ex) -> asio::awaitable<void> {
        // The 5 ms delay makes the 200 requests overlap, so they have to wait for one of the 8
        // connections.
        co_await ex.sleep(5ms);
        co_await ex.respond(200, TestHeaders(), req.target);
    });
    HttpClientSettings s;
    s.max_connections_per_host = 8;
    auto client = make_client(s);
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < 200; ++i) {
        const std::string target = fmt::format("/r/{}", i);
        handles.push_back(rt->spawn(fetch_own_target(client, server.url(target), target)));
    }
    int ok = 0;
    for (auto& h : handles) {
        auto r = h.join_blocking();
        // A task counts only if the join succeeded and the task returned true.
        ok += r && *r ? 1 : 0;
    }
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(server.requests(), 200u);
    EXPECT_LE(server.connections(), 8u);
    EXPECT_GE(server.connections(), 1u);
}

TEST_F(HttpClientPool, IdleConnectionIsReused) {
    TestServer server(echo);
    auto client = make_client();
    for (int i = 0; i < 3; ++i) {
        // Each fetch reads the whole body before the next starts, so the connection is free to be
        // reused.
        auto body = run(fetch_text(client, get(server.url("/again"))));
        ASSERT_TRUE(body.has_value());
    }
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientHeaders, RepeatedNamesKeepTheirOrderBothWays) {
    TestServer server([](const TestRequest& req, TestExchange& ex) -> asio::awaitable<void> {
        std::string out;
        for (const auto& v : req.header_values("x-rep"))
            out += v + ",";
        // The reply mixes name case and interleaves X-Mid between cookies, to check order across
        // names as well as within one name.
        co_await ex.respond(
            200,
            headers_of("Set-Cookie", "a=1", "X-Mid", "m", "Set-Cookie", "b=2", "set-cookie", "c=3"),
            out);
    });
    auto client = make_client();
    auto req = get(server.url("/h"));
    req.add_header("X-Rep", "1");
    req.add_header("X-Other", "o");
    req.add_header("X-Rep", "2");
    req.add_header("x-rep", "3");
    auto [headers, body] = run([&]() -> asio::awaitable<std::pair<HttpHeaders, std::string>> {
        auto resp = co_await client.send(req);
        EXPECT_TRUE(resp.has_value());
        auto body = co_await resp->read_all();
        co_return std::pair{resp->headers(), body.value_or("")};
    }());
    // The three X-Rep values, sent in mixed case and around X-Other, must arrive in order.
    EXPECT_EQ(body, "1,2,3,");
    std::vector<std::string> cookies;
    // Only these names are compared, so headers the server adds itself do not matter. Names come
    // back lowercased.
    for (const auto& [n, v] : headers)
        if (n == "set-cookie" || n == "x-mid")
            cookies.push_back(n + ":" + v);
    EXPECT_EQ(cookies, (std::vector<std::string>{"set-cookie:a=1", "x-mid:m", "set-cookie:b=2",
                                                 "set-cookie:c=3"}));
}

TEST_F(HttpClientHeaders, DefaultsAreAddedOnlyWhenMissing) {
    TestServer server(echo);
    auto client = make_client();
    struct Case {
        std::string name;
        HttpHeaders headers;
        std::vector<std::string> user_agent;
        std::vector<std::string> accept;
    };
    // echoed returns every matching line, so a single-element vector shows the default was not
    // sent next to the caller's own value, whatever case the caller used.
    const std::vector<Case> cases = {
        {"none given", {}, {USER_AGENT}, {"*/*"}},
        {"own user-agent", {{"user-agent", "my-tool/2"}}, {"my-tool/2"}, {"*/*"}},
        {"own User-Agent, other case", {{"User-Agent", "Tool"}}, {"Tool"}, {"*/*"}},
        {"own accept", {{"accept", "text/event-stream"}}, {USER_AGENT}, {"text/event-stream"}},
    };
    for (const auto& c : cases) {
        auto req = get(server.url("/ua"));
        req.headers = c.headers;
        auto body = run(fetch_text(client, req));
        ASSERT_TRUE(body.has_value()) << c.name;
        EXPECT_EQ(echoed(*body, "user-agent"), c.user_agent) << c.name;
        EXPECT_EQ(echoed(*body, "accept"), c.accept) << c.name;
    }
}

TEST_F(HttpClientHeaders, EmptyValueIsSentAsEmpty) {
    TestServer server(echo);
    auto client = make_client();
    auto req = get(server.url("/e"));
    req.add_header("X-Empty", "");
    auto body = run(fetch_text(client, req));
    ASSERT_TRUE(body.has_value());
    // {""} rather than {}: the header must be sent with an empty value, not dropped.
    EXPECT_EQ(echoed(*body, "x-empty"), std::vector<std::string>{""});
}

TEST_F(HttpClientBody, LargeBodyIsSentWithoutExpectContinue) {
    TestServer server(echo);
    auto client = make_client();
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/upload");
    req.add_header("content-type", "application/json");
    // 2 MiB plus 17 bytes, so an off-by-some length or a truncated upload shows in both the
    // Content-Length and the body size.
    req.set_body(std::string((2u << 20) + 17, 'b'));
    auto body = run(fetch_text(client, req));
    ASSERT_TRUE(body.has_value()) << body.error().text;
    // No Expect header is sent, and the body follows the head directly.
    EXPECT_TRUE(echoed(*body, "expect").empty());
    EXPECT_EQ(echoed(*body, "content-length"),
              std::vector<std::string>{std::to_string((2u << 20) + 17)});
    EXPECT_EQ(echoed(*body, "body"), std::vector<std::string>{std::to_string((2u << 20) + 17)});
}

TEST_F(HttpClientBody, MethodsAndBodies) {
    TestServer server(echo);
    auto client = make_client();
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::vector<std::string> content_length;
    };
    // A body left unset sends no Content-Length; a body set to empty sends "0".
    const std::vector<Case> cases = {
        {"GET", std::nullopt, {}},          {"POST", std::string(), {"0"}},
        {"POST", std::string("{}"), {"2"}}, {"PUT", std::string("abc"), {"3"}},
        {"DELETE", std::nullopt, {}},       {"PATCH", std::string("x"), {"1"}},
        {"OPTIONS", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.url = server.url("/m?q=1");
        if (c.body)
            req.set_body(*c.body);
        auto body = run(fetch_text(client, req));
        ASSERT_TRUE(body.has_value()) << c.method;
        const auto lines = lines_of(*body);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.method + " /m?q=1");
        EXPECT_EQ(echoed(*body, "content-length"), c.content_length) << c.method;
        // curl would otherwise label a body as a form.
        EXPECT_TRUE(echoed(*body, "content-type").empty()) << c.method;
    }
}

TEST_F(HttpClientBody, HeadReplyHasNoBody) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        // A 204 reply carries no body even though the request was HEAD.
        co_await ex.write("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
    });
    auto client = make_client();
    auto req = get(server.url("/"));
    req.method = "HEAD";
    auto [status, body] = run([&]() -> asio::awaitable<std::pair<int, std::string>> {
        auto resp = co_await client.send(req);
        EXPECT_TRUE(resp.has_value());
        auto b = co_await resp->read_all();
        // "error" is the fallback only for a failed read_all, so an empty body and a failure can
        // be told apart.
        co_return std::pair{int(resp->status()), b.value_or("error")};
    }());
    EXPECT_EQ(status, 204);
    EXPECT_EQ(body, "");
}

TEST_F(HttpClientBody, CopiesOfARequestCanBeResent) {
    TestServer server(echo);
    auto client = make_client();
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/again");
    req.set_body("payload");
    for (int i = 0; i < 2; ++i) {
        // Each send gets a fresh copy. Both must send the full 7-byte body, so the first send must
        // not consume the body it was given.
        HttpRequest copy = req;
        auto body = run(fetch_text(client, copy));
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(echoed(*body, "body"), std::vector<std::string>{"7"});
    }
    EXPECT_EQ(server.requests(), 2u);
}

TEST_F(HttpClientBody, TextReplacesInvalidUtf8) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.respond(200, TestHeaders(), "ok\xff!");
    });
    auto client = make_client();
    auto [bytes, text] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        // Two requests, because each response body is read only once: one as raw bytes, one as
        // text.
        auto a = co_await client.send(get(server.url("/t")));
        auto raw = co_await a->read_all();
        auto b = co_await client.send(get(server.url("/t")));
        auto txt = co_await b->text();
        co_return std::pair{raw.value_or(""), txt.value_or("")};
    }());
    EXPECT_EQ(bytes, "ok\xff!");
    // The raw read keeps the 0xff byte; text replaces it with the three-byte encoding of the
    // Unicode replacement character.
    EXPECT_EQ(text, "ok\xEF\xBF\xBD!");
}

// --- the transfer's hand-over to the reader -----------------------------------------------------

// Boost 1.81's buffered channel refuses every send once a receive on it was cancelled, until the
// next receive waits. What the channel refuses still reaches the reader, in order.
TEST_F(HttpClientTest, MessagesTheChannelRefusesStillReachTheReaderInOrder) {
    TestServer server([](const TestRequest&, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.respond(200, headers_of("Content-Type", "text/plain"), "hello");
    });
    HttpClientSettings settings;
    settings.user_agent = USER_AGENT;
    // Builds a transfer by hand from a pool, a multi driver and a built request, so the test can
    // reach its channel and queue directly.
    auto pool = std::make_shared<detail::EasyPool>();
    auto driver =
        detail::MultiDriver::create(rt->executor(), false, &detail::HttpTransfer::finished);
    ASSERT_TRUE(driver);
    auto built = detail::build_request(get(server.url("/refused")), settings, *pool);
    ASSERT_TRUE(built);
    auto t = std::make_shared<detail::HttpTransfer>(std::move(*built), driver, pool, std::nullopt,
                                                    rt->executor());

    asio::cancellation_signal cancel;
    std::promise<void> cancelled;
    // A receive is started and cancelled before the transfer starts. This puts the channel into
    // the state described above, where it refuses sends.
    t->channel.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), [&](detail::ErrorCode, std::string) { cancelled.set_value(); }));
    cancel.emit(asio::cancellation_type::all);
    // Waits until the cancelled handler has run, so the cancellation is finished before start.
    cancelled.get_future().wait();

    t->start();
    // The head, the body and the end, all given while nobody waits.
    ASSERT_TRUE(test::eventually([&] { return t->queued.load() == 3; }));
    std::vector<detail::TransferMessage> got;
    // try_take drains whatever was queued while no receive was waiting.
    while (auto m = t->try_take())
        got.push_back(std::move(*m));
    ASSERT_EQ(got.size(), 3u);
    // Each message pairs an error code with text. The head carries no error and empty text, and it
    // sets status to 200.
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(got[0].second, "");
    EXPECT_EQ(t->status, 200);
    EXPECT_FALSE(got[1].first);
    EXPECT_EQ(got[1].second, "hello");
    // The end of the body arrives as eof after the body text, in the order the transfer produced
    // them.
    EXPECT_EQ(got[2].first, asio::error::eof);
}

}  // namespace
}  // namespace vc
