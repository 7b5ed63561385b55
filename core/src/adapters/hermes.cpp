#include "hermes.hpp"

#include <optional>

#include <fmt/format.h>

#include "env.hpp"
#include "files.hpp"
#include "own_home.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROVIDER_ID = "velmora";
constexpr std::string_view PROVIDERS_KEY = "providers:";
constexpr std::string_view INLINE_PROVIDERS_MESSAGE =
    "config.yaml has an inline \"providers:\" value; Velmora Connect cannot add its provider "
    "there";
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

// Index of the first line that starts, in its first column, with "providers:".
std::optional<std::size_t> providers_line(const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.starts_with(PROVIDERS_KEY))
            return i;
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
        return BlockSpec{"", config_text.size(), std::move(body)};
    }

    const std::string_view value = trim(lines[*heading].text.substr(PROVIDERS_KEY.size()));
    if (!value.empty() && !value.starts_with('#')) {
        return std::unexpected(invalid_data(std::string(INLINE_PROVIDERS_MESSAGE)));
    }

    std::string indent = "  ";
    for (std::size_t i = *heading + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i].text;
        const std::string_view content = trim(line);
        if (content.empty() || content.starts_with('#'))
            continue;
        const auto lead = line.find_first_not_of(" \t");
        if (lead > 0)
            indent = std::string(line.substr(0, lead));
        break;
    }
    return BlockSpec{std::move(indent), lines[*heading].end(), entry};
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

IoResult<EnvSpec> HermesAdapter::own_home_env_spec(const Paths&, const ConnectParams&) const {
    return std::unexpected(own_home_unsupported("a separate Hermes Agent home"));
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

IoStatus HermesAdapter::edit_user_config(const Paths&, const ConnectParams&) const {
    return std::unexpected(own_home_unsupported("editing Hermes Agent's configuration"));
}

}  // namespace vc
