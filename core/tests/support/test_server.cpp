/*
 * Serves HTTP/1.1 on a loopback port: the accept loop spawns one coroutine per connection, which
 * parses requests with Beast, copies each into a TestRequest and passes it to the handler together
 * with a TestExchange bound to that socket. The counters are held by a shared_ptr that the server,
 * the accept loop and every connection coroutine share, so the test thread can read them while the
 * server thread updates them. After each handler returns, the connection either waits for the next
 * request or is shut down. The constructor spawns the accept loop before starting the thread, and
 * the destructor stops the context and joins it.
 */
#include "test_server.hpp"

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "text.hpp"

namespace vc::test {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Writes the status line, with "Test" as the reason phrase, and the given headers, but not the
// blank line that ends the head; each caller adds its own framing header and that blank line.
std::string head_text(unsigned status, const TestHeaders& headers) {
    std::string out = fmt::format("HTTP/1.1 {} Test\r\n", status);
    for (const auto& [n, v] : headers)
        out += fmt::format("{}: {}\r\n", n, v);
    return out;
}

// One buffer serves the whole connection, so bytes of a pipelined next request that arrive with
// the current one are kept for the next read.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<ServerCounters> counters,
                            TestHandler handler) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        // A fresh parser for each request, since one parser handles a single message.
        http::request_parser<http::string_body> parser;
        // The limits are 256 MiB of body and 1 MiB of head; a larger request fails the read and
        // ends the connection.
        parser.body_limit(256 * 1024 * 1024);
        parser.header_limit(1024 * 1024);
        boost::system::error_code ec;
        co_await http::async_read(socket, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;  // includes the client closing an idle kept-alive connection
        // Counted only once a request has been fully parsed.
        counters->requests.fetch_add(1);
        auto msg = parser.release();
        TestRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg)
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        // The exchange refers to this socket and the shared counters, and it lives for this one
        // request only.
        TestExchange ex(socket, *counters);
        try {
            co_await handler(req, ex);
        } catch (const std::exception&) {
            co_return;
        }
        // Stops after the handler called close or reset, after a request without keep-alive, or
        // after the socket was closed underneath.
        if (ex.closed() || !msg.keep_alive() || !socket.is_open()) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerCounters> counters,
                                  TestHandler handler) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        counters->connections.fetch_add(1);
        // Each connection gets its own copy of the handler and of the counters pointer.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), counters, handler),
                       asio::detached);
    }
}

}  // namespace

// Case-insensitive lookup by ASCII folding; the first match in arrival order wins, and nullopt
// means no such header.
std::optional<std::string> TestRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name))
            return v;
    return std::nullopt;
}

// Every match in arrival order, or an empty vector.
std::vector<std::string> TestRequest::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name))
            out.push_back(v);
    return out;
}

// After a reset the socket is closed, so this returns false without writing; the bytes counted are
// those actually sent, even when the write fails partway.
asio::awaitable<bool> TestExchange::write(std::string_view bytes) {
    if (!socket_.is_open())
        co_return false;
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    counters_.bytes_written.fetch_add(n);
    co_return !ec;
}

asio::awaitable<bool> TestExchange::respond(unsigned status, const TestHeaders& headers,
                                            std::string_view body) {
    std::string out = head_text(status, headers);
    // The length is taken from the body, so a body of "hello" gives "Content-Length: 5".
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    co_return co_await write(out);
}

asio::awaitable<bool> TestExchange::start_chunked(unsigned status, const TestHeaders& headers) {
    co_return co_await write(head_text(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

asio::awaitable<bool> TestExchange::chunk(std::string_view data) {
    // An empty chunk is skipped, because a zero-size chunk is the terminator that end_chunked
    // writes; 300 bytes go out as "12c\r\n", the data, then "\r\n".
    if (data.empty())
        co_return true;
    std::string out = fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
    co_return co_await write(out);
}

asio::awaitable<bool> TestExchange::end_chunked() {
    co_return co_await write("0\r\n\r\n");
}

asio::awaitable<void> TestExchange::sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(socket_.get_executor(), d);
    boost::system::error_code ec;
    // The wait's error is ignored, so the handler resumes after the delay or when the timer is
    // cancelled.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void TestExchange::reset() {
    boost::system::error_code ec;
    // A zero linger makes the close abortive; closed_ then keeps serve from reading again.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
    closed_ = true;
}

void TestExchange::close() {
    // Only sets the flag; serve shuts down and closes the socket once the handler returns.
    closed_ = true;
}

asio::any_io_executor TestExchange::executor() {
    return socket_.get_executor();
}

TestServer::TestServer(TestHandler handler)
    : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
      counters_(std::make_shared<ServerCounters>()),
      handler_(std::move(handler)) {
    // Binding to port 0 lets the system pick a free port, which is read back here.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(acceptor_, counters_, handler_), asio::detached);
    // The thread starts last, so run() finds the pending accept and does not return at once.
    thread_ = std::thread([this] { ioc_.run(); });
}

TestServer::~TestServer() {
    // Coroutines still pending are not resumed once the context has stopped.
    ioc_.stop();
    if (thread_.joinable())
        thread_.join();
}

std::string TestServer::url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

// The port is released when the acceptor is destroyed on return.
std::uint16_t unused_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace vc::test
