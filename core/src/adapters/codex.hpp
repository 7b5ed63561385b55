#pragma once
// Codex CLI: a `codex` wrapper function passes the relay provider as command-line settings.

#include <string>
#include <string_view>

#include "adapter.hpp"

namespace vc {

// `text` as one TOML string value (a basic string when nothing needs escaping).
std::string toml_quote(std::string_view text);

class CodexAdapter final : public ToolAdapter {
public:
    std::string_view id() const override { return "codex"; }
    std::string_view name() const override { return "Codex CLI"; }
    ProviderPreference provider_preference() const override { return ProviderPreference::OpenAi; }
    std::string_view command() const override { return "codex"; }
    std::vector<std::filesystem::path> extra_binaries(const Paths&) const override { return {}; }
    IoResult<EnvSpec> env_spec(const ConnectParams& params) const override;
    bool uses_own_home() const override { return true; }
    IoResult<EnvSpec> own_home_env_spec(const Paths& paths,
                                        const ConnectParams& params) const override;
    IoStatus prepare(const Paths&, std::string_view) const override { return {}; }
    IoStatus remove_leftovers(const Paths& paths) const override;
    bool has_leftovers(const Paths& paths) const override;
    std::vector<std::string> conflicts(const Paths&) const override { return {}; }
    std::vector<std::filesystem::path> user_config_files(const Paths& paths) const override;
    IoStatus edit_user_config(const Paths& paths, const ConnectParams& params) const override;
};

}  // namespace vc
