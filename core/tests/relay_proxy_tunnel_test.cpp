#include "proxy_tunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime.hpp"
#include "test_connect_proxy.hpp"
#include "test_server.hpp"
#include "test_socks_proxy.hpp"
#include "upstream.hpp"

using namespace std::chrono_literals;

namespace vc {
namespace {

using asio::ip::tcp;
using test::reply_with;
using test::splice;
using test::TestConnectProxy;
using test::TestExchange;
using test::TestRequest;
using test::TestServer;
using test::write_text;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

struct Outcome {
    std::expected<void, ProxyTunnelError> tunnel;
    std::string after;  // what the socket delivered afterwards, to its end
};

class RelayProxyTunnel : public ::testing::Test {
protected:
    // Connects to the proxy, opens the tunnel and, when `request` is given, sends it through.
    Outcome open(std::uint16_t proxy_port, ProxyServer proxy, std::string host, std::string port,
                 std::string request = "") {
        auto r = rt->block_on([](std::uint16_t proxy_port, ProxyServer proxy, std::string host,
                                 std::string port,
                                 std::string request) -> asio::awaitable<Outcome> {
            tcp::socket socket(co_await asio::this_coro::executor);
            auto [cec] = co_await socket.async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), use);
            if (cec)
                co_return Outcome{std::unexpected(ProxyTunnelError{"connect failed", {}}), ""};
            auto tunnel = co_await open_proxy_tunnel(socket, proxy, host, port);
            Outcome out{std::move(tunnel), ""};
            if (!out.tunnel)
                co_return out;
            if (!request.empty())
                co_await write_text(socket, request);
            auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(out.after), use);
            (void)ec;
            (void)n;
            co_return out;
        }(proxy_port, std::move(proxy), std::move(host), std::move(port), std::move(request)));
        if (!r)
            throw std::runtime_error(r.error().text());
        return std::move(*r);
    }

    // The relay's own way to the plain-http service at 127.0.0.1:`service_port`, with
    // `proxy_url` as the proxy for http.
    static relay_detail::UpstreamConnectFn connect_through(const std::string& proxy_url,
                                                           std::uint16_t service_port) {
        const ProxyEnv env = read_proxy_env([&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "http_proxy")
                return proxy_url;
            return std::nullopt;
        });
        relay_detail::UpstreamBase base;
        base.host = "127.0.0.1";
        base.port = std::to_string(service_port);
        return relay_detail::connect_for(base, env);
    }

    static ProxyServer proxy_at(std::uint16_t port, std::optional<std::string> user = "alice",
                                std::string password = "s3cret") {
        ProxyServer p;
        p.host = "127.0.0.1";
        p.port = port;
        p.user = std::move(user);
        p.password = std::move(password);
        return p;
    }

    TestServer target{[](const TestRequest& req, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.respond(200, test::TestHeaders{}, "tunnelled " + req.target);
    }};
    std::unique_ptr<Runtime> rt = std::move(Runtime::start(2).value());
};

TEST_F(RelayProxyTunnel, SplicesToTheRealServerWithCredentials) {
    TestConnectProxy proxy(splice("Basic YWxpY2U6czNjcmV0"));
    const std::string port = std::to_string(target.port());
    auto out = open(proxy.port(), proxy_at(proxy.port()), "127.0.0.1", port,
                    "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(out.tunnel.has_value()) << out.tunnel.error().text;
    EXPECT_TRUE(out.after.starts_with("HTTP/1.1 200")) << out.after;
    EXPECT_TRUE(out.after.ends_with("tunnelled /v1/models")) << out.after;
    EXPECT_EQ(target.requests(), 1u);
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", port)))
        << heads[0];
    EXPECT_NE(heads[0].find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", port)), std::string::npos);
}

TEST_F(RelayProxyTunnel, NoCredentialsSendNoProxyAuthorization) {
    TestConnectProxy proxy(splice(std::nullopt));
    auto out = open(proxy.port(), proxy_at(proxy.port(), std::nullopt, ""), "127.0.0.1",
                    std::to_string(target.port()),
                    "GET /v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(out.tunnel.has_value()) << out.tunnel.error().text;
    EXPECT_TRUE(out.after.ends_with("tunnelled /v1/x")) << out.after;
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0].find("Proxy-Authorization"), std::string::npos);
}

TEST_F(RelayProxyTunnel, WrongCredentialsAreRefusedWith407) {
    TestConnectProxy proxy(splice("Basic YWxpY2U6czNjcmV0"));
    auto out = open(proxy.port(), proxy_at(proxy.port(), "alice", "wrong-pass"), "127.0.0.1",
                    std::to_string(target.port()));
    ASSERT_FALSE(out.tunnel.has_value());
    EXPECT_EQ(out.tunnel.error().status, 407u);
    EXPECT_NE(out.tunnel.error().text.find("407 Proxy Authentication Required"), std::string::npos)
        << out.tunnel.error().text;
    EXPECT_EQ(out.tunnel.error().text.find("wrong-pass"), std::string::npos);
    EXPECT_EQ(target.requests(), 0u);
}

TEST_F(RelayProxyTunnel, RefusalsAreErrorsNamingWhatHappened) {
    struct Case {
        std::vector<std::string> reply;
        std::optional<unsigned> status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden"},
         403u,
         "the proxy refused: 403 Forbidden"},
        {{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"},
         407u,
         "the proxy refused: 407 Proxy Authentication Required"},
        {{"HTTP/1.0 502 Bad \xffGateway\r\n\r\n"}, 502u, "the proxy refused: 502 Bad ?Gateway"},
        {{"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, 101u, "the proxy refused: 101"},
        {{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, std::nullopt, "the proxy's reply is not HTTP"},
        {{"\x16\x03\x01\x02\x05\r\n\r\n"}, std::nullopt, "the proxy's reply is not HTTP"},
        {{}, std::nullopt, "the proxy closed the connection before answering"},
        {{"HTTP/1.1 200 OK\r\n"}, std::nullopt, "the proxy closed the connection before answering"},
        {{"HTTP/1.1 200 OK\r\n" + std::string(20'000, 'x')},
         std::nullopt,
         "the proxy's reply head is too long"},
    };
    for (const auto& c : cases) {
        TestConnectProxy proxy(reply_with(c.reply));
        auto out = open(proxy.port(), proxy_at(proxy.port()), "api.velmora.test", "443");
        const std::string what = c.reply.empty() ? "(nothing)" : c.reply[0].substr(0, 40);
        ASSERT_FALSE(out.tunnel.has_value()) << what;
        EXPECT_EQ(out.tunnel.error().status, c.status) << what;
        EXPECT_NE(out.tunnel.error().text.find(c.text), std::string::npos)
            << what << " gave: " << out.tunnel.error().text;
        EXPECT_TRUE(out.tunnel.error().text.starts_with("proxy tunnel to api.velmora.test:443: "))
            << out.tunnel.error().text;
        EXPECT_EQ(out.tunnel.error().text.find("s3cret"), std::string::npos);
    }
}

TEST_F(RelayProxyTunnel, HeadInPiecesIsAccepted) {
    TestConnectProxy proxy(
        reply_with({"HTTP/1.1 200 Connection", " established\r", "\n\r", "\n"}, 30ms));
    auto out = open(proxy.port(), proxy_at(proxy.port()), "api.velmora.test", "443");
    ASSERT_TRUE(out.tunnel.has_value()) << out.tunnel.error().text;
    EXPECT_EQ(out.after, "");
}

TEST_F(RelayProxyTunnel, BytesAfterTheHeadStayOnTheSocket) {
    TestConnectProxy proxy(
        reply_with({"HTTP/1.1 200 Connection established\r\n\r\nEARLY", "-LATER"}));
    auto out = open(proxy.port(), proxy_at(proxy.port()), "api.velmora.test", "443");
    ASSERT_TRUE(out.tunnel.has_value()) << out.tunnel.error().text;
    EXPECT_EQ(out.after, "EARLY-LATER");
}

TEST_F(RelayProxyTunnel, Ipv6TargetIsBracketed) {
    TestConnectProxy proxy(reply_with({"HTTP/1.1 403 Forbidden\r\n\r\n"}));
    for (const char* host : {"::1", "[::1]"}) {
        auto out = open(proxy.port(), proxy_at(proxy.port()), host, "8443");
        ASSERT_FALSE(out.tunnel.has_value());
        EXPECT_EQ(out.tunnel.error().status, 403u);
    }
    for (const auto& head : proxy.heads()) {
        EXPECT_TRUE(head.starts_with("CONNECT [::1]:8443 HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("\r\nHost: [::1]:8443\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST_F(RelayProxyTunnel, NothingIsSentForWhatCannotBeTunnelled) {
    TestConnectProxy proxy(reply_with({"HTTP/1.1 200 OK\r\n\r\n"}));
    struct Case {
        ProxyScheme scheme;
        const char* host;
        const char* port;
        const char* text;
    };
    const Case cases[] = {
        {ProxyScheme::socks5h, "evil\r\nX-Injected: 1", "443", "not a host and port"},
        {ProxyScheme::socks5, "api.velmora.test", "65536", "not a host and port"},
        {ProxyScheme::https, "api.velmora.test", "443", "https proxies are not supported"},
        {ProxyScheme::http, "evil\r\nX-Injected: 1", "443", "not a host and port"},
        {ProxyScheme::http, "api.velmora.test", "44 3", "not a host and port"},
        {ProxyScheme::http, "api.velmora.test", "", "not a host and port"},
        {ProxyScheme::http, "", "443", "not a host and port"},
    };
    for (const auto& c : cases) {
        auto p = proxy_at(proxy.port());
        p.scheme = c.scheme;
        auto out = open(proxy.port(), p, c.host, c.port);
        ASSERT_FALSE(out.tunnel.has_value()) << c.host;
        EXPECT_NE(out.tunnel.error().text.find(c.text), std::string::npos)
            << out.tunnel.error().text;
        EXPECT_FALSE(out.tunnel.error().status.has_value());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(proxy.heads().empty());
}

// Through each SOCKS version to the test's own server: what the proxy was asked for, and the
// reply that came back through the tunnel.
TEST_F(RelayProxyTunnel, SocksProxiesTunnelToTheServer) {
    using test::TestSocksProxy;
    const std::string port = std::to_string(target.port());
    struct Case {
        ProxyScheme scheme;
        const char* host;
        std::optional<std::string> user;
        const char* address;  // what the proxy is asked to reach; nullptr: any address
        bool by_name;
    };
    const Case cases[] = {
        {ProxyScheme::socks5h, "api.velmora.test", "alice", "api.velmora.test", true},
        {ProxyScheme::socks5h, "127.0.0.1", std::nullopt, "127.0.0.1", false},
        {ProxyScheme::socks5h, "::1", std::nullopt, "::1", false},
        {ProxyScheme::socks5, "127.0.0.1", "alice", "127.0.0.1", false},
        {ProxyScheme::socks5, "localhost", std::nullopt, nullptr, false},  // looked up here
        {ProxyScheme::socks4a, "api.velmora.test", "alice", "api.velmora.test", true},
        {ProxyScheme::socks4, "localhost", "alice", "127.0.0.1", false},
        {ProxyScheme::socks4, "127.0.0.1", std::nullopt, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", proxy_scheme_name(c.scheme), c.host));
        TestSocksProxy::Options options;
        const bool socks5 = c.scheme == ProxyScheme::socks5 || c.scheme == ProxyScheme::socks5h;
        if (c.user && socks5)
            options.login = std::pair<std::string, std::string>("alice", "s3cret");
        TestSocksProxy proxy(options);
        auto p = proxy_at(proxy.port(), c.user);
        p.scheme = c.scheme;
        auto out = open(proxy.port(), p, c.host, port,
                        "GET /v1/socks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(out.tunnel.has_value()) << out.tunnel.error().text;
        EXPECT_TRUE(out.after.ends_with("tunnelled /v1/socks")) << out.after;
        auto asked = proxy.asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].version, socks5 ? 5 : 4);
        EXPECT_EQ(asked[0].port, target.port());
        EXPECT_EQ(asked[0].by_name, c.by_name);
        if (c.address)
            EXPECT_EQ(asked[0].address, c.address);
        else
            EXPECT_TRUE(asked[0].address == "127.0.0.1" || asked[0].address == "::1")
                << asked[0].address;
        EXPECT_EQ(asked[0].user, c.user.value_or(""));
        EXPECT_EQ(asked[0].password, c.user && socks5 ? "s3cret" : "");
        EXPECT_EQ(asked[0].offered_login, c.user && socks5);
    }
}

TEST_F(RelayProxyTunnel, SocksRefusalsAreErrorsNamingWhatHappened) {
    using test::TestSocksProxy;
    struct Case {
        const char* name;
        bool demand_login;  // alice / s3cret
        unsigned char reply;
        ProxyScheme scheme;
        std::optional<std::string> user;
        std::string password;
        const char* host;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"refused by the proxy", false, 5, ProxyScheme::socks5h, std::nullopt, "",
         "api.velmora.test", "the proxy refused: connection refused"},
        {"wrong password", true, 0, ProxyScheme::socks5h, "alice", "wrong", "api.velmora.test",
         "the proxy refused the user name and password"},
        {"login asked, none given", true, 0, ProxyScheme::socks5h, std::nullopt, "",
         "api.velmora.test", "the proxy asks for a login and none was given"},
        {"socks4 and IPv6", false, 0, ProxyScheme::socks4, std::nullopt, "", "::1",
         "reaches IPv4 addresses only"},
        {"name too long", false, 0, ProxyScheme::socks5h, std::nullopt, "", nullptr,
         "too long for a SOCKS proxy"},
        {"login too long", false, 0, ProxyScheme::socks5h, std::string(256, 'u'), "",
         "api.velmora.test", "too long for SOCKS5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocksProxy::Options options;
        if (c.demand_login)
            options.login = std::pair<std::string, std::string>("alice", "s3cret");
        options.socks5_reply = c.reply;
        TestSocksProxy proxy(options);
        auto p = proxy_at(proxy.port(), c.user, c.password);
        p.scheme = c.scheme;
        const std::string host = c.host ? c.host : std::string(256, 'a') + ".test";
        auto out = open(proxy.port(), p, host, "443");
        ASSERT_FALSE(out.tunnel.has_value());
        EXPECT_NE(out.tunnel.error().text.find(c.text), std::string::npos)
            << out.tunnel.error().text;
        EXPECT_EQ(out.tunnel.error().text.find("s3cret"), std::string::npos);
        EXPECT_EQ(out.tunnel.error().text.find("wrong"), std::string::npos);
    }
}

TEST_F(RelayProxyTunnel, ConnectThroughProxyLooksUpTheProxyByName) {
    TestConnectProxy proxy(splice("Basic YWxpY2U6czNjcmV0"));
    const std::string port = std::to_string(target.port());
    auto connect = connect_through(fmt::format("http://alice:s3cret@localhost:{}", proxy.port()),
                                   target.port());
    auto r = rt->block_on([](relay_detail::UpstreamConnectFn connect,
                             std::string port) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto connecting = connect(ex, "127.0.0.1", port);
        auto socket = co_await std::move(connecting);
        if (!socket)
            co_return "error: " + socket.error();
        co_await write_text(*socket,
                            "GET /v1/via HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::string reply;
        auto [ec, n] = co_await asio::async_read(*socket, asio::dynamic_buffer(reply), use);
        (void)ec;
        (void)n;
        co_return reply;
    }(connect, port));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ends_with("tunnelled /v1/via")) << *r;
    ASSERT_EQ(proxy.heads().size(), 1u);
}

TEST_F(RelayProxyTunnel, ProxyThatDoesNotListenIsAnError) {
    auto p = proxy_at(test::unused_port());
    auto connect =
        connect_through(fmt::format("http://{}:{}@127.0.0.1:{}", *p.user, p.password, p.port), 443);
    auto r =
        rt->block_on([](relay_detail::UpstreamConnectFn connect) -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto connecting = connect(ex, "api.velmora.test", "443");
            auto socket = co_await std::move(connecting);
            co_return socket ? std::string("connected") : socket.error();
        }(connect));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(
        r->starts_with(fmt::format("could not connect to the proxy http://127.0.0.1:{}: ", p.port)))
        << *r;
    EXPECT_EQ(r->find("s3cret"), std::string::npos);
}

TEST(RelayProxyTunnelForms, ProxyAuthorization) {
    struct Case {
        std::optional<std::string> user;
        const char* password;
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {std::nullopt, "", std::nullopt},
        {"alice", "s3cret", "Basic YWxpY2U6czNjcmV0"},
        {"al@ce", "p:ss", "Basic YWxAY2U6cDpzcw=="},
        {"a", "", "Basic YTo="},
        {"ab", "", "Basic YWI6"},
        {"abc", "", "Basic YWJjOg=="},
        {"u", "p\xe4", "Basic dTpw5A=="},
    };
    for (const auto& c : cases) {
        ProxyServer p;
        p.host = "proxy";
        p.user = c.user;
        p.password = c.password;
        EXPECT_EQ(proxy_authorization(p), c.header) << c.user.value_or("(none)");
    }
}

TEST(RelayProxyTunnelForms, ConnectHostAndAuthority) {
    ProxyServer p;
    p.host = "[::1]";
    EXPECT_EQ(proxy_connect_host(p), "::1");
    p.host = "proxy.example";
    EXPECT_EQ(proxy_connect_host(p), "proxy.example");
    EXPECT_EQ(authority_of("::1", "443"), "[::1]:443");
    EXPECT_EQ(authority_of("[::1]", "443"), "[::1]:443");
    EXPECT_EQ(authority_of("api.velmora.test", "443"), "api.velmora.test:443");
}

}  // namespace
}  // namespace vc
