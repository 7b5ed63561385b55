/*
 * Finds the user's home, configuration and data directories: HOME wins, else the password database
 * entry, and absolute XDG variables override the defaults of .config and .local/share under the
 * home.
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
    // sysconf may return -1 when there is no fixed limit, in which case a 16384-byte buffer is
    // used instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // Fails on a lookup error, on no entry for this uid, or on a missing or empty home field.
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

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    // An empty HOME is treated the same as an unset one.
    const char* v = std::getenv("HOME");
    if (v != nullptr && v[0] != '\0')
        return std::filesystem::path(v);
    return home_from_passwd();
}

std::optional<std::filesystem::path> user_config_dir() {
    if (auto p = xdg_dir("XDG_CONFIG_HOME"))
        return p;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".config";
}

std::optional<std::filesystem::path> user_data_dir() {
    if (auto p = xdg_dir("XDG_DATA_HOME"))
        return p;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".local" / "share";
}

Paths paths_for_home(const std::filesystem::path& home) {
    // Unlike home_dir, the given home is used as is, while the XDG variables still take precedence
    // over it.
    Paths p{home, xdg_dir("XDG_CONFIG_HOME"), xdg_dir("XDG_DATA_HOME")};
    if (!p.config_dir)
        p.config_dir = home / ".config";
    if (!p.data_dir)
        p.data_dir = home / ".local" / "share";
    return p;
}

}  // namespace vc
