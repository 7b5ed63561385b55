#pragma once
// Real file systems in a given state for one test: a small tmpfs that fills up, a read-only
// one, a file bind-mounted over another. The first mount moves the calling thread into a
// mount namespace of its own, so nothing stays mounted when the process ends, however it ends.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vc::test {

class ScratchMount {
public:
    // A tmpfs of `bytes` (whole pages) on the existing directory `at`. The error is the
    // system's text when mounting is impossible here (not root, no capability), for a skip.
    static std::expected<ScratchMount, std::string> tmpfs(const std::filesystem::path& at,
                                                          std::size_t bytes);
    // `from` mounted over the existing file `at`; read-only when asked.
    static std::expected<ScratchMount, std::string> bind(const std::filesystem::path& from,
                                                         const std::filesystem::path& at,
                                                         bool read_only);

    ScratchMount(ScratchMount&& o) noexcept;
    ScratchMount& operator=(ScratchMount&&) = delete;
    ~ScratchMount();

    // Makes the mount read-only; the system's text on a failure.
    std::expected<void, std::string> remount_read_only();

private:
    explicit ScratchMount(std::filesystem::path at, unsigned long flags)
        : at_(std::move(at)), flags_(flags) {}

    std::filesystem::path at_;
    unsigned long flags_;
};

}  // namespace vc::test
