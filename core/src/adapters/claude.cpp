/*
 * Implements the Claude Code adapter, which reaches the relay only through exported environment
 * variables. env_spec maps the relay URL, token and both models onto the Anthropic variables, and
 * the own-home variant returns that same spec. conflicts reads ~/.claude/settings.json and names
 * the env entries that would override those variables, plus a top-level apiKeyHelper. Editing that
 * file is passed on to claude_edit_user_config.
 */
#include "claude.hpp"

#include <array>

#include "files.hpp"
#include "json.hpp"
#include "user_config.hpp"

namespace vc {
namespace {

// Keys of the settings file's "env" object that would override what we export.
constexpr std::array<std::string_view, 5> OVERRIDING_ENV_KEYS = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL"};
constexpr std::string_view API_KEY_HELPER = "apiKeyHelper";

}  // namespace

std::filesystem::path claude_settings_path(const std::filesystem::path& home) {
    return home / ".claude" / "settings.json";
}

std::vector<std::filesystem::path> ClaudeAdapter::extra_binaries(const Paths& paths) const {
    return {paths.home / ".claude" / "local" / "claude"};
}

IoResult<EnvSpec> ClaudeAdapter::env_spec(const ConnectParams& params) const {
    EnvSpec spec;
    // The relay URL goes in as given, and the small model is exported as the Haiku model.
    spec.vars = {{"ANTHROPIC_BASE_URL", params.relay_url},
                 {"ANTHROPIC_AUTH_TOKEN", params.local_token},
                 {"ANTHROPIC_MODEL", params.model},
                 {"ANTHROPIC_DEFAULT_HAIKU_MODEL", params.small_model}};
    spec.command = std::string(command());
    return spec;
}

// No separate home is used, so Paths is ignored.
IoResult<EnvSpec> ClaudeAdapter::own_home_env_spec(const Paths&,
                                                   const ConnectParams& params) const {
    return env_spec(params);
}

std::vector<std::string> ClaudeAdapter::conflicts(const Paths& paths) const {
    // Any problem with the file means we cannot tell, and we name nothing.
    auto text = read_file_text(claude_settings_path(paths.home));
    // An unreadable file gives the same empty list as a file without conflicts.
    if (!text)
        return {};
    // Read as Claude Code reads it: of a repeated member, the last one counts.
    auto doc = json::parse_strict(*text, json::RepeatedKeys::last_wins);
    if (!doc || !doc->is_object())
        return {};

    std::vector<std::string> found;
    // A key counts whatever its value, so "ANTHROPIC_MODEL": "" is still named. A non-object "env"
    // is skipped.
    if (auto env = doc->find("env"); env != doc->end() && env->is_object()) {
        for (std::string_view key : OVERRIDING_ENV_KEYS) {
            if (env->contains(key))
                found.emplace_back(key);
        }
    }
    // apiKeyHelper is looked for only at the top level, not inside "env".
    if (doc->contains(API_KEY_HELPER))
        found.emplace_back(API_KEY_HELPER);
    return found;
}

std::vector<std::filesystem::path> ClaudeAdapter::user_config_files(const Paths& paths) const {
    return {claude_settings_path(paths.home)};
}

IoStatus ClaudeAdapter::edit_user_config(const Paths& paths, const ConnectParams& params) const {
    return claude_edit_user_config(paths, params);
}

}  // namespace vc
