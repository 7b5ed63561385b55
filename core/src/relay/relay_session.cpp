#include "relay_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "body_read.hpp"
#include "nb_stream.hpp"
#include "relay_wire.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "timestamp.hpp"

namespace vc::relay_detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request heads are small; this is far above any tool's.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// After a refusal that leaves unread input, read on this long before closing, so the caller
// gets the reply instead of a reset.
constexpr auto LINGER = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
// A request body buffer up to this size is kept for the connection's next request.
constexpr std::size_t KEPT_BODY_BYTES = 64 * 1024;

// What one connection owns: the socket, the read buffer and the scratch text of the forwarded
// head, reused by every request on it so a request costs no allocations of its own.
struct RelayConnection {
    tcp::socket socket;
    ReadMark reads;
    beast::flat_buffer buffer;
    BodyBytes body;  // room for the next request's body
    std::string fields;
    std::string head;
    std::string reply_head;
};

// Closes after the reply went out: stop sending, then read and drop what the caller still sends
// for a short while, so its unread data does not turn our reply into a reset.
asio::awaitable<void> linger_close(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [&]() -> asio::awaitable<void> {
        std::array<char, 16 * 1024> scratch;
        std::size_t total = 0;
        while (total < LINGER_BYTES) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), NOTHROW);
            if (ec)
                break;
            total += n;
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, LINGER);
    co_await (drain() || timer.async_wait(NOTHROW));
    socket.close(ignored);
}

// Writes a refusal. Returns whether the connection can carry another request.
asio::awaitable<bool> refuse(RelayConnection& conn, RequestParser& parser, Refusal refusal) {
    auto& req = parser.get();
    bool keep = req.keep_alive() && !refusal.close;
    // A caller waiting for "100 Continue" will not send the body we did not ask for.
    if (!parser.is_done() && first_header(req, http::field::expect))
        keep = false;
    RelayResponse res = relay_error_response(refusal.status, refusal.code, refusal.message);
    res.version(req.version());
    res.keep_alive(keep);
    // A reply to HEAD is its head alone; its length still tells what the body would be.
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = req.method() == http::verb::head
                       ? co_await http::async_write_header(conn.socket, serializer, NOTHROW)
                       : co_await http::async_write(conn.socket, serializer, NOTHROW);
    if (ec)
        co_return false;
    if (keep && !parser.is_done()) {
        // Skip the unread body so the next request on this connection can be read.
        req.body().discard = true;
        NbSocket nb(conn.socket, conn.reads);
        parser.eager(true);
        if (co_await read_parsed(nb, conn.buffer, parser,
                                 [](const auto& p) { return p.is_done(); }))
            keep = false;
    }
    if (!keep)
        co_await linger_close(conn.socket);
    co_return keep;
}

// Writes `buffers` whole. Returns whether they all went out. (The sequence is copied: the
// coroutine may start after the caller's expression ended.)
template <class Buffers>
asio::awaitable<bool> send_all(NbSocket& nb, Buffers buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    co_return !co_await write_all(nb, rest);
}

// Passes the service's reply on: status and headers (less the hop-by-hop ones), then each body
// piece as it arrives; the next piece is read only once the last one went out. A body that
// breaks off leaves our reply unfinished and ends the connection. Returns whether the
// connection can carry another request.
asio::awaitable<bool> relay_reply(RelayConnection& conn, const http::request_header<>& req,
                                  bool keep, UpstreamReply& up) {
    bool has_length = up.has_length();
    bool no_body = reply_has_no_body(req.method(), up.status());
    bool chunked = false;
    if (!no_body && !has_length) {
        if (req.version() >= 11) {
            chunked = true;
        } else {
            keep = false;  // the end of the connection marks the end of the body
        }
    }
    std::string& head = conn.reply_head;
    reply_head(head, req.version(), up.status(), up.reason(), up.headers(), chunked, keep);

    NbSocket nb(conn.socket, conn.reads);
    auto cut = [&] {
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn.socket.close(ignored);
        return false;
    };
    // A piece of a streamed body, framed as a chunk when the reply is chunked.
    char size_line[CHUNK_LINE_BYTES];
    auto send_piece = [&](asio::const_buffer piece) {
        std::size_t n = chunk_size_line(piece.size(), size_line);
        std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, n), piece,
                                                asio::buffer(CRLF)};
        if (!chunked)
            parts[0] = parts[2] = asio::const_buffer();
        return send_all(nb, parts);
    };

    if (no_body)
        co_return co_await send_all(nb, asio::buffer(head)) && keep;
    if (has_length) {
        // A sized reply's body follows its head at once: send both in one write.
        auto reading = up.next_piece();
        auto first = co_await std::move(reading);
        if (!first) {
            co_await send_all(nb, asio::buffer(head));
            co_return cut();
        }
        if (!*first)
            co_return co_await send_all(nb, asio::buffer(head)) && keep;
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), **first};
        if (!co_await send_all(nb, parts))
            co_return false;
    } else {
        // A streamed reply: the head goes out before any event.
        if (!co_await send_all(nb, asio::buffer(head)))
            co_return false;
    }
    for (;;) {
        auto reading = up.next_piece();
        auto piece = co_await std::move(reading);
        if (!piece)
            co_return cut();
        if (!*piece)
            break;
        bool sent = has_length ? co_await send_all(nb, **piece) : co_await send_piece(**piece);
        if (!sent)
            co_return false;
    }
    if (chunked && !co_await send_all(nb, asio::buffer(LAST_CHUNK)))
        co_return false;
    co_return keep;
}

// Written only when the second changed: every relay thread stores here on every request.
void note_use(RelayShared& shared) {
    std::uint64_t now = unix_now_secs();
    if (shared.last_used.load(std::memory_order_relaxed) != now)
        shared.last_used.store(now, std::memory_order_relaxed);
}

// How a request ended: its reply relayed (and whether the connection can carry another
// request), or a refusal for the session loop to answer. Refusals are answered in one place so
// that this coroutine's frame stays small enough for Asio to reuse.
struct Relayed {
    bool keep = false;
};
using RequestEnd = std::variant<Relayed, Refusal>;

Refusal refusal(std::uint16_t status, std::string_view code, std::string_view message) {
    return Refusal{status, code, message, false, false};
}

// One request, start to end.
asio::awaitable<RequestEnd> handle_relay_request(RelayShared& shared, UpstreamPool& pool,
                                                 RelayConnection& conn, RequestParser& parser) {
    auto& req = parser.get();

    RequestDecision decision =
        check_request(request_facts(req), shared.local_token, shared.copy_api_key());
    if (auto* refused = std::get_if<Refusal>(&decision)) {
        if (refused->counts_as_use)
            note_use(shared);
        co_return *refused;
    }
    Forward& forward = std::get<Forward>(decision);
    note_use(shared);

    // Copied before the body is read: the parser adds a chunked body's trailer fields to the
    // head's, next to any head field of the same name, so they cannot be told apart afterwards.
    std::string& fields = conn.fields;
    fields.clear();
    bool has_agent = false, has_accept = false;
    for (const auto& field : req) {
        std::string_view name = view(field.name_string());
        if (is_dropped_request_header(name))
            continue;
        has_agent = has_agent || ascii_iequals(name, "user-agent");
        has_accept = has_accept || ascii_iequals(name, "accept");
        for (char c : name)
            fields.push_back(ascii_lower(c));
        fields.append(": ").append(view(field.value())).append("\r\n");
    }
    if (!parser.is_done()) {
        NbSocket nb(conn.socket, conn.reads);
        if (auto expect = first_header(req, http::field::expect);
            expect && ascii_iequals(*expect, "100-continue")) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::buffers_suffix<asio::const_buffer> rest(asio::buffer(CONTINUE));
            if (co_await write_all(nb, rest))
                co_return Relayed{false};
        }
        auto ec = co_await read_body(nb, conn.buffer, parser);
        if (ec) {
            req.keep_alive(false);
            co_return refusal(413, "request_too_large", MSG_TOO_LARGE);
        }
    }
    bool keep = req.keep_alive();

    if (!is_header_value(forward.key))
        co_return refusal(500, "bad_key", MSG_BAD_KEY);
    if (!shared.upstream_base)
        co_return refusal(502, "relay_error", shared.upstream_base.error());

    std::string_view method = view(req.method_string());
    bool head_request = req.method() == http::verb::head;
    const BodyBytes& body = req.body().bytes;
    std::optional<std::size_t> length;
    if (!head_request && (!body.empty() || method_sends_body(method)))
        length = body.size();
    std::string& head = conn.head;
    upstream_head(head, *shared.upstream_base, method, forward.target, fields, has_agent,
                  has_accept, forward.key, length);
    std::string_view body_out =
        length ? std::string_view(body.data(), body.size()) : std::string_view();

    for (int attempt = 0;; ++attempt) {
        auto sending = pool.send(head, body_out, head_request);
        auto sent = co_await std::move(sending);
        if (sent) {
            auto relaying = relay_reply(conn, req, keep, *sent);
            co_return Relayed{co_await std::move(relaying)};
        }
        if (sent.error().kind != UpstreamFailure::connect)
            co_return refusal(504, "relay_upstream_failed", MSG_UNREACHABLE);
        if (attempt >= 2)
            co_return refusal(502, "relay_upstream_unreachable", MSG_UNREACHABLE);
        co_await sleep_for(std::chrono::milliseconds(500) * (1 << attempt));
    }
}

}  // namespace

asio::awaitable<void> serve_relay_connection(tcp::socket socket, SessionContext context) {
    RelayConnection conn{std::move(socket), {}, beast::flat_buffer{}, {}, {}, {}, {}};
    conn.buffer.reserve(READ_BUFFER_BYTES);
    error_code ignored;
    conn.socket.set_option(tcp::no_delay(true), ignored);
    // Reads and writes go to the kernel at once; see nb_stream.hpp.
    conn.socket.non_blocking(true, ignored);
    report_what_is_left(conn.socket);
    NbSocket nb(conn.socket, conn.reads);
    for (;;) {
        RequestParser parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // CountedBody keeps the limit
        BodyBytes& body = parser.get().body().bytes;
        body = std::move(conn.body);
        body.clear();
        parser.eager(false);
        auto ec = co_await read_parsed(nb, conn.buffer, parser,
                                       [](const auto& p) { return p.is_header_done(); });
        if (ec)
            break;
        auto handling = handle_relay_request(*context.shared, *context.pool, conn, parser);
        RequestEnd end = co_await std::move(handling);
        bool keep = false;
        if (auto* relayed = std::get_if<Relayed>(&end)) {
            keep = relayed->keep;
        } else {
            auto refusing = refuse(conn, parser, std::get<Refusal>(end));
            keep = co_await std::move(refusing);
        }
        if (!keep)
            break;
        // A large body's room goes back to the allocator; a small one serves the next request.
        if (body.capacity() <= KEPT_BODY_BYTES)
            conn.body = std::move(body);
    }
    conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn.socket.close(ignored);
}

}  // namespace vc::relay_detail
