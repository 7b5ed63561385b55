#pragma once
// Reading a request body to its end, over any of the relay's streams (nb_stream.hpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "nb_stream.hpp"
#include "relay_wire.hpp"

namespace vc::relay_detail {

using RequestParser = boost::beast::http::request_parser<CountedBody>;

// Reads the request body to its end. What the read buffer holds goes through the parser; the
// rest of a body of known length is read straight into its place, so that a large upload is not
// copied twice. Each such read takes up to BODY_ROOM_BYTES: the body's memory follows what has
// arrived, not what was declared.
template <class Stream>
asio::awaitable<boost::system::error_code> read_body(Stream& stream,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser) {
    namespace http = boost::beast::http;
    parser.eager(true);
    auto& body = parser.get().body();
    auto direct = [&]() -> std::size_t {
        auto left = parser.content_length_remaining();
        // Not before the parser has set the body up.
        if (body.discard || !body.sized || parser.chunked() || !left)
            return 0;
        // One byte past the limit is enough for the body to be refused.
        return static_cast<std::size_t>(
            std::min<std::uint64_t>({*left, MAX_BODY_BYTES - body.seen + 1, BODY_ROOM_BYTES}));
    };
    for (;;) {
        auto ec = co_await read_parsed(stream, buffer, parser, [&](const auto& p) {
            return p.is_done() || (buffer.size() == 0 && direct() != 0);
        });
        if (ec || parser.is_done())
            co_return ec;
        asio::mutable_buffer room = body.room(direct());
        if (room.size() == 0)
            co_return http::error::body_limit;
        boost::system::error_code rec;
        std::size_t n = 0;
        if (!stream.read_now(room, rec, n))
            std::tie(rec, n) = co_await stream.async_read_some(room);
        stream.read_done();
        if (rec == asio::error::eof)
            co_return http::error::partial_message;
        if (rec)
            co_return rec;
        parser.put(asio::const_buffer(room.data(), n), ec);
        if (ec)
            co_return ec;
    }
}

}  // namespace vc::relay_detail
