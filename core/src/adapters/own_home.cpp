/*
 * Maps a home directory to the user's own config.toml path.
 */
#include "own_home.hpp"

namespace vc {

std::filesystem::path codex_user_config_path(const std::filesystem::path& home) {
    return home / ".codex" / "config.toml";
}

}  // namespace vc
