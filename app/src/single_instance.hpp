#pragma once
// The single-instance guard: a Unix socket in /tmp named after the application identifier. A
// later launch sends the running instance its working directory, two zero bytes and its
// arguments joined by zero bytes, then exits 0. Only the same user's instance is trusted either
// way: a socket file owned by anyone else is neither used nor removed, and connections from
// another user are dropped unread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace vc {

// "/tmp/" + the identifier with every "." and "-" made "_" + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier);

struct SecondLaunch {
    std::string cwd;  // empty when it could not be determined or is not UTF-8
    std::vector<std::string> args;
};

// The message a launch sends, and back.
std::string encode_second_launch(const SecondLaunch& launch);
SecondLaunch decode_second_launch(std::string_view bytes);

// This process's launch: its working directory and argv.
SecondLaunch current_launch(int argc, char** argv);

class SingleInstanceGuard {
public:
    enum class Role {
        handed_over,  // a running instance took the launch: exit 0 now
        primary,      // listening for later launches
        unguarded,    // no instance answered and the socket could not be taken: run anyway
    };

    // Tries the running instance at `path` and hands it `launch`; else removes a stale socket
    // of ours and listens there.
    static SingleInstanceGuard acquire(std::string path, const SecondLaunch& launch);

    SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
    SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
    ~SingleInstanceGuard();

    Role role() const { return role_; }
    // Why it is unguarded, for the log.
    const std::string& reason() const { return reason_; }

    // Primary only: accepts later launches on the runtime and calls `on_launch` for each, on a
    // runtime thread. The listener lives as long as the runtime.
    void serve(Runtime& runtime, std::function<void(SecondLaunch)> on_launch);

private:
    SingleInstanceGuard(Role role, int fd, std::string reason);

    Role role_;
    int fd_ = -1;  // the listening socket while primary and not yet serving
    std::string reason_;
};

// A launch message is read up to this size; the running instance ignores what it says.
inline constexpr std::size_t MAX_LAUNCH_MESSAGE_BYTES = 64 * 1024;

}  // namespace vc
