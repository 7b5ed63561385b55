#pragma once
// The process environment and looking for programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vc {

// The variable's value, or `fallback` when it is unset, not UTF-8 or only white space.
std::string env_or_default(const char* name, std::string_view fallback);

// PATH as it is, byte for byte; none when it is unset.
std::optional<std::string> read_path_var();

// A PATH-style value split at every ':' (empty parts kept).
std::vector<std::filesystem::path> split_path_var(std::string_view value);

// The first dir/name (directories outer, names inner) that is a regular file after following
// symbolic links.
std::optional<std::filesystem::path> find_in_dirs(const std::vector<std::filesystem::path>& dirs,
                                                  const std::vector<std::string>& names);
bool program_in_dirs(const std::vector<std::filesystem::path>& dirs, std::string_view name);

// True when stat(2) succeeds (symbolic links followed).
bool path_exists(const std::filesystem::path& p);

}  // namespace vc
