/*
 * Tests the environment helpers: reading PATH, reading a variable with a fallback, splitting a
 * PATH value, and looking up programs and paths on disk. The tests change the process environment
 * with setenv and unsetenv and set it back afterwards; scratch directories come from
 * test::TempDir.
 */
#include "env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vc {
namespace {

TEST(EnvReadPathVar, AsItIsOrNone) {
    // PATH is saved and restored because the environment is shared by every test in the process.
    const char* saved = std::getenv("PATH");
    const std::optional<std::string> restore =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const char* value : {"/usr/bin:/bin", "", " \xff:x "}) {
        ::setenv("PATH", value, 1);
        // The value comes back byte for byte, even when it is empty, has edge spaces or is not
        // valid UTF-8.
        EXPECT_EQ(read_path_var(), std::optional<std::string>(value));
    }
    ::unsetenv("PATH");
    EXPECT_EQ(read_path_var(), std::nullopt);
    if (restore)
        ::setenv("PATH", restore->c_str(), 1);
}

// Blank values, including Unicode spaces, and text that is not valid UTF-8 give the fallback;
// other values keep their spaces.
TEST(EnvEnvOrDefault, Table) {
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
    // The pid in the name keeps it apart from other variables.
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

TEST(EnvSplitPathVar, Table) {
    using V = std::vector<std::filesystem::path>;
    // Empty entries are kept as empty paths, so an empty string gives one entry and a trailing
    // colon adds one.
    EXPECT_EQ(split_path_var("/a::/b"), (V{"/a", "", "/b"}));
    EXPECT_EQ(split_path_var(""), (V{""}));
    EXPECT_EQ(split_path_var("/usr/bin"), (V{"/usr/bin"}));
    EXPECT_EQ(split_path_var("/a:"), (V{"/a", ""}));
    EXPECT_EQ(split_path_var(":"), (V{"", ""}));
}

TEST(EnvProgramInDirs, RegularFileAfterLinks) {
    test::TempDir tmp;
    const auto a = tmp.path() / "a";
    const auto b = tmp.path() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    test::write_file(b / "tool", "x");  // not executable: still found
    std::filesystem::create_directory(a / "dir-tool");
    std::filesystem::create_symlink(b / "tool", a / "linked");
    std::filesystem::create_symlink(b / "missing", a / "dangling");

    // A regular file counts without execute bits and links are followed, but directories and
    // dangling links do not count.
    EXPECT_TRUE(program_in_dirs({a, b}, "tool"));
    EXPECT_TRUE(program_in_dirs({a}, "linked"));
    EXPECT_FALSE(program_in_dirs({a, b}, "dir-tool"));
    EXPECT_FALSE(program_in_dirs({a, b}, "dangling"));
    EXPECT_FALSE(program_in_dirs({a}, "tool"));
    EXPECT_FALSE(program_in_dirs({}, "tool"));
}

TEST(EnvPathExists, FollowsLinks) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "f", "");
    std::filesystem::create_symlink(tmp.path() / "f", tmp.path() / "good");
    std::filesystem::create_symlink(tmp.path() / "nothing", tmp.path() / "dangling");
    // Links are followed, so only a link whose target exists counts.
    EXPECT_TRUE(path_exists(tmp.path() / "f"));
    EXPECT_TRUE(path_exists(tmp.path()));
    EXPECT_TRUE(path_exists(tmp.path() / "good"));
    EXPECT_FALSE(path_exists(tmp.path() / "dangling"));
    EXPECT_FALSE(path_exists(tmp.path() / "nothing"));
}

}  // namespace
}  // namespace vc
