// The compiled-in application context: the embedded page, its script hashes and policy, the
// window, the permission table and the default window icon.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "assets.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

// The page's source directory, taken from the VC_SOURCE_DIR macro.
const fs::path UI_DIR = fs::path(VC_SOURCE_DIR) / "ui";

// The files the page is made of, as the build finds them.
std::vector<std::string> page_files() {
    // Only .html, .js and .css at the top level, plus .woff2 files under fonts, are collected as
    // names relative to UI_DIR. They are sorted so the result does not depend on the order of
    // directory iteration.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(UI_DIR)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".html" || ext == ".js" || ext == ".css"))
            out.push_back(e.path().filename().string());
    }
    for (const auto& e : fs::directory_iterator(UI_DIR / "fonts")) {
        if (e.is_regular_file() && e.path().extension() == ".woff2")
            out.push_back("fonts/" + e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Hashes the bytes with SHA-256, 32 bytes, and base64-encodes them to 44 characters.
// EVP_EncodeBlock returns the length without its trailing NUL, so resize cuts the buffer to 44.
// The quoted result is 8 + 44 + 1 = 53 characters.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
    return "'sha256-" + b64 + "'";
}

// The table must hold exactly as many entries as there are page files, so it has nothing extra.
// Each entry must decompress to the file's exact bytes, and compressed data may exceed the raw
// size by less than 64 bytes.
TEST(ShellAssets, EveryPageFileIsEmbeddedAndDecompressesToItsBytes) {
    const auto files = page_files();
    for (const char* required :
         {"index.html", "app.js", "i18n.js", "logos.js", "theme.js", "app.css"})
        EXPECT_NE(std::find(files.begin(), files.end(), required), files.end()) << required;
    ASSERT_EQ(asset_table().size(), files.size());
    for (const auto& rel : files) {
        const Asset* asset = find_asset("/" + rel);
        ASSERT_NE(asset, nullptr) << rel;
        const auto bytes = decompress_asset(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, test::read_file(UI_DIR / rel)) << rel;
        EXPECT_LT(asset->brotli_size, asset->size + 64) << rel;
    }
}

// Each hash is taken over the decompressed bytes as served, and exactly four script paths have
// one.
TEST(ShellAssets, TheFourScriptsAreHashedAsServed) {
    std::set<std::string> paths;
    for (const auto& h : script_hashes()) {
        paths.insert(std::string(h.path));
        const Asset* asset = find_asset(h.path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(h.source, sha256_source(*decompress_asset(*asset))) << h.path;
        EXPECT_EQ(h.source.size(), 53u);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/app.js", "/i18n.js", "/logos.js", "/theme.js"}));
}

// Lookup is exact and case-sensitive. Relative paths, "..", double slashes, query strings,
// directory paths and files outside the page set all give null.
TEST(ShellAssets, OtherPathsAreNotFound) {
    for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/../ui/app.js", "//app.js",
                             "/fonts/", "/tests/page.test.mjs", "/build-assets.mjs",
                             "/fonts/LICENSE-Vazirmatn.txt", "/app.js?x=1", "/policy.csp"})
        EXPECT_EQ(find_asset(path), nullptr) << path;
}

// The declared size of 10 does not fit four bytes of junk, and decompressing must return an error,
// not a value.
TEST(ShellAssets, DamagedDataIsAnError) {
    const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
    const Asset damaged{"/x.js", junk, sizeof junk, 10};
    EXPECT_FALSE(decompress_asset(damaged));
}

// Any extension not in the list gives application/octet-stream.
TEST(ShellAssets, MediaTypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/app.css", "text/css"},
        {"/fonts/x.woff2", "font/woff2"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(asset_mime_type(path), type) << path;
}

TEST(ShellContext, IdentityAndWindow) {
    const AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.package.product_name, "Velmora Connect");
    EXPECT_EQ(ctx.package.version_text, "0.1.0");
    EXPECT_EQ(ctx.package.version.major, 0u);
    EXPECT_EQ(ctx.package.version.minor, 1u);
    EXPECT_EQ(ctx.package.version.patch, 0u);
    EXPECT_EQ(ctx.package.identifier, "net.velmora.connect");
    EXPECT_EQ(ctx.package.package_name, "velmora-connect");
    // The length pins the same description text that the next test checks in full.
    EXPECT_EQ(ctx.package.description.size(), 81u);
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.page, "index.html");
    EXPECT_EQ(ctx.window.title, "Velmora Connect");
    EXPECT_EQ(ctx.window.width, 480);
    EXPECT_EQ(ctx.window.height, 760);
    EXPECT_EQ(ctx.window.min_width, 380);
    EXPECT_EQ(ctx.window.min_height, 560);
    EXPECT_TRUE(ctx.window.center);
    EXPECT_EQ(ctx.assets.size(), asset_table().size());
}

// Parses the desktop file as key=value lines. Lines with no "=", such as the group header, are
// skipped, and a later duplicate key overwrites an earlier one.
TEST(ShellContext, DesktopEntryNamesTheProgramAsItsWindowDoes) {
    const AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.package.description,
              "Velmora Connect: link a Velmora account to Claude Code, Codex CLI or Hermes Agent");
    std::map<std::string, std::string> entry;
    std::string text = test::read_file(VC_DESKTOP_FILE);
    ASSERT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    // When no newline is left, nl is npos, so substr takes the rest of the text and at jumps to
    // the end.
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (const auto eq = line.find('='); eq != std::string::npos)
            entry[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::map<std::string, std::string> expected = {
        {"Type", "Application"},
        {"Version", "1.4"},
        {"Name", std::string(ctx.package.product_name)},
        {"Comment", std::string(ctx.package.description)},
        {"Icon", std::string(ctx.package.identifier)},
        {"Terminal", "false"},
        {"Categories", "Development;"},
        // The program sets its window class and program name to the identifier.
        {"StartupWMClass", std::string(ctx.package.identifier)},
    };
    // Menus launch it without the install prefix on PATH: Exec names the installed program in full.
    const std::string exec = entry["Exec"];
    EXPECT_TRUE(exec.starts_with('/')) << exec;
    EXPECT_TRUE(exec.ends_with("/bin/" + std::string(ctx.package.package_name))) << exec;
    // Exec depends on the install prefix, so it is checked on its own and removed. The exact map
    // comparison then fails on any extra or missing key.
    entry.erase("Exec");
    EXPECT_EQ(entry, expected);
}

// The fixed prefix comes first, every script hash appears somewhere after it, and unsafe-eval
// never appears.
TEST(ShellContext, PolicyAddsEveryScriptHash) {
    const AppContext ctx = build_app_context();
    const std::string& csp = ctx.content_security_policy;
    EXPECT_TRUE(
        csp.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; "
                        "img-src 'self' data:; connect-src 'none'; script-src 'self' "))
        << csp;
    for (const auto& h : script_hashes())
        EXPECT_NE(csp.find(h.source), std::string::npos) << h.path;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

// The page tests build the same text from the same file: its one policy line, then every
// script's source in file-name order.
TEST(ShellContext, PolicyIsThePolicyFileWithTheScriptsInNameOrder) {
    // Policy lines that are not empty and not comments are joined with no separator, and then " "
    // plus each .js file's hash is added in sorted name order.
    std::string expected;
    std::istringstream lines(test::read_file(UI_DIR / "policy.csp"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && !line.starts_with('#'))
            expected += line;
    }
    for (const auto& rel : page_files()) {
        if (rel.ends_with(".js"))
            expected += " " + sha256_source(test::read_file(UI_DIR / rel));
    }
    EXPECT_EQ(build_app_context().content_security_policy, expected);
    EXPECT_EQ(page_policy(), expected);
}

// 32 × 32 pixels × 4 bytes is 4096. The alpha of (x, y) is at (y*32+x)*4+3; for example (16, 16)
// gives (512+16)*4+3 = 2115.
TEST(ShellContext, DefaultWindowIconIs32By32Rgba) {
    const AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.default_window_icon.width, 32u);
    EXPECT_EQ(ctx.default_window_icon.height, 32u);
    ASSERT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
    auto alpha = [&](int x, int y) { return ctx.default_window_icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);  // the tile's rounded corner
    EXPECT_EQ(alpha(16, 16), 255);
}

// Matching is case-sensitive and covers the whole label. "*" matches any run, even an empty one,
// "?" matches exactly one character, and an empty glob does not compile.
TEST(ShellContext, WindowPatterns) {
    const auto main = main_window_pattern();
    EXPECT_EQ(main.text(), "main");
    struct Case {
        const char* glob;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false},
        {"main", "mai", false}, {"main", "", false},     {"*", "anything", true},
        {"*", "", true},        {"ma?n", "main", true},  {"ma?n", "man", false},
        {"m*n", "main", true},  {"m*n", "mainx", false}, {"*-view", "a-view", true},
    };
    for (const auto& c : cases) {
        auto p = WindowPattern::compile(c.glob);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->matches(c.label), c.matches) << c.glob << " / " << c.label;
    }
    EXPECT_EQ(main.matches("main"), true);
    EXPECT_FALSE(WindowPattern::compile(""));
}

TEST(ShellContext, PermissionTableGrantsTheEventCommandsToTheMainWindowsOwnPages) {
    const AppContext ctx = build_app_context();
    struct Case {
        const char* plugin;
        const char* command;
        const char* label;
        const char* origin;
        bool granted;
    };
    const Case cases[] = {
        {"event", "listen", "main", "velmora://localhost", true},
        {"event", "unlisten", "main", "velmora://localhost", true},
        {"event", "listen", "other", "velmora://localhost", false},
        {"event", "listen", "main", "https://velmora.net", false},
        {"event", "listen", "main", "velmora://evil", false},
        {"event", "listen", "main", "", false},
        {"event", "emit", "main", "velmora://localhost", false},
        {"opener", "open_url", "main", "velmora://localhost", false},
        {"window", "close", "main", "velmora://localhost", false},
        {"", "", "main", "velmora://localhost", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_command_granted(ctx, c.plugin, c.command, c.label, c.origin), c.granted)
            << c.plugin << "." << c.command << " " << c.label << " " << c.origin;
}

TEST(ShellContext, UrlOrigins) {
    const std::pair<const char*, const char*> cases[] = {
        {"velmora://localhost/index.html", "velmora://localhost"},
        {"VELMORA://localhost/app.js?x#y", "velmora://localhost"},
        {"velmora://localhost", "velmora://localhost"},
        {"velmora://localhost@evil/x", "velmora://localhost@evil"},
        {"https://velmora.net:8443/a", "https://velmora.net:8443"},
        {"about:blank", ""},
        {"", ""},
        {"://x", ""},
    };
    for (const auto& [url, origin] : cases)
        EXPECT_EQ(url_origin(url), origin) << url;
}

}  // namespace
}  // namespace vc
