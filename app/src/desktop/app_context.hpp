#pragma once
// The application context: the constant record the desktop shell needs before anything else
// runs. Identity, the one window, the page's content security policy, what the page may call
// of the shell's own bridge commands, the default window icon and the embedded page.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "shell.hpp"

namespace vc {

// The custom secure scheme the page is served from; the application's pages are those of
// APP_ORIGIN.
inline constexpr std::string_view APP_SCHEME = "velmora";
inline constexpr std::string_view APP_ORIGIN = "velmora://localhost";

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

struct PackageInfo {
    std::string_view product_name;
    std::string_view version_text;
    SemVer version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view description;
    std::string_view authors;
};

struct WindowConfig {
    std::string_view label;
    std::string_view page;  // served from the asset table
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
};

// A glob over window labels: "*" matches any run of characters, "?" any one character.
class WindowPattern {
public:
    static std::expected<WindowPattern, std::string> compile(std::string_view glob);
    bool matches(std::string_view label) const;
    const std::string& text() const { return glob_; }

private:
    explicit WindowPattern(std::string glob) : glob_(std::move(glob)) {}
    std::string glob_;
};

// The pattern of the window "main"; it matches "main" only.
WindowPattern main_window_pattern();

// One grant of a shell bridge command ("plugin:<plugin>|<command>" on the bridge): to windows
// whose label matches, from the application's own pages only, with no scope.
struct Permission {
    std::string_view plugin;
    std::string_view command;
    WindowPattern windows;
};

struct AppContext {
    PackageInfo package;
    WindowConfig window;
    // The policy sent with every page file, the script hashes included.
    std::string content_security_policy;
    std::vector<Permission> permissions;
    ShellIcon default_window_icon;
    std::span<const Asset> assets;
};

// Builds the context; every value is a constant, so only a programming error can fail it, and
// that ends the process with the failed step's message.
AppContext build_app_context();

// Whether the window `label` showing a page of `origin` may call the shell's own command.
bool shell_command_granted(const AppContext& ctx, std::string_view plugin, std::string_view command,
                           std::string_view label, std::string_view origin);

// The origin ("scheme://host[:port]") of an absolute URL; empty when it has none.
std::string url_origin(std::string_view url);

}  // namespace vc
