/*
 * Wires tool settings into shell start-up files and takes them out again. install_shell_setup adds
 * a marked block to the chosen bash and zsh rc files through upsert_marked_block, writes the fish
 * start-up file whole, and then writes env.sh and env.fish, which the block and the fish file
 * source. A file is backed up before its first block goes in, and restore_backups, undo_connection
 * and remove_block_from_file undo the work. find_marked_block, strip_marked_block and
 * render_marked_block agree on one layout, so stripping a freshly rendered block gives back the
 * exact text it was put into.
 */
#include "shellenv.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "env.hpp"
#include "files.hpp"
#include "text.hpp"
#include "timestamp.hpp"

namespace vc {

std::string relay_base_url(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}", port);
}

// Sources env.sh only in bash or zsh and only while the file exists, so the block does nothing in
// other shells or once the file is gone; the path is fixed under $HOME/.config, matching
// app_config_dir.
const std::string_view SHELL_BLOCK_BODY =
    "# Added by Velmora Connect: tool settings for terminals opened while a tool is connected.\n"
    "# Remove it from the app (\"Remove completely\"); the app never changes anything outside "
    "these markers.\n"
    "if [ -n \"${BASH_VERSION:-}${ZSH_VERSION:-}\" ] && [ -f "
    "\"$HOME/.config/velmora-connect/env.sh\" ]; then . \"$HOME/.config/velmora-connect/env.sh\"; "
    "fi";

const std::string_view FISH_CONF_TEXT =
    "# Added by Velmora Connect; remove it from the app (\"Remove completely\").\n"
    "if test -f ~/.config/velmora-connect/env.fish\n"
    "    source ~/.config/velmora-connect/env.fish\n"
    "end\n";

const std::string_view ENV_FILE_HEADER =
    "# Velmora Connect writes this file: Connect fills it, Disconnect empties it.\n"
    "# It is read by terminals when they open, so it never changes a terminal that is already "
    "open.\n";

// The variables env.sh and env.fish unset when the terminal's ANTHROPIC_AUTH_TOKEN equals the
// local token, which clears values left by an earlier connection before new ones are exported.
const std::vector<std::string_view> GUARD_VARS = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                                  "ANTHROPIC_MODEL",
                                                  "ANTHROPIC_DEFAULT_HAIKU_MODEL"};

namespace {

// Unlike remove_file_if_exists, a missing file is an error here.
IoStatus unlink_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(IoError::from_errno(errno));
    return {};
}

// Writes a start-up file only when its text changes, so its modification time stays put.
IoStatus write_if_changed(const std::filesystem::path& file, std::string_view old_text,
                          std::string_view new_text) {
    if (old_text == new_text)
        return {};
    // Parent directories are created only when something is about to be written.
    if (auto r = create_parent_dirs(file); !r)
        return r;
    return write_file_keep_mode(file, new_text);
}

// The entries beside `file` whose names start with its name and the backup infix, in
// directory order.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    const auto parent = file.parent_path();
    const std::string name = file.filename().native();
    // An empty or non-UTF-8 name gives no backups; these are the names for which backup_path_for
    // falls back to "config".
    if (parent.empty() || name.empty() || !is_valid_utf8(name))
        return out;
    const std::string prefix = name + std::string(BACKUP_INFIX);
    std::error_code ec;
    std::filesystem::directory_iterator it(parent, ec);
    if (ec)
        return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Entry names are decoded lossily so the prefix test can run on every name, valid UTF-8 or
        // not.
        const std::string entry = utf8_lossy(it->path().filename().native());
        if (entry.starts_with(prefix))
            out.push_back(it->path());
    }
    return out;
}

// The copy keeps extended attributes as the platform's file copy does; one that this user or
// file system cannot set (a security label, say) is skipped, since the content is what matters.
void copy_xattrs(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The first call asks only for the size of the name list; a file with no attributes, or any
    // error, ends the copy.
    const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size <= 0)
        return;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
    if (got <= 0)
        return;
    names.resize(static_cast<std::size_t>(got));
    // The names are NUL-separated; a final NUL makes the last name a C string and lets the loop's
    // find land on the end, where at becomes names.size() and the loop stops.
    if (names.back() != '\0')
        names.push_back('\0');
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t len = ::getxattr(from.c_str(), name, nullptr, 0);
        if (len < 0)
            continue;
        std::string value(static_cast<std::size_t>(len), '\0');
        const ssize_t n = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (n >= 0)
            ::setxattr(to.c_str(), name, value.data(), static_cast<std::size_t>(n), 0);
    }
}

}  // namespace

std::optional<BlockRange> find_marked_block(std::string_view text) {
    const std::size_t first_start = text.find(BLOCK_START_MARKER);
    if (first_start == std::string_view::npos)
        return std::nullopt;
    const std::size_t end_marker = text.find(BLOCK_END_MARKER, first_start);
    if (end_marker == std::string_view::npos)
        return std::nullopt;
    // A stray start marker above the block must not pull the user's lines into it: the block
    // begins at the start marker closest to its end marker.
    const std::size_t start_marker = text.rfind(BLOCK_START_MARKER, end_marker);
    BlockRange r;
    // The start is the newline before the start-marker line, so stripping also removes the line
    // break render_marked_block puts before the block; with no earlier newline the block starts at
    // 0.
    if (start_marker > 0) {
        const std::size_t nl = text.rfind('\n', start_marker - 1);
        r.start = nl == std::string_view::npos ? 0 : nl;
    }
    const std::size_t nl = text.find('\n', end_marker + BLOCK_END_MARKER.size());
    // The end takes in the newline after the end marker, or runs to the text's end when there is
    // none. Example: "a\n" rendered at 2 becomes "a\n\n# start...\n...# end...\n", giving start 2,
    // end = size, and a strip back to "a\n".
    r.end = nl == std::string_view::npos ? text.size() : nl + 1;
    return r;
}

bool has_marked_block(std::string_view text) {
    return find_marked_block(text).has_value();
}

std::optional<std::string> strip_marked_block(std::string_view text) {
    const auto r = find_marked_block(text);
    if (!r)
        return std::nullopt;
    std::string out(text.substr(0, r->start));
    out.append(text.substr(r->end));
    return out;
}

std::string indent_line(std::string_view indent, std::string_view line) {
    std::string out;
    out.reserve(indent.size() + line.size() + 1);
    out.append(indent).append(line).push_back('\n');
    return out;
}

std::string render_marked_block(std::string_view text, std::size_t at, std::string_view indent,
                                std::string_view body) {
    // The insert point is clamped to the text, so a point past the end appends.
    at = std::min(at, text.size());
    std::string out(text.substr(0, at));
    // A line break always goes before the start marker, even when the text already ends with one,
    // which leaves an empty line after such text.
    out.push_back('\n');
    out += indent_line(indent, std::string("# ").append(BLOCK_START_MARKER));
    std::size_t pos = 0;
    // The body is cut at each '\n' and every piece gets the indent and its own newline; a trailing
    // newline in the body adds no empty line, and an empty body gives just the two marker lines.
    while (pos < body.size()) {
        const std::size_t nl = body.find('\n', pos);
        const std::size_t stop = nl == std::string_view::npos ? body.size() : nl;
        out += indent_line(indent, body.substr(pos, stop - pos));
        pos = stop + 1;
    }
    out += indent_line(indent, std::string("# ").append(BLOCK_END_MARKER));
    out.append(text.substr(at));
    return out;
}

BlockSpec shell_block_spec(std::size_t text_len) {
    // No indent, and the block goes at the end of the text.
    return BlockSpec{"", text_len, std::string(SHELL_BLOCK_BODY)};
}

std::filesystem::path backup_path_for(const std::filesystem::path& file, std::string_view stamp) {
    std::string name = file.filename().native();
    // An empty or non-UTF-8 file name is replaced by "config" when forming the backup name.
    if (name.empty() || !is_valid_utf8(name))
        name = "config";
    const std::string base = name + std::string(BACKUP_INFIX) + std::string(stamp);
    const auto dir = file.parent_path();
    auto candidate = dir / base;
    // The first try is <name><BACKUP_INFIX><stamp>; while that exists, "-2", "-3" and so on are
    // appended until a free name is found.
    for (unsigned n = 2; path_exists(candidate); ++n) {
        candidate = dir / (base + "-" + std::to_string(n));
    }
    return candidate;
}

IoResult<std::filesystem::path> backup_file(const std::filesystem::path& file) {
    const auto dest = backup_path_for(file, utc_stamp(std::chrono::system_clock::now()));
    std::error_code ec;
    std::filesystem::copy_file(file, dest, ec);
    if (ec) {
        // The name was free a moment ago, so what stands there now is this copy's remains.
        if (ec != std::errc::file_exists)
            ::unlink(dest.c_str());
        return std::unexpected(IoError::from_code(ec));
    }
    // Attributes are copied only after the content copy succeeded.
    copy_xattrs(file, dest);
    return dest;
}

IoStatus upsert_marked_block(const std::filesystem::path& file, const BlockSpecFn& spec_for) {
    auto text = VC_TRY(read_or_empty(file));
    std::string new_text;
    // With a block already there no backup is taken: the block is re-rendered at its old start in
    // the text without it.
    if (const auto range = find_marked_block(text)) {
        const std::string stripped = *strip_marked_block(text);
        auto spec = VC_TRY(spec_for(stripped));
        new_text = render_marked_block(stripped, std::min(range->start, stripped.size()),
                                       spec.indent, spec.body);
    } else {
        auto spec = VC_TRY(spec_for(text));
        // A backup is taken only when an existing file gains its first block, and a failed backup
        // stops the write.
        if (path_exists(file)) {
            if (auto b = backup_file(file); !b)
                return std::unexpected(b.error());
        }
        new_text = render_marked_block(text, spec.insert_at, spec.indent, spec.body);
    }
    // The comparison is with the text as read, so re-rendering an identical block leaves the file
    // untouched.
    return write_if_changed(file, text, new_text);
}

IoResult<std::string> read_or_empty(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    // Only a missing file reads as empty text; any other read error is passed on.
    if (!text && text.error().is_not_found())
        return std::string();
    return text;
}

bool mentions_bashrc(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    // Any read error counts as no mention; the match is a plain substring anywhere in the file,
    // comments included.
    return text && text->find(".bashrc") != std::string::npos;
}

// Each single quote closes the quoted string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Inside fish single quotes only backslash and quote take escapes, so both are escaped: a'b
// becomes 'a\'b'.
std::string fish_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "\\'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string fish_unset_line(std::string_view name) {
    return std::string("    set -e ").append(name).append("\n");
}

std::string render_env_sh(const std::optional<EnvSpec>& spec, std::string_view token) {
    const std::string q = sh_quote(token);
    std::string out(ENV_FILE_HEADER);
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
    out.append("if [ \"${ANTHROPIC_AUTH_TOKEN:-}\" = ").append(q).append(" ]; then unset");
    for (auto name : GUARD_VARS)
        out.append(" ").append(name);
    out += "; fi\n";
    // The token variable is cleared too when it equals this token.
    out.append("if [ \"${VELMORA_CONNECT_TOKEN:-}\" = ")
        .append(q)
        .append(" ]; then unset VELMORA_CONNECT_TOKEN; fi\n");
    // With no spec only these clean-up lines are written, which is how install_shell_setup empties
    // the files on disconnect.
    if (!spec)
        return out;
    for (const auto& [name, value] : spec->vars)
        out.append("export ").append(name).append("=").append(sh_quote(value)).append("\n");
    if (!spec->wrapper_args.empty()) {
        // The function shadows the command and calls the real one through `command`, so it does
        // not call itself; the fixed arguments go before the user's.
        out.append("function ").append(spec->command).append(" { command ").append(spec->command);
        for (const auto& a : spec->wrapper_args)
            out.append(" ").append(sh_quote(a));
        out += " \"$@\"; }\n";
    }
    return out;
}

std::string render_env_fish(const std::optional<EnvSpec>& spec, std::string_view token) {
    const std::string f = fish_quote(token);
    std::string out(ENV_FILE_HEADER);
    out.append("if test \"$ANTHROPIC_AUTH_TOKEN\" = ").append(f).append("\n");
    for (auto name : GUARD_VARS)
        out += fish_unset_line(name);
    out.append("end\nif test \"$VELMORA_CONNECT_TOKEN\" = ")
        .append(f)
        .append("\n    set -e VELMORA_CONNECT_TOKEN\nend\n");
    if (!spec)
        return out;
    for (const auto& [name, value] : spec->vars)
        out.append("set -gx ").append(name).append(" ").append(fish_quote(value)).append("\n");
    if (!spec->wrapper_args.empty()) {
        out.append("function ")
            .append(spec->command)
            .append("\n    command ")
            .append(spec->command);
        for (const auto& a : spec->wrapper_args)
            out.append(" ").append(fish_quote(a));
        // $argv is fish's counterpart of "$@" in the sh wrapper.
        out += " $argv\nend\n";
    }
    return out;
}

std::filesystem::path app_config_dir(const std::filesystem::path& home) {
    // Fixed under home/.config, not the XDG config directory, which matches the path the rc block
    // and the fish file source literally.
    return home / ".config" / "velmora-connect";
}

std::filesystem::path fish_conf_path(const std::filesystem::path& home) {
    return home / ".config" / "fish" / "conf.d" / "velmora-connect.fish";
}

// The rc files install_shell_setup may write to; shell_setup_present checks each of them.
std::vector<std::filesystem::path> rc_candidates(const Paths& paths) {
    return {paths.home / ".bashrc", paths.home / ".bash_profile", paths.home / ".profile",
            paths.home / ".zshrc"};
}

IoStatus write_env_files(const std::filesystem::path& home, const std::optional<EnvSpec>& spec,
                         std::string_view token) {
    // env.fish goes beside env.sh, so one create_parent_dirs covers both; env.sh is written first.
    const auto env_sh = app_config_dir(home) / "env.sh";
    if (auto r = create_parent_dirs(env_sh); !r)
        return r;
    if (auto r = write_file_keep_mode(env_sh, render_env_sh(spec, token)); !r)
        return r;
    return write_file_keep_mode(env_sh.parent_path() / "env.fish", render_env_fish(spec, token));
}

bool shell_setup_present(const Paths& paths) {
    for (const auto& rc : rc_candidates(paths)) {
        auto text = read_file_text(rc);
        if (text && has_marked_block(*text))
            return true;
    }
    if (path_exists(fish_conf_path(paths.home)))
        return true;
    return path_exists(app_config_dir(paths.home) / "env.sh");
}

IoStatus install_shell_setup(const SetupContext& ctx, const std::optional<EnvSpec>& spec) {
    const auto& home = ctx.paths.home;
    // With no spec nothing is created where setup was never done; otherwise only the env files are
    // rewritten with the clean-up lines, and rc blocks stay so new terminals source the emptied
    // files.
    if (!spec) {
        if (!shell_setup_present(ctx.paths))
            return {};
        return write_env_files(home, std::nullopt, ctx.local_token);
    }

    std::vector<std::filesystem::path> rc_files;
    // A login bash reads the first of .bash_profile, .bash_login and .profile that exists; the
    // block also goes into that file unless it mentions .bashrc, and when .bash_login is the one
    // read, only .bashrc gets the block.
    if (ctx.shells.bash) {
        rc_files.push_back(home / ".bashrc");
        const auto bash_profile = home / ".bash_profile";
        const auto profile = home / ".profile";
        if (path_exists(bash_profile)) {
            if (!mentions_bashrc(bash_profile))
                rc_files.push_back(bash_profile);
        } else if (!path_exists(home / ".bash_login") && path_exists(profile) &&
                   !mentions_bashrc(profile)) {
            rc_files.push_back(profile);
        }
    }
    if (ctx.shells.zsh)
        rc_files.push_back(home / ".zshrc");

    // Every rc file gets the same block at its end, with no indent.
    const BlockSpecFn rc_spec = [](std::string_view text) -> IoResult<BlockSpec> {
        return shell_block_spec(text.size());
    };
    // The first failing file stops the loop, leaving earlier files changed and the env files not
    // yet written.
    for (const auto& rc : rc_files) {
        if (auto r = upsert_marked_block(rc, rc_spec); !r)
            return r;
    }

    if (ctx.shells.fish) {
        const auto conf = fish_conf_path(home);
        // The fish file is written whole rather than as a marked block, and no backup of it is
        // taken.
        auto text = VC_TRY(read_or_empty(conf));
        if (auto r = write_if_changed(conf, text, FISH_CONF_TEXT); !r)
            return r;
    }

    // The env files are written last, only after every start-up file succeeded.
    return write_env_files(home, spec, ctx.local_token);
}

IoStatus restore_backups(const std::vector<BackedUpFile>& files) {
    for (const auto& f : files) {
        // An entry with no backup is removed; a file that is already gone is fine.
        if (!f.backup) {
            if (auto r = remove_file_if_exists(f.path); !r)
                return r;
            continue;
        }
        // The backup is deleted only after its content is written back, so a failed write leaves
        // it in place.
        auto bytes = VC_TRY(read_file_bytes(*f.backup));
        if (auto r = write_file_keep_mode(f.path, bytes); !r)
            return r;
        if (auto r = unlink_file(*f.backup); !r)
            return r;
    }
    return {};
}

IoStatus undo_connection(const SetupContext& ctx, const Connection& connection) {
    // Without a backup record, the env files are emptied just as install_shell_setup does with no
    // spec.
    if (!connection.backup)
        return install_shell_setup(ctx, std::nullopt);
    return restore_backups(connection.backup->files);
}

IoStatus remove_file_if_exists(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

IoStatus remove_block_from_file(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    if (!text) {
        if (text.error().is_not_found())
            return {};
        return std::unexpected(text.error());
    }
    auto stripped = strip_marked_block(*text);
    if (!stripped)
        return {};
    // Backups are listed before the file may be deleted.
    const auto backups = list_backups(path);

    // The file is kept, even empty, while backups of it exist; an empty file with no backups is
    // deleted.
    if (!stripped->empty() || !backups.empty()) {
        if (auto r = write_file_keep_mode(path, *stripped); !r)
            return r;
    } else {
        if (auto r = unlink_file(path); !r)
            return r;
    }

    // A backup whose bytes equal the stripped text holds nothing the file does not and is deleted;
    // unreadable or differing backups are kept.
    for (const auto& b : backups) {
        auto bytes = read_file_bytes(b);
        if (!bytes || *bytes != *stripped)
            continue;
        if (auto r = unlink_file(b); !r)
            return r;
    }
    return {};
}

}  // namespace vc
