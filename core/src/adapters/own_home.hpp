#pragma once
// Separate tool homes and in-place edits of the tools' own configuration. Nothing selects
// either mode on this platform; the adapters answer those operations as unsupported.

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace vc {

// ~/.codex/config.toml
std::filesystem::path codex_user_config_path(const std::filesystem::path& home);

// The error a not-yet-available separate-home or in-place operation returns.
IoError own_home_unsupported(std::string_view what);

}  // namespace vc
