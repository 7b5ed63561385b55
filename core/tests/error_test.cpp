#include "error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vc {
namespace {

TEST(ErrorIoError, Texts) {
    EXPECT_EQ(IoError::invalid_data("bad content").text(), "bad content");
    EXPECT_TRUE(IoError::invalid_data("x").is_invalid_data());
    const auto nf = IoError::from_errno(ENOENT);
    EXPECT_TRUE(nf.is_not_found());
    EXPECT_FALSE(nf.is_invalid_data());
    EXPECT_NE(nf.text().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace vc
