#pragma once
// The service's base URL as the relay's connections use it.

#include <expected>
#include <string>
#include <string_view>

namespace vc::relay_detail {

// The service's base URL, taken apart once.
struct UpstreamBase {
    bool tls = false;
    std::string host;        // name or address, IPv6 without brackets
    std::string port;        // always set
    std::string host_field;  // the "host" header's value
    std::string path;        // prefix of every forwarded target, no trailing "/"
};

// The client's text when the URL is not an http or https URL it can use.
std::expected<UpstreamBase, std::string> parse_upstream(std::string_view url);

}  // namespace vc::relay_detail
