/*
 * Tests IoError's constructors and kind checks, the VC_MUST macro that yields a result's value,
 * and fatal. Both VC_MUST and fatal end the process on error with a one-line message.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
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
    // The errno text includes the OS error number, 2 for ENOENT.
    EXPECT_NE(nf.text().find("os error 2"), std::string::npos);
}

// The three kinds of error VC_MUST is given: text, a text() member and a text field.
struct TextField {
    std::string text;
};

TEST(ErrorMust, YieldsTheValue) {
    EXPECT_EQ(VC_MUST((std::expected<int, std::string>(7)), "never"), 7);
    auto owned =
        VC_MUST((std::expected<std::unique_ptr<int>, IoError>(std::make_unique<int>(3))), "never");
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 3);
    int evaluated = 0;
    // The message expression is not evaluated when the result holds a value.
    VC_MUST((std::expected<void, std::string>()), (++evaluated, "never"));
    EXPECT_EQ(evaluated, 0);
}

TEST(ErrorMustDeathTest, AnErrorEndsTheProcessWithItsText) {
    // The output is the label, a colon and the error's text on one line.
    EXPECT_DEATH(VC_MUST((std::expected<int, std::string>(std::unexpected("no luck"))), "step"),
                 "^step: no luck\n$");
    EXPECT_DEATH(VC_MUST((IoResult<int>(std::unexpected(IoError::invalid_data("bad")))), "file"),
                 "^file: bad\n$");
    EXPECT_DEATH(
        VC_MUST((std::expected<void, TextField>(std::unexpected(TextField{"gone"}))), "client"),
        "^client: gone\n$");
    EXPECT_DEATH(fatal("plain words"), "^plain words\n$");
}

}  // namespace
}  // namespace vc
