/*
 * Splits the service's base URL into the parts the relay's connections use, parsing it with
 * Boost.URL. Anything but an http or https URL with a host and no query or fragment is refused.
 * Every refusal is one message naming the URL and the reason.
 */
#include "upstream_url.hpp"

#include <fmt/core.h>
#include <boost/url/parse.hpp>

#include "text.hpp"

namespace vc::relay_detail {

std::expected<UpstreamBase, std::string> parse_upstream(std::string_view url) {
    auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid request for {}: {}", url, why));
    };
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return bad("not a valid URL");
    const auto& u = *parsed;
    UpstreamBase out;
    if (ascii_iequals(u.scheme(), "https")) {
        out.tls = true;
    } else if (!ascii_iequals(u.scheme(), "http")) {
        return bad("only http and https URLs are supported");
    }
    if (!u.has_authority() || u.encoded_host().empty())
        return bad("not a valid URL");
    if (u.has_query() || u.has_fragment())
        return bad("not a valid URL");
    std::string default_port = out.tls ? "443" : "80";
    // IPv6 hosts lose their brackets here ("[::1]" gives "::1"), while host_field below keeps the
    // encoded form with them.
    out.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address())
                                                             : std::string(u.host());
    out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    // As curl writes it: the port only when it is not the scheme's own.
    out.host_field = std::string(u.encoded_host());
    if (out.port != default_port)
        out.host_field += ":" + out.port;
    out.path = strip_trailing_slashes(u.encoded_path());
    return out;
}

}  // namespace vc::relay_detail
