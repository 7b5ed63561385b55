/*
 * Tests for the saved state. state_to_json must produce exact bytes with two-space indentation.
 * save_state must write a private state.json and must refuse paths that are not UTF-8. parse_state
 * and load_state must accept both the object form and a positional array form, and must refuse
 * duplicates, missing fields, bad ports and stray text. Most cases start from fresh_state and
 * compare serialised text, so a round trip is checked by writing the parsed value back out. A
 * fork-and-kill test checks that a save interrupted at any moment leaves one complete saved state
 * on disk.
 */
#include "state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "shellenv.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

// Builds a state with a fixed id and token, the default relay port and the three optional members
// (lang, email_masked, connection) left empty. Its serialised bytes are therefore fully
// predictable.
State fresh_state() {
    return State{"0123456789abcdef0123456789abcdef",
                 "vlc-000102030405060708090a0b0c0d0e0f1011121314151617",
                 DEFAULT_RELAY_PORT,
                 {},
                 {},
                 {}};
}

// Pins the exact layout: two-space indent, members in a fixed order, unset optionals written as
// null, and no newline after the closing brace. The default port shows up here as 47821.
TEST(StateSave, FreshStateBytes) {
    EXPECT_EQ(state_to_json(fresh_state()),
              "{\n"
              "  \"install_id\": \"0123456789abcdef0123456789abcdef\",\n"
              "  \"local_token\": \"vlc-000102030405060708090a0b0c0d0e0f1011121314151617\",\n"
              "  \"relay_port\": 47821,\n"
              "  \"lang\": null,\n"
              "  \"email_masked\": null,\n"
              "  \"connection\": null\n"
              "}");
}

// Fills every optional member and nests a backup, so one expected document covers escaping, nulls
// inside arrays and three levels of indentation.
TEST(StateSave, ConnectionWithBackupBytes) {
    State s = fresh_state();
    // Port 0 is written as is, so state_to_json does no range check of its own.
    s.relay_port = 0;
    s.lang = "fa";
    s.email_masked = "a***@\xD9\x85.com \"q\" \\ \x01";
    // An empty small_model is written as an empty string, not null. A backed-up file with no
    // backup copy is written with "backup": null.
    s.connection = Connection{
        "hermes", "model/x", "",
        Backup{"hermes",
               {BackedUpFile{"/home/u/.hermes/config.yaml",
                             fs::path("/home/u/.hermes/config.yaml.velmora-connect-backup-1")},
                BackedUpFile{"/home/u/\xD9\x81.txt", std::nullopt}}}};
    EXPECT_EQ(state_to_json(s),
              "{\n"
              "  \"install_id\": \"0123456789abcdef0123456789abcdef\",\n"
              "  \"local_token\": \"vlc-000102030405060708090a0b0c0d0e0f1011121314151617\",\n"
              "  \"relay_port\": 0,\n"
              "  \"lang\": \"fa\",\n"
              "  \"email_masked\": \"a***@\xD9\x85.com \\\"q\\\" \\\\ \\u0001\",\n"
              "  \"connection\": {\n"
              "    \"tool\": \"hermes\",\n"
              "    \"model\": \"model/x\",\n"
              "    \"small_model\": \"\",\n"
              "    \"backup\": {\n"
              "      \"tool\": \"hermes\",\n"
              "      \"files\": [\n"
              "        {\n"
              "          \"path\": \"/home/u/.hermes/config.yaml\",\n"
              "          \"backup\": \"/home/u/.hermes/config.yaml.velmora-connect-backup-1\"\n"
              "        },\n"
              "        {\n"
              "          \"path\": \"/home/u/\xD9\x81.txt\",\n"
              "          \"backup\": null\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  }\n"
              "}");
}

// Separates a backup with no files, written as an empty array, from no backup at all, written as
// null.
TEST(StateSave, EmptyBackupAndNoBackup) {
    State s = fresh_state();
    s.connection = Connection{"codex", "gpt", "mini", Backup{"codex", {}}};
    const std::string with_empty = state_to_json(s);
    EXPECT_NE(with_empty.find(
                  "    \"backup\": {\n      \"tool\": \"codex\",\n      \"files\": []\n    }\n"),
              std::string::npos)
        << with_empty;
    // Resetting the optional backup turns that member into null, with small_model still written
    // just before it.
    s.connection->backup.reset();
    EXPECT_NE(state_to_json(s).find("    \"small_model\": \"mini\",\n    \"backup\": null\n  }\n}"),
              std::string::npos);
}

// Saves into folders that do not yet exist. It then checks that the file content equals
// state_to_json, that no state.tmp is left behind and that the file is private.
TEST(StateSave, WritesPrivateFileAndRoundTrips) {
    test::TempDir tmp;
    const auto dir = tmp.path() / "data" / "velmora";
    State s = fresh_state();
    s.lang = "en";
    s.connection = Connection{"claude-code", "m", "s",
                              Backup{"claude-code", {BackedUpFile{"/p", fs::path("/p.bak")}}}};
    ASSERT_TRUE(save_state(s, dir));
    EXPECT_EQ(state_path(dir), dir / "state.json");
    EXPECT_EQ(test::read_file(dir / "state.json"), state_to_json(s));
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
    // 0077 masks the group and other permission bits. A file saved as 0644, for example, would
    // fail here.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Loading the file and serialising it again compares every field at once through the exact
    // text.
    auto loaded = load_state(dir);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(state_to_json(*loaded), state_to_json(s));
}

// A zsh start-up file under a folder whose name is Latin-1, not UTF-8, and its real backup: such
// a path cannot be written as JSON text, so the save is refused and the old file stays.
TEST(StateSave, RefusesAPathThatIsNotUtf8) {
    test::TempDir tmp;
    const auto home = tmp.path() / "home";
    const auto zdotdir = home / "caf\xe9";
    const auto rc = zdotdir / ".zshrc";
    fs::create_directories(zdotdir);
    test::write_file(rc, "export A=1\n");
    // The backup copy's path lies under the same non-UTF-8 folder, which is why the second case
    // below is refused even though its own path is clean.
    auto backup = backup_file(rc);
    ASSERT_TRUE(backup) << backup.error().text();
    const auto dir = tmp.path() / "data";
    // A good state is saved first, so the loop can check that each refused save leaves these bytes
    // untouched.
    ASSERT_TRUE(save_state(fresh_state(), dir));
    const std::string before = test::read_file(dir / "state.json");

    // Three cases are tried: both paths bad, only the backup path bad, and only the original path
    // bad with no backup. Each one must be refused.
    for (const auto& file : {BackedUpFile{rc, *backup}, BackedUpFile{home / ".zshrc", *backup},
                             BackedUpFile{rc, std::nullopt}}) {
        State s = fresh_state();
        s.connection = Connection{"claude-code", "m", "s", Backup{"claude-code", {file}}};
        auto saved = save_state(s, dir);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().is_invalid_data());
        // The error text shows the bad byte as the four characters \xE9, so the message itself
        // stays valid UTF-8.
        const std::string folder = (home / "caf").native() + "\\xE9";
        EXPECT_NE(saved.error().text().find("the folder \"" + folder + "\""), std::string::npos)
            << saved.error().text();
        // A refused save must neither replace state.json nor leave a state.tmp file behind.
        EXPECT_EQ(test::read_file(dir / "state.json"), before);
        EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    }

    // The same name in UTF-8 is recorded and read back byte for byte.
    const auto utf8_rc = home / "caf\xC3\xA9" / ".zshrc";
    State s = fresh_state();
    s.connection = Connection{"claude-code", "m", "s",
                              Backup{"claude-code", {BackedUpFile{utf8_rc, std::nullopt}}}};
    ASSERT_TRUE(save_state(s, dir));
    auto loaded = load_state(dir);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Comparing the native() byte strings checks that the path came back byte for byte, not merely
    // as an equivalent path.
    EXPECT_EQ(loaded->connection->backup->files.at(0).path.native(), utf8_rc.native());
}

// load_state reports a missing file as not-found, which is kept apart from bad content. A lone
// 0xE9 byte inside a string makes the load fail.
TEST(StateLoad, MissingAndNotUtf8) {
    test::TempDir tmp;
    auto missing = load_state(tmp.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());

    test::write_file(tmp.path() / "state.json",
                     "{\"install_id\":\"a\",\"local_token\":\"b\",\"relay_port\":1,"
                     "\"lang\":\"\xE9\"}");
    EXPECT_FALSE(load_state(tmp.path()));
}

// Each accepted input is parsed and written back, so want is the canonical document. For example,
// the array ["i", "t", 5] must save as the same object as the minimal object form.
TEST(StateRead, Accepts) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the document it saves back as
    };
    const std::string base = "\"install_id\": \"i\", \"local_token\": \"t\", \"relay_port\": 5";
    // doc builds the canonical saved text with id i, token t and port 5. The given lang and
    // connection texts are pasted in verbatim.
    auto doc = [](const std::string& lang, const std::string& conn) {
        return "{\n  \"install_id\": \"i\",\n  \"local_token\": \"t\",\n  \"relay_port\": 5,\n"
               "  \"lang\": " +
               lang + ",\n  \"email_masked\": null,\n  \"connection\": " + conn + "\n}";
    };
    // A connection with tool a, model b and no backup. A missing small_model loads as an empty
    // string.
    const std::string conn_ab =
        "{\n    \"tool\": \"a\",\n    \"model\": \"b\",\n    \"small_model\": \"\",\n"
        "    \"backup\": null\n  }";
    // The array forms are positional. A state array holds install_id, local_token, relay_port,
    // lang, email_masked and connection. A connection array holds tool, model, small_model and
    // backup. A backup array holds tool and files, and a file array holds path and backup. 65535
    // is accepted as the highest port.
    const Case cases[] = {
        {"minimal", "{" + base + "}", doc("null", "null")},
        {"any order, white space around",
         " \n\t{\"relay_port\": 5, \"local_token\": \"t\", "
         "\"install_id\": \"i\"}\n ",
         doc("null", "null")},
        {"unknown members skipped",
         "{" + base + ", \"extra\": {\"x\": [1, {\"y\": null}]}, \"lang\": \"en\", \"z\": 1.5}",
         doc("\"en\"", "null")},
        {"nulls mean none",
         "{" + base + ", \"lang\": null, \"email_masked\": null, \"connection\": null}",
         doc("null", "null")},
        {"connection without small_model",
         "{" + base + ", \"connection\": {\"model\": \"b\", \"tool\": \"a\", \"other\": 0}}",
         doc("null", conn_ab)},
        {"array form of state", "[\"i\", \"t\", 5]", doc("null", "null")},
        {"array form of connection", "{" + base + ", \"connection\": [\"a\", \"b\"]}",
         doc("null", conn_ab)},
        {"array form everywhere",
         "[\"i\", \"t\", 5, \"en\", null, [\"a\", \"b\", \"\", [\"a\", [[\"/p\", null]]]]]",
         doc("\"en\"",
             "{\n    \"tool\": \"a\",\n    \"model\": \"b\",\n    \"small_model\": \"\",\n"
             "    \"backup\": {\n      \"tool\": \"a\",\n      \"files\": [\n        {\n"
             "          \"path\": \"/p\",\n          \"backup\": null\n        }\n      ]\n"
             "    }\n  }")},
        {"backed-up file without backup member",
         "{" + base +
             ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"backup\": "
             "{\"files\": [{\"path\": \"/p\"}], \"tool\": \"a\"}}}",
         doc("null",
             "{\n    \"tool\": \"a\",\n    \"model\": \"b\",\n    \"small_model\": \"\",\n"
             "    \"backup\": {\n      \"tool\": \"a\",\n      \"files\": [\n        {\n"
             "          \"path\": \"/p\",\n          \"backup\": null\n        }\n      ]\n"
             "    }\n  }")},
        {"port bounds", "[\"i\", \"t\", 65535]",
         doc("null", "null").replace(doc("null", "null").find(": 5,"), 4, ": 65535,")},
    };
    for (const auto& c : cases) {
        // Each input must parse, and the saved form is then compared with want.
        auto s = parse_state(c.text);
        ASSERT_TRUE(s) << c.name << ": " << s.error().text();
        EXPECT_EQ(state_to_json(*s), c.want) << c.name;
    }
}

// A number no double holds, in a member the state does not declare, is skipped like any other.
TEST(StateLoad, KeepsDeclaredFieldsBesideNumbersOutOfRange) {
    test::TempDir tmp;
    // 1e400 overflows a double and the 30-digit integer exceeds 64 bits. Both sit in members the
    // state does not declare, so they are skipped; -0.0e-5 is an ordinary zero.
    test::write_file(tmp.path() / "state.json",
                     "{\"big\": 1e400, \"install_id\": \"i\", \"local_token\": \"t\", "
                     "\"relay_port\": 5, \"lang\": \"fa\", \"small\": -1e400, \"digits\": "
                     "123456789012345678901234567890, \"zero\": -0.0e-5, \"connection\": "
                     "{\"tool\": \"a\", \"model\": \"b\", \"n\": [1e400]}}");
    auto s = load_state(tmp.path());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->install_id, "i");
    EXPECT_EQ(s->local_token, "t");
    EXPECT_EQ(s->relay_port, 5);
    EXPECT_EQ(s->lang, "fa");
    ASSERT_TRUE(s->connection);
    EXPECT_EQ(s->connection->model, "b");
}

TEST(StateRead, PortOutOfRangeIsRefusedWithOurMessage) {
    // The same out-of-range numbers in the port position must fail with one fixed message that
    // names relay_port, not a bare number error.
    for (const char* port : {"1e400", "-1e400", "123456789012345678901234567890"}) {
        auto s = parse_state(std::string("[\"i\", \"t\", ") + port + "]");
        ASSERT_FALSE(s) << port;
        EXPECT_TRUE(s.error().is_invalid_data());
        EXPECT_EQ(s.error().text(), "`relay_port`: invalid value: number out of range");
    }
}

// Only the three required positions are given, so lang, email_masked and connection all come back
// empty.
TEST(StateRead, ArrayOfTwoTextsAndOne) {
    auto s = parse_state("[\"id\", \"tok\", 1]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->install_id, "id");
    EXPECT_EQ(s->local_token, "tok");
    EXPECT_EQ(s->relay_port, 1);
    EXPECT_FALSE(s->lang);
    EXPECT_FALSE(s->email_masked);
    EXPECT_FALSE(s->connection);
}

// Every case must fail to parse. Duplicate keys are refused even in unknown members and inside
// skipped values. small_model may be missing but not null. The port must be a plain integer, so
// 5.0, 5e0, -1 and 65536 all fail. No byte-order mark, comment or trailing text is allowed.
TEST(StateRead, Refuses) {
    const std::string base = "\"install_id\": \"i\", \"local_token\": \"t\", \"relay_port\": 5";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"repeated member", "{" + base + ", \"lang\": \"en\", \"lang\": \"fa\"}"},
        {"repeated unknown member", "{" + base + ", \"x\": 1, \"x\": 1}"},
        {"repeated nested member",
         "{" + base + ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"tool\": \"a\"}}"},
        {"repeated member inside skipped value", "{" + base + ", \"x\": {\"k\": 1, \"k\": 2}}"},
        {"missing install_id", "{\"local_token\": \"t\", \"relay_port\": 5}"},
        {"missing local_token", "{\"install_id\": \"i\", \"relay_port\": 5}"},
        {"missing relay_port", "{\"install_id\": \"i\", \"local_token\": \"t\"}"},
        {"missing model", "{" + base + ", \"connection\": {\"tool\": \"a\"}}"},
        {"missing backup tool",
         "{" + base +
             ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"backup\": "
             "{\"files\": []}}}"},
        {"missing files", "{" + base +
                              ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"backup\": "
                              "{\"tool\": \"a\"}}}"},
        {"missing path", "{" + base +
                             ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"backup\": "
                             "{\"tool\": \"a\", \"files\": [{\"backup\": \"/b\"}]}}}"},
        {"null small_model",
         "{" + base +
             ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"small_model\": null}}"},
        {"null install_id", "{\"install_id\": null, \"local_token\": \"t\", \"relay_port\": 5}"},
        {"port 65536", "[\"i\", \"t\", 65536]"},
        {"port -1", "[\"i\", \"t\", -1]"},
        {"port with fraction", "[\"i\", \"t\", 5.0]"},
        {"port with exponent", "[\"i\", \"t\", 5e0]"},
        {"port as text", "[\"i\", \"t\", \"5\"]"},
        {"port huge", "[\"i\", \"t\", 18446744073709551616]"},
        {"lang not text", "{" + base + ", \"lang\": 1}"},
        {"files not an array",
         "{" + base +
             ", \"connection\": {\"tool\": \"a\", \"model\": \"b\", \"backup\": "
             "{\"tool\": \"a\", \"files\": {}}}}"},
        {"text after the value", "{" + base + "} x"},
        {"second value", "{" + base + "} {}"},
        {"not utf-8", "{" + base + ", \"lang\": \"\xC3\x28\"}"},
        {"not utf-8 outside strings", "{" + base + "}\xFF"},
        {"array too long", "[\"i\", \"t\", 5, null, null, null, 1]"},
        {"array too short", "[\"i\", \"t\"]"},
        {"connection array too short", "[\"i\", \"t\", 5, null, null, [\"a\"]]"},
        {"backup array too short", "[\"i\", \"t\", 5, null, null, [\"a\", \"b\", \"\", [\"a\"]]]"},
        {"file array too short",
         "[\"i\", \"t\", 5, null, null, [\"a\", \"b\", \"\", [\"a\", [[\"/p\"]]]]]"},
        {"not a record", "\"state\""},
        {"byte-order mark", "\xEF\xBB\xBF{" + base + "}"},
        {"comment", "{" + base + "} // note"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_state(c.text)) << c.name;
}

// A missing required field gives invalid data, and the error text names that field, here
// local_token.
TEST(StateRead, ErrorIsInvalidDataNamingTheField) {
    auto s = parse_state("{\"install_id\": \"i\", \"relay_port\": 5}");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_invalid_data());
    EXPECT_NE(s.error().text().find("local_token"), std::string::npos) << s.error().text();
}

// The original is changed after cloning, including its nested backup files. The copy must keep
// every old value, so the backup must not be shared.
TEST(StateClone, DeepCopy) {
    Connection c{"hermes", "m", "s", Backup{"hermes", {BackedUpFile{"/a", fs::path("/b")}}}};
    Connection copy = clone_connection(c);
    c.tool = "x";
    c.backup->files[0].path = "/changed";
    c.backup->files.clear();
    EXPECT_EQ(copy.tool, "hermes");
    EXPECT_EQ(copy.model, "m");
    EXPECT_EQ(copy.small_model, "s");
    ASSERT_TRUE(copy.backup);
    ASSERT_EQ(copy.backup->files.size(), 1u);
    EXPECT_EQ(copy.backup->files[0].path, fs::path("/a"));
    EXPECT_EQ(copy.backup->files[0].backup, fs::path("/b"));
}

// A child saves distinct states one after another and is killed with SIGKILL at a random moment,
// many times over: whenever it dies, state.json parses and is exactly one of the saved states.
TEST(StateKill, FileIsAlwaysOneSavedState) {
    test::TempDir tmp;
    const auto dir = tmp.path() / "data";
    std::vector<State> states;
    std::set<std::string> saved_texts;
    // Sixteen states that differ in id, port, lang and file count, from 0 up to 120 files. Save
    // times vary, and every text is distinct.
    for (int k = 0; k < 16; ++k) {
        State s = fresh_state();
        s.install_id = fmt::format("{:032x}", k);
        s.relay_port = static_cast<std::uint16_t>(40000 + k);
        if (k % 2 == 1)
            s.lang = "fa";
        std::vector<BackedUpFile> files;
        for (int f = 0; f < k * 8; ++f)
            files.push_back(BackedUpFile{fmt::format("/home/u/file-{}-{}", k, f), std::nullopt});
        s.connection = Connection{"hermes", "m", "s", Backup{"hermes", std::move(files)}};
        saved_texts.insert(state_to_json(s));
        states.push_back(std::move(s));
    }
    // The file must exist before the first kill. Otherwise a child killed before its first save
    // would leave nothing to load.
    ASSERT_TRUE(save_state(states[0], dir));

    std::random_device seed_source;
    // The seed appears in the failure messages, so a failing run's random delays can be
    // reproduced.
    const auto seed = seed_source();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    for (int round = 0; round < 200; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop. Each round it starts at a different state and keeps
        // saving until it is killed.
        if (child == 0) {
            for (std::size_t i = static_cast<std::size_t>(round);; ++i)
                (void)save_state(states[i % states.size()], dir);
        }
        // A random delay of up to 4 ms picks the moment of the kill.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Confirms that the child died from this SIGKILL and not by exiting or crashing on its
        // own.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        auto loaded = load_state(dir);
        ASSERT_TRUE(loaded) << "round " << round << " (seed " << seed
                            << "): " << loaded.error().text();
        // The raw bytes must equal one saved text exactly, which rules out a partly written file
        // that still happens to parse.
        ASSERT_TRUE(saved_texts.contains(test::read_file(dir / "state.json")))
            << "round " << round << " (seed " << seed << ")";
        ASSERT_TRUE(saved_texts.contains(state_to_json(*loaded)));
    }
}

}  // namespace
}  // namespace vc
