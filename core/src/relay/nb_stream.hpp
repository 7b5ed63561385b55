#pragma once
// The relay's own I/O loops around Beast's parser. Writes go to the kernel at
// once (the socket is non-blocking) and wait only when it takes no more; reads are one plain
// asynchronous read each, parsed as they arrive, and one that emptied the socket waits for its
// next event without trying first (drained_read.hpp). A request then costs no composed
// operations, no work guards and no extra trips through the scheduler.

#include <cstddef>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "drained_read.hpp"

namespace vc::relay_detail {

namespace asio = boost::asio;

// Asynchronous steps that hand their error back as a value instead of throwing it.
inline constexpr auto NOTHROW = asio::as_tuple(asio::use_awaitable);

// Read room each connection starts with, to the caller and to the service. Beast reads only
// into free room (512 bytes when there is less), so without it a 2 KB head takes five reads.
inline constexpr std::size_t READ_BUFFER_BYTES = 16 * 1024;

// A plain socket in non-blocking mode: writes go to the kernel at once.
class NbSocket {
public:
    NbSocket(asio::ip::tcp::socket& socket, ReadMark& mark) : socket_(socket), mark_(mark) {}

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        std::size_t n = socket_.write_some(buffers, ec);
        mark_.wrote(n);
        return n;
    }

    bool read_now(asio::mutable_buffer b, boost::system::error_code& ec, std::size_t& n) {
        return relay_detail::read_now(socket_, mark_, b, ec, n);
    }
    auto async_read_some(asio::mutable_buffer b) {
        return socket_.async_read_some(ReadBuffer(b, mark_), NOTHROW);
    }
    void read_done() {}

    // Waits until the socket takes more.
    asio::awaitable<boost::system::error_code> wait() {
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, NOTHROW);
        co_return ec;
    }

private:
    asio::ip::tcp::socket& socket_;
    ReadMark& mark_;
};

// Repeats `step(ec)` until it ends in something other than would_block, letting the stream wait
// for its socket in between. Returns the step's last error, or the wait's.
template <class Stream, class Step>
asio::awaitable<boost::system::error_code> drive(Stream& stream, Step step) {
    for (;;) {
        boost::system::error_code ec;
        step(ec);
        if (ec != asio::error::would_block)
            co_return ec;
        if (auto wec = co_await stream.wait())
            co_return wec;
    }
}

// One step of writing `rest` whole: writes until it is all gone or the stream stops taking it.
template <class Stream, class Buffers>
void write_step(Stream& stream, boost::beast::buffers_suffix<Buffers>& rest,
                boost::system::error_code& ec) {
    for (;;) {
        if (boost::asio::buffer_size(rest) == 0) {
            ec = {};
            return;
        }
        std::size_t n = stream.write_some(rest, ec);
        rest.consume(n);
        if (ec)
            return;
    }
}

// Writes `rest` whole, waiting only when the stream stops taking it.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> write_all(Stream& stream,
                                                     boost::beast::buffers_suffix<Buffers>& rest) {
    boost::system::error_code ec;
    write_step(stream, rest, ec);
    if (ec == asio::error::would_block)
        ec = co_await drive(stream,
                            [&](boost::system::error_code& e) { write_step(stream, rest, e); });
    co_return ec;
}

// Reads and parses until `until(parser)` holds, as Beast's own read loops do: what is buffered
// is parsed first, and each read takes whatever has arrived. A body buffer that fills ends the
// loop with need_buffer.
template <class Stream, bool isRequest, class Until>
asio::awaitable<boost::system::error_code> read_parsed(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser, Until until) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    for (;;) {
        if (until(parser))
            co_return boost::system::error_code();
        if (buffer.size() != 0) {
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec != http::error::need_more) {
                if (ec)
                    co_return ec;
                continue;
            }
        }
        std::size_t room = boost::beast::read_size(buffer, 65536);
        if (room == 0)
            co_return http::error::buffer_overflow;
        auto room_buffer = buffer.prepare(room);
        boost::system::error_code rec;
        std::size_t n = 0;
        if (!stream.read_now(room_buffer, rec, n))
            std::tie(rec, n) = co_await stream.async_read_some(room_buffer);
        stream.read_done();
        buffer.commit(n);
        if (rec == asio::error::eof) {
            if (!parser.got_some())
                co_return http::error::end_of_stream;
            // The end of the connection may be what ends the message.
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (rec)
            co_return rec;
    }
}

}  // namespace vc::relay_detail
