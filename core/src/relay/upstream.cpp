#include "upstream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "header_rules.hpp"
#include "proxy_tunnel.hpp"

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

// A stream that moves a connection's deadline on at each read and write Beast and Asio make on
// it, so a head or chunk framing that arrives slowly but steadily is not cut.
template <class Stream>
class Watched {
public:
    using executor_type = typename Stream::executor_type;

    Watched(Stream& next, std::chrono::steady_clock::time_point& deadline,
            std::chrono::milliseconds timeout)
        : next_(next), deadline_(deadline), timeout_(timeout) {}
    executor_type get_executor() { return next_.get_executor(); }

    template <class Buffers, class Token>
    decltype(auto) async_read_some(const Buffers& buffers, Token&& token) {
        deadline_ = std::chrono::steady_clock::now() + timeout_;
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    decltype(auto) async_write_some(const Buffers& buffers, Token&& token) {
        deadline_ = std::chrono::steady_clock::now() + timeout_;
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Stream& next_;
    std::chrono::steady_clock::time_point& deadline_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

struct UpstreamConn {
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::unique_ptr<char[]> piece{new char[PIECE_BYTES]};
    std::chrono::steady_clock::time_point last_used{};
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::milliseconds read_timeout{};
    std::size_t busy_index = SIZE_MAX;
    bool reading = false;    // waiting on the service (to take the request or to answer)
    bool fresh_tls = false;  // its session is not yet offered to the pool
    bool timed_out = false;
    // The streams all reads and writes go through. The pool's timer wakes at an older deadline,
    // finds the newer one and waits again.
    std::optional<Watched<tcp::socket>> watched_plain;
    std::optional<Watched<ssl::stream<tcp::socket>>> watched_tls;

    void made_progress() { deadline = std::chrono::steady_clock::now() + read_timeout; }

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
    void close() {
        error_code ignored;
        socket().close(ignored);
    }
    // The service closed it, reset it or sent something unasked while it sat in the pool.
    bool still_open() {
        if (buffer.size() != 0)
            return false;
        char byte;
        ssize_t r = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

namespace {

// Calls `op` with whichever stream the connection has, watched.
template <class Op>
auto on_stream(UpstreamConn& c, Op&& op) {
    return c.tls ? op(*c.watched_tls) : op(*c.watched_plain);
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
    out.path = std::string(u.encoded_path());
    while (!out.path.empty() && out.path.back() == '/')
        out.path.pop_back();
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
        co_return std::unexpected(fmt::format("proxy {}: {}", proxy.address(), socket.error()));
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
    if ((*choice)->scheme != ProxyScheme::http) {
        std::string why = fmt::format("proxy {}: only http proxies are supported by the relay",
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
    if (p.is_done() && p.keep_alive() && !conn_->timed_out && conn_->buffer.size() == 0)
        pool_->give_back(std::move(conn_));
}

unsigned UpstreamReply::status() const {
    return conn_->parser->get().result_int();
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
        pool_->start_read(c);
        // Whatever has arrived goes on at once: events must not wait for a full buffer.
        auto read = [&](auto& stream) {
            return http::async_read_some(stream, c.buffer, p, NOTHROW);
        };
        auto [ec, n] = co_await on_stream(c, read);
        c.reading = false;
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
    SSL_SESSION* s = SSL_get1_session(conn.tls->native_handle());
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
    conn.made_progress();
    wake_by(conn.deadline);
}

// The timer only ever needs to wake at the earliest deadline: new deadlines come later than
// the ones already known, so most calls change nothing.
void UpstreamPool::wake_by(Clock::time_point when) {
    if (armed_ && armed_at_ <= when)
        return;
    armed_ = true;
    armed_at_ = when;
    auto generation = ++generation_;
    timer_.expires_at(when);
    timer_.async_wait([weak = weak_from_this(), generation](error_code) {
        auto pool = weak.lock();
        if (!pool || pool->generation_ != generation)
            return;
        pool->armed_ = false;
        pool->sweep();
    });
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
    auto conn = std::make_unique<UpstreamConn>();
    conn->read_timeout = settings_.read_timeout;
    conn->buffer.reserve(READ_BUFFER_BYTES);
    if (!base_.tls) {
        conn->plain.emplace(std::move(*socket));
        conn->watched_plain.emplace(*conn->plain, conn->deadline, conn->read_timeout);
        co_return conn;
    }
    conn->tls.emplace(std::move(*socket), *tls_);
    conn->watched_tls.emplace(*conn->tls, conn->deadline, conn->read_timeout);
    SSL* ssl = conn->tls->native_handle();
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
    auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, NOTHROW);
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
        // A service that stops taking the request is watched like one that stops answering.
        start_read(c);
        error_code ec;
        std::size_t written = 0;
        if (body.size() <= WRITE_SLICE_BYTES) {
            std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
            auto write = [&](auto& stream) { return asio::async_write(stream, parts, NOTHROW); };
            std::tie(ec, written) = co_await on_stream(c, write);
        } else {
            auto write_head = [&](auto& s) {
                return asio::async_write(s, asio::buffer(head), NOTHROW);
            };
            std::tie(ec, written) = co_await on_stream(c, write_head);
            for (std::size_t at = 0; !ec && at < body.size(); at += WRITE_SLICE_BYTES) {
                auto slice = asio::buffer(body.substr(at, WRITE_SLICE_BYTES));
                auto write = [&](auto& s) { return asio::async_write(s, slice, NOTHROW); };
                start_read(c);
                std::size_t n = 0;
                std::tie(ec, n) = co_await on_stream(c, write);
                written += n;
            }
        }
        c.reading = false;
        if (ec) {
            leave_busy(c);
            // Nothing reached the service: a fresh connection may carry the request.
            if (reused && written == 0) {
                conn.reset();
                continue;
            }
            co_return std::unexpected(UpstreamError{
                UpstreamFailure::failed, c.timed_out ? "sending timed out" : "sending failed"});
        }
        // Interim replies (100 Continue) come before the real one.
        for (;;) {
            c.parser.emplace();
            c.parser->header_limit(REPLY_HEAD_LIMIT);
            c.parser->body_limit(boost::none);
            c.parser->skip(head_request);
            start_read(c);
            auto read_head = [&](auto& s) {
                return http::async_read_header(s, c.buffer, *c.parser, NOTHROW);
            };
            auto [rec, rn] = co_await on_stream(c, read_head);
            c.reading = false;
            if (rec) {
                leave_busy(c);
                co_return std::unexpected(UpstreamError{
                    UpstreamFailure::failed, c.timed_out ? "reply timed out" : "no reply"});
            }
            unsigned status = c.parser->get().result_int();
            if (status / 100 != 1 || status == 101)
                break;
        }
        co_return UpstreamReply(shared_from_this(), std::move(conn));
    }
}

}  // namespace vc::relay_detail
