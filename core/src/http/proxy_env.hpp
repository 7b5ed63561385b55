#pragma once
// Which proxy a request goes through, decided once for both HTTP stacks (curl for the service
// calls, the relay's own forwarding) from the usual environment variables, so the two never
// disagree. curl is handed the decision and never reads the environment itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vc {

enum class ProxyScheme { http, https, socks4, socks4a, socks5, socks5h };

std::string_view proxy_scheme_name(ProxyScheme scheme);  // "http", "socks5h", ...

struct ProxyServer {
    ProxyScheme scheme = ProxyScheme::http;
    std::string host;  // as in a URL: an IPv6 literal keeps its brackets
    std::uint16_t port = 1080;
    // Present when the proxy URL had user info; both percent-decoded.
    std::optional<std::string> user;
    std::string password;

    // "scheme://host:port": what curl is given and what diagnostics show (no credentials).
    std::string address() const;
};

// Why a configured proxy cannot be used. The text names the variable, never its value, which
// may hold a password.
struct ProxyError {
    std::string text;
};

using ProxySetting = std::expected<ProxyServer, ProxyError>;

// The proxy variables as read once. An empty variable counts as unset.
struct ProxyEnv {
    std::optional<ProxySetting> http;   // http_proxy (lower case only, as curl reads it)
    std::optional<ProxySetting> https;  // https_proxy, else HTTPS_PROXY
    std::optional<ProxySetting> all;    // all_proxy, else ALL_PROXY
    std::string no_proxy;               // no_proxy, else NO_PROXY
};

// Reads the variables through `lookup` (nullopt: unset).
ProxyEnv read_proxy_env(const std::function<std::optional<std::string>(const char*)>& lookup);

// The process's own environment, read on the first call and kept for the life of the process.
const ProxyEnv& process_proxy_env();

// A proxy URL: "[scheme://][user[:password]@]host[:port][/...]". No scheme means http; the port
// defaults to 1080 (443 for https). `variable` names the source in the error text.
ProxySetting parse_proxy_url(std::string_view value, std::string_view variable);

// True when the no_proxy list exempts host:port. `host` is a name or an IP literal (IPv6 with or
// without brackets).
// "*" alone exempts every host; entries are separated by commas or blanks; "example.com" and
// ".example.com" match that name and every name under it; IP literal entries match addresses
// (IPv6 written bare or in brackets; a "/bits" suffix matches a network); an entry with
// ":port" matches that port only. Names compare case-insensitively, trailing dots ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The proxy for a request to scheme://host:port (host as no_proxy_matches takes it): none
// (nullopt), a server, or the reason the configured one cannot be used. Only http and https
// targets are ever proxied.
using ProxyChoice = std::expected<std::optional<ProxyServer>, ProxyError>;
ProxyChoice proxy_for_url(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                          std::uint16_t port);

}  // namespace vc
