#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"

namespace vc {

namespace {

using local_stream = asio::local::stream_protocol;

std::string errno_text(std::string_view what, int err) {
    return fmt::format("{}: {}", what, std::strerror(err));
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What one try at a socket path came to.
struct Attempt {
    enum class Kind {
        listening,  // `fd` listens at the path
        connected,  // `fd` reaches the running instance: hand over
        busy,       // an instance listens but takes no more connections now: hand over anyway
        not_ours,   // what is at the path (or beside it) belongs to someone else
        failed,     // anything else: run unguarded
    };
    Kind kind = Kind::failed;
    Fd fd;
    std::string why;
};

Attempt attempt(Attempt::Kind kind, std::string why) {
    return Attempt{kind, Fd(), std::move(why)};
}

void set_send_timeout(int fd) {
    timeval tv{};
    tv.tv_sec = SingleInstanceGuard::HAND_OVER_SECONDS;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The lock file beside the socket, held while the path is examined, cleared and bound, so that
// launches at the same instant take turns. A file there that is not this user's is not waited on.
Attempt take_lock(const std::string& socket_path) {
    const std::string path = socket_path + ".lock";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return attempt(Attempt::Kind::not_ours, errno_text(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return attempt(Attempt::Kind::failed, errno_text(path, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return attempt(Attempt::Kind::not_ours, fmt::format("{} belongs to another user", path));
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd.get(), 0600);
    // Another launch holds it only for a few system calls; wait a little longer than that.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(SingleInstanceGuard::HAND_OVER_SECONDS);
    auto pause = std::chrono::microseconds(50);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return attempt(Attempt::Kind::failed,
                           errno_text(fmt::format("locking {}", path), errno));
        if (std::chrono::steady_clock::now() > end)
            return attempt(Attempt::Kind::failed, fmt::format("{} stays locked", path));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
    return Attempt{Attempt::Kind::listening, std::move(fd), {}};
}

// With the lock held: a running instance of ours to connect to, or a path made free and
// listened on. Only what was found stale (connecting refused) and is this user's is removed.
Attempt claim(const std::string& path, const sockaddr_un& addr) {
    for (int round = 0; round < 3; ++round) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return attempt(Attempt::Kind::not_ours, errno_text(path, errno));
        } else {
            if (st.st_uid != ::geteuid())
                return attempt(Attempt::Kind::not_ours,
                               fmt::format("{} belongs to another user", path));
            if (!S_ISSOCK(st.st_mode) && !S_ISREG(st.st_mode))
                return attempt(Attempt::Kind::not_ours, fmt::format("{} is not a socket", path));
            Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!client.valid())
                return attempt(Attempt::Kind::failed, errno_text("socket", errno));
            if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
                0) {
                if (!peer_is_us(client.get()))
                    return attempt(Attempt::Kind::not_ours,
                                   fmt::format("{} is served by another user", path));
                return Attempt{Attempt::Kind::connected, std::move(client), {}};
            }
            const int err = errno;
            if (err == EAGAIN)
                return attempt(Attempt::Kind::busy, {});
            if (err != ECONNREFUSED && err != ENOENT)
                return attempt(Attempt::Kind::failed,
                               errno_text(fmt::format("connecting to {}", path), err));
            // Refused: left by an instance that ended without cleaning up, or a plain file.
            if (err == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT)
                return attempt(Attempt::Kind::failed,
                               errno_text(fmt::format("removing {}", path), errno));
        }

        Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!server.valid())
            return attempt(Attempt::Kind::failed, errno_text("socket", errno));
        if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            // Someone who does not take the lock got there first: look again.
            if (err == EADDRINUSE)
                continue;
            const auto kind = err == EACCES || err == EPERM || err == EROFS
                                  ? Attempt::Kind::not_ours
                                  : Attempt::Kind::failed;
            return attempt(kind, errno_text(fmt::format("binding {}", path), err));
        }
        // Private before it listens: until listen() nobody can connect, and afterwards only this
        // user can open the socket file.
        if (::chmod(path.c_str(), 0600) != 0 || ::listen(server.get(), 16) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return attempt(Attempt::Kind::failed,
                           errno_text(fmt::format("listening on {}", path), err));
        }
        return Attempt{Attempt::Kind::listening, std::move(server), {}};
    }
    return attempt(Attempt::Kind::failed, fmt::format("{} keeps being taken", path));
}

// An instance that takes no more connections (stopped, say) gets a few seconds to take this one.
Attempt connect_waiting(const std::string& path, const sockaddr_un& addr) {
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid())
        return attempt(Attempt::Kind::busy, errno_text("socket", errno));
    set_send_timeout(client.get());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return attempt(Attempt::Kind::busy,
                       errno_text(fmt::format("connecting to {}", path), errno));
    if (!peer_is_us(client.get()))
        return attempt(Attempt::Kind::busy, fmt::format("{} is served by another user", path));
    return Attempt{Attempt::Kind::connected, std::move(client), {}};
}

// Hands `launch` to the instance at `path`, or listens there.
Attempt try_path(const std::string& path, const SecondLaunch& launch) {
    sockaddr_un addr{};
    if (!fill_address(path, addr))
        return attempt(Attempt::Kind::failed, fmt::format("{}: path too long", path));
    Attempt got;
    {
        Attempt lock = take_lock(path);
        if (!lock.fd.valid())
            return lock;
        got = claim(path, addr);
    }
    // The lock is released: sending may wait on an instance that does not read.
    if (got.kind == Attempt::Kind::busy)
        got = connect_waiting(path, addr);
    if (got.kind != Attempt::Kind::connected)
        return got;
    // The instance is alive, so this launch is over whatever happens while sending: it may stop
    // reading a long message and close, which is no reason to start a second instance beside it.
    const int flags = ::fcntl(got.fd.get(), F_GETFL);
    ::fcntl(got.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    set_send_timeout(got.fd.get());
    if (send_all(got.fd.get(), encode_second_launch(launch)))
        ::shutdown(got.fd.get(), SHUT_WR);
    else
        got.why = errno_text("sending to the running instance", errno);
    return got;
}

struct Handlers {
    std::function<void(SecondLaunch)> on_launch;
    std::function<void(std::string_view)> on_fault;
};

// An exception that ended one of the listener's coroutines goes to the log, not to nowhere.
void report(const Handlers& handlers, std::string_view what, const std::exception_ptr& e) {
    if (e)
        handlers.on_fault(fmt::format("{} failed: {}", what, exception_text(e)));
}

asio::awaitable<void> read_launch(local_stream::socket sock, std::shared_ptr<Handlers> handlers) {
    asio::streambuf buf(MAX_LAUNCH_MESSAGE_BYTES);
    boost::system::error_code ec;
    co_await asio::async_read(sock, buf, asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is the sender closing its side; a full buffer is cut off there.
    if (ec && ec != asio::error::eof && ec != asio::error::not_found)
        co_return;
    const auto data = buf.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    handlers->on_launch(decode_second_launch(bytes));
}

asio::awaitable<void> accept_launches(std::shared_ptr<local_stream::acceptor> acceptor,
                                      std::shared_ptr<Handlers> handlers) {
    for (;;) {
        boost::system::error_code ec;
        local_stream::socket sock =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            handlers->on_fault(fmt::format("accepting a launch: {}", ec.message()));
            continue;
        }
        // The socket file is the user's own and private, but trust only what the kernel says.
        if (!peer_is_us(sock.native_handle()))
            continue;
        asio::co_spawn(acceptor->get_executor(), read_launch(std::move(sock), handlers),
                       [handlers](std::exception_ptr e) { report(*handlers, "a launch", e); });
    }
}

}  // namespace

std::string single_instance_socket_path(std::string_view identifier) {
    std::string name(identifier);
    for (char& c : name) {
        if (c == '.' || c == '-')
            c = '_';
    }
    return "/tmp/" + name + "_si.sock";
}

std::string single_instance_fallback_path(std::string_view identifier) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] != '/')
        return {};
    // Only the user's own private directory: there nobody else can put anything.
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    const std::string fixed = single_instance_socket_path(identifier);
    return fmt::format("{}/{}", dir, fixed.substr(fixed.rfind('/') + 1));
}

SingleInstanceGuard::SingleInstanceGuard(Role role, Fd listener, std::string path,
                                         std::string reason)
    : role_(role),
      listener_(std::move(listener)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

SingleInstanceGuard SingleInstanceGuard::acquire(std::string path, const SecondLaunch& launch,
                                                 std::string fallback) {
    Attempt got = try_path(path, launch);
    std::string why = std::move(got.why);
    if (got.kind == Attempt::Kind::not_ours && !fallback.empty()) {
        // The user's launches still find each other there.
        path = std::move(fallback);
        got = try_path(path, launch);
        why = got.why.empty() ? fmt::format("{}; using {}", why, path)
                              : fmt::format("{}; {}", why, got.why);
    }
    switch (got.kind) {
        case Attempt::Kind::listening:
            return SingleInstanceGuard(Role::primary, std::move(got.fd), std::move(path),
                                       std::move(why));
        case Attempt::Kind::connected:
        case Attempt::Kind::busy:
            return SingleInstanceGuard(Role::handed_over, Fd(), std::move(path), std::move(why));
        case Attempt::Kind::not_ours:
        case Attempt::Kind::failed:
            break;
    }
    return SingleInstanceGuard(Role::unguarded, Fd(), {}, std::move(why));
}

void SingleInstanceGuard::serve(Runtime& runtime, std::function<void(SecondLaunch)> on_launch,
                                std::function<void(std::string_view)> on_fault) {
    if (role_ != Role::primary || !listener_.valid())
        return;
    if (!on_fault) {
        on_fault = [](std::string_view text) {
            std::fprintf(stderr, "single instance: %.*s\n", static_cast<int>(text.size()),
                         text.data());
        };
    }
    auto acceptor = std::make_shared<local_stream::acceptor>(runtime.executor());
    boost::system::error_code ec;
    acceptor->assign(local_stream(), listener_.release(), ec);
    if (ec) {
        on_fault(fmt::format("cannot listen: {}", ec.message()));
        return;
    }
    auto handlers = std::make_shared<Handlers>(Handlers{std::move(on_launch), std::move(on_fault)});
    asio::co_spawn(runtime.executor(), accept_launches(std::move(acceptor), handlers),
                   [handlers](std::exception_ptr e) { report(*handlers, "the listener", e); });
}

}  // namespace vc
