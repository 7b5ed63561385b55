#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The socket file must be a socket of this user's; anything else at the path is not ours to
// talk to or to remove.
enum class PathState { missing, ours, foreign };

PathState examine(const std::string& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return PathState::missing;
        why = errno_text(path, errno);
        return PathState::foreign;
    }
    if (!S_ISSOCK(st.st_mode)) {
        why = fmt::format("{} is not a socket", path);
        return PathState::foreign;
    }
    if (st.st_uid != ::geteuid()) {
        why = fmt::format("{} belongs to another user", path);
        return PathState::foreign;
    }
    return PathState::ours;
}

asio::awaitable<void> read_launch(local_stream::socket sock,
                                  std::shared_ptr<std::function<void(SecondLaunch)>> on_launch) {
    asio::streambuf buf(MAX_LAUNCH_MESSAGE_BYTES);
    boost::system::error_code ec;
    co_await asio::async_read(sock, buf, asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is the sender closing its side; a full buffer is cut off there.
    if (ec && ec != asio::error::eof && ec != asio::error::not_found)
        co_return;
    const auto data = buf.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    (*on_launch)(decode_second_launch(bytes));
}

asio::awaitable<void> accept_launches(
    std::shared_ptr<local_stream::acceptor> acceptor,
    std::shared_ptr<std::function<void(SecondLaunch)>> on_launch) {
    for (;;) {
        boost::system::error_code ec;
        local_stream::socket sock =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        // The socket file is the user's own and private, but trust only what the kernel says.
        if (!peer_is_us(sock.native_handle()))
            continue;
        asio::co_spawn(acceptor->get_executor(), read_launch(std::move(sock), on_launch),
                       asio::detached);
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

SingleInstanceGuard::SingleInstanceGuard(Role role, Fd listener, std::string reason)
    : role_(role), listener_(std::move(listener)), reason_(std::move(reason)) {}

SingleInstanceGuard SingleInstanceGuard::acquire(std::string path, const SecondLaunch& launch) {
    auto unguarded = [](std::string why) {
        return SingleInstanceGuard(Role::unguarded, Fd(), std::move(why));
    };

    sockaddr_un addr{};
    if (!fill_address(path, addr))
        return unguarded(fmt::format("{}: path too long", path));

    std::string why;
    const PathState found = examine(path, why);
    if (found == PathState::foreign)
        return unguarded(why);

    if (found == PathState::ours) {
        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.get() < 0)
            return unguarded(errno_text("socket", errno));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peer_is_us(client.get()))
                return unguarded(fmt::format("{} is served by another user", path));
            // The instance is alive, so this launch is over whatever happens while sending: it
            // may stop reading a long message and close, which is no reason to start a second
            // instance beside it.
            std::string why;
            if (send_all(client.get(), encode_second_launch(launch)))
                ::shutdown(client.get(), SHUT_WR);
            else
                why = errno_text("sending to the running instance", errno);
            return SingleInstanceGuard(Role::handed_over, Fd(), std::move(why));
        }
        const int err = errno;
        if (err != ECONNREFUSED && err != ENOENT)
            return unguarded(errno_text(fmt::format("connecting to {}", path), err));
        // Left by an instance that ended without cleaning up; checked as ours just above.
        if (err == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT)
            return unguarded(errno_text(fmt::format("removing {}", path), errno));
    }

    Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0)
        return unguarded(errno_text("socket", errno));
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return unguarded(errno_text(fmt::format("binding {}", path), errno));
    // Private before it listens: until listen() nobody can connect, and afterwards only this
    // user can open the socket file.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(server.get(), 16) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return unguarded(errno_text(fmt::format("listening on {}", path), err));
    }
    return SingleInstanceGuard(Role::primary, std::move(server), {});
}

void SingleInstanceGuard::serve(Runtime& runtime, std::function<void(SecondLaunch)> on_launch) {
    if (role_ != Role::primary || !listener_.valid())
        return;
    auto acceptor = std::make_shared<local_stream::acceptor>(runtime.executor());
    boost::system::error_code ec;
    acceptor->assign(local_stream(), listener_.release(), ec);
    if (ec)
        return;
    auto handler = std::make_shared<std::function<void(SecondLaunch)>>(std::move(on_launch));
    asio::co_spawn(runtime.executor(), accept_launches(std::move(acceptor), std::move(handler)),
                   asio::detached);
}

}  // namespace vc
