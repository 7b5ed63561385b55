#include "hermes.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "env.hpp"
#include "files.hpp"
#include "user_config.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROVIDER_ID = "velmora";
constexpr std::string_view PROVIDERS_KEY = "providers:";
constexpr std::string_view INLINE_PROVIDERS_MESSAGE =
    "config.yaml has an inline \"providers:\" value; Velmora Connect cannot add its provider "
    "there";
constexpr std::string_view NOT_A_MAPPING_MESSAGE =
    "config.yaml has a list or a bracketed value under \"providers:\"; Velmora Connect cannot "
    "add its provider there";
constexpr std::string_view OWN_VELMORA_MESSAGE =
    "config.yaml already has a provider named \"velmora\" under \"providers:\"; Velmora "
    "Connect cannot add its own there";
// What YAML itself treats as white space and line ends; anything else is content.
constexpr std::string_view WHITE_SPACE = " \t\r\n";

fs::path hermes_config_path(const fs::path& home) {
    return hermes_default_home(home) / "config.yaml";
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(WHITE_SPACE) - first + 1);
}

// One line of a text, with its line feed when it has one.
struct Line {
    std::size_t start;
    std::string_view text;
    std::size_t end() const { return start + text.size(); }
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back({pos, text.substr(pos, end - pos)});
        pos = end;
    }
    return lines;
}

std::size_t leading_spaces(std::string_view line) {
    return std::min(line.find_first_not_of(' '), line.size());
}

// Neither blank nor a comment.
bool is_content(std::string_view line) {
    const std::string_view content = trim(line);
    return !content.empty() && !content.starts_with('#');
}

// The depth of the document's top-level keys: that of its first line of content. A file may
// indent its whole mapping, and a key added in the first column would then break it.
std::size_t top_level_indent(const std::vector<Line>& lines) {
    for (const auto& line : lines) {
        if (!is_content(line.text))
            continue;
        const std::string_view content = trim(line.text);
        if (content == "---" || content.starts_with('%'))
            continue;
        return leading_spaces(line.text);
    }
    return 0;
}

// The top-level "providers" key: where its line is, how deep, and where its value begins.
struct Heading {
    std::size_t line;
    std::size_t depth;
    std::size_t value_at;
};

// The first line that starts, in its first column, with "providers:", or that holds the same
// key as YAML reads it: at the top-level depth, or with spaces before the colon. Adding a
// second top-level "providers" key after either would make the file invalid or lose one.
std::optional<Heading> providers_line(const std::vector<Line>& lines) {
    const std::size_t top = top_level_indent(lines);
    constexpr std::string_view NAME = "providers";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view text = lines[i].text;
        if (text.starts_with(PROVIDERS_KEY))
            return Heading{i, 0, PROVIDERS_KEY.size()};
        const std::size_t depth = leading_spaces(text);
        if (depth != 0 && depth != top)
            continue;
        std::string_view rest = text.substr(depth);
        if (!rest.starts_with(NAME))
            continue;
        rest.remove_prefix(NAME.size());
        const std::size_t colon = rest.find_first_not_of(' ');
        if (colon == std::string_view::npos || rest[colon] != ':')
            continue;
        return Heading{i, depth, depth + NAME.size() + colon + 1};
    }
    return std::nullopt;
}

std::string provider_entry(std::string_view relay_url) {
    return fmt::format("{}:\n  base_url: {}\n  key_env: {}\n  api_mode: chat_completions",
                       PROVIDER_ID, yaml_quote(fmt::format("{}/v1", relay_url)), TOKEN_VAR);
}

// A block written in the appended form carries its own top-level "providers:" key.
bool block_has_own_heading(std::string_view block) {
    return providers_line(split_lines(block)).has_value();
}

// Once the user's file has a top-level "providers:" line of its own, a block that still carries
// its own heading would leave two "providers" keys, or, rewritten in place without its heading,
// an entry under whatever mapping precedes it. Such a block moves under the user's line.
// Returns false when this case does not apply and the ordinary refresh should run.
IoResult<bool> move_headed_block(const fs::path& file, std::string_view relay_url) {
    auto text = VC_TRY(read_or_empty(file));
    const auto range = find_marked_block(text);
    if (!range)
        return false;
    const std::string stripped = *strip_marked_block(text);
    if (!providers_line(split_lines(stripped)))
        return false;
    if (!block_has_own_heading(
            std::string_view(text).substr(range->start, range->end - range->start))) {
        return false;
    }
    auto spec = VC_TRY(hermes_provider_block_spec(relay_url, stripped));
    const std::string updated =
        render_marked_block(stripped, spec.insert_at, spec.indent, spec.body);
    if (updated != text) {
        VC_TRY(write_file_keep_mode(file, updated));
    }
    return true;
}

}  // namespace

std::string yaml_indent_line(std::string_view line) {
    return fmt::format("  {}\n", line);
}

fs::path hermes_default_home(const fs::path& home) {
    return home / ".hermes";
}

std::string yaml_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

IoResult<BlockSpec> hermes_provider_block_spec(std::string_view relay_url,
                                               std::string_view config_text) {
    const std::string entry = provider_entry(relay_url);
    const auto lines = split_lines(config_text);
    const auto heading = providers_line(lines);
    if (!heading) {
        std::string body = fmt::format("{}\n", PROVIDERS_KEY);
        for (const auto& line : split_lines(entry)) {
            std::string_view l = line.text;
            if (l.ends_with('\n'))
                l.remove_suffix(1);
            body += yaml_indent_line(l);
        }
        return BlockSpec{std::string(top_level_indent(lines), ' '), config_text.size(),
                         std::move(body)};
    }

    const std::string_view value = trim(lines[heading->line].text.substr(heading->value_at));
    if (!value.empty() && !value.starts_with('#')) {
        return std::unexpected(invalid_data(std::string(INLINE_PROVIDERS_MESSAGE)));
    }

    std::string indent(heading->depth + 2, ' ');
    for (std::size_t i = heading->line + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i].text;
        if (!is_content(line))
            continue;
        const auto lead = line.find_first_not_of(" \t");
        const std::string_view content = line.substr(lead);
        const bool child = lead > heading->depth;
        // A list may stand at the key's own depth; either way our entry cannot go in front of
        // its items, nor into a bracketed value.
        const bool list_item =
            trim(content) == "-" || content.starts_with("- ") || content.starts_with("-\t");
        if ((list_item && lead >= heading->depth) ||
            (child && (content.starts_with('[') || content.starts_with('{')))) {
            return std::unexpected(invalid_data(std::string(NOT_A_MAPPING_MESSAGE)));
        }
        if (child)
            indent = std::string(line.substr(0, lead));
        break;
    }
    // A "velmora" entry of the user's own (a block whose end marker was lost, say) would become
    // a second key of that name, which YAML readers reject or resolve by dropping one.
    for (std::size_t i = heading->line + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i].text;
        if (!is_content(line))
            continue;
        const auto lead = line.find_first_not_of(" \t");
        if (lead <= heading->depth)
            break;
        std::string_view key = line.substr(lead);
        if (line.substr(0, lead) != indent || !key.starts_with(PROVIDER_ID))
            continue;
        key.remove_prefix(PROVIDER_ID.size());
        if (key.substr(std::min(key.find_first_not_of(' '), key.size())).starts_with(':'))
            return std::unexpected(invalid_data(std::string(OWN_VELMORA_MESSAGE)));
    }
    return BlockSpec{std::move(indent), lines[heading->line].end(), entry};
}

std::vector<fs::path> HermesAdapter::extra_binaries(const Paths& paths) const {
    const auto dir = hermes_default_home(paths.home);
    return {dir / "hermes-agent/venv/bin/hermes", dir / "hermes-agent/hermes"};
}

IoResult<EnvSpec> HermesAdapter::env_spec(const ConnectParams& params) const {
    EnvSpec spec;
    spec.vars = {{std::string(TOKEN_VAR), params.local_token}};
    spec.wrapper_args = {"--provider", std::string(PROVIDER_ID), "-m", params.model};
    spec.command = std::string(command());
    return spec;
}

IoResult<EnvSpec> HermesAdapter::own_home_env_spec(const Paths& paths,
                                                   const ConnectParams& params) const {
    return hermes_own_home_env_spec(paths, params);
}

IoStatus HermesAdapter::prepare(const Paths& paths, std::string_view relay_url) const {
    const auto file = hermes_config_path(paths.home);
    auto moved = VC_TRY(move_headed_block(file, relay_url));
    if (moved)
        return {};
    const std::string url(relay_url);
    return upsert_marked_block(
        file, [&url](std::string_view text) { return hermes_provider_block_spec(url, text); });
}

IoStatus HermesAdapter::remove_leftovers(const Paths& paths) const {
    if (auto removed = remove_block_from_file(hermes_config_path(paths.home)); !removed) {
        return removed;
    }
    const auto own_home = tool_own_home_dir(paths, id());
    for (const char* name : {"config.yaml", ".env", "SOUL.md"}) {
        if (auto removed = remove_file_if_exists(own_home / name); !removed)
            return removed;
    }
    return {};
}

bool HermesAdapter::has_leftovers(const Paths& paths) const {
    auto text = read_file_text(hermes_config_path(paths.home));
    if (text && has_marked_block(*text))
        return true;
    return path_exists(tool_own_home_dir(paths, id()) / "config.yaml");
}

std::vector<fs::path> HermesAdapter::user_config_files(const Paths& paths) const {
    const auto dir = hermes_default_home(paths.home);
    return {dir / "config.yaml", dir / ".env"};
}

IoStatus HermesAdapter::edit_user_config(const Paths& paths, const ConnectParams& params) const {
    return hermes_edit_user_config(paths, params);
}

}  // namespace vc
