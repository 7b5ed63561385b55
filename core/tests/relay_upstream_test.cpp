#include "relay.hpp"

#include <gtest/gtest.h>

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
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vc {
namespace {

using namespace relay_detail;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view TOKEN = "local-token-0123456789abcdef";
constexpr std::string_view KEY = "vk-dev-key";

// A service that answers every request with the same reply, sent in pieces with a pause before
// each, then closes the connection.
class TrickleUpstream {
public:
    struct Piece {
        std::chrono::milliseconds pause;
        std::string bytes;
    };

    explicit TrickleUpstream(std::vector<Piece> pieces)
        : pieces_(std::move(pieces)), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { run(); });
    }
    ~TrickleUpstream() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string base_url() const {
        return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
    }
    int requests() const { return requests_; }

private:
    void run() {
        while (!stop_) {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_)
                return;
            std::string head;
            asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            if (ec)
                continue;
            ++requests_;
            for (const auto& p : pieces_) {
                std::this_thread::sleep_for(p.pause);
                asio::write(s, asio::buffer(p.bytes), ec);
                if (ec)
                    break;
            }
            s.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    std::vector<Piece> pieces_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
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
    for (int i = 0; i < 400 && !weak.expired(); ++i)
        std::this_thread::sleep_for(5ms);
    return out;
}

struct TrickleCase {
    std::string name;
    std::vector<TrickleUpstream::Piece> pieces;
    std::string body;
};

// Every gap is well under the read time-out, the whole reply takes well over it: data keeps
// arriving, so the reply must go through, wherever in the reply the slow bytes fall.
TEST(RelayUpstreamTimeout, ReadTimeOutRestartsWheneverDataArrives) {
    const auto gap = 250ms;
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
        settings.read_timeout = 600ms;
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
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        tcp::socket probe(ioc);
        boost::system::error_code cec;
        probe.connect({asio::ip::address_v4::loopback(), port}, cec);
        refused = cec == asio::error::connection_refused;
        if (!refused)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    s.close();
    for (int i = 0; i < 400 && !weak.expired(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vc
