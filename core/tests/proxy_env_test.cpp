#include "proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "http_client.hpp"
#include "runtime.hpp"
#include "test_server.hpp"

namespace vc {
namespace {

using test::TestExchange;
using test::TestRequest;
using test::TestServer;

ProxyEnv env_of(const std::map<std::string, std::string>& vars) {
    return read_proxy_env([&](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    });
}

struct NoProxyCase {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool exempt;
};

TEST(ProxyEnvNoProxy, Table) {
    const NoProxyCase cases[] = {
        {"", "example.com", 443, false},
        {"*", "example.com", 443, true},
        {"*", "[::1]", 443, true},
        {"*,other.org", "example.com", 443, false},  // "*" counts only alone
        {"example.com", "example.com", 443, true},
        {"example.com", "api.example.com", 443, true},
        {"example.com", "a.b.example.com", 443, true},
        {".example.com", "api.example.com", 443, true},
        {".example.com", "example.com", 443, true},
        {"example.com", "notexample.com", 443, false},
        {"example.com", "example.com.evil.org", 443, false},
        {"api.example.com", "example.com", 443, false},
        {"EXAMPLE.Com", "api.example.COM", 443, true},
        {"example.com.", "example.com", 443, true},
        {"example.com", "example.com.", 443, true},
        {"other.org, example.com", "example.com", 443, true},
        {"other.org example.com", "example.com", 443, true},
        {"other.org,,\texample.com ,", "example.com", 443, true},
        {"example.com:8443", "example.com", 8443, true},
        {"example.com:8443", "example.com", 443, false},
        {".example.com:443", "api.example.com", 443, true},
        {"example.com:http", "example.com", 80, false},  // not a port: matches nothing
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.2", 80, false},
        {"127.0.0.0/8", "127.9.8.7", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"192.168.0.0/16", "192.168.44.1", 80, true},
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"127.0.0.1:8080", "127.0.0.1", 80, false},
        {"127.0.0.1", "localhost", 80, false},  // names are not resolved
        {"localhost", "127.0.0.1", 80, false},
        {"0.0.1", "127.0.0.1", 80, false},  // no suffix matching for addresses
        {"::1", "[::1]", 443, true},
        {"[::1]", "[::1]", 443, true},
        {"[::1]:8443", "[::1]", 8443, true},
        {"[::1]:8443", "[::1]", 443, false},
        {"0:0:0:0:0:0:0:1", "[::1]", 443, true},
        {"::2", "[::1]", 443, false},
        {"fd00::/8", "[fd12:3456::1]", 443, true},
        {"fd00::/8", "[fe80::1]", 443, false},
        {"2001:db8::/33", "[2001:db8:7fff::1]", 443, true},
        {"2001:db8::/33", "[2001:db8:8000::1]", 443, false},
        {"::1", "localhost", 443, false},
        {"::1", "::1", 443, true},  // a bare IPv6 host, as a resolver takes it
        {"[::1]:443", "::1", 443, true},
        {"::1", "[::1", 443, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.exempt)
            << "no_proxy=\"" << c.list << "\" host=" << c.host << " port=" << c.port;
    }
}

struct ParseCase {
    const char* value;
    ProxyScheme scheme;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> user;
    const char* password;
};

TEST(ProxyEnvParse, Table) {
    const ParseCase cases[] = {
        {"proxy.example:3128", ProxyScheme::http, "proxy.example", 3128, std::nullopt, ""},
        {"proxy.example", ProxyScheme::http, "proxy.example", 1080, std::nullopt, ""},
        {"http://proxy.example", ProxyScheme::http, "proxy.example", 1080, std::nullopt, ""},
        {"HTTP://proxy.example:8080/", ProxyScheme::http, "proxy.example", 8080, std::nullopt, ""},
        {"http://proxy.example:8080/some/path?q", ProxyScheme::http, "proxy.example", 8080,
         std::nullopt, ""},
        {"http://proxy.example:", ProxyScheme::http, "proxy.example", 1080, std::nullopt, ""},
        {"https://proxy.example", ProxyScheme::https, "proxy.example", 443, std::nullopt, ""},
        {"socks5h://127.0.0.1:9050", ProxyScheme::socks5h, "127.0.0.1", 9050, std::nullopt, ""},
        {"socks4://h", ProxyScheme::socks4, "h", 1080, std::nullopt, ""},
        {"socks://h", ProxyScheme::socks4, "h", 1080, std::nullopt, ""},
        {"http://[::1]:3128", ProxyScheme::http, "[::1]", 3128, std::nullopt, ""},
        {"[2001:db8::1]", ProxyScheme::http, "[2001:db8::1]", 1080, std::nullopt, ""},
        {"http://alice:s3cret@proxy:3128", ProxyScheme::http, "proxy", 3128, "alice", "s3cret"},
        {"http://alice@proxy:3128", ProxyScheme::http, "proxy", 3128, "alice", ""},
        {"http://al%40ce:p%3Aa%2Fss%25@proxy", ProxyScheme::http, "proxy", 1080, "al@ce",
         "p:a/ss%"},
        {"http://u:p@ss@proxy", ProxyScheme::http, "proxy", 1080, "u", "p@ss"},
        {"http://u:100%zz@proxy", ProxyScheme::http, "proxy", 1080, "u", "100%zz"},
        {"alice:pw@proxy:3128", ProxyScheme::http, "proxy", 3128, "alice", "pw"},
    };
    for (const auto& c : cases) {
        const auto got = parse_proxy_url(c.value, "https_proxy");
        ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().text;
        EXPECT_EQ(got->scheme, c.scheme) << c.value;
        EXPECT_EQ(got->host, c.host) << c.value;
        EXPECT_EQ(got->port, c.port) << c.value;
        EXPECT_EQ(got->user, c.user) << c.value;
        EXPECT_EQ(got->password, c.password) << c.value;
    }
}

TEST(ProxyEnvParse, AddressNeverShowsCredentials) {
    const auto p = parse_proxy_url("http://alice:s3cret@proxy.example:3128", "https_proxy");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->address(), "http://proxy.example:3128");
    EXPECT_EQ(parse_proxy_url("socks5h://[::1]", "all_proxy")->address(), "socks5h://[::1]:1080");
    EXPECT_EQ(parse_proxy_url("SOCKS://h:1", "all_proxy")->address(), "socks4://h:1");
}

TEST(ProxyEnvParse, RefusalsNameTheVariableAndHideTheValue) {
    struct Case {
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {"ftp://user:s3cret@proxy", "https_proxy: unsupported proxy scheme \"ftp\""},
        {"QUIC://proxy", "https_proxy: unsupported proxy scheme \"quic\""},
        {"u s3cret://proxy", "https_proxy: not a valid proxy URL"},
        {"http://user:s3cret@", "https_proxy: not a valid proxy host"},
        {"http://:3128", "https_proxy: not a valid proxy host"},
        {"http://pro xy:3128", "https_proxy: not a valid proxy host"},
        {"http://[::1", "https_proxy: not a valid proxy host"},
        {"http://[zz]:80", "https_proxy: not a valid proxy host"},
        {"http://[::1]x", "https_proxy: not a valid proxy URL"},
        {"http://proxy:0", "https_proxy: not a valid proxy port"},
        {"http://proxy:65536", "https_proxy: not a valid proxy port"},
        {"http://proxy:12ab", "https_proxy: not a valid proxy port"},
        {"http://u:s3cret%00@proxy",
         "https_proxy: the proxy URL's user name or password holds a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto got = parse_proxy_url(c.value, "https_proxy");
        ASSERT_FALSE(got.has_value()) << c.value;
        EXPECT_EQ(got.error().text, c.text) << c.value;
        EXPECT_EQ(got.error().text.find("s3cret"), std::string::npos);
    }
}

TEST(ProxyEnvRead, VariablesInOrderEmptyCountsAsUnset) {
    // The lower-case name wins; HTTP_PROXY is never read.
    auto env = env_of({{"https_proxy", "http://lower:1"},
                       {"HTTPS_PROXY", "http://upper:2"},
                       {"HTTP_PROXY", "http://upper-http:3"},
                       {"ALL_PROXY", "http://all:4"},
                       {"NO_PROXY", "a.example"}});
    ASSERT_TRUE(env.https && *env.https);
    EXPECT_EQ((*env.https)->host, "lower");
    EXPECT_FALSE(env.http.has_value());
    ASSERT_TRUE(env.all && *env.all);
    EXPECT_EQ((*env.all)->host, "all");
    EXPECT_EQ(env.no_proxy, "a.example");

    env = env_of({{"https_proxy", ""},
                  {"HTTPS_PROXY", "http://upper:2"},
                  {"all_proxy", ""},
                  {"no_proxy", ""},
                  {"NO_PROXY", "b.example"}});
    ASSERT_TRUE(env.https && *env.https);
    EXPECT_EQ((*env.https)->host, "upper");
    EXPECT_FALSE(env.all.has_value());
    EXPECT_EQ(env.no_proxy, "b.example");

    env = env_of({{"http_proxy", "http://h:8080"}});
    ASSERT_TRUE(env.http && *env.http);
    EXPECT_EQ((*env.http)->port, 8080);
    EXPECT_FALSE(env.https.has_value());
}

TEST(ProxyEnvRead, ProcessEnvironmentIsReadOnce) {
    const ProxyEnv& first = process_proxy_env();
    const bool had_https = first.https.has_value();
    const char* before = std::getenv("https_proxy");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("https_proxy", "http://changed-later:1", 1);
    const ProxyEnv& second = process_proxy_env();
    if (saved)
        ::setenv("https_proxy", saved->c_str(), 1);
    else
        ::unsetenv("https_proxy");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.https.has_value(), had_https);
}

struct ChoiceCase {
    std::map<std::string, std::string> vars;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> address;  // nullopt: direct
    const char* error = nullptr;
};

TEST(ProxyEnvChoice, Table) {
    const std::vector<ChoiceCase> cases = {
        {{}, "https", "api.velmora.test", 443, std::nullopt},
        {{{"https_proxy", "proxy:3128"}}, "https", "api.velmora.test", 443, "http://proxy:3128"},
        {{{"HTTPS_PROXY", "proxy:3128"}}, "HTTPS", "api.velmora.test", 443, "http://proxy:3128"},
        {{{"all_proxy", "http://all:8080"}}, "https", "api.velmora.test", 443, "http://all:8080"},
        {{{"all_proxy", "http://all:8080"}}, "http", "api.velmora.test", 80, "http://all:8080"},
        {{{"https_proxy", "http://own:1"}, {"all_proxy", "http://all:2"}},
         "https",
         "api.velmora.test",
         443,
         "http://own:1"},
        // An https variable says nothing about http targets, and the reverse.
        {{{"https_proxy", "http://own:1"}}, "http", "api.velmora.test", 80, std::nullopt},
        {{{"http_proxy", "http://own:1"}}, "https", "api.velmora.test", 443, std::nullopt},
        {{{"http_proxy", "http://own:1"}}, "http", "api.velmora.test", 80, "http://own:1"},
        {{{"HTTP_PROXY", "http://own:1"}}, "http", "api.velmora.test", 80, std::nullopt},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "velmora.test"}},
         "https",
         "api.velmora.test",
         443,
         std::nullopt},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "velmora.test:8443"}},
         "https",
         "api.velmora.test",
         443,
         "http://p:1"},
        {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}},
         "https",
         "api.velmora.test",
         443,
         std::nullopt},
        {{{"https_proxy", "socks5h://p:9050"}},
         "https",
         "api.velmora.test",
         443,
         "socks5h://p:9050"},
        {{{"https_proxy", "ftp://p"}},
         "https",
         "api.velmora.test",
         443,
         std::nullopt,
         "https_proxy: unsupported proxy scheme \"ftp\""},
        // A broken https variable is not passed over for all_proxy.
        {{{"https_proxy", "ftp://p"}, {"all_proxy", "http://all:2"}},
         "https",
         "api.velmora.test",
         443,
         std::nullopt,
         "https_proxy: unsupported proxy scheme \"ftp\""},
        // An exempt host goes direct even when the proxy is unusable.
        {{{"https_proxy", "ftp://p"}, {"no_proxy", "api.velmora.test"}},
         "https",
         "api.velmora.test",
         443,
         std::nullopt},
        {{{"all_proxy", "http://all:2"}}, "ftp", "files.test", 21, std::nullopt},
    };
    for (const auto& c : cases) {
        const ProxyEnv env = env_of(c.vars);
        const auto got = proxy_for_url(env, c.scheme, c.host, c.port);
        const std::string what = fmt::format("{}://{}:{}", c.scheme, c.host, c.port);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << what;
            EXPECT_EQ(got.error().text, c.error) << what;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().text;
        if (c.address) {
            ASSERT_TRUE(got->has_value()) << what;
            EXPECT_EQ((*got)->address(), *c.address) << what;
        } else {
            EXPECT_FALSE(got->has_value()) << what << " went to " << (*got)->address();
        }
    }
}

// The HTTP client goes where the rule says, and only there.
class ProxyEnvClient : public ::testing::Test {
protected:
    HttpClient make_client(std::optional<ProxyEnv> env) {
        HttpClientSettings s;
        s.user_agent = "velmora-connect/0.1.0";
        s.connect_timeout = std::chrono::milliseconds(3000);
        s.proxy = std::move(env);
        auto c = HttpClient::create(rt->executor(), std::move(s));
        EXPECT_TRUE(c.has_value());
        return c ? std::move(*c) : HttpClient{};
    }

    std::expected<std::pair<unsigned, std::string>, HttpError> get(const HttpClient& client,
                                                                   std::string url) {
        auto r = rt->block_on(
            [](HttpClient c, std::string u)
                -> asio::awaitable<std::expected<std::pair<unsigned, std::string>, HttpError>> {
                HttpRequest req;
                req.url = std::move(u);
                auto resp = co_await c.send(req);
                if (!resp)
                    co_return std::unexpected(resp.error());
                auto body = co_await resp->read_all();
                if (!body)
                    co_return std::unexpected(body.error());
                co_return std::pair<unsigned, std::string>(resp->status(), std::move(*body));
            }(client, std::move(url)));
        if (!r)
            throw std::runtime_error(r.error().text());
        return std::move(*r);
    }

    // A stand-in proxy: records what it was asked and answers itself.
    struct Seen {
        std::mutex lock;
        std::vector<TestRequest> requests;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    TestServer proxy{
        [seen = seen](const TestRequest& req, TestExchange& ex) -> asio::awaitable<void> {
            {
                std::lock_guard g(seen->lock);
                seen->requests.push_back(req);
            }
            if (req.method == "CONNECT") {
                co_await ex.respond(403, test::TestHeaders{}, "");
                co_return;
            }
            co_await ex.respond(200, test::TestHeaders{}, "via proxy");
        }};
    TestServer target{[](const TestRequest& req, TestExchange& ex) -> asio::awaitable<void> {
        co_await ex.respond(200, test::TestHeaders{}, "direct " + req.target);
    }};
    std::string proxy_url() const { return fmt::format("http://127.0.0.1:{}", proxy.port()); }

    std::vector<TestRequest> proxy_requests() {
        std::lock_guard g(seen->lock);
        return seen->requests;
    }

    std::unique_ptr<Runtime> rt = std::move(Runtime::start(2).value());
};

TEST_F(ProxyEnvClient, HttpRequestGoesToTheProxyInAbsoluteForm) {
    auto client = make_client(
        env_of({{"http_proxy", fmt::format("http://al%40ce:p%3Ass@127.0.0.1:{}", proxy.port())}}));
    auto r = get(client, "http://service.invalid/v1/models?beta=true");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->first, 200u);
    EXPECT_EQ(r->second, "via proxy");
    const auto seen_requests = proxy_requests();
    ASSERT_EQ(seen_requests.size(), 1u);
    EXPECT_EQ(seen_requests[0].method, "GET");
    EXPECT_EQ(seen_requests[0].target, "http://service.invalid/v1/models?beta=true");
    // base64("al@ce:p:ss")
    EXPECT_EQ(seen_requests[0].header("proxy-authorization"), "Basic YWxAY2U6cDpzcw==");
    EXPECT_EQ(seen_requests[0].header("host"), "service.invalid");
}

TEST_F(ProxyEnvClient, HttpsRequestAsksTheProxyForATunnel) {
    auto client = make_client(
        env_of({{"https_proxy", fmt::format("http://alice:s3cret@127.0.0.1:{}", proxy.port())}}));
    auto r = get(client, "https://service.invalid/v1/models");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text.find("s3cret"), std::string::npos) << r.error().text;
    const auto seen_requests = proxy_requests();
    ASSERT_EQ(seen_requests.size(), 1u);
    EXPECT_EQ(seen_requests[0].method, "CONNECT");
    EXPECT_EQ(seen_requests[0].target, "service.invalid:443");
    EXPECT_EQ(seen_requests[0].header("proxy-authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(ProxyEnvClient, NoProxyGoesDirect) {
    for (const char* exempt : {"127.0.0.1", "*", "127.0.0.0/8"}) {
        auto client = make_client(env_of({{"http_proxy", proxy_url()}, {"no_proxy", exempt}}));
        auto r = get(client, target.url("/v1/x"));
        ASSERT_TRUE(r.has_value()) << exempt << ": " << r.error().text;
        EXPECT_EQ(r->second, "direct /v1/x") << exempt;
    }
    // An exemption for another port does not apply.
    auto client = make_client(env_of({{"http_proxy", proxy_url()}, {"no_proxy", "127.0.0.1:1"}}));
    auto r = get(client, target.url("/v1/y"));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->second, "via proxy");
    ASSERT_EQ(proxy_requests().size(), 1u);
    EXPECT_EQ(proxy_requests()[0].target, target.url("/v1/y"));
}

TEST_F(ProxyEnvClient, CurlNeverReadsTheEnvironmentItself) {
    // The variables curl would read point one way, the client's own values the other.
    ::setenv("http_proxy", proxy_url().c_str(), 1);
    ::setenv("no_proxy", "*", 1);
    auto direct = get(make_client(ProxyEnv{}), target.url("/v1/direct"));
    auto proxied = get(make_client(env_of({{"http_proxy", proxy_url()}})), target.url("/v1/p"));
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    ASSERT_TRUE(direct.has_value()) << direct.error().text;
    EXPECT_EQ(direct->second, "direct /v1/direct");
    ASSERT_TRUE(proxied.has_value()) << proxied.error().text;
    EXPECT_EQ(proxied->second, "via proxy");
    EXPECT_EQ(proxy_requests().size(), 1u);
}

TEST_F(ProxyEnvClient, UnusableProxyFailsTheRequestWithoutSendingIt) {
    auto client = make_client(env_of({{"http_proxy", "ftp://user:s3cret@127.0.0.1:1"}}));
    auto r = get(client, target.url("/v1/x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::request);
    EXPECT_NE(r.error().text.find("http_proxy: unsupported proxy scheme \"ftp\""),
              std::string::npos)
        << r.error().text;
    EXPECT_EQ(r.error().text.find("s3cret"), std::string::npos);
    EXPECT_EQ(target.requests(), 0u);
}

TEST_F(ProxyEnvClient, SocksProxyIsHandedToCurl) {
    // Nothing listens there, so the request fails instead of going direct.
    auto client = make_client(
        env_of({{"http_proxy", fmt::format("socks5h://127.0.0.1:{}", test::unused_port())}}));
    auto r = get(client, target.url("/v1/x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_connect()) << r.error().text;
    EXPECT_EQ(target.requests(), 0u);
}

}  // namespace
}  // namespace vc
