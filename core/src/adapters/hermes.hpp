#pragma once
// Hermes Agent: a provider entry in ~/.hermes/config.yaml (inside a marked block) and a
// `hermes` wrapper function that selects it.

#include <filesystem>
#include <string>
#include <string_view>

#include "adapter.hpp"

namespace vc {

// ~/.hermes
std::filesystem::path hermes_default_home(const std::filesystem::path& home);

// "  " + line + "\n": one line of the provider block's body.
std::string yaml_indent_line(std::string_view line);

// `text` as a YAML double-quoted scalar.
std::string yaml_quote(std::string_view text);

// Where and how the provider block goes in `config_text`: under the first top-level
// "providers:" line (also "providers :", and at the depth of a mapping indented as a whole), or
// appended with a "providers:" key of its own at that depth. An inline value after
// "providers:", or a list or bracketed value under it, is an invalid-data error.
IoResult<BlockSpec> hermes_provider_block_spec(std::string_view relay_url,
                                               std::string_view config_text);

class HermesAdapter final : public ToolAdapter {
public:
    std::string_view id() const override { return "hermes"; }
    std::string_view name() const override { return "Hermes Agent"; }
    ProviderPreference provider_preference() const override { return ProviderPreference::Any; }
    std::string_view command() const override { return "hermes"; }
    std::vector<std::filesystem::path> extra_binaries(const Paths& paths) const override;
    IoResult<EnvSpec> env_spec(const ConnectParams& params) const override;
    bool uses_own_home() const override { return true; }
    IoResult<EnvSpec> own_home_env_spec(const Paths& paths,
                                        const ConnectParams& params) const override;
    IoStatus prepare(const Paths& paths, std::string_view relay_url) const override;
    IoStatus remove_leftovers(const Paths& paths) const override;
    bool has_leftovers(const Paths& paths) const override;
    std::vector<std::string> conflicts(const Paths&) const override { return {}; }
    std::vector<std::filesystem::path> user_config_files(const Paths& paths) const override;
    IoStatus edit_user_config(const Paths& paths, const ConnectParams& params) const override;
};

}  // namespace vc
