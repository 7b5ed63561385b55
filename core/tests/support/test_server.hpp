#pragma once
// A small HTTP/1.1 server for tests: 127.0.0.1, an ephemeral port, its own thread. Each
// request goes to a handler coroutine that writes its reply as it likes: whole, in timed
// pieces, not at all, or by resetting the connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vc::test {

namespace asio = boost::asio;

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
    std::string method;
    std::string target;
    TestHeaders headers;  // as received: case and order kept
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // first, any case
    std::vector<std::string> header_values(std::string_view name) const;
};

struct ServerCounters {
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> requests{0};
    std::atomic<std::uint64_t> bytes_written{0};
};

// One request's side of a connection. Writes return false once the peer has gone.
class TestExchange {
public:
    TestExchange(asio::ip::tcp::socket& socket, ServerCounters& counters)
        : socket_(socket), counters_(counters) {}

    asio::awaitable<bool> write(std::string_view bytes);
    // A complete reply with a content-length.
    asio::awaitable<bool> respond(unsigned status, const TestHeaders& headers,
                                  std::string_view body);
    asio::awaitable<bool> start_chunked(unsigned status, const TestHeaders& headers);
    asio::awaitable<bool> chunk(std::string_view data);
    asio::awaitable<bool> end_chunked();
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

    void reset();  // abortive close: the peer sees a connection reset
    void close();  // orderly close once the handler returns
    bool closed() const { return closed_; }
    asio::any_io_executor executor();

private:
    asio::ip::tcp::socket& socket_;
    ServerCounters& counters_;
    bool closed_ = false;
};

using TestHandler = std::function<asio::awaitable<void>(const TestRequest&, TestExchange&)>;

class TestServer {
public:
    explicit TestServer(TestHandler handler);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view target) const;  // "http://127.0.0.1:<port>" + target
    std::size_t connections() const { return counters_->connections.load(); }
    std::size_t requests() const { return counters_->requests.load(); }
    std::uint64_t bytes_written() const { return counters_->bytes_written.load(); }
    asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<ServerCounters> counters_;
    TestHandler handler_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t unused_port();

}  // namespace vc::test
