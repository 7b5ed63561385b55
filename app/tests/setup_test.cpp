/*
 * Tests what application start does with the data directory, the relay port, a stored connection,
 * the key sources, shell detection and the endpoint variables, using the AppTest fixture. Each
 * test first arranges state files, key files, environment variables or held ports, then calls
 * start or start_ok. It then checks the results in the saved state file, in AppState read through
 * with_state, in the written environment scripts, or by sending live requests to the relay's port.
 * Two parameterised suites run damaged state bytes and combinations of key sources through the
 * same start path.
 */
#include "setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "env.hpp"
#include "files.hpp"
#include "keystore.hpp"
#include "state.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::AppTest;
using test::DEV_KEY;
using test::TEST_TOKEN;

// Builds a stored connection record in the shape that state_doc writes and saved_state reads back.
// A test can pass an empty small_model to check that reapplying the connection fills it from
// model. A null backup means there is no backup record to restore.
json::Value claude_connection(std::string small_model = "claude-haiku-4-5") {
    json::Value c = json::Value::object();
    c["tool"] = "claude-code";
    c["model"] = "claude-sonnet-4-5";
    c["small_model"] = std::move(small_model);
    c["backup"] = nullptr;
    return c;
}

// Two files with equal bytes can still be different writes of the file. A rename over the old file
// gives a new inode, and a rewrite in place moves the modification time, so comparing both shows
// whether the state file was touched at all.
struct FileId {
    ino_t ino = 0;
    timespec mtime{};
};

// If stat fails, the result is the all-zero FileId.
FileId file_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return {};
    return FileId{st.st_ino, st.st_mtim};
}

// timespec has no operator==, so seconds and nanoseconds are compared one by one.
bool same_file_version(const FileId& a, const FileId& b) {
    return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// regex_match must match the whole string. A token is therefore exactly "vmc-" plus 48 lowercase
// hex digits, 4 + 48 = 52 characters, and uppercase digits fail.
bool is_fresh_token(const std::string& token) {
    return std::regex_match(token, std::regex("vmc-[0-9a-f]{48}"));
}

// The id must be 32 lowercase hex digits and nothing else.
bool is_install_id(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9a-f]{32}"));
}

// --- first start and the state file ------------------------------------------------------------

using SetupFirstStart = AppTest;

TEST_F(SetupFirstStart, SavesAFreshStateAndBuildsTheRecord) {
    start_ok();

    const auto saved = saved_state();
    EXPECT_TRUE(is_install_id(saved["install_id"].get<std::string>())) << saved.dump();
    const auto token = saved["local_token"].get<std::string>();
    EXPECT_TRUE(is_fresh_token(token)) << token;
    // The 4-character prefix plus 48 hex digits gives 52.
    EXPECT_EQ(token.size(), 52u);
    EXPECT_TRUE(saved["lang"].is_null());
    EXPECT_TRUE(saved["email_masked"].is_null());
    EXPECT_TRUE(saved["connection"].is_null());

    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner and nothing for anyone
    // else, because the file holds the local token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file holds exactly the record's State, with the port the relay bound.
    const auto [bytes, port, relay_port, linked] = with_state([](AppState& s) {
        // The bytes on disk must equal state_to_json of the in-memory State, so serialising the
        // same State must always give the same text.
        return std::tuple(state_to_json(s.state), s.relay.port, s.state.relay_port,
                          s.api_key.has_value());
    });
    EXPECT_EQ(test::read_file(state_file()), bytes);
    EXPECT_EQ(port, relay_port);
    EXPECT_EQ(saved["relay_port"].get<std::uint16_t>(), port);
    EXPECT_FALSE(linked);

    // The service client: the product's User-Agent, 15 s to connect, 30 s for a whole request.
    const auto settings = with_state([](AppState& s) { return s.api_client.settings(); });
    EXPECT_EQ(settings.user_agent, "velmora-connect/0.1.0");
    EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(settings.total_timeout, std::chrono::seconds(30));
    // Only the connect limit and the whole-request limit are set; there is no separate limit per
    // read.
    EXPECT_FALSE(settings.read_timeout);

    // The relay answers on that port: the token passes, and no key is held.
    auto reply =
        test::local_request(port, "GET", "/v1/models", {{"authorization", "Bearer " + token}});
    // The saved token gets the request into the relay, but no API key is held, so the relay
    // answers 503 and names not_linked.
    EXPECT_EQ(reply.status, 503u);
    EXPECT_THAT(reply.body, testing::HasSubstr("not_linked"));
}

TEST_F(SetupFirstStart, FreshStatesNeverRepeatTheirIdOrToken) {
    const State a = fresh_state();
    const State b = fresh_state();
    EXPECT_TRUE(is_install_id(a.install_id));
    EXPECT_TRUE(is_fresh_token(a.local_token));
    EXPECT_NE(a.install_id, b.install_id);
    EXPECT_NE(a.local_token, b.local_token);
    // A fresh state asks for the default relay port. The actual bound port may differ and is saved
    // later.
    EXPECT_EQ(a.relay_port, 47821);
    EXPECT_FALSE(a.lang || a.email_masked || a.connection);
}

TEST_F(SetupFirstStart, CreatesTheTrayIconOnTheMainThread) {
    start_ok();
    ASSERT_TRUE(shell_.has_tray());
    const auto tray = shell_.tray();
    EXPECT_EQ(tray.id, "main");
    EXPECT_EQ(tray.tooltip, "Velmora Connect");
    EXPECT_FALSE(tray.menu_on_left_click);
    EXPECT_EQ(tray.icon.width, 32u);
    EXPECT_EQ(tray.icon.rgba, test::RecordingShell::test_icon().rgba);
    ASSERT_EQ(tray.menu.items.size(), 4u);
    EXPECT_EQ(tray.menu.items[0].text, "باز کردن Velmora Connect");
    EXPECT_TRUE(tray.on_menu_event && tray.on_icon_event);
    // The recording shell saw no tray menu work off the main thread.
    EXPECT_FALSE(shell_.menu_work_off_main());
    EXPECT_TRUE(handle_.has_app());
}

// If a valid state asks for a port that is free, start binds that port and leaves the file alone.
// Both the bytes and the inode and mtime must stay the same.
TEST_F(SetupFirstStart, ValidStateOnAFreePortIsNotWritten) {
    const auto port = test::free_port();
    write_state(state_doc(port));
    const auto before = test::read_file(state_file());
    const auto id = file_id(state_file());
    start_ok();
    EXPECT_EQ(test::read_file(state_file()), before);
    EXPECT_TRUE(same_file_version(file_id(state_file()), id));
    EXPECT_EQ(with_state([](AppState& s) { return s.relay.port; }), port);
}

// name is the suffix of the test instance and what PrintTo shows. bytes replaces the contents of
// the state file.
struct DamagedCase {
    const char* name;
    std::string bytes;
};

// Without this, gtest would print the raw bytes, and some cases are not valid UTF-8.
void PrintTo(const DamagedCase& c, std::ostream* os) {
    *os << c.name;
}

class SetupDamagedState : public AppTest, public testing::WithParamInterface<DamagedCase> {};

// A valid state is written first so the data directory exists, and then only the file's contents
// are damaged.
TEST_P(SetupDamagedState, IsReplacedByAFreshState) {
    write_state(state_doc(test::free_port()));
    test::write_file(state_file(), GetParam().bytes);
    start_ok();

    auto loaded = load_state(data_dir());
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The id from VALID_STATE must not survive, even in the ByteOrderMark case, where the JSON
    // after the mark is otherwise valid.
    EXPECT_NE(loaded->install_id, "00112233445566778899aabbccddeeff");
    EXPECT_TRUE(is_fresh_token(loaded->local_token));
    EXPECT_FALSE(loaded->email_masked);
    EXPECT_EQ(loaded->relay_port, with_state([](AppState& s) { return s.relay.port; }));
    // Replacing the state leaves no state.tmp behind in the data directory.
    EXPECT_FALSE(fs::exists(data_dir() / "state.tmp"));
}

// A complete document that the TrailingText and ByteOrderMark cases damage, one by adding text
// after it and the other by putting the UTF-8 byte order mark before it.
const std::string VALID_STATE =
    R"({"install_id":"00112233445566778899aabbccddeeff","local_token":"vmc-x","relay_port":47821,)"
    R"("lang":null,"email_masked":"a***@example.com","connection":null})";

// Each case must make load fail and be replaced as a whole: empty input, text that is not JSON,
// text after a complete object, a missing relay_port, a port above the uint16 range, invalid
// UTF-8, a repeated member, and a leading byte order mark.
INSTANTIATE_TEST_SUITE_P(
    Setup, SetupDamagedState,
    testing::Values(
        DamagedCase{"Empty", ""}, DamagedCase{"NotJson", "not json"},
        DamagedCase{"TrailingText", VALID_STATE + " {}"},
        DamagedCase{"MissingPort",
                    R"({"install_id":"00112233445566778899aabbccddeeff","local_token":"vmc-x"})"},
        DamagedCase{"PortOutOfRange",
                    R"({"install_id":"00112233445566778899aabbccddeeff","local_token":"vmc-x",)"
                    R"("relay_port":70000})"},
        DamagedCase{"NotUtf8", "{\"install_id\":\"\xff\xfe\"}"},
        DamagedCase{"RepeatedMember", R"({"relay_port":1,"relay_port":2})"},
        DamagedCase{"ByteOrderMark", "\xEF\xBB\xBF" + VALID_STATE}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

using SetupFailure = AppTest;

// Reading a directory at the state file's path fails with EISDIR. The error text must equal
// IoError's text for that errno, and start must stop before it creates the app handle or the tray.
TEST_F(SetupFailure, AStateFileThatCannotBeWrittenFailsWithTheSystemError) {
    // A directory where state.json belongs cannot be read as a state, nor replaced.
    fs::create_directories(state_file() / "inside");
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), IoError::from_errno(EISDIR).text());
    EXPECT_FALSE(handle_.has_app());
    EXPECT_FALSE(shell_.has_tray());
}

// XDG_DATA_HOME names a regular file, so creating the data directory under it fails with ENOTDIR.
TEST_F(SetupFailure, ADataDirectoryThatCannotBeMadeFailsWithTheSystemError) {
    test::write_file(home() / "not-a-dir", "x");
    ::setenv("XDG_DATA_HOME", (home() / "not-a-dir").c_str(), 1);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), IoError::from_errno(ENOTDIR).text());
}

// Without a window icon, start fails with this fixed text and no app is registered.
TEST_F(SetupFailure, NoWindowIconFailsWithNoAppIcon) {
    shell_.set_icon(std::nullopt);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no app icon");
    EXPECT_FALSE(handle_.has_app());
}

// The shell's own error text for the tray is passed on unchanged.
TEST_F(SetupFailure, ATrayIconTheShellCannotMakeFailsWithItsError) {
    shell_.fail_create_tray("no status notifier");
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no status notifier");
    EXPECT_FALSE(handle_.has_app());
}

// --- relay port and stored connection ----------------------------------------------------------

using SetupRelayPort = AppTest;

// Takes 47821 for the test; other tests running at the same time hold it only for a moment.
std::unique_ptr<test::PortBlocker> hold_default_port() {
    // Tries to bind the default port up to 400 more times, 25 ms apart, which is about 10 seconds.
    // The blocker it returns may still be unbound, so callers assert bound().
    auto blocker = std::make_unique<test::PortBlocker>(DEFAULT_RELAY_PORT);
    for (int i = 0; i < 400 && !blocker->bound(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        blocker = std::make_unique<test::PortBlocker>(DEFAULT_RELAY_PORT);
    }
    return blocker;
}

// The saved state asks for the held default port, so the relay binds elsewhere. The new port must
// be saved, and the environment scripts rewritten with it.
TEST_F(SetupRelayPort, TakenDefaultPortMovesTheRelayAndReappliesTheConnection) {
    auto blocker = hold_default_port();
    ASSERT_TRUE(blocker->bound());
    write_state(state_doc(DEFAULT_RELAY_PORT, claude_connection()));
    write_key_file(DEV_KEY);
    start_ok();

    const auto port = with_state([](AppState& s) { return s.relay.port; });
    ASSERT_NE(port, DEFAULT_RELAY_PORT);
    const auto saved = saved_state();
    EXPECT_EQ(saved["relay_port"].get<std::uint16_t>(), port);
    EXPECT_EQ(saved["connection"], claude_connection());
    // env.sh must match exactly what claude_env_sh builds for the new port, the test token and
    // both models.
    EXPECT_EQ(test::read_file(env_sh()),
              test::claude_env_sh(port, TEST_TOKEN, "claude-sonnet-4-5", "claude-haiku-4-5"));
    EXPECT_THAT(test::read_file(env_fish()),
                testing::HasSubstr("set -gx ANTHROPIC_BASE_URL 'http://127.0.0.1:" +
                                   std::to_string(port) + "'\n"));

    // A new terminal reaches the service through the moved relay.
    const auto vars = test::bash_values(env_sh(), {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"});
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0], "http://127.0.0.1:" + std::to_string(port));
    auto reply =
        test::local_request(port, "GET", "/v1/models", {{"authorization", "Bearer " + vars[1]}});
    // The key file holds DEV_KEY, so the relay is linked and the fake service answers 200.
    EXPECT_EQ(reply.status, 200u) << reply.body;
}

// A fresh state is written once at start, and is written again when the default port is held, with
// the port that was bound.
TEST_F(SetupRelayPort, FreshStateOnATakenPortIsSavedAgainWithTheBoundPort) {
    auto blocker = hold_default_port();
    ASSERT_TRUE(blocker->bound());
    start_ok();
    const auto port = with_state([](AppState& s) { return s.relay.port; });
    EXPECT_NE(port, DEFAULT_RELAY_PORT);
    EXPECT_EQ(saved_state()["relay_port"].get<std::uint16_t>(), port);
}

// Port 0 binds some free port, and the saved state asks for that port while it is still held. The
// connection record must come back unchanged, and no env.sh is written for a tool start does not
// know.
TEST_F(SetupRelayPort, UnknownToolIsKeptUnchangedAndThePortSaved) {
    test::PortBlocker blocker(0);
    json::Value conn = claude_connection();
    conn["tool"] = "emacs";
    write_state(state_doc(blocker.port(), conn));
    start_ok();
    const auto saved = saved_state();
    EXPECT_NE(saved["relay_port"].get<std::uint16_t>(), blocker.port());
    EXPECT_EQ(saved["connection"], conn);
    EXPECT_FALSE(fs::exists(env_sh()));
}

// Same port and an unknown tool leave start with nothing to save, so the file keeps its inode and
// mtime.
TEST_F(SetupRelayPort, UnknownToolOnTheSamePortWritesNothing) {
    json::Value conn = claude_connection();
    conn["tool"] = "emacs";
    write_state(state_doc(test::free_port(), conn));
    const auto before = test::read_file(state_file());
    const auto id = file_id(state_file());
    start_ok();
    EXPECT_EQ(test::read_file(state_file()), before);
    EXPECT_TRUE(same_file_version(file_id(state_file()), id));
}

// An empty small_model is replaced by model, both in the saved record and in env.sh.
TEST_F(SetupRelayPort, ReappliedConnectionWithoutSmallModelTakesTheModel) {
    test::PortBlocker blocker(0);
    write_state(state_doc(blocker.port(), claude_connection("")));
    start_ok();
    EXPECT_EQ(saved_state()["connection"]["small_model"], "claude-sonnet-4-5");
    const auto port = with_state([](AppState& s) { return s.relay.port; });
    EXPECT_EQ(test::read_file(env_sh()),
              test::claude_env_sh(port, TEST_TOKEN, "claude-sonnet-4-5", "claude-sonnet-4-5"));
}

// The backup record lists the changed file and its copy. Reapplying puts the copy's text back at
// the start of .bashrc, deletes the copy, and saves the connection with a null backup. The state
// is rewritten even though the port did not move.
TEST_F(SetupRelayPort, BackupRecordOfAKnownToolIsReappliedOnTheSamePort) {
    // An older version changed .bashrc in place and kept a copy.
    const auto bashrc = home() / ".bashrc";
    const auto copy = home() / ".bashrc.velmora-connect-backup-20240101T000000Z";
    test::write_file(bashrc, "changed by an old version\n");
    test::write_file(copy, "the user's own\n");
    json::Value conn = claude_connection();
    conn["backup"] = {
        {"tool", "claude-code"},
        {"files", json::Value::array({{{"path", bashrc.string()}, {"backup", copy.string()}}})}};
    const auto port = test::free_port();
    write_state(state_doc(port, conn));
    start_ok();

    // StartsWith and not an exact match, because the restored file may be followed by other text.
    EXPECT_THAT(test::read_file(bashrc), testing::StartsWith("the user's own\n"));
    EXPECT_FALSE(fs::exists(copy));
    const auto saved = saved_state();
    EXPECT_EQ(saved["relay_port"].get<std::uint16_t>(), port);
    EXPECT_EQ(saved["connection"], claude_connection());
    EXPECT_EQ(test::read_file(env_sh()),
              test::claude_env_sh(port, TEST_TOKEN, "claude-sonnet-4-5", "claude-haiku-4-5"));
}

// A regular file where the config directory belongs makes writing the environment files fail.
// Start still succeeds: the new port is saved and the connection record is kept as it was.
TEST_F(SetupRelayPort, FailedReapplyKeepsTheRecordAndSavesThePort) {
    test::PortBlocker blocker(0);
    // The environment files cannot be written where a file stands in for their directory.
    fs::create_directories(home() / ".config");
    test::write_file(home() / ".config/velmora-connect", "in the way");
    write_state(state_doc(blocker.port(), claude_connection()));
    start_ok();
    const auto saved = saved_state();
    EXPECT_NE(saved["relay_port"].get<std::uint16_t>(), blocker.port());
    EXPECT_EQ(saved["connection"], claude_connection());
}

// --- the key -----------------------------------------------------------------------------------

struct KeyCase {
    // keychain and file are what gets stored before start, and an empty optional means nothing is
    // stored there. want_key and want_where are the key start should find and where it found it,
    // with empty meaning none.
    const char* name;
    std::optional<std::string> keychain;
    std::optional<std::string> file;
    std::optional<std::string> want_key;
    std::optional<KeyLocation> want_where;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class SetupKeySources : public AppTest, public testing::WithParamInterface<KeyCase> {};

// Keychain cases need VC_TEST_KEYRING, which is set by with-keyring.sh, and fail instead of
// skipping when it is missing.
TEST_P(SetupKeySources, KeychainFirstThenTheKeyFile) {
    const auto& c = GetParam();
    if (c.keychain) {
        ASSERT_NE(std::getenv("VC_TEST_KEYRING"), nullptr) << "needs with-keyring.sh";
        auto entry = keychain_entry();
        ASSERT_TRUE(entry) << entry.error().text;
        ASSERT_TRUE((*entry)->set_password(*c.keychain));
    }
    if (c.file)
        write_key_file(*c.file);
    write_state(state_doc(test::free_port()));
    start_ok();

    const auto [key, where, relay_key] = with_state([](AppState& s) {
        // The relay reads its own shared copy of the key, which must equal the app's key.
        return std::tuple(s.api_key, s.stored_in, s.relay.shared->copy_api_key());
    });
    EXPECT_EQ(key, c.want_key);
    EXPECT_EQ(where, c.want_where);
    EXPECT_EQ(relay_key, c.want_key);
}

// A key from the file loses its trailing line feed. A file of only whitespace or of bytes that are
// not UTF-8 gives no key. A keychain value keeps its spaces and is used instead of the file.
INSTANTIATE_TEST_SUITE_P(
    Setup, SetupKeySources,
    testing::Values(KeyCase{"FileWithLineFeed", {}, "vk-one\n", "vk-one", KeyLocation::file},
                    KeyCase{"FileOfWhiteSpace", {}, " \n\t", {}, {}},
                    KeyCase{"FileNotUtf8", {}, "\xff\xfe", {}, {}},
                    KeyCase{"Nothing", {}, {}, {}, {}},
                    KeyCase{"KeychainUnchanged", " vk-two ", {}, " vk-two ", KeyLocation::keychain},
                    KeyCase{"KeychainWinsOverFile", "vk-three", "vk-file", "vk-three",
                            KeyLocation::keychain}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// --- shells and endpoints ----------------------------------------------------------------------

using SetupShells = AppTest;

// The fixed directories are searched whatever PATH says, so the expected values are computed from
// them. In bin only zsh counts, because a directory named fish is not a program.
TEST_F(SetupShells, ProgramsInPathOrStartupFiles) {
    const auto bin = home() / "bin";
    fs::create_directories(bin);
    test::write_file(bin / "zsh", "");
    fs::create_directories(bin / "fish");  // a directory is no program
    const bool fixed_bash =
        program_in_dirs({"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"}, "bash");
    const bool fixed_zsh =
        program_in_dirs({"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"}, "zsh");
    const bool fixed_fish =
        program_in_dirs({"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"}, "fish");

    auto flags = detect_shells(bin.string(), home());
    EXPECT_EQ(flags.bash, fixed_bash);
    EXPECT_TRUE(flags.zsh);
    EXPECT_EQ(flags.fish, fixed_fish);

    // Start-up files stand in for missing programs: .bashrc of any kind, .config/fish only as a
    // directory.
    fs::create_directories(home() / ".bashrc");
    fs::create_directories(home() / ".config");
    test::write_file(home() / ".config/fish", "");
    // With no PATH given, only the fixed directories and the start-up files are checked.
    flags = detect_shells(std::nullopt, home());
    EXPECT_TRUE(flags.bash);
    EXPECT_EQ(flags.zsh, fixed_zsh);
    EXPECT_EQ(flags.fish, fixed_fish);
    fs::remove(home() / ".config/fish");
    fs::create_directories(home() / ".config/fish");
    EXPECT_TRUE(detect_shells(std::nullopt, home()).fish);
}

TEST_F(SetupShells, StartUsesWhatItFound) {
    start_ok();
    const auto shells = with_state([](AppState& s) { return s.shells; });
    // PATH is /usr/bin:/bin here, where Debian keeps all three.
    EXPECT_EQ(shells.bash, program_in_dirs({"/usr/bin", "/bin"}, "bash"));
    EXPECT_EQ(shells.zsh, program_in_dirs({"/usr/bin", "/bin"}, "zsh"));
    EXPECT_EQ(shells.fish, program_in_dirs({"/usr/bin", "/bin"}, "fish"));
}

using SetupEndpoints = AppTest;

// Both trailing slashes are dropped. Site and api both come out as the bare base URL, and
// open_site appends the path to it.
TEST_F(SetupEndpoints, TrailingSlashesOfTheSiteAreDropped) {
    ::setenv("VELMORA_CONNECT_SITE", (service_.base_url() + "//").c_str(), 1);
    start_ok();
    const auto endpoints = with_state([](AppState& s) { return s.endpoints; });
    EXPECT_EQ(endpoints.site, service_.base_url());
    EXPECT_EQ(endpoints.api, service_.base_url());
    ASSERT_TRUE(call("open_site", {{"path", "/dashboard#keys"}}));
    EXPECT_THAT(shell_.opened_urls(),
                testing::ElementsAre(service_.base_url() + "/dashboard#keys"));
}

// A site of only spaces falls back to the built-in URL, while an api of "/" ends up as an empty
// string.
TEST_F(SetupEndpoints, BlankVariablesGiveTheBuiltInUrls) {
    ::setenv("VELMORA_CONNECT_SITE", "   ", 1);
    ::setenv("VELMORA_CONNECT_API", "/", 1);
    start_ok();
    const auto endpoints = with_state([](AppState& s) { return s.endpoints; });
    EXPECT_EQ(endpoints.site, DEFAULT_SITE_URL);
    EXPECT_EQ(endpoints.api, "");
}

}  // namespace
}  // namespace vc
