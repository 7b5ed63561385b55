/*
 * Builds a string of n characters, each drawn uniformly from the alphabet by a per-thread 64-bit
 * Mersenne Twister seeded once from std::random_device.
 */
#include "random_token.hpp"

#include <random>

namespace devsvc {

std::string random_token(std::size_t n, std::string_view alphabet) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(alphabet[pick(rng)]);
    return out;
}

}  // namespace devsvc
