#pragma once
// Small routines shared by every part of the core, and the error type of file work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vc {

// The error of file work: the system's error code, plus a message for content that cannot be
// used (invalid data), in which case the message alone is the error's text.
struct IoError {
    std::error_code code;
    std::optional<std::string> message;

    static IoError from_errno(int err);
    static IoError from_code(std::error_code ec);
    static IoError invalid_data(std::string message);
    static IoError unsupported(std::string message);

    bool is_not_found() const;
    bool is_invalid_data() const;
    std::string text() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

std::string random_hex(std::size_t n);
std::string hex_byte(std::uint8_t b);
std::string utc_stamp(std::chrono::system_clock::time_point t);
std::string env_or_default(const char* name, std::string_view fallback);
std::string relay_base_url(std::uint16_t port);
std::string truncate_chars(std::string_view text, std::size_t n);
std::vector<std::filesystem::path> split_path_var(std::string_view value);
bool program_in_dirs(const std::vector<std::filesystem::path>& dirs, std::string_view name);
bool path_exists(const std::filesystem::path& p);
std::string yaml_indent_line(std::string_view line);
void install_tls_provider();

// UTF-8 helpers used by readers of files and replies.
bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);  // invalid sequences become U+FFFD
// ASCII letters lower-cased, every other byte kept (header names, slugs).
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
// Unicode White_Space removed at both ends; an invalid sequence counts as not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vc
