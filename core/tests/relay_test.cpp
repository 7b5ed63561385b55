#include "relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "dev_service.hpp"
#include "test_connect_proxy.hpp"
#include "test_socks_proxy.hpp"
#include "test_support.hpp"
#include "timestamp.hpp"

namespace vc {
namespace {

using namespace relay_detail;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Pure pieces

struct TargetCase {
    std::string target;
    bool passes;
    std::string path;
    std::string query;
};

TEST(RelayTarget, NormalisesAndChecksTargets) {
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
        EXPECT_EQ(is_relay_path(t.path), c.passes);
    }
}

TEST(RelayToken, TrimTokenRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim_token(std::nullopt), std::nullopt);
    EXPECT_EQ(trim_token("   "), std::optional<std::string>(""));
    EXPECT_EQ(trim_token(" \t abc \r\n"), std::optional<std::string>("abc"));
    EXPECT_EQ(trim_token("\xc2\xa0"
                         "a b"
                         "\xe3\x80\x80"
                         "\xe2\x80\x83"),
              std::optional<std::string>("a b"));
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

TEST(RelayToken, ComparesWholeTokens) {
    EXPECT_TRUE(tokens_equal("abcdef", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcde", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcdefg", "abcdef"));
    EXPECT_FALSE(tokens_equal("", "abcdef"));
    EXPECT_FALSE(tokens_equal("xbcdef", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcdex", "abcdef"));
    EXPECT_TRUE(tokens_equal("", ""));
}

TEST(RelayErrorResponse, WritesCompactJsonBody) {
    RelayResponse res = relay_error_response(401, "invalid_api_key",
                                             "Velmora Connect: missing or wrong local token.");
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), R"({"error":{"message":"Velmora Connect: missing or wrong local token.",)"
                          R"("type":"invalid_request_error","code":"invalid_api_key"}})");
    EXPECT_EQ(res[boost::beast::http::field::content_length], std::to_string(res.body().size()));

    RelayResponse esc = relay_error_response(502, "relay_error", "bad \"url\"\n");
    EXPECT_EQ(esc.body(), R"({"error":{"message":"bad \"url\"\n","type":"invalid_request_error",)"
                          R"("code":"relay_error"}})");
}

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

    EXPECT_TRUE(is_header_value("sk-abc\tdef ghi"));
    EXPECT_FALSE(is_header_value("sk-abc\n"));
    EXPECT_FALSE(is_header_value("sk\rabc"));
    EXPECT_FALSE(is_header_value("sk\x7f"));
    EXPECT_FALSE(is_header_value(std::string("sk\0a", 4)));
    EXPECT_EQ(unix_now_secs() > 1'700'000'000u, true);
}

// ---------------------------------------------------------------------------------------------
// Over real sockets

constexpr std::string_view TOKEN = "local-token-0123456789abcdef";
constexpr std::string_view KEY = "vk-dev-key";

std::string auth_header() {
    return "Bearer " + std::string(TOKEN);
}

std::string make_request(std::string_view method, std::string_view target, const Fields& headers,
                         std::string_view body = {}, bool with_length = true) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n", method, target);
    for (const auto& [n, v] : headers)
        out += fmt::format("{}: {}\r\n", n, v);
    if (with_length && (!body.empty() || method == "POST")) {
        out += fmt::format("content-length: {}\r\n", body.size());
    }
    out += "\r\n";
    out.append(body);
    return out;
}

struct Reply {
    unsigned status = 0;
    Fields headers;
    std::string body;
    boost::system::error_code ec;  // set when the reply was cut off or never came

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (beast::iequals(n, name))
                return v;
        }
        return std::nullopt;
    }
    std::size_t count(std::string_view name) const {
        std::size_t c = 0;
        for (const auto& [n, v] : headers)
            c += beast::iequals(n, name) ? 1 : 0;
        return c;
    }
    Json json() const { return Json::parse(body); }
};

// A blocking test client on one persistent connection.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

    Reply read(bool head_request = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(head_request);
        Reply r;
        http::read(socket_, buffer_, parser, r.ec);
        auto& res = parser.get();
        r.status = res.result_int();
        for (const auto& f : res)
            r.headers.emplace_back(f.name_string(), f.value());
        r.body = res.body();
        return r;
    }
    Reply request(std::string_view raw, bool head_request = false) {
        send(raw);
        return read(head_request);
    }
    // As closed_by_peer, but false when nothing came within `limit`.
    bool closed_by_peer_within(std::chrono::milliseconds limit) {
        limit_reads(limit);
        char c;
        ssize_t n = ::recv(socket_.native_handle(), &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // The raw bytes that arrive until they end with `end`, the connection ends or nothing
    // comes for `limit`, so a reply whose end the relay never sends fails instead of hanging.
    std::string read_raw_until(std::string_view end, std::chrono::milliseconds limit) {
        limit_reads(limit);
        std::string out;
        char chunk[4096];
        while (!out.ends_with(end)) {
            ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the relay closed the connection (end of stream without more data).
    bool closed_by_peer() {
        char c;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    void limit_reads(std::chrono::milliseconds limit) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    asio::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// Accepts connections on 127.0.0.1 on a thread of its own and serves each one on another
// thread with `serve(socket, index)`, the index counted from 0 in accept order, until it goes.
// Declared last in its owner, it is gone before what `serve` uses.
class AcceptThreads {
public:
    using Serve = std::function<void(tcp::socket, std::size_t)>;

    explicit AcceptThreads(Serve serve)
        : serve_(std::move(serve)), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { run(); });
    }
    ~AcceptThreads() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        for (auto& t : conns_)
            t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::size_t accepted() const { return accepted_; }
    bool stopping() const { return stop_; }

private:
    void run() {
        while (!stop_) {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_)
                break;
            std::size_t index = accepted_++;
            conns_.emplace_back(
                [this, index, s = std::move(s)]() mutable { serve_(std::move(s), index); });
        }
    }

    Serve serve_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
};

// A scripted upstream on raw sockets for replies the stand-in cannot send: it records each
// request and answers with the bytes `respond` returns (empty: close without a reply).
class RawUpstream {
public:
    struct Seen {
        std::string method, target;
        Fields headers;
        std::size_t body_bytes = 0;
        std::size_t conn = 0;     // which connection, counted from 0 in accept order
        std::size_t on_conn = 0;  // which request on that connection, from 0
    };
    // Returned by `respond`: reset the connection instead of answering.
    static constexpr std::string_view RESET = "<reset>";
    using Respond = std::function<std::string(const Seen&)>;

    explicit RawUpstream(Respond respond, bool close_after_reply = false)
        : respond_(std::move(respond)),
          close_after_reply_(close_after_reply),
          threads_([this](tcp::socket s, std::size_t index) { serve(std::move(s), index); }) {}
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", threads_.port()); }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t connections() const { return threads_.accepted(); }
    // Connections the relay closed, when each went (its end of stream seen here).
    std::vector<std::chrono::steady_clock::time_point> closed_by_relay() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    void serve(tcp::socket s, std::size_t index) {
        beast::flat_buffer buf;
        for (std::size_t n = 0;; ++n) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            http::read(s, buf, parser, ec);
            if (ec) {
                if (ec == http::error::end_of_stream) {
                    std::lock_guard lock(mutex_);
                    closed_.push_back(std::chrono::steady_clock::now());
                }
                return;
            }
            Seen seen;
            seen.conn = index;
            seen.on_conn = n;
            auto& req = parser.get();
            seen.method = std::string(req.method_string());
            seen.target = std::string(req.target());
            for (const auto& f : req)
                seen.headers.emplace_back(f.name_string(), f.value());
            seen.body_bytes = req.body().size();
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
            }
            std::string out = respond_(seen);
            if (out == RESET) {
                s.set_option(asio::socket_base::linger(true, 0), ec);
                return;
            }
            if (out.empty())
                return;
            asio::write(s, asio::buffer(out), ec);
            if (ec || close_after_reply_)
                return;
        }
    }

    Respond respond_;
    bool close_after_reply_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::chrono::steady_clock::time_point> closed_;
    AcceptThreads threads_;
};

std::string ok_reply(std::string_view body = "ok") {
    return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
}

std::string expected_error(std::string_view code, std::string_view message) {
    return fmt::format(
        R"({{"error":{{"message":"{}","type":"invalid_request_error","code":"{}"}}}})", message,
        code);
}

constexpr std::string_view NOT_FOUND_BODY =
    R"({"error":{"message":"Velmora Connect relay only serves /v1.","type":"invalid_request_error","code":"not_found"}})";
constexpr std::string_view BAD_TOKEN_BODY =
    R"({"error":{"message":"Velmora Connect: missing or wrong local token.","type":"invalid_request_error","code":"invalid_api_key"}})";

// Runs a relay towards `upstream` on a runtime of its own.
class RelayRun {
public:
    explicit RelayRun(std::string upstream, std::optional<std::string> key = std::string(KEY),
                      std::uint16_t port = 0, UpstreamSettings settings = {}) {
        auto rt = Runtime::start(4);
        if (!rt)
            throw std::runtime_error("runtime");
        runtime_ = std::move(*rt);
        auto started = runtime_->block_on(
            start_relay(std::string(TOKEN), std::move(upstream), port, 0, std::move(settings)));
        if (!started || !*started)
            throw std::runtime_error("relay did not start");
        handle_ = std::move(**started);
        handle_.shared->set_api_key(std::move(key));
    }
    ~RelayRun() {
        std::weak_ptr<RelayShared> weak = handle_.shared;
        handle_ = RelayHandle{};
        // Let the accept loop and the connections let go of the client before the runtime goes.
        for (int i = 0; i < 400 && !weak.expired(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::uint16_t port() const { return handle_.port; }
    RelayShared& shared() { return *handle_.shared; }
    RelayHandle& handle() { return handle_; }
    Reply request(std::string_view raw, bool head_request = false) {
        Client c(port());
        return c.request(raw, head_request);
    }

private:
    std::unique_ptr<Runtime> runtime_;
    RelayHandle handle_;
};

std::string stand_in_api(test::DevService& dev) {
    return dev.base_url() + "/";
}

TEST(RelayServe, ForwardsTargetsUnderV1WithTheirNormalisedPath) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url() + "//");  // trailing slashes of the API base are dropped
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
    Client c(relay.port());
    for (const auto& [target, forwarded] : cases) {
        SCOPED_TRACE(target);
        Reply r = c.request(make_request("GET", target, {{"authorization", auth_header()}}));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "ok");
        ASSERT_FALSE(up.seen().empty());
        EXPECT_EQ(up.seen().back().target, forwarded);
    }
    EXPECT_EQ(up.seen().size(), cases.size());
}

TEST(RelayServe, AnswersRequestsSentTogetherInOrder) {
    // A second request already in the read buffer, and a third that arrives with the first
    // reply's bytes still in flight, are each answered once, in order.
    RawUpstream up([](const RawUpstream::Seen& s) { return ok_reply(s.target); });
    RelayRun relay(up.base_url());
    Client c(relay.port());
    const Fields auth = {{"authorization", auth_header()}};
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
    const std::string large(200 * 1024, 'x');
    {
        SCOPED_TRACE("the caller stops sending after its requests");
        RawUpstream up([](const RawUpstream::Seen& s) { return ok_reply(s.target); });
        RelayRun relay(up.base_url());
        for (bool two : {false, true}) {
            Client c(relay.port());
            std::string raw = two ? make_request("GET", "/v1/one", auth) : "";
            raw += make_request("POST", "/v1/two", auth, large);
            c.send(raw);
            c.shutdown_send();
            if (two) {
                EXPECT_EQ(c.read().body, "/v1/one");
            }
            EXPECT_EQ(c.read().body, "/v1/two");
            EXPECT_TRUE(c.closed_by_peer_within(std::chrono::seconds(10)));
        }
    }
    {
        SCOPED_TRACE("the service's reply ends with its connection");
        RawUpstream up(
            [&](const RawUpstream::Seen&) {
                return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n" + large + "end";
            },
            true);
        RelayRun relay(up.base_url());
        Client c(relay.port());
        for (int i = 0; i < 2; ++i) {
            // Passed on chunked, as its length is known only at its end.
            c.send(make_request("GET", "/v1/s", auth));
            std::string raw = c.read_raw_until("\r\n0\r\n\r\n", std::chrono::seconds(10));
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 200);
            EXPECT_TRUE(raw.ends_with("xxxend\r\n0\r\n\r\n")) << raw.substr(0, 200);
        }
    }
}

TEST(RelayServe, RefusesTargetsOutsideV1) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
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
    EXPECT_TRUE(up.seen().empty());
    EXPECT_EQ(relay.shared().last_used.load(), 0u);
}

TEST(RelayAuth, AcceptsOnlyTheLocalToken) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    const std::string tok(TOKEN);
    struct Case {
        const char* name;
        Fields headers;
        unsigned status;
    };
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
    RelayRun relay(up.base_url(), std::nullopt);

    Reply wrong = relay.request(make_request("GET", "/v1/models", {{"x-api-key", "nope"}}));
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(relay.shared().last_used.load(), 0u);

    std::uint64_t before = unix_now_secs();
    Reply r = relay.request(
        make_request("POST", "/v1/messages", {{"authorization", auth_header()}}, "{}"));
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, expected_error("not_linked",
                                     "Velmora Connect is not linked to a Velmora account. Open "
                                     "the app and link your account."));
    EXPECT_GE(relay.shared().last_used.load(), before);
    EXPECT_LE(relay.shared().last_used.load(), unix_now_secs());
    EXPECT_TRUE(up.seen().empty());

    relay.shared().set_api_key(std::string(KEY));
    EXPECT_EQ(
        relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}})).status,
        200u);
}

TEST(RelayAuth, KeyWithLineBreakIsBadKey) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url(), std::string("vk-dev\nkey"));
    Client c(relay.port());
    for (int i = 0; i < 2; ++i) {
        Reply r = c.request(
            make_request("POST", "/v1/messages", {{"x-api-key", std::string(TOKEN)}}, "{}"));
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(r.body,
                  expected_error("bad_key", "Stored API key is invalid. Link the account again."));
    }
    EXPECT_TRUE(up.seen().empty());
}

std::string chunked(std::string_view body, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        auto part = body.substr(i, piece);
        out += fmt::format("{:x}\r\n", part.size());
        out.append(part);
        out += "\r\n";
    }
    return out + "0\r\nx-trailer: dropped\r\n\r\n";
}

TEST(RelayBody, LimitCountsWhatArrives) {
    RawUpstream up(
        [](const RawUpstream::Seen& s) { return ok_reply(std::to_string(s.body_bytes)); });
    RelayRun relay(up.base_url());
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
        Fields h = auth;
        h.emplace_back("transfer-encoding", "chunked");
        Reply r =
            relay.request(make_request("POST", "/v1/echo", h, chunked(at_limit, 1 << 20), false));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, std::to_string(MAX_BODY_BYTES));
        auto seen = up.seen();
        ASSERT_FALSE(seen.empty());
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
        Reply r = relay.request(make_request("POST", "/v1/echo", h, "5\r\nabc\r\nzz\r\n", false));
        EXPECT_EQ(r.status, 413u);
    }
    EXPECT_EQ(up.seen().size(), 2u);
}

// The trailer of a chunked body must not reach the service, also when it repeats a head
// field's name, and it must not push any head field out.
TEST(RelayHeaders, TrailerNamedLikeAHeadFieldIsNotForwarded) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    const Fields head = {{"authorization", auth_header()},
                         {"x-dup", "head"},
                         {"content-type", "application/json"},
                         {"transfer-encoding", "chunked"}};
    const std::string body = "3\r\n{}\n\r\n0\r\nx-dup: trailer\r\nuser-agent: evil\r\n\r\n";
    Reply r = relay.request(make_request("POST", "/v1/echo", head, body, false));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 1u);
    Fields got;
    for (const auto& [n, v] : seen[0].headers) {
        std::string name = n;
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "x-dup" || name == "content-type" || name == "user-agent")
            got.emplace_back(name, v);
    }
    EXPECT_EQ(got, (Fields{{"x-dup", "head"},
                           {"content-type", "application/json"},
                           {"user-agent", "velmora-connect/0.1.0"}}));
    EXPECT_EQ(seen[0].body_bytes, 3u);
}

TEST(RelayHeaders, ForwardsAllButTheDroppedOnes) {
    test::DevService dev;
    RelayRun relay(stand_in_api(dev));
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
            EXPECT_EQ(value, fmt::format("127.0.0.1:{}", dev.port()));
        }
        if (name == "content-length") {
            EXPECT_EQ(value, "7");
        }
        for (auto dropped :
             {"x-api-key", "connection", "keep-alive", "proxy-connection", "proxy-authorization",
              "te", "trailer", "transfer-encoding", "upgrade"}) {
            EXPECT_NE(name, dropped);
        }
        EXPECT_EQ(value.find(TOKEN), std::string::npos) << name;
    }
    EXPECT_EQ(reps, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(auths, (std::vector<std::string>{"Bearer vk-dev-key"}));
    EXPECT_EQ(agents, (std::vector<std::string>{"claude-cli/2.0 (external)"}));
    EXPECT_EQ(accepts, (std::vector<std::string>{"text/event-stream"}));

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
    dev.control(R"({"routes": {"/v1/limited": {"status": 429, "headers": [["retry-after", "3"],
                 ["x-rep", "a"], ["x-rep", "b"]], "body": "slow down"}}})");
    RelayRun relay(stand_in_api(dev));
    Client c(relay.port());
    Reply r =
        c.request(make_request("POST", "/v1/limited", {{"authorization", auth_header()}}, "{}"));
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.header("retry-after"), "3");
    EXPECT_EQ(r.count("x-rep"), 2u);
    EXPECT_EQ(r.body, "slow down");

    // Hop-by-hop headers of a sized reply stay behind; the length and the rest come through,
    // and the caller's connection stays open although the service closed its own.
    RawUpstream up([](const RawUpstream::Seen&) {
        return std::string(
            "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close, x-hop\r\n"
            "Keep-Alive: timeout=5\r\nUpgrade: h2c\r\nProxy-Connection: close\r\n"
            "X-Kept: yes\r\n\r\nhello");
    });
    RelayRun relay2(up.base_url());
    Client c2(relay2.port());
    for (int i = 0; i < 2; ++i) {
        Reply s = c2.request(make_request("GET", "/v1/x", {{"authorization", auth_header()}}));
        EXPECT_EQ(s.status, 201u);
        EXPECT_EQ(s.body, "hello");
        EXPECT_EQ(s.header("content-length"), "5");
        EXPECT_EQ(s.header("x-kept"), "yes");
        for (auto name :
             {"connection", "keep-alive", "upgrade", "proxy-connection", "transfer-encoding"}) {
            EXPECT_EQ(s.count(name), 0u) << name;
        }
    }

    // A chunked reply is passed on re-framed by the relay; the service's trailers are not.
    RawUpstream chunky([](const RawUpstream::Seen&) {
        return std::string(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n"
            "Content-Type: text/event-stream\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
            "x-sum: 11\r\n\r\n");
    });
    RelayRun relay3(chunky.base_url());
    Client c3(relay3.port());
    Reply t = c3.request(make_request("GET", "/v1/s", {{"authorization", auth_header()}}));
    EXPECT_EQ(t.status, 200u);
    EXPECT_EQ(t.body, "hello world");
    EXPECT_EQ(t.count("trailer"), 0u);
    EXPECT_EQ(t.count("x-sum"), 0u);
    EXPECT_EQ(t.header("content-type"), "text/event-stream");
    // HEAD: the head only, with the service's length.
    Reply h =
        relay2.request(make_request("HEAD", "/v1/x", {{"authorization", auth_header()}}), true);
    EXPECT_EQ(h.status, 201u);
    EXPECT_EQ(h.header("content-length"), "5");
}

TEST(RelayReply, StreamsEventsAsTheyAreWritten) {
    test::DevService dev;
    RelayRun relay(stand_in_api(dev));
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()));
    asio::write(s, asio::buffer(make_request("GET", "/v1/stream?events=4&interval_ms=300",
                                             {{"authorization", auth_header()}})));
    // Read until the first event has arrived, and take the time.
    std::string got;
    char buf[4096];
    while (got.find("t_ns") == std::string::npos) {
        std::size_t n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    auto first_seen = std::chrono::system_clock::now().time_since_epoch();
    boost::system::error_code ec;
    while (got.find("0\r\n\r\n") == std::string::npos && !ec) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
    }
    // The last event's write time comes after the first event reached us: nothing was gathered.
    auto last = got.rfind("\"t_ns\":");
    ASSERT_NE(last, std::string::npos);
    std::int64_t last_written = std::stoll(got.substr(last + 7));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::nanoseconds>(first_seen).count(),
              last_written);
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(RelayReply, BodyBreakingOffCutsTheReply) {
    test::DevService dev;
    dev.control(R"({"routes": {"/v1/cut": {"body_bytes": 20000, "fault": "truncate"}}})");
    RelayRun relay(stand_in_api(dev));
    Client c(relay.port());
    Reply r = c.request(make_request("GET", "/v1/cut", {{"authorization", auth_header()}}));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.ec) << "reply should be cut off";
    EXPECT_EQ(r.header("content-length"), "20000");

    // Chunked: the relayed reply ends without its final chunk.
    RawUpstream up(
        [](const RawUpstream::Seen&) {
            return std::string(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor");
        },
        true);
    RelayRun relay2(up.base_url());
    Client c2(relay2.port());
    Reply t = c2.request(make_request("GET", "/v1/s", {{"authorization", auth_header()}}));
    EXPECT_EQ(t.status, 200u);
    EXPECT_TRUE(t.ec);
    EXPECT_TRUE(c2.closed_by_peer());
}

// The status line carries the service's reason phrase byte for byte, whatever the code.
TEST(RelayReply, StatusLineKeepsTheReasonPhraseAsSent) {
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
        std::string head = c.read_raw_until("\r\n\r\n", std::chrono::seconds(10));
        EXPECT_EQ(head.substr(0, head.find("\r\n")), line);
        EXPECT_EQ(head.find("<unknown-status>"), std::string::npos);
    }
    EXPECT_EQ(up.connections(), 1u);
}

// A switch of protocols the relay never asked for is no reply to pass on: the connection it
// came on is dropped, and the caller's next request gets a connection of its own.
TEST(RelayReply, UnaskedSwitchingProtocolsIsAFailure) {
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
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.body, expected_error("relay_upstream_failed",
                                     "Velmora Connect could not reach Velmora. Check your internet "
                                     "connection; the request was not retried."));
    Reply next = c.request(make_request("GET", "/v1/after", auth));
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(next.body, "/v1/after");
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].conn, 1u);
    for (int i = 0; i < 200 && up.closed_by_relay().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(up.closed_by_relay().size(), 1u);
}

TEST(RelayRetry, ConnectFailuresAreRetriedTwiceThenBadGateway) {
    std::uint16_t dead_port;
    {
        asio::io_context ioc;
        tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
        dead_port = a.local_endpoint().port();
    }
    RelayRun relay(fmt::format("http://127.0.0.1:{}", dead_port));
    auto start = std::chrono::steady_clock::now();
    Reply r = relay.request(
        make_request("POST", "/v1/messages", {{"authorization", auth_header()}}, "{}"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, expected_error("relay_upstream_unreachable",
                                     "Velmora Connect could not reach Velmora. Check your internet "
                                     "connection; the request was not retried."));
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(RelayRetry, FailureAfterSendingIsNotRetried) {
    test::DevService dev;
    dev.control(R"({"routes": {"/v1/reset": {"fault": "reset"}}})");
    RelayRun relay(stand_in_api(dev));
    Reply r =
        relay.request(make_request("POST", "/v1/reset", {{"authorization", auth_header()}}, "{}"));
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.body, expected_error("relay_upstream_failed",
                                     "Velmora Connect could not reach Velmora. Check your internet "
                                     "connection; the request was not retried."));
    Json log = Json::parse(dev.requests());
    EXPECT_EQ(log["counts"]["/v1/reset"], 1);
}

TEST(RelayRetry, UnbuildableUrlIsRelayError) {
    RelayRun relay("not a url at all");
    Reply r = relay.request(make_request("GET", "/v1/models", {{"authorization", auth_header()}}));
    EXPECT_EQ(r.status, 502u);
    Json body = r.json();
    EXPECT_EQ(body["error"]["code"], "relay_error");
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
    EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
}

TEST(RelayStart, TakenPortLeadsToAnotherFreePort) {
    asio::io_context ioc;
    tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), 0});
    std::uint16_t port = taken.local_endpoint().port();
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url(), std::string(KEY), port);
    EXPECT_NE(relay.port(), port);
    EXPECT_NE(relay.port(), 0);
    EXPECT_EQ(
        relay.request(make_request("GET", "/v1/x", {{"authorization", auth_header()}})).status,
        200u);

    // Dropping the shutdown sender ends the accept loop; the port is released.
    relay.handle().shutdown.reset();
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()), ec);
        refused = static_cast<bool>(ec);
        if (!refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
}

// Many connections at once, mixing relayed replies, streams and refusals on persistent
// connections; every reply must be the right one and none may go missing.
TEST(RelayLoad, TenThousandMixedRequestsOverSixtyFourConnections) {
    test::DevService dev;
    RelayRun relay(stand_in_api(dev));
    constexpr int CONNECTIONS = 64;
    constexpr int TOTAL = 10'000;
    std::atomic<int> next{0}, good{0};
    std::mutex fail_mutex;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lock(fail_mutex);
        if (failures.size() < 20)
            failures.push_back(std::move(what));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < CONNECTIONS; ++t) {
        threads.emplace_back([&] {
            std::optional<Client> c;
            for (int i = next++; i < TOTAL; i = next++) {
                if (!c)
                    c.emplace(relay.port());
                std::string body = fmt::format(R"({{"n":{}}})", i);
                Reply r;
                switch (i % 4) {
                    case 0:
                    case 1:
                        r = c->request(make_request("POST", "/v1/echo",
                                                    {{"authorization", auth_header()}}, body));
                        if (r.ec || r.status != 200 || r.json()["body"] != body) {
                            fail(fmt::format("echo {}: {} {}", i, r.status, r.ec.message()));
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
    EXPECT_EQ(good.load(), TOTAL);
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
        // Let the service's close reach the relay.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    dev.control(R"({"routes": {"/v1/slow": {"delay_ms": 1500, "body": "late"}}})");
    UpstreamSettings settings;
    settings.read_timeout = std::chrono::milliseconds(700);
    RelayRun relay(stand_in_api(dev), std::string(KEY), 0, settings);
    const Fields auth = {{"authorization", auth_header()}};
    // Gaps shorter than the time-out, a whole stream longer than it.
    Reply steady = relay.request(make_request("GET", "/v1/stream?events=5&interval_ms=300", auth));
    EXPECT_EQ(steady.status, 200u);
    EXPECT_FALSE(steady.ec) << steady.ec.message();
    std::size_t events = 0;
    for (auto at = steady.body.find("t_ns"); at != std::string::npos;
         at = steady.body.find("t_ns", at + 1))
        ++events;
    EXPECT_EQ(events, 5u);
    // A gap longer than the time-out cuts the reply.
    Reply gap = relay.request(make_request("GET", "/v1/stream?events=3&interval_ms=1500", auth));
    EXPECT_EQ(gap.status, 200u);
    EXPECT_TRUE(gap.ec);
    // No reply head in time: answered, not retried.
    Reply slow = relay.request(make_request("POST", "/v1/slow", auth, "{}"));
    EXPECT_EQ(slow.status, 504u);
    EXPECT_EQ(slow.json()["error"]["code"], "relay_upstream_failed");
    EXPECT_EQ(Json::parse(dev.requests())["counts"]["/v1/slow"], 1);
}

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
        ASSERT_TRUE(base) << base.error();
        EXPECT_EQ(base->tls, c.tls);
        EXPECT_EQ(base->host, c.host);
        EXPECT_EQ(base->port, c.port);
        EXPECT_EQ(base->host_field, c.host_field);
        EXPECT_EQ(base->path, c.path);
    }
    for (std::string bad : {"not a url at all", "ftp://example.com", "http://", "/v1",
                            "http://example.com?x=1", "example.com"}) {
        SCOPED_TRACE(bad);
        auto base = parse_upstream(bad);
        ASSERT_FALSE(base);
        EXPECT_TRUE(base.error().starts_with("invalid request for " + bad + ": ")) << base.error();
    }
}

// ---------------------------------------------------------------------------------------------
// TLS to the service

void run_openssl(const std::string& args) {
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A CA and two server certificates made for the test: one for 127.0.0.1 and localhost, one
// for another name only.
struct TestPki {
    test::TempDir dir;
    std::string ca, good_cert, good_key, other_cert, other_key;

    TestPki() {
        auto p = [&](const char* name) { return (dir.path() / name).string(); };
        ca = p("ca.pem");
        good_cert = p("good.pem");
        good_key = p("good.key");
        other_cert = p("other.pem");
        other_key = p("other.key");
        run_openssl(fmt::format(
            "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=relay-test-ca -keyout {} -out {}",
            p("ca.key"), ca));
        auto issue = [&](const std::string& cert, const std::string& key, const char* cn,
                         const char* san) {
            test::write_file(p("ext.cnf"), fmt::format("subjectAltName={}\n", san));
            run_openssl(fmt::format("req -newkey rsa:2048 -nodes -subj /CN={} -keyout {} -out {}",
                                    cn, key, p("req.csr")));
            run_openssl(fmt::format(
                "x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -extfile {} -out {}",
                p("req.csr"), ca, p("ca.key"), p("ext.cnf"), cert));
        };
        issue(good_cert, good_key, "localhost", "IP:127.0.0.1,DNS:localhost");
        issue(other_cert, other_key, "other.example", "DNS:other.example");
    }
};

// A service on TLS that answers every request with "ok" (or what `answer` makes of it) and
// records what the handshake offered. `read_delay`: how long it waits before reading each
// request.
class TlsUpstream {
public:
    using Answer = std::function<std::string(const http::request<http::string_body>&)>;

    TlsUpstream(const std::string& cert, const std::string& key, Answer answer = {},
                std::chrono::milliseconds read_delay = {})
        : answer_(std::move(answer)),
          read_delay_(read_delay),
          ctx_(asio::ssl::context::tls_server),
          acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        ctx_.use_certificate_chain_file(cert);
        ctx_.use_private_key_file(key, asio::ssl::context::pem);
        SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), &TlsUpstream::on_alpn, this);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsUpstream() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::size_t requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> server_names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<std::string> alpn_offers() {
        std::lock_guard lock(mutex_);
        return alpn_;
    }

private:
    static int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned inlen, void* arg) {
        auto* self = static_cast<TlsUpstream*>(arg);
        std::lock_guard lock(self->mutex_);
        self->alpn_.emplace_back(reinterpret_cast<const char*>(in), inlen);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        self->names_.emplace_back(name ? name : "");
        static const unsigned char H1[] = "http/1.1";
        *out = H1;
        *outlen = 8;
        return SSL_TLSEXT_ERR_OK;
    }
    void run() {
        while (!stop_) {
            asio::ssl::stream<tcp::socket> s(ioc_, ctx_);
            boost::system::error_code ec;
            acceptor_.accept(s.next_layer(), ec);
            if (ec || stop_)
                break;
            s.handshake(asio::ssl::stream_base::server, ec);
            if (ec)
                continue;
            beast::flat_buffer buf;
            for (;;) {
                std::this_thread::sleep_for(read_delay_);
                http::request_parser<http::string_body> parser;
                parser.body_limit(boost::none);
                http::read(s, buf, parser, ec);
                if (ec)
                    break;
                {
                    std::lock_guard lock(mutex_);
                    ++requests_;
                }
                asio::write(s, asio::buffer(answer_ ? answer_(parser.get()) : ok_reply()), ec);
                if (ec)
                    break;
            }
        }
    }

    Answer answer_;
    std::chrono::milliseconds read_delay_;
    asio::io_context ioc_;
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::size_t requests_ = 0;
    std::vector<std::string> names_, alpn_;
};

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

// ---------------------------------------------------------------------------------------------
// Replies that come before the request body was read

// A service that answers its first request before it has read the body: it reads the head,
// sends `early` at once and then holds the connection (reads nothing, closes nothing), closes
// it with the body unread, or reads the rest of the request and serves on. Every other request
// is read whole and answered with its target. On TLS when given certificates.
class EarlyUpstream {
public:
    // `shut_close`: ends its side of the connection, then closes it with the body unread, so the
    // relay learns of the end before the reset.
    enum class Then { hold, close, shut_close, drain };

    EarlyUpstream(std::string early, Then then, const TestPki* pki = nullptr)
        : early_(std::move(early)),
          then_(then),
          tls_(pki != nullptr),
          ctx_(server_context(pki)),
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
    // When the early answer went out.
    std::chrono::steady_clock::time_point answered_at() {
        std::lock_guard lock(mutex_);
        return answered_at_;
    }

private:
    static asio::ssl::context server_context(const TestPki* pki) {
        asio::ssl::context ctx(asio::ssl::context::tls_server);
        if (pki) {
            ctx.use_certificate_chain_file(pki->good_cert);
            ctx.use_private_key_file(pki->good_key, asio::ssl::context::pem);
        }
        return ctx;
    }
    template <class Stream>
    void serve(Stream& s, bool answer_early) {
        beast::flat_buffer buf;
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
            if (answer_early) {
                asio::write(s, asio::buffer(early_), ec);
                {
                    std::lock_guard lock(mutex_);
                    answered_at_ = std::chrono::steady_clock::now();
                }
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
    const std::string failed =
        expected_error("relay_upstream_failed",
                       "Velmora Connect could not reach Velmora. Check your internet connection; "
                       "the request was not retried.");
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
            settings.read_timeout = std::chrono::seconds(5);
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
            EXPECT_LT(took, std::chrono::seconds(1))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            Reply next = client.request(make_request("POST", "/v1/next", auth, "{}"));
            EXPECT_EQ(next.status, 200u);
            EXPECT_EQ(next.body, "/v1/next");
            EXPECT_EQ(up.targets(), (std::vector<std::string>{"/v1/upload", "/v1/next"}));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Request framing

// A body whose end cannot be told must never let its bytes be read as a request of their own.
TEST(RelayFraming, UnsoundTransferEncodingEndsTheConnection) {
    RawUpstream up([](const RawUpstream::Seen& s) { return ok_reply(s.target); });
    RelayRun relay(up.base_url());
    const std::string smuggled =
        make_request("GET", "/v1/echo?smuggled=yes", {{"authorization", auth_header()}});
    struct Case {
        const char* coding;
        std::string token;
        unsigned status;
    };
    const std::string good = auth_header();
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
        c.send(make_request("POST", "/v1/echo", head, "", false) + "0\r\n\r\n" + smuggled);
        Reply r = c.read();
        EXPECT_EQ(r.status, tc.status);
        if (tc.status == 413) {
            EXPECT_EQ(r.body, expected_error("request_too_large", "Request body is too large."));
        }
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_TRUE(up.seen().empty());

    // "chunked" alone, in any case, is read and forwarded as before.
    for (const char* coding : {"chunked", "Chunked", " chunked "}) {
        SCOPED_TRACE(coding);
        Client c(relay.port());
        const Fields head = {{"authorization", auth_header()}, {"transfer-encoding", coding}};
        Reply r = c.request(make_request("POST", "/v1/echo", head, "2\r\n{}\r\n0\r\n\r\n", false));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "/v1/echo");
    }
    EXPECT_EQ(up.seen().size(), 3u);
}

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

// ---------------------------------------------------------------------------------------------
// Out of file descriptors

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(RelayAccept, OutOfDescriptorsWaitsAndServesAgain) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    ASSERT_EQ(
        relay.request(make_request("GET", "/v1/x", {{"authorization", auth_header()}})).status,
        200u);

    asio::io_context ioc;
    tcp::socket caller(ioc);
    caller.open(tcp::v4());

    // Lower the limit close to what is open, then take every descriptor left.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    fillers.push_back(null_fd);
    for (int fd; (fd = dup(null_fd)) >= 0;)
        fillers.push_back(fd);
    int fill_errno = errno;

    // The connection waits in the listen queue while the relay cannot accept it.
    boost::system::error_code ec;
    caller.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()), ec);
    double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu_spent = process_cpu_seconds() - cpu_before;

    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(fill_errno, EMFILE);
    ASSERT_FALSE(ec) << ec.message();
    // A spinning loop takes a whole core; the margin is for sanitizer builds on a busy machine.
    EXPECT_LT(cpu_spent, 0.5) << "the accept loop spun";

    asio::write(caller,
                asio::buffer(make_request("GET", "/v1/x", {{"authorization", auth_header()}})));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(caller, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "ok");
}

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
