/*
 * Checks the text helpers through gtest cases and tables: two-digit lowercase hex, truncation by
 * scalar value, UTF-8 validation, lossy repair and ASCII-only case folding.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vc {
namespace {

TEST(TextHexByte, TwoLowerCaseDigits) {
    EXPECT_EQ(hex_byte(0x00), "00");
    EXPECT_EQ(hex_byte(0x0a), "0a");
    EXPECT_EQ(hex_byte(0xab), "ab");
    EXPECT_EQ(hex_byte(0xff), "ff");
}

TEST(TextTruncateChars, CountsScalarValues) {
    std::string two_byte;
    for (int i = 0; i < 300; ++i)
        two_byte += "\xD8\xA7";  // Arabic alef, 2 bytes
    EXPECT_EQ(truncate_chars(two_byte, 300), two_byte);
    EXPECT_EQ(truncate_chars(two_byte, 1000), two_byte);
    // Sixty two-byte characters are the first 120 bytes.
    EXPECT_EQ(truncate_chars(two_byte, 60), two_byte.substr(0, 120));
    EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    // The four-byte sequence counts as one character, so a limit of 2 keeps "a" and all four of
    // its bytes.
    EXPECT_EQ(truncate_chars("a\xF0\x9F\x98\x80"
                             "b",
                             2),
              "a\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars("abc", 0), "");
    EXPECT_EQ(truncate_chars("", 5), "");
}

TEST(TextUtf8, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xD8\xA7\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // lone continuation
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextUtf8, LossyReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    // The invalid byte becomes the three-byte replacement sequence, and the bytes around it stay.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A cut-short sequence is one replacement, then the next byte is read on its own.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "z"),
              "\xEF\xBF\xBD"
              "z");
    // The cut-short pair becomes one replacement, and the complete three-byte sequence after it is
    // kept whole.
    EXPECT_EQ(utf8_lossy("\xE2\x82\xE2\x82\xAC"), "\xEF\xBF\xBD\xE2\x82\xAC");
}

TEST(TextAsciiIequals, AsciiLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"HTTPS", "https", true},
        {"", "", true},
        {"accept", "accepts", false},
        {"a-b", "a_b", false},
        // Only A-Z fold: other bytes compare as they are.
        {"\xc4", "\xe4", false},
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        // Both orders are checked, so the comparison must be symmetric.
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace vc
