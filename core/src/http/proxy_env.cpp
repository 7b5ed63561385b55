/*
 * Reads proxy settings from the proxy environment variables and decides, for each request target,
 * whether it goes direct or through a proxy. read_proxy_env fetches each variable through a lookup
 * the caller supplies. It parses the first non-empty value with parse_proxy_url and keeps a parse
 * failure as an error value. process_proxy_env reads the real environment once and caches the
 * result. proxy_for_url checks the no_proxy list first, then takes the scheme's own setting or
 * falls back to all_proxy; no_proxy_matches classifies the host once and tests each list entry in
 * the way that fits it.
 */
#include "proxy_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fmt/core.h>

#include "header_rules.hpp"
#include "text.hpp"

namespace vc {

namespace {

constexpr std::uint16_t DEFAULT_PROXY_PORT = 1080;  // curl's default for every proxy but https
constexpr std::uint16_t DEFAULT_HTTPS_PROXY_PORT = 443;

struct SchemeName {
    std::string_view name;
    ProxyScheme scheme;
};

// The names curl knows; "socks" is its old name for socks4, listed last so names come out new.
constexpr std::array<SchemeName, 7> SCHEMES = {{{"http", ProxyScheme::http},
                                                {"https", ProxyScheme::https},
                                                {"socks4", ProxyScheme::socks4},
                                                {"socks4a", ProxyScheme::socks4a},
                                                {"socks5", ProxyScheme::socks5},
                                                {"socks5h", ProxyScheme::socks5h},
                                                {"socks", ProxyScheme::socks4}}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A decimal number up to `max`, or nullopt.
std::optional<unsigned> parse_number(std::string_view s, unsigned max) {
    // At most five digits keeps the sum within unsigned before the range check: "65536" with max
    // 65535 builds 65536 and is refused, "007" gives 7, and an empty or signed string is refused
    // by all_digits.
    if (!all_digits(s) || s.size() > 5)
        return std::nullopt;
    unsigned v = 0;
    for (char c : s)
        v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max)
        return std::nullopt;
    return v;
}

// Generic URL scheme syntax: a letter, then letters, digits, '+', '-' or '.'. It only decides
// whether an unknown scheme may be quoted in an error.
bool is_scheme_word(std::string_view s) {
    return !s.empty() && is_alpha(s.front()) && std::all_of(s.begin(), s.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

bool is_reg_name(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
    });
}

// -1 for anything that is not a hex digit, which makes percent_decode keep the '%' as written.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    const char l = ascii_lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// %XX sequences decoded; a malformed one is kept as written. A decoded NUL is refused.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two characters after the '%': "a%2Fb" becomes "a/b", while "%zz" and a trailing
        // "100%" pass through unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const char c = static_cast<char>(hi * 16 + lo);
                // The decoded user name and password later reach curl as C strings, where a NUL
                // would cut them short, so the whole value is refused.
                if (c == '\0')
                    return std::nullopt;
                out += c;
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool parse_v4(std::string_view s, in_addr& out) {
    // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string z(s);
    return ::inet_pton(AF_INET, z.c_str(), &out) == 1;
}

bool parse_v6(std::string_view s, in6_addr& out) {
    const std::string z(s);
    return ::inet_pton(AF_INET6, z.c_str(), &out) == 1;
}

// `network` ("addr" or "addr/bits") contains `address`. No bits, or 0, compares the whole
// address, as curl does.
// Takes the "/bits" off `network`: the prefix length, `width` when there is none or it is 0,
// or nothing when it is not a number up to `width`.
std::optional<unsigned> take_prefix_bits(std::string_view& network, unsigned width) {
    const auto slash = network.find('/');
    if (slash == std::string_view::npos)
        return width;
    const auto b = parse_number(network.substr(slash + 1), width);
    if (!b)
        return std::nullopt;
    network = network.substr(0, slash);
    return *b == 0 ? width : *b;
}

bool v4_in(const in_addr& address, std::string_view network) {
    const auto prefix = take_prefix_bits(network, 32);
    if (!prefix)
        return false;
    const unsigned bits = *prefix;
    in_addr check{};
    if (!parse_v4(network, check))
        return false;
    // Shifting a 32-bit value by 32 is undefined, hence the separate full mask; bits is never 0
    // here. For /8, 0xffffffff >> 8 is 0x00ffffff, whose complement 0xff000000 keeps the first
    // octet of the host-order values.
    const std::uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return ((ntohl(address.s_addr) ^ ntohl(check.s_addr)) & mask) == 0;
}

bool v6_in(const in6_addr& address, std::string_view network) {
    const auto prefix = take_prefix_bits(network, 128);
    if (!prefix)
        return false;
    const unsigned bits = *prefix;
    in6_addr check{};
    if (!parse_v6(network, check))
        return false;
    // The prefix splits into whole bytes compared with memcmp plus a partial byte: /20 compares
    // two bytes, then the top 4 bits of the third. For /128 rest is 0, so the function returns
    // before indexing s6_addr[16].
    const unsigned bytes = bits / 8, rest = bits % 8;
    if (std::memcmp(address.s6_addr, check.s6_addr, bytes) != 0)
        return false;
    if (rest == 0)
        return true;
    // The shift happens in int, so the cast keeps the low byte: rest 4 gives 0xff0, which becomes
    // 0xf0.
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((address.s6_addr[bytes] ^ check.s6_addr[bytes]) & mask) == 0;
}

// One no_proxy entry: the pattern and the port it is limited to, if any.
struct NoProxyEntry {
    std::string_view pattern;
    std::optional<std::uint16_t> port;
};

// "[::1]:8080" gives pattern "::1" and port 8080, "proxy:443" gives "proxy" and 443, and "fe80::1"
// stays whole with no port. An entry whose port cannot be read is kept whole, colon included, and
// so matches no host.
NoProxyEntry split_entry(std::string_view entry) {
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos)
            return {entry, std::nullopt};
        const auto after = entry.substr(close + 1);
        NoProxyEntry e{entry.substr(1, close - 1), std::nullopt};
        if (after.starts_with(':')) {
            const auto p = parse_number(after.substr(1), 65535);
            // An unreadable port leaves a pattern that matches nothing.
            if (!p)
                return {entry, std::nullopt};
            e.port = static_cast<std::uint16_t>(*p);
        } else if (!after.empty()) {
            return {entry, std::nullopt};
        }
        return e;
    }
    // More than one ':' is a bare IPv6 literal, which cannot carry a port.
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
        return {entry, std::nullopt};
    const auto p = parse_number(entry.substr(colon + 1), 65535);
    if (!p)
        return {entry, std::nullopt};
    return {entry.substr(0, colon), static_cast<std::uint16_t>(*p)};
}

// One leading and one trailing dot are dropped, so "example.com" and ".example.com." behave alike
// and "." matches nothing. A shorter pattern must follow a dot in the name: "example.com" (11
// chars) against "api.example.com" (15) checks name[3] == '.', and "badexample.com" fails at
// name[2].
bool name_matches(std::string_view pattern, std::string_view name) {
    if (pattern.ends_with('.'))
        pattern.remove_suffix(1);
    if (pattern.starts_with('.'))
        pattern.remove_prefix(1);
    if (pattern.empty())
        return false;
    if (pattern.size() == name.size())
        return ascii_iequals(pattern, name);
    if (pattern.size() < name.size())
        return name[name.size() - pattern.size() - 1] == '.' &&
               ascii_iequals(pattern, name.substr(name.size() - pattern.size()));
    return false;
}

// The first name with a non-empty value decides, even when it does not parse: a broken https_proxy
// is reported, not skipped in favour of HTTPS_PROXY. nullopt means none of the names is set.
std::optional<ProxySetting> setting_from(
    const std::function<std::optional<std::string>(const char*)>& lookup,
    std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = lookup(name);
        if (value && !value->empty())
            return parse_proxy_url(*value, name);
    }
    return std::nullopt;
}

}  // namespace

std::string_view proxy_scheme_name(ProxyScheme scheme) {
    for (const auto& s : SCHEMES)
        if (s.scheme == scheme)
            return s.name;
    return "http";
}

std::string ProxyServer::address() const {
    return fmt::format("{}://{}:{}", proxy_scheme_name(scheme), host, port);
}

ProxySetting parse_proxy_url(std::string_view value, std::string_view variable) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(ProxyError{fmt::format("{}: {}", variable, why)});
    };
    ProxyServer server;
    std::string_view rest = value;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        const std::string_view name = rest.substr(0, sep);
        const auto known = std::find_if(SCHEMES.begin(), SCHEMES.end(), [&](const SchemeName& s) {
            return ascii_iequals(s.name, name);
        });
        if (known == SCHEMES.end()) {
            // Only a plain scheme word is shown: the value may hold a password.
            if (is_scheme_word(name))
                return fail(fmt::format("unsupported proxy scheme \"{}\"", ascii_lower(name)));
            return fail("not a valid proxy URL");
        }
        server.scheme = known->scheme;
        rest = rest.substr(sep + 3);
    }
    // Any path, query or fragment is dropped before the user info is looked for.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Split at the last '@', so the host is whatever follows the last one.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = info.find(':');
        auto user = percent_decode(info.substr(0, colon));
        // User info with no ':' gives that user name and an empty password; the user is set even
        // when empty, as in "@proxy".
        auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                        : percent_decode(info.substr(colon + 1));
        if (!user || !password)
            return fail("the proxy URL's user name or password holds a NUL byte");
        server.user = std::move(*user);
        server.password = std::move(*password);
    }
    std::string_view port_text;
    // A bracketed host must hold a valid IPv6 address and is stored with its brackets; anything
    // after ']' must be ':' and a port.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        in6_addr unused{};
        if (close == std::string_view::npos || !parse_v6(rest.substr(1, close - 1), unused))
            return fail("not a valid proxy host");
        server.host = std::string(rest.substr(0, close + 1));
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return fail("not a valid proxy URL");
            port_text = after.substr(1);
        }
    } else {
        // An unbracketed host ends at the first ':', so a bare IPv6 address leaves an empty host
        // and is refused.
        const auto colon = rest.find(':');
        const auto host = rest.substr(0, colon);
        if (!is_reg_name(host))
            return fail("not a valid proxy host");
        server.host = std::string(host);
        if (colon != std::string_view::npos)
            port_text = rest.substr(colon + 1);
    }
    // No port, or a trailing ':' with nothing after it, takes the default: 443 for https and 1080
    // for every other scheme. Port 0 is refused.
    if (port_text.empty()) {
        server.port =
            server.scheme == ProxyScheme::https ? DEFAULT_HTTPS_PROXY_PORT : DEFAULT_PROXY_PORT;
    } else {
        const auto p = parse_number(port_text, 65535);
        if (!p || *p == 0)
            return fail("not a valid proxy port");
        server.port = static_cast<std::uint16_t>(*p);
    }
    return server;
}

ProxyEnv read_proxy_env(const std::function<std::optional<std::string>(const char*)>& lookup) {
    ProxyEnv env;
    // Never HTTP_PROXY: a CGI program gets it from the request's "Proxy:" header.
    env.http = setting_from(lookup, {"http_proxy"});
    // Each result is kept even when it is an error, so proxy_for_url can report it for the targets
    // it applies to.
    env.https = setting_from(lookup, {"https_proxy", "HTTPS_PROXY"});
    env.all = setting_from(lookup, {"all_proxy", "ALL_PROXY"});
    // no_proxy is only stored here and is parsed again on each no_proxy_matches call.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        auto value = lookup(name);
        if (value && !value->empty()) {
            env.no_proxy = std::move(*value);
            break;
        }
    }
    return env;
}

const ProxyEnv& process_proxy_env() {
    // A function-local static is initialized once, even when first calls come in concurrently, so
    // later changes to the environment are not seen.
    static const ProxyEnv env = read_proxy_env([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string(v);
    });
    return env;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    // An empty host or list never exempts. "*" counts only as the whole list; inside a longer list
    // it is an ordinary name entry.
    if (host.empty() || no_proxy.empty())
        return false;
    if (no_proxy == "*")
        return true;
    enum class Kind { name, v4, v6 } kind = Kind::name;
    in_addr v4{};
    in6_addr v6{};
    std::string_view name = host;
    // The host is classified once. A bracketed host, or one holding ':', must be valid IPv6, or
    // nothing is exempted. A dotted quad becomes IPv4, and anything else is a name with one
    // trailing dot dropped.
    if (host.starts_with('[')) {
        if (!host.ends_with(']') || !parse_v6(host.substr(1, host.size() - 2), v6))
            return false;
        kind = Kind::v6;
    } else if (host.find(':') != std::string_view::npos) {
        // A name cannot hold ':', so this is an IPv6 literal given without its brackets.
        if (!parse_v6(host, v6))
            return false;
        kind = Kind::v6;
    } else if (parse_v4(host, v4)) {
        kind = Kind::v4;
    } else if (name.ends_with('.')) {
        name.remove_suffix(1);
    }

    std::size_t pos = 0;
    while (pos < no_proxy.size()) {
        // Commas, spaces and tabs separate entries, and runs of them give empty entries that are
        // skipped: "localhost, .corp:8080" yields "localhost" and ".corp:8080".
        const auto end = no_proxy.find_first_of(", \t", pos);
        const auto entry = no_proxy.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? no_proxy.size() : end + 1;
        if (entry.empty())
            continue;
        const auto e = split_entry(entry);
        // An entry limited to a port is passed over for any other port before its pattern is
        // looked at.
        if (e.port && *e.port != port)
            continue;
        bool match = false;
        // No name is resolved: a name host is compared as text only, and an IP host only against
        // entries that parse as addresses or networks.
        switch (kind) {
            case Kind::name:
                match = name_matches(e.pattern, name);
                break;
            case Kind::v4:
                match = v4_in(v4, e.pattern);
                break;
            case Kind::v6:
                match = v6_in(v6, e.pattern);
                break;
        }
        if (match)
            return true;
    }
    return false;
}

ProxyChoice proxy_for_url(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                          std::uint16_t port) {
    const std::optional<ProxySetting>* own = nullptr;
    if (ascii_iequals(scheme, "http"))
        own = &env.http;
    else if (ascii_iequals(scheme, "https"))
        own = &env.https;
    else
        return std::nullopt;
    // The exemption comes first: an exempt host goes direct even when the proxy is unusable.
    if (no_proxy_matches(env.no_proxy, host, port))
        return std::nullopt;
    // A scheme variable that is set wins even when it failed to parse, so its error is returned
    // rather than falling back to all_proxy.
    const std::optional<ProxySetting>& setting = own->has_value() ? *own : env.all;
    if (!setting)
        return std::nullopt;
    // Three outcomes: nullopt means direct, an error carries the configured proxy's problem, and
    // otherwise the result is the parsed server.
    if (!*setting)
        return std::unexpected(setting->error());
    return std::optional<ProxyServer>(**setting);
}

}  // namespace vc
