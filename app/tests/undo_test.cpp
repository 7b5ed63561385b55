/*
 * Tests the three undo commands (disconnect, remove_all and unlink) and the tray's disconnect.
 * Each runs against a fixture app with a temporary home, a fake shell and a fake service. Failure
 * cases block a write by putting a non-empty directory where a file, or the temporary it is
 * written through, must go, so the write fails with EISDIR. Each case then checks what survives:
 * the in-memory connection, the saved state file, the user's files and the count of menu rebuilds.
 * Disconnect empties the environment files and keeps the shell blocks; remove_all also takes out
 * blocks, backups and the fish file; unlink tells the service, drops the stored key, then removes
 * everything.
 */
#include "undo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "files.hpp"
#include "keystore.hpp"
#include "state.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::AppTest;
using test::TEST_TOKEN;

// On success, returns a marker holding the reply, so an unexpected success shows what came back
// instead of an empty error.
std::string error_of(const CommandResult& r) {
    return r ? std::string("(succeeded: ") + r->dump() + ")" : r.error();
}

// Lists the backup copies beside file, matched by file's own name followed by the backup suffix;
// file's directory must exist.
std::vector<std::string> backups_of(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        const auto name = e.path().filename().string();
        if (name.starts_with(file.filename().string() + ".velmora-connect-backup-"))
            out.push_back(name);
    }
    return out;
}

class UndoTest : public AppTest {
protected:
    void connect_claude() {
        auto r = call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}});
        ASSERT_TRUE(r) << r.error();
    }
    // Reads the live connection through with_state and clones it, so the test holds its own copy
    // to inspect.
    std::optional<Connection> stored_connection() {
        return with_state([](AppState& s) -> std::optional<Connection> {
            if (!s.state.connection)
                return std::nullopt;
            return clone_connection(*s.state.connection);
        });
    }
    // Makes the mode-keeping write of `file` fail: its temporary name is taken by a directory.
    static void block_rewrite(const fs::path& file) {
        fs::create_directories(temp_path_for(file, "velmora-connect-tmp") / "in-the-way");
    }
    // Every file of the home directory but the application's own data.
    std::map<std::string, std::string> user_files() {
        auto files = test::tree_contents(home());
        // The trailing slash limits the match to paths inside the data directory, not siblings
        // whose names merely begin the same way.
        const auto own = fs::relative(data_dir(), home()).string() + "/";
        std::erase_if(files, [&](const auto& f) { return f.first.starts_with(own); });
        return files;
    }
};

// --- disconnect --------------------------------------------------------------------------------

using UndoDisconnect = UndoTest;

TEST_F(UndoDisconnect, EmptiesTheEnvironmentFilesAndKeepsTheBlocks) {
    start_linked();
    connect_claude();
    const auto bashrc = test::read_file(home() / ".bashrc");
    // menus_set counts menu rebuilds, and a successful undo adds exactly one.
    const int menus = shell_.menus_set();

    auto r = call("disconnect");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["connection"].is_null());
    // Still installed: disconnect leaves the shell blocks in place, and they now source empty
    // environment files.
    EXPECT_EQ((*r)["installed"], true);
    EXPECT_EQ(test::read_file(env_sh()), test::empty_env_sh(TEST_TOKEN));
    EXPECT_THAT(test::read_file(env_fish()), testing::Not(testing::HasSubstr("set -gx")));
    EXPECT_EQ(test::read_file(home() / ".bashrc"), bashrc);
    EXPECT_TRUE(saved_state()["connection"].is_null());
    // The file on disk equals the serialised in-memory state, so memory and disk agree after the
    // save.
    EXPECT_EQ(test::read_file(state_file()),
              with_state([](AppState& s) { return state_to_json(s.state); }));
    EXPECT_EQ(shell_.menus_set(), menus + 1);
    // Four items is the disconnected menu: open, status, a separator and quit.
    EXPECT_EQ(shell_.tray_menu()->items.size(), 4u);

    // A terminal opened now gets none of the variables.
    EXPECT_THAT(test::bash_values(env_sh(), {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}),
                testing::ElementsAre("", ""));
}

TEST_F(UndoDisconnect, WithoutAConnectionWritesNothingButRebuildsTheMenu) {
    start_linked();
    const auto files = test::tree_contents(root_.path());
    const int menus = shell_.menus_set();
    auto r = call("disconnect");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["connection"].is_null());
    // Comparing the whole tree shows that no file was written, not even the state file.
    EXPECT_EQ(test::tree_contents(root_.path()), files);
    EXPECT_EQ(shell_.menus_set(), menus + 1);
}

TEST_F(UndoDisconnect, AFailedUndoPutsTheConnectionBack) {
    start_linked();
    connect_claude();
    const auto state_before = test::read_file(state_file());
    const int menus = shell_.menus_set();
    // The rewrite of the sh environment file now fails, so the undo fails partway.
    block_rewrite(env_sh());
    auto r = call("disconnect");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IoError::from_errno(EISDIR).text());
    // The connection is back in memory with its model, the state file is untouched, and no menu is
    // rebuilt since nothing changed.
    ASSERT_TRUE(stored_connection());
    EXPECT_EQ(stored_connection()->model, "claude-sonnet-4-5");
    EXPECT_EQ(test::read_file(state_file()), state_before);
    EXPECT_EQ(shell_.menus_set(), menus);
}

TEST_F(UndoDisconnect, AFailedSaveKeepsTheConnectionSoARetryFailsToo) {
    start_linked();
    connect_claude();
    const int menus = shell_.menus_set();
    const std::string state_before = test::read_file(state_file());
    const auto files = user_files();
    fs::remove(state_file());
    // With the state file replaced by a directory, only the save fails; undoing the files still
    // succeeds before it.
    fs::create_directories(state_file() / "in-the-way");
    EXPECT_EQ(error_of(call("disconnect")), IoError::from_errno(EISDIR).text());
    // The record stays as the next start reads it, and so does the set-up: every file is as
    // connecting left it, and a terminal opened now still reaches the tool.
    ASSERT_TRUE(stored_connection());
    EXPECT_EQ(stored_connection()->tool, "claude-code");
    EXPECT_EQ(user_files(), files);
    EXPECT_THAT(test::bash_values(env_sh(), {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}),
                testing::ElementsAre("http://127.0.0.1:" + std::to_string(relay_port()),
                                     "claude-sonnet-4-5"));
    EXPECT_EQ(shell_.menus_set(), menus);
    // A retry is no success while the save still fails.
    EXPECT_EQ(error_of(call("disconnect")), IoError::from_errno(EISDIR).text());
    EXPECT_TRUE(stored_connection());
    EXPECT_EQ(user_files(), files);
    // The snapshot the page reads also still holds the connection, so page and record agree.
    auto snap = call("get_snapshot");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_FALSE((*snap)["connection"].is_null());
    // Once it can be saved, the retry disconnects.
    fs::remove_all(state_file());
    // Writing back the earlier content lets the next save succeed.
    test::write_file(state_file(), state_before);
    auto r = call("disconnect");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["connection"].is_null());
    EXPECT_FALSE(stored_connection());
    // Loading from disk shows that the saved record has no connection, not just the memory.
    EXPECT_FALSE(load_state(data_dir()).value().connection.has_value());
    EXPECT_EQ(test::read_file(env_sh()), test::empty_env_sh(TEST_TOKEN));
    EXPECT_EQ(shell_.menus_set(), menus + 1);
}

// The record names only a path and a backup for each file, and undo restores them by path alone,
// whatever the tool.
TEST_F(UndoDisconnect, AFailedSaveAfterTheBackupsWentBackLeavesARetryThatSucceeds) {
    // A record from elsewhere: a tool this build does not know, with a file it had changed.
    const auto toolrc = home() / ".toolrc";
    const auto saved_copy = home() / ".toolrc.velmora-connect-backup-20250101T000000Z";
    test::put_file(toolrc, "changed\n");
    test::put_file(saved_copy, "the user's\n");
    json::Value backup{
        {"tool", "future-tool"},
        {"files", json::Value::array(
                      {json::Value{{"path", toolrc.string()}, {"backup", saved_copy.string()}}})}};
    write_state(state_doc(
        test::free_port(),
        json::Value{
            {"tool", "future-tool"}, {"model", "m"}, {"small_model", "m"}, {"backup", backup}}));
    write_key_file(test::DEV_KEY);
    start_ok();
    // The state is written first through state.tmp. Blocking that name lets the backup go back and
    // be deleted before the save fails.
    const fs::path in_the_way = data_dir() / "state.tmp";
    fs::create_directories(in_the_way / "in-the-way");
    EXPECT_EQ(error_of(call("disconnect")), IoError::from_errno(EISDIR).text());
    EXPECT_EQ(test::read_file(toolrc), "the user's\n");
    EXPECT_FALSE(fs::exists(saved_copy));
    ASSERT_TRUE(stored_connection());
    EXPECT_EQ(stored_connection()->tool, "future-tool");
    // The backups are gone, so the record that stays no longer names them.
    EXPECT_FALSE(stored_connection()->backup);

    // The retry has no backups left to restore, so it only clears the record, and the toolrc file
    // keeps the text restored before.
    fs::remove_all(in_the_way);
    auto r = call("disconnect");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["connection"].is_null());
    EXPECT_TRUE(saved_state()["connection"].is_null());
    EXPECT_EQ(test::read_file(toolrc), "the user's\n");
}

// --- remove_all --------------------------------------------------------------------------------

using UndoRemoveAll = UndoTest;

TEST_F(UndoRemoveAll, TakesBackEverythingAndLeavesTheUsersOwnText) {
    // A user line from before set-up; remove_all must leave exactly this text.
    test::put_file(home() / ".bashrc", "alias ll='ls -l'\n");
    start_linked();
    connect_claude();
    // Connecting a second tool writes the rc files again; the checks that follow make sure backups
    // and the fish file exist, so their absence afterwards proves removal.
    ASSERT_TRUE(call("connect_tool", {{"tool", "hermes"}, {"model", "m"}}));
    ASSERT_FALSE(backups_of(home() / ".bashrc").empty());
    ASSERT_TRUE(fs::exists(home() / ".config/fish/conf.d/velmora-connect.fish"));

    auto r = call("remove_all");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["connection"].is_null());
    EXPECT_EQ((*r)["installed"], false);
    EXPECT_EQ((*r)["linked"], true);  // the account stays linked
    EXPECT_EQ(test::read_file(home() / ".bashrc"), "alias ll='ls -l'\n");
    EXPECT_THAT(backups_of(home() / ".bashrc"), testing::IsEmpty());
    // The zsh rc file did not exist before set-up, so it is deleted rather than left empty.
    EXPECT_FALSE(fs::exists(home() / ".zshrc"));
    EXPECT_FALSE(fs::exists(home() / ".config/fish/conf.d/velmora-connect.fish"));
    EXPECT_FALSE(fs::exists(home() / ".config/velmora-connect"));
    EXPECT_TRUE(saved_state()["connection"].is_null());
    EXPECT_EQ(shell_.tray_menu()->items.size(), 4u);
    // remove_all does not touch the link: the key file stays.
    EXPECT_TRUE(fs::exists(key_file()));
}

TEST_F(UndoRemoveAll, WithNothingThereSucceedsAndSaves) {
    start_ok();
    const auto before = test::read_file(state_file());
    // A user file in the config directory keeps that directory from being deleted; remove_all
    // still succeeds.
    test::put_file(home() / ".config/velmora-connect/notes.txt", "mine");
    auto r = call("remove_all");
    ASSERT_TRUE(r) << r.error();
    // Saving with no connection rewrites the state file byte for byte as before.
    EXPECT_EQ(test::read_file(state_file()), before);
    // The directory goes only when empty.
    EXPECT_TRUE(fs::exists(home() / ".config/velmora-connect/notes.txt"));
}

TEST_F(UndoRemoveAll, TheFirstFailureStopsAndPutsTheRecordBack) {
    test::put_file(home() / ".bashrc", "export EDITOR=vi\n");
    start_linked();
    connect_claude();
    const auto zshrc = test::read_file(home() / ".zshrc");
    const auto env = test::read_file(env_sh());
    const auto state_before = test::read_file(state_file());
    const int menus = shell_.menus_set();
    // .bashrc, which holds the user's own line too, cannot be rewritten without its block.
    block_rewrite(home() / ".bashrc");

    auto r = call("remove_all");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IoError::from_errno(EISDIR).text());
    // The connection was undone already, yet the record is back, unsaved.
    EXPECT_EQ(test::read_file(env_sh()), test::empty_env_sh(TEST_TOKEN));
    EXPECT_NE(env, test::empty_env_sh(TEST_TOKEN));
    // Only the record is put back, without its backup list, and it is not saved.
    ASSERT_TRUE(stored_connection());
    EXPECT_FALSE(stored_connection()->backup);
    // The stop leaves the zsh rc file as connecting wrote it.
    EXPECT_EQ(test::read_file(home() / ".zshrc"), zshrc);
    EXPECT_EQ(test::read_file(state_file()), state_before);
    EXPECT_EQ(shell_.menus_set(), menus);
    auto snap = call("get_snapshot");
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["connection"]["tool"], "claude-code");
}

// --- unlink ------------------------------------------------------------------------------------

using UndoUnlink = UndoTest;

TEST_F(UndoUnlink, TellsTheServiceDeletesTheKeyAndRemovesEverything) {
    // Needs a real keyring, which with-keyring.sh provides and signals through this variable.
    ASSERT_NE(std::getenv("VC_TEST_KEYRING"), nullptr) << "needs with-keyring.sh";
    {
        auto entry = keychain_entry();
        ASSERT_TRUE(entry) << entry.error().text;
        ASSERT_TRUE((*entry)->set_password(test::DEV_KEY));
    }
    write_state(state_doc(test::free_port()));
    // A key file as well as the keychain entry. Start must pick the keychain, as checked next, and
    // unlink must delete both.
    write_key_file("vk-left-from-a-fallback");
    start_ok();
    ASSERT_EQ(with_state([](AppState& s) { return s.stored_in; }), KeyLocation::keychain);
    // The monitor's first check would reset the count set below.
    ASSERT_TRUE(shell_.wait_for_event("health", 1, std::chrono::seconds(20)));
    connect_claude();
    // A failure count and a health report, so that the reply shows what unlink clears: health
    // becomes null while the count stays 2.
    with_state([](AppState& s) {
        s.failures = 2;
        s.health = Health{Health::Connected{5'000'000, false}};
    });

    auto r = call("unlink");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["linked"], false);
    EXPECT_TRUE((*r)["email"].is_null());
    EXPECT_TRUE((*r)["stored_in"].is_null());
    EXPECT_TRUE((*r)["health"].is_null());
    EXPECT_EQ((*r)["failures"], 2);
    EXPECT_TRUE((*r)["connection"].is_null());
    EXPECT_EQ((*r)["installed"], false);

    // Exactly one unlink request went out, and it carried the keychain's key as a bearer token.
    EXPECT_EQ(served("/api/device/unlink"), 1u);
    const auto log = json::Value::parse(service_.requests());
    bool bearer = false;
    for (const auto& req : log["requests"]) {
        if (req["path"] != "/api/device/unlink")
            continue;
        for (const auto& h : req["headers"])
            bearer = bearer || (h[0] == "authorization" && h[1] == "Bearer vk-dev-key");
    }
    EXPECT_TRUE(bearer) << log.dump();

    // The keychain is read without error and holds no key.
    auto stored = load_api_key_from_keychain();
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_FALSE(*stored);
    EXPECT_FALSE(fs::exists(key_file()));
    const auto saved = saved_state();
    EXPECT_TRUE(saved["email_masked"].is_null());
    EXPECT_TRUE(saved["connection"].is_null());
    // The local token and the install id survive; only account data is cleared.
    EXPECT_EQ(saved["local_token"], TEST_TOKEN);
    EXPECT_EQ(saved["install_id"], "00112233445566778899aabbccddeeff");

    const auto reply =
        test::local_request(relay_port(), "GET", "/v1/models",
                            {{"authorization", std::string("Bearer ") + std::string(TEST_TOKEN)}});
    // After unlinking, the relay refuses even the valid local token with 503 and not_linked.
    EXPECT_EQ(reply.status, 503u);
    EXPECT_THAT(reply.body, testing::HasSubstr(R"("code":"not_linked")"));
}

TEST_F(UndoUnlink, OfflineItClearsLocallyAndAnswersOfflineUnlink) {
    start_linked();
    connect_claude();
    // With the service stopped, unlink still clears everything locally, rebuilds the menu and
    // reports offline_unlink.
    service_.stop();
    const int menus = shell_.menus_set();
    EXPECT_EQ(error_of(call("unlink")), "offline_unlink");
    EXPECT_EQ(shell_.menus_set(), menus + 1);
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_TRUE(saved_state()["email_masked"].is_null());
    EXPECT_TRUE(saved_state()["connection"].is_null());
    auto snap = call("get_snapshot");
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["linked"], false);
    // The x-api-key header form is refused in the same way.
    const auto reply = test::local_request(relay_port(), "POST", "/v1/messages",
                                           {{"x-api-key", std::string(TEST_TOKEN)}});
    EXPECT_EQ(reply.status, 503u);
    EXPECT_THAT(reply.body, testing::HasSubstr(R"("code":"not_linked")"));
}

TEST_F(UndoUnlink, AServiceErrorIsOfflineUnlinkToo) {
    start_linked();
    // A 500 from the service is handled like an unreachable one, and the key is still dropped from
    // memory.
    service_.control(R"({"routes":{"/api/device/unlink":{"status":500,"body":"oops"}}})");
    EXPECT_EQ(error_of(call("unlink")), "offline_unlink");
    EXPECT_FALSE(with_state([](AppState& s) { return s.api_key.has_value(); }));
}

TEST_F(UndoUnlink, AKeyTheServiceNoLongerKnowsIsUnlinkedQuietly) {
    write_state(state_doc(test::free_port()));
    write_key_file("vk-revoked-elsewhere");
    start_ok();
    // A key the service does not know ends in success, not offline_unlink.
    auto r = call("unlink");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["linked"], false);
}

TEST_F(UndoUnlink, WithoutAKeyNoRequestIsSent) {
    start_ok();
    auto r = call("unlink");
    ASSERT_TRUE(r) << r.error();
    // With no key there is nothing to tell the service, yet unlink still succeeds.
    EXPECT_EQ(served("/api/device/unlink"), 0u);
}

TEST_F(UndoUnlink, ARemovalFailureKeepsTheKeyInMemoryAfterTheStoredKeyIsGone) {
    test::put_file(home() / ".bashrc", "export EDITOR=vi\n");
    start_linked();
    connect_claude();
    block_rewrite(home() / ".bashrc");
    // The service was told and the key file deleted before the rc rewrite failed.
    auto r = call("unlink");
    EXPECT_EQ(error_of(r), IoError::from_errno(EISDIR).text());
    // The key stays in memory, in the relay and with its location and email, so the app keeps
    // working as linked although the stored key is gone.
    const auto [key, where, relay_key, email] = with_state([](AppState& s) {
        return std::tuple(s.api_key, s.stored_in, s.relay.shared->copy_api_key(),
                          s.state.email_masked);
    });
    EXPECT_EQ(key, test::DEV_KEY);
    EXPECT_EQ(where, KeyLocation::file);
    EXPECT_EQ(relay_key, test::DEV_KEY);
    EXPECT_EQ(email, "a***@example.com");
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(served("/api/device/unlink"), 1u);
}

// --- the tray's disconnect ---------------------------------------------------------------------

using UndoTrayDisconnect = UndoTest;

TEST_F(UndoTrayDisconnect, WaitsForTheLockThenDisconnectsAndTellsThePage) {
    start_linked();
    // So that the monitor's first report cannot come between the events looked at below.
    ASSERT_TRUE(shell_.wait_for_event("health", 1, std::chrono::seconds(20)));
    connect_claude();
    // Holding the app lock stops the tray's task; the 100 ms wait shows that it neither finishes
    // nor sends an event until the lock is released.
    auto guard = rt_->block_on(test::lock_app(handle_.app()));
    ASSERT_TRUE(guard);
    shell_.choose_tray_item("disconnect");
    main_.drain();
    EXPECT_FALSE(shell_.wait_for_event("state-changed", 1, std::chrono::milliseconds(100)));
    guard->unlock();
    ASSERT_TRUE(shell_.wait_for_event("state-changed", 1, std::chrono::seconds(20)));
    EXPECT_FALSE(stored_connection());
    EXPECT_TRUE(saved_state()["connection"].is_null());
    EXPECT_EQ(shell_.tray_menu()->items.size(), 4u);
    // The state-changed event carries a null payload.
    EXPECT_TRUE(shell_.last_event("state-changed").value_or("absent").is_null());

    // Already disconnected: the menu is rebuilt and the page told all the same.
    const int menus = shell_.menus_set();
    shell_.choose_tray_item("disconnect");
    ASSERT_TRUE(shell_.wait_for_event("state-changed", 2, std::chrono::seconds(20)));
    EXPECT_EQ(shell_.menus_set(), menus + 1);
}

TEST_F(UndoTrayDisconnect, AFailureIsDroppedWithoutAMenuOrEvent) {
    start_linked();
    // The monitor's first check is over: the one waiting for the lock below is the task.
    ASSERT_TRUE(shell_.wait_for_event("health", 1, std::chrono::seconds(20)));
    connect_claude();
    const auto files = user_files();
    fs::remove(state_file());
    fs::create_directories(state_file() / "in-the-way");
    const int menus = shell_.menus_set();
    auto app = handle_.app();
    auto held = rt_->block_on(test::lock_app(app));
    ASSERT_TRUE(held);
    shell_.choose_tray_item("disconnect");
    main_.drain();
    // Waits until exactly one task waits on the lock, the tray's, so releasing it hands the lock
    // to that task.
    ASSERT_TRUE(test::eventually([&] { return app->inner.waiting() == 1; }));
    held->unlock();
    // Taken after the task, which sends its event and rebuilds the menu under the lock.
    auto after = rt_->block_on(test::lock_app(app));
    ASSERT_TRUE(after);
    after->unlock();
    EXPECT_TRUE(stored_connection());
    // Set up again, as the page's disconnect leaves it.
    EXPECT_EQ(user_files(), files);
    // On failure no state-changed event is sent and the menu is not rebuilt.
    EXPECT_FALSE(shell_.last_event("state-changed"));
    EXPECT_EQ(shell_.menus_set(), menus);
}

}  // namespace
}  // namespace vc
