/*
 * Asks a proxy, over a socket already connected to it, for a byte stream to a host and port. The
 * entry point checks the host and port, builds the "host:port" authority, and hands off either to
 * the HTTP CONNECT path or to the SOCKS path. The CONNECT path reads its reply head without taking
 * any byte past it. The SOCKS path reads replies of known length with exchange and
 * receive_exactly. Either way, whatever follows the proxy's answer stays in the socket for the
 * caller. Failures become a ProxyTunnelError prefixed "proxy tunnel to <authority>: ", with a
 * status only when a CONNECT reply carried one.
 */
#include "proxy_tunnel.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "nb_stream.hpp"

namespace vc {

namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using relay_detail::NOTHROW;

// A proxy's reply head longer than this is not one we wait for.
constexpr std::size_t MAX_REPLY_HEAD = 16 * 1024;

// Standard base64 with '=' padding. Each full three-byte group gives four characters. A tail of
// one byte gives two characters and "==", and a tail of two bytes gives three characters and "=".
// For a four-byte input the loop covers the first three bytes, and the last byte yields two
// characters plus "==", eight in all.
std::string base64(std::string_view in) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output length: for 4 input bytes (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, so sizes below 2 cannot wrap around; only
    // whole groups are taken here.
    for (; i + 2 < in.size(); i += 3) {
        // Each byte goes through unsigned char first so bytes of 0x80 and above do not sign-extend
        // into the upper bits of n.
        const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (i < in.size()) {
        // Whether the tail holds a second byte; if not, the third character is padding too.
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

// Accepts letters, digits and "-._:" only. ':' admits IPv6 literals once their brackets are gone.
// Spaces, CR, LF, '/' or '@' therefore never reach a CONNECT line or a SOCKS request.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

// Removes one pair of brackets only when both are there: "[::1]" becomes "::1", while "[::1" is
// returned unchanged.
std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Printable ASCII only, so a proxy's reason phrase cannot put control bytes into a log line.
std::string printable(std::string_view s, std::size_t max) {
    std::string out;
    // The input is cut to `max` bytes before bytes are replaced, so the result never exceeds `max`
    // characters.
    for (char c : s.substr(0, max))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// `from` lets the search skip bytes already searched on an earlier pass.
bool has_head_end(std::string_view head, std::size_t from) {
    return head.find("\r\n\r\n", from) != std::string_view::npos;
}

// Reads the reply head and not one byte more: the bytes after it belong to the tunnel. Data is
// peeked first and only the part up to the blank line is taken off the socket.
asio::awaitable<std::expected<std::string, ProxyTunnelError>> read_reply_head(
    tcp::socket& socket, std::string_view authority) {
    using Result = std::expected<std::string, ProxyTunnelError>;
    // The error carries no status here: a head that ends in a failure never got as far as a parsed
    // status.
    auto fail = [&](std::string why) -> Result {
        return std::unexpected(
            ProxyTunnelError{fmt::format("proxy tunnel to {}: {}", authority, why), {}});
    };
    std::string head;
    // Peeked bytes land here and are then taken again into the same array, at most 4096 per pass.
    std::array<char, 4096> buf;
    for (;;) {
        // The receive calls below do not wait, so readiness is awaited first. A would_block or
        // try_again from the peek sends the loop back to this wait.
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, NOTHROW);
        if (wait_ec)
            co_return fail(fmt::format("reading the proxy's reply failed: {}", wait_ec.message()));
        boost::system::error_code ec;
        // Peeking leaves the data in the socket; only the part that belongs to the head is removed
        // by the receive below.
        const std::size_t seen = socket.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        // A peek of zero bytes without an error is an orderly close, handled the same as eof.
        if (ec == asio::error::eof || (!ec && seen == 0))
            co_return fail("the proxy closed the connection before answering");
        if (ec)
            co_return fail(fmt::format("reading the proxy's reply failed: {}", ec.message()));
        // How much of what is waiting belongs to the head.
        const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        // A copy so the blank line can be looked for across the old and new bytes without taking
        // anything yet.
        std::string joined = head;
        joined.append(buf.data(), seen);
        const auto end = joined.find("\r\n\r\n", from);
        // When the blank line is found, take counts only the new bytes up to and including it.
        // With a 10-byte head and the end found at 20, take = 20 + 4 - 10 = 14. Otherwise every
        // peeked byte is head.
        const std::size_t take = end == std::string::npos ? seen : end + 4 - head.size();
        // `got` is what was actually removed, and only that is appended.
        const std::size_t got = socket.receive(asio::buffer(buf.data(), take), 0, ec);
        if (ec)
            co_return fail(fmt::format("reading the proxy's reply failed: {}", ec.message()));
        head.append(buf.data(), got);
        if (has_head_end(head, from))
            co_return head;
        // The size is checked only after a pass that found no end, so the head can pass the limit
        // by up to one buffer before this fails.
        if (head.size() > MAX_REPLY_HEAD)
            co_return fail("the proxy's reply head is too long");
    }
}

}  // namespace

// No user means no field. A user with an empty password still yields "user:" encoded.
std::optional<std::string> proxy_authorization(const ProxyServer& proxy) {
    if (!proxy.user)
        return std::nullopt;
    return "Basic " + base64(*proxy.user + ":" + proxy.password);
}

std::string proxy_connect_host(const ProxyServer& proxy) {
    return std::string(unbracketed(proxy.host));
}

// A colon in the bare host marks an IPv6 literal, which gets brackets: "::1" with "443" gives
// "[::1]:443", "localhost" gives "localhost:443".
std::string authority_of(std::string_view host, std::string_view port) {
    const std::string_view bare = unbracketed(host);
    if (bare.find(':') != std::string_view::npos)
        return fmt::format("[{}]:{}", bare, port);
    return fmt::format("{}:{}", bare, port);
}

namespace {

using TunnelResult = std::expected<void, ProxyTunnelError>;

asio::awaitable<TunnelResult> open_http_tunnel(tcp::socket& socket, const ProxyServer& proxy,
                                               const std::string& authority) {
    auto fail = [&](std::string why, std::optional<unsigned> status = std::nullopt) {
        return TunnelResult(std::unexpected(
            ProxyTunnelError{fmt::format("proxy tunnel to {}: {}", authority, why), status}));
    };
    // The authority is both the CONNECT target and the Host value; 11 makes the request HTTP/1.1.
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (auto auth = proxy_authorization(proxy))
        req.set(http::field::proxy_authorization, *auth);
    auto [write_ec, written] = co_await http::async_write(socket, req, NOTHROW);
    (void)written;
    if (write_ec)
        co_return fail(fmt::format("sending CONNECT to the proxy failed: {}", write_ec.message()));

    // Only the head is consumed, so data the proxy sends right after a 2xx stays for the tunnel's
    // user.
    auto head = co_await read_reply_head(socket, authority);
    if (!head)
        co_return std::unexpected(std::move(head.error()));

    // Non-eager with an empty body: the parser is fed the head alone, and only whether a whole
    // header was parsed decides. parse_ec is not consulted.
    http::response_parser<http::empty_body> parser;
    parser.eager(false);
    parser.skip(false);
    boost::beast::error_code parse_ec;
    parser.put(asio::buffer(*head), parse_ec);
    if (!parser.is_header_done())
        co_return fail("the proxy's reply is not HTTP");
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    // Only 2xx opens the tunnel. Any other status is returned in the error so the caller can tell,
    // for example, a 407 apart.
    if (status < 200 || status > 299)
        co_return fail(fmt::format("the proxy refused: {} {}", status, printable(res.reason(), 80)),
                       status);
    co_return TunnelResult{};
}

// Text for a non-zero SOCKS5 reply code; socks5_connect sends only codes other than 0 here, and
// codes above 8 read "unknown reply".
std::string_view socks5_reply_text(unsigned char code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed by its rules";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "time to live expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown reply";
    }
}

// Exactly `n` bytes of the proxy's reply.
asio::awaitable<std::expected<std::string, std::string>> receive_exactly(tcp::socket& socket,
                                                                         std::size_t n) {
    // async_read completes only when all n bytes arrived or an error ended it.
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), NOTHROW);
    (void)got;
    // eof before n bytes means the proxy hung up mid-reply.
    if (ec == asio::error::eof)
        co_return std::unexpected(std::string("the proxy closed the connection"));
    if (ec)
        co_return std::unexpected(
            fmt::format("reading the proxy's reply failed: {}", ec.message()));
    co_return out;
}

// Sends `bytes`, then reads exactly `n` bytes of the answer.
asio::awaitable<std::expected<std::string, std::string>> exchange(tcp::socket& socket,
                                                                  std::string bytes,
                                                                  std::size_t n) {
    // The whole request goes out before any of the answer is read.
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), NOTHROW);
    (void)written;
    if (ec)
        co_return std::unexpected(fmt::format("writing to the proxy failed: {}", ec.message()));
    co_return co_await receive_exactly(socket, n);
}

// What a SOCKS step failed with, before "proxy tunnel to <authority>: ".
using SocksStep = std::expected<void, std::string>;

// The address to hand a SOCKS proxy: the host itself when it is an address literal, else the
// host looked up here (the first address, for socks4 the first IPv4 one), or none when the
// name goes to the proxy.
asio::awaitable<std::expected<std::optional<asio::ip::address>, std::string>> socks_address(
    asio::any_io_executor ex, std::string_view host, std::uint16_t port, bool socks4,
    bool names_to_proxy) {
    using Result = std::expected<std::optional<asio::ip::address>, std::string>;
    boost::system::error_code ec;
    // An address literal is returned even for socks4a and socks5h, so those schemes still send an
    // address when the host is one.
    if (auto literal = asio::ip::make_address(std::string(host), ec); !ec)
        co_return Result(literal);
    if (names_to_proxy)
        co_return Result(std::nullopt);
    // The port is given only as the service string; just the address of each result is used.
    tcp::resolver resolver(ex);
    auto [rec, found] =
        co_await resolver.async_resolve(std::string(host), std::to_string(port), NOTHROW);
    if (rec)
        co_return std::unexpected(fmt::format("cannot look up {}: {}", host, rec.message()));
    // The first result wins. For socks4, IPv6 results are skipped and the first IPv4 one is taken.
    for (const auto& entry : found) {
        if (!socks4 || entry.endpoint().address().is_v4())
            co_return Result(entry.endpoint().address());
    }
    co_return std::unexpected(
        fmt::format("cannot look up {}: no {}address", host, socks4 ? "IPv4 " : ""));
}

// Network byte order: port 443 gives the bytes 0x01, 0xBB.
std::string port_bytes(std::uint16_t port) {
    return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// SOCKS4's one request (with 4a's name after the user id when there is no address) and its
// eight-byte reply.
asio::awaitable<SocksStep> socks4_connect(tcp::socket& socket,
                                          const std::optional<asio::ip::address>& address,
                                          std::string_view host, std::uint16_t port,
                                          const std::string& user) {
    // Version 4, command 1 (connect), then the port. The address that follows is IPv4 because
    // open_socks_tunnel turns IPv6 away for socks4.
    std::string req = "\x04\x01" + port_bytes(port);
    if (address) {
        auto b = address->to_v4().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        // SOCKS4a's marker: zeros with a non-zero last byte tell the proxy a name follows the user
        // id.
        req.append("\0\0\0\x01", 4);  // 0.0.0.x: the name follows
    }
    // The user id is sent NUL-terminated, empty when the URL had none.
    req.append(user).push_back('\0');
    if (!address)
        req.append(host).push_back('\0');
    auto reply = co_await exchange(socket, std::move(req), 8);
    if (!reply)
        co_return std::unexpected(std::move(reply.error()));
    // The reply's first byte must be 0, and 0x5a in the second means granted.
    if ((*reply)[0] != 0)
        co_return std::unexpected(std::string("the proxy's reply is not SOCKS4"));
    if (static_cast<unsigned char>((*reply)[1]) != 0x5a)
        co_return std::unexpected(fmt::format("the proxy refused (SOCKS4 code {})",
                                              static_cast<unsigned char>((*reply)[1])));
    co_return SocksStep{};
}

// SOCKS5's greeting and, when the proxy picks it, the user name and password (RFC 1929). A
// login is offered only when the URL carried one.
asio::awaitable<SocksStep> socks5_login(tcp::socket& socket, const ProxyServer& proxy,
                                        const std::string& user) {
    // RFC 1929 gives each of user name and password a one-byte length, so over 255 cannot be sent;
    // this is checked before anything is written.
    if (proxy.user && (user.size() > 255 || proxy.password.size() > 255))
        co_return std::unexpected(
            std::string("the proxy's user name or password is too long for SOCKS5"));
    // With credentials it offers methods 0 (none) and 2 (user name and password); without, only
    // method 0.
    std::string greeting =
        proxy.user ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    auto method = co_await exchange(socket, std::move(greeting), 2);
    if (!method)
        co_return std::unexpected(std::move(method.error()));
    if ((*method)[0] != 5)
        co_return std::unexpected(std::string("the proxy's reply is not SOCKS5"));
    const auto chosen = static_cast<unsigned char>((*method)[1]);
    // Login version 1, then the user name and password, each prefixed with its length.
    if (chosen == 2 && proxy.user) {
        std::string login = "\x01";
        login.push_back(static_cast<char>(user.size()));
        login.append(user);
        login.push_back(static_cast<char>(proxy.password.size()));
        login.append(proxy.password);
        auto verdict = co_await exchange(socket, std::move(login), 2);
        if (!verdict)
            co_return std::unexpected(std::move(verdict.error()));
        // Only the status byte decides; non-zero is a refusal.
        if ((*verdict)[1] != 0)
            co_return std::unexpected(std::string("the proxy refused the user name and password"));
    } else if (chosen != 0) {
        co_return std::unexpected(
            std::string(proxy.user ? "the proxy takes no login we offer"
                                   : "the proxy asks for a login and none was given"));
    }
    co_return SocksStep{};
}

// SOCKS5's connect request (an IPv4 or IPv6 address, or the name) and its reply, whose bound
// address is read and left.
asio::awaitable<SocksStep> socks5_connect(tcp::socket& socket,
                                          const std::optional<asio::ip::address>& address,
                                          std::string_view host, std::uint16_t port) {
    // Version 5, command 1 (connect), reserved 0, then the address type: 1 for IPv4, 4 for IPv6, 3
    // for a name.
    std::string req("\x05\x01\x00", 3);
    if (address && address->is_v4()) {
        auto b = address->to_v4().to_bytes();
        req.push_back('\x01');
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (address) {
        auto b = address->to_v6().to_bytes();
        req.push_back('\x04');
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        req.push_back('\x03');
        // The name fits one length byte: open_socks_tunnel refuses names over 255 before calling
        // here.
        req.push_back(static_cast<char>(host.size()));
        req.append(host);
    }
    req.append(port_bytes(port));
    // The fixed part of the reply: version, reply code, reserved byte, bound address type.
    auto head = co_await exchange(socket, std::move(req), 4);
    if (!head)
        co_return std::unexpected(std::move(head.error()));
    if ((*head)[0] != 5)
        co_return std::unexpected(std::string("the proxy's reply is not SOCKS5"));
    if (const auto code = static_cast<unsigned char>((*head)[1]); code != 0)
        co_return std::unexpected(fmt::format("the proxy refused: {}", socks5_reply_text(code)));
    // The address the proxy connected from, then its port.
    std::size_t rest = 0;
    // What remains depends on the address type. IPv4 leaves 4 + 2 = 6 bytes and IPv6 leaves 18. A
    // name leaves its length byte's value plus 2, for example 9 gives 11.
    switch ((*head)[3]) {
        case 1:
            rest = 4 + 2;
            break;
        case 4:
            rest = 16 + 2;
            break;
        case 3: {
            auto len = co_await receive_exactly(socket, 1);
            if (!len)
                co_return std::unexpected(std::move(len.error()));
            rest = static_cast<unsigned char>((*len)[0]) + std::size_t{2};
            break;
        }
        default:
            co_return std::unexpected(std::string("the proxy's reply is not SOCKS5"));
    }
    // The bound address and port are read and dropped so the next byte on the socket is tunnel
    // data.
    if (auto bound = co_await receive_exactly(socket, rest); !bound)
        co_return std::unexpected(std::move(bound.error()));
    co_return SocksStep{};
}

// SOCKS 4, 4a, 5 and 5h (RFC 1928, with the user name and password of RFC 1929). The plain
// "socks4" and "socks5" schemes look the host up here, "socks4a" and "socks5h" hand the name to
// the proxy: the meaning curl gives them. Every reply has a known length, so exactly that much
// is read and what follows belongs to the tunnel.
asio::awaitable<TunnelResult> open_socks_tunnel(tcp::socket& socket, const ProxyServer& proxy,
                                                std::string_view host, std::uint16_t port,
                                                const std::string& authority) {
    auto fail = [&](std::string why) {
        return TunnelResult(std::unexpected(
            ProxyTunnelError{fmt::format("proxy tunnel to {}: {}", authority, why), {}}));
    };
    // socks4 selects the four-byte-address protocol. names_to_proxy selects the schemes that pass
    // the host name on instead of looking it up here.
    const bool socks4 = proxy.scheme == ProxyScheme::socks4 || proxy.scheme == ProxyScheme::socks4a;
    const bool names_to_proxy =
        proxy.scheme == ProxyScheme::socks4a || proxy.scheme == ProxyScheme::socks5h;
    const std::string user = proxy.user.value_or("");

    auto looking_up = socks_address(socket.get_executor(), host, port, socks4, names_to_proxy);
    auto address = co_await std::move(looking_up);
    if (!address)
        co_return fail(std::move(address.error()));
    // Only reachable with an IPv6 literal, since a lookup for socks4 returns IPv4 only.
    if (*address && (*address)->is_v6() && socks4)
        co_return fail("a socks4 proxy reaches IPv4 addresses only");
    // Checked only when the name itself will be sent; a looked-up or literal address has no such
    // limit.
    if (!*address && host.size() > 255)
        co_return fail("the host name is too long for a SOCKS proxy");

    // SOCKS4 has no login step; its one request carries the user id.
    if (socks4) {
        auto connected = co_await socks4_connect(socket, *address, host, port, user);
        co_return connected ? TunnelResult{} : fail(std::move(connected.error()));
    }
    if (auto login = co_await socks5_login(socket, proxy, user); !login)
        co_return fail(std::move(login.error()));
    auto connected = co_await socks5_connect(socket, *address, host, port);
    co_return connected ? TunnelResult{} : fail(std::move(connected.error()));
}

}  // namespace

asio::awaitable<std::expected<void, ProxyTunnelError>> open_proxy_tunnel(tcp::socket& socket,
                                                                         const ProxyServer& proxy,
                                                                         std::string_view host,
                                                                         std::string_view port) {
    // Built from the raw host, before any checks, so every error names what the caller asked for.
    const std::string authority = authority_of(host, port);
    auto fail = [&](std::string why) {
        return TunnelResult(std::unexpected(
            ProxyTunnelError{fmt::format("proxy tunnel to {}: {}", authority, why), {}}));
    };
    if (proxy.scheme == ProxyScheme::https)
        co_return fail("https proxies are not supported, only http:// and socks");
    const std::string_view bare = unbracketed(host);
    std::uint16_t number = 0;
    // One to five digits that from_chars fits into 16 bits: "65536" fails as out of range, while
    // "0" passes.
    const bool port_ok =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::from_chars(port.data(), port.data() + port.size(), number).ec == std::errc();
    // The host is checked without brackets; an empty host or any character outside is_host_char is
    // refused before a byte goes to the proxy.
    if (bare.empty() || !std::all_of(bare.begin(), bare.end(), is_host_char) || !port_ok)
        co_return fail("not a host and port a tunnel can be asked for");
    // HTTP gets the bracketed authority; SOCKS gets the bare host and the numeric port.
    if (proxy.scheme == ProxyScheme::http)
        co_return co_await open_http_tunnel(socket, proxy, authority);
    co_return co_await open_socks_tunnel(socket, proxy, bare, number, authority);
}

}  // namespace vc
