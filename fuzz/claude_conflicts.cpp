// The Claude Code conflict reader on a real settings file in a scratch home: any content is
// read without failing, and only the keys that can override the connection are named.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "claude.hpp"
#include "fuzz.hpp"

namespace fs = std::filesystem;

namespace {

fs::path scratch_home() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path home = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                    ("vc-fuzz-claude-" + std::to_string(::getpid()));
    fs::create_directories(home / ".claude");
    return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path home = scratch_home();
    {
        std::ofstream out(vc::claude_settings_path(home), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const vc::Paths paths{home, std::nullopt, std::nullopt};
    const auto found = vc::ClaudeAdapter().conflicts(paths);
    constexpr std::array<std::string_view, 6> known = {
        "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",          "ANTHROPIC_API_KEY",
        "ANTHROPIC_MODEL",    "ANTHROPIC_DEFAULT_HAIKU_MODEL", "apiKeyHelper"};
    for (const auto& name : found)
        FUZZ_CHECK(std::find(known.begin(), known.end(), name) != known.end());
    FUZZ_CHECK(found.size() <= known.size());
    return 0;
}
