#pragma once
// Random device codes, keys and ids; a test program needs no stronger generator than this.

#include <cstddef>
#include <string>
#include <string_view>

namespace devsvc {

inline constexpr std::string_view ID_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

// `n` characters picked from `alphabet`.
std::string random_token(std::size_t n, std::string_view alphabet);

}  // namespace devsvc
