#include "state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

State fresh_state() {
    return State{"0123456789abcdef0123456789abcdef",
                 "vlc-000102030405060708090a0b0c0d0e0f1011121314151617",
                 DEFAULT_RELAY_PORT,
                 {},
                 {},
                 {}};
}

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

TEST(StateSave, ConnectionWithBackupBytes) {
    State s = fresh_state();
    s.relay_port = 0;
    s.lang = "fa";
    s.email_masked = "a***@\xD9\x85.com \"q\" \\ \x01";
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

TEST(StateSave, EmptyBackupAndNoBackup) {
    State s = fresh_state();
    s.connection = Connection{"codex", "gpt", "mini", Backup{"codex", {}}};
    const std::string with_empty = state_to_json(s);
    EXPECT_NE(with_empty.find(
                  "    \"backup\": {\n      \"tool\": \"codex\",\n      \"files\": []\n    }\n"),
              std::string::npos)
        << with_empty;
    s.connection->backup.reset();
    EXPECT_NE(state_to_json(s).find("    \"small_model\": \"mini\",\n    \"backup\": null\n  }\n}"),
              std::string::npos);
}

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
    EXPECT_EQ(st.st_mode & 0077, 0u);

    auto loaded = load_state(dir);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(state_to_json(*loaded), state_to_json(s));
}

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

TEST(StateRead, Accepts) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the document it saves back as
    };
    const std::string base = "\"install_id\": \"i\", \"local_token\": \"t\", \"relay_port\": 5";
    auto doc = [](const std::string& lang, const std::string& conn) {
        return "{\n  \"install_id\": \"i\",\n  \"local_token\": \"t\",\n  \"relay_port\": 5,\n"
               "  \"lang\": " +
               lang + ",\n  \"email_masked\": null,\n  \"connection\": " + conn + "\n}";
    };
    const std::string conn_ab =
        "{\n    \"tool\": \"a\",\n    \"model\": \"b\",\n    \"small_model\": \"\",\n"
        "    \"backup\": null\n  }";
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
        auto s = parse_state(c.text);
        ASSERT_TRUE(s) << c.name << ": " << s.error().text();
        EXPECT_EQ(state_to_json(*s), c.want) << c.name;
    }
}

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

TEST(StateRead, ErrorIsInvalidDataNamingTheField) {
    auto s = parse_state("{\"install_id\": \"i\", \"relay_port\": 5}");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_invalid_data());
    EXPECT_NE(s.error().text().find("local_token"), std::string::npos) << s.error().text();
}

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

}  // namespace
}  // namespace vc
