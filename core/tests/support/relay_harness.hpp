#pragma once
// What the relay's tests share: a relay on a runtime of its own, a blocking client, scripted
// services on raw sockets and on TLS, and the test's own certificates.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "dev_service.hpp"
#include "relay.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace vc::test {

using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;
using tcp = boost::asio::ip::tcp;

inline constexpr std::string_view TOKEN = "local-token-0123456789abcdef";
inline constexpr std::string_view KEY = "vk-dev-key";

inline constexpr std::string_view NOT_FOUND_BODY =
    R"({"error":{"message":"Velmora Connect relay only serves /v1.","type":"invalid_request_error","code":"not_found"}})";
inline constexpr std::string_view BAD_TOKEN_BODY =
    R"({"error":{"message":"Velmora Connect: missing or wrong local token.","type":"invalid_request_error","code":"invalid_api_key"}})";

// The message of a 502 or 504 from the relay when the service failed it.
inline constexpr std::string_view UNREACHABLE_MESSAGE =
    "Velmora Connect could not reach Velmora. Check your internet connection; the request was "
    "not retried.";

std::string auth_header();
std::string make_request(std::string_view method, std::string_view target, const Fields& headers,
                         std::string_view body = {}, bool with_length = true);
std::string ok_reply(std::string_view body = "ok");
std::string expected_error(std::string_view code, std::string_view message);
// `body` as chunks of `piece` bytes, the last chunk and a trailer field.
std::string chunked(std::string_view body, std::size_t piece);
// The stand-in service's base URL with a trailing "/".
std::string stand_in_api(DevService& dev);

struct Reply {
    unsigned status = 0;
    Fields headers;
    std::string body;
    boost::system::error_code ec;  // set when the reply was cut off or never came

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    Json json() const { return Json::parse(body); }
};

// A blocking test client on one persistent connection.
class Client {
public:
    explicit Client(std::uint16_t port);
    void send(std::string_view raw);
    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
    // Goes away abortively: the relay sees a reset.
    void reset();

    Reply read(bool head_request = false);
    Reply request(std::string_view raw, bool head_request = false) {
        send(raw);
        return read(head_request);
    }
    // As read, but a wait of more than `limit` for the next bytes ends it with `ec` timed_out,
    // so a reply whose end never comes fails the test instead of hanging it.
    Reply read_within(std::chrono::milliseconds limit);
    // As closed_by_peer, but false when nothing came within `limit`.
    bool closed_by_peer_within(std::chrono::milliseconds limit);
    // The raw bytes that arrive until they end with `end`, the connection ends or nothing
    // comes for `limit`, so a reply whose end the relay never sends fails instead of hanging.
    std::string read_raw_until(std::string_view end, std::chrono::milliseconds limit);
    // True when the relay closed the connection (end of stream without more data).
    bool closed_by_peer();

private:
    void limit_reads(std::chrono::milliseconds limit);

    boost::asio::io_context ioc_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// Runs a relay towards `upstream` on a runtime of its own.
class RelayRun {
public:
    explicit RelayRun(std::string upstream, std::optional<std::string> key = std::string(KEY),
                      std::uint16_t port = 0, relay_detail::UpstreamSettings settings = {});
    ~RelayRun();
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

// Accepts connections on 127.0.0.1 on a thread of its own and serves each one on another
// thread with `serve(socket, index)`, the index counted from 0 in accept order, until it goes.
// Declared last in its owner, it is gone before what `serve` uses.
class AcceptThreads {
public:
    using Serve = std::function<void(tcp::socket, std::size_t)>;

    explicit AcceptThreads(Serve serve);
    ~AcceptThreads();
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::size_t accepted() const { return accepted_; }
    // Connections whose `serve` has returned, their sockets closed.
    std::size_t ended() const { return ended_; }
    bool stopping() const { return stop_; }

private:
    void run();

    Serve serve_;
    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> ended_{0};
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
    std::string base_url() const;
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t connections() const { return threads_.accepted(); }
    // Connections this side has closed (or dropped) and is done with.
    std::size_t connections_ended() const { return threads_.ended(); }
    // Connections the relay closed, when each went (its end of stream seen here).
    std::vector<std::chrono::steady_clock::time_point> closed_by_relay() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    void serve(tcp::socket s, std::size_t index);

    Respond respond_;
    bool close_after_reply_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::chrono::steady_clock::time_point> closed_;
    AcceptThreads threads_;
};

// A CA and two server certificates made for the test: one for 127.0.0.1 and localhost, one
// for another name only.
struct TestPki {
    TempDir dir;
    std::string ca, good_cert, good_key, other_cert, other_key;

    TestPki();
};

// The server side of TLS for a test's own service: `pki`'s certificate for 127.0.0.1 and
// localhost, or none when `pki` is null (for a service that stays plain).
boost::asio::ssl::context server_tls_context(const TestPki* pki);

// A service on TLS that answers every request with "ok" (or what `answer` makes of it) and
// records what the handshake offered. `read_delay`: how long it waits before reading each
// request.
class TlsUpstream {
public:
    using Answer = std::function<std::string(
        const boost::beast::http::request<boost::beast::http::string_body>&)>;

    TlsUpstream(const std::string& cert, const std::string& key, Answer answer = {},
                std::chrono::milliseconds read_delay = {});
    std::uint16_t port() const { return threads_.port(); }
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
    static boost::asio::ssl::context make_context(const std::string& cert, const std::string& key,
                                                  TlsUpstream* self);
    static int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned inlen, void* arg);
    void serve(tcp::socket socket);

    Answer answer_;
    std::chrono::milliseconds read_delay_;
    std::mutex mutex_;
    std::size_t requests_ = 0;
    std::vector<std::string> names_, alpn_;
    boost::asio::ssl::context ctx_;
    AcceptThreads threads_;
};

}  // namespace vc::test
