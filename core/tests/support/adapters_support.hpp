#pragma once
// A temporary home directory and the set-up context the adapters and the connect sequence need.

#include <filesystem>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "adapter.hpp"
#include "shellenv.hpp"
#include "test_support.hpp"

namespace vc::test {

inline constexpr std::string_view TEST_TOKEN =
    "vel-0123456789abcdef0123456789abcdef0123456789abcdef";

struct TempHome {
    TempDir dir;
    Paths paths{dir.path() / "home", std::nullopt, std::nullopt};

    TempHome() { std::filesystem::create_directories(paths.home); }
    const std::filesystem::path& home() const { return paths.home; }

    // No shells detected, so a connect writes only env.sh and env.fish.
    SetupContext context(std::uint16_t port = DEFAULT_RELAY_PORT, ShellFlags shells = {}) const {
        return SetupContext{paths, relay_base_url(port), std::string(TEST_TOKEN), shells};
    }
    ConnectParams params(std::string model, std::string small_model = "small",
                         std::uint16_t port = DEFAULT_RELAY_PORT) const {
        return ConnectParams{relay_base_url(port), std::string(TEST_TOKEN), std::move(model),
                             std::move(small_model)};
    }
};

// The value of `key` after parsing `assignment` as a TOML document, or a parse error text.
inline std::string toml_string_at(const std::string& assignment, std::string_view key) {
    try {
        auto value = toml::parse(assignment).at_path(key).value<std::string>();
        return value ? *value : "<not a string>";
    } catch (const toml::parse_error& e) {
        return "<parse error: " + std::string(e.description()) + ">";
    }
}

// The seven Codex CLI wrapper arguments: the fixed ones as written, the settings as the TOML
// Codex CLI will read from them.
inline void expect_codex_settings(std::span<const std::string> a, std::string_view slug,
                                  std::string_view base_url) {
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0], "--no-daemon");
    EXPECT_EQ(a[1], "-c");
    EXPECT_EQ(toml_string_at(a[2], "model_provider"), "velmora");
    EXPECT_EQ(a[3], "-c");
    EXPECT_EQ(toml_string_at(a[4], "model"), slug);
    EXPECT_EQ(a[5], "-c");
    EXPECT_EQ(toml_string_at(a[6], "model_providers.velmora.name"), "Velmora Connect");
    EXPECT_EQ(toml_string_at(a[6], "model_providers.velmora.base_url"), base_url);
    EXPECT_EQ(toml_string_at(a[6], "model_providers.velmora.wire_api"), "responses");
    EXPECT_EQ(toml_string_at(a[6], "model_providers.velmora.env_key"), "VELMORA_CONNECT_TOKEN");
    EXPECT_EQ(a[6].find(TEST_TOKEN), std::string::npos);
}

}  // namespace vc::test
