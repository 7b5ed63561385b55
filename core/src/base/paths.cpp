/*
 * Finds the user's home, config and data directories. The home directory comes from $HOME first
 * and the user database entry second. The other two come from an absolute XDG variable first and a
 * fixed path under home second. home_dir feeds user_config_dir and user_data_dir through
 * xdg_or_home, while paths_for_home takes the home directory as given.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vc {
namespace {

std::optional<std::filesystem::path> home_from_passwd() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no size hint, so a 16384-byte buffer is used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A failed lookup, a uid with no entry, or an entry with a null or empty directory all give
    // none.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

// An XDG base directory variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg_dir(const char* var) {
    const char* v = std::getenv(var);
    if (v == nullptr)
        return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute())
        return std::nullopt;
    return p;
}

// The XDG variable's directory, else `under_home` in the home directory.
std::optional<std::filesystem::path> xdg_or_home(const char* var,
                                                 const std::filesystem::path& under_home) {
    if (auto p = xdg_dir(var))
        return p;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    const char* v = std::getenv("HOME");
    if (v != nullptr && v[0] != '\0')
        return std::filesystem::path(v);
    return home_from_passwd();
}

std::optional<std::filesystem::path> user_config_dir() {
    return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_data_dir() {
    return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

Paths paths_for_home(const std::filesystem::path& home) {
    // The XDG variables still win over the given home, and both directories are always filled,
    // unlike user_config_dir and user_data_dir.
    return Paths{home, xdg_dir("XDG_CONFIG_HOME").value_or(home / ".config"),
                 xdg_dir("XDG_DATA_HOME").value_or(home / ".local/share")};
}

}  // namespace vc
