/*
 * Turns an HttpRequest into a configured curl easy handle. build_request checks the method, URL,
 * scheme and headers in that order, picks the proxy through choose_proxy and builds curl's header
 * list. It then takes a handle from the pool and hands everything to set_options. curl keeps using
 * the URL handle and the header list it is given, so BuiltRequest owns both, and set_options runs
 * only after they have been moved into it.
 */
#include "request_builder.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "header_rules.hpp"
#include "proxy_env.hpp"
#include "text.hpp"

namespace vc::detail {

namespace {

// The tchar set of HTTP tokens. strchr also finds the terminating NUL, hence the explicit test,
// and the cast keeps negative char values away from isalnum.
bool is_tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// curl gets the proxy decision spelled out, so it never reads the environment itself: an empty
// proxy means none, an empty exemption list means no exemptions of its own.
void set_proxy(CURL* e, const std::optional<ProxyServer>& proxy) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (!proxy) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        return;
    }
    // curl copies string options, so the temporary returned by address() lives long enough.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy->address().c_str());
    // Credentials are set only when the proxy URL had user info; the password may be empty.
    if (proxy->user) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
}

void set_options(CURL* e, const HttpRequest& req, const BuiltRequest& built,
                 const HttpClientSettings& settings, const std::optional<ProxyServer>& proxy) {
    curl_easy_setopt(e, CURLOPT_CURLU, built.curl_url.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    set_proxy(e, proxy);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // HTTP/2 transfers that are paused and resumed often can stall in this curl (7.88), and
    // pausing is how a slow reader holds the sender back.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    // Without total_timeout no overall limit is set.
    if (settings.total_timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, built.header_list.get());
    // HEAD sends no body. A body goes out through POSTFIELDS with an explicit size, so NUL bytes
    // inside it do not end it. The method is overridden for anything but POST: a PUT with no body
    // sends an empty body labelled PUT. A bodiless request other than GET, such as DELETE, only
    // overrides the method.
    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (built.with_body) {
        // Static, so the pointer handed to curl stays valid after this function returns.
        static const char EMPTY[] = "";
        const char* data = built.body ? built.body->data() : EMPTY;
        const curl_off_t size = built.body ? static_cast<curl_off_t>(built.body->size()) : 0;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
        if (req.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

ProxyChoice choose_proxy(CURLU* url, const std::string& scheme,
                         const HttpClientSettings& settings) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return std::unexpected(ProxyError{"not a valid URL"});
    const std::string host_name = host;
    curl_free(host);
    if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return std::unexpected(ProxyError{"not a valid URL"});
    const auto port_number = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
    curl_free(port);
    const ProxyEnv& env = settings.proxy ? *settings.proxy : process_proxy_env();
    return proxy_for_url(env, scheme, host_name, port_number);
}

}  // namespace

std::expected<BuiltRequest, HttpError> build_request(const HttpRequest& req,
                                                     const HttpClientSettings& settings,
                                                     EasyPool& pool) {
    auto invalid = [&](std::string why) {
        return std::unexpected(HttpError{HttpErrorKind::request,
                                         fmt::format("invalid request for {}: {}", req.url, why)});
    };
    if (!is_token(req.method))
        return invalid("bad method");
    UrlPtr url(curl_url());
    if (!url)
        return invalid("out of memory");
    if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK)
        return invalid("not a valid URL");
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return invalid("not a valid URL");
    const std::string scheme_name = scheme;
    curl_free(scheme);
    if (scheme_name != "http" && scheme_name != "https")
        return invalid("only http and https URLs are supported");
    auto proxy = choose_proxy(url.get(), scheme_name, settings);
    if (!proxy)
        return invalid(proxy.error().text);

    bool has_ua = false, has_expect = false, has_type = false;
    curl_slist* list = nullptr;
    SlistPtr holder;
    std::string line;
    // The holder is re-pointed at the list head without freeing it, so nothing is freed twice.
    // When an append fails, the list built so far stays with holder and is freed with it.
    auto append = [&](const std::string& l) {
        curl_slist* next = curl_slist_append(list, l.c_str());
        if (!next)
            return false;
        list = next;
        holder.release();
        holder.reset(list);
        return true;
    };
    for (const auto& [name, value] : req.headers) {
        if (!is_token(name))
            return invalid("bad header name");
        // The name is safe to show (it is a token); the value never is.
        if (!is_header_value(value))
            return invalid(fmt::format("bad value for header {}", name));
        // A User-Agent, Expect or Content-Type set by the caller, matched case-insensitively,
        // suppresses the default added below.
        has_ua = has_ua || ascii_iequals(name, "user-agent");
        has_expect = has_expect || ascii_iequals(name, "expect");
        has_type = has_type || ascii_iequals(name, "content-type");
        // "Name;" is curl's way of sending a header with an empty value.
        line.assign(name);
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        if (!append(line))
            return invalid("out of memory");
    }
    if (!has_ua && !settings.user_agent.empty() && !append("User-Agent: " + settings.user_agent))
        return invalid("out of memory");
    // Without this curl waits for a 100 Continue before sending a body over 1 MiB.
    if (!has_expect && !append("Expect:"))
        return invalid("out of memory");

    BuiltRequest built;
    built.easy = pool.take();
    if (!built.easy)
        return invalid("out of memory");
    // A body is sent when one is given or the method usually carries one: a GET with a body sends
    // it, and a POST without one sends an empty body.
    built.with_body = (req.body && !req.body->empty()) || req.method == "POST" ||
                      req.method == "PUT" || req.method == "PATCH";
    // curl would label a body as a form otherwise.
    if (built.with_body && !has_type && !append("Content-Type:"))
        return invalid("out of memory");

    built.url = req.url;
    built.body = req.body;
    built.curl_url = std::move(url);
    built.header_list = std::move(holder);
    // Called last, after the URL, header list and body are in built, so the options point at what
    // built holds.
    set_options(built.easy.get(), req, built, settings, *proxy);
    return built;
}

}  // namespace vc::detail
