// velmora-dev-service: a local stand-in for the Velmora site and API, for tests, benchmarks and
// demos. Binds 127.0.0.1 only. See README.md for the flags and the control endpoint.

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "exchange.hpp"
#include "service.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Limits for each request parser. A body over 64 MiB or a head over 1 MiB makes the read fail,
// which ends the session.
constexpr std::uint64_t MAX_REQUEST_BODY = 64ull * 1024 * 1024;
constexpr std::uint32_t MAX_REQUEST_HEAD = 1024 * 1024;
// Awaited operations return their error code in a tuple instead of throwing, so each call below
// tests `ec` itself.
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

// Wall-clock nanoseconds since the Unix epoch. A steady clock would give values that cannot be
// compared with another process's wall clock.
std::uint64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Overwrites the first placeholder in place, keeping the piece's length. Data without a
// placeholder is left as it is.
void stamp(std::string& data) {
    auto at = data.find(devsvc::STAMP_PLACEHOLDER);
    if (at == std::string::npos)
        return;
    // The nested width is the placeholder's length (19), so a value of 42 would be written as
    // seventeen zeros followed by 42.
    auto digits = fmt::format("{:0{}}", realtime_ns(), devsvc::STAMP_PLACEHOLDER.size());
    data.replace(at, devsvc::STAMP_PLACEHOLDER.size(), digits);
}

// Zero or negative delays return without creating a timer. The wait's error is dropped, so a
// cancelled timer only ends the sleep early.
net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    if (d.count() <= 0)
        co_return;
    net::steady_timer timer(co_await net::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

// insert appends rather than replaces, so repeated names in the reply's list are all sent, in list
// order.
template <class Fields>
void set_headers(http::header<false, Fields>& h, const devsvc::Headers& headers) {
    for (const auto& [n, v] : headers)
        h.insert(n, v);
}

// Linger on with a zero timeout makes close send a TCP RST instead of a FIN, so the client sees a
// reset. Errors are ignored because the socket is dropped either way.
void abort_connection(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream.socket().close(ec);
}

// Shutting down the send side first lets the peer read everything already written, followed by
// end-of-stream. Errors are ignored.
void close_connection(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

// The head of a reply whose body follows piece by piece: chunked, or with the length it
// announces.
net::awaitable<bool> write_head(beast::tcp_stream& stream, const devsvc::Reply& rep,
                                unsigned version, bool keep_alive,
                                std::optional<std::size_t> length) {
    // The empty body only produces the head; callers write the body bytes on the same stream.
    // Without a length the head says chunked, so callers must frame each piece as a chunk and
    // finish with the last chunk.
    http::response<http::empty_body> res{static_cast<http::status>(rep.status), version};
    set_headers(res.base(), rep.headers);
    res.keep_alive(keep_alive);
    if (length)
        res.content_length(*length);
    else
        res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_nothrow);
    co_return !ec;
}

// Writes one reply; false when the connection must not be used again.
net::awaitable<bool> write_reply(beast::tcp_stream& stream, devsvc::Reply& rep, unsigned version,
                                 bool keep_alive) {
    using devsvc::Fault;
    beast::error_code ec;

    // Chunked path. Each piece waits its own delay and is stamped just before writing, so the time
    // reflects when it left, not when the reply was built.
    if (!rep.pieces.empty()) {
        if (!co_await write_head(stream, rep, version, keep_alive, std::nullopt))
            co_return false;
        // Truncate sends the first half of the pieces, rounded down: 11 pieces send 5, and a
        // single piece sends none.
        std::size_t send = rep.fault == Fault::Truncate ? rep.pieces.size() / 2 : rep.pieces.size();
        for (std::size_t i = 0; i < send; ++i) {
            auto& piece = rep.pieces[i];
            co_await sleep_for(piece.delay);
            if (piece.stamp)
                stamp(piece.data);
            std::tie(ec, std::ignore) = co_await net::async_write(
                stream, http::make_chunk(net::buffer(piece.data)), use_nothrow);
            if (ec)
                co_return false;
        }
        // Closing before the zero-length last chunk leaves the client with an unfinished chunked
        // body. Returning false keeps the session from reading again.
        if (rep.fault == Fault::Truncate) {
            close_connection(stream);
            co_return false;
        }
        std::tie(ec, std::ignore) =
            co_await net::async_write(stream, http::make_chunk_last(), use_nothrow);
        // The result tells the session whether to read another request on this connection.
        co_return !ec && keep_alive;
    }

    if (rep.fault == Fault::Truncate || rep.fault == Fault::Slow) {
        // The head announces the whole body; the body follows in pieces (or only in part).
        std::size_t announced =
            rep.body.empty() && rep.fault == Fault::Truncate ? 100 : rep.body.size();
        if (!co_await write_head(stream, rep, version, keep_alive, announced))
            co_return false;
        // Truncate writes the first half in one go, because step equals end (a 101-byte body sends
        // 50). Slow writes chunk_bytes at a time: 150 bytes in 64-byte steps go out as 64, 64 and
        // 22, with chunk_interval before each write but the first.
        std::size_t end = rep.fault == Fault::Truncate ? rep.body.size() / 2 : rep.body.size();
        std::size_t step =
            rep.fault == Fault::Slow ? rep.chunk_bytes : std::max<std::size_t>(end, 1);
        for (std::size_t at = 0; at < end; at += step) {
            if (at > 0)
                co_await sleep_for(rep.chunk_interval);
            auto n = std::min(step, end - at);
            std::tie(ec, std::ignore) = co_await net::async_write(
                stream, net::buffer(rep.body.data() + at, n), use_nothrow);
            if (ec)
                co_return false;
        }
        if (rep.fault == Fault::Truncate) {
            close_connection(stream);
            co_return false;
        }
        // Slow delivers the whole announced body, so the connection can be reused if keep-alive
        // allows.
        co_return keep_alive;
    }

    // Plain path. prepare_payload sets Content-Length from the body, and the whole reply goes out
    // in one write.
    http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
    set_headers(res.base(), rep.headers);
    res.keep_alive(keep_alive);
    // These statuses carry no body (Beast refuses one).
    bool bodiless = rep.status / 100 == 1 || rep.status == 204 || rep.status == 304;
    if (!bodiless)
        res.body() = std::move(rep.body);
    res.prepare_payload();
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_nothrow);
    co_return !ec && keep_alive;
}

// Serves one connection, reading requests one after another. It stops when a read fails (including
// end-of-stream), when write_reply returns false, or on a Reset.
net::awaitable<void> session(tcp::socket socket, devsvc::Service& service) {
    beast::tcp_stream stream(std::move(socket));
    beast::error_code ec;
    // Disabling Nagle sends small writes, such as stream events and slow pieces, at once instead
    // of coalescing them.
    stream.socket().set_option(tcp::no_delay(true), ec);
    // The buffer outlives each parser, because bytes read past one request belong to the next
    // pipelined one.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser reads only one message, so each request gets a fresh one, and its limits are
        // set before reading.
        http::request_parser<http::string_body> parser;
        parser.body_limit(MAX_REQUEST_BODY);
        parser.header_limit(MAX_REQUEST_HEAD);
        std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_nothrow);
        if (ec)
            break;
        auto req = parser.release();

        devsvc::Request r;
        r.method = std::string(req.method_string());
        std::string_view target = req.target();
        // Splits at the first '?': "/a?b?c" gives path "/a" and query "b?c". With no '?', the
        // whole target is the path and the query stays empty.
        auto q = target.find('?');
        r.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos)
            r.query = std::string(target.substr(q + 1));
        for (const auto& field : req)
            r.headers.emplace_back(field.name_string(), field.value());
        r.body = std::move(req.body());

        // The reply's delay runs before any fault, so a Reset can arrive after a pause.
        devsvc::Reply rep = service.handle(r);
        co_await sleep_for(rep.delay);
        // Returning here skips the final close_connection, so the client sees only the reset.
        if (rep.fault == devsvc::Fault::Reset) {
            abort_connection(stream);
            co_return;
        }
        // Either the client's request (HTTP/1.0, or Connection: close) or the reply's close flag
        // ends the connection after this reply.
        bool keep = req.keep_alive() && !rep.close;
        if (!co_await write_reply(stream, rep, req.version(), keep))
            break;
    }
    // Truncate has already closed the socket, and the errors from doing it again are ignored.
    close_connection(stream);
}

// Each accepted socket gets its own strand, so one session's handlers never run at the same time
// even with several threads. Accept errors other than cancellation are skipped and accepting goes
// on.
net::awaitable<void> listen(net::io_context& ctx, tcp::acceptor& acceptor,
                            devsvc::Service& service) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(ctx), use_nothrow);
        if (ec) {
            if (ec == net::error::operation_aborted)
                co_return;
            continue;
        }
        auto ex = socket.get_executor();
        // Exceptions derived from std::exception that escape a session are logged here; the
        // listener keeps running.
        net::co_spawn(ex, session(std::move(socket), service), [](std::exception_ptr ep) {
            if (!ep)
                return;
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::cerr << "velmora-dev-service: connection failed: " << e.what() << "\n";
            }
        });
    }
}

// Exits with status 2, including for --help.
int usage(const char* why) {
    if (why)
        std::cerr << "velmora-dev-service: " << why << "\n";
    std::cerr << "usage: velmora-dev-service [--port N] [--threads N] [--api-key KEY]... "
                 "[--delay-ms N]\n"
                 "       [--stream-interval-ms N] [--device-interval N] [--device-expires-in N]\n"
                 "       [--poll STEP,STEP,...] [--catalogue-file PATH] [--control JSON]\n";
    return 2;
}

// Accepts only a whole decimal number. "12x" fails the end check, "" and "-1" fail on ec, and
// values above 2^64-1 fail as out of range.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

// Flags are collected into one control document and applied first. Each --control document is then
// applied in command-line order, so later ones override flags and earlier documents.
int main(int argc, char** argv) {
    std::uint64_t port = 0;
    // hardware_concurrency returns 0 when unknown, which the clamp turns into 1.
    std::uint64_t threads = std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 8);
    nlohmann::ordered_json control = nlohmann::ordered_json::object();
    std::vector<std::string> control_docs;

    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h")
            return usage(nullptr);
        // Every flag except --help takes a value, so a flag in last position is rejected.
        if (i + 1 >= argc)
            return usage("missing value after a flag");
        std::string_view value = argv[++i];
        std::uint64_t n = 0;
        if (flag == "--port") {
            if (!parse_u64(value, port) || port > 65535)
                return usage("bad --port");
        } else if (flag == "--threads") {
            if (!parse_u64(value, threads) || threads == 0 || threads > 256)
                return usage("bad --threads");
        } else if (flag == "--api-key") {
            if (!control.contains("api_keys"))
                control["api_keys"] = nlohmann::ordered_json::array();
            control["api_keys"].push_back(std::string(value));
        } else if (flag == "--delay-ms" || flag == "--stream-interval-ms" ||
                   flag == "--device-interval" || flag == "--device-expires-in") {
            if (!parse_u64(value, n))
                return usage("bad number");
            // "--delay-ms" becomes the key "delay_ms", and "--stream-interval-ms" becomes the
            // stream_interval_ms key that ModelApi::apply reads.
            std::string key(flag.substr(2));
            std::replace(key.begin(), key.end(), '-', '_');
            control[key] = n;
        } else if (flag == "--poll") {
            // "a,,b" gives ["a", "", "b"], while "a," gives ["a"] because the loop stops once
            // nothing is left. A repeated --poll replaces the earlier list.
            auto steps = nlohmann::ordered_json::array();
            std::string_view rest = value;
            while (!rest.empty()) {
                auto comma = rest.find(',');
                steps.push_back(std::string(rest.substr(0, comma)));
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
            control["poll"] = std::move(steps);
        } else if (flag == "--catalogue-file") {
            // The file is read in binary and stored verbatim as a string.
            std::ifstream in{std::string(value), std::ios::binary};
            if (!in)
                return usage("cannot read --catalogue-file");
            std::ostringstream body;
            body << in.rdbuf();
            control["catalogue_body"] = body.str();
        } else if (flag == "--control") {
            control_docs.emplace_back(value);
        } else {
            return usage("unknown flag");
        }
    }

    devsvc::Service service;
    if (auto err = service.apply_control(control))
        return usage(err->c_str());
    for (const auto& text : control_docs) {
        // Parsing with exceptions off yields a discarded value on invalid text instead of
        // throwing.
        auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
        if (doc.is_discarded())
            return usage("--control is not JSON");
        if (auto err = service.apply_control(doc))
            return usage(err->c_str());
    }

    try {
        net::io_context ctx{static_cast<int>(threads)};
        tcp::acceptor acceptor(ctx);
        // Port 0 lets the system choose. The actual port is read back after bind, passed to the
        // service and printed.
        tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
        acceptor.open(at.protocol());
        // Allows a restart to bind the port while old connections are still in TIME_WAIT.
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen(net::socket_base::max_listen_connections);
        auto bound = acceptor.local_endpoint().port();
        service.set_port(bound);

        net::signal_set signals(ctx, SIGINT, SIGTERM);
        // The signal only stops the context. ctx.run then returns in every thread, and main exits
        // with status 0.
        signals.async_wait([&](const beast::error_code&, int) { ctx.stop(); });
        net::co_spawn(ctx, listen(ctx, acceptor, service), net::detached);

        // Printed and flushed once the socket is listening, so a parent process reading stdout
        // through a pipe can learn the port at once.
        std::fprintf(stdout, "listening on 127.0.0.1:%u\n", static_cast<unsigned>(bound));
        std::fflush(stdout);

        // threads−1 extra threads plus the main thread run the context. The jthreads join when the
        // vector leaves scope, after run has returned.
        std::vector<std::jthread> pool;
        for (std::uint64_t i = 1; i < threads; ++i)
            pool.emplace_back([&ctx] { ctx.run(); });
        ctx.run();
        ctx.stop();
    } catch (const std::exception& e) {
        std::cerr << "velmora-dev-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
