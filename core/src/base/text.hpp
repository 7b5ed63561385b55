#pragma once
// Text routines: UTF-8 checks, ASCII case, white space, hex digits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vc {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);  // invalid sequences become U+FFFD

// ASCII letters lower-cased, every other byte kept (header names, slugs).
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);

// ASCII case-insensitive equality (header names, schemes, codings).
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// Unicode White_Space removed at both ends; an invalid sequence counts as not white space.
std::string_view trim_white_space(std::string_view text);

// The first `n` characters (Unicode scalar values; an invalid run counts as one).
std::string truncate_chars(std::string_view text, std::size_t n);

std::string hex_byte(std::uint8_t b);  // two lower-case digits

// Every "/" at the end removed (URLs, paths); a value made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string_view url);

}  // namespace vc
