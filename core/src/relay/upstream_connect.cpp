/*
 * Builds the function the pool uses to get a TCP stream to the service. `connect_for` picks it
 * once from the base and the proxy variables: a direct lookup and connect, a CONNECT tunnel
 * through an http proxy, or a function that always fails with a fixed reason. A tunnel first
 * connects directly to the proxy, then opens the tunnel on that socket. Failures come back as
 * error text.
 */
#include <charconv>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/connect.hpp>

#include "nb_stream.hpp"
#include "proxy_tunnel.hpp"
#include "upstream.hpp"

namespace vc::relay_detail {

asio::awaitable<ConnectResult> connect_direct(const asio::any_io_executor& ex,
                                              const std::string& host, const std::string& port) {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, NOTHROW);
    if (rec)
        co_return std::unexpected(fmt::format("could not resolve host {}", host));
    tcp::socket socket(ex);
    // Tries each resolved address in turn until one accepts; the error is from the last attempt.
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, NOTHROW);
    if (cec) {
        co_return std::unexpected(
            fmt::format("could not connect to {} port {}: {}", host, port, cec.message()));
    }
    co_return std::move(socket);
}

namespace {

asio::awaitable<ConnectResult> connect_through(ProxyServer proxy, asio::any_io_executor ex,
                                               std::string host, std::string port) {
    std::string proxy_host = proxy_connect_host(proxy);
    std::string proxy_port = std::to_string(proxy.port);
    auto connecting = connect_direct(ex, proxy_host, proxy_port);
    ConnectResult socket = co_await std::move(connecting);
    if (!socket)
        co_return std::unexpected(
            fmt::format("could not connect to the proxy {}: {}", proxy.address(), socket.error()));
    auto tunnelling = open_proxy_tunnel(*socket, proxy, host, port);
    auto tunnel = co_await std::move(tunnelling);
    if (!tunnel)
        co_return std::unexpected(tunnel.error().text);
    // The tunnelled socket is the proxy socket itself; after the CONNECT it carries bytes to
    // host:port.
    co_return std::move(*socket);
}

asio::awaitable<ConnectResult> connect_refused(std::string why) {
    co_return std::unexpected(std::move(why));
}

}  // namespace

UpstreamConnectFn connect_for(const UpstreamBase& base, const ProxyEnv& env) {
    std::uint16_t port = 0;
    // A port that does not fit in 16 bits, such as "99999", fails to parse and skips the proxy
    // rules, so the connection is direct.
    auto [end, err] = std::from_chars(base.port.data(), base.port.data() + base.port.size(), port);
    (void)end;
    // IPv6 literals are bracketed as in a URL, so "::1" becomes "[::1]" when the proxy rules are
    // matched.
    std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    ProxyChoice choice = err == std::errc()
                             ? proxy_for_url(env, base.tls ? "https" : "http", host, port)
                             : ProxyChoice(std::nullopt);
    if (!choice) {
        // A bad proxy setting fails each connection attempt with its text instead of failing here.
        return [why = choice.error().text](const asio::any_io_executor&, const std::string&,
                                           const std::string&) { return connect_refused(why); };
    }
    if (!*choice)
        return connect_direct;
    if ((*choice)->scheme == ProxyScheme::https) {
        std::string why = fmt::format("proxy {}: https proxies are not supported by the relay",
                                      (*choice)->address());
        return [why](const asio::any_io_executor&, const std::string&, const std::string&) {
            return connect_refused(why);
        };
    }
    return [proxy = **choice](const asio::any_io_executor& ex, const std::string& host,
                              const std::string& port) {
        return connect_through(proxy, ex, host, port);
    };
}

}  // namespace vc::relay_detail
