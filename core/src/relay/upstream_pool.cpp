#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "task_log.hpp"
#include "tls_stream.hpp"
#include "upstream.hpp"

namespace vc::relay_detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

// A reply head from the service may be long (many rate-limit fields), never this long.
constexpr std::uint32_t REPLY_HEAD_LIMIT = 64 * 1024;
// Large bodies go out in slices so the service's reading pace can be watched.
constexpr std::size_t WRITE_SLICE_BYTES = 1 << 20;

// The reason phrase is kept by the fields as received; the header's own accessor puts a
// standard text in place of an empty one.
struct ReasonOf : http::fields {
    static std::string_view of(const http::fields& f) { return (f.*&ReasonOf::get_reason_impl)(); }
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
        // Framing fields on a reply that has no body: the service may send the body it
        // announced, which the next request on this connection would take for its reply.
        if ((status / 100 == 1 || status == 204 || status == 304) &&
            (p.get().count(http::field::content_length) != 0 ||
             p.get().count(http::field::transfer_encoding) != 0))
            c.unsure_end = true;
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
        // A reply under way before the request is all out: the service may leave the rest of
        // it unread, whatever the reply turns out to be.
        if (c.buffer.size() != 0 || c.parser->got_some())
            c.unfinished = true;
        for_write = for_write || c.want_write;
        if (co_await stream.wait_either(for_write))
            co_return Sent::broken;
    }
}

}  // namespace

BusyConn::BusyConn(std::shared_ptr<UpstreamPool> pool, std::unique_ptr<UpstreamConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {
    pool_->enter_busy(*conn_);
}

BusyConn& BusyConn::operator=(BusyConn&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}

BusyConn::~BusyConn() {
    release();
}

std::unique_ptr<UpstreamConn> BusyConn::release() {
    if (conn_)
        pool_->leave_busy(*conn_);
    return std::move(conn_);
}

UpstreamReply::UpstreamReply(BusyConn conn) : conn_(std::move(conn)) {}

UpstreamReply::UpstreamReply(UpstreamReply&&) noexcept = default;

UpstreamReply::~UpstreamReply() {
    if (!conn_)
        return;
    UpstreamPool& pool = conn_.pool();
    if (conn_->fresh_tls)
        pool.keep_session(*conn_);
    auto& p = *conn_->parser;
    // An error to an upload may have left its body unread, and the service may close the
    // connection any moment after: the next request on it would fail.
    bool error_to_body = conn_->sent_body && p.get().result_int() >= 400;
    if (p.is_done() && p.keep_alive() && !conn_->timed_out && !conn_->unfinished &&
        !conn_->unsure_end && !error_to_body && conn_->buffer.size() == 0)
        pool.give_back(conn_.release());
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
        UpstreamStream stream(conn_.pool(), c);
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
    if (auto set_up = start_tls(*conn, tls_->native_handle(), base_.host, session_.get()); !set_up)
        co_return std::unexpected(std::move(set_up.error()));
    SSL* ssl = conn->ssl.get();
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
        LogFailure{"a connection attempt"});
    co_await attempt->timer.async_wait(NOTHROW);
    if (!attempt->result)
        co_return std::unexpected(fmt::format("connecting to {} timed out", base_.host));
    co_return std::move(*attempt->result);
}

asio::awaitable<std::expected<UpstreamReply, UpstreamError>> UpstreamPool::send(
    std::string_view head, std::string_view body, bool head_request) {
    std::unique_ptr<UpstreamConn> idle = take_idle();
    for (;;) {
        bool reused = idle != nullptr;
        if (!idle) {
            auto made = co_await open();
            if (!made)
                co_return std::unexpected(UpstreamError{UpstreamFailure::connect, made.error()});
            idle = std::move(*made);
        }
        BusyConn conn(shared_from_this(), std::move(idle));
        UpstreamConn& c = *conn;
        c.head_request = head_request;
        c.sent_body = !body.empty();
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
            if (reused && written == 0)
                continue;
            // The service may have answered before it broke the connection off.
            HeadState late = take_arrived(stream, c);
            if (late.state == HeadState::arrived) {
                sent = Sent::answered;
            } else {
                co_return std::unexpected(UpstreamError{
                    UpstreamFailure::failed, c.timed_out ? "sending timed out" : "sending failed"});
            }
        }
        if (sent == Sent::failed)
            co_return std::unexpected(UpstreamError{UpstreamFailure::failed, why});
        // The rest of the request stays unsent, and the connection goes with the reply.
        if (sent == Sent::answered) {
            c.unfinished = true;
            co_return UpstreamReply(std::move(conn));
        }
        for (;;) {
            HeadState got = parse_heads(c);
            if (got.state == HeadState::arrived)
                break;
            if (got.state == HeadState::failed)
                co_return std::unexpected(UpstreamError{UpstreamFailure::failed, got.why});
            auto rec = co_await read_parsed(stream, c.buffer, *c.parser,
                                            [](const auto& p) { return p.is_header_done(); });
            if (rec) {
                co_return std::unexpected(UpstreamError{
                    UpstreamFailure::failed, c.timed_out ? "reply timed out" : "no reply"});
            }
        }
        co_return UpstreamReply(std::move(conn));
    }
}

}  // namespace vc::relay_detail
