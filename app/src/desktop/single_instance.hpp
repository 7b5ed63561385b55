#pragma once
// The single-instance guard: a Unix socket in /tmp named after the application identifier. A
// later launch sends the running instance its launch message (launch_message.hpp) and exits 0;
// it needs no display, so it is taken before the toolkit starts. Launches at the same instant
// take turns through a lock file beside the socket, so one of them listens and the others hand
// over. Only the same user's instance is trusted either way: what another user put at the path
// is neither used nor removed (the user's own runtime directory serves instead), and connections
// from another user are dropped unread.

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
// The same name in $XDG_RUNTIME_DIR, for when the path in /tmp cannot be ours; empty when that
// directory is unset or not this user's private one.
std::string single_instance_fallback_path(std::string_view identifier);

class SingleInstanceGuard {
public:
    enum class Role {
        handed_over,  // a running instance answered: exit 0 now, however the sending went
        primary,      // listening for later launches
        unguarded,    // no instance answered and the socket could not be taken: run anyway
    };

    // Tries the running instance at `path` and hands it `launch`; else removes a stale socket
    // or file of ours and listens there. When something at `path` is not ours to use (another
    // user's), the same is done at `fallback`, if one is given.
    static SingleInstanceGuard acquire(std::string path, const SecondLaunch& launch,
                                       std::string fallback = {});

    Role role() const { return role_; }
    // The socket listened on or handed over to; empty when unguarded.
    const std::string& path() const { return path_; }
    // Why it is unguarded or not at `path`, or what went wrong while handing over; for the log.
    const std::string& reason() const { return reason_; }

    // Primary only: accepts later launches on the runtime and calls `on_launch` for each, on a
    // runtime thread. The listener lives as long as the runtime. What goes wrong while serving
    // goes to `on_fault` (the error output when none is given).
    void serve(Runtime& runtime, std::function<void(SecondLaunch)> on_launch,
               std::function<void(std::string_view)> on_fault = {});

    // How long a later launch waits for the lock and for a running instance that does not read.
    static constexpr int HAND_OVER_SECONDS = 3;

private:
    SingleInstanceGuard(Role role, Fd listener, std::string path, std::string reason);

    Role role_;
    Fd listener_;  // while primary and not yet serving
    std::string path_;
    std::string reason_;
};

}  // namespace vc
