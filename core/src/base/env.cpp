/*
 * Reads environment variables and searches PATH-style directory lists for regular files.
 */
#include "env.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "text.hpp"

namespace vc {

std::string env_or_default(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        return std::string(fallback);
    std::string_view value(v);
    if (!is_valid_utf8(value))
        return std::string(fallback);
    // A value of only white space, such as "  ", counts as unset.
    if (trim_white_space(value).empty())
        return std::string(fallback);
    return std::string(value);
}

// No UTF-8 check is made here, so PATH bytes pass through unchanged.
std::optional<std::string> read_path_var() {
    const char* v = std::getenv("PATH");
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

// "a::b:" gives "a", "", "b", ""; an empty value gives a single empty path.
std::vector<std::filesystem::path> split_path_var(std::string_view value) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = value.find(':', start);
        if (colon == std::string_view::npos) {
            out.emplace_back(std::string(value.substr(start)));
            return out;
        }
        out.emplace_back(std::string(value.substr(start, colon - start)));
        start = colon + 1;
    }
}

std::optional<std::filesystem::path> find_in_dirs(const std::vector<std::filesystem::path>& dirs,
                                                  const std::vector<std::string>& names) {
    for (const auto& dir : dirs) {
        for (const auto& name : names) {
            // An empty directory entry yields just `name`, which resolves against the current
            // directory.
            std::filesystem::path candidate = dir / name;
            std::error_code ec;
            // With `ec`, a candidate that cannot be examined (for example, permission denied) is
            // skipped instead of throwing.
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    return std::nullopt;
}

bool program_in_dirs(const std::vector<std::filesystem::path>& dirs, std::string_view name) {
    return find_in_dirs(dirs, {std::string(name)}).has_value();
}

bool path_exists(const std::filesystem::path& p) {
    struct stat st;
    // Any stat failure, permission errors included, counts as absent.
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace vc
