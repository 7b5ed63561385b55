/*
 * Tests the shell set-up: finding, rendering and stripping the marked block in rc files, quoting
 * for sh and fish, rendering and writing the env files, backup names and copies, the install over
 * a temporary home, disconnect, presence checks, removal, restore and undo. Most tests build a
 * Home, run install_shell_setup or a lower-level helper, and compare files byte for byte with the
 * render functions or fixed texts. The last group writes the env files, runs real bash, zsh and
 * fish in a child with a clean environment, and reads back what arrives, proving the quoting and
 * the guards hold in each shell.
 */
#include "shellenv.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "files.hpp"
#include "scratch_mount.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

const std::string START_LINE = "# >>> velmora-connect >>>\n";
const std::string END_LINE = "# <<< velmora-connect <<<\n";
// The exact text an install adds to an rc file: a leading line feed, the start marker line, the
// body, a line feed and the end marker line. The leading line feed keeps the block on its own
// lines after user text that lacks a final line feed.
const std::string RC_BLOCK = "\n" + START_LINE + std::string(SHELL_BLOCK_BODY) + "\n" + END_LINE;

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks to the permission bits, set-id and sticky included, so the file type bits in st_mode
    // stay out of comparisons.
    return st.st_mode & 07777;
}

std::vector<std::string> backups_of(const fs::path& file) {
    std::vector<std::string> out;
    // Backups sit beside the file, named by its name plus BACKUP_INFIX; a sibling like
    // .zshrc-unrelated does not match.
    const std::string prefix = file.filename().string() + std::string(BACKUP_INFIX);
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix))
            out.push_back(name);
    }
    // Sorted because directory order is unspecified, so lists compare reliably.
    std::sort(out.begin(), out.end());
    return out;
}

// Moves a file's modification time into the past, so that a later write would show.
fs::file_time_type age(const fs::path& p) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(p, old);
    // Returns the time as read back rather than `old`, so later equality checks use what the file
    // system stored.
    return fs::last_write_time(p);
}

// A temporary home directory and a set-up context on it.
struct Home {
    test::TempDir dir;
    SetupContext ctx;

    // ShellFlags selects bash, zsh and fish in that order, as the single-shell tests show; the
    // default turns on all three.
    explicit Home(ShellFlags shells = {true, true, true}) {
        const auto& h = dir.path();
        ctx = SetupContext{Paths{h, h / ".config", h / ".local" / "share"},
                           "http://127.0.0.1:47821", "vlc-0123abcd", shells};
    }
    fs::path operator/(const char* name) const { return dir.path() / name; }
    fs::path env_sh() const { return app_config_dir(dir.path()) / "env.sh"; }
    fs::path env_fish() const { return app_config_dir(dir.path()) / "env.fish"; }
};

EnvSpec claude_spec(const std::string& token) {
    // Variables, then extra arguments (none here), then the command the wrapper function is
    // written for; vars[2] is the model variable that SecondInstallWritesNothing changes.
    return EnvSpec{{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:47821"},
                    {"ANTHROPIC_AUTH_TOKEN", token},
                    {"ANTHROPIC_MODEL", "vendor/model"}},
                   {},
                   "claude"};
}

TEST(ShellenvTexts, FixedSizes) {
    EXPECT_EQ(SHELL_BLOCK_BODY.size(), 337u);
    EXPECT_EQ(FISH_CONF_TEXT.size(), 170u);
    EXPECT_EQ(ENV_FILE_HEADER.size(), 172u);
    EXPECT_EQ(BLOCK_START_MARKER.size(), 23u);
    EXPECT_EQ(BLOCK_END_MARKER.size(), 23u);
    // shell_block_spec puts the block with no indent at whatever offset it is given.
    const BlockSpec spec = shell_block_spec(42);
    EXPECT_EQ(spec.indent, "");
    EXPECT_EQ(spec.insert_at, 42u);
    EXPECT_EQ(spec.body, SHELL_BLOCK_BODY);
}

// Typed out apart from the constants, so a slip in either shows.
TEST(ShellenvTexts, ExactBytes) {
    EXPECT_EQ(SHELL_BLOCK_BODY,
              "# Added by Velmora Connect: tool settings for terminals opened while a tool is "
              "connected.\n# Remove it from the app (\"Remove completely\"); the app never "
              "changes anything outside these markers.\nif [ -n "
              "\"${BASH_VERSION:-}${ZSH_VERSION:-}\" ] && [ -f "
              "\"$HOME/.config/velmora-connect/env.sh\" ]; then . "
              "\"$HOME/.config/velmora-connect/env.sh\"; fi");
    EXPECT_EQ(FISH_CONF_TEXT,
              "# Added by Velmora Connect; remove it from the app (\"Remove completely\").\nif "
              "test -f ~/.config/velmora-connect/env.fish\n    source "
              "~/.config/velmora-connect/env.fish\nend\n");
    EXPECT_EQ(ENV_FILE_HEADER,
              "# Velmora Connect writes this file: Connect fills it, Disconnect empties it.\n# It "
              "is read by terminals when they open, so it never changes a terminal that is "
              "already open.\n");
    EXPECT_EQ(GUARD_VARS,
              (std::vector<std::string_view>{"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                             "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}));
}

TEST(ShellenvBlock, FindTable) {
    const std::string block = "# >>> velmora-connect >>>\nbody\n# <<< velmora-connect <<<\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::pair<std::size_t, std::size_t>> want;
    };
    // find_marked_block spans from the line feed before the start marker line, or the text's
    // start, through the line feed after the end marker line, or the text's end. In "ab\n\n" +
    // block the marker is at 4 and the span starts at 3, taking the empty line; with "x\n", the
    // 26-byte start line and the 25-byte end marker without a final line feed, it runs from 1 to
    // 53.
    const Case cases[] = {
        {"no marker", "plain\ntext\n", std::nullopt},
        {"start without end", "a\n# >>> velmora-connect >>>\nb\n", std::nullopt},
        {"end only", "a\n# <<< velmora-connect <<<\n", std::nullopt},
        {"end before start", "# <<< velmora-connect <<<\n# >>> velmora-connect >>>\n",
         std::nullopt},
        {"block at first line", block + "user\n", std::pair{0ul, block.size()}},
        {"block after text", "ab\n\n" + block + "cd\n", std::pair{3ul, 4 + block.size()}},
        {"no line feed after end", "x\n# >>> velmora-connect >>>\n# <<< velmora-connect <<<",
         std::pair{1ul, 53ul}},
        {"markers inside lines", "x>>> velmora-connect >>>y<<< velmora-connect <<<z",
         std::pair{0ul, 49ul}},
        // A stray start marker above the block does not pull the user's line into it.
        {"stray start above", "# >>> velmora-connect >>> stray\nmine\n" + block,
         std::pair{36ul, 37 + block.size()}},
        {"stray end above", "# <<< velmora-connect <<<\nmine\n" + block,
         std::pair{30ul, 31 + block.size()}},
    };
    for (const auto& c : cases) {
        const auto r = find_marked_block(c.text);
        // has_marked_block agrees with find in every case, and where nothing is found strip
        // reports no block instead of returning the text.
        EXPECT_EQ(has_marked_block(c.text), c.want.has_value()) << c.name;
        if (!c.want) {
            EXPECT_FALSE(r) << c.name;
            EXPECT_FALSE(strip_marked_block(c.text)) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->start, c.want->first) << c.name;
        EXPECT_EQ(r->end, c.want->second) << c.name;
    }
    // Strip removes RC_BLOCK with its leading line feed and keeps the stray start line above as
    // user text.
    EXPECT_EQ(strip_marked_block("# >>> velmora-connect >>> stray\nmine\n" + RC_BLOCK + "tail\n"),
              "# >>> velmora-connect >>> stray\nmine\ntail\n");
}

TEST(ShellenvBlock, RenderLayout) {
    // Render always puts one line feed before the start marker: after "ab\n" that makes an empty
    // line, after "a" it ends the user's line, and in empty text it is the first byte, giving
    // RC_BLOCK. Body lines are indented and each ends in a line feed; an offset past the end acts
    // as the end.
    EXPECT_EQ(
        render_marked_block("ab\ncd\n", 3, "  ", "x: 1\ny: 2\n"),
        "ab\n\n  # >>> velmora-connect >>>\n  x: 1\n  y: 2\n  # <<< velmora-connect <<<\ncd\n");
    EXPECT_EQ(render_marked_block("", 0, "", SHELL_BLOCK_BODY), RC_BLOCK);
    EXPECT_EQ(render_marked_block("a", 1, "", "b"),
              "a\n# >>> velmora-connect >>>\nb\n# <<< velmora-connect <<<\n");
    EXPECT_EQ(render_marked_block("a", 99, "", "b"), render_marked_block("a", 1, "", "b"));
}

TEST(ShellenvBlock, StripUndoesRender) {
    for (const std::string text : {"", "a", "a\n", "a\nb\n", "\n\n"}) {
        for (std::size_t at = 0; at <= text.size(); ++at) {
            // Every offset of every text, both ends included, must give back the exact insertion
            // point and the former text.
            const std::string rendered = render_marked_block(text, at, "    ", "k: v\nw");
            const auto r = find_marked_block(rendered);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->start, at);
            EXPECT_EQ(strip_marked_block(rendered), text);
        }
    }
}

TEST(ShellenvQuote, Table) {
    struct Case {
        const char* in;
        const char* sh;
        const char* fish;
    };
    // sh_quote wraps in single quotes and writes each quote as '\'' (close, escaped quote,
    // reopen), leaving backslashes alone; fish_quote stays inside one pair of quotes and escapes
    // quote and backslash with a backslash. So it's becomes 'it'\''s' for sh and 'it\'s' for fish,
    // while $, backticks and double quotes need nothing in either.
    const Case cases[] = {
        {"", "''", "''"},
        {"plain", "'plain'", "'plain'"},
        {"it's", "'it'\\''s'", "'it\\'s'"},
        {"a\\b", "'a\\b'", "'a\\\\b'"},
        {"\\'", "'\\'\\'''", "'\\\\\\''"},
        {"$HOME `x` \"q\"", "'$HOME `x` \"q\"'", "'$HOME `x` \"q\"'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sh_quote(c.in), c.sh) << c.in;
        EXPECT_EQ(fish_quote(c.in), c.fish) << c.in;
    }
    // indent_line appends a line feed; fish_unset_line uses a fixed four-space indent.
    EXPECT_EQ(indent_line("  ", "x"), "  x\n");
    EXPECT_EQ(fish_unset_line("A"), "    set -e A\n");
}

TEST(ShellenvEnvFiles, ExactBytes) {
    const std::string header(ENV_FILE_HEADER);
    // The guard unsets the four guard variables only when the auth token variable holds this
    // install's token, and unsets the token variable under the same test, so values set with
    // another token stay.
    const std::string sh_guard =
        "if [ \"${ANTHROPIC_AUTH_TOKEN:-}\" = 'vlc-t' ]; then unset ANTHROPIC_BASE_URL "
        "ANTHROPIC_AUTH_TOKEN ANTHROPIC_MODEL ANTHROPIC_DEFAULT_HAIKU_MODEL; fi\n"
        "if [ \"${VELMORA_CONNECT_TOKEN:-}\" = 'vlc-t' ]; then unset VELMORA_CONNECT_TOKEN; fi\n";
    const std::string fish_guard =
        "if test \"$ANTHROPIC_AUTH_TOKEN\" = 'vlc-t'\n"
        "    set -e ANTHROPIC_BASE_URL\n    set -e ANTHROPIC_AUTH_TOKEN\n"
        "    set -e ANTHROPIC_MODEL\n    set -e ANTHROPIC_DEFAULT_HAIKU_MODEL\n"
        "end\nif test \"$VELMORA_CONNECT_TOKEN\" = 'vlc-t'\n    set -e "
        "VELMORA_CONNECT_TOKEN\nend\n";
    // With no spec, the env files hold only header and guards, so disconnected terminals lose only
    // what this install set.
    EXPECT_EQ(render_env_sh(std::nullopt, "vlc-t"), header + sh_guard);
    EXPECT_EQ(render_env_fish(std::nullopt, "vlc-t"), header + fish_guard);

    // The extra arguments make a wrapper function named after the command; it calls the program
    // through `command`, which skips shell functions, putting the fixed arguments before the
    // user's ("$@" in sh, $argv in fish).
    const EnvSpec spec{
        {{"VELMORA_CONNECT_TOKEN", "vlc-t"}, {"X", "a'b"}}, {"-c", "k=\"v\""}, "codex"};
    EXPECT_EQ(render_env_sh(spec, "vlc-t"),
              header + sh_guard +
                  "export VELMORA_CONNECT_TOKEN='vlc-t'\nexport X='a'\\''b'\n"
                  "function codex { command codex '-c' 'k=\"v\"' \"$@\"; }\n");
    EXPECT_EQ(render_env_fish(spec, "vlc-t"),
              header + fish_guard +
                  "set -gx VELMORA_CONNECT_TOKEN 'vlc-t'\nset -gx X 'a\\'b'\n"
                  "function codex\n    command codex '-c' 'k=\"v\"' $argv\nend\n");
}

TEST(ShellenvEnvFiles, WrittenWholeAndKeepMode) {
    Home h;
    ASSERT_TRUE(write_env_files(h.dir.path(), claude_spec("vlc-0123abcd"), "vlc-0123abcd"));
    EXPECT_EQ(test::read_file(h.env_sh()),
              render_env_sh(claude_spec("vlc-0123abcd"), "vlc-0123abcd"));
    EXPECT_EQ(test::read_file(h.env_fish()),
              render_env_fish(claude_spec("vlc-0123abcd"), "vlc-0123abcd"));
    // A newly created env file is private.
    EXPECT_EQ(mode_of(h.env_sh()), 0600u);
    ASSERT_EQ(::chmod(h.env_sh().c_str(), 0644), 0);
    // Rewriting keeps the mode the file already has, here 0644 set by hand.
    ASSERT_TRUE(write_env_files(h.dir.path(), std::nullopt, "vlc-0123abcd"));
    EXPECT_EQ(test::read_file(h.env_sh()), render_env_sh(std::nullopt, "vlc-0123abcd"));
    EXPECT_EQ(mode_of(h.env_sh()), 0644u);
}

TEST(ShellenvBackup, NamesCountUp) {
    test::TempDir tmp;
    const auto rc = tmp.path() / ".zshrc";
    const std::string stamp = "20260314T093005Z";
    // The first name is the file name, BACKUP_INFIX and the stamp; each taken name moves on to the
    // next counter, starting at -2.
    const auto first = backup_path_for(rc, stamp);
    EXPECT_EQ(first, tmp.path() / ".zshrc.velmora-connect-backup-20260314T093005Z");
    test::write_file(first, "");
    const auto second = backup_path_for(rc, stamp);
    EXPECT_EQ(second, tmp.path() / ".zshrc.velmora-connect-backup-20260314T093005Z-2");
    test::write_file(second, "");
    EXPECT_EQ(backup_path_for(rc, stamp),
              tmp.path() / ".zshrc.velmora-connect-backup-20260314T093005Z-3");
    // A file name that is not valid UTF-8 is not carried into the backup name, which starts with
    // config instead.
    EXPECT_EQ(backup_path_for(tmp.path() / "bad\xFFname", stamp),
              tmp.path() / "config.velmora-connect-backup-20260314T093005Z");
}

TEST(ShellenvBackup, CopyKeepsContentAndMode) {
    test::TempDir tmp;
    const auto rc = tmp.path() / ".bashrc";
    test::write_file(rc, "user text\n");
    ASSERT_EQ(::chmod(rc.c_str(), 0640), 0);
    auto b = backup_file(rc);
    ASSERT_TRUE(b);
    EXPECT_EQ(test::read_file(*b), "user text\n");
    // The copy keeps the 0640 mode as well as the content.
    EXPECT_EQ(mode_of(*b), 0640u);
    EXPECT_TRUE(b->filename().string().starts_with(".bashrc.velmora-connect-backup-"));
}

TEST(ShellenvBackup, CopyKeepsExtendedAttributes) {
    test::TempDir tmp;
    const auto rc = tmp.path() / ".zshrc";
    test::write_file(rc, "user text\n");
    // Five bytes with an embedded NUL, so the attribute must be copied as bytes, not as a C
    // string.
    const std::string value("tag\0x", 5);
    // File systems without user attributes skip the test rather than fail it.
    if (::setxattr(rc.c_str(), "user.vc-test", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    auto b = backup_file(rc);
    ASSERT_TRUE(b);
    std::string got(16, '\0');
    const ssize_t n = ::getxattr(b->c_str(), "user.vc-test", got.data(), got.size());
    ASSERT_GE(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, value);
}

TEST(ShellenvRead, OrEmptyAndMentions) {
    test::TempDir tmp;
    // A missing file reads as empty text, while a file that is not valid UTF-8 and a directory
    // both give an error.
    EXPECT_EQ(read_or_empty(tmp.path() / "missing").value(), "");
    test::write_file(tmp.path() / "a", "# source ~/.bashrc\n");
    test::write_file(tmp.path() / "b", "not\xFF utf8 .bashrc");
    test::write_file(tmp.path() / "c", "nothing\n");
    EXPECT_EQ(read_or_empty(tmp.path() / "a").value(), "# source ~/.bashrc\n");
    EXPECT_FALSE(read_or_empty(tmp.path() / "b"));
    EXPECT_FALSE(read_or_empty(tmp.path()));
    // Any mention counts, even in a comment; unreadable or missing files count as none.
    EXPECT_TRUE(mentions_bashrc(tmp.path() / "a"));
    EXPECT_FALSE(mentions_bashrc(tmp.path() / "b"));
    EXPECT_FALSE(mentions_bashrc(tmp.path() / "c"));
    EXPECT_FALSE(mentions_bashrc(tmp.path() / "missing"));
}

TEST(ShellenvPaths, Layout) {
    Paths p{"/h", {}, {}};
    EXPECT_EQ(rc_candidates(p), (std::vector<fs::path>{"/h/.bashrc", "/h/.bash_profile",
                                                       "/h/.profile", "/h/.zshrc"}));
    EXPECT_EQ(app_config_dir("/h"), fs::path("/h/.config/velmora-connect"));
    EXPECT_EQ(fish_conf_path("/h"), fs::path("/h/.config/fish/conf.d/velmora-connect.fish"));
}

TEST(ShellenvInstall, FirstInstallIntoExistingZshrc) {
    struct Case {
        const char* before;
        std::string after;
    };
    // RC_BLOCK starts with a line feed, so it is appended as is whether or not the user's text
    // ends with one; an empty file becomes just the block.
    const Case cases[] = {
        {"export A=1\n", "export A=1\n" + RC_BLOCK},
        {"export A=1", "export A=1" + RC_BLOCK},
        {"", RC_BLOCK},
    };
    for (const auto& c : cases) {
        Home h({false, true, false});
        test::write_file(h / ".zshrc", c.before);
        ASSERT_EQ(::chmod((h / ".zshrc").c_str(), 0644), 0);
        ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
        EXPECT_EQ(test::read_file(h / ".zshrc"), c.after);
        // An existing rc file keeps its mode, and exactly one backup holds its old text.
        EXPECT_EQ(mode_of(h / ".zshrc"), 0644u);
        const auto backups = backups_of(h / ".zshrc");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(test::read_file(h.dir.path() / backups[0]), c.before);
        // Only zsh is selected, so no .bashrc or fish file is made, yet both env files are
        // written.
        EXPECT_FALSE(fs::exists(h / ".bashrc"));
        EXPECT_FALSE(fs::exists(fish_conf_path(h.dir.path())));
        EXPECT_EQ(test::read_file(h.env_sh()),
                  render_env_sh(claude_spec(h.ctx.local_token), h.ctx.local_token));
        EXPECT_EQ(test::read_file(h.env_fish()),
                  render_env_fish(claude_spec(h.ctx.local_token), h.ctx.local_token));
    }
}

TEST(ShellenvInstall, CreatesMissingFilesPrivately) {
    Home h;
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    // Missing rc files are created holding only the block; with nothing to save, no backup is
    // made.
    EXPECT_EQ(test::read_file(h / ".bashrc"), RC_BLOCK);
    EXPECT_EQ(test::read_file(h / ".zshrc"), RC_BLOCK);
    // A created rc file gets mode 0600.
    EXPECT_EQ(mode_of(h / ".bashrc"), 0600u);
    EXPECT_EQ(test::read_file(fish_conf_path(h.dir.path())), FISH_CONF_TEXT);
    EXPECT_TRUE(backups_of(h / ".bashrc").empty());
    EXPECT_TRUE(backups_of(h / ".zshrc").empty());
    // .profile and .bash_profile are not created when missing.
    EXPECT_FALSE(fs::exists(h / ".profile"));
    EXPECT_FALSE(fs::exists(h / ".bash_profile"));
}

TEST(ShellenvInstall, SecondInstallWritesNothing) {
    Home h;
    test::write_file(h / ".zshrc", "user\n");
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    const fs::path files[] = {h / ".zshrc", h / ".bashrc", fish_conf_path(h.dir.path())};
    std::vector<fs::file_time_type> times;
    std::vector<std::string> contents;
    for (const auto& f : files) {
        // Each file is aged and its text recorded, so a rewrite would show in either.
        times.push_back(age(f));
        contents.push_back(test::read_file(f));
    }
    // Only the model changes; the rc and fish files already hold the same text and stay untouched,
    // while env.sh is rewritten with the new spec.
    EnvSpec other = claude_spec(h.ctx.local_token);
    other.vars[2].second = "vendor/other";
    ASSERT_TRUE(install_shell_setup(h.ctx, other));
    for (std::size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(fs::last_write_time(files[i]), times[i]) << files[i];
        EXPECT_EQ(test::read_file(files[i]), contents[i]) << files[i];
    }
    // Still the one backup from the first install, and none for the .bashrc that install created.
    EXPECT_EQ(backups_of(h / ".zshrc").size(), 1u);
    EXPECT_TRUE(backups_of(h / ".bashrc").empty());
    EXPECT_EQ(test::read_file(h.env_sh()), render_env_sh(other, h.ctx.local_token));
}

TEST(ShellenvInstall, LoginFileChoice) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::vector<std::string> with_block;
        std::vector<std::string> without_block;
    };
    // With only bash selected, .bashrc always gets the block. .bash_profile gets one only when it
    // exists and does not mention .bashrc; .profile only when neither .bash_profile nor
    // .bash_login exists and it does not mention .bashrc. A .bash_login is left as it is.
    const Case cases[] = {
        {"bash_profile mentions bashrc",
         {{".bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n"}, {".profile", "p\n"}},
         {".bashrc"},
         {".bash_profile", ".profile"}},
        {"bash_profile without mention",
         {{".bash_profile", "export P=1\n"}, {".profile", "p\n"}},
         {".bashrc", ".bash_profile"},
         {".profile"}},
        {"profile without bash_profile",
         {{".profile", "export P=1\n"}},
         {".bashrc", ".profile"},
         {}},
        {"profile mentions bashrc",
         {{".profile", "# .bashrc is read too\n"}},
         {".bashrc"},
         {".profile"}},
        {"bash_login stops profile",
         {{".bash_login", "x\n"}, {".profile", "export P=1\n"}},
         {".bashrc"},
         {".profile", ".bash_login"}},
    };
    for (const auto& c : cases) {
        Home h({true, false, false});
        for (const auto& [name, text] : c.files)
            test::write_file(h.dir.path() / name, text);
        ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token))) << c.name;
        for (const auto& name : c.with_block) {
            EXPECT_TRUE(has_marked_block(test::read_file(h.dir.path() / name))) << c.name << name;
        }
        for (const auto& name : c.without_block) {
            // Files left out keep their exact text and get no backup.
            EXPECT_EQ(test::read_file(h.dir.path() / name), c.files.at(name)) << c.name << name;
            EXPECT_TRUE(backups_of(h.dir.path() / name).empty()) << c.name << name;
        }
        EXPECT_FALSE(fs::exists(h / ".zshrc"));
    }
}

TEST(ShellenvInstall, RefreshesBlockInPlaceWithoutBackup) {
    Home h({false, true, false});
    const std::string old_block = START_LINE + "old body\n" + END_LINE;
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        // A block on the first line gets its empty line back.
        {old_block + "user\n", RC_BLOCK + "user\n"},
        {"top\n\n" + old_block + "bottom\n", "top\n" + RC_BLOCK + "bottom\n"},
        {"top\n" + RC_BLOCK, "top\n" + RC_BLOCK},
    };
    // The same home serves every case; a complete block is replaced where it stands, taking its
    // leading empty line with it, and no backup is made. An up-to-date block is left as is.
    for (const auto& c : cases) {
        test::write_file(h / ".zshrc", c.before);
        ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
        EXPECT_EQ(test::read_file(h / ".zshrc"), c.after);
        EXPECT_TRUE(backups_of(h / ".zshrc").empty());
    }
}

TEST(ShellenvInstall, DamagedBlockGetsBackupAndNewBlock) {
    Home h({false, true, false});
    const std::string before = "# >>> velmora-connect >>>\nhalf a block\n";
    test::write_file(h / ".zshrc", before);
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    // A start marker without an end is no block, so the text counts as user text: it is backed up
    // and a full block is appended after it.
    EXPECT_EQ(test::read_file(h / ".zshrc"), before + RC_BLOCK);
    EXPECT_EQ(backups_of(h / ".zshrc").size(), 1u);
}

TEST(ShellenvInstall, FishFileRewrittenOnlyWhenDifferent) {
    Home h({false, false, true});
    const auto conf = fish_conf_path(h.dir.path());
    fs::create_directories(conf.parent_path());
    test::write_file(conf, "edited by hand\n");
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    // Hand-edited fish text is replaced, and the fish file gets no backup.
    EXPECT_EQ(test::read_file(conf), FISH_CONF_TEXT);
    EXPECT_TRUE(backups_of(conf).empty());
    const auto t = age(conf);
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    // An unchanged fish file is not rewritten, so its aged time stays.
    EXPECT_EQ(fs::last_write_time(conf), t);
    EXPECT_FALSE(fs::exists(h / ".bashrc"));
    EXPECT_FALSE(fs::exists(h / ".zshrc"));
}

TEST(ShellenvInstall, StopsAtFirstError) {
    Home h;
    test::write_file(h / ".bashrc", "ok\n");
    test::write_file(h / ".zshrc", "bad \xFF bytes\n");
    // .bashrc is handled before .zshrc, whose invalid UTF-8 stops the install with invalid data;
    // the fish file and the env files, handled later, are never created.
    const auto r = install_shell_setup(h.ctx, claude_spec(h.ctx.local_token));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_invalid_data());
    EXPECT_EQ(test::read_file(h / ".bashrc"), "ok\n" + RC_BLOCK);  // handled before: kept
    EXPECT_EQ(test::read_file(h / ".zshrc"), "bad \xFF bytes\n");
    EXPECT_TRUE(backups_of(h / ".zshrc").empty());
    EXPECT_FALSE(fs::exists(fish_conf_path(h.dir.path())));
    EXPECT_FALSE(fs::exists(h.env_sh()));
}

// Fills the file system under `dir` with one file, then frees `pages` pages of it again.
void fill_leaving(const fs::path& dir, long pages) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    off_t size = 0;
    while (true) {
        // Writes 64 KiB chunks until a write fails or writes nothing; the ENOSPC check that
        // follows shows the disk is full.
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    // Cuts the file back by `pages` whole pages to free that much room; with pages 0 the disk
    // stays full.
    ASSERT_EQ(::ftruncate(fd, size - pages * ::sysconf(_SC_PAGESIZE)), 0);
    ::close(fd);
}

// On a full disk the set-up stops with the system's error before the user's file is touched,
// and neither the backup copy nor the new text stays behind half written.
TEST(ShellenvInstall, FullDiskLeavesTheUserFileAlone) {
    struct Case {
        const char* name;
        long free_pages;  // one page holds the backup, none is left for the new text
    };
    for (const Case c : {Case{"no room for the backup", 0}, Case{"no room for the new text", 1}}) {
        SCOPED_TRACE(c.name);
        Home h(ShellFlags{true, false, false});
        // A small tmpfs is mounted over the temporary home, so filling it leaves other disks
        // alone; without the right to mount, the test is skipped.
        auto mounted = test::ScratchMount::tmpfs(h.dir.path(), 256 * 1024);
        if (!mounted)
            GTEST_SKIP() << "needs to mount file systems (run as root): " << mounted.error();
        test::write_file(h / ".bashrc", "alias ll='ls -l'\n");
        fill_leaving(h.dir.path(), c.free_pages);

        const auto r = install_shell_setup(h.ctx, claude_spec(h.ctx.local_token));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, std::errc::no_space_on_device) << r.error().text();
        EXPECT_EQ(test::read_file(h / ".bashrc"), "alias ll='ls -l'\n");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(h.dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // With no room the install fails before creating any file; with one page the backup is
        // written but the new text is not, and no temporary file remains, leaving the rc file, the
        // filler and one backup.
        if (c.free_pages == 0) {
            EXPECT_EQ(names, (std::vector<std::string>{".bashrc", "filler"}));
        } else {
            ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
            EXPECT_EQ(backups_of(h / ".bashrc").size(), 1u);
        }
    }
}

TEST(ShellenvDisconnect, EmptiesEnvFilesAndKeepsBlocks) {
    Home h;
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    // A nullopt spec is the disconnect: only the env files change, back to header and guards,
    // while rc blocks and the fish file stay.
    ASSERT_TRUE(install_shell_setup(h.ctx, std::nullopt));
    EXPECT_EQ(test::read_file(h.env_sh()), render_env_sh(std::nullopt, h.ctx.local_token));
    EXPECT_EQ(test::read_file(h.env_fish()), render_env_fish(std::nullopt, h.ctx.local_token));
    EXPECT_TRUE(test::read_file(h.env_sh()).starts_with(ENV_FILE_HEADER));
    EXPECT_EQ(test::read_file(h / ".bashrc"), RC_BLOCK);
    EXPECT_EQ(test::read_file(fish_conf_path(h.dir.path())), FISH_CONF_TEXT);
}

TEST(ShellenvDisconnect, NothingInstalledWritesNothing) {
    Home h;
    ASSERT_TRUE(install_shell_setup(h.ctx, std::nullopt));
    // With nothing installed the disconnect writes nothing, not even the env files.
    EXPECT_TRUE(fs::is_empty(h.dir.path()));
}

TEST(ShellenvPresent, Table) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        bool want;
    };
    const std::string block = RC_BLOCK;
    // Presence is judged by env.sh, the fish start-up file, or a readable block in an rc
    // candidate. env.fish alone, backups, a block in .bash_login and a block in text that is not
    // valid UTF-8 do not count.
    const Case cases[] = {
        {"nothing", {}, false},
        {"only a backup", {{".zshrc.velmora-connect-backup-20260101T000000Z", block}}, false},
        {"only env.sh", {{".config/velmora-connect/env.sh", ""}}, true},
        {"only env.fish", {{".config/velmora-connect/env.fish", ""}}, false},
        {"fish start-up file", {{".config/fish/conf.d/velmora-connect.fish", ""}}, true},
        {"block in .profile", {{".profile", block}}, true},
        {"block in .zshrc", {{".zshrc", "x\n" + block}}, true},
        {"block in .bash_login only", {{".bash_login", block}}, false},
        {"unreadable rc with block", {{".zshrc", "\xFF" + block}}, false},
        {"rc without block", {{".bashrc", "plain\n"}}, false},
    };
    for (const auto& c : cases) {
        Home h;
        for (const auto& [name, text] : c.files) {
            const auto p = h.dir.path() / name;
            fs::create_directories(p.parent_path());
            test::write_file(p, text);
        }
        EXPECT_EQ(shell_setup_present(h.ctx.paths), c.want) << c.name;
    }
}

TEST(ShellenvRemove, CycleOnTemporaryHome) {
    // Created by the install: removal deletes it.
    {
        Home h({false, true, false});
        ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
        ASSERT_TRUE(remove_block_from_file(h / ".zshrc"));
        EXPECT_FALSE(fs::exists(h / ".zshrc"));
    }
    // Empty before the install: an empty file stays and its empty backup goes.
    {
        Home h({false, true, false});
        test::write_file(h / ".zshrc", "");
        ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
        ASSERT_EQ(backups_of(h / ".zshrc").size(), 1u);
        ASSERT_TRUE(remove_block_from_file(h / ".zshrc"));
        EXPECT_TRUE(fs::exists(h / ".zshrc"));
        EXPECT_EQ(test::read_file(h / ".zshrc"), "");
        EXPECT_TRUE(backups_of(h / ".zshrc").empty());
    }
    // User lines: backups equal to the cleaned text go, the others stay.
    {
        Home h({false, true, false});
        test::write_file(h / ".zshrc", "user\n");
        ASSERT_EQ(::chmod((h / ".zshrc").c_str(), 0640), 0);
        ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
        // An older backup with other text, a backup equal to the user's text, and a file outside
        // the backup naming.
        test::write_file(h / ".zshrc.velmora-connect-backup-20000101T000000Z", "older\n");
        test::write_file(h / ".zshrc.velmora-connect-backup-20000101T000000Z-2", "user\n");
        test::write_file(h / ".zshrc-unrelated", "user\n");
        // The file also keeps its 0640 mode through the removal.
        ASSERT_TRUE(remove_block_from_file(h / ".zshrc"));
        EXPECT_EQ(test::read_file(h / ".zshrc"), "user\n");
        EXPECT_EQ(mode_of(h / ".zshrc"), 0640u);
        EXPECT_EQ(backups_of(h / ".zshrc"),
                  std::vector<std::string>{".zshrc.velmora-connect-backup-20000101T000000Z"});
        EXPECT_TRUE(fs::exists(h / ".zshrc-unrelated"));
    }
}

TEST(ShellenvRemove, NoBlockMissingOrUnreadable) {
    Home h;
    ASSERT_TRUE(remove_block_from_file(h / ".zshrc"));  // missing
    test::write_file(h / ".zshrc", "plain\n");
    test::write_file(h / ".zshrc.velmora-connect-backup-20000101T000000Z", "plain\n");
    const auto t = age(h / ".zshrc");
    // Without a block the file is not rewritten, its time stays, and even a backup equal to its
    // text is kept.
    ASSERT_TRUE(remove_block_from_file(h / ".zshrc"));
    EXPECT_EQ(fs::last_write_time(h / ".zshrc"), t);
    EXPECT_EQ(backups_of(h / ".zshrc").size(), 1u);

    test::write_file(h / ".bashrc", "\xFF" + RC_BLOCK);
    // A file that is not valid UTF-8 is a failure and stays byte for byte as it was.
    EXPECT_FALSE(remove_block_from_file(h / ".bashrc"));
    EXPECT_EQ(test::read_file(h / ".bashrc"), "\xFF" + RC_BLOCK);
}

TEST(ShellenvRemove, FileIfExists) {
    test::TempDir tmp;
    EXPECT_TRUE(remove_file_if_exists(tmp.path() / "missing"));
    test::write_file(tmp.path() / "f", "x");
    EXPECT_TRUE(remove_file_if_exists(tmp.path() / "f"));
    EXPECT_FALSE(fs::exists(tmp.path() / "f"));
    fs::create_directory(tmp.path() / "d");
    // A directory is not removed and is reported as a failure.
    EXPECT_FALSE(remove_file_if_exists(tmp.path() / "d"));
}

TEST(ShellenvRestore, PutsFilesBackInOrder) {
    test::TempDir tmp;
    const auto& d = tmp.path();
    test::write_file(d / "made", "made by us");
    test::write_file(d / "changed", "changed by us");
    ASSERT_EQ(::chmod((d / "changed").c_str(), 0604), 0);
    test::write_file(d / "changed.bak", "original");
    // Entries without a backup are deleted if present, and a missing one is no error. Entries with
    // a backup get its content back while the existing file keeps its 0604 mode, the backup is
    // removed, and a missing parent directory is created.
    const std::vector<BackedUpFile> files = {
        {d / "made", std::nullopt},
        {d / "never-existed", std::nullopt},
        {d / "changed", d / "changed.bak"},
        {d / "sub" / "gone", d / "gone.bak"},
    };
    test::write_file(d / "gone.bak", "restored");
    ASSERT_TRUE(restore_backups(files));
    EXPECT_FALSE(fs::exists(d / "made"));
    EXPECT_EQ(test::read_file(d / "changed"), "original");
    EXPECT_EQ(mode_of(d / "changed"), 0604u);
    EXPECT_FALSE(fs::exists(d / "changed.bak"));
    EXPECT_EQ(test::read_file(d / "sub" / "gone"), "restored");
    EXPECT_FALSE(fs::exists(d / "gone.bak"));
}

TEST(ShellenvRestore, FirstFailureEndsTheLoop) {
    test::TempDir tmp;
    const auto& d = tmp.path();
    test::write_file(d / "a", "a now");
    test::write_file(d / "a.bak", "a before");
    test::write_file(d / "c", "c now");
    const std::vector<BackedUpFile> files = {
        {d / "a", d / "a.bak"},
        {d / "b", d / "b.bak-missing"},
        {d / "c", std::nullopt},
    };
    // b's backup is missing, so the loop stops there: a is already restored and c, listed after,
    // is left in place.
    EXPECT_FALSE(restore_backups(files));
    EXPECT_EQ(test::read_file(d / "a"), "a before");
    EXPECT_TRUE(fs::exists(d / "c"));
}

TEST(ShellenvUndo, BackupRecordOrShellFiles) {
    Home h;
    ASSERT_TRUE(install_shell_setup(h.ctx, claude_spec(h.ctx.local_token)));
    const std::string connected = test::read_file(h.env_sh());

    test::write_file(h / "tool.conf", "ours");
    // A connection with a backup record is undone by restoring that record, here deleting the file
    // it made; the env files stay as connected.
    Connection with_backup{"hermes", "m", "", Backup{"hermes", {{h / "tool.conf", std::nullopt}}}};
    ASSERT_TRUE(undo_connection(h.ctx, with_backup));
    EXPECT_FALSE(fs::exists(h / "tool.conf"));
    EXPECT_EQ(test::read_file(h.env_sh()), connected);

    // A connection without a backup record is undone by emptying the env files to the disconnected
    // text.
    ASSERT_TRUE(undo_connection(h.ctx, Connection{"claude-code", "m", "", std::nullopt}));
    EXPECT_EQ(test::read_file(h.env_sh()), render_env_sh(std::nullopt, h.ctx.local_token));
}

// ---- Real shells -------------------------------------------------------------------------

struct ChildResult {
    // Stays -1 when the pipe fails or the child does not exit normally.
    int status = -1;
    std::string out;
};

ChildResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // The child runs argv with exactly `env` as its environment, nothing inherited, and its
        // standard output goes into the pipe; an exec failure ends it with 127.
        std::vector<char*> a, e;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env)
            e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        ::execvpe(a[0], a.data(), e.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which comes once the child's write end closes; the parent closes
    // its own copy first, or the read would never see the end.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Splits at NUL bytes; text after the last NUL is dropped, which fits output where every item ends
// in NUL.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t z = s.find('\0', start);
        if (z == std::string::npos)
            break;
        out.push_back(s.substr(start, z - start));
        start = z + 1;
    }
    return out;
}

std::map<std::string, std::string> parse_env(const std::string& s) {
    std::map<std::string, std::string> out;
    for (const auto& kv : split_nul(s)) {
        // Splits at the first =, so values may contain =; a later duplicate name overwrites an
        // earlier one.
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
}

enum class Sh { bash, zsh, fish };

// Sources `file` in the shell, then runs `then` (a command line in that shell's syntax).
std::vector<std::string> shell_argv(Sh sh, const std::string& then) {
    // Each shell skips its own start-up files and reads only $VC_FILE; the command runs only when
    // sourcing returned success (&& in bash and zsh, "and" in fish).
    switch (sh) {
        case Sh::bash:
            return {"bash", "--norc", "--noprofile", "-c", ". \"$VC_FILE\" && " + then};
        case Sh::zsh:
            return {"zsh", "-f", "-c", ". \"$VC_FILE\" && " + then};
        case Sh::fish:
            return {"fish", "--no-config", "-c", "source $VC_FILE; and " + then};
    }
    return {};
}

const char* shell_name(Sh sh) {
    return sh == Sh::bash ? "bash" : sh == Sh::zsh ? "zsh" : "fish";
}

class ShellenvRealShell : public ::testing::Test {
protected:
    void SetUp() override {
        // NUL-separated output lets the tests see empty arguments and embedded line feeds exactly.
        bin_ = home_.dir.path() / "bin";
        fs::create_directories(bin_);
        // Prints each argument followed by a NUL byte.
        test::write_file(bin_ / "vcprobe",
                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
        // owner_all gives the owner read, write and execute, making the script runnable.
        fs::permissions(bin_ / "vcprobe", fs::perms::owner_all);
    }

    std::vector<std::string> base_env() const {
        const auto& h = home_.dir.path();
        // HOME and the XDG directories point into the temporary home, so fish finds its conf.d
        // there; PATH puts vcprobe first, and LC_ALL sets a UTF-8 locale.
        return {"HOME=" + h.string(),
                "PATH=" + bin_.string() + ":/usr/bin:/bin",
                "XDG_CONFIG_HOME=" + (h / ".config").string(),
                "XDG_DATA_HOME=" + (h / ".local/share").string(),
                "XDG_CACHE_HOME=" + (h / ".cache").string(),
                "LC_ALL=C.UTF-8"};
    }

    Home home_;
    fs::path bin_;
};

// The token itself holds a quote, a backslash, a dollar, backticks and double quotes, so the guard
// comparisons meet hard quoting too.
const std::string TRICKY_TOKEN = "vlc-it's \\ $x `y` \"z\"";
// Values that break careless quoting: quotes, backslashes, expansions, command substitution, a
// line feed, the empty string, glob characters and non-ASCII bytes.
const std::vector<std::string> TRICKY_VALUES = {
    "it's",     "back\\slash\\", "two  spaces ",         "$HOME ${PATH} $(false)",
    "`id`",     "\"dq\" '",      "line\nfeed",           "",
    "\\'\\\\'", "*?[a]",         "caf\xC3\xA9 \xD9\x85",
};

TEST_F(ShellenvRealShell, ValuesReachChildProcessByteForByte) {
    EnvSpec spec{
        {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:47821"}, {"ANTHROPIC_AUTH_TOKEN", TRICKY_TOKEN}},
        {},
        "claude"};
    for (std::size_t i = 0; i < TRICKY_VALUES.size(); ++i) {
        // One variable per value, so a failure names the value's index.
        spec.vars.emplace_back("VC_VALUE_" + std::to_string(i), TRICKY_VALUES[i]);
    }
    ASSERT_TRUE(write_env_files(home_.dir.path(), spec, TRICKY_TOKEN));
    for (Sh sh : {Sh::bash, Sh::zsh, Sh::fish}) {
        auto env = base_env();
        const auto file = sh == Sh::fish ? home_.env_fish() : home_.env_sh();
        env.push_back("VC_FILE=" + file.string());
        // Left over from an earlier version: the same token, so they must go.
        env.push_back("ANTHROPIC_AUTH_TOKEN=" + TRICKY_TOKEN);
        // Extras left with the same token; the spec sets neither, so the guard must remove them.
        env.push_back("ANTHROPIC_MODEL=stale");
        env.push_back("ANTHROPIC_DEFAULT_HAIKU_MODEL=stale");
        env.push_back("VELMORA_CONNECT_TOKEN=" + TRICKY_TOKEN);
        // env -0 prints the environment NUL-separated, so values with line feeds parse back
        // exactly.
        const ChildResult r = run(shell_argv(sh, "exec env -0"), env);
        ASSERT_EQ(r.status, 0) << shell_name(sh);
        const auto seen = parse_env(r.out);
        for (const auto& [name, value] : spec.vars) {
            ASSERT_TRUE(seen.contains(name)) << shell_name(sh) << " " << name;
            EXPECT_EQ(seen.at(name), value) << shell_name(sh) << " " << name;
        }
        EXPECT_FALSE(seen.contains("ANTHROPIC_MODEL")) << shell_name(sh);
        EXPECT_FALSE(seen.contains("ANTHROPIC_DEFAULT_HAIKU_MODEL")) << shell_name(sh);
        EXPECT_FALSE(seen.contains("VELMORA_CONNECT_TOKEN")) << shell_name(sh);
    }
}

TEST_F(ShellenvRealShell, WrapperPutsItsArgumentsFirst) {
    const EnvSpec spec{{{"VELMORA_CONNECT_TOKEN", TRICKY_TOKEN}}, TRICKY_VALUES, "vcprobe"};
    ASSERT_TRUE(write_env_files(home_.dir.path(), spec, TRICKY_TOKEN));
    // User arguments include a quote, a literal $1 with a backslash, and an empty one; they travel
    // in environment variables, so the command line needs no quoting of them.
    const std::vector<std::string> user_args = {"user's arg", "$1 \\n", ""};
    std::vector<std::string> want = TRICKY_VALUES;
    want.insert(want.end(), user_args.begin(), user_args.end());
    for (Sh sh : {Sh::bash, Sh::zsh, Sh::fish}) {
        auto env = base_env();
        const auto file = sh == Sh::fish ? home_.env_fish() : home_.env_sh();
        env.push_back("VC_FILE=" + file.string());
        env.push_back("VC_U1=" + user_args[0]);
        env.push_back("VC_U2=" + user_args[1]);
        env.push_back("VC_U3=" + user_args[2]);
        const ChildResult r = run(shell_argv(sh, "vcprobe \"$VC_U1\" \"$VC_U2\" \"$VC_U3\""), env);
        ASSERT_EQ(r.status, 0) << shell_name(sh);
        // The spec's fixed arguments come first, then the user's, each byte for byte, empty ones
        // included.
        EXPECT_EQ(split_nul(r.out), want) << shell_name(sh);
    }
}

TEST_F(ShellenvRealShell, DisconnectedFilesDropOnlyOurToken) {
    ASSERT_TRUE(write_env_files(home_.dir.path(), std::nullopt, TRICKY_TOKEN));
    for (Sh sh : {Sh::bash, Sh::zsh, Sh::fish}) {
        for (const bool ours : {true, false}) {
            auto env = base_env();
            const auto file = sh == Sh::fish ? home_.env_fish() : home_.env_sh();
            // Our token or the user's own key decides whether the guards fire.
            const std::string value = ours ? TRICKY_TOKEN : "sk-users-own-key";
            env.push_back("VC_FILE=" + file.string());
            env.push_back("ANTHROPIC_AUTH_TOKEN=" + value);
            env.push_back("ANTHROPIC_BASE_URL=http://elsewhere");
            env.push_back("VELMORA_CONNECT_TOKEN=" + value);
            const ChildResult r = run(shell_argv(sh, "exec env -0"), env);
            ASSERT_EQ(r.status, 0) << shell_name(sh);
            const auto seen = parse_env(r.out);
            // Only with our token are the base URL and both token variables dropped; otherwise the
            // user's values stay.
            EXPECT_EQ(seen.contains("ANTHROPIC_AUTH_TOKEN"), !ours) << shell_name(sh);
            EXPECT_EQ(seen.contains("ANTHROPIC_BASE_URL"), !ours) << shell_name(sh);
            EXPECT_EQ(seen.contains("VELMORA_CONNECT_TOKEN"), !ours) << shell_name(sh);
            if (!ours) {
                EXPECT_EQ(seen.at("ANTHROPIC_AUTH_TOKEN"), value);
            }
        }
    }
}

TEST_F(ShellenvRealShell, StartupFilesSourceTheEnvironment) {
    // The token set here is the one install_shell_setup writes into the guards.
    home_.ctx.local_token = TRICKY_TOKEN;
    const EnvSpec spec{
        {{"VELMORA_CONNECT_TOKEN", TRICKY_TOKEN}, {"VC_MODEL", "it's $x"}}, {"--flag"}, "vcprobe"};
    ASSERT_TRUE(install_shell_setup(home_.ctx, spec));
    const std::vector<std::pair<const char*, std::vector<std::string>>> shells = {
        {"bash", {"bash", "--norc", "--noprofile", "-c", ". \"$HOME/.bashrc\"; exec env -0"}},
        {"zsh", {"zsh", "-f", "-c", ". \"$HOME/.zshrc\"; exec env -0"}},
        {"fish", {"fish", "-c", "exec env -0"}},  // reads conf.d by itself
    };
    for (const auto& [name, argv] : shells) {
        const ChildResult r = run(argv, base_env());
        ASSERT_EQ(r.status, 0) << name;
        auto seen = parse_env(r.out);
        EXPECT_EQ(seen["VELMORA_CONNECT_TOKEN"], TRICKY_TOKEN) << name;
        EXPECT_EQ(seen["VC_MODEL"], "it's $x") << name;
    }
}

TEST(ShellenvRelayBaseUrl, PortInDecimalWithoutSlash) {
    // The port is written in decimal right after the host with nothing following, including both
    // ends of the port range.
    EXPECT_EQ(relay_base_url(47821), "http://127.0.0.1:47821");
    EXPECT_EQ(relay_base_url(0), "http://127.0.0.1:0");
    EXPECT_EQ(relay_base_url(65535), "http://127.0.0.1:65535");
}

}  // namespace
}  // namespace vc
