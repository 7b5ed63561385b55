// The adapter registry, the shared routines, the Claude Code and Codex CLI adapters and the
// connect sequence.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter.hpp"
#include "adapters_support.hpp"
#include "claude.hpp"
#include "codex.hpp"
#include "hermes.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempHome;
using test::TEST_TOKEN;
using test::toml_string_at;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Vars = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

// --- registry --------------------------------------------------------------------------

TEST(AdaptersRegistry, LookupIsExact) {
    // found is empty when the lookup must return nullptr, and otherwise holds the id the returned
    // adapter must report.
    struct Case {
        std::string id;
        std::optional<std::string_view> found;
    };
    // The cases show the lookup does no trimming, case folding or prefix matching, and an empty id
    // finds nothing.
    const Case cases[] = {
        {"claude-code", "claude-code"}, {"codex", "codex"},
        {"hermes", "hermes"},           {"", std::nullopt},
        {"codex ", std::nullopt},       {" codex", std::nullopt},
        {"Codex", std::nullopt},        {"HERMES", std::nullopt},
        {"Claude-code", std::nullopt},  {"claude", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing id, since the loop body runs once per case.
        SCOPED_TRACE("id '" + c.id + "'");
        auto adapter = adapter_by_id(c.id);
        if (c.found) {
            ASSERT_NE(adapter, nullptr);
            EXPECT_EQ(adapter->id(), *c.found);
        } else {
            EXPECT_EQ(adapter, nullptr);
        }
    }
}

TEST(AdaptersRegistry, OrderAndFixedTexts) {
    // Fixed texts, provider preference and separate-home flag that each adapter must report.
    struct Expected {
        std::string_view id, name, command;
        ProviderPreference preference;
        bool own_home;
    };
    // The row order is the order all_adapters must return.
    const Expected expected[] = {
        {"claude-code", "Claude Code", "claude", ProviderPreference::Anthropic, false},
        {"codex", "Codex CLI", "codex", ProviderPreference::OpenAi, true},
        {"hermes", "Hermes Agent", "hermes", ProviderPreference::Any, true},
    };
    // Two rounds check that a second call yields the same three adapters in the same order.
    for (int round = 0; round < 2; ++round) {
        auto list = all_adapters();
        ASSERT_EQ(list.size(), 3u);
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(expected[i].id);
            EXPECT_EQ(list[i]->id(), expected[i].id);
            EXPECT_EQ(list[i]->name(), expected[i].name);
            EXPECT_EQ(list[i]->command(), expected[i].command);
            EXPECT_EQ(list[i]->provider_preference(), expected[i].preference);
            EXPECT_EQ(list[i]->uses_own_home(), expected[i].own_home);
        }
    }
}

// Every path is checked against the temporary home. Codex lists no extra binary locations, and
// Hermes lists two in a fixed order.
TEST(AdaptersRegistry, ExtraBinariesAndUserConfigFiles) {
    TempHome h;
    const fs::path home = h.home();
    EXPECT_THAT(ClaudeAdapter{}.extra_binaries(h.paths),
                ElementsAre(home / ".claude/local/claude"));
    EXPECT_THAT(CodexAdapter{}.extra_binaries(h.paths), IsEmpty());
    EXPECT_THAT(HermesAdapter{}.extra_binaries(h.paths),
                ElementsAre(home / ".hermes/hermes-agent/venv/bin/hermes",
                            home / ".hermes/hermes-agent/hermes"));
    EXPECT_THAT(ClaudeAdapter{}.user_config_files(h.paths),
                ElementsAre(home / ".claude/settings.json"));
    EXPECT_THAT(CodexAdapter{}.user_config_files(h.paths),
                ElementsAre(home / ".codex/config.toml"));
    EXPECT_THAT(HermesAdapter{}.user_config_files(h.paths),
                ElementsAre(home / ".hermes/config.yaml", home / ".hermes/.env"));
}

// --- environment of each tool ----------------------------------------------------------

TEST(AdaptersEnvSpec, EveryToolForAFiveAndATwoDigitPort) {
    // A two-digit port checks that the URL is built from the number as is, with no padding.
    for (std::uint16_t port : {std::uint16_t{47821}, std::uint16_t{47}}) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        SCOPED_TRACE(url);
        // The fields are base URL, token, model and small model; Claude maps the small model to
        // ANTHROPIC_DEFAULT_HAIKU_MODEL.
        const ConnectParams params{url, std::string(TEST_TOKEN), "model-m", "small-s"};

        auto claude = ClaudeAdapter{}.env_spec(params);
        ASSERT_TRUE(claude);
        // Claude gets everything through variables and no wrapper arguments.
        EXPECT_EQ(claude->vars, (Vars{{"ANTHROPIC_BASE_URL", url},
                                      {"ANTHROPIC_AUTH_TOKEN", std::string(TEST_TOKEN)},
                                      {"ANTHROPIC_MODEL", "model-m"},
                                      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "small-s"}}));
        EXPECT_THAT(claude->wrapper_args, IsEmpty());
        EXPECT_EQ(claude->command, "claude");

        auto codex = CodexAdapter{}.env_spec(params);
        ASSERT_TRUE(codex);
        // Codex and Hermes get only the token as a variable; the rest travels as wrapper
        // arguments.
        EXPECT_EQ(codex->vars, (Vars{{"VELMORA_CONNECT_TOKEN", std::string(TEST_TOKEN)}}));
        // Seven arguments: --no-daemon, then three -c pairs. The base URL gains /v1, and the
        // provider reads its key through env_key from VELMORA_CONNECT_TOKEN.
        EXPECT_EQ(codex->wrapper_args,
                  (Args{"--no-daemon", "-c", "model_provider=\"velmora\"", "-c",
                        "model=\"model-m\"", "-c",
                        "model_providers.velmora={name=\"Velmora Connect\",base_url=\"" + url +
                            "/v1\",wire_api=\"responses\",env_key=\"VELMORA_CONNECT_TOKEN\"}"}));
        EXPECT_EQ(codex->command, "codex");

        auto hermes = HermesAdapter{}.env_spec(params);
        ASSERT_TRUE(hermes);
        EXPECT_EQ(hermes->vars, (Vars{{"VELMORA_CONNECT_TOKEN", std::string(TEST_TOKEN)}}));
        EXPECT_EQ(hermes->wrapper_args, (Args{"--provider", "velmora", "-m", "model-m"}));
        EXPECT_EQ(hermes->command, "hermes");
    }
}

TEST(AdaptersEnvSpec, CodexArgumentForPort47821IsByteExact) {
    auto spec = CodexAdapter{}.env_spec(
        ConnectParams{"http://127.0.0.1:47821", std::string(TEST_TOKEN), "gpt-5", "gpt-5-mini"});
    ASSERT_TRUE(spec);
    // Indexes 4 and 6 are the values of the second and third -c pairs.
    ASSERT_EQ(spec->wrapper_args.size(), 7u);
    EXPECT_EQ(spec->wrapper_args[4], "model=\"gpt-5\"");
    EXPECT_EQ(spec->wrapper_args[6],
              "model_providers.velmora={name=\"Velmora Connect\",base_url=\"http://127.0.0.1:"
              "47821/v1\",wire_api=\"responses\",env_key=\"VELMORA_CONNECT_TOKEN\"}");
}

TEST(AdaptersEnvSpec, ClaudeSameModelForBoth) {
    // Equal model and small model must both appear, with no deduplication.
    auto spec = ClaudeAdapter{}.env_spec(
        ConnectParams{"http://127.0.0.1:47821", std::string(TEST_TOKEN), "opus", "opus"});
    ASSERT_TRUE(spec);
    // Index 2 is ANTHROPIC_MODEL and index 3 is ANTHROPIC_DEFAULT_HAIKU_MODEL, in the order the
    // spec lists them.
    EXPECT_EQ(spec->vars[2].second, "opus");
    EXPECT_EQ(spec->vars[3].second, "opus");
}

// --- Codex CLI: TOML quoting ------------------------------------------------------------

TEST(AdaptersCodex, TomlQuoteRoundTrips) {
    // The texts cover quotes, backslashes, newline, tab, control bytes, non-ASCII letters, runs of
    // TOML quote delimiters and the empty string.
    const std::string texts[] = {"gpt-5",           "a\"b",      "back\\slash", "it's",
                                 "two\nlines",      "tab\there", "\x01\x7f",    "ü-é",
                                 "\"\\\"'''\"\"\"", ""};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string quoted = toml_quote(text);
        // No raw newline may appear in the quoted form, so it stays a one-line string that
        // survives as a single command-line value.
        EXPECT_EQ(quoted.find('\n'), std::string::npos);
        // Parsing the quoted form back as a TOML value must give the original text.
        EXPECT_EQ(toml_string_at("x = " + quoted, "x"), text);
    }
    // Text with nothing to escape is only wrapped in double quotes.
    EXPECT_EQ(toml_quote("gpt-5"), "\"gpt-5\"");
    EXPECT_EQ(toml_quote("Velmora Connect"), "\"Velmora Connect\"");
    EXPECT_EQ(toml_quote("http://127.0.0.1:47/v1"), "\"http://127.0.0.1:47/v1\"");
}

TEST(AdaptersCodex, SettingArgumentsParseAsToml) {
    // Slugs with quotes, backslashes and $HOME must come back unchanged when the seven arguments
    // are read as TOML.
    for (std::string slug : {"gpt-5", "we\"ird", "back\\slash\\", "it's \"x\" $HOME"}) {
        SCOPED_TRACE(slug);
        auto spec = CodexAdapter{}.env_spec(
            ConnectParams{"http://127.0.0.1:47821", std::string(TEST_TOKEN), slug, "s"});
        ASSERT_TRUE(spec);
        test::expect_codex_settings(spec->wrapper_args, slug, "http://127.0.0.1:47821/v1");
    }
}

// --- Codex CLI: separate home leftovers -------------------------------------------------

TEST(AdaptersCodex, LeftoversInTheSeparateHome) {
    TempHome h;
    const CodexAdapter codex;
    // With no config_dir set, the separate home lies under the home's .config folder.
    const fs::path own = h.home() / ".config/velmora-connect/codex";

    EXPECT_FALSE(codex.has_leftovers(h.paths));
    // Removing succeeds when nothing exists, and creates no folders on the way.
    EXPECT_TRUE(codex.remove_leftovers(h.paths));  // nothing there at all
    EXPECT_FALSE(fs::exists(h.home() / ".config"));

    // Only our files: they and the then empty folder go; the parent stays.
    fs::create_directories(own);
    test::write_file(own / "config.toml", "model = \"x\"\n");
    test::write_file(own / "AGENTS.md", "notes\n");
    EXPECT_TRUE(codex.has_leftovers(h.paths));
    // With only known files present, the separate folder is removed too, but velmora-connect above
    // it is kept.
    ASSERT_TRUE(codex.remove_leftovers(h.paths));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::is_directory(own.parent_path()));

    // Another file keeps the folder.
    fs::create_directories(own);
    test::write_file(own / "config.toml", "");
    test::write_file(own / "history.jsonl", "{}\n");
    // Only config.toml is removed here; history.jsonl stays and keeps the folder.
    ASSERT_TRUE(codex.remove_leftovers(h.paths));
    EXPECT_FALSE(fs::exists(own / "config.toml"));
    EXPECT_TRUE(fs::exists(own / "history.jsonl"));
    // history.jsonl alone does not count as a leftover.
    EXPECT_FALSE(codex.has_leftovers(h.paths));

    // Any kind of entry under the name counts.
    fs::create_directories(own / "config.toml");
    // A directory named config.toml counts the same as a file.
    EXPECT_TRUE(codex.has_leftovers(h.paths));
}

TEST(AdaptersCodex, SeparateHomeFollowsConfigDir) {
    TempHome h;
    Paths paths = h.paths;
    // config_dir replaces the .config fallback, so the adapter looks only under it.
    paths.config_dir = h.dir.path() / "appsupport";
    fs::create_directories(*paths.config_dir / "velmora-connect/codex");
    test::write_file(*paths.config_dir / "velmora-connect/codex/config.toml", "");
    EXPECT_TRUE(CodexAdapter{}.has_leftovers(paths));
    // The same home without config_dir does not see the file.
    EXPECT_FALSE(CodexAdapter{}.has_leftovers(h.paths));
}

// --- Claude Code: conflicting settings --------------------------------------------------

TEST(AdaptersClaude, ConflictsFromSettingsFile) {
    struct Case {
        std::string name;
        std::string settings;
        std::vector<std::string> expected;
    };
    // Any value counts, even null or "", once the key is present. Results follow a fixed key
    // order, then apiKeyHelper. A non-object env is ignored, and a later repeated member replaces
    // an earlier one. Invalid JSON, nesting, lower-case keys and bad UTF-8 all yield nothing.
    const std::vector<Case> cases = {
        {"order follows the table, then apiKeyHelper",
         R"({"env": {"ANTHROPIC_MODEL": "m", "ANTHROPIC_BASE_URL": "u"}, "apiKeyHelper": null})",
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "apiKeyHelper"}},
        {"empty string counts", R"({"env": {"ANTHROPIC_API_KEY": ""}})", {"ANTHROPIC_API_KEY"}},
        {"all of them, any value",
         R"({"apiKeyHelper": 3, "env": {"ANTHROPIC_DEFAULT_HAIKU_MODEL": null,
             "ANTHROPIC_MODEL": 1, "ANTHROPIC_API_KEY": [], "ANTHROPIC_AUTH_TOKEN": {},
             "ANTHROPIC_BASE_URL": "x", "OTHER": "y"}})",
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
          "ANTHROPIC_DEFAULT_HAIKU_MODEL", "apiKeyHelper"}},
        {"apiKeyHelper without env", R"({"apiKeyHelper": "/bin/key"})", {"apiKeyHelper"}},
        {"apiKeyHelper beside an env string",
         R"({"env": "x", "apiKeyHelper": ""})",
         {"apiKeyHelper"}},
        {"nothing overriding", R"({"env": {"PATH": "/bin"}, "model": "x"})", {}},
        {"env is an array", R"({"env": ["ANTHROPIC_MODEL"]})", {}},
        {"env is a string", R"({"env": "ANTHROPIC_MODEL"})", {}},
        {"top-level array", R"([{"env": {"ANTHROPIC_MODEL": "m"}}])", {}},
        {"empty file", "", {}},
        {"trailing comma", R"({"env": {"ANTHROPIC_MODEL": "m",}})", {}},
        {"comment", "// mine\n{\"env\": {\"ANTHROPIC_MODEL\": \"m\"}}", {}},
        {"repeated member", R"({"env": {"ANTHROPIC_MODEL": "m"}, "env": {}})", {}},
        {"repeated unrelated key beside an override",
         R"({"model": "a", "env": {"ANTHROPIC_BASE_URL": "u", "PATH": "/a", "PATH": "/b"},
             "model": "b"})",
         {"ANTHROPIC_BASE_URL"}},
        {"repeated env objects: the last counts",
         R"({"env": {"ANTHROPIC_MODEL": "m"}, "env": {"ANTHROPIC_AUTH_TOKEN": "t"}})",
         {"ANTHROPIC_AUTH_TOKEN"}},
        {"repeated apiKeyHelper",
         R"({"apiKeyHelper": "a", "apiKeyHelper": null})",
         {"apiKeyHelper"}},
        {"repeated key and a trailing comma", R"({"env": {}, "env": {"ANTHROPIC_MODEL": 1},})", {}},
        {"text after the value", R"({"apiKeyHelper": "k"} {})", {}},
        {"nested deeper",
         R"({"profile": {"env": {"ANTHROPIC_MODEL": "m"}, "apiKeyHelper": 1}})",
         {}},
        {"lower-case key", R"({"env": {"anthropic_model": "m", "apikeyhelper": 1}})", {}},
        {"not UTF-8", "{\"apiKeyHelper\": \"\xff\"}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh home, so no settings file carries over to the next case.
        TempHome h;
        fs::create_directories(h.home() / ".claude");
        test::write_file(h.home() / ".claude/settings.json", c.settings);
        EXPECT_EQ(ClaudeAdapter{}.conflicts(h.paths), c.expected);
    }
}

TEST(AdaptersClaude, ConflictsWithoutSettings) {
    TempHome h;
    // A missing file and a directory at its path both give an empty list rather than an error.
    EXPECT_THAT(ClaudeAdapter{}.conflicts(h.paths), IsEmpty());  // no .claude folder
    fs::create_directories(h.home() / ".claude/settings.json");  // a directory in its place
    EXPECT_THAT(ClaudeAdapter{}.conflicts(h.paths), IsEmpty());
}

TEST(AdaptersClaude, LeavesNothingBehind) {
    TempHome h;
    const ClaudeAdapter claude;
    // For Claude, prepare writes nothing into the home, which then stays empty after removal.
    EXPECT_TRUE(claude.prepare(h.paths, "http://127.0.0.1:47821"));
    EXPECT_TRUE(claude.remove_leftovers(h.paths));
    EXPECT_FALSE(claude.has_leftovers(h.paths));
    EXPECT_TRUE(fs::is_empty(h.home()));
}

// --- shared routines --------------------------------------------------------------------

TEST(AdaptersShared, FindInDirs) {
    TempDir t;
    const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
    fs::create_directories(a / "codex");  // a directory does not count
    fs::create_directories(b);
    fs::create_directories(c);
    test::write_file(t.path() / "real-codex", "#!/bin/sh\n");
    fs::create_symlink(t.path() / "real-codex", b / "codex");
    fs::create_symlink(t.path() / "missing", c / "hermes");  // broken link
    test::write_file(c / "codex", "");

    // Dirs are tried in order. The directory named codex in a is skipped, and a symlink to a
    // regular file counts as found.
    EXPECT_EQ(find_in_dirs({a, b, c}, {"codex"}), b / "codex");
    // Reversing b and c shows that the first matching dir wins, not the symlink.
    EXPECT_EQ(find_in_dirs({a, c, b}, {"codex"}), c / "codex");
    // A link whose target is missing is not found.
    EXPECT_EQ(find_in_dirs({c}, {"hermes"}), std::nullopt);
    // A dir that does not exist is skipped without error.
    EXPECT_EQ(find_in_dirs({a, t.path() / "nowhere"}, {"codex"}), std::nullopt);
    // Within one dir, a later name is tried when an earlier one is not found.
    EXPECT_EQ(find_in_dirs({c}, {"hermes", "codex"}), c / "codex");
    EXPECT_EQ(find_in_dirs({}, {"codex"}), std::nullopt);
}

TEST(AdaptersShared, ToolOwnHomeDir) {
    // Without config_dir the tool's home is under home/.config; with it, under config_dir.
    Paths paths{"/home/u", std::nullopt, std::nullopt};
    EXPECT_EQ(tool_own_home_dir(paths, "hermes"),
              fs::path("/home/u/.config/velmora-connect/hermes"));
    paths.config_dir = "/home/u/Library/Application Support";
    EXPECT_EQ(tool_own_home_dir(paths, "codex"),
              fs::path("/home/u/Library/Application Support/velmora-connect/codex"));
}

TEST(AdaptersShared, InvalidDataCarriesTheMessageAlone) {
    // The text is the message alone, with no prefix added.
    IoError e = invalid_data("config.yaml is broken");
    EXPECT_TRUE(e.is_invalid_data());
    EXPECT_EQ(e.text(), "config.yaml is broken");
}

TEST(AdaptersShared, CopyOrRemove) {
    TempDir t;
    const fs::path src = t.path() / "src", dst = t.path() / "dst";

    // Neither exists: nothing happens.
    ASSERT_TRUE(copy_or_remove(src, dst));
    EXPECT_FALSE(fs::exists(dst));

    // A regular source replaces the destination, permission bits included.
    test::write_file(src, "new");
    // The 0640 mode must reach the destination along with the content.
    fs::permissions(src, fs::perms(0640));
    test::write_file(dst, "old content");
    ASSERT_TRUE(copy_or_remove(src, dst));
    EXPECT_EQ(test::read_file(dst), "new");
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::mask, fs::perms(0640));

    // A source that is gone, or is a directory, deletes the destination.
    fs::remove(src);
    // A missing source deletes the destination and still reports success.
    ASSERT_TRUE(copy_or_remove(src, dst));
    EXPECT_FALSE(fs::exists(dst));
    fs::create_directories(src);
    test::write_file(dst, "x");
    // A directory as source also deletes the destination rather than copying.
    ASSERT_TRUE(copy_or_remove(src, dst));
    EXPECT_FALSE(fs::exists(dst));
}

// --- connect sequence -------------------------------------------------------------------

fs::path env_sh(const TempHome& h) {
    // Both environment files sit under the home's .config, as written by a connect without
    // config_dir.
    return h.home() / ".config/velmora-connect/env.sh";
}
fs::path env_fish(const TempHome& h) {
    return h.home() / ".config/velmora-connect/env.fish";
}

TEST(AdaptersConnect, WritesTheEnvironmentAndReturnsTheConnection) {
    TempHome h;
    // The default context uses port 47821, as the exported base URL below shows.
    auto conn = apply_connection(h.context(), ClaudeAdapter{}, "opus", "haiku", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->tool, "claude-code");
    EXPECT_EQ(conn->model, "opus");
    EXPECT_EQ(conn->small_model, "haiku");
    EXPECT_FALSE(conn->backup);
    const std::string sh = test::read_file(env_sh(h));
    // env.sh holds single-quoted export lines, one per variable; env.fish holds set -gx lines.
    EXPECT_NE(sh.find("export ANTHROPIC_BASE_URL='http://127.0.0.1:47821'\n"), std::string::npos);
    EXPECT_NE(sh.find("export ANTHROPIC_DEFAULT_HAIKU_MODEL='haiku'\n"), std::string::npos);
    EXPECT_NE(test::read_file(env_fish(h)).find("set -gx ANTHROPIC_MODEL 'opus'\n"),
              std::string::npos);
    // No shells were detected, so no start-up file was touched.
    EXPECT_FALSE(fs::exists(h.home() / ".bashrc"));
}

TEST(AdaptersConnect, PutsBackThePreviousBackupsFirst) {
    TempHome h;
    const fs::path changed = h.home() / ".claude/settings.json";
    // The backup pairs each changed file with its saved copy. An entry with no copy marks a file
    // that did not exist before and so must be deleted.
    const fs::path saved = h.home() / ".claude/settings.json.velmora-connect-backup-1";
    const fs::path created = h.home() / ".codex/config.toml";
    fs::create_directories(changed.parent_path());
    fs::create_directories(created.parent_path());
    test::write_file(changed, "{\"env\": {\"ANTHROPIC_MODEL\": \"ours\"}}\n");
    test::write_file(saved, "{}\n");
    test::write_file(created, "model = \"ours\"\n");

    // The earlier Claude connection is put back before Codex is connected.
    Connection previous{"claude-code", "old", "old-small",
                        Backup{"claude-code", {{changed, saved}, {created, std::nullopt}}}};
    auto conn = apply_connection(h.context(), CodexAdapter{}, "gpt-5", "gpt-5-mini", previous);
    ASSERT_TRUE(conn) << conn.error().text();
    // The saved copy's content returns to settings.json and the saved file is removed;
    // config.toml, created by the earlier connect, is deleted.
    EXPECT_EQ(test::read_file(changed), "{}\n");
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(conn->tool, "codex");
    EXPECT_FALSE(conn->backup);
    // env.sh now defines a codex wrapper function.
    EXPECT_NE(test::read_file(env_sh(h)).find("function codex {"), std::string::npos);
}

TEST(AdaptersConnect, FailedRestoreStopsBeforeAnythingElse) {
    TempHome h;
    const fs::path changed = h.home() / "file";
    test::write_file(changed, "changed");
    // The backup names a saved copy that does not exist, so the restore must fail.
    Connection previous{"hermes", "m", "", Backup{"hermes", {{changed, h.home() / "gone"}}}};
    auto conn = apply_connection(h.context(), HermesAdapter{}, "m", "m", previous);
    ASSERT_FALSE(conn);
    // The failed restore stops the connect before it changes the file, prepares Hermes or writes
    // the environment files.
    EXPECT_EQ(test::read_file(changed), "changed");
    EXPECT_FALSE(fs::exists(h.home() / ".hermes"));
    EXPECT_FALSE(fs::exists(env_sh(h)));
}

TEST(AdaptersConnect, FailingPrepareKeepsTheEnvironmentFiles) {
    TempHome h;
    auto first = apply_connection(h.context(), ClaudeAdapter{}, "opus", "haiku", std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    const std::string sh = test::read_file(env_sh(h));
    const std::string fish = test::read_file(env_fish(h));

    const fs::path config = h.home() / ".hermes/config.yaml";
    fs::create_directories(config.parent_path());
    // An inline providers value is what makes the Hermes prepare step fail below.
    const std::string yaml = "model:\n  default: x\nproviders: {}\n";
    test::write_file(config, yaml);

    // The earlier Claude connection is passed as the previous one, with no backup to restore.
    auto conn = apply_connection(h.context(), HermesAdapter{}, "m", "m", *first);
    ASSERT_FALSE(conn);
    // The failure is reported as invalid data, carrying the message exactly.
    EXPECT_TRUE(conn.error().is_invalid_data());
    EXPECT_EQ(conn.error().text(),
              "config.yaml has an inline \"providers:\" value; Velmora Connect cannot add its "
              "provider there");
    // A failed prepare leaves the previous environment files byte for byte.
    EXPECT_EQ(test::read_file(env_sh(h)), sh);
    EXPECT_EQ(test::read_file(env_fish(h)), fish);
    EXPECT_EQ(test::read_file(config), yaml);
    // config.yaml is untouched and alone in its folder, so no backup or other file was left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), {}), 1);
}

TEST(AdaptersConnect, ConnectingAnotherToolLeavesTheHermesBlock) {
    TempHome h;
    auto hermes = apply_connection(h.context(), HermesAdapter{}, "m", "m", std::nullopt);
    ASSERT_TRUE(hermes) << hermes.error().text();
    const fs::path config = h.home() / ".hermes/config.yaml";
    const std::string yaml = test::read_file(config);
    ASSERT_NE(yaml.find("velmora:"), std::string::npos);

    // Even on another port: the block keeps the URL it was written with.
    auto claude = apply_connection(h.context(40000), ClaudeAdapter{}, "opus", "haiku", *hermes);
    ASSERT_TRUE(claude) << claude.error().text();
    // The Hermes block written before stays byte for byte, still holding the old URL.
    EXPECT_EQ(test::read_file(config), yaml);
    EXPECT_TRUE(HermesAdapter{}.has_leftovers(h.paths));
    const std::string sh = test::read_file(env_sh(h));
    // The new env.sh no longer defines a hermes function, and it exports the new port.
    EXPECT_EQ(sh.find("function hermes"), std::string::npos);
    EXPECT_NE(sh.find("export ANTHROPIC_BASE_URL='http://127.0.0.1:40000'\n"), std::string::npos);
}

}  // namespace
}  // namespace vc
