#pragma once
// Separate tool homes (a private copy of a tool's configuration plus the connection) and
// in-place edits of the tools' own configuration files. Nothing selects either way on this
// platform; the adapters carry them so that their interface is complete.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapter.hpp"
#include "toml_edit.hpp"

namespace vc {

// Put before a home variable's name: the value it had before we set it.
inline constexpr std::string_view PREV_VAR_PREFIX = "VELMORA_CONNECT_PREV_";

extern const std::string_view CODEX_OWN_HOME_HEADER;   // 161 bytes
extern const std::string_view HERMES_OWN_HOME_HEADER;  // 165 bytes
// Top-level settings of the user's Codex CLI config.toml that the separate home keeps.
extern const std::array<std::string_view, 14> CODEX_COPIED_SETTINGS;
// Top-level sections of the user's Hermes Agent config.yaml that the separate home keeps.
extern const std::array<std::string_view, 25> HERMES_COPIED_SECTIONS;

// The user's own tool home from PREV_VAR_PREFIX + `var`, then `var`: the first that is set, not
// empty and not `own_home` (compared byte for byte and component by component).
std::optional<std::filesystem::path> user_tool_home(std::string_view var,
                                                    const std::filesystem::path& own_home);

// Hermes Agent's "model:" section pointing at the relay.
std::string hermes_model_block(const ConnectParams& params);

// Codex CLI's provider table: name, base_url, wire_api, experimental_bearer_token.
TomlEntries codex_provider_table(const ConnectParams& params);

// The separate home's config.toml for the user's `user_config` text (which may not parse).
std::string codex_own_home_config(std::string_view user_config, const ConnectParams& params);

IoResult<EnvSpec> codex_own_home_env_spec(const Paths& paths, const ConnectParams& params);
IoResult<EnvSpec> hermes_own_home_env_spec(const Paths& paths, const ConnectParams& params);

IoStatus claude_edit_user_config(const Paths& paths, const ConnectParams& params);
IoStatus codex_edit_user_config(const Paths& paths, const ConnectParams& params);
IoStatus hermes_edit_user_config(const Paths& paths, const ConnectParams& params);

}  // namespace vc
