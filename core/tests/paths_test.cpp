#include "paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vc {
namespace {

namespace fs = std::filesystem;

TEST(PathsUserDirectories, FromXdgVariablesOrHome) {
    struct Case {
        const char* config_var;  // nullptr: unset
        const char* data_var;
        const char* want_config;
        const char* want_data;
    };
    const Case cases[] = {
        {nullptr, nullptr, "/h/.config", "/h/.local/share"},
        {"/xc", "/xd", "/xc", "/xd"},
        {"relative", "", "/h/.config", "/h/.local/share"},  // only absolute paths count
    };
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* v) {
            v ? ::setenv(name, v, 1) : ::unsetenv(name);
        };
        set("XDG_CONFIG_HOME", c.config_var);
        set("XDG_DATA_HOME", c.data_var);
        ::setenv("HOME", "/h", 1);
        const Paths p = paths_for_home("/h");
        EXPECT_EQ(p.home, fs::path("/h"));
        EXPECT_EQ(p.config_dir, fs::path(c.want_config));
        EXPECT_EQ(p.data_dir, fs::path(c.want_data));
        EXPECT_EQ(user_config_dir(), fs::path(c.want_config));
        EXPECT_EQ(user_data_dir(), fs::path(c.want_data));
    }
}

}  // namespace
}  // namespace vc
