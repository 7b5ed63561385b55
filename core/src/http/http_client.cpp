#include "http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text.hpp"

namespace vc {

namespace {

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Channel = asio::experimental::concurrent_channel<void(ErrorCode, std::string)>;
// A strand, or the plain executor when that runs on one thread only.
using Strand = asio::any_io_executor;

// Messages (reply head and body pieces) that may wait for the reader before curl is paused;
// one more slot is kept for the final message so it never has to wait.
constexpr std::size_t MAX_QUEUED = 8;

// Easy handles kept for reuse; more than this are freed.
constexpr std::size_t MAX_SPARE_HANDLES = 64;

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Control characters other than tab, and DEL, cannot travel in a header value.
bool is_header_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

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

namespace detail {

// One watched socket of curl's. Its descriptor never owns the fd: curl opens and closes it.
struct SocketWatch {
    SocketWatch(const Strand& strand, curl_socket_t fd) : desc(strand, fd), fd(fd) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

struct HttpTransfer {
    HttpTransfer(std::shared_ptr<HttpClientCore> c, std::string u, const asio::any_io_executor& ex)
        : core(std::move(c)), url(std::move(u)), channel(ex, MAX_QUEUED + 1) {}

    std::shared_ptr<HttpClientCore> core;
    std::string url;
    // Members curl points into; declared before the easy handle so they outlive it.
    std::shared_ptr<const std::string> body;
    UrlPtr curl_url;
    SlistPtr header_list;
    char errbuf[CURL_ERROR_SIZE] = {};
    EasyPtr easy;

    Channel channel;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> pause_requested{false};  // set on the strand, taken by the reader

    // Written on the strand; the reader sees them after the message that follows them.
    std::uint16_t status = 0;
    HttpHeaders headers;
    HttpError error;

    // Strand only.
    std::shared_ptr<HttpTransfer> self;  // keeps the transfer alive while curl has it
    bool in_multi = false;
    bool curl_paused = false;
    bool head_sent = false;
    std::optional<asio::steady_timer> read_timer;
    Clock::time_point last_activity{};
    curl_off_t last_upload = 0;

    void push(ErrorCode ec, std::string piece) {
        queued.fetch_add(1);
        channel.try_send(ec, std::move(piece));
    }
};

struct HttpClientCore : std::enable_shared_from_this<HttpClientCore> {
    HttpClientCore(const asio::any_io_executor& ex, HttpClientSettings s)
        : settings(std::move(s)),
          executor(ex),
          strand(settings.single_threaded ? ex : Strand(asio::make_strand(ex))),
          timer(strand) {}

    ~HttpClientCore() {
        for (auto& [fd, w] : sockets) {
            w->removed = true;
            w->desc.release();
        }
        sockets.clear();
        closing = true;
        if (multi) {
            curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, nullptr);
            // Closes the pooled connections through on_close while the members still live.
            multi.reset();
        }
    }

    HttpClientSettings settings;
    asio::any_io_executor executor;
    Strand strand;
    MultiPtr multi;
    asio::steady_timer timer;
    bool timer_armed = false;
    Clock::time_point timer_deadline{};
    std::uint64_t timer_generation = 0;
    // Depth of our own calls into curl; curl's "run now" requests made inside them are
    // served when the outermost one returns instead of by a round trip through the queue.
    int depth = 0;
    bool run_now = false;

    struct Scope {
        explicit Scope(HttpClientCore& c) : core(c) { ++core.depth; }
        ~Scope() {
            if (--core.depth == 0)
                core.settle();
        }
        HttpClientCore& core;
    };
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
    // Connection sockets we opened and curl closes through on_close: their watches stay
    // registered while the connection sits idle in the pool.
    std::unordered_set<curl_socket_t> owned;
    bool closing = false;

    // Spare easy handles, already reset. Taken by senders on any thread.
    std::mutex spare_lock;
    std::vector<EasyPtr> spare;
    EasyPtr take_easy();
    void give_back(EasyPtr e);

    std::expected<std::shared_ptr<HttpTransfer>, HttpError> prepare(const HttpRequest& req);

    // Everything below runs on the strand.
    void start(const std::shared_ptr<HttpTransfer>& t);
    void abandon(const std::shared_ptr<HttpTransfer>& t);
    void resume(const std::shared_ptr<HttpTransfer>& t);
    void socket_action(curl_socket_t s, int mask);
    void settle();
    void drain_messages();
    void complete(const std::shared_ptr<HttpTransfer>& t, CURLcode rc);
    void fail(const std::shared_ptr<HttpTransfer>& t, HttpError err);
    void detach(const std::shared_ptr<HttpTransfer>& t);
    void arm(const std::shared_ptr<SocketWatch>& w);
    void arm_read_timer(const std::shared_ptr<HttpTransfer>& t, Clock::time_point deadline);
    void on_read_timer(const std::shared_ptr<HttpTransfer>& t);
    HttpError error_for(const HttpTransfer& t, CURLcode rc) const;

    static int on_socket(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
    static int on_timer(CURLM* m, long timeout_ms, void* userp);
    static std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud);
    static std::size_t on_write(char* p, std::size_t size, std::size_t n, void* ud);
    static int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
    static curl_socket_t on_open(void* ud, curlsocktype purpose, curl_sockaddr* address);
    static int on_close(void* ud, curl_socket_t fd);
};

EasyPtr HttpClientCore::take_easy() {
    {
        std::lock_guard lock(spare_lock);
        if (!spare.empty()) {
            EasyPtr e = std::move(spare.back());
            spare.pop_back();
            return e;
        }
    }
    return EasyPtr(curl_easy_init());
}

void HttpClientCore::give_back(EasyPtr e) {
    // Forgets every option, so nothing points into the finished transfer any more.
    curl_easy_reset(e.get());
    std::lock_guard lock(spare_lock);
    if (spare.size() < MAX_SPARE_HANDLES)
        spare.push_back(std::move(e));
}

std::expected<std::shared_ptr<HttpTransfer>, HttpError> HttpClientCore::prepare(
    const HttpRequest& req) {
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
    const bool http = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    curl_free(scheme);
    if (!http)
        return invalid("only http and https URLs are supported");

    bool has_ua = false, has_expect = false, has_type = false;
    curl_slist* list = nullptr;
    SlistPtr holder;
    std::string line;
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
        has_ua = has_ua || iequals(name, "user-agent");
        has_expect = has_expect || iequals(name, "expect");
        has_type = has_type || iequals(name, "content-type");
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

    auto t = std::make_shared<HttpTransfer>(shared_from_this(), req.url, executor);
    t->easy = take_easy();
    if (!t->easy)
        return invalid("out of memory");
    CURL* e = t->easy.get();

    const bool head = req.method == "HEAD";
    const bool with_body = (req.body && !req.body->empty()) || req.method == "POST" ||
                           req.method == "PUT" || req.method == "PATCH";
    // curl would label a body as a form otherwise.
    if (with_body && !has_type && !append("Content-Type:"))
        return invalid("out of memory");

    t->curl_url = std::move(url);
    t->header_list = std::move(holder);
    t->body = req.body;

    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_CURLU, t->curl_url.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpClientCore::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpClientCore::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClientCore::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClientCore::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // HTTP/2 transfers that are paused and resumed often can stall in this curl (7.88), and
    // pausing is how a slow reader holds the sender back.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    if (settings.total_timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.get());
    if (head) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
        static const char EMPTY[] = "";
        const char* data = t->body ? t->body->data() : EMPTY;
        const curl_off_t size = t->body ? static_cast<curl_off_t>(t->body->size()) : 0;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
        if (req.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (settings.read_timeout && with_body) {
        // Upload progress counts as activity, so a large body is not cut off as idle.
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpClientCore::on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    if (settings.read_timeout)
        t->read_timer.emplace(strand);
    return t;
}

void HttpClientCore::start(const std::shared_ptr<HttpTransfer>& t) {
    Scope scope(*this);
    t->self = t;
    t->last_activity = Clock::now();
    if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK) {
        t->self.reset();
        t->error = HttpError{HttpErrorKind::request, "unable to start request for " + t->url};
        t->push(asio::error::fault, {});
        return;
    }
    t->in_multi = true;
    if (t->read_timer)
        arm_read_timer(t, t->last_activity + *settings.read_timeout);
}

void HttpClientCore::detach(const std::shared_ptr<HttpTransfer>& t) {
    if (!t->in_multi)
        return;
    curl_multi_remove_handle(multi.get(), t->easy.get());
    t->in_multi = false;
    // Reset here, on the strand, rather than wherever the reader drops the last reference.
    give_back(std::move(t->easy));
    if (t->read_timer)
        t->read_timer->cancel();
    t->self.reset();  // callers hold their own reference
}

void HttpClientCore::abandon(const std::shared_ptr<HttpTransfer>& t) {
    Scope scope(*this);
    detach(t);
}

void HttpClientCore::fail(const std::shared_ptr<HttpTransfer>& t, HttpError err) {
    detach(t);
    t->error = std::move(err);
    t->push(asio::error::fault, {});
}

void HttpClientCore::resume(const std::shared_ptr<HttpTransfer>& t) {
    if (!t->in_multi || !t->curl_paused)
        return;
    Scope scope(*this);
    t->curl_paused = false;
    t->last_activity = Clock::now();
    // May call on_write at once with what curl held back.
    curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
}

void HttpClientCore::socket_action(curl_socket_t s, int mask) {
    Scope scope(*this);
    int running = 0;
    curl_multi_socket_action(multi.get(), s, mask, &running);
}

void HttpClientCore::settle() {
    ++depth;
    for (;;) {
        drain_messages();
        if (!run_now)
            break;
        run_now = false;
        int running = 0;
        curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    --depth;
}

void HttpClientCore::drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        // The message dies with remove_handle: copy what we need first.
        CURL* e = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        HttpTransfer* raw = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
        if (raw && raw->self) {
            const auto keep = raw->self;  // complete() drops raw->self
            complete(keep, rc);
        }
    }
}

HttpError HttpClientCore::error_for(const HttpTransfer& t, CURLcode rc) const {
    const std::string detail = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
    if (is_connect_code(rc))
        return {HttpErrorKind::connect, fmt::format("error connecting to {}: {}", t.url, detail)};
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer == 0)
            return {HttpErrorKind::connect,
                    fmt::format("connect timed out for {}: {}", t.url, detail)};
        return {HttpErrorKind::timeout, fmt::format("request timed out for {}: {}", t.url, detail)};
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        return {HttpErrorKind::request, fmt::format("invalid request for {}: {}", t.url, detail)};
    if (t.head_sent)
        return {HttpErrorKind::body,
                fmt::format("error reading reply body from {}: {}", t.url, detail)};
    return {HttpErrorKind::transfer, fmt::format("error sending request to {}: {}", t.url, detail)};
}

void HttpClientCore::complete(const std::shared_ptr<HttpTransfer>& t, CURLcode rc) {
    if (rc == CURLE_OK && t->head_sent) {
        detach(t);
        t->push(asio::error::eof, {});
        return;
    }
    HttpError err = rc == CURLE_OK
                        ? HttpError{HttpErrorKind::transfer, "no reply head from " + t->url}
                        : error_for(*t, rc);
    fail(t, std::move(err));
}

void HttpClientCore::arm(const std::shared_ptr<SocketWatch>& w) {
    std::weak_ptr<HttpClientCore> weak = weak_from_this();
    auto wait = [&](asio::posix::stream_descriptor::wait_type type, int dir) {
        w->desc.async_wait(type, [weak, w, dir](const ErrorCode& ec) {
            (dir == CURL_POLL_IN ? w->reading : w->writing) = false;
            auto core = weak.lock();
            if (!core || ec || w->removed || !(w->want & dir))
                return;
            core->socket_action(w->fd, dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            // Re-armed after curl has read or written, so the wait does not fire at once
            // for readiness curl just used up.
            if (!w->removed)
                core->arm(w);
        });
    };
    if ((w->want & CURL_POLL_IN) && !w->reading) {
        w->reading = true;
        wait(asio::posix::stream_descriptor::wait_read, CURL_POLL_IN);
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
        w->writing = true;
        wait(asio::posix::stream_descriptor::wait_write, CURL_POLL_OUT);
    }
}

int HttpClientCore::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* core = static_cast<HttpClientCore*>(userp);
    auto it = core->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it != core->sockets.end() && core->owned.contains(s)) {
            // Idle in the pool: keep the registration for the next transfer; on_close ends it.
            it->second->want = 0;
        } else if (it != core->sockets.end()) {
            it->second->removed = true;
            // Cancels its waits and leaves the fd open: it is curl's.
            it->second->desc.release();
            core->sockets.erase(it);
        }
        return 0;
    }
    std::shared_ptr<SocketWatch> w;
    if (it != core->sockets.end()) {
        w = it->second;
    } else {
        try {
            w = std::make_shared<SocketWatch>(core->strand, s);
        } catch (const std::exception&) {
            return -1;
        }
        core->sockets.emplace(s, w);
    }
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    core->arm(w);
    return 0;
}

curl_socket_t HttpClientCore::on_open(void* ud, curlsocktype, curl_sockaddr* address) {
    auto* core = static_cast<HttpClientCore*>(ud);
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        try {
            core->owned.insert(fd);
        } catch (const std::exception&) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
    }
    return fd;
}

int HttpClientCore::on_close(void* ud, curl_socket_t fd) {
    auto* core = static_cast<HttpClientCore*>(ud);
    if (!core->closing) {
        core->owned.erase(fd);
        if (auto it = core->sockets.find(fd); it != core->sockets.end()) {
            it->second->removed = true;
            it->second->desc.release();
            core->sockets.erase(it);
        }
    }
    return ::close(fd);
}

int HttpClientCore::on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<HttpClientCore*>(userp);
    // A timer left armed when curl cancels it only makes one spare call into curl.
    if (timeout_ms < 0)
        return 0;
    std::weak_ptr<HttpClientCore> weak = core->weak_from_this();
    if (timeout_ms == 0) {
        core->run_now = true;
        if (core->depth > 0)
            return 0;
        asio::post(core->strand, [weak] {
            auto c = weak.lock();
            if (c && c->run_now) {
                c->run_now = false;
                c->socket_action(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // An earlier deadline already armed does no harm: curl just asks again.
    if (core->timer_armed && core->timer_deadline <= deadline)
        return 0;
    core->timer_armed = true;
    core->timer_deadline = deadline;
    const auto generation = ++core->timer_generation;
    core->timer.expires_at(deadline);
    core->timer.async_wait([weak, generation](const ErrorCode& ec) {
        auto c = weak.lock();
        if (!c || ec == asio::error::operation_aborted || generation != c->timer_generation)
            return;
        c->timer_armed = false;
        c->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

std::size_t HttpClientCore::on_header(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    const std::size_t len = size * n;
    if (t->head_sent)
        return len;  // trailer fields are not passed on
    t->last_activity = Clock::now();
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
        // A new head (after a 1xx or a proxy's) replaces what came before.
        t->headers.clear();
        t->status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i])))
                    return 0;
                code = code * 10 + static_cast<unsigned>(line[i] - '0');
            }
            t->status = static_cast<std::uint16_t>(code);
        }
        return len;
    }
    const std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
        if (t->status >= 200) {
            t->head_sent = true;
            t->push({}, {});
        }
        return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continues the previous value.
        if (!t->headers.empty()) {
            t->headers.back().second += ' ';
            t->headers.back().second += trimmed;
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return len;
    std::string name = ascii_lower(line.substr(0, colon));
    t->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return len;
}

std::size_t HttpClientCore::on_write(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<HttpTransfer*>(ud);
    const std::size_t len = size * n;
    if (t->queued.load() >= MAX_QUEUED) {
        // Flag first, then look again: either the reader sees the flag and resumes us, or we
        // see that it has made room.
        t->pause_requested.store(true);
        if (t->queued.load() >= MAX_QUEUED) {
            t->curl_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    t->last_activity = Clock::now();
    t->push({}, std::string(p, len));
    return len;
}

int HttpClientCore::on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<HttpTransfer*>(ud);
    if (ulnow != t->last_upload) {
        t->last_upload = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

void HttpClientCore::arm_read_timer(const std::shared_ptr<HttpTransfer>& t,
                                    Clock::time_point deadline) {
    std::weak_ptr<HttpTransfer> weak = t;
    t->read_timer->expires_at(deadline);
    t->read_timer->async_wait([weak](const ErrorCode& ec) {
        if (ec)
            return;
        if (auto tr = weak.lock())
            tr->core->on_read_timer(tr);
    });
}

void HttpClientCore::on_read_timer(const std::shared_ptr<HttpTransfer>& t) {
    if (!t->in_multi)
        return;
    Scope scope(*this);
    const auto limit = *settings.read_timeout;
    const auto now = Clock::now();
    // A transfer paused for a slow reader is not idle; its clock restarts on resume.
    if (t->curl_paused) {
        arm_read_timer(t, now + limit);
        return;
    }
    if (now - t->last_activity < limit) {
        arm_read_timer(t, t->last_activity + limit);
        return;
    }
    const char* what = t->head_sent ? "reply body" : "reply";
    fail(t, HttpError{HttpErrorKind::timeout,
                      fmt::format("read timed out for {}: no {} data for {} ms", t->url, what,
                                  limit.count())});
}

}  // namespace detail

namespace {

// After the reader took a message: count it and resume a transfer paused for lack of room.
void taken(const std::shared_ptr<detail::HttpTransfer>& t) {
    t->queued.fetch_sub(1);
    if (t->pause_requested.load() && t->pause_requested.exchange(false))
        asio::post(t->core->strand, [t] { t->core->resume(t); });
}

using Message = std::pair<ErrorCode, std::string>;

// Takes a waiting message without a trip through the executor's queue.
std::optional<Message> try_take(Channel& ch) {
    std::optional<Message> got;
    ch.try_receive([&](ErrorCode ec, std::string piece) { got.emplace(ec, std::move(piece)); });
    return got;
}

asio::awaitable<Message> wait_take(Channel& ch) {
    auto [ec, piece] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Message{ec, std::move(piece)};
}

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
                       [&](const auto& h) { return iequals(h.first, name); });
}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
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
    if (auto t = std::move(transfer_); t && !done_)
        asio::post(t->core->strand, [t] { t->core->abandon(t); });
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (iequals(n, name))
            return std::string_view(v);
    return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_chunk() {
    if (done_)
        co_return std::optional<std::string>{};
    if (!transfer_)
        co_return std::unexpected(HttpError{HttpErrorKind::body, "reply body already abandoned"});
    auto t = transfer_;
    // A waiting message is taken without starting another coroutine.
    auto got = try_take(t->channel);
    if (!got) {
        auto wait = wait_take(t->channel);
        got.emplace(co_await std::move(wait));
    }
    auto& [ec, piece] = *got;
    if (is_cancel(ec)) {
        // A cancelled receive leaves the channel unusable for buffered sends: give up the body.
        abandon();
        co_return std::unexpected(HttpError{
            HttpErrorKind::body, "reading the reply body from " + url_ + " was cancelled"});
    }
    taken(t);
    if (!ec)
        co_return std::optional<std::string>(std::move(piece));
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
    auto core = std::make_shared<detail::HttpClientCore>(ex, std::move(settings));
    core->multi.reset(curl_multi_init());
    if (!core->multi)
        return std::unexpected(
            HttpError{HttpErrorKind::request, "unable to create the HTTP client"});
    CURLM* m = core->multi.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &detail::HttpClientCore::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, core.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &detail::HttpClientCore::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, core.get());
    // curl's default keeps four idle connections per running transfer, so a dip in load closes
    // connections that the next burst has to open again.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 512L);
    if (core->settings.max_connections_per_host > 0)
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(core->settings.max_connections_per_host));
    HttpClient client;
    client.core_ = std::move(core);
    return client;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    const HttpRequest& request) const {
    if (!core_)
        co_return std::unexpected(
            HttpError{HttpErrorKind::request, "no HTTP client for " + request.url});
    auto prepared = core_->prepare(request);
    if (!prepared)
        co_return std::unexpected(std::move(prepared.error()));
    auto t = std::move(*prepared);
    // Runs inline when the strand is free and this is a runtime thread.
    asio::dispatch(core_->strand, [t] { t->core->start(t); });

    // A waiting message is taken without starting another coroutine.
    auto got = try_take(t->channel);
    if (!got) {
        auto wait = wait_take(t->channel);
        got.emplace(co_await std::move(wait));
    }
    auto& [ec, piece] = *got;
    if (is_cancel(ec)) {
        asio::post(core_->strand, [t] { t->core->abandon(t); });
        co_return std::unexpected(
            HttpError{HttpErrorKind::transfer, "request to " + t->url + " was cancelled"});
    }
    taken(t);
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
    static const HttpClientSettings none;
    return core_ ? core_->settings : none;
}

void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace vc
