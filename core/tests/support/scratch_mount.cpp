/*
 * Mounts a tmpfs or a bind mount for a test and unmounts it when the owning ScratchMount is
 * destroyed. Both factories first make sure the calling thread has a private mount namespace. They
 * then mount and hand back an object that keeps the path and the flags used, which
 * remount_read_only reuses. Errors come back as the failing step's name plus the strerror text.
 */
#include "scratch_mount.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vc::test {
namespace {

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Once per thread: mounts made from here on are this thread's own and die with the process.
std::expected<void, std::string> own_namespace() {
    // done is set only after both steps succeed, so a failed call is tried again the next time.
    thread_local bool done = false;
    if (done)
        return {};
    if (::unshare(CLONE_NEWNS) != 0)
        return std::unexpected(failure("unshare(CLONE_NEWNS)"));
    // Making every mount under / private keeps later mounts from propagating to the namespace this
    // thread left.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::unexpected(failure("making / private"));
    done = true;
    return {};
}

}  // namespace

std::expected<ScratchMount, std::string> ScratchMount::tmpfs(const std::filesystem::path& at,
                                                             std::size_t bytes) {
    if (auto ns = own_namespace(); !ns)
        return std::unexpected(ns.error());
    // tmpfs takes its size in bytes; mode=0755 sets the permissions of the new file system's root.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    const unsigned long flags = MS_NOSUID | MS_NODEV;
    if (::mount("vc-test", at.c_str(), "tmpfs", flags, options.c_str()) != 0)
        return std::unexpected(failure("mount -t tmpfs"));
    return ScratchMount(at, flags);
}

std::expected<ScratchMount, std::string> ScratchMount::bind(const std::filesystem::path& from,
                                                            const std::filesystem::path& at,
                                                            bool read_only) {
    if (auto ns = own_namespace(); !ns)
        return std::unexpected(ns.error());
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::unexpected(failure("mount --bind"));
    // Keeping MS_BIND in the flags makes a later remount change only this bind mount's flags.
    ScratchMount m(at, MS_BIND);
    if (read_only) {
        if (auto r = m.remount_read_only(); !r)
            return std::unexpected(r.error());
    }
    return m;
}

// The source's path is emptied, so only the new object unmounts.
ScratchMount::ScratchMount(ScratchMount&& o) noexcept
    : at_(std::exchange(o.at_, {})), flags_(o.flags_) {}

ScratchMount::~ScratchMount() {
    // A lazy detach succeeds even while files under the mount are still open; its result is
    // ignored.
    if (!at_.empty())
        ::umount2(at_.c_str(), MNT_DETACH);
}

std::expected<void, std::string> ScratchMount::remount_read_only() {
    flags_ |= MS_RDONLY;
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | flags_, nullptr) != 0)
        return std::unexpected(failure("remount read-only"));
    return {};
}

}  // namespace vc::test
