#pragma once
// A small http proxy on 127.0.0.1 with a thread of its own: it reads one request head per
// connection, records it, and hands the connection to its script. `splice` makes it a real
// tunnel, `reply_with` a proxy that answers with fixed bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_sockets.hpp"

namespace vc::test {

class TestConnectProxy {
public:
    using Socket = LoopbackServer::Socket;
    using Script = std::function<boost::asio::awaitable<void>(Socket, const std::string& head)>;

    explicit TestConnectProxy(Script script)
        : script_(std::move(script)), server_([this](Socket s) { return serve(std::move(s)); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::vector<std::string> heads() {
        std::lock_guard g(lock_);
        return heads_;
    }

private:
    static constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);

    boost::asio::awaitable<void> serve(Socket socket) {
        std::string data;
        auto [ec, n] = co_await boost::asio::async_read_until(
            *socket, boost::asio::dynamic_buffer(data), "\r\n\r\n", use);
        if (ec)
            co_return;
        const std::string head = data.substr(0, n);
        {
            std::lock_guard g(lock_);
            heads_.push_back(head);
        }
        co_await script_(socket, head);
    }

    Script script_;
    std::mutex lock_;
    std::vector<std::string> heads_;
    LoopbackServer server_;
};

// Answers with fixed bytes (in pieces, `gap` apart) and closes.
inline TestConnectProxy::Script reply_with(std::vector<std::string> pieces,
                                           std::chrono::milliseconds gap = {}) {
    return [pieces, gap](TestConnectProxy::Socket s,
                         const std::string&) -> boost::asio::awaitable<void> {
        for (const auto& p : pieces) {
            co_await write_text(*s, p);
            if (gap.count() > 0)
                co_await pause(gap);
        }
        boost::system::error_code ignored;
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        co_await pause(std::chrono::milliseconds(50));
    };
}

// A real tunnel: checks the credentials when told to, connects to 127.0.0.1 at the port asked
// for (whatever the host, so a test's own server stands in for any), answers 200 and splices
// the two connections.
inline TestConnectProxy::Script splice(std::optional<std::string> expected_auth = std::nullopt) {
    return [expected_auth](TestConnectProxy::Socket client,
                           const std::string& head) -> boost::asio::awaitable<void> {
        using tcp = boost::asio::ip::tcp;
        constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
        if (expected_auth &&
            head.find("\r\nProxy-Authorization: " + *expected_auth + "\r\n") == std::string::npos) {
            co_await write_text(
                *client,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        // "CONNECT host:port HTTP/1.1"
        const auto authority_end = head.find(' ', 8);
        const auto colon = head.rfind(':', authority_end);
        const auto port = static_cast<std::uint16_t>(
            std::stoul(head.substr(colon + 1, authority_end - colon - 1)));
        auto upstream = std::make_shared<tcp::socket>(client->get_executor());
        auto [ec] = co_await upstream->async_connect(
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), use);
        if (ec) {
            co_await write_text(*client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        co_await write_text(*client, "HTTP/1.1 200 Connection established\r\n\r\n");
        boost::asio::co_spawn(client->get_executor(), pump(upstream, client),
                              boost::asio::detached);
        co_await pump(client, upstream);
    };
}

}  // namespace vc::test
