#include "random.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vc {
namespace {

TEST(RandomRandomHex, GivesTwoLowerCaseDigitsPerByte) {
    for (std::size_t n : {0u, 1u, 16u, 24u, 256u, 257u, 1000u}) {
        const std::string hex = random_hex(n);
        ASSERT_EQ(hex.size(), 2 * n) << n;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
}

TEST(RandomRandomHex, DiffersBetweenCalls) {
    EXPECT_NE(random_hex(16), random_hex(16));
}

}  // namespace
}  // namespace vc
