#include "lib.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "test_support.hpp"

namespace vc {
namespace {

using namespace std::chrono;

TEST(LibRandomHex, GivesTwoLowerCaseDigitsPerByte) {
    for (std::size_t n : {0u, 1u, 16u, 24u, 256u, 257u, 1000u}) {
        const std::string hex = random_hex(n);
        ASSERT_EQ(hex.size(), 2 * n) << n;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
}

TEST(LibRandomHex, DiffersBetweenCalls) {
    EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(LibHexByte, TwoLowerCaseDigits) {
    EXPECT_EQ(hex_byte(0x00), "00");
    EXPECT_EQ(hex_byte(0x0a), "0a");
    EXPECT_EQ(hex_byte(0xab), "ab");
    EXPECT_EQ(hex_byte(0xff), "ff");
}

TEST(LibUtcStamp, Table) {
    struct Case {
        sys_seconds t;
        const char* want;
    };
    const Case cases[] = {
        {sys_days{2026y / 3 / 14} + 9h + 30min + 5s, "20260314T093005Z"},
        {sys_days{1970y / 1 / 1}, "19700101T000000Z"},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s, "19700101T000000Z"},
        {sys_days{1900y / 6 / 1}, "19700101T000000Z"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "20240229T235959Z"},
        {sys_days{2000y / 12 / 31} + 1s, "20001231T000001Z"},
        {sys_days{2200y / 1 / 2} + 1h, "22000102T010000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_stamp(c.t), c.want);
    // Fractions of a second are dropped.
    EXPECT_EQ(utc_stamp(sys_days{2026y / 3 / 14} + 999ms), "20260314T000000Z");
}

TEST(LibEnvOrDefault, Table) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* want;
    };
    const Case cases[] = {
        {nullptr, "fallback"},
        {"", "fallback"},
        {"   ", "fallback"},
        {"\t\n", "fallback"},
        {"\xE2\x80\x83", "fallback"},  // em space
        {" x ", " x "},
        {"value", "value"},
        {"\xff\xfe", "fallback"},  // not Unicode
    };
    const std::string name = "VC_LIB_TEST_VAR_" + std::to_string(::getpid());
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv(name.c_str(), c.value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
        EXPECT_EQ(env_or_default(name.c_str(), "fallback"), c.want)
            << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(name.c_str());
}

TEST(LibRelayBaseUrl, PortInDecimalWithoutSlash) {
    EXPECT_EQ(relay_base_url(47821), "http://127.0.0.1:47821");
    EXPECT_EQ(relay_base_url(0), "http://127.0.0.1:0");
    EXPECT_EQ(relay_base_url(65535), "http://127.0.0.1:65535");
}

TEST(LibTruncateChars, CountsScalarValues) {
    std::string two_byte;
    for (int i = 0; i < 300; ++i)
        two_byte += "\xD8\xA7";  // Arabic alef, 2 bytes
    EXPECT_EQ(truncate_chars(two_byte, 300), two_byte);
    EXPECT_EQ(truncate_chars(two_byte, 1000), two_byte);
    EXPECT_EQ(truncate_chars(two_byte, 60), two_byte.substr(0, 120));
    EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_chars("a\xF0\x9F\x98\x80"
                             "b",
                             2),
              "a\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars("abc", 0), "");
    EXPECT_EQ(truncate_chars("", 5), "");
}

TEST(LibSplitPathVar, Table) {
    using V = std::vector<std::filesystem::path>;
    EXPECT_EQ(split_path_var("/a::/b"), (V{"/a", "", "/b"}));
    EXPECT_EQ(split_path_var(""), (V{""}));
    EXPECT_EQ(split_path_var("/usr/bin"), (V{"/usr/bin"}));
    EXPECT_EQ(split_path_var("/a:"), (V{"/a", ""}));
    EXPECT_EQ(split_path_var(":"), (V{"", ""}));
}

TEST(LibProgramInDirs, RegularFileAfterLinks) {
    test::TempDir tmp;
    const auto a = tmp.path() / "a";
    const auto b = tmp.path() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    test::write_file(b / "tool", "x");  // not executable: still found
    std::filesystem::create_directory(a / "dir-tool");
    std::filesystem::create_symlink(b / "tool", a / "linked");
    std::filesystem::create_symlink(b / "missing", a / "dangling");

    EXPECT_TRUE(program_in_dirs({a, b}, "tool"));
    EXPECT_TRUE(program_in_dirs({a}, "linked"));
    EXPECT_FALSE(program_in_dirs({a, b}, "dir-tool"));
    EXPECT_FALSE(program_in_dirs({a, b}, "dangling"));
    EXPECT_FALSE(program_in_dirs({a}, "tool"));
    EXPECT_FALSE(program_in_dirs({}, "tool"));
}

TEST(LibPathExists, FollowsLinks) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "f", "");
    std::filesystem::create_symlink(tmp.path() / "f", tmp.path() / "good");
    std::filesystem::create_symlink(tmp.path() / "nothing", tmp.path() / "dangling");
    EXPECT_TRUE(path_exists(tmp.path() / "f"));
    EXPECT_TRUE(path_exists(tmp.path()));
    EXPECT_TRUE(path_exists(tmp.path() / "good"));
    EXPECT_FALSE(path_exists(tmp.path() / "dangling"));
    EXPECT_FALSE(path_exists(tmp.path() / "nothing"));
}

TEST(LibYamlIndentLine, TwoSpacesAndLineFeed) {
    EXPECT_EQ(yaml_indent_line("a: b"), "  a: b\n");
    EXPECT_EQ(yaml_indent_line(""), "  \n");
}

TEST(LibInstallTlsProvider, SafeFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { install_tls_provider(); });
    for (auto& t : threads)
        t.join();
    install_tls_provider();
}

TEST(LibUtf8, ValidityTable) {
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

TEST(LibUtf8, LossyReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A cut-short sequence is one replacement, then the next byte is read on its own.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "z"),
              "\xEF\xBF\xBD"
              "z");
    EXPECT_EQ(utf8_lossy("\xE2\x82\xE2\x82\xAC"), "\xEF\xBF\xBD\xE2\x82\xAC");
}

TEST(LibIoError, Texts) {
    EXPECT_EQ(IoError::invalid_data("bad content").text(), "bad content");
    EXPECT_TRUE(IoError::invalid_data("x").is_invalid_data());
    const auto nf = IoError::from_errno(ENOENT);
    EXPECT_TRUE(nf.is_not_found());
    EXPECT_FALSE(nf.is_invalid_data());
    EXPECT_NE(nf.text().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace vc
