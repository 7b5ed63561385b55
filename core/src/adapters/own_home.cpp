#include "own_home.hpp"

#include <fmt/format.h>

namespace vc {

std::filesystem::path codex_user_config_path(const std::filesystem::path& home) {
    return home / ".codex" / "config.toml";
}

IoError own_home_unsupported(std::string_view what) {
    return IoError::unsupported(fmt::format("{} is not supported on this platform", what));
}

}  // namespace vc
