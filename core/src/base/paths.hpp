#pragma once
// The user's directories.

#include <filesystem>
#include <optional>

namespace vc {

struct Paths {
    std::filesystem::path home;
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::filesystem::path> data_dir;
};

// $HOME when set and not empty, else the home directory of the user database entry.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; none without a home directory.
std::optional<std::filesystem::path> user_config_dir();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; none without a home directory.
std::optional<std::filesystem::path> user_data_dir();

// The three directories for the given home directory.
Paths paths_for_home(const std::filesystem::path& home);

}  // namespace vc
