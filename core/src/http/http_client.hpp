#pragma once
// Asynchronous HTTP client on libcurl's multi interface, driven by the runtime's sockets and
// timers. One HttpClient (and every copy of it) is one connection pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy_env.hpp"

namespace vc {

namespace asio = boost::asio;

// Header fields in order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientSettings {
    std::string user_agent;  // sent when a request has no User-Agent; empty sends curl's none
    std::chrono::milliseconds connect_timeout{15'000};       // name lookup, TCP and TLS handshake
    std::optional<std::chrono::milliseconds> total_timeout;  // whole request; none when empty
    // Longest wait for data (reply head or more body); restarts whenever data arrives and
    // does not run while the reader is slow to take the body.
    std::optional<std::chrono::milliseconds> read_timeout;
    std::chrono::seconds pool_idle_timeout{90};  // idle pooled connections are not reused after
    std::size_t max_connections_per_host = 0;    // 0: no limit
    // The executor runs on one thread only, so the client's work needs no strand of its own.
    bool single_threaded = false;
    // Proxy variables; none: the process's environment (process_proxy_env).
    std::optional<ProxyEnv> proxy;
};

enum class HttpErrorKind {
    request,   // not built: bad URL, header name or value
    connect,   // name lookup, connection, TLS handshake or connect time-out
    timeout,   // read or total time-out
    transfer,  // sending the request or reading the reply head failed after connecting
    body,      // the reply body broke off
    decode,    // the body is not what the caller expected (made by callers)
};

// A failure: a short text naming the step and the URL. Header values never appear in it.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::transfer;
    std::string text;

    bool is_connect() const { return kind == HttpErrorKind::connect; }
};

// A complete request. Copies share the body bytes, so a copy for re-sending is cheap.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::shared_ptr<const std::string> body;  // null: no body

    void set_body(std::string bytes) {
        body = std::make_shared<const std::string>(std::move(bytes));
    }
    void add_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    // "authorization: Bearer <key>". No header value is ever part of a diagnostic.
    void set_bearer(std::string_view key);
    bool has_header(std::string_view name) const;  // case-insensitive
};

namespace detail {
struct HttpTransfer;
struct HttpClientCore;
}  // namespace detail

// A reply whose head has arrived. The body is read either piece by piece or whole; while the
// reader does not take pieces the transfer is paused. Dropping the reply, or cancelling a
// read of it, abandons the body.
class HttpResponse {
public:
    HttpResponse() = default;
    HttpResponse(HttpResponse&&) noexcept = default;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }  // names in lower case, as received
    std::optional<std::string_view> header(std::string_view name) const;  // first value
    const std::string& url() const { return url_; }

    // The next piece of the body, or nullopt at its end. Safe from any coroutine, one at a time.
    asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
    asio::awaitable<std::expected<std::string, HttpError>> read_all();
    asio::awaitable<std::expected<std::string, HttpError>> text();  // invalid UTF-8 replaced

    // The failure to report when the body is not what the caller can decode.
    HttpError decode_error() const;

private:
    friend class HttpClient;
    void abandon();

    std::uint16_t status_ = 0;
    HttpHeaders headers_;
    std::string url_;
    std::shared_ptr<detail::HttpTransfer> transfer_;
    bool done_ = false;
};

// The TLS layer's process-wide set-up (curl's global init); safe to call from any thread, any
// number of times.
void install_tls_provider();

// Copyable handle on one connection pool. Must not outlive the executor's io_context.
class HttpClient {
public:
    HttpClient() = default;  // sends nothing: every request fails as not built

    // Installs the TLS provider (curl's global init) first. Proxies follow proxy_for_url over
    // the settings' proxy variables, certificates come from the system store.
    static std::expected<HttpClient, HttpError> create(const asio::any_io_executor& ex,
                                                       HttpClientSettings settings);

    // Completes when the reply head has arrived (any status) or the request failed.
    asio::awaitable<std::expected<HttpResponse, HttpError>> send(const HttpRequest& request) const;

    const HttpClientSettings& settings() const;

private:
    std::shared_ptr<detail::HttpClientCore> core_;
};

}  // namespace vc
