#pragma once
// A connection to the service and the stream the relay's I/O loops drive over it: plain TCP or
// TLS, where the TLS layer writes straight to the socket and is handed what the relay reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "nb_stream.hpp"
#include "upstream.hpp"

namespace vc::relay_detail {

// Largest piece of a reply body passed on at once.
inline constexpr std::size_t PIECE_BYTES = 64 * 1024;
// Writes to the service go out in TLS records of up to this much, copied together first so a
// head and a small body make one record.
inline constexpr std::size_t TLS_WRITE_BYTES = 16 * 1024;
// Bytes from the service are read in plain reads of up to this much and handed to the TLS layer.
inline constexpr std::size_t TLS_READ_BYTES = 32 * 1024;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct UpstreamConn {
    explicit UpstreamConn(tcp::socket s) : socket(std::move(s)) {}

    tcp::socket socket;                 // non-blocking
    ReadMark reads;                     // what the socket's last read left
    std::unique_ptr<SSL, SslFree> ssl;  // over `socket`, when the service is on TLS
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser;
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
    bool sent_body = false;     // the request being sent carries a body
    bool unfinished = false;    // the reply began before the whole request went out
    bool unsure_end = false;    // a reply without a body announced one: not to be reused

    void close() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    // The service closed it, reset it or sent something unasked while it sat in the pool.
    bool still_open();
};

// Puts TLS over `conn` for `host` (verified by name or address), resuming `session` when there
// is one. The text when it cannot be set up.
std::expected<void, std::string> start_tls(UpstreamConn& conn, SSL_CTX* ctx,
                                           const std::string& host, SSL_SESSION* session);

// What a failed TLS call means, as the socket's own errors would say it; would_block when it
// only waits for the socket (which way is noted in `conn.want_write`).
boost::system::error_code tls_error(UpstreamConn& conn, int ret);

// Makes one TLS call and says what its result means, with the error queue and errno cleared
// first so that what is read back belongs to this call.
template <class Call>
boost::system::error_code tls_step(UpstreamConn& conn, Call call) {
    ERR_clear_error();
    errno = 0;
    int r = call();
    return r == 1 ? boost::system::error_code() : tls_error(conn, r);
}

// A connection to the service for the relay's I/O loops: its steps never wait, and each wait
// for the socket moves the connection's deadline on, so a head or chunk framing that arrives
// slowly but steadily is not cut.
class UpstreamStream {
public:
    UpstreamStream(UpstreamPool& pool, UpstreamConn& conn) : pool_(pool), conn_(conn) {}

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        std::size_t n = 0;
        if (!conn_.ssl) {
            n = conn_.socket.write_some(buffers, ec);
        } else {
            // The same bytes are offered again after a blocked write, as TLS requires.
            std::size_t size =
                asio::buffer_copy(asio::buffer(conn_.tls_out.get(), TLS_WRITE_BYTES), buffers);
            ec = tls_step(conn_, [&] {
                return SSL_write_ex(conn_.ssl.get(), conn_.tls_out.get(), size, &n);
            });
            if (ec)
                n = 0;
        }
        conn_.reads.wrote(n);
        return n;
    }

    // A plain connection's try before it waits (drained_read.hpp); TLS makes its own in wait().
    bool read_now(asio::mutable_buffer b, boost::system::error_code& ec, std::size_t& n) {
        return !conn_.ssl && relay_detail::read_now(conn_.socket, conn_.reads, b, ec, n);
    }

    // Reads what has arrived, waiting for the service as long as the read time-out allows.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_read_some(
        asio::mutable_buffer b) {
        if (conn_.ssl)
            return tls_read_some(b);
        pool_.start_read(conn_);
        return conn_.socket.async_read_some(ReadBuffer(b, conn_.reads), NOTHROW);
    }
    void read_done() { conn_.reading = false; }

    // Waits until the socket can take what the last step would not: on a plain connection only
    // a write blocks. TLS that needs more from the service gets it with one plain read (no wait
    // of its own for the socket to be ready). Each wait starts the read time-out again.
    asio::awaitable<boost::system::error_code> wait() {
        pool_.start_read(conn_);
        boost::system::error_code ec;
        if (!conn_.ssl || conn_.want_write) {
            std::tie(ec) = co_await conn_.socket.async_wait(tcp::socket::wait_write, NOTHROW);
        } else {
            std::size_t n = 0;
            auto room = asio::buffer(conn_.tls_in.get(), TLS_READ_BYTES);
            if (!relay_detail::read_now(conn_.socket, conn_.reads, room, ec, n))
                std::tie(ec, n) =
                    co_await conn_.socket.async_read_some(ReadBuffer(room, conn_.reads), NOTHROW);
            ec = hand_to_tls(ec, n);
        }
        conn_.reading = false;
        co_return ec;
    }

    // What the service has sent so far, without waiting: would_block when nothing (more) has
    // arrived, and the socket was read until it said so.
    std::size_t read_arrived(asio::mutable_buffer b, boost::system::error_code& ec) {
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
            ec = hand_to_tls(ec, got);
            if (ec)
                return 0;
        }
    }

    // Waits until the socket takes more or the service sends something, whichever comes
    // first; only for something from the service when the blocked step needs that. Call it
    // after read_arrived said would_block: the wait for the socket's next event does not try
    // first. The read time-out starts again.
    asio::awaitable<boost::system::error_code> wait_either(bool for_write) {
        pool_.start_read(conn_);
        boost::system::error_code ec;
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
    // Hands the `n` bytes a plain read put in tls_in to TLS.
    boost::system::error_code hand_to_tls(boost::system::error_code ec, std::size_t n) {
        if (ec == asio::error::eof)
            return asio::ssl::error::stream_truncated;  // closed without the TLS close
        if (!ec && BIO_write(conn_.tls_received, conn_.tls_in.get(), static_cast<int>(n)) !=
                       static_cast<int>(n))
            return asio::error::no_memory;
        return ec;
    }

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> tls_read_some(
        asio::mutable_buffer b) {
        std::size_t n = 0;
        auto ec = co_await drive(*this, [&](boost::system::error_code& e) {
            e = tls_step(conn_,
                         [&] { return SSL_read_ex(conn_.ssl.get(), b.data(), b.size(), &n); });
        });
        co_return std::tuple(ec, n);
    }

    UpstreamPool& pool_;
    UpstreamConn& conn_;
};

}  // namespace vc::relay_detail
