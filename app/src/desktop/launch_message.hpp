#pragma once
// What a later launch tells the running instance: its working directory, two zero bytes, and its
// arguments joined by zero bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vc {

struct SecondLaunch {
    std::string cwd;  // empty when it could not be determined or is not UTF-8
    std::vector<std::string> args;
};

std::string encode_second_launch(const SecondLaunch& launch);
SecondLaunch decode_second_launch(std::string_view bytes);

// This process's launch: its working directory and argv.
SecondLaunch current_launch(int argc, char** argv);

// The running instance reads a launch message up to this size and ignores what it says.
inline constexpr std::size_t MAX_LAUNCH_MESSAGE_BYTES = 64 * 1024;

}  // namespace vc
