#pragma once
// The single-instance guard: a Unix socket in /tmp named after the application identifier. A
// later launch sends the running instance its launch message (launch_message.hpp) and exits 0;
// it needs no display, so it is taken before the toolkit starts. Only the same user's instance is
// trusted either way: a socket file owned by anyone else is neither used nor removed, and
// connections from another user are dropped unread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fd.hpp"
#include "launch_message.hpp"
#include "runtime.hpp"

namespace vc {

// "/tmp/" + the identifier with every "." and "-" made "_" + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier);

class SingleInstanceGuard {
public:
    enum class Role {
        handed_over,  // a running instance answered: exit 0 now, however the sending went
        primary,      // listening for later launches
        unguarded,    // no instance answered and the socket could not be taken: run anyway
    };

    // Tries the running instance at `path` and hands it `launch`; else removes a stale socket
    // of ours and listens there.
    static SingleInstanceGuard acquire(std::string path, const SecondLaunch& launch);

    Role role() const { return role_; }
    // Why it is unguarded, or what went wrong while handing over; for the log.
    const std::string& reason() const { return reason_; }

    // Primary only: accepts later launches on the runtime and calls `on_launch` for each, on a
    // runtime thread. The listener lives as long as the runtime.
    void serve(Runtime& runtime, std::function<void(SecondLaunch)> on_launch);

private:
    SingleInstanceGuard(Role role, Fd listener, std::string reason);

    Role role_;
    Fd listener_;  // while primary and not yet serving
    std::string reason_;
};

}  // namespace vc
