#include "transfer.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace vc::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Messages (reply head and body pieces) that may wait for the reader before curl is paused;
// one more slot is kept for the final message so it never has to wait.
constexpr std::size_t MAX_QUEUED = 8;

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_connect_code(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

}  // namespace

HttpTransfer::HttpTransfer(BuiltRequest request, std::shared_ptr<MultiDriver> d,
                           std::shared_ptr<EasyPool> p,
                           std::optional<std::chrono::milliseconds> timeout,
                           const asio::any_io_executor& ex)
    : pool(std::move(p)),
      driver(std::move(d)),
      url(std::move(request.url)),
      read_timeout(timeout),
      body(std::move(request.body)),
      curl_url(std::move(request.curl_url)),
      header_list(std::move(request.header_list)),
      easy(std::move(request.easy)),
      channel(ex, MAX_QUEUED + 1) {
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (read_timeout && request.with_body) {
        // Upload progress counts as activity, so a large body is not cut off as idle.
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    driver->watch_connections(e);
    if (read_timeout)
        read_timer.emplace(driver->strand());
}

void HttpTransfer::start() {
    // Runs inline when the strand is free and this is a runtime thread.
    asio::dispatch(driver->strand(), [t = shared_from_this()] { t->begin(); });
}

void HttpTransfer::abandon() {
    asio::post(driver->strand(), [t = shared_from_this()] {
        MultiDriver::Scope scope(*t->driver);
        t->detach();
    });
}

namespace {

// The oldest message: the channel's first, then the refused ones. overflow_mutex held.
std::optional<TransferMessage> take_locked(HttpTransfer& t) {
    std::optional<TransferMessage> got;
    t.channel.try_receive(
        [&](ErrorCode ec, std::string piece) { got.emplace(ec, std::move(piece)); });
    if (!got && !t.overflow.empty()) {
        got.emplace(std::move(t.overflow.front()));
        t.overflow.pop_front();
    }
    return got;
}

}  // namespace

std::optional<TransferMessage> HttpTransfer::try_take() {
    std::lock_guard lock(overflow_mutex);
    return take_locked(*this);
}

namespace {

// The next message, through the channel's queue when none is waiting yet.
template <class Token>
auto async_take(HttpTransfer& t, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::string)>(
        [&t](auto handler) {
            std::lock_guard lock(t.overflow_mutex);
            if (auto got = take_locked(t)) {
                auto ex = asio::get_associated_executor(handler, t.channel.get_executor());
                asio::post(ex, [h = std::move(handler), m = std::move(*got)]() mutable {
                    std::move(h)(m.first, std::move(m.second));
                });
                return;
            }
            // No send is refused while a receive waits, so nothing slips into the overflow.
            t.channel.async_receive(std::move(handler));
        },
        token);
}

}  // namespace

asio::awaitable<TransferMessage> HttpTransfer::wait_take() {
    auto taking = async_take(*this, asio::as_tuple(asio::use_awaitable));
    auto [ec, piece] = co_await std::move(taking);
    // A message that reached a task aborted meanwhile is not its to use.
    if (!ec && aborted(co_await asio::this_coro::cancellation_state))
        co_return TransferMessage{ErrorCode(asio::error::operation_aborted), std::string()};
    co_return TransferMessage{ec, std::move(piece)};
}

void HttpTransfer::taken() {
    queued.fetch_sub(1);
    if (pause_requested.load() && pause_requested.exchange(false))
        asio::post(driver->strand(), [t = shared_from_this()] { t->resume(); });
}

void HttpTransfer::finished(CURL* e, CURLcode rc) noexcept {
    HttpTransfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    if (raw && raw->self) {
        const auto keep = raw->self;  // complete() drops raw->self
        try {
            keep->complete(rc);
        } catch (...) {
            // Only memory can run out here; the reader would then wait for good.
            log_exception("HTTP client: cannot end a transfer", std::current_exception());
            std::abort();
        }
    }
}

void HttpTransfer::push(ErrorCode ec, std::string piece) {
    queued.fetch_add(1);
    std::lock_guard lock(overflow_mutex);
    // A refused send leaves its arguments untouched. Once one is refused the rest queue behind
    // it, so the reader sees them in order.
    if (overflow.empty() && channel.try_send(ec, std::move(piece)))
        return;
    overflow.emplace_back(ec, std::move(piece));
}

void HttpTransfer::begin() {
    MultiDriver::Scope scope(*driver);
    self = shared_from_this();
    last_activity = Clock::now();
    if (curl_multi_add_handle(driver->multi(), easy.get()) != CURLM_OK) {
        self.reset();
        error = HttpError{HttpErrorKind::request, "unable to start request for " + url};
        push(asio::error::fault, {});
        return;
    }
    in_multi = true;
    if (read_timer)
        arm_read_timer(last_activity + *read_timeout);
}

void HttpTransfer::detach() {
    if (!in_multi)
        return;
    curl_multi_remove_handle(driver->multi(), easy.get());
    in_multi = false;
    // Reset here, on the strand, rather than wherever the reader drops the last reference.
    pool->give_back(std::move(easy));
    if (read_timer)
        read_timer->cancel();
    self.reset();  // callers hold their own reference
}

void HttpTransfer::fail(HttpError err) {
    detach();
    error = std::move(err);
    push(asio::error::fault, {});
}

void HttpTransfer::resume() {
    if (!in_multi || !curl_paused)
        return;
    MultiDriver::Scope scope(*driver);
    curl_paused = false;
    last_activity = Clock::now();
    // May call on_write at once with what curl held back.
    curl_easy_pause(easy.get(), CURLPAUSE_CONT);
}

HttpError HttpTransfer::error_for(CURLcode rc) const {
    const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (is_connect_code(rc))
        return {HttpErrorKind::connect, fmt::format("error connecting to {}: {}", url, detail)};
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer == 0)
            return {HttpErrorKind::connect,
                    fmt::format("connect timed out for {}: {}", url, detail)};
        return {HttpErrorKind::timeout, fmt::format("request timed out for {}: {}", url, detail)};
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        return {HttpErrorKind::request, fmt::format("invalid request for {}: {}", url, detail)};
    if (head_sent)
        return {HttpErrorKind::body,
                fmt::format("error reading reply body from {}: {}", url, detail)};
    return {HttpErrorKind::transfer, fmt::format("error sending request to {}: {}", url, detail)};
}

void HttpTransfer::complete(CURLcode rc) {
    if (rc == CURLE_OK && head_sent) {
        detach();
        push(asio::error::eof, {});
        return;
    }
    HttpError err = rc == CURLE_OK ? HttpError{HttpErrorKind::transfer, "no reply head from " + url}
                                   : error_for(rc);
    fail(std::move(err));
}

void HttpTransfer::arm_read_timer(Clock::time_point deadline) {
    std::weak_ptr<HttpTransfer> weak = weak_from_this();
    read_timer->expires_at(deadline);
    read_timer->async_wait([weak](const ErrorCode& ec) {
        if (ec)
            return;
        if (auto t = weak.lock())
            t->on_read_timer();
    });
}

void HttpTransfer::on_read_timer() {
    if (!in_multi)
        return;
    MultiDriver::Scope scope(*driver);
    const auto limit = *read_timeout;
    const auto now = Clock::now();
    // A transfer paused for a slow reader is not idle; its clock restarts on resume.
    if (curl_paused) {
        arm_read_timer(now + limit);
        return;
    }
    if (now - last_activity < limit) {
        arm_read_timer(last_activity + limit);
        return;
    }
    const char* what = head_sent ? "reply body" : "reply";
    fail(HttpError{
        HttpErrorKind::timeout,
        fmt::format("read timed out for {}: no {} data for {} ms", url, what, limit.count())});
}

// curl's callbacks are C: an exception stops at their boundary and fails the transfer.
std::size_t HttpTransfer::on_header(char* p, std::size_t size, std::size_t n, void* ud) noexcept {
    try {
        return static_cast<HttpTransfer*>(ud)->header_line(std::string_view(p, size * n));
    } catch (...) {
        log_exception("HTTP client: reading a reply head failed", std::current_exception());
        return 0;
    }
}

std::size_t HttpTransfer::header_line(std::string_view line) {
    const std::size_t len = line.size();
    if (head_sent)
        return len;  // trailer fields are not passed on
    last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new head (after a 1xx or a proxy's) replaces what came before.
        headers.clear();
        status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i])))
                    return 0;
                code = code * 10 + static_cast<unsigned>(line[i] - '0');
            }
            status = static_cast<std::uint16_t>(code);
        }
        return len;
    }
    const std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
        if (status >= 200) {
            head_sent = true;
            push({}, {});
        }
        return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continues the previous value.
        if (!headers.empty()) {
            headers.back().second += ' ';
            headers.back().second += trimmed;
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return len;
    std::string name = ascii_lower(line.substr(0, colon));
    headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return len;
}

std::size_t HttpTransfer::on_write(char* p, std::size_t size, std::size_t n, void* ud) noexcept {
    try {
        return static_cast<HttpTransfer*>(ud)->body_piece(p, size * n);
    } catch (...) {
        log_exception("HTTP client: taking a reply body piece failed", std::current_exception());
        return 0;
    }
}

std::size_t HttpTransfer::body_piece(const char* p, std::size_t len) {
    if (queued.load() >= MAX_QUEUED) {
        // Flag first, then look again: either the reader sees the flag and resumes us, or we
        // see that it has made room.
        pause_requested.store(true);
        if (queued.load() >= MAX_QUEUED) {
            curl_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    last_activity = Clock::now();
    push({}, std::string(p, len));
    return len;
}

int HttpTransfer::on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t,
                              curl_off_t ulnow) noexcept {
    auto* t = static_cast<HttpTransfer*>(ud);
    if (ulnow != t->last_upload) {
        t->last_upload = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

}  // namespace vc::detail
