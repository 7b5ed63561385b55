#include "multi_driver.hpp"

#include <exception>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "error.hpp"

namespace vc::detail {

namespace {

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

}  // namespace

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

std::shared_ptr<MultiDriver> MultiDriver::create(const asio::any_io_executor& ex,
                                                 bool single_threaded, DoneHandler on_done) {
    auto driver = std::make_shared<MultiDriver>(ex, single_threaded, on_done);
    driver->multi_.reset(curl_multi_init());
    if (!driver->multi_)
        return nullptr;
    CURLM* m = driver->multi_.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &MultiDriver::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, driver.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &MultiDriver::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, driver.get());
    return driver;
}

MultiDriver::MultiDriver(const asio::any_io_executor& ex, bool single_threaded, DoneHandler on_done)
    : strand_(single_threaded ? ex : Strand(asio::make_strand(ex))),
      on_done_(on_done),
      timer_(strand_) {}

MultiDriver::~MultiDriver() {
    for (auto& [fd, w] : sockets_) {
        w->removed = true;
        w->desc.release();
    }
    sockets_.clear();
    closing_ = true;
    if (multi_) {
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, nullptr);
        // Closes the pooled connections through on_close while the members still live.
        multi_.reset();
    }
}

void MultiDriver::watch_connections(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &MultiDriver::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiDriver::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void MultiDriver::socket_action(curl_socket_t s, int mask) {
    Scope scope(*this);
    int running = 0;
    curl_multi_socket_action(multi_.get(), s, mask, &running);
}

void MultiDriver::settle() {
    ++depth_;
    for (;;) {
        drain_messages();
        if (!run_now_)
            break;
        run_now_ = false;
        int running = 0;
        curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    --depth_;
}

void MultiDriver::drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        // The message dies with remove_handle: copy what we need first.
        CURL* e = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        on_done_(e, rc);
    }
}

void MultiDriver::arm(const std::shared_ptr<SocketWatch>& w) {
    std::weak_ptr<MultiDriver> weak = weak_from_this();
    auto wait = [&](asio::posix::stream_descriptor::wait_type type, int dir) {
        w->desc.async_wait(type, [weak, w, dir](const ErrorCode& ec) {
            (dir == CURL_POLL_IN ? w->reading : w->writing) = false;
            auto driver = weak.lock();
            if (!driver || ec || w->removed || !(w->want & dir))
                return;
            driver->socket_action(w->fd, dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            // Re-armed after curl has read or written, so the wait does not fire at once
            // for readiness curl just used up.
            if (!w->removed)
                driver->arm(w);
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

// curl's callbacks are C: an exception stops at their boundary, and curl fails what it was
// doing.
int MultiDriver::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept {
    try {
        return static_cast<MultiDriver*>(userp)->socket_changed(s, what);
    } catch (...) {
        log_exception("HTTP client: watching a socket failed", std::current_exception());
        return -1;
    }
}

int MultiDriver::socket_changed(curl_socket_t s, int what) {
    auto it = sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets_.end() && owned_.contains(s)) {
            // Idle in the pool: keep the registration for the next transfer; on_close ends it.
            it->second->want = 0;
        } else if (it != sockets_.end()) {
            it->second->removed = true;
            // Cancels its waits and leaves the fd open: it is curl's.
            it->second->desc.release();
            sockets_.erase(it);
        }
        return 0;
    }
    std::shared_ptr<SocketWatch> w;
    if (it != sockets_.end()) {
        w = it->second;
    } else {
        w = std::make_shared<SocketWatch>(strand_, s);
        sockets_.emplace(s, w);
    }
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    arm(w);
    return 0;
}

curl_socket_t MultiDriver::on_open(void* ud, curlsocktype, curl_sockaddr* address) noexcept {
    auto* driver = static_cast<MultiDriver*>(ud);
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        try {
            driver->owned_.insert(fd);
        } catch (...) {
            log_exception("HTTP client: keeping a new connection failed", std::current_exception());
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
    }
    return fd;
}

int MultiDriver::on_close(void* ud, curl_socket_t fd) noexcept {
    auto* driver = static_cast<MultiDriver*>(ud);
    if (!driver->closing_) {
        driver->owned_.erase(fd);
        if (auto it = driver->sockets_.find(fd); it != driver->sockets_.end()) {
            it->second->removed = true;
            try {
                it->second->desc.release();
            } catch (...) {
                // The watch goes all the same; the fd is closed below either way.
                log_exception("HTTP client: letting go of a socket failed",
                              std::current_exception());
            }
            driver->sockets_.erase(it);
        }
    }
    return ::close(fd);
}

int MultiDriver::on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
    try {
        static_cast<MultiDriver*>(userp)->timer_changed(timeout_ms);
        return 0;
    } catch (...) {
        log_exception("HTTP client: arming curl's timer failed", std::current_exception());
        return -1;
    }
}

void MultiDriver::timer_changed(long timeout_ms) {
    // A timer left armed when curl cancels it only makes one spare call into curl.
    if (timeout_ms < 0)
        return;
    std::weak_ptr<MultiDriver> weak = weak_from_this();
    if (timeout_ms == 0) {
        run_now_ = true;
        if (depth_ > 0)
            return;
        asio::post(strand_, [weak] {
            auto d = weak.lock();
            if (d && d->run_now_) {
                d->run_now_ = false;
                d->socket_action(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return;
    }
    // An earlier deadline already armed does no harm: curl just asks again.
    timer_.wake_by(Clock::now() + std::chrono::milliseconds(timeout_ms), std::move(weak),
                   [](MultiDriver& d) { d.socket_action(CURL_SOCKET_TIMEOUT, 0); });
}

}  // namespace vc::detail
