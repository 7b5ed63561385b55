#pragma once
// A temporary home directory and the set-up context the adapters and the connect sequence need.

#include <filesystem>
#include <string>

#include "adapters/adapter.hpp"
#include "lib.hpp"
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

}  // namespace vc::test
