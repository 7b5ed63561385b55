#pragma once
// Reaching the service through a proxy: a tunnel through an http:// proxy (CONNECT) or a SOCKS
// one, for https and plain http alike. The proxy comes from proxy_for_url, the rule the HTTP
// client follows too.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy_env.hpp"

namespace vc {

namespace asio = boost::asio;

// A tunnel that could not be opened. Nothing of the caller's request has been sent, so this is a
// failure to connect. The text never holds the credentials.
struct ProxyTunnelError {
    std::string text;
    std::optional<unsigned> status;  // the proxy's status, when it answered with one
};

// "Basic <base64 of user:password>" when the proxy URL carried user info.
std::optional<std::string> proxy_authorization(const ProxyServer& proxy);

// The proxy's host as a resolver takes it: IPv6 literals without their brackets.
std::string proxy_connect_host(const ProxyServer& proxy);

// "host:port" with an IPv6 literal in brackets (it may be given with or without them).
std::string authority_of(std::string_view host, std::string_view port);

// Over `socket`, already connected to `proxy`, asks for a byte stream to host:port. An http://
// proxy gets "CONNECT host:port HTTP/1.1" with a Host field and, when the proxy has
// credentials, Proxy-Authorization, and its reply head is read and nothing past it: a 2xx opens
// the tunnel. A SOCKS proxy (4, 4a, 5, 5h) gets its own request, with the URL's user name and
// password for SOCKS5 (the user name alone for SOCKS4). Anything else (a refusal, a reply in
// another protocol, the proxy closing) is an error; https:// proxies are not spoken to. The
// caller bounds the time it takes (cancel or close the socket).
asio::awaitable<std::expected<void, ProxyTunnelError>> open_proxy_tunnel(
    asio::ip::tcp::socket& socket, const ProxyServer& proxy, std::string_view host,
    std::string_view port);

}  // namespace vc
