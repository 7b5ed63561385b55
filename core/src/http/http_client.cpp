/*
 * Implements the HTTP client over a shared core holding the settings, executor, a pool of spare
 * easy handles and the multi driver. create runs curl's global init, makes the driver, tunes the
 * multi handle and wraps all of these in the core, so copies of a client share them. send builds
 * the request, starts an HttpTransfer and waits for its first message, the reply head. The
 * returned HttpResponse then owns the transfer and pulls body pieces with next_chunk, which
 * read_all and text build on. Dropping or overwriting an unfinished response abandons its
 * transfer.
 */
#include "http_client.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include <boost/asio/experimental/channel_error.hpp>

#include "easy_pool.hpp"
#include "multi_driver.hpp"
#include "request_builder.hpp"
#include "text.hpp"
#include "transfer.hpp"

namespace vc {

namespace detail {

// What every copy of one HttpClient shares. Transfers keep the driver and the pool alive.
struct HttpClientCore {
    HttpClientSettings settings;
    asio::any_io_executor executor;
    // Declared before the driver, so the multi handle is cleaned up before the spare handles.
    std::shared_ptr<EasyPool> pool;
    std::shared_ptr<MultiDriver> driver;
};

}  // namespace detail

namespace {

using detail::ErrorCode;

// These codes mean that the wait on the transfer was cancelled or its channel closed, not that the
// transfer itself failed.
bool is_cancel(const ErrorCode& ec) {
    return ec == asio::error::operation_aborted ||
           ec == asio::experimental::error::channel_cancelled ||
           ec == asio::experimental::error::channel_closed;
}

}  // namespace

void HttpRequest::set_bearer(std::string_view key) {
    add_header("authorization", "Bearer " + std::string(key));
}

bool HttpRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return ascii_iequals(h.first, name); });
}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
        // An unfinished transfer of the reply being replaced is given up first, just as the
        // destructor does.
        abandon();
        status_ = o.status_;
        headers_ = std::move(o.headers_);
        url_ = std::move(o.url_);
        transfer_ = std::move(o.transfer_);
        done_ = o.done_;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    abandon();
}

void HttpResponse::abandon() {
    // Moving transfer_ out leaves it null, so later reads report the body as abandoned; a finished
    // transfer needs no abandon call.
    if (auto t = std::move(transfer_); t && !done_)
        t->abandon();
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (ascii_iequals(n, name))
            return std::string_view(v);
    return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_chunk() {
    if (done_)
        co_return std::optional<std::string>{};
    if (!transfer_)
        co_return std::unexpected(HttpError{HttpErrorKind::body, "reply body already abandoned"});
    // The local copy keeps the transfer alive across the await even if abandon() clears transfer_
    // meanwhile.
    auto t = transfer_;
    // A waiting message is taken without starting another coroutine.
    auto got = t->try_take();
    if (!got) {
        auto wait = t->wait_take();
        got.emplace(co_await std::move(wait));
    }
    auto& [ec, piece] = *got;
    if (is_cancel(ec)) {
        // A cancelled receive leaves the channel unusable for buffered sends: give up the body.
        abandon();
        co_return std::unexpected(HttpError{
            HttpErrorKind::body, "reading the reply body from " + url_ + " was cancelled"});
    }
    t->taken();
    if (!ec)
        co_return std::optional<std::string>(std::move(piece));
    // Any error code ends the body: eof is a clean end, anything else returns the transfer's error
    // once, and later calls then see done_ and report the end.
    done_ = true;
    if (ec == asio::error::eof)
        co_return std::optional<std::string>{};
    co_return std::unexpected(t->error);
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_all() {
    std::string all;
    for (;;) {
        auto piece = co_await next_chunk();
        if (!piece)
            co_return std::unexpected(std::move(piece.error()));
        if (!*piece)
            break;
        // The first piece is moved in rather than copied; an error discards everything gathered so
        // far.
        if (all.empty())
            all = std::move(**piece);
        else
            all += **piece;
    }
    co_return all;
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::text() {
    auto bytes = co_await read_all();
    if (!bytes)
        co_return std::unexpected(std::move(bytes.error()));
    if (is_valid_utf8(*bytes))
        co_return std::move(*bytes);
    co_return utf8_lossy(*bytes);
}

HttpError HttpResponse::decode_error() const {
    return HttpError{HttpErrorKind::decode, "error decoding reply body from " + url_};
}

std::expected<HttpClient, HttpError> HttpClient::create(const asio::any_io_executor& ex,
                                                        HttpClientSettings settings) {
    install_tls_provider();
    auto driver =
        detail::MultiDriver::create(ex, settings.single_threaded, &detail::HttpTransfer::finished);
    if (!driver)
        return std::unexpected(
            HttpError{HttpErrorKind::request, "unable to create the HTTP client"});
    CURLM* m = driver->multi();
    // curl's default keeps four idle connections per running transfer, so a dip in load closes
    // connections that the next burst has to open again.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 512L);
    // A value of 0 leaves curl's per-host limit unset.
    if (settings.max_connections_per_host > 0)
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(settings.max_connections_per_host));
    HttpClient client;
    // Settings, executor, a new pool and the driver go into one shared core, so every copy of the
    // client uses the same ones.
    client.core_ = std::make_shared<detail::HttpClientCore>(detail::HttpClientCore{
        std::move(settings), ex, std::make_shared<detail::EasyPool>(), std::move(driver)});
    return client;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    const HttpRequest& request) const {
    // A default-constructed client has no core, so every send fails here as a request error.
    if (!core_)
        co_return std::unexpected(
            HttpError{HttpErrorKind::request, "no HTTP client for " + request.url});
    auto built = detail::build_request(request, core_->settings, *core_->pool);
    if (!built)
        co_return std::unexpected(std::move(built.error()));
    auto t = std::make_shared<detail::HttpTransfer>(std::move(*built), core_->driver, core_->pool,
                                                    core_->settings.read_timeout, core_->executor);
    // Started before the first take, which then waits for the reply head or a failure.
    t->start();

    // A waiting message is taken without starting another coroutine.
    auto got = t->try_take();
    if (!got) {
        auto wait = t->wait_take();
        got.emplace(co_await std::move(wait));
    }
    auto& [ec, piece] = *got;
    if (is_cancel(ec)) {
        // Cancelling the wait for the head gives up the transfer before reporting it.
        t->abandon();
        co_return std::unexpected(
            HttpError{HttpErrorKind::transfer, "request to " + t->url + " was cancelled"});
    }
    t->taken();
    if (ec)
        co_return std::unexpected(t->error);
    HttpResponse r;
    r.status_ = t->status;
    r.headers_ = std::move(t->headers);  // the strand no longer touches them once the head is out
    r.url_ = t->url;
    r.transfer_ = std::move(t);
    co_return r;
}

const HttpClientSettings& HttpClient::settings() const {
    // A client without a core reports default settings from one shared static.
    static const HttpClientSettings none;
    return core_ ? core_->settings : none;
}

void install_tls_provider() {
    static std::once_flag once;
    // call_once runs curl's global init once per process, even with concurrent callers.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace vc
