#include "relay.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "relay_harness.hpp"
#include "test_connect_proxy.hpp"
#include "test_socks_proxy.hpp"

// The relay reaching the service through the proxies the environment names.
namespace vc {
namespace {

using namespace relay_detail;
using namespace test;

// ---------------------------------------------------------------------------------------------
// Through a proxy

ProxyEnv proxy_env_of(const std::map<std::string, std::string>& vars) {
    return read_proxy_env([&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    });
}

// Two POSTs on one connection to the relay, both answered 200.
void two_posts_answered(std::uint16_t relay_port) {
    Client c(relay_port);
    for (int i = 0; i < 2; ++i) {
        Reply r = c.request(
            make_request("POST", "/v1/messages", {{"authorization", auth_header()}}, "{}"));
        EXPECT_EQ(r.status, 200u) << r.body;
    }
}

TEST(RelayProxy, FollowsTheProxyVariables) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    test::TestConnectProxy proxy(test::splice());
    const std::string via = fmt::format("http://user:pw@127.0.0.1:{}", proxy.port());
    const std::string target = up.base_url().substr(std::string("http://").size());
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        bool tunnelled;
    };
    const std::vector<Case> cases = {
        {"http_proxy", {{"http_proxy", via}}, true},
        {"all_proxy", {{"all_proxy", via}}, true},
        {"exempt by no_proxy", {{"http_proxy", via}, {"no_proxy", "example.com,127.0.0.1"}}, false},
        {"no_proxy star", {{"all_proxy", via}, {"NO_PROXY", "*"}}, false},
        {"https_proxy is for https only", {{"https_proxy", via}}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::size_t before = proxy.heads().size();
        UpstreamSettings settings;
        settings.proxy_env = proxy_env_of(tc.vars);
        RelayRun relay(up.base_url(), std::string(KEY), 0, settings);
        two_posts_answered(relay.port());
        auto heads = proxy.heads();
        // One tunnel, kept open for both requests.
        ASSERT_EQ(heads.size(), before + (tc.tunnelled ? 1 : 0));
        if (tc.tunnelled) {
            EXPECT_TRUE(heads.back().starts_with(fmt::format("CONNECT {} HTTP/1.1\r\n", target)))
                << heads.back();
            EXPECT_NE(heads.back().find("Basic dXNlcjpwdw=="), std::string::npos);
        }
    }
}

TEST(RelayProxy, TlsThroughATunnelAndAProxyThatIsDown) {
    TestPki pki;
    TlsUpstream up(pki.good_cert, pki.good_key);
    test::TestConnectProxy proxy(test::splice());
    UpstreamSettings settings;
    settings.trust_file = pki.ca;
    settings.proxy_env =
        proxy_env_of({{"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port())}});
    {
        RelayRun relay(fmt::format("https://localhost:{}", up.port()), std::string(KEY), 0,
                       settings);
        Reply r =
            relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}}));
        EXPECT_EQ(r.status, 200u) << r.body;
        ASSERT_EQ(proxy.heads().size(), 1u);
        EXPECT_TRUE(proxy.heads()[0].starts_with(
            fmt::format("CONNECT localhost:{} HTTP/1.1\r\n", up.port())));
        EXPECT_EQ(up.server_names(), (std::vector<std::string>{"localhost"}));
    }
    std::uint16_t dead_port;
    {
        asio::io_context ioc;
        tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
        dead_port = a.local_endpoint().port();
    }
    settings.proxy_env = proxy_env_of({{"https_proxy", fmt::format("127.0.0.1:{}", dead_port)}});
    RelayRun relay(fmt::format("https://localhost:{}", up.port()), std::string(KEY), 0, settings);
    Reply r = relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}}));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.json()["error"]["code"], "relay_upstream_unreachable");
    EXPECT_EQ(up.requests(), 1u);
}

TEST(RelayProxy, SocksProxiesFromTheEnvironment) {
    test::TestSocksProxy::Options options;
    options.login = std::pair<std::string, std::string>("user", "pw");
    test::TestSocksProxy socks(options);
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    UpstreamSettings settings;
    settings.proxy_env =
        proxy_env_of({{"all_proxy", fmt::format("socks5h://user:pw@127.0.0.1:{}", socks.port())}});
    {
        RelayRun relay(up.base_url(), std::string(KEY), 0, settings);
        two_posts_answered(relay.port());
    }
    auto asked = socks.asked();
    ASSERT_EQ(asked.size(), 1u);  // one tunnel, kept for both requests
    EXPECT_EQ(asked[0].version, 5);
    EXPECT_EQ(asked[0].address, "127.0.0.1");
    EXPECT_EQ(asked[0].user, "user");
    EXPECT_EQ(asked[0].password, "pw");

    // TLS to the service by name: the proxy is handed the name, the service sees it as SNI.
    TestPki pki;
    TlsUpstream tls(pki.good_cert, pki.good_key);
    settings.trust_file = pki.ca;
    settings.proxy_env = proxy_env_of(
        {{"HTTPS_PROXY", fmt::format("socks5h://user:pw@127.0.0.1:{}", socks.port())}});
    RelayRun relay(fmt::format("https://localhost:{}", tls.port()), std::string(KEY), 0, settings);
    Reply r = relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}}));
    EXPECT_EQ(r.status, 200u) << r.body;
    asked = socks.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[1].by_name);
    EXPECT_EQ(asked[1].address, "localhost");
    EXPECT_EQ(asked[1].port, tls.port());
    EXPECT_EQ(tls.server_names(), (std::vector<std::string>{"localhost"}));
}

}  // namespace
}  // namespace vc
