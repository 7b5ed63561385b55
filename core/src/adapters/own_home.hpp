#pragma once
// Paths of the tools' own configuration that the separate-home and in-place operations use.

#include <filesystem>

namespace vc {

// ~/.codex/config.toml
std::filesystem::path codex_user_config_path(const std::filesystem::path& home);

}  // namespace vc
