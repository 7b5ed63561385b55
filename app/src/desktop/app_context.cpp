/*
 * Builds the constant application context the shell starts from, and answers two later questions:
 * which of the shell's own bridge commands a window showing a page of a given origin may call, and
 * what origin a URL has. The version text is parsed into three numbers and window labels are
 * matched by a small glob matcher, both helpers used only here. Grants pair a plugin and command
 * with a compiled WindowPattern, and shell_command_granted walks them after checking the origin.
 */
#include "app_context.hpp"

#include <charconv>

#include <fmt/format.h>

#include "config.hpp"
#include "error.hpp"
#include "text.hpp"
#include "version.hpp"

namespace vc {

namespace {

// Accepts exactly three decimal parts joined by dots and nothing else, so "1.2.3" parses while
// "1.2", "1.2.3-rc" and "v1.2.3" fail; from_chars rejects a sign or a part too large for unsigned.
std::expected<SemVer, std::string> parse_version(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.')
                return std::unexpected(fmt::format("invalid version `{}`", text));
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p)
            return std::unexpected(fmt::format("invalid version `{}`", text));
        p = next;
    }
    if (p != end)
        return std::unexpected(fmt::format("invalid version `{}`", text));
    return v;
}

bool glob_match(std::string_view glob, std::string_view text) {
    // Iterative match with one backtrack point per "*", linear in practice.
    std::size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
            ++g;
            ++t;
        } else if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "main*" matches "main".
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

}  // namespace

std::expected<WindowPattern, std::string> WindowPattern::compile(std::string_view glob) {
    // An empty pattern would match only an empty label, so it is refused outright.
    if (glob.empty())
        return std::unexpected(std::string("empty window pattern"));
    return WindowPattern(std::string(glob));
}

bool WindowPattern::matches(std::string_view label) const {
    return glob_match(glob_, label);
}

WindowPattern main_window_pattern() {
    return VC_MUST(WindowPattern::compile(MAIN_WINDOW_LABEL), "the main window's pattern");
}

AppContext build_app_context() {
    AppContext ctx;
    // The version is APP_VERSION parsed into numbers; a text not of the form "x.y.z" stops the
    // context from being built.
    ctx.package = PackageInfo{
        .product_name = PRODUCT_NAME,
        .version_text = APP_VERSION,
        .version = VC_MUST(parse_version(APP_VERSION), "the program's version"),
        .identifier = APP_IDENTIFIER,
        .package_name = "velmora-connect",
        .description = APP_DESCRIPTION,
        .authors = "",
    };
    ctx.window = WindowConfig{
        .label = MAIN_WINDOW_LABEL,
        .page = "index.html",
        .title = PRODUCT_NAME,
        .width = 480,
        .height = 760,
        .min_width = 380,
        .min_height = 560,
        .center = true,
    };
    ctx.content_security_policy = std::string(page_policy());
    // The shell's own bridge commands are those of its event plugin; the page listens.
    for (std::string_view command : {"listen", "unlisten"})
        ctx.permissions.push_back(Permission{"event", command, main_window_pattern()});
    // The icon's RGBA bytes are copied into a vector the context owns; the copy's length is
    // ICON_RGBA_SIZE, not derived from width and height.
    ctx.default_window_icon =
        ShellIcon{assets_data::ICON_WIDTH, assets_data::ICON_HEIGHT,
                  std::vector<std::uint8_t>(assets_data::ICON_RGBA,
                                            assets_data::ICON_RGBA + assets_data::ICON_RGBA_SIZE)};
    // A span over the static table: the context refers to the embedded files without owning them.
    ctx.assets = asset_table();
    return ctx;
}

bool shell_command_granted(const AppContext& ctx, std::string_view plugin, std::string_view command,
                           std::string_view label, std::string_view origin) {
    // The origin must equal APP_ORIGIN exactly, so any other scheme or host, or that origin with a
    // port, is refused before any grant is looked at.
    if (origin != APP_ORIGIN)
        return false;
    for (const auto& p : ctx.permissions) {
        if (p.plugin == plugin && p.command == command && p.windows.matches(label))
            return true;
    }
    return false;
}

std::string url_origin(std::string_view url) {
    const auto colon = url.find("://");
    // Text without "://", or starting with it, has no scheme and gives empty.
    if (colon == std::string_view::npos || colon == 0)
        return {};
    const auto host_end = url.find_first_of("/?#", colon + 3);
    std::string origin(url.substr(0, host_end));
    for (std::size_t i = 0; i < colon; ++i)
        origin[i] = ascii_lower(origin[i]);
    return origin;
}

}  // namespace vc
