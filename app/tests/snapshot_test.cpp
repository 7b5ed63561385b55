/*
 * Checks the snapshot the app reports: its exact JSON text and member order, the nulls on a fresh
 * install, where tool programs are searched for, and how each tool's "installed" flag and the
 * top-level "installed" flag follow files on disk. The tests drive the app through the AppTest
 * fixture. start_ok or start_linked starts it, call runs a named command and gives a JSON result
 * or an error, and with_state runs a function on the app's state and returns what it returns.
 * Every snapshot is built afresh, so files created between calls show up in the next result.
 */
#include "snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "adapter.hpp"
#include "app_fixture.hpp"
#include "paths.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::AppTest;

// Keeps the snapshot's tool order, which the ElementsAre checks below depend on.
std::vector<std::string> installed_ids(const json::Value& snapshot) {
    std::vector<std::string> out;
    for (const auto& t : snapshot["tools"])
        if (t["installed"].get<bool>())
            out.push_back(t["id"].get<std::string>());
    return out;
}

// --- JSON --------------------------------------------------------------------------------------

using SnapshotJson = AppTest;

TEST_F(SnapshotJson, MembersInOrderByteForByte) {
    start_linked();
    const auto port = relay_port();
    // The snapshot is built and serialized inside with_state, so the text reflects exactly the
    // state set in the lambda.
    const auto text = with_state([](AppState& s) {
        s.state.lang = "en";
        // Only the first model, "gpt-5", appears in the expected JSON below; "gpt-5-mini" does
        // not.
        s.state.connection = Connection{"codex", "gpt-5", "gpt-5-mini", std::nullopt};
        // The negative balance is kept as is, giving "balance_micro":-250 in the output.
        s.health = Health{Health::LowBalance{-250}};
        s.failures = 3;
        return serialize_snapshot(build_snapshot(s));
    });
    // The relay port differs from run to run, so it is spliced into the expected text rather than
    // written in.
    EXPECT_EQ(
        text,
        R"({"lang":"en","linked":true,"email":"a***@example.com","stored_in":"file",)"
        R"("tools":[{"id":"claude-code","name":"Claude Code","command":"claude","installed":false},)"
        R"({"id":"codex","name":"Codex CLI","command":"codex","installed":false},)"
        R"({"id":"hermes","name":"Hermes Agent","command":"hermes","installed":false}],)"
        R"("connection":{"tool":"codex","tool_name":"Codex CLI","command":"codex","model":"gpt-5",)"
        R"("own_home":false,"conflicts":[]},)"
        R"("health":{"state":"low_balance","balance_micro":-250},"failures":3,)"
        R"("relay_port":)" +
            std::to_string(port) + R"(,"installed":false})");
}

TEST_F(SnapshotJson, FreshInstallHasNullsWhereNothingIsKnown) {
    start_ok();
    auto r = call("get_snapshot");
    ASSERT_TRUE(r) << r.error();
    // Keys are collected in iteration order so that the member order itself is checked, not just
    // which members are present.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->items())
        keys.push_back(k);
    EXPECT_THAT(keys,
                testing::ElementsAre("lang", "linked", "email", "stored_in", "tools", "connection",
                                     "health", "failures", "relay_port", "installed"));
    EXPECT_TRUE((*r)["lang"].is_null());
    EXPECT_EQ((*r)["linked"], false);
    EXPECT_TRUE((*r)["email"].is_null());
    EXPECT_TRUE((*r)["stored_in"].is_null());
    EXPECT_TRUE((*r)["connection"].is_null());
    EXPECT_EQ((*r)["relay_port"], relay_port());
    EXPECT_EQ((*r)["installed"], false);
    // Neither the token nor the install id is shown.
    EXPECT_THAT(r->dump(), testing::Not(testing::HasSubstr(local_token())));
}

TEST_F(SnapshotJson, UnknownStoredToolShowsNoConnectionButStaysStored) {
    start_ok();
    with_state([](AppState& s) {
        // "emacs" is not a known tool id.
        s.state.connection = Connection{"emacs", "m", "m", std::nullopt};
    });
    auto r = call("get_snapshot");
    ASSERT_TRUE(r);
    // The snapshot leaves out a connection it cannot name, yet the check after it shows the stored
    // state still holds the connection.
    EXPECT_TRUE((*r)["connection"].is_null());
    EXPECT_TRUE(with_state([](AppState& s) { return s.state.connection.has_value(); }));
}

TEST_F(SnapshotJson, ConflictsComeFromClaudeCodesSettings) {
    start_linked();
    test::put_file(
        home() / ".claude/settings.json",
        R"({"env":{"ANTHROPIC_BASE_URL":"x","ANTHROPIC_MODEL":"y"},"apiKeyHelper":"z"})");
    auto r = call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}});
    ASSERT_TRUE(r) << r.error();
    // The two env keys come before apiKeyHelper in the expected array.
    EXPECT_EQ((*r)["connection"]["conflicts"],
              json::Value::array({"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "apiKeyHelper"}));
}

// --- the tool search ---------------------------------------------------------------------------

using SnapshotTools = AppTest;

TEST_F(SnapshotTools, SearchOrderIsPathHomeHomebrewUsrLocalNvmThenNpm) {
    const Paths paths{home(), home() / ".config", home() / ".local/share"};
    const auto nvm = home() / ".nvm/versions/node";
    fs::create_directories(nvm / "v20.1.0");
    fs::create_directories(nvm / "v18.0.0");
    std::vector<fs::path> listed;
    // The expected list is gathered with the same directory_iterator, so the node versions appear
    // in whatever order the listing yields, not sorted.
    for (const auto& e : fs::directory_iterator(nvm))
        listed.push_back(e.path() / "bin");
    ASSERT_EQ(listed.size(), 2u);

    std::vector<fs::path> want = {"/p1", "", "/p1"};  // split as given: empty parts, repeats
    for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin"})
        want.push_back(home() / sub);
    want.emplace_back("/opt/homebrew/bin");
    want.emplace_back("/usr/local/bin");
    want.insert(want.end(), listed.begin(), listed.end());
    want.push_back(home() / ".local/share/npm");
    // "/p1::/p1" splits into three parts: "/p1", an empty part, and "/p1" again. These come first,
    // ahead of the four home directories, Homebrew, /usr/local, the nvm bins and npm.
    EXPECT_EQ(tool_search_dirs(paths, "/p1::/p1"), want);

    // No PATH, no .nvm, no data directory: the fixed directories only.
    fs::remove_all(home() / ".nvm");
    const Paths bare{home(), std::nullopt, std::nullopt};
    const auto dirs = tool_search_dirs(bare, std::nullopt);
    // The six entries are the four home directories plus /opt/homebrew/bin and /usr/local/bin.
    // Without a data directory there is no npm entry.
    ASSERT_EQ(dirs.size(), 6u);
    EXPECT_EQ(dirs.front(), home() / ".local/bin");
    EXPECT_EQ(dirs.back(), "/usr/local/bin");
}

TEST_F(SnapshotTools, InstalledFollowsTheSearchOnEverySnapshot) {
    // This machine's fixed directories must not hold the tools for the test to say anything.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
        for (const char* cmd : {"claude", "codex", "hermes"})
            if (fs::exists(fs::path(dir) / cmd))
                GTEST_SKIP() << dir << "/" << cmd << " exists";
    const auto bin = home() / "bin";
    fs::create_directories(bin);
    // bin comes first on PATH, so files put there are found before anything in /usr/bin or /bin.
    set_path_var(bin.string() + ":/usr/bin:/bin");
    start_ok();
    auto installed = [this] {
        auto r = call("get_snapshot");
        EXPECT_TRUE(r);
        return installed_ids(*r);
    };
    EXPECT_THAT(installed(), testing::IsEmpty());

    // A directory with the command's name is no program; a file without execute bits is.
    fs::create_directories(bin / "codex");
    EXPECT_THAT(installed(), testing::IsEmpty());
    fs::remove(bin / "codex");
    test::put_file(bin / "codex", "");
    ::chmod((bin / "codex").c_str(), 0644);
    // The 0644 file counts, so the search does not require execute bits.
    EXPECT_THAT(installed(), testing::ElementsAre("codex"));

    // A symbolic link to a regular file counts; a dangling one does not.
    test::put_file(home() / "real-hermes", "");
    fs::create_symlink(home() / "real-hermes", bin / "hermes");
    fs::create_symlink(home() / "missing", bin / "claude");
    EXPECT_THAT(installed(), testing::ElementsAre("codex", "hermes"));
    // Removed so that the nvm claude placed below is the only one found.
    fs::remove(bin / "claude");

    // Node versions, in listing order, and npm in the data directory.
    fs::remove(bin / "codex");
    fs::remove(bin / "hermes");
    // put_file creates the v22.0.0 directory, and the next snapshot finds it by listing the nvm
    // directory again.
    test::put_file(home() / ".nvm/versions/node/v22.0.0/bin/claude", "");
    test::put_file(home() / ".local/share/npm/codex", "");
    // The ids follow tool order, not the order in which the directories were searched.
    EXPECT_THAT(installed(), testing::ElementsAre("claude-code", "codex"));
}

TEST_F(SnapshotTools, WithoutPathTheOtherPlacesAreStillSearched) {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / "hermes"))
            GTEST_SKIP() << dir << "/hermes exists";
    start_ok();
    test::put_file(home() / ".bun/bin/hermes", "");
    set_path_var(std::nullopt);
    auto r = call("get_snapshot");
    // PATH is restored before any assertion, so a failing ASSERT cannot return early and leave it
    // unset.
    set_path_var("/usr/bin:/bin");
    ASSERT_TRUE(r);
    EXPECT_THAT(installed_ids(*r), testing::Contains("hermes"));
}

TEST_F(SnapshotTools, ClaudeCodeAtItsOwnInstallLocationCounts) {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / "claude"))
            GTEST_SKIP() << dir << "/claude exists";
    start_ok();
    const auto adapter = adapter_by_id("claude-code");
    // These are Claude Code's own install locations beyond the search directories; only the first
    // one is used here.
    const auto own =
        adapter->extra_binaries(Paths{home(), home() / ".config", home() / ".local/share"});
    ASSERT_FALSE(own.empty());
    test::put_file(own.front(), "");
    auto r = call("get_snapshot");
    ASSERT_TRUE(r);
    EXPECT_THAT(installed_ids(*r), testing::ElementsAre("claude-code"));
}

// --- installed ---------------------------------------------------------------------------------

using SnapshotInstalled = AppTest;

TEST_F(SnapshotInstalled, AnyLeftOverSetUpCountsUntilRemoveAll) {
    start_ok();
    EXPECT_EQ((*call("get_snapshot"))["installed"], false);
    // The env_sh file existing is enough to count as installed, whatever its content.
    test::put_file(env_sh(), "# left over\n");
    EXPECT_EQ((*call("get_snapshot"))["installed"], true);
    // remove_all clears that file, so the flag goes back to false.
    ASSERT_TRUE(call("remove_all"));
    EXPECT_EQ((*call("get_snapshot"))["installed"], false);
}

}  // namespace
}  // namespace vc
