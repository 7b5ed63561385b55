#pragma once
// What the tests' own servers and proxies are made of: a listener on 127.0.0.1 with a thread of
// its own, and the coroutine steps they take on their sockets.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vc::test {

// Writes all of `text`; a failure is left to the next read to notice.
inline boost::asio::awaitable<void> write_text(boost::asio::ip::tcp::socket& s, std::string text) {
    co_await boost::asio::async_write(s, boost::asio::buffer(text),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Copies one direction until either side closes, then ends the writing side of `to`.
inline boost::asio::awaitable<void> pump(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                         std::shared_ptr<boost::asio::ip::tcp::socket> to) {
    constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::array<char, 8192> buf;
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), use);
        if (ec)
            break;
        auto [wec, w] =
            co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n), use);
        if (wec)
            break;
    }
    boost::system::error_code ignored;
    to->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// Accepts on 127.0.0.1 at a free port and hands each connection to `serve`, on a thread of its
// own. Its owner declares it last, so that it stops before what `serve` uses goes away.
class LoopbackServer {
public:
    using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
    using Serve = std::function<boost::asio::awaitable<void>(Socket)>;

    explicit LoopbackServer(Serve serve)
        : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          serve_(std::move(serve)) {
        port_ = acceptor_.local_endpoint().port();
        boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~LoopbackServer() {
        ioc_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec)
                co_return;
            boost::asio::co_spawn(
                ioc_, serve_(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))),
                boost::asio::detached);
        }
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Serve serve_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace vc::test
