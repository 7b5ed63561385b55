#pragma once
// A test fixture that clears the tools' home variables (and their saved-value twins) for each
// test and puts them back afterwards.

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vc::test {

class HomeVarsCleared : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : NAMES) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < NAMES.size(); ++i) {
            if (saved_[i])
                ::setenv(NAMES[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(NAMES[i]);
        }
    }

private:
    static constexpr std::array<const char*, 4> NAMES = {
        "CODEX_HOME", "VELMORA_CONNECT_PREV_CODEX_HOME", "HERMES_HOME",
        "VELMORA_CONNECT_PREV_HERMES_HOME"};
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace vc::test
