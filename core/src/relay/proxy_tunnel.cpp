#include "proxy_tunnel.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vc {

namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;

// A proxy's reply head longer than this is not one we wait for.
constexpr std::size_t MAX_REPLY_HEAD = 16 * 1024;

std::string base64(std::string_view in) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (i < in.size()) {
        const bool two = i + 1 < in.size();
        const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                       (two ? static_cast<unsigned char>(in[i + 1]) << 8 : 0);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += two ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Printable ASCII only, so a proxy's reason phrase cannot put control bytes into a log line.
std::string printable(std::string_view s, std::size_t max) {
    std::string out;
    for (char c : s.substr(0, max))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

bool has_head_end(std::string_view head, std::size_t from) {
    return head.find("\r\n\r\n", from) != std::string_view::npos;
}

// Reads the reply head and not one byte more: the bytes after it belong to the tunnel. Data is
// peeked first and only the part up to the blank line is taken off the socket.
asio::awaitable<std::expected<std::string, ProxyTunnelError>> read_reply_head(
    tcp::socket& socket, std::string_view authority) {
    using Result = std::expected<std::string, ProxyTunnelError>;
    auto fail = [&](std::string why) -> Result {
        return std::unexpected(
            ProxyTunnelError{fmt::format("proxy tunnel to {}: {}", authority, why), {}});
    };
    std::string head;
    std::array<char, 4096> buf;
    for (;;) {
        auto [wait_ec] =
            co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec)
            co_return fail(fmt::format("reading the proxy's reply failed: {}", wait_ec.message()));
        boost::system::error_code ec;
        const std::size_t seen = socket.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec == asio::error::eof || (!ec && seen == 0))
            co_return fail("the proxy closed the connection before answering");
        if (ec)
            co_return fail(fmt::format("reading the proxy's reply failed: {}", ec.message()));
        // How much of what is waiting belongs to the head.
        const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        std::string joined = head;
        joined.append(buf.data(), seen);
        const auto end = joined.find("\r\n\r\n", from);
        const std::size_t take = end == std::string::npos ? seen : end + 4 - head.size();
        const std::size_t got = socket.receive(asio::buffer(buf.data(), take), 0, ec);
        if (ec)
            co_return fail(fmt::format("reading the proxy's reply failed: {}", ec.message()));
        head.append(buf.data(), got);
        if (has_head_end(head, from))
            co_return head;
        if (head.size() > MAX_REPLY_HEAD)
            co_return fail("the proxy's reply head is too long");
    }
}

}  // namespace

std::optional<std::string> proxy_authorization(const ProxyServer& proxy) {
    if (!proxy.user)
        return std::nullopt;
    return "Basic " + base64(*proxy.user + ":" + proxy.password);
}

std::string proxy_connect_host(const ProxyServer& proxy) {
    return std::string(unbracketed(proxy.host));
}

std::string authority_of(std::string_view host, std::string_view port) {
    const std::string_view bare = unbracketed(host);
    if (bare.find(':') != std::string_view::npos)
        return fmt::format("[{}]:{}", bare, port);
    return fmt::format("{}:{}", bare, port);
}

std::string absolute_form_target(std::string_view host, std::string_view port,
                                 std::string_view origin_target) {
    std::string out = "http://";
    if (port == "80" || port.empty()) {
        const std::string_view bare = unbracketed(host);
        out += bare.find(':') != std::string_view::npos ? fmt::format("[{}]", bare)
                                                        : std::string(bare);
    } else {
        out += authority_of(host, port);
    }
    out += origin_target.empty() ? std::string_view("/") : origin_target;
    return out;
}

asio::awaitable<std::expected<void, ProxyTunnelError>> open_proxy_tunnel(tcp::socket& socket,
                                                                         const ProxyServer& proxy,
                                                                         std::string_view host,
                                                                         std::string_view port) {
    using Result = std::expected<void, ProxyTunnelError>;
    const std::string authority = authority_of(host, port);
    auto fail = [&](std::string why, std::optional<unsigned> status = std::nullopt) -> Result {
        return std::unexpected(
            ProxyTunnelError{fmt::format("proxy tunnel to {}: {}", authority, why), status});
    };
    if (proxy.scheme != ProxyScheme::http)
        co_return fail(fmt::format("{} proxies are not supported, only http://",
                                   proxy_scheme_name(proxy.scheme)));
    const std::string_view bare = unbracketed(host);
    const bool port_ok =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (bare.empty() || !std::all_of(bare.begin(), bare.end(), is_host_char) || !port_ok)
        co_return fail("not a host and port a tunnel can be asked for");

    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (auto auth = proxy_authorization(proxy))
        req.set(http::field::proxy_authorization, *auth);
    auto [write_ec, written] =
        co_await http::async_write(socket, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec)
        co_return fail(fmt::format("sending CONNECT to the proxy failed: {}", write_ec.message()));

    auto head = co_await read_reply_head(socket, authority);
    if (!head)
        co_return std::unexpected(std::move(head.error()));

    http::response_parser<http::empty_body> parser;
    parser.eager(false);
    parser.skip(false);
    boost::beast::error_code parse_ec;
    parser.put(asio::buffer(*head), parse_ec);
    if (!parser.is_header_done())
        co_return fail("the proxy's reply is not HTTP");
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    if (status < 200 || status > 299)
        co_return fail(fmt::format("the proxy refused: {} {}", status, printable(res.reason(), 80)),
                       status);
    co_return Result{};
}

asio::awaitable<std::expected<tcp::socket, ProxyTunnelError>> connect_through_proxy(
    const asio::any_io_executor& ex, const ProxyServer& proxy, std::string_view host,
    std::string_view port) {
    using Result = std::expected<tcp::socket, ProxyTunnelError>;
    auto fail = [&](std::string why) -> Result {
        return std::unexpected(ProxyTunnelError{
            fmt::format("could not connect to the proxy {}: {}", proxy.address(), why), {}});
    };
    tcp::resolver resolver(ex);
    const std::string proxy_host = proxy_connect_host(proxy);
    const std::string proxy_port = std::to_string(proxy.port);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        proxy_host, proxy_port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec)
        co_return fail(resolve_ec.message());
    tcp::socket socket(ex);
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (connect_ec)
        co_return fail(connect_ec.message());
    socket.set_option(tcp::no_delay(true));
    auto tunnel = co_await open_proxy_tunnel(socket, proxy, host, port);
    if (!tunnel)
        co_return std::unexpected(std::move(tunnel.error()));
    co_return Result(std::move(socket));
}

}  // namespace vc
