/*
 * Makes one process per user the primary instance through a Unix stream socket at a fixed path,
 * and lets later launches pass their working directory and arguments to it. acquire inspects the
 * path. If a live socket of the same user answers, the launch is sent and the caller becomes
 * handed_over. If the socket is stale, it is removed and the caller binds, chmods and listens to
 * become primary. Any other outcome is unguarded, with a reason. serve then moves the listening
 * descriptor into an asio acceptor on the runtime's executor. Each accepted connection from the
 * same effective uid is read to its end, decoded and passed to the callback.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text.hpp"

namespace vc {

namespace {

using local_stream = asio::local::stream_protocol;

// Closes a descriptor on every path that does not hand it on.
class Fd {
public:
    // Owns one descriptor, -1 meaning none; a move leaves the source at -1, and release() hands
    // the descriptor on without closing it.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string errno_text(std::string_view what, int err) {
    return fmt::format("{}: {}", what, std::strerror(err));
}

// Fails when the path leaves no room for a terminating NUL: with the 108-byte sun_path of Linux,
// 107 characters fit and 108 do not. The memset supplies the trailing zero.
bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// SO_PEERCRED reports the uid of the process at the other end as the kernel recorded it; a failure
// to read it counts as a different user.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

// Loops over partial sends and retries after EINTR. MSG_NOSIGNAL turns a peer that closed into an
// EPIPE failure instead of a SIGPIPE that would end the process.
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

// lstat rather than stat, so a symlink at the path is foreign instead of followed; any lstat error
// other than ENOENT is foreign too, with its text in `why`.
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

// One coroutine per connection, so a slow sender does not hold up the accept loop. A read error
// other than those two drops the message without calling the callback.
asio::awaitable<void> read_launch(local_stream::socket sock,
                                  std::shared_ptr<std::function<void(SecondLaunch)>> on_launch) {
    asio::streambuf buf(MAX_LAUNCH_MESSAGE_BYTES);
    boost::system::error_code ec;
    co_await asio::async_read(sock, buf, asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is the sender closing its side; a full buffer is cut off there.
    if (ec && ec != asio::error::eof && ec != asio::error::not_found)
        co_return;
    const auto data = buf.data();
    // A view into the buffer, valid only while `buf` lives; decoding copies what it keeps into
    // strings.
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    (*on_launch)(decode_second_launch(bytes));
}

// Runs until the acceptor is closed (operation_aborted); any other accept error just skips that
// connection. A peer of another uid is dropped by letting `sock` go out of scope. The shared
// pointers keep the acceptor and the handler alive for as long as this loop and its readers run.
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

// Dots and dashes become underscores: the identifier "a.b-c" gives "/tmp/a_b_c_si.sock".
std::string single_instance_socket_path(std::string_view identifier) {
    std::string name(identifier);
    for (char& c : name) {
        if (c == '.' || c == '-')
            c = '_';
    }
    return "/tmp/" + name + "_si.sock";
}

// The layout is cwd, two NUL bytes, then the arguments separated by single NULs: cwd "/home" with
// arguments {"app", "-x"} gives "/home\0\0app\0-x".
std::string encode_second_launch(const SecondLaunch& launch) {
    std::string out = launch.cwd;
    out.append(2, '\0');
    for (std::size_t i = 0; i < launch.args.size(); ++i) {
        if (i > 0)
            out.push_back('\0');
        out += launch.args[i];
    }
    return out;
}

// The first double NUL ends the cwd, so a first argument that is empty still decodes: "/h\0\0\0x"
// gives the arguments {"", "x"}. Without a separator, only the text up to the first NUL is kept,
// as the cwd. Nothing after the separator gives no arguments.
SecondLaunch decode_second_launch(std::string_view bytes) {
    SecondLaunch launch;
    const auto sep = bytes.find(std::string_view("\0\0", 2));
    if (sep == std::string_view::npos) {
        launch.cwd = std::string(bytes.substr(0, bytes.find('\0')));
        return launch;
    }
    launch.cwd = std::string(bytes.substr(0, sep));
    std::string_view rest = bytes.substr(sep + 2);
    if (rest.empty())
        return launch;
    for (;;) {
        const auto z = rest.find('\0');
        launch.args.emplace_back(rest.substr(0, z));
        if (z == std::string_view::npos)
            break;
        rest.remove_prefix(z + 1);
    }
    return launch;
}

// The cwd stays empty when it cannot be read or is not valid UTF-8; argv is copied whole, argv[0]
// included.
SecondLaunch current_launch(int argc, char** argv) {
    SecondLaunch launch;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec && is_valid_utf8(cwd.native()))
        launch.cwd = cwd.native();
    for (int i = 0; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    return launch;
}

SingleInstanceGuard::SingleInstanceGuard(Role role, int fd, std::string reason)
    : role_(role), fd_(fd), reason_(std::move(reason)) {}

// The source's descriptor becomes -1 so only one guard ever closes it.
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& o) noexcept
    : role_(o.role_), fd_(std::exchange(o.fd_, -1)), reason_(std::move(o.reason_)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        role_ = o.role_;
        fd_ = std::exchange(o.fd_, -1);
        reason_ = std::move(o.reason_);
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (fd_ >= 0)
        ::close(fd_);
}

SingleInstanceGuard SingleInstanceGuard::acquire(std::string path, const SecondLaunch& launch) {
    auto unguarded = [](std::string why) { return SingleInstanceGuard(Role::unguarded, -1, why); };

    sockaddr_un addr{};
    // Rejected before anything at the path is touched.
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
        // Success here means an instance is listening on a socket file of this user.
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // The file is ours, but the listener behind it may not be; the kernel's answer
            // decides.
            if (!peer_is_us(client.get()))
                return unguarded(fmt::format("{} is served by another user", path));
            if (!send_all(client.get(), encode_second_launch(launch)))
                return unguarded(errno_text("sending to the running instance", errno));
            ::shutdown(client.get(), SHUT_WR);
            // A handed-over guard keeps no descriptor; `client` closes the connection on return.
            return SingleInstanceGuard(Role::handed_over, -1, {});
        }
        const int err = errno;
        // ECONNREFUSED means no listener is left. ENOENT means the file vanished after it was
        // examined; both fall through to binding a new socket.
        if (err != ECONNREFUSED && err != ENOENT)
            return unguarded(errno_text(fmt::format("connecting to {}", path), err));
        // Left by an instance that ended without cleaning up; checked as ours just above.
        if (err == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT)
            return unguarded(errno_text(fmt::format("removing {}", path), errno));
    }

    // The path is missing or was stale. If another launch binds first, bind fails and this launch
    // runs unguarded.
    Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0)
        return unguarded(errno_text("socket", errno));
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return unguarded(errno_text(fmt::format("binding {}", path), errno));
    // Private before it listens: until listen() nobody can connect, and afterwards only this
    // user can open the socket file.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(server.get(), 16) != 0) {
        // errno is saved before unlink can overwrite it.
        const int err = errno;
        ::unlink(path.c_str());
        return unguarded(errno_text(fmt::format("listening on {}", path), err));
    }
    // The listening descriptor moves from the Fd into the guard, which now closes it unless serve
    // takes it.
    return SingleInstanceGuard(Role::primary, server.release(), {});
}

// Does nothing unless this guard is primary and still holds its descriptor. fd_ is set to -1 as it
// is handed over, so a second call returns at once.
void SingleInstanceGuard::serve(Runtime& runtime, std::function<void(SecondLaunch)> on_launch) {
    if (role_ != Role::primary || fd_ < 0)
        return;
    auto acceptor = std::make_shared<local_stream::acceptor>(runtime.executor());
    boost::system::error_code ec;
    acceptor->assign(local_stream(), std::exchange(fd_, -1), ec);
    if (ec)
        return;
    // Shared so that every reader coroutine calls the same function.
    auto handler = std::make_shared<std::function<void(SecondLaunch)>>(std::move(on_launch));
    asio::co_spawn(runtime.executor(), accept_launches(std::move(acceptor), std::move(handler)),
                   asio::detached);
}

}  // namespace vc
