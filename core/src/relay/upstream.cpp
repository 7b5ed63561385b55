#include "upstream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "header_rules.hpp"
#include "nb_stream.hpp"
#include "proxy_tunnel.hpp"
#include "read_buffer.hpp"
#include "text.hpp"

namespace vc::relay_detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

constexpr auto NOTHROW = asio::as_tuple(asio::use_awaitable);

// A reply head from the service may be long (many rate-limit fields), never this long.
constexpr std::uint32_t REPLY_HEAD_LIMIT = 64 * 1024;
// Largest piece of a reply body passed on at once.
constexpr std::size_t PIECE_BYTES = 64 * 1024;
// Read room for reply heads and chunk framing; Beast reads only into free room.
constexpr std::size_t READ_BUFFER_BYTES = 16 * 1024;
// Large bodies go out in slices so the service's reading pace can be watched.
constexpr std::size_t WRITE_SLICE_BYTES = 1 << 20;

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Writes to the service go out in TLS records of up to this much, copied together first so a
// head and a small body make one record.
constexpr std::size_t TLS_WRITE_BYTES = 16 * 1024;
// Bytes from the service are read in plain reads of up to this much and handed to the TLS layer.
constexpr std::size_t TLS_READ_BYTES = 32 * 1024;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Writes as the socket BIO does, but never raises SIGPIPE: a service that ended the connection
// and then reset it would otherwise end the whole process at the relay's next write.
int write_without_sigpipe(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    errno = 0;
    auto n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len),
                    MSG_NOSIGNAL);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n)))
        BIO_set_retry_write(b);
    return static_cast<int>(n);
}

// A socket BIO (not owning `fd`) whose writes raise no SIGPIPE; null when it cannot be made.
BIO* new_socket_bio(int fd) {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "relay socket");
        if (m && (BIO_meth_set_write(m, write_without_sigpipe) != 1 ||
                  BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
                  BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
                  BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    BIO* b = method ? BIO_new(method) : nullptr;
    if (b)
        BIO_set_fd(b, fd, BIO_NOCLOSE);
    return b;
}

}  // namespace

struct UpstreamConn {
    explicit UpstreamConn(tcp::socket s) : socket(std::move(s)) {}

    tcp::socket socket;                 // non-blocking
    std::unique_ptr<SSL, SslFree> ssl;  // over `socket`, when the service is on TLS
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::unique_ptr<char[]> piece{new char[PIECE_BYTES]};
    std::unique_ptr<char[]> tls_out;  // TLS_WRITE_BYTES of room to gather a record in
    std::unique_ptr<char[]> tls_in;   // TLS_READ_BYTES of room for what the service sent
    BIO* tls_received = nullptr;      // the TLS layer reads from here (owned by `ssl`)
    std::chrono::steady_clock::time_point last_used{};
    std::chrono::steady_clock::time_point deadline{};
    std::size_t busy_index = SIZE_MAX;
    bool reading = false;    // waiting on the service (to take the request or to answer)
    bool fresh_tls = false;  // its session is not yet offered to the pool
    bool timed_out = false;
    bool want_write = false;    // the blocked TLS step needs the socket writable
    bool head_request = false;  // the reply to the request being sent has no body
    bool unfinished = false;    // answered before the whole request went out

    void close() {
        error_code ignored;
        socket.close(ignored);
    }
    // The service closed it, reset it or sent something unasked while it sat in the pool.
    bool still_open() {
        if (buffer.size() != 0)
            return false;
        if (ssl && (SSL_has_pending(ssl.get()) || BIO_ctrl_pending(tls_received) != 0))
            return false;
        char byte;
        ssize_t r = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

namespace {

// What a failed TLS call means, as the socket's own errors would say it; would_block when it
// only waits for the socket (which way is noted in `conn.want_write`).
error_code tls_error(UpstreamConn& conn, int ret) {
    switch (SSL_get_error(conn.ssl.get(), ret)) {
        case SSL_ERROR_WANT_READ:
            conn.want_write = false;
            return asio::error::would_block;
        case SSL_ERROR_WANT_WRITE:
            conn.want_write = true;
            return asio::error::would_block;
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SYSCALL:
            if (errno != 0)
                return error_code(errno, asio::error::get_system_category());
            return ssl::error::stream_truncated;
        default: {
            unsigned long e = ERR_get_error();
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return ssl::error::stream_truncated;
            return error_code(static_cast<int>(e), asio::error::get_ssl_category());
        }
    }
}

// Makes one TLS call and says what its result means, with the error queue and errno cleared
// first so that what is read back belongs to this call.
template <class Call>
error_code tls_step(UpstreamConn& conn, Call call) {
    ERR_clear_error();
    errno = 0;
    int r = call();
    return r == 1 ? error_code() : tls_error(conn, r);
}

}  // namespace

// A connection to the service for the relay's I/O loops: its steps never wait, and each wait
// for the socket moves the connection's deadline on, so a head or chunk framing that arrives
// slowly but steadily is not cut.
class UpstreamStream {
public:
    UpstreamStream(UpstreamPool& pool, UpstreamConn& conn) : pool_(pool), conn_(conn) {}

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        if (!conn_.ssl)
            return conn_.socket.write_some(buffers, ec);
        // The same bytes are offered again after a blocked write, as TLS requires.
        std::size_t size =
            asio::buffer_copy(asio::buffer(conn_.tls_out.get(), TLS_WRITE_BYTES), buffers);
        std::size_t n = 0;
        ec = tls_step(conn_,
                      [&] { return SSL_write_ex(conn_.ssl.get(), conn_.tls_out.get(), size, &n); });
        return ec ? 0 : n;
    }

    // Reads what has arrived, waiting for the service as long as the read time-out allows.
    asio::awaitable<std::tuple<error_code, std::size_t>> async_read_some(asio::mutable_buffer b) {
        if (conn_.ssl)
            return tls_read_some(b);
        pool_.start_read(conn_);
        return conn_.socket.async_read_some(ReadBuffer(b), NOTHROW);
    }
    void read_done() { conn_.reading = false; }

    // Waits until the socket can take what the last step would not: on a plain connection only
    // a write blocks. TLS that needs more from the service gets it with one plain read (no wait
    // of its own for the socket to be ready). Each wait starts the read time-out again.
    asio::awaitable<error_code> wait() {
        pool_.start_read(conn_);
        error_code ec;
        if (!conn_.ssl || conn_.want_write) {
            std::tie(ec) = co_await conn_.socket.async_wait(tcp::socket::wait_write, NOTHROW);
        } else {
            std::size_t n = 0;
            std::tie(ec, n) = co_await conn_.socket.async_read_some(
                ReadBuffer(asio::buffer(conn_.tls_in.get(), TLS_READ_BYTES)), NOTHROW);
            if (ec == asio::error::eof)
                ec = ssl::error::stream_truncated;  // closed without the TLS close
            if (!ec && BIO_write(conn_.tls_received, conn_.tls_in.get(), static_cast<int>(n)) !=
                           static_cast<int>(n))
                ec = asio::error::no_memory;
        }
        conn_.reading = false;
        co_return ec;
    }

    // What the service has sent so far, without waiting: would_block when nothing (more) has
    // arrived, and the socket was read until it said so.
    std::size_t read_arrived(asio::mutable_buffer b, error_code& ec) {
        if (!conn_.ssl)
            return conn_.socket.read_some(b, ec);
        for (;;) {
            std::size_t n = 0;
            ec = tls_step(conn_,
                          [&] { return SSL_read_ex(conn_.ssl.get(), b.data(), b.size(), &n); });
            if (ec != asio::error::would_block || conn_.want_write)
                return ec ? 0 : n;
            std::size_t got =
                conn_.socket.read_some(asio::buffer(conn_.tls_in.get(), TLS_READ_BYTES), ec);
            if (ec == asio::error::eof)
                ec = ssl::error::stream_truncated;  // closed without the TLS close
            if (ec)
                return 0;
            if (BIO_write(conn_.tls_received, conn_.tls_in.get(), static_cast<int>(got)) !=
                static_cast<int>(got)) {
                ec = asio::error::no_memory;
                return 0;
            }
        }
    }

    // Waits until the socket takes more or the service sends something, whichever comes
    // first; only for something from the service when the blocked step needs that. Call it
    // after read_arrived said would_block: the wait for the socket's next event does not try
    // first. The read time-out starts again.
    asio::awaitable<error_code> wait_either(bool for_write) {
        pool_.start_read(conn_);
        error_code ec;
        if (for_write) {
            auto [order, wec, rec] =
                co_await asio::experimental::make_parallel_group(
                    conn_.socket.async_wait(tcp::socket::wait_write, asio::deferred),
                    conn_.socket.async_wait(tcp::socket::wait_read, asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            ec = order[0] == 0 ? wec : rec;
        } else {
            std::tie(ec) = co_await conn_.socket.async_wait(tcp::socket::wait_read, NOTHROW);
        }
        conn_.reading = false;
        co_return ec;
    }

private:
    asio::awaitable<std::tuple<error_code, std::size_t>> tls_read_some(asio::mutable_buffer b) {
        std::size_t n = 0;
        auto ec = co_await drive(*this, [&](error_code& e) {
            e = tls_step(conn_,
                         [&] { return SSL_read_ex(conn_.ssl.get(), b.data(), b.size(), &n); });
        });
        co_return std::tuple(ec, n);
    }

    UpstreamPool& pool_;
    UpstreamConn& conn_;
};

namespace {

// The reason phrase is kept by the fields as received; the header's own accessor puts a
// standard text in place of an empty one.
struct ReasonOf : http::fields {
    static std::string_view of(const http::fields& f) {
        beast::string_view s = (f.*&ReasonOf::get_reason_impl)();
        return {s.data(), s.size()};
    }
};

void new_reply_parser(UpstreamConn& c) {
    c.parser.emplace();
    c.parser->header_limit(REPLY_HEAD_LIMIT);
    c.parser->body_limit(boost::none);
    c.parser->skip(c.head_request);
    c.parser->eager(false);
}

struct HeadState {
    enum { pending, arrived, failed } state = pending;
    const char* why = nullptr;  // when failed
};

// Parses what the buffer holds as the reply's head, skipping interim replies (100 Continue):
// `arrived` once a final head is there. A switch of protocols the relay never asked for is a
// failure of the service, as is a head that cannot be parsed.
HeadState parse_heads(UpstreamConn& c) {
    for (;;) {
        auto& p = *c.parser;
        if (!p.is_header_done()) {
            if (c.buffer.size() == 0)
                return {};
            error_code ec;
            std::size_t used = p.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (ec == http::error::need_more)
                return {};
            if (ec)
                return {HeadState::failed, "no reply"};
            continue;
        }
        unsigned status = p.get().result_int();
        if (status == 101)
            return {HeadState::failed, "protocol switch not asked for"};
        if (status / 100 != 1)
            return {HeadState::arrived};
        new_reply_parser(c);
    }
}

// Reads and parses what the service has sent so far, without waiting, until a final head is
// there or the socket has nothing more. A connection that ended is a failure: no head came.
HeadState take_arrived(UpstreamStream& stream, UpstreamConn& c) {
    for (;;) {
        HeadState head = parse_heads(c);
        if (head.state != HeadState::pending)
            return head;
        std::size_t room = beast::read_size(c.buffer, 65536);
        if (room == 0)
            return {HeadState::failed, "no reply"};
        error_code ec;
        std::size_t n = stream.read_arrived(c.buffer.prepare(room), ec);
        c.buffer.commit(n);
        if (ec == asio::error::would_block)
            return {};
        if (ec)
            return {HeadState::failed, c.timed_out ? "sending timed out" : "no reply"};
    }
}

enum class Sent {
    all,       // the whole of it went out
    answered,  // a final reply head came first
    broken,    // the connection failed while writing
    failed,    // the service sent something that is no reply, or closed without one
};

// Writes `rest` whole. Whenever the service takes no more of it, what the service has sent is
// read, so that a reply it gives before it has read the whole request (a refusal of a large
// body, say) is seen at once instead of after the read time-out.
template <class Buffers>
asio::awaitable<Sent> write_watching(UpstreamStream& stream, UpstreamConn& c,
                                     beast::buffers_suffix<Buffers>& rest, const char*& why) {
    for (;;) {
        error_code ec;
        write_step(stream, rest, ec);
        if (!ec)
            co_return Sent::all;
        if (ec != asio::error::would_block)
            co_return Sent::broken;
        // TLS may need the socket readable to go on writing; reading may need it writable.
        bool for_write = !c.ssl || c.want_write;
        HeadState head = take_arrived(stream, c);
        if (head.state == HeadState::arrived)
            co_return Sent::answered;
        if (head.state == HeadState::failed) {
            why = head.why;
            co_return Sent::failed;
        }
        for_write = for_write || c.want_write;
        if (co_await stream.wait_either(for_write))
            co_return Sent::broken;
    }
}

}  // namespace

std::expected<UpstreamBase, std::string> parse_upstream(std::string_view url) {
    auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid request for {}: {}", url, why));
    };
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return bad("not a valid URL");
    const auto& u = *parsed;
    UpstreamBase out;
    if (ascii_iequals(u.scheme(), "https")) {
        out.tls = true;
    } else if (!ascii_iequals(u.scheme(), "http")) {
        return bad("only http and https URLs are supported");
    }
    if (!u.has_authority() || u.encoded_host().empty())
        return bad("not a valid URL");
    if (u.has_query() || u.has_fragment())
        return bad("not a valid URL");
    std::string default_port = out.tls ? "443" : "80";
    out.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address())
                                                             : std::string(u.host());
    out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    // As curl writes it: the port only when it is not the scheme's own.
    out.host_field = std::string(u.encoded_host());
    if (out.port != default_port)
        out.host_field += ":" + out.port;
    out.path = strip_trailing_slashes(u.encoded_path());
    return out;
}

asio::awaitable<ConnectResult> connect_direct(const asio::any_io_executor& ex,
                                              const std::string& host, const std::string& port) {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, NOTHROW);
    if (rec)
        co_return std::unexpected(fmt::format("could not resolve host {}", host));
    tcp::socket socket(ex);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, NOTHROW);
    if (cec) {
        co_return std::unexpected(
            fmt::format("could not connect to {} port {}: {}", host, port, cec.message()));
    }
    co_return std::move(socket);
}

namespace {

asio::awaitable<ConnectResult> connect_through(ProxyServer proxy, asio::any_io_executor ex,
                                               std::string host, std::string port) {
    std::string proxy_host = proxy_connect_host(proxy);
    std::string proxy_port = std::to_string(proxy.port);
    auto connecting = connect_direct(ex, proxy_host, proxy_port);
    ConnectResult socket = co_await std::move(connecting);
    if (!socket)
        co_return std::unexpected(
            fmt::format("could not connect to the proxy {}: {}", proxy.address(), socket.error()));
    auto tunnelling = open_proxy_tunnel(*socket, proxy, host, port);
    auto tunnel = co_await std::move(tunnelling);
    if (!tunnel)
        co_return std::unexpected(tunnel.error().text);
    co_return std::move(*socket);
}

asio::awaitable<ConnectResult> connect_refused(std::string why) {
    co_return std::unexpected(std::move(why));
}

}  // namespace

UpstreamConnectFn connect_for(const UpstreamBase& base, const ProxyEnv& env) {
    std::uint16_t port = 0;
    auto [end, err] = std::from_chars(base.port.data(), base.port.data() + base.port.size(), port);
    (void)end;
    std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    ProxyChoice choice = err == std::errc()
                             ? proxy_for_url(env, base.tls ? "https" : "http", host, port)
                             : ProxyChoice(std::nullopt);
    if (!choice) {
        return [why = choice.error().text](const asio::any_io_executor&, const std::string&,
                                           const std::string&) { return connect_refused(why); };
    }
    if (!*choice)
        return connect_direct;
    if ((*choice)->scheme == ProxyScheme::https) {
        std::string why = fmt::format("proxy {}: https proxies are not supported by the relay",
                                      (*choice)->address());
        return [why](const asio::any_io_executor&, const std::string&, const std::string&) {
            return connect_refused(why);
        };
    }
    return [proxy = **choice](const asio::any_io_executor& ex, const std::string& host,
                              const std::string& port) {
        return connect_through(proxy, ex, host, port);
    };
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const UpstreamSettings& settings) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
        if (settings.trust_file.empty()) {
            ctx->set_default_verify_paths(ec);
        } else {
            ctx->load_verify_file(settings.trust_file, ec);
        }
    }
    if (ec)
        return std::unexpected(fmt::format("cannot load trusted certificates: {}", ec.message()));
    return ctx;
}

UpstreamReply::UpstreamReply(std::shared_ptr<UpstreamPool> pool, std::unique_ptr<UpstreamConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

UpstreamReply::UpstreamReply(UpstreamReply&&) noexcept = default;

UpstreamReply::~UpstreamReply() {
    if (!conn_ || !pool_)
        return;
    pool_->leave_busy(*conn_);
    if (conn_->fresh_tls)
        pool_->keep_session(*conn_);
    auto& p = *conn_->parser;
    if (p.is_done() && p.keep_alive() && !conn_->timed_out && !conn_->unfinished &&
        conn_->buffer.size() == 0)
        pool_->give_back(std::move(conn_));
}

unsigned UpstreamReply::status() const {
    return conn_->parser->get().result_int();
}

std::string_view UpstreamReply::reason() const {
    return ReasonOf::of(conn_->parser->get().base());
}

const http::fields& UpstreamReply::headers() const {
    return conn_->parser->get().base();
}

bool UpstreamReply::has_length() const {
    return conn_->parser->content_length().has_value();
}

asio::awaitable<std::expected<std::optional<asio::const_buffer>, UpstreamError>>
UpstreamReply::next_piece() {
    UpstreamConn& c = *conn_;
    auto& p = *c.parser;
    while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = c.piece.get();
        body.size = PIECE_BYTES;
        // Whatever has arrived goes on at once: events must not wait for a full buffer.
        UpstreamStream stream(*pool_, c);
        auto ec = co_await read_parsed(stream, c.buffer, p, [&](const auto& parser) {
            return parser.is_done() || body.size != PIECE_BYTES;
        });
        std::size_t got = PIECE_BYTES - body.size;
        if (ec == http::error::need_buffer)
            ec = {};
        // Pass on what came before a failure; the failure shows at the next call.
        if (got > 0) {
            if (ec)
                c.close();
            co_return asio::const_buffer(c.piece.get(), got);
        }
        if (ec) {
            c.close();
            co_return std::unexpected(UpstreamError{
                UpstreamFailure::failed, c.timed_out ? "reply timed out" : "reply broke off"});
        }
    }
    co_return std::nullopt;
}

UpstreamPool::UpstreamPool(asio::any_io_executor ex, UpstreamBase base, UpstreamSettings settings,
                           std::shared_ptr<ssl::context> tls, UpstreamConnectFn connect)
    : ex_(std::move(ex)),
      base_(std::move(base)),
      settings_(std::move(settings)),
      tls_(std::move(tls)),
      connect_(connect ? std::move(connect) : UpstreamConnectFn(connect_direct)),
      timer_(ex_) {}

UpstreamPool::~UpstreamPool() = default;

void UpstreamPool::SessionFree::operator()(SSL_SESSION* s) const {
    SSL_SESSION_free(s);
}

// Taken once a reply was read: TLS 1.3 hands out its tickets after the handshake.
void UpstreamPool::keep_session(UpstreamConn& conn) {
    conn.fresh_tls = false;
    SSL_SESSION* s = SSL_get1_session(conn.ssl.get());
    if (s && SSL_SESSION_is_resumable(s)) {
        session_.reset(s);
    } else if (s) {
        SSL_SESSION_free(s);
    }
}

std::unique_ptr<UpstreamConn> UpstreamPool::take_idle() {
    auto now = Clock::now();
    while (!idle_.empty()) {
        std::unique_ptr<UpstreamConn> c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c->last_used < settings_.idle_timeout && c->still_open())
            return c;
    }
    return nullptr;
}

void UpstreamPool::give_back(std::unique_ptr<UpstreamConn> conn) {
    conn->last_used = Clock::now();
    conn->parser.reset();
    idle_.push_back(std::move(conn));
    wake_by(idle_.back()->last_used + settings_.idle_timeout);
}

void UpstreamPool::enter_busy(UpstreamConn& conn) {
    conn.busy_index = busy_.size();
    busy_.push_back(&conn);
}

void UpstreamPool::leave_busy(UpstreamConn& conn) {
    if (conn.busy_index >= busy_.size() || busy_[conn.busy_index] != &conn)
        return;
    busy_[conn.busy_index] = busy_.back();
    busy_[conn.busy_index]->busy_index = conn.busy_index;
    busy_.pop_back();
    conn.busy_index = SIZE_MAX;
    conn.reading = false;
}

void UpstreamPool::start_read(UpstreamConn& conn) {
    conn.reading = true;
    conn.deadline = Clock::now() + settings_.read_timeout;
    wake_by(conn.deadline);
}

// New deadlines come later than the ones already known, so most calls change nothing.
void UpstreamPool::wake_by(Clock::time_point when) {
    timer_.wake_by(when, weak_from_this(), [](UpstreamPool& pool) { pool.sweep(); });
}

void UpstreamPool::sweep() {
    auto now = Clock::now();
    while (!idle_.empty() && idle_.front()->last_used + settings_.idle_timeout <= now)
        idle_.pop_front();
    auto next = Clock::time_point::max();
    if (!idle_.empty())
        next = idle_.front()->last_used + settings_.idle_timeout;
    for (UpstreamConn* c : busy_) {
        if (!c->reading)
            continue;
        if (c->deadline <= now) {
            c->timed_out = true;
            c->close();
        } else {
            next = std::min(next, c->deadline);
        }
    }
    if (next != Clock::time_point::max())
        wake_by(next);
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamConn>, std::string>>
UpstreamPool::open_unbounded() {
    auto connecting = connect_(ex_, base_.host, base_.port);
    ConnectResult socket = co_await std::move(connecting);
    if (!socket)
        co_return std::unexpected(std::move(socket.error()));
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    // Reads and writes go to the kernel at once; see nb_stream.hpp.
    socket->non_blocking(true, ignored);
    report_what_is_left(*socket);
    auto conn = std::make_unique<UpstreamConn>(std::move(*socket));
    conn->buffer.reserve(READ_BUFFER_BYTES);
    if (!base_.tls)
        co_return conn;
    conn->ssl.reset(SSL_new(tls_->native_handle()));
    SSL* ssl = conn->ssl.get();
    // Written straight to the socket; what comes back is read by us and handed over.
    BIO* to_service = ssl ? new_socket_bio(conn->socket.native_handle()) : nullptr;
    conn->tls_received = to_service ? BIO_new(BIO_s_mem()) : nullptr;
    if (!conn->tls_received) {
        if (to_service)
            BIO_free(to_service);
        co_return std::unexpected(fmt::format("TLS set-up for {} failed", base_.host));
    }
    BIO_set_mem_eof_return(conn->tls_received, -1);  // empty: "try again", not the end
    SSL_set_bio(ssl, conn->tls_received, to_service);
    // A blocked write is offered again from our own buffer, which holds the same bytes.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl);
    conn->tls_out.reset(new char[TLS_WRITE_BYTES]);
    conn->tls_in.reset(new char[TLS_READ_BYTES]);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool names_ok;
    if (is_ip_literal(base_.host)) {
        names_ok = X509_VERIFY_PARAM_set1_ip_asc(param, base_.host.c_str()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        names_ok = SSL_set_tlsext_host_name(ssl, base_.host.c_str()) == 1 &&
                   SSL_set1_host(ssl, base_.host.c_str()) == 1;
    }
    static constexpr unsigned char ALPN[] = "\x08http/1.1";
    if (!names_ok || SSL_set_alpn_protos(ssl, ALPN, sizeof ALPN - 1) != 0)
        co_return std::unexpected(fmt::format("TLS set-up for {} failed", base_.host));
    if (session_)
        SSL_set_session(ssl, session_.get());
    UpstreamStream stream(*this, *conn);
    auto ec = co_await drive(
        stream, [&](error_code& e) { e = tls_step(*conn, [&] { return SSL_do_handshake(ssl); }); });
    if (ec) {
        co_return std::unexpected(
            fmt::format("TLS handshake with {} failed: {}", base_.host, ec.message()));
    }
    conn->fresh_tls = true;
    co_return conn;
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamConn>, std::string>> UpstreamPool::open() {
    // The attempt races its own timer, which cancels what can be cancelled; a name lookup in
    // progress cannot be, so the attempt runs on its own and the wait for it ends at the
    // time-out whether or not the attempt has ended by then.
    struct Attempt {
        explicit Attempt(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::optional<std::expected<std::unique_ptr<UpstreamConn>, std::string>> result;
    };
    auto attempt = std::make_shared<Attempt>(ex_);
    attempt->timer.expires_after(settings_.connect_timeout);
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<UpstreamPool> self,
           std::shared_ptr<Attempt> attempt) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer own_timer(self->ex_, self->settings_.connect_timeout);
            auto opening = self->open_unbounded();
            auto waiting = own_timer.async_wait(NOTHROW);
            auto first = co_await (std::move(opening) || std::move(waiting));
            if (first.index() == 0) {
                attempt->result = std::move(std::get<0>(first));
                attempt->timer.cancel();
            }
        }(shared_from_this(), attempt),
        asio::detached);
    co_await attempt->timer.async_wait(NOTHROW);
    if (!attempt->result)
        co_return std::unexpected(fmt::format("connecting to {} timed out", base_.host));
    co_return std::move(*attempt->result);
}

asio::awaitable<std::expected<UpstreamReply, UpstreamError>> UpstreamPool::send(
    std::string_view head, std::string_view body, bool head_request) {
    std::unique_ptr<UpstreamConn> conn = take_idle();
    for (;;) {
        bool reused = conn != nullptr;
        if (!conn) {
            auto made = co_await open();
            if (!made)
                co_return std::unexpected(UpstreamError{UpstreamFailure::connect, made.error()});
            conn = std::move(*made);
        }
        UpstreamConn& c = *conn;
        enter_busy(c);
        c.head_request = head_request;
        new_reply_parser(c);
        UpstreamStream stream(*this, c);
        // A service that stops taking the request is watched like one that stops answering:
        // each wait for the socket starts the read time-out again.
        Sent sent = Sent::all;
        const char* why = nullptr;
        std::size_t written = 0;
        auto write_slice = [&](asio::const_buffer b) -> asio::awaitable<Sent> {
            beast::buffers_suffix<asio::const_buffer> rest(b);
            Sent s = co_await write_watching(stream, c, rest, why);
            written += b.size() - asio::buffer_size(rest);
            co_return s;
        };
        if (body.size() <= WRITE_SLICE_BYTES) {
            std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
            beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
            sent = co_await write_watching(stream, c, rest, why);
            written = head.size() + body.size() - asio::buffer_size(rest);
        } else {
            // Large bodies go out in slices so the service's reading pace can be watched.
            sent = co_await write_slice(asio::buffer(head));
            for (std::size_t at = 0; sent == Sent::all && at < body.size(); at += WRITE_SLICE_BYTES)
                sent = co_await write_slice(asio::buffer(body.substr(at, WRITE_SLICE_BYTES)));
        }
        if (sent == Sent::broken) {
            // Nothing reached the service: a fresh connection may carry the request.
            if (reused && written == 0) {
                leave_busy(c);
                conn.reset();
                continue;
            }
            // The service may have answered before it broke the connection off.
            HeadState late = take_arrived(stream, c);
            if (late.state == HeadState::arrived) {
                sent = Sent::answered;
            } else {
                leave_busy(c);
                co_return std::unexpected(UpstreamError{
                    UpstreamFailure::failed, c.timed_out ? "sending timed out" : "sending failed"});
            }
        }
        if (sent == Sent::failed) {
            leave_busy(c);
            co_return std::unexpected(UpstreamError{UpstreamFailure::failed, why});
        }
        // The rest of the request stays unsent, and the connection goes with the reply.
        if (sent == Sent::answered) {
            c.unfinished = true;
            co_return UpstreamReply(shared_from_this(), std::move(conn));
        }
        for (;;) {
            HeadState got = parse_heads(c);
            if (got.state == HeadState::arrived)
                break;
            if (got.state == HeadState::failed) {
                leave_busy(c);
                co_return std::unexpected(UpstreamError{UpstreamFailure::failed, got.why});
            }
            auto rec = co_await read_parsed(stream, c.buffer, *c.parser,
                                            [](const auto& p) { return p.is_header_done(); });
            if (rec) {
                leave_busy(c);
                co_return std::unexpected(UpstreamError{
                    UpstreamFailure::failed, c.timed_out ? "reply timed out" : "no reply"});
            }
        }
        co_return UpstreamReply(shared_from_this(), std::move(conn));
    }
}

}  // namespace vc::relay_detail
