#pragma once
// The relay's connections to the service: one pool per relay thread, HTTP/1.1 over TCP or TLS,
// a connection taken from the pool only while it is still open, idle ones closed after a while,
// replies read piece by piece.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>

#include <openssl/ssl.h>

#include "earliest_timer.hpp"
#include "proxy_env.hpp"
#include "runtime.hpp"
#include "upstream_url.hpp"

namespace vc::relay_detail {

using tcp = asio::ip::tcp;

struct UpstreamSettings {
    std::chrono::milliseconds connect_timeout{15'000};  // name lookup, TCP and TLS handshake
    std::chrono::milliseconds read_timeout{660'000};    // each wait for data from the service
    std::chrono::milliseconds idle_timeout{50'000};     // an unused pooled connection closes
    // Certificates trusted instead of the system's store (a test's own CA); empty: the system's.
    std::string trust_file;
    // The proxy variables to follow; empty: the process's own, as the HTTP client reads them.
    std::optional<ProxyEnv> proxy_env;
};

using ConnectResult = std::expected<tcp::socket, std::string>;

// How a connected TCP stream to host:port is obtained: directly, or through a tunnel.
using UpstreamConnectFn = std::function<asio::awaitable<ConnectResult>(
    const asio::any_io_executor&, const std::string& host, const std::string& port)>;

// Name lookup and a TCP connection to the first address that answers.
asio::awaitable<ConnectResult> connect_direct(const asio::any_io_executor& ex,
                                              const std::string& host, const std::string& port);

// How the relay reaches `base`: directly, or through a CONNECT tunnel when the proxy variables
// name an http proxy for it (the same rule the HTTP client follows).
UpstreamConnectFn connect_for(const UpstreamBase& base, const ProxyEnv& env);

// The TLS set-up every pool shares: peer verification against the system's store (or the
// settings' trust file). The error text when the certificates cannot be loaded.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    const UpstreamSettings& settings);

enum class UpstreamFailure {
    connect,  // no connection could be made: nothing was sent
    failed,   // the request may have reached the service
};

struct UpstreamError {
    UpstreamFailure kind = UpstreamFailure::failed;
    std::string text;
};

struct UpstreamConn;
class UpstreamPool;
class UpstreamStream;

// A connection in use, owned by the lease: on its pool's busy list, where the read time-out
// finds it, from the lease's start until the lease lets go of it (closed, or handed back).
class BusyConn {
public:
    BusyConn() = default;
    BusyConn(std::shared_ptr<UpstreamPool> pool, std::unique_ptr<UpstreamConn> conn);
    BusyConn(BusyConn&& o) noexcept = default;
    BusyConn& operator=(BusyConn&& o) noexcept;
    ~BusyConn();

    explicit operator bool() const { return conn_ != nullptr; }
    UpstreamConn& operator*() const { return *conn_; }
    UpstreamConn* operator->() const { return conn_.get(); }
    UpstreamPool& pool() const { return *pool_; }
    // Off the busy list: the connection, for the pool to keep.
    std::unique_ptr<UpstreamConn> release();

private:
    std::shared_ptr<UpstreamPool> pool_;
    std::unique_ptr<UpstreamConn> conn_;
};

// A reply whose head has arrived. Going away returns the connection to its pool when the body
// was read to its end, the service keeps the connection open and nothing of the request may
// have been left unread (the reply began before it all went out, or is an error to an upload);
// otherwise it is closed.
class UpstreamReply {
public:
    explicit UpstreamReply(BusyConn conn);
    UpstreamReply(UpstreamReply&&) noexcept;
    UpstreamReply& operator=(UpstreamReply&&) = delete;
    ~UpstreamReply();

    unsigned status() const;
    // The reason phrase as the service sent it, empty when it sent none.
    std::string_view reason() const;
    const boost::beast::http::fields& headers() const;
    bool has_length() const;

    // The next piece of the body (valid until the next call), or nothing at its end.
    asio::awaitable<std::expected<std::optional<asio::const_buffer>, UpstreamError>> next_piece();

private:
    BusyConn conn_;
};

// One relay thread's connections to the service. Used only on that thread.
class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
public:
    UpstreamPool(asio::any_io_executor ex, UpstreamBase base, UpstreamSettings settings,
                 std::shared_ptr<asio::ssl::context> tls, UpstreamConnectFn connect);
    ~UpstreamPool();
    UpstreamPool(const UpstreamPool&) = delete;
    UpstreamPool& operator=(const UpstreamPool&) = delete;

    // Writes the request (head and body as given) on a pooled connection that is still open,
    // or on a new one, and waits for the reply head. Nothing is ever written twice. A reply
    // that comes before the whole request went out ends the writing; the connection of a reply
    // that began by then is never used again.
    asio::awaitable<std::expected<UpstreamReply, UpstreamError>> send(std::string_view head,
                                                                      std::string_view body,
                                                                      bool head_request);

private:
    friend class BusyConn;
    friend class UpstreamReply;
    friend class UpstreamStream;
    using Clock = std::chrono::steady_clock;

    asio::awaitable<std::expected<std::unique_ptr<UpstreamConn>, std::string>> open();
    asio::awaitable<std::expected<std::unique_ptr<UpstreamConn>, std::string>> open_unbounded();
    std::unique_ptr<UpstreamConn> take_idle();
    void give_back(std::unique_ptr<UpstreamConn> conn);
    void enter_busy(UpstreamConn& conn);
    void leave_busy(UpstreamConn& conn);
    void start_read(UpstreamConn& conn);
    void wake_by(Clock::time_point when);
    void sweep();
    void keep_session(UpstreamConn& conn);

    asio::any_io_executor ex_;
    UpstreamBase base_;
    UpstreamSettings settings_;
    std::shared_ptr<asio::ssl::context> tls_;
    UpstreamConnectFn connect_;

    std::deque<std::unique_ptr<UpstreamConn>> idle_;  // oldest first
    std::vector<UpstreamConn*> busy_;  // each held by its lease (BusyConn), which takes it off
    EarliestTimer timer_;
    // The last TLS session the service gave us: new connections resume it instead of running a
    // full handshake with certificate checks under load.
    struct SessionFree {
        void operator()(SSL_SESSION* s) const;
    };
    std::unique_ptr<SSL_SESSION, SessionFree> session_;
};

}  // namespace vc::relay_detail
