// The wrapper functions really reach the tool: a fake program on PATH prints what it gets, after
// bash, zsh and fish have sourced the environment files a connect wrote.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters_support.hpp"
#include "codex.hpp"
#include "hermes.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using test::TEST_TOKEN;

// Single-quoted for /bin/sh.
std::string q(std::string_view s) {
    // Builds the quoted form by closing the quote, adding an escaped quote and reopening at each
    // single quote, so it's becomes 'it'\''s' and /bin/sh passes every other character through
    // literally.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ShellRun {
    int status = -1;
    std::vector<std::string> fields;  // the output, split at NUL bytes
};

// Runs the command through popen, which hands it to /bin/sh, and reads stdout to the end before
// pclose. The status stays -1 only when popen itself fails.
ShellRun run(const std::string& command) {
    ShellRun r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return r;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    // pclose returns the wait status of the shell, so 0 means the command exited with code 0 and
    // was not killed by a signal.
    r.status = ::pclose(pipe);
    std::size_t pos = 0;
    // Every field must end in a NUL. Output "a\0b\0" gives {"a", "b"}, while "a\0b" gives {"a",
    // "b<no NUL at end>"}, so a cut-off output can never compare equal to the expected fields.
    while (pos < out.size()) {
        const auto nul = out.find('\0', pos);
        if (nul == std::string::npos) {
            r.fields.push_back(out.substr(pos) + "<no NUL at end>");
            break;
        }
        r.fields.push_back(out.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return r;
}

// A fake tool that prints VELMORA_CONNECT_TOKEN and then each argument, NUL-separated.
void install_fake_tool(const fs::path& bin, std::string_view name) {
    fs::create_directories(bin);
    const fs::path tool = bin / name;
    // The ${VAR-<unset>} form prints <unset> only when the variable is unset, so an empty token
    // still shows as an empty field. Printing each argument with a NUL after it keeps arguments
    // that hold spaces, quotes or newlines whole.
    test::write_file(tool,
                     "#!/bin/bash\n"
                     "printf '%s\\0' \"${VELMORA_CONNECT_TOKEN-<unset>}\"\n"
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
    // The mode must include execute bits, or the PATH lookup in the shell would skip the script.
    fs::permissions(tool, fs::perms(0755));
}

// Runs `<command> --version` in `shell` after sourcing the matching environment file, with a
// clean environment whose HOME and XDG directories lie in the temporary home.
ShellRun run_tool_in(std::string_view shell, const TempHome& h, const fs::path& bin,
                     std::string_view command) {
    const std::string home = h.home().string();
    // env -i drops the inherited environment, so only these variables reach the shell. With bin
    // first on PATH, the fake tool is found before any installed one. Each value goes through q
    // because the temporary home path may contain spaces.
    std::string env = "env -i HOME=" + q(home) + " PATH=" + q(bin.string() + ":/usr/bin:/bin") +
                      " XDG_CONFIG_HOME=" + q(home + "/.config") +
                      " XDG_DATA_HOME=" + q(home + "/.local/share") +
                      " XDG_CACHE_HOME=" + q(home + "/.cache") + " ";
    const std::string call = std::string(command) + " --version";
    // --noprofile --norc and -f keep the user's start-up files out, so only the sourced file can
    // define the wrapper. The tool runs only if sourcing succeeded, and the inner script is quoted
    // again for the outer /bin/sh.
    if (shell == "bash") {
        return run(env + "bash --noprofile --norc -c " +
                   q(". \"$HOME/.config/velmora-connect/env.sh\" && " + call));
    }
    if (shell == "zsh") {
        return run(env + "zsh -f -c " + q(". \"$HOME/.config/velmora-connect/env.sh\" && " + call));
    }
    // Any shell name other than bash or zsh runs fish, which reads env.fish instead of env.sh.
    return run(env + "fish --no-config -c " +
               q("source $HOME/.config/velmora-connect/env.fish; and " + call));
}

struct WrapperCase {
    std::string shell;
    std::string slug;
};

// Lets gtest print a readable parameter in failure messages.
void PrintTo(const WrapperCase& c, std::ostream* os) {
    *os << c.shell << " with model " << c.slug;
}

class AdaptersShellWrapper : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(AdaptersShellWrapper, CodexGetsItsSevenArgumentsFirst) {
    const auto& c = GetParam();
    TempHome h;
    const fs::path bin = h.dir.path() / "bin";
    install_fake_tool(bin, "codex");

    const CodexAdapter codex;
    // The connect writes env.sh and env.fish into the temporary home, using port 47821.
    auto conn = apply_connection(h.context(47821), codex, c.slug, "small", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().text();
    // Asking the adapter directly with the same model, small model and port gives the arguments
    // the wrapper should have inserted.
    auto spec = codex.env_spec(h.params(c.slug, "small", 47821));
    ASSERT_TRUE(spec);

    const ShellRun r = run_tool_in(c.shell, h, bin, "codex");
    ASSERT_EQ(r.status, 0);
    // The fake tool prints the token first, then the wrapper's arguments ahead of the caller's
    // --version.
    std::vector<std::string> expected{std::string(TEST_TOKEN)};
    expected.insert(expected.end(), spec->wrapper_args.begin(), spec->wrapper_args.end());
    expected.push_back("--version");
    ASSERT_EQ(r.fields, expected);

    // What arrived is what Codex CLI will read as TOML; fields[0] is the token.
    test::expect_codex_settings(std::span(r.fields).subspan(1, 7), c.slug,
                                "http://127.0.0.1:47821/v1");
}

TEST_P(AdaptersShellWrapper, HermesGetsProviderAndModelFirst) {
    const auto& c = GetParam();
    TempHome h;
    const fs::path bin = h.dir.path() / "bin";
    install_fake_tool(bin, "hermes");

    // Hermes takes no separate spec here: the expected fields below spell out the provider and
    // model arguments literally.
    auto conn = apply_connection(h.context(47821), HermesAdapter{}, c.slug, "small", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().text();

    const ShellRun r = run_tool_in(c.shell, h, bin, "hermes");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.fields, (std::vector<std::string>{std::string(TEST_TOKEN), "--provider", "velmora",
                                                  "-m", c.slug, "--version"}));
}

std::vector<WrapperCase> wrapper_cases() {
    std::vector<WrapperCase> cases;
    for (std::string shell : {"bash", "zsh", "fish"}) {
        // Three shells times three slugs give nine cases. The slugs hold a double quote, a
        // backslash, single quotes, $HOME and backticks, so each shell must pass them through
        // without expanding them.
        for (std::string slug : {"gpt-5", "odd\"slug", "back\\slash 'quoted' $HOME `x`"}) {
            cases.push_back({shell, slug});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AdaptersShells, AdaptersShellWrapper, ::testing::ValuesIn(wrapper_cases()),
                         [](const auto& info) {
                             // Cases go in shell by shell, three slugs each, so index % 3 is the
                             // slug's position: index 4 becomes zsh_1. This keeps names unique,
                             // and slugs cannot serve as names because of their punctuation.
                             return info.param.shell + "_" + std::to_string(info.index % 3);
                         });

}  // namespace
}  // namespace vc
