#include "relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "relay_harness.hpp"

// The relay towards a service on TLS: names, trust, and large bodies both ways.
namespace vc {
namespace {

using namespace relay_detail;
using namespace test;
namespace http = boost::beast::http;

// ---------------------------------------------------------------------------------------------
// TLS to the service

TEST(RelayTls, ForwardsToATrustedServiceWithTheRightName) {
    TestPki pki;
    TlsUpstream up(pki.good_cert, pki.good_key);
    UpstreamSettings settings;
    settings.trust_file = pki.ca;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        std::size_t before = up.requests();
        RelayRun relay(fmt::format("https://{}:{}", host, up.port()), std::string(KEY), 0,
                       settings);
        Client c(relay.port());
        for (int i = 0; i < 2; ++i) {
            Reply r =
                c.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}}));
            EXPECT_EQ(r.status, 200u) << r.body;
            EXPECT_EQ(r.body, "ok");
        }
        EXPECT_EQ(up.requests(), before + 2);
    }
    // One handshake per relay: the second request went over the pooled connection. The name
    // is sent for a host name, never for an address; only HTTP/1.1 is offered.
    EXPECT_EQ(up.server_names(), (std::vector<std::string>{"", "localhost"}));
    EXPECT_EQ(up.alpn_offers(), (std::vector<std::string>(2, std::string("\x08http/1.1"))));
}

// Bytes that show any one lost, repeated or moved: no run of 251 repeats.
std::string patterned(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}

TEST(RelayTls, LargeBodiesPassWholeBothWays) {
    // The service waits before reading, so the relay's TLS writes fill the socket and must
    // wait and go on with the same bytes; the large reply comes in many records and reads.
    TestPki pki;
    const std::string sent = patterned(8 << 20, 3);
    const std::string back = patterned(6 << 20, 5);
    TlsUpstream up(
        pki.good_cert, pki.good_key,
        [&](const http::request<http::string_body>& req) {
            return ok_reply(req.body() == sent ? back : std::string("request body damaged"));
        },
        std::chrono::milliseconds(300));
    UpstreamSettings settings;
    settings.trust_file = pki.ca;
    RelayRun relay(fmt::format("https://localhost:{}", up.port()), std::string(KEY), 0, settings);
    Client c(relay.port());
    for (int i = 0; i < 2; ++i) {
        Reply r =
            c.request(make_request("POST", "/v1/upload", {{"authorization", auth_header()}}, sent));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body.size(), back.size());
        EXPECT_TRUE(r.body == back) << r.body.substr(0, 64);
    }
    EXPECT_EQ(up.requests(), 2u);
}

TEST(RelayTls, UntrustedOrMisnamedServiceIsUnreachable) {
    TestPki pki;
    struct Case {
        const char* name;
        bool own_ca;
        bool other_name;
    };
    for (const Case& tc : {Case{"system store does not know the CA", false, false},
                           Case{"certificate for another host", true, true}}) {
        SCOPED_TRACE(tc.name);
        TlsUpstream up(tc.other_name ? pki.other_cert : pki.good_cert,
                       tc.other_name ? pki.other_key : pki.good_key);
        UpstreamSettings settings;
        if (tc.own_ca)
            settings.trust_file = pki.ca;
        RelayRun relay(fmt::format("https://127.0.0.1:{}", up.port()), std::string(KEY), 0,
                       settings);
        Reply r = relay.request(
            make_request("POST", "/v1/messages", {{"authorization", auth_header()}}, "{}"));
        EXPECT_EQ(r.status, 502u);
        EXPECT_EQ(r.json()["error"]["code"], "relay_upstream_unreachable");
        EXPECT_EQ(up.requests(), 0u);
    }
}

}  // namespace
}  // namespace vc
