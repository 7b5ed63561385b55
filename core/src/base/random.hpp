#pragma once
// Random bytes from the operating system.

#include <cstddef>
#include <string>

namespace vc {

// `n` random bytes as 2n lower-case hex digits; aborts when the OS generator fails.
std::string random_hex(std::size_t n);

}  // namespace vc
