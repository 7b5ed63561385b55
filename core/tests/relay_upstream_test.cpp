#include "relay.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "dev_service.hpp"
#include "relay_harness.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

using namespace relay_detail;
using namespace test;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A service that answers every request with the same reply, sent in pieces with a pause before
// each, then closes the connection.
class TrickleUpstream {
public:
    struct Piece {
        std::chrono::milliseconds pause;
        std::string bytes;
    };

    explicit TrickleUpstream(std::vector<Piece> pieces)
        : pieces_(std::move(pieces)),
          threads_([this](tcp::socket s, std::size_t) { serve(std::move(s)); }) {}
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", threads_.port()); }
    int requests() const { return requests_; }

private:
    void serve(tcp::socket s) {
        boost::system::error_code ec;
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (ec)
            return;
        ++requests_;
        for (const auto& p : pieces_) {
            std::this_thread::sleep_for(p.pause);
            asio::write(s, asio::buffer(p.bytes), ec);
            if (ec)
                break;
        }
        s.shutdown(tcp::socket::shutdown_both, ec);
    }

    std::vector<Piece> pieces_;
    std::atomic<int> requests_{0};
    AcceptThreads threads_;
};

struct Relayed {
    unsigned status = 0;
    std::string body;
    boost::system::error_code ec;
};

Relayed get_through_relay(std::string upstream, UpstreamSettings settings) {
    auto rt = Runtime::start(2);
    if (!rt)
        throw std::runtime_error("runtime");
    auto started = (*rt)->block_on(
        start_relay(std::string(TOKEN), std::move(upstream), 0, 0, std::move(settings)));
    if (!started || !*started)
        throw std::runtime_error("relay did not start");
    RelayHandle handle = std::move(**started);
    handle.shared->set_api_key(std::string(KEY));

    Relayed out;
    {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect({asio::ip::address_v4::loopback(), handle.port});
        std::string req = fmt::format(
            "GET /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\n\r\n",
            TOKEN);
        asio::write(s, asio::buffer(req));
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        http::read(s, buf, parser, out.ec);
        out.status = parser.get().result_int();
        out.body = parser.get().body();
    }
    std::weak_ptr<RelayShared> weak = handle.shared;
    handle = RelayHandle{};
    (void)eventually([&] { return weak.expired(); }, 120s);
    return out;
}

struct TrickleCase {
    std::string name;
    std::vector<TrickleUpstream::Piece> pieces;
    std::string body;
};

// Every gap is well under the read time-out, the whole reply takes well over it: data keeps
// arriving, so the reply must go through, wherever in the reply the slow bytes fall. The margin
// under the time-out is wide, so a loaded machine does not turn the test into a race.
TEST(RelayUpstreamTimeout, ReadTimeOutRestartsWheneverDataArrives) {
    const auto gap = 600ms;
    std::vector<TrickleCase> cases = {
        {"head sent line by line",
         {{0ms, "HTTP/1.1 200 OK\r\n"},
          {gap, "x-a: 1\r\n"},
          {gap, "x-b: 2\r\n"},
          {gap, "x-c: 3\r\n"},
          {gap, "x-d: 4\r\n"},
          {gap, "content-length: 2\r\n\r\nok"}},
         "ok"},
        {"chunk size line sent byte by byte",
         {{0ms, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n"},
          {gap, "0"},
          {gap, "0"},
          {gap, "0"},
          {gap, "2"},
          {gap, "\r\nok\r\n0\r\n\r\n"}},
         "okok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrickleUpstream up(c.pieces);
        UpstreamSettings settings;
        settings.read_timeout = 2500ms;
        Relayed r = get_through_relay(up.base_url(), settings);
        EXPECT_EQ(r.status, 200u);
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(up.requests(), 1);
    }
}

// A connect step that cannot be cancelled once started, as a name lookup in progress cannot
// be: the connect time-out must still end the wait on time.
TEST(RelayUpstreamTimeout, ConnectTimeOutEndsAWaitThatIgnoresCancellation) {
    asio::io_context ioc;
    UpstreamBase base;
    base.host = "service.test";
    base.port = "80";
    base.host_field = "service.test";
    UpstreamSettings settings;
    settings.connect_timeout = 300ms;
    auto tls = make_tls_context(settings);
    ASSERT_TRUE(tls) << tls.error();
    UpstreamConnectFn slow_lookup = [](const asio::any_io_executor& ex, const std::string&,
                                       const std::string&) -> asio::awaitable<ConnectResult> {
        asio::steady_timer lookup(ex, 3s);
        co_await lookup.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        co_return std::unexpected(std::string("could not resolve host service.test"));
    };
    auto pool =
        std::make_shared<UpstreamPool>(ioc.get_executor(), base, settings, *tls, slow_lookup);
    std::chrono::steady_clock::duration took{};
    std::optional<UpstreamFailure> kind;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto start = std::chrono::steady_clock::now();
            auto sent =
                co_await pool->send("GET / HTTP/1.1\r\nhost: service.test\r\n\r\n", {}, false);
            took = std::chrono::steady_clock::now() - start;
            if (!sent)
                kind = sent.error().kind;
        },
        asio::detached);
    ioc.run();
    pool.reset();
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, UpstreamFailure::connect);
    EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
}

// Shutting the accept loop down leaves a request in progress running to its end; the relay's
// threads and pools go only once the last connection has ended.
TEST(RelayShutdown, ARunningRequestFinishes) {
    TrickleUpstream up({{0ms, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n"},
                        {300ms, "2\r\nok\r\n"},
                        {300ms, "0\r\n\r\n"}});
    auto rt = Runtime::start(2);
    ASSERT_TRUE(rt);
    auto started = (*rt)->block_on(start_relay(std::string(TOKEN), up.base_url(), 0));
    ASSERT_TRUE(started && *started);
    RelayHandle handle = std::move(**started);
    handle.shared->set_api_key(std::string(KEY));
    std::weak_ptr<RelayShared> weak = handle.shared;

    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), handle.port});
    std::string req = fmt::format(
        "GET /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\n\r\n", TOKEN);
    asio::write(s, asio::buffer(req));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read_header(s, buf, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::uint16_t port = handle.port;
    handle = RelayHandle{};  // the shutdown signal: its sender is dropped
    http::read(s, buf, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body(), "okok");
    // The listener is closed: no new connection is taken.
    // Both happen on the relay's threads whenever they run; the bounds are against a hang.
    EXPECT_TRUE(eventually(
        [&] {
            tcp::socket probe(ioc);
            boost::system::error_code cec;
            probe.connect({asio::ip::address_v4::loopback(), port}, cec);
            return cec == asio::error::connection_refused;
        },
        120s));
    s.close();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 120s));
}

// ---------------------------------------------------------------------------------------------
// Connections to the service

TEST(RelayPool, ConnectionTheServiceClosedWhileIdleIsNotWrittenTo) {
    // The service closes after every reply without saying so: each pooled connection is dead
    // by the time the next request comes.
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); }, true);
    RelayRun relay(up.base_url());
    Client c(relay.port());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Reply r = c.request(
            make_request("POST", "/v1/echo", {{"authorization", auth_header()}}, R"({"n":1})"));
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, "ok");
        // The service's close has reached the relay once the service is done with the socket.
        ASSERT_TRUE(
            eventually([&] { return up.connections_ended() == static_cast<std::size_t>(i) + 1; }));
    }
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].conn, i);
        EXPECT_EQ(seen[i].on_conn, 0u);
    }
}

TEST(RelayPool, ReusedConnectionIsReusedWhileOpen) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    Client c(relay.port());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            c.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}})).status,
            200u);
    }
    EXPECT_EQ(up.connections(), 1u);
    EXPECT_EQ(up.seen().size(), 5u);
}

TEST(RelayPool, ServiceDroppingAReusedConnectionAfterReadingIsAnsweredOnce) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        // The first request on a connection is answered; the second is read, worked on for a
        // while and then dropped.
        RawUpstream up([reset](const RawUpstream::Seen& s) {
            if (s.on_conn == 0)
                return ok_reply();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return reset ? std::string(RawUpstream::RESET) : std::string();
        });
        RelayRun relay(up.base_url());
        Client c(relay.port());
        const Fields auth = {{"authorization", auth_header()}};
        EXPECT_EQ(c.request(make_request("POST", "/v1/messages", auth, "{}")).status, 200u);
        Reply r = c.request(make_request("POST", "/v1/messages", auth, R"({"bill":1})"));
        EXPECT_EQ(r.status, 504u);
        EXPECT_EQ(r.body, expected_error("relay_upstream_failed",
                                         "Velmora Connect could not reach Velmora. Check your "
                                         "internet connection; the request was not retried."));
        // Give a second send every chance to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto seen = up.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].body_bytes, 10u);
        EXPECT_EQ(up.connections(), 1u);
    }
}

// What the request after a first one gets, on the same caller's connection and so the same
// relay thread and pool, from a service that answers the first with `reply`. On the service's
// first connection the second reply stands for whatever the first left behind.
struct NextRequest {
    unsigned first_status = 0;
    Reply reply;
    std::size_t connections = 0;  // the service's
};

NextRequest after_first_reply(const std::string& reply, const std::string& first) {
    RawUpstream up([&](const RawUpstream::Seen& s) {
        if (s.conn == 0 && s.on_conn == 0)
            return reply;
        return ok_reply(s.conn == 0 ? "same connection" : "new connection");
    });
    RelayRun relay(up.base_url());
    Client client(relay.port());
    NextRequest out;
    out.first_status = client.request(first).status;
    out.reply =
        client.request(make_request("POST", "/v1/next", {{"authorization", auth_header()}}, "{}"));
    out.connections = up.connections();
    return out;
}

// A reply that has no body but names a length or a transfer coding leaves it open what follows
// on the connection: the bytes it announced would become the next request's reply, perhaps
// another tool's. Such a connection is not used again; a plain bodiless reply keeps it.
TEST(RelayPool, BodilessReplyWithFramingFieldsEndsItsConnection) {
    struct Case {
        const char* name;
        std::string reply;
        unsigned status;
        bool reused;
    };
    const std::vector<Case> cases = {
        {"204 with a length", "HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n", 204, false},
        {"304 with a transfer coding",
         "HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\n", 304, false},
        {"interim reply with a length",
         "HTTP/1.1 100 Continue\r\ncontent-length: 5\r\n\r\n" + ok_reply(), 200, false},
        {"204 without either", "HTTP/1.1 204 No Content\r\n\r\n", 204, true},
    };
    const Fields auth = {{"authorization", auth_header()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NextRequest next =
            after_first_reply(c.reply, make_request("POST", "/v1/first", auth, "{}"));
        EXPECT_EQ(next.first_status, c.status);
        EXPECT_EQ(next.reply.status, 200u);
        EXPECT_EQ(next.reply.body, c.reused ? "same connection" : "new connection");
        EXPECT_EQ(next.connections, c.reused ? 1u : 2u);
    }
}

TEST(RelayPool, IdleConnectionsCloseAfterTheIdleTime) {
    EXPECT_EQ(UpstreamSettings{}.idle_timeout, std::chrono::seconds(50));
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    UpstreamSettings settings;
    settings.idle_timeout = std::chrono::milliseconds(400);
    RelayRun relay(up.base_url(), std::string(KEY), 0, settings);
    Client c(relay.port());
    const Fields auth = {{"authorization", auth_header()}};
    EXPECT_EQ(c.request(make_request("GET", "/v1/models", auth)).status, 200u);
    auto used = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(up.closed_by_relay().empty()) << "closed too early";
    // Using it again restarts its idle time.
    EXPECT_EQ(c.request(make_request("GET", "/v1/models", auth)).status, 200u);
    used = std::chrono::steady_clock::now();
    EXPECT_EQ(up.connections(), 1u);
    for (int i = 0; i < 400 && up.closed_by_relay().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto closed = up.closed_by_relay();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_GE(closed[0] - used, std::chrono::milliseconds(300));
    EXPECT_LT(closed[0] - used, std::chrono::milliseconds(2000));
    // The caller's own connection is not affected, and the next request opens a new one.
    EXPECT_EQ(c.request(make_request("GET", "/v1/models", auth)).status, 200u);
    EXPECT_EQ(up.connections(), 2u);
}

TEST(RelayPool, ReadTimeOutRestartsWithEveryPiece) {
    test::DevService dev;
    dev.control(R"({"routes": {"/v1/slow": {"delay_ms": 6000, "body": "late"}}})");
    // Wide margins either side of the time-out, so a loaded machine does not turn the test
    // into a race.
    UpstreamSettings settings;
    settings.read_timeout = std::chrono::milliseconds(2500);
    RelayRun relay(stand_in_api(dev), std::string(KEY), 0, settings);
    const Fields auth = {{"authorization", auth_header()}};
    // Gaps shorter than the time-out, a whole stream longer than it.
    Reply steady = relay.request(make_request("GET", "/v1/stream?events=5&interval_ms=600", auth));
    EXPECT_EQ(steady.status, 200u);
    EXPECT_FALSE(steady.ec) << steady.ec.message();
    std::size_t events = 0;
    for (auto at = steady.body.find("t_ns"); at != std::string::npos;
         at = steady.body.find("t_ns", at + 1))
        ++events;
    EXPECT_EQ(events, 5u);
    // A gap longer than the time-out cuts the reply.
    Reply gap = relay.request(make_request("GET", "/v1/stream?events=3&interval_ms=6000", auth));
    EXPECT_EQ(gap.status, 200u);
    EXPECT_TRUE(gap.ec);
    // No reply head in time: answered, not retried.
    Reply slow = relay.request(make_request("POST", "/v1/slow", auth, "{}"));
    EXPECT_EQ(slow.status, 504u);
    EXPECT_EQ(slow.json()["error"]["code"], "relay_upstream_failed");
    EXPECT_EQ(Json::parse(dev.requests())["counts"]["/v1/slow"], 1);
}

// ---------------------------------------------------------------------------------------------
// Replies that come before the request body was read

// A service that answers its first request before it has read the body: it reads the head,
// sends `early` at once and then holds the connection (reads nothing, closes nothing), closes
// it with the body unread, or reads the rest of the request and serves on. Every other request
// is read whole and answered with its target. On TLS when given certificates.
class EarlyUpstream {
public:
    // `shut_close`: ends its side of the connection, then closes it with the body unread, so the
    // relay learns of the end before the reset. `drop_next`: reads the rest of the request and
    // closes the connection unanswered when another request comes on it.
    enum class Then { hold, close, shut_close, drain, drop_next };

    EarlyUpstream(std::string early, Then then, const TestPki* pki = nullptr)
        : early_(std::move(early)),
          then_(then),
          tls_(pki != nullptr),
          ctx_(server_tls_context(pki)),
          threads_([this](tcp::socket s, std::size_t index) {
              // The reply goes out as it is written, so a close right after it cannot catch it
              // still queued (an abortive close drops what is queued).
              boost::system::error_code ec;
              s.set_option(tcp::no_delay(true), ec);
              if (!tls_) {
                  serve(s, index == 0);
                  return;
              }
              asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
              tls.handshake(asio::ssl::stream_base::server, ec);
              if (!ec)
                  serve(tls, index == 0);
          }) {}
    std::string base_url() const {
        return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", threads_.port());
    }
    // The target of every request head read, in order.
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    // When the early answer started to go out.
    std::chrono::steady_clock::time_point answered_at() {
        std::lock_guard lock(mutex_);
        return answered_at_;
    }

private:
    template <class Stream>
    void serve(Stream& s, bool answer_early) {
        beast::flat_buffer buf;
        bool drop = false;
        for (;; answer_early = false) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            http::read_header(s, buf, parser, ec);
            if (ec)
                return;
            {
                std::lock_guard lock(mutex_);
                targets_.emplace_back(parser.get().target());
            }
            if (drop)
                return;
            if (answer_early) {
                // Noted before the write: the reply may reach the caller before it returns.
                {
                    std::lock_guard lock(mutex_);
                    answered_at_ = std::chrono::steady_clock::now();
                }
                asio::write(s, asio::buffer(early_), ec);
                if (then_ == Then::close || then_ == Then::shut_close) {
                    if (then_ == Then::shut_close)
                        s.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
                    s.lowest_layer().close(ec);
                    return;
                }
                if (then_ == Then::hold) {
                    while (!threads_.stopping())
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                }
                http::read(s, buf, parser, ec);
                if (ec)
                    return;
                drop = then_ == Then::drop_next;
                continue;
            }
            http::read(s, buf, parser, ec);
            if (ec)
                return;
            asio::write(s, asio::buffer(ok_reply(std::string(parser.get().target()))), ec);
            if (ec)
                return;
        }
    }

    std::string early_;
    Then then_;
    bool tls_;
    asio::ssl::context ctx_;
    std::mutex mutex_;
    std::vector<std::string> targets_;
    std::chrono::steady_clock::time_point answered_at_{};
    AcceptThreads threads_;
};

// The service refuses a large upload before reading it. Its reply reaches the caller at once
// and whole, whatever the service then does with the connection; a connection that broke
// before a reply head came is a failure as always. The upload is never sent again, and the
// caller's next request, on the same connection and so the same relay thread, gets its own
// reply.
TEST(RelayEarlyReply, ReplyBeforeTheBodyWasReadReachesTheCaller) {
    using Then = EarlyUpstream::Then;
    const std::string too_large =
        "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 9\r\n\r\ntoo large";
    const std::string failed = expected_error("relay_upstream_failed", UNREACHABLE_MESSAGE);
    struct Case {
        const char* name;
        std::string early;
        Then then;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"held", too_large, Then::hold, 413, "too large"},
        {"closed after the reply", too_large, Then::close, 413, "too large"},
        {"drained", too_large, Then::drain, 413, "too large"},
        {"after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n" + too_large, Then::hold, 413,
         "too large"},
        {"closed before a reply head", "", Then::close, 504, failed},
        {"closed inside the reply head", "HTTP/1.1 413 Payload", Then::close, 504, failed},
        {"ended and closed before a reply head", "", Then::shut_close, 504, failed},
        {"switching protocols unasked",
         "HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\nconnection: upgrade\r\n\r\n",
         Then::hold, 504, failed},
    };
    TestPki pki;
    const std::string big(30 << 20, 'x');
    const Fields auth = {{"authorization", auth_header()}};
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, tls ? " (TLS)" : ""));
            EarlyUpstream up(c.early, c.then, tls ? &pki : nullptr);
            UpstreamSettings settings;
            // Far longer than any answer takes, even under a sanitizer on a busy machine, so a
            // reply that waited for it stands out.
            settings.read_timeout = std::chrono::seconds(30);
            if (tls)
                settings.trust_file = pki.ca;
            RelayRun relay(up.base_url(), std::string(KEY), 0, settings);
            Client client(relay.port());
            Reply r = client.request(make_request("POST", "/v1/upload", auth, big));
            // Counted from the service's answer: taking in the upload may be slow on a busy
            // machine, waiting for the read time-out is what must not happen.
            auto took = std::chrono::steady_clock::now() - up.answered_at();
            EXPECT_FALSE(r.ec) << r.ec.message();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_LT(took, settings.read_timeout / 3)
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            Reply next = client.request(make_request("POST", "/v1/next", auth, "{}"));
            EXPECT_EQ(next.status, 200u);
            EXPECT_EQ(next.body, "/v1/next");
            EXPECT_EQ(up.targets(), (std::vector<std::string>{"/v1/upload", "/v1/next"}));
        }
    }
}

// An error to an upload that the service sends before reading the upload, on a connection it
// closes a moment later: the caller's next request must not be sent on that connection, where
// it would fail although the service never read it. The upload is small enough to go out
// whole before the answer comes; the service here closes as soon as another request comes on
// the connection.
TEST(RelayEarlyReply, EarlyErrorLeavesNoConnectionForTheNextRequest) {
    using Then = EarlyUpstream::Then;
    struct Case {
        const char* name;
        std::string early;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"sized", "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 9\r\n\r\ntoo large", 413,
         "too large"},
        {"chunked",
         "HTTP/1.1 400 Bad Request\r\ntransfer-encoding: chunked\r\n\r\n3\r\nbad\r\n0\r\n\r\n", 400,
         "bad"},
    };
    TestPki pki;
    const Fields auth = {{"authorization", auth_header()}};
    const std::string upload(8 << 10, 'u');
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, tls ? " (TLS)" : ""));
            EarlyUpstream up(c.early, Then::drop_next, tls ? &pki : nullptr);
            UpstreamSettings settings;
            if (tls)
                settings.trust_file = pki.ca;
            RelayRun relay(up.base_url(), std::string(KEY), 0, settings);
            Client client(relay.port());
            Reply r = client.request(make_request("POST", "/v1/upload", auth, upload));
            EXPECT_FALSE(r.ec) << r.ec.message();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            // The same relay thread, so the same pool.
            Reply next = client.request(make_request("POST", "/v1/next", auth, "{}"));
            EXPECT_EQ(next.status, 200u) << next.body;
            EXPECT_EQ(next.body, "/v1/next");
            EXPECT_EQ(up.targets(), (std::vector<std::string>{"/v1/upload", "/v1/next"}));
        }
    }
}

// The head of a reply begins to arrive while the upload is still waiting to go out; the service
// then reads the upload and finishes its reply. It might as well have left the upload unread,
// so the connection is not used again.
TEST(RelayPool, ReplyBegunBeforeTheUploadWentOutEndsItsConnection) {
    const std::string upload(30 << 20, 'u');
    std::atomic<int> pool_fd{-1};  // the pool's end of its first connection
    std::atomic<bool> reused{false};
    // Each step waits for the one it needs: the partial head has reached the pool's socket
    // (nothing of it left unacknowledged) and the pool has read it, which it can only do
    // while it waits to write, as the upload is not read before.
    auto unread = [](int fd, unsigned long request) {
        int n = 0;
        return fd >= 0 && ::ioctl(fd, request, &n) == 0 ? n : -1;
    };
    AcceptThreads service([&](tcp::socket s, std::size_t index) {
        boost::system::error_code ec;
        std::string got;
        std::size_t head = asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n", ec);
        if (ec)
            return;
        if (index != 0) {
            asio::write(s, asio::buffer(ok_reply("new connection")), ec);
            return;
        }
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n")), ec);
        while (unread(s.native_handle(), TIOCOUTQ) != 0)
            std::this_thread::yield();
        while (unread(pool_fd.load(), FIONREAD) != 0)
            std::this_thread::yield();
        asio::read(s, asio::dynamic_buffer(got),
                   asio::transfer_exactly(head + upload.size() - got.size()), ec);
        if (ec)
            return;
        asio::write(s, asio::buffer(std::string_view("content-length: 2\r\n\r\nok")), ec);
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        reused = !ec;
    });
    asio::io_context ioc;
    UpstreamBase base;
    base.host = "127.0.0.1";
    base.port = std::to_string(service.port());
    base.host_field = fmt::format("127.0.0.1:{}", base.port);
    UpstreamSettings settings;
    auto tls = make_tls_context(settings);
    ASSERT_TRUE(tls) << tls.error();
    UpstreamConnectFn connect = [&pool_fd](
                                    const asio::any_io_executor& ex, const std::string& host,
                                    const std::string& port) -> asio::awaitable<ConnectResult> {
        ConnectResult made = co_await connect_direct(ex, host, port);
        int none = -1;
        if (made)
            pool_fd.compare_exchange_strong(none, made->native_handle());
        co_return made;
    };
    auto pool = std::make_shared<UpstreamPool>(ioc.get_executor(), base, settings, *tls, connect);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {fmt::format("POST /v1/upload HTTP/1.1\r\nhost: {}\r\ncontent-length: {}\r\n\r\n",
                     base.host_field, upload.size()),
         upload},
        {fmt::format("GET /v1/next HTTP/1.1\r\nhost: {}\r\n\r\n", base.host_field), ""},
    };
    std::vector<std::string> outcomes;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (const auto& [head, body] : requests) {
                auto sent = co_await pool->send(head, body, false);
                if (!sent) {
                    outcomes.push_back("failed: " + sent.error().text);
                    continue;
                }
                std::string got = fmt::format("{} ", sent->status());
                for (;;) {
                    auto piece = co_await sent->next_piece();
                    if (!piece || !*piece)
                        break;
                    got.append(static_cast<const char*>((*piece)->data()), (*piece)->size());
                }
                outcomes.push_back(got);
            }
            // The idle connection's timer goes with the pool, so the run ends here.
            pool.reset();
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"200 ok", "200 new connection"}));
    EXPECT_FALSE(reused);
    EXPECT_EQ(service.accepted(), 2u);
}

// Which replies leave their connection to the service for the next request: any reply to a
// request without a body, and a success to an upload, but not an error to an upload.
TEST(RelayPool, ErrorToAnUploadEndsItsConnection) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        std::string reply;
        unsigned status;
        bool reused;
    };
    const std::string upload(64 << 10, 'u');
    const std::vector<Case> cases = {
        {"success to an upload", "POST", upload, ok_reply("stored"), 200, true},
        {"error to a bodiless request", "GET", "",
         "HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\nnone", 404, true},
        {"client error to an upload", "POST", upload,
         "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 4\r\n\r\nnone", 413, false},
        {"server error to an upload", "PUT", "{}",
         "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 4\r\n\r\nnone", 500, false},
    };
    const Fields auth = {{"authorization", auth_header()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NextRequest next =
            after_first_reply(c.reply, make_request(c.method, "/v1/first", auth, c.body));
        EXPECT_EQ(next.first_status, c.status);
        EXPECT_EQ(next.reply.status, 200u);
        EXPECT_EQ(next.reply.body, c.reused ? "same connection" : "new connection");
        EXPECT_EQ(next.connections, c.reused ? 1u : 2u);
    }
}

}  // namespace
}  // namespace vc
