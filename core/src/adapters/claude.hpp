/*
 * Declares the Claude Code adapter and where its settings file lives. It has no own home, no
 * preparation and no leftovers, so those overrides do nothing and report success or false. Only
 * binary lookup, environment, conflict checks and user-config editing do any work.
 */
#pragma once
// Claude Code: pointed at the relay by environment variables alone.

#include <filesystem>

#include "adapter.hpp"

namespace vc {

// ~/.claude/settings.json
std::filesystem::path claude_settings_path(const std::filesystem::path& home);

class ClaudeAdapter final : public ToolAdapter {
public:
    std::string_view id() const override { return "claude-code"; }
    std::string_view name() const override { return "Claude Code"; }
    ProviderPreference provider_preference() const override {
        return ProviderPreference::Anthropic;
    }
    std::string_view command() const override { return "claude"; }
    std::vector<std::filesystem::path> extra_binaries(const Paths& paths) const override;
    IoResult<EnvSpec> env_spec(const ConnectParams& params) const override;
    // Even so, own_home_env_spec returns the ordinary env_spec.
    bool uses_own_home() const override { return false; }
    IoResult<EnvSpec> own_home_env_spec(const Paths& paths,
                                        const ConnectParams& params) const override;
    // Succeeding without touching any file lets apply_connection go straight to writing the shell
    // set-up.
    IoStatus prepare(const Paths&, std::string_view) const override { return {}; }
    IoStatus remove_leftovers(const Paths&) const override { return {}; }
    bool has_leftovers(const Paths&) const override { return false; }
    std::vector<std::string> conflicts(const Paths& paths) const override;
    std::vector<std::filesystem::path> user_config_files(const Paths& paths) const override;
    IoStatus edit_user_config(const Paths& paths, const ConnectParams& params) const override;
};

}  // namespace vc
