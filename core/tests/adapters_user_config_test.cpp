// Reading YAML sections and secret lines, the user's tool home, Hermes Agent's separate home and
// in-place edits, and Claude Code's in-place edit of its settings file.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "adapters_support.hpp"
#include "claude.hpp"
#include "codex.hpp"
#include "hermes.hpp"
#include "home_vars.hpp"
#include "own_home.hpp"
#include "test_support.hpp"
#include "user_config.hpp"
#include "yaml_sections.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::HomeVarsCleared;
using test::read_file;
using test::TempHome;
using test::TEST_TOKEN;
using test::write_file;

// The server URL in the test parameters. The model block's base_url is this URL with /v1 appended,
// as HeaderAndModelBlock shows.
constexpr std::string_view URL = "http://127.0.0.1:47821";

// The exact .env line expected: the variable name, an equals sign, the unquoted token and a line
// feed.
std::string token_line() {
    return "VELMORA_CONNECT_TOKEN=" + std::string(TEST_TOKEN) + "\n";
}

// Returns only the permission bits. stat is checked with EXPECT, so a failed call records a
// failure and returns 0, because st is zero-initialised, rather than stopping the test.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// --- secret lines ---------------------------------------------------------------------------

TEST(AdaptersYamlSections, SecretLines) {
    struct Case {
        std::string_view line;
        bool secret;
    };
    // In these cases a line is secret when its key ends in api_key, apikey, token, password or
    // secret as a separate word joined by _ or -. Case is ignored, and indentation, a "- " item
    // marker, a "#" comment marker and quotes are allowed before the key. A value must follow, and
    // a block-scalar "|" counts as one. It is not secret when the word sits inside a longer key
    // (max_tokens, tokenizer, token_count, passwords_file), the value is empty or blank, or the
    // word is only in the value.
    const std::vector<Case> cases = {
        {"api_key: sk-123\n", true},
        {"  API-KEY: sk-123\n", true},
        {"openai_api_key: \"x\"\n", true},
        {"auth_token: abc", true},
        {"db_password: hunter2\n", true},
        {"apikey: x\n", true},
        {"secret: s\n", true},
        {"client-secret: s\n", true},
        {"\"Auth-Token\": x\n", true},
        {"  'api_key' : x\n", true},
        {"# api_key: sk-commented\n", true},
        {"  #  password: old\n", true},
        {"- token: abc\n", true},
        {"    - db_password: p\n", true},
        {"token: |\n", true},
        {"max_tokens: 4096\n", false},
        {"tokenizer: cl100k\n", false},
        {"token_count: 3\n", false},
        {"passwords_file: x\n", false},
        {"token:\n", false},
        {"api_key:   \t\r\n", false},
        {"name: agent\n", false},
        {"no colon at all\n", false},
        {"  - just an item\n", false},
        {"\n", false},
        {"url: http://x.example/token\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_secret_line(c.line), c.secret) << c.line;
}

// --- sections -------------------------------------------------------------------------------

TEST(AdaptersYamlSections, FindSection) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> section;
    };
    // A section opens at an unindented "agent:" followed by a space, tab, carriage return, line
    // feed or the end of the text. It runs over indented and blank lines until the next non-blank
    // line in the first column, whether key, comment or sequence item. Trailing blank lines are
    // left out, and only the first occurrence counts. For example "agent:\n  a: 1\n\n\n" gives
    // "agent:\n  a: 1\n".
    const std::vector<Case> cases = {
        {"simple", "a: 1\nagent:\n  name: x\n  n: 2\nb: 3\n", "agent:\n  name: x\n  n: 2\n"},
        {"first occurrence only", "agent:\n  a: 1\nother: 2\nagent:\n  b: 2\n", "agent:\n  a: 1\n"},
        {"blank lines passed over, not kept at the end", "agent:\n  a: 1\n\n   \n  b: 2\n\nc: 1\n",
         "agent:\n  a: 1\n\n   \n  b: 2\n"},
        {"trailing blank lines not included", "agent:\n  a: 1\n\n\n", "agent:\n  a: 1\n"},
        {"comment in the first column ends it", "agent:\n  a: 1\n# c\n  b: 2\n",
         "agent:\n  a: 1\n"},
        {"indented comment kept", "agent:\n  a: 1\n  # c\n  b: 2\n",
         "agent:\n  a: 1\n  # c\n  b: 2\n"},
        {"sequence item in the first column ends it", "agent:\n  a: 1\n- x\n", "agent:\n  a: 1\n"},
        {"tab indentation", "agent:\n\ta: 1\nb: 2\n", "agent:\n\ta: 1\n"},
        {"inline value", "agent: {a: 1}\nb: 2\n", "agent: {a: 1}\n"},
        {"tab after colon", "agent:\tx\n", "agent:\tx\n"},
        {"carriage return after colon", "agent:\r\n  a: 1\r\n", "agent:\r\n  a: 1\r\n"},
        {"no final line feed", "agent:\n  a: 1", "agent:\n  a: 1"},
        {"key alone at the end", "x: 1\nagent:", "agent:"},
        {"longer key does not open", "agents:\n  a: 1\n", std::nullopt},
        {"no space after colon does not open", "agent:x\n", std::nullopt},
        {"indented key does not open", "  agent:\n    a: 1\n", std::nullopt},
        {"missing", "a: 1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto range = find_yaml_section(c.text, "agent");
        ASSERT_EQ(range.has_value(), c.section.has_value());
        if (range) {
            // The result is a pair of byte offsets into the text, start inclusive and end
            // exclusive.
            EXPECT_EQ(c.text.substr(range->start, range->end - range->start), *c.section);
        }
    }
}

// --- the user's tool home -------------------------------------------------------------------

class AdaptersUserToolHome : public HomeVarsCleared {};

// user_tool_home tries the prefixed variable first, then the plain one. It skips a value that is
// empty or that names the separate home. A separate home written with a trailing slash, a doubled
// slash or a "." component is still recognised, so paths are compared after normalising. No usable
// value gives nullopt.
TEST_F(AdaptersUserToolHome, Candidates) {
    const std::string own = "/tmp/vc/home/.config/velmora-connect/codex";
    struct Case {
        std::string name;
        std::optional<std::string> prefixed;
        std::optional<std::string> plain;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt},
        {"the variable", std::nullopt, "/u/.codex", "/u/.codex"},
        {"the separate home itself", std::nullopt, own, std::nullopt},
        {"with a trailing slash", std::nullopt, own + "/", std::nullopt},
        {"with a doubled slash", std::nullopt, "/tmp/vc//home/.config/velmora-connect/codex",
         std::nullopt},
        {"with a dot component", std::nullopt, "/tmp/vc/./home/.config/velmora-connect/codex",
         std::nullopt},
        {"empty", std::nullopt, "", std::nullopt},
        {"the prefixed variable first", "/prev", "/u/.codex", "/prev"},
        {"empty prefixed variable skipped", "", "/u/.codex", "/u/.codex"},
        {"prefixed equal to the separate home skipped", own + "/", "/u/.codex", "/u/.codex"},
        {"prefixed alone", "/prev", std::nullopt, "/prev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets or unsets both variables, so values from the previous case cannot leak
        // in.
        c.prefixed ? ::setenv("VELMORA_CONNECT_PREV_CODEX_HOME", c.prefixed->c_str(), 1)
                   : ::unsetenv("VELMORA_CONNECT_PREV_CODEX_HOME");
        c.plain ? ::setenv("CODEX_HOME", c.plain->c_str(), 1) : ::unsetenv("CODEX_HOME");
        const auto found = user_tool_home("CODEX_HOME", own);
        ASSERT_EQ(found.has_value(), c.result.has_value());
        if (found) {
            EXPECT_EQ(found->string(), *c.result);
        }
    }
}

// --- Hermes Agent separate home -------------------------------------------------------------

class AdaptersHermesOwnHome : public HomeVarsCleared {};

TEST_F(AdaptersHermesOwnHome, HeaderAndModelBlock) {
    EXPECT_EQ(HERMES_OWN_HOME_HEADER.size(), 165u);
    EXPECT_EQ(std::ranges::count(HERMES_OWN_HOME_HEADER, '\n'), 2);
    // The model name holds a quote to show it is escaped inside a double-quoted YAML string. In
    // key_env the block names the variable that holds the token, and it never carries the token
    // itself.
    const ConnectParams params{std::string(URL), "tok", "a\"b", "s"};
    EXPECT_EQ(hermes_model_block(params),
              "model:\n  default: \"a\\\"b\"\n  provider: custom\n  base_url: "
              "\"http://127.0.0.1:47821/v1\"\n  key_env: VELMORA_CONNECT_TOKEN\n");
}

// The written config has the header, then the copied sections, then the generated model block in
// place of the user's. The sections come in a fixed order that is not the file's: _config_version,
// agent, display. custom_section is not copied, and secret lines such as api_key are dropped.
// token: with no value stays, and the last line gets the line feed it lacked.
TEST_F(AdaptersHermesOwnHome, SectionsInTableOrderWithoutSecrets) {
    TempHome h;
    const fs::path user = hermes_default_home(h.home());
    fs::create_directories(user / "memories");
    write_file(user / "config.yaml",
               "model:\n"
               "  default: old-model\n"
               "  api_key: sk-model-secret\n"
               "display:\n"
               "  skin: dark\n"
               "custom_section:\n"
               "  x: 1\n"
               "agent:\n"
               "  name: helper\n"
               "  api_key: sk-agent-secret\n"
               "  token:\n"
               "  max_tokens: 100\n"
               "_config_version: 7");
    write_file(user / "SOUL.md", "soul\n");
    write_file(user / "memories/MEMORY.md", "remember\n");

    auto spec = HermesAdapter{}.own_home_env_spec(h.paths, h.params("gpt-5"));
    ASSERT_TRUE(spec) << spec.error().text();
    const fs::path own = h.home() / ".config/velmora-connect/hermes";
    ASSERT_EQ(spec->vars.size(), 1u);
    EXPECT_EQ(spec->vars[0].first, "HERMES_HOME");
    EXPECT_EQ(spec->vars[0].second, own.string());
    EXPECT_TRUE(spec->wrapper_args.empty());
    EXPECT_EQ(spec->command, "hermes");

    const std::string expected = std::string(HERMES_OWN_HOME_HEADER) +
                                 "_config_version: 7\n"
                                 "agent:\n"
                                 "  name: helper\n"
                                 "  token:\n"
                                 "  max_tokens: 100\n"
                                 "display:\n"
                                 "  skin: dark\n" +
                                 hermes_model_block(h.params("gpt-5"));
    const std::string written = read_file(own / "config.yaml");
    EXPECT_EQ(written, expected);
    const YAML::Node root = YAML::Load(written);
    EXPECT_EQ(root["model"]["default"].as<std::string>(), "gpt-5");
    EXPECT_EQ(root["model"]["base_url"].as<std::string>(), "http://127.0.0.1:47821/v1");
    EXPECT_EQ(root["agent"]["name"].as<std::string>(), "helper");

    // The token goes to .env, readable by the owner only. SOUL.md and existing memory files are
    // copied, and USER.md is not created when the source lacks it.
    EXPECT_EQ(read_file(own / ".env"), token_line());
    EXPECT_EQ(mode_of(own / ".env"), 0600u);
    EXPECT_EQ(read_file(own / "SOUL.md"), "soul\n");
    EXPECT_EQ(read_file(own / "memories/MEMORY.md"), "remember\n");
    EXPECT_FALSE(fs::exists(own / "memories/USER.md"));
}

TEST_F(AdaptersHermesOwnHome, NeverCopiesASecretValue) {
    TempHome h;
    const fs::path user = hermes_default_home(h.home());
    fs::create_directories(user);
    // Ten marker values sit in the shapes the filter must handle. These are commented keys and
    // keys in list items. They include block scalars with "|" and ">-", whose lines belong to the
    // secret even after a blank line, and a list under a secret key. Secret keys also appear
    // inside flow mappings and sequences. No marker may appear in the output, while the non-secret
    // siblings checked below must survive and the YAML must still load.
    const std::vector<std::string> secrets = {"S3CRET-A", "S3CRET-B", "S3CRET-C", "S3CRET-D",
                                              "S3CRET-E", "S3CRET-F", "S3CRET-G", "S3CRET-H",
                                              "S3CRET-I", "S3CRET-J"};
    write_file(user / "config.yaml",
               "agent:\n"
               "  openai_api_key: S3CRET-A\n"
               "  # api_key: S3CRET-B\n"
               "  providers:\n"
               "    - name: x\n"
               "      auth-token: \"S3CRET-C\"\n"
               "  client_secret: |\n"
               "    S3CRET-D\n"
               "\n"
               "    S3CRET-E\n"
               "  name: kept\n"
               "terminal:\n"
               "  env_password:\n"
               "    - S3CRET-F\n"
               "  shell: bash\n"
               "browser:\n"
               "  Api-Key: >-\n"
               "    S3CRET-G\n"
               "  token: S3CRET-H\n"
               "  headless: true\n"
               "  proxy: {host: h, password: S3CRET-I}\n"
               "  hosts: [a, {b: 1, api_key: S3CRET-J}]\n"
               "  flow: {name: y, max_tokens: 5}\n");
    ASSERT_TRUE(HermesAdapter{}.own_home_env_spec(h.paths, h.params("m")));
    const std::string written = read_file(h.home() / ".config/velmora-connect/hermes/config.yaml");
    for (const auto& secret : secrets)
        EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in\n" << written;
    const YAML::Node root = YAML::Load(written);
    EXPECT_EQ(root["agent"]["name"].as<std::string>(), "kept");
    EXPECT_EQ(root["agent"]["providers"][0]["name"].as<std::string>(), "x");
    EXPECT_EQ(root["terminal"]["shell"].as<std::string>(), "bash");
    EXPECT_EQ(root["browser"]["headless"].as<bool>(), true);
    EXPECT_EQ(root["browser"]["flow"]["max_tokens"].as<int>(), 5);
}

TEST_F(AdaptersHermesOwnHome, FilesFollowAndMemoriesAreSeededOnce) {
    TempHome h;
    const fs::path other = h.dir.path() / "hermes-elsewhere";
    fs::create_directories(other / "memories");
    write_file(other / "config.yaml", "display:\n  skin: light\n");
    write_file(other / "SOUL.md", "soul 1\n");
    write_file(other / "memories/USER.md", "user 1\n");
    ::setenv("HERMES_HOME", other.c_str(), 1);

    const fs::path own = h.home() / ".config/velmora-connect/hermes";
    ASSERT_TRUE(HermesAdapter{}.own_home_env_spec(h.paths, h.params("m")));
    EXPECT_NE(read_file(own / "config.yaml").find("skin: light"), std::string::npos);
    EXPECT_EQ(read_file(own / "SOUL.md"), "soul 1\n");
    EXPECT_EQ(read_file(own / "memories/USER.md"), "user 1\n");

    // Between runs the source changes: USER.md is edited, MEMORY.md appears and SOUL.md is
    // removed. Memory files are seeded only when the own copy is missing, so USER.md keeps its
    // first content while the new MEMORY.md is copied. SOUL.md follows its source and is removed.
    // The config is regenerated with the new model.
    write_file(other / "memories/USER.md", "user 2\n");
    write_file(other / "memories/MEMORY.md", "memory 2\n");
    fs::remove(other / "SOUL.md");
    ASSERT_TRUE(HermesAdapter{}.own_home_env_spec(h.paths, h.params("m2")));
    EXPECT_EQ(read_file(own / "memories/USER.md"), "user 1\n");
    EXPECT_EQ(read_file(own / "memories/MEMORY.md"), "memory 2\n");
    EXPECT_FALSE(fs::exists(own / "SOUL.md"));
    EXPECT_NE(read_file(own / "config.yaml").find("default: \"m2\""), std::string::npos);

    // Complete removal takes what the separate home wrote and leaves the folder.
    ASSERT_TRUE(HermesAdapter{}.remove_leftovers(h.paths));
    EXPECT_FALSE(fs::exists(own / "config.yaml"));
    EXPECT_FALSE(fs::exists(own / ".env"));
    EXPECT_TRUE(fs::exists(own / "memories/USER.md"));
}

// --- Hermes Agent in-place edits ------------------------------------------------------------

TEST(AdaptersHermesUserConfig, ModelSectionReplacedOrAppended) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::string after_prefix;
        std::string after_suffix;
    };
    // With no file, the folder and file are created holding only the block. An existing model
    // section is replaced where it stands, including the blank line inside it. The blank line
    // before agent stays, because a section's trailing blank lines are not part of it. A missing
    // final line feed is added before appending, and a one-line model value is replaced like a
    // section.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "", ""},
        {"replaced where it stands",
         "# mine\nmodel:\n  default: old\n\n  provider: x\n\nagent:\n  name: a\n", "# mine\n",
         "\nagent:\n  name: a\n"},
        {"appended after a missing line feed", "agent:\n  name: a", "agent:\n  name: a\n", ""},
        {"appended", "agent:\n  name: a\n", "agent:\n  name: a\n", ""},
        {"inline model value replaced", "model: gpt-4\nx: 1\n", "", "x: 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome h;
        const fs::path dir = hermes_default_home(h.home());
        if (c.before) {
            fs::create_directories(dir);
            write_file(dir / "config.yaml", *c.before);
        }
        ASSERT_TRUE(HermesAdapter{}.edit_user_config(h.paths, h.params("gpt-5")));
        const std::string written = read_file(dir / "config.yaml");
        // Each expected file is the prefix, then the generated block, then the suffix. The block
        // must therefore sit exactly where the old section was, or at the end.
        EXPECT_EQ(written, c.after_prefix + hermes_model_block(h.params("gpt-5")) + c.after_suffix);
        const YAML::Node root = YAML::Load(written);
        EXPECT_EQ(root["model"]["default"].as<std::string>(), "gpt-5");
        EXPECT_EQ(root["model"]["key_env"].as<std::string>(), "VELMORA_CONNECT_TOKEN");
    }
}

TEST(AdaptersHermesUserConfig, EnvLineReplacedOrAppended) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::string after;
    };
    const std::string l = token_line();
    // Every line assigning the variable is replaced by the canonical line. Such a line may have an
    // export prefix, leading white space, and spaces or a tab around "=". Longer names and
    // commented mentions do not match, so the line is appended, after a missing final line feed is
    // added.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, l},
        {"empty file", "", l},
        {"export prefix and spaces", "A=1\nexport VELMORA_CONNECT_TOKEN = old\nB=2\n",
         "A=1\n" + l + "B=2\n"},
        {"leading white space", "  VELMORA_CONNECT_TOKEN=old", l},
        {"every assignment replaced", "VELMORA_CONNECT_TOKEN=a\nVELMORA_CONNECT_TOKEN\t=b\n",
         l + l},
        {"longer name kept, line appended", "VELMORA_CONNECT_TOKEN_OLD=x\n",
         "VELMORA_CONNECT_TOKEN_OLD=x\n" + l},
        {"longer name without line feed", "VELMORA_CONNECT_TOKENS=x",
         "VELMORA_CONNECT_TOKENS=x\n" + l},
        {"a mention is not an assignment", "# VELMORA_CONNECT_TOKEN=x\n",
         "# VELMORA_CONNECT_TOKEN=x\n" + l},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome h;
        const fs::path dir = hermes_default_home(h.home());
        fs::create_directories(dir);
        if (c.before)
            write_file(dir / ".env", *c.before);
        ASSERT_TRUE(HermesAdapter{}.edit_user_config(h.paths, h.params("m")));
        EXPECT_EQ(read_file(dir / ".env"), c.after);
    }
}

// The files that get the local token keep only their owner's bits; the others keep their mode.
TEST(AdaptersHermesUserConfig, TokenFilesBecomeTheOwnersOnly) {
    TempHome h;
    const fs::path dir = hermes_default_home(h.home());
    fs::create_directories(dir);
    write_file(dir / ".env", "A=1\n");
    write_file(dir / "config.yaml", "x: 1\n");
    // Both files start group-readable, so any change is visible. .env receives the token and
    // becomes 0600. config.yaml only names the variable, so it keeps 0644.
    ASSERT_EQ(::chmod((dir / ".env").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((dir / "config.yaml").c_str(), 0644), 0);
    ASSERT_TRUE(HermesAdapter{}.edit_user_config(h.paths, h.params("m")));
    EXPECT_EQ(mode_of(dir / ".env"), 0600u);
    EXPECT_EQ(mode_of(dir / "config.yaml"), 0644u);
}

// Both the TOML config and the JSON settings file receive the token, so each becomes 0600 whatever
// its mode before.
TEST(AdaptersUserConfigModes, CodexAndClaudeFilesBecomeTheOwnersOnly) {
    TempHome h;
    const fs::path toml = codex_user_config_path(h.home());
    const fs::path json = claude_settings_path(h.home());
    fs::create_directories(toml.parent_path());
    fs::create_directories(json.parent_path());
    write_file(toml, "# mine\nmodel = \"x\"\n");
    write_file(json, "{}\n");
    ASSERT_EQ(::chmod(toml.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(json.c_str(), 0664), 0);
    ASSERT_TRUE(CodexAdapter{}.edit_user_config(h.paths, h.params("m")));
    ASSERT_TRUE(ClaudeAdapter{}.edit_user_config(h.paths, h.params("opus", "haiku")));
    EXPECT_EQ(mode_of(toml), 0600u);
    EXPECT_EQ(mode_of(json), 0600u);
}

// --- Claude Code in-place edit --------------------------------------------------------------

TEST(AdaptersClaudeUserConfig, NoFileCreatesFolderAndFile) {
    TempHome h;
    ASSERT_TRUE(ClaudeAdapter{}.edit_user_config(h.paths, h.params("opus", "haiku")));
    // With no file, the folder and file are created with two-space indentation, a fixed order for
    // the four env members and a final line feed. The second model goes to the last key.
    EXPECT_EQ(read_file(claude_settings_path(h.home())),
              "{\n"
              "  \"env\": {\n"
              "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:47821\",\n"
              "    \"ANTHROPIC_AUTH_TOKEN\": \"" +
                  std::string(TEST_TOKEN) +
                  "\",\n"
                  "    \"ANTHROPIC_MODEL\": \"opus\",\n"
                  "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"haiku\"\n"
                  "  }\n"
                  "}\n");
}

// The settings are read back with ordered_json, which keeps member order, so the check sees the
// written order. Top-level members stay as they were. Inside env the user's members keep their
// places, the existing model key is updated where it stands, and three new keys are appended after
// Z.
TEST(AdaptersClaudeUserConfig, OtherMembersKeepTheirPlace) {
    TempHome h;
    const auto file = claude_settings_path(h.home());
    fs::create_directories(file.parent_path());
    write_file(file,
               R"({"theme": "dark", "env": {"A": "1", "ANTHROPIC_MODEL": "old", "Z": "2"},
                   "permissions": {"allow": []}})");
    ASSERT_TRUE(ClaudeAdapter{}.edit_user_config(h.paths, h.params("opus", "haiku")));
    const auto doc = nlohmann::ordered_json::parse(read_file(file));
    std::vector<std::string> top, env;
    for (const auto& [k, v] : doc.items())
        top.push_back(k);
    for (const auto& [k, v] : doc["env"].items())
        env.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"theme", "env", "permissions"}));
    EXPECT_EQ(env,
              (std::vector<std::string>{"A", "ANTHROPIC_MODEL", "Z", "ANTHROPIC_BASE_URL",
                                        "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}));
    EXPECT_EQ(doc["env"]["ANTHROPIC_MODEL"], "opus");
    EXPECT_EQ(doc["env"]["A"], "1");
}

TEST(AdaptersClaudeUserConfig, Refusals) {
    struct Case {
        std::string text;
        std::string message;  // a prefix
    };
    TempHome h;
    const auto file = claude_settings_path(h.home());
    // An unparsable file's message starts with its full path; the other messages name only
    // settings.json. A null env counts as not an object. In every case the file keeps the user's
    // bytes.
    const std::vector<Case> cases = {
        {"{ not json", file.string() + " is not valid JSON: "},
        {"[1, 2]", "settings.json is not a JSON object"},
        {"{\"env\": \"x\"}", "settings.json \"env\" is not an object"},
        {"{\"env\": null}", "settings.json \"env\" is not an object"},
    };
    fs::create_directories(file.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        auto result = ClaudeAdapter{}.edit_user_config(h.paths, h.params("m"));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_invalid_data());
        EXPECT_TRUE(result.error().text().starts_with(c.message)) << result.error().text();
        EXPECT_EQ(read_file(file), c.text);
    }
}

TEST(AdaptersClaudeUserConfig, BlankFileStartsFromAnEmptyObject) {
    TempHome h;
    const auto file = claude_settings_path(h.home());
    fs::create_directories(file.parent_path());
    // A file of only white space is treated as an empty object. The result holds just env, with
    // four members even though only one model was given.
    write_file(file, " \n\t\n");
    ASSERT_TRUE(ClaudeAdapter{}.edit_user_config(h.paths, h.params("m")));
    const auto doc = nlohmann::ordered_json::parse(read_file(file));
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["env"].size(), 4u);
}

TEST(AdaptersClaudeUserConfig, OwnHomeSpecIsTheTerminalSpec) {
    TempHome h;
    const auto params = h.params("opus", "haiku");
    // This adapter has no separate home, so own_home_env_spec yields the same variables, wrapper
    // arguments and command as env_spec. The other two adapters report that they use one.
    auto own = ClaudeAdapter{}.own_home_env_spec(h.paths, params);
    auto plain = ClaudeAdapter{}.env_spec(params);
    ASSERT_TRUE(own && plain);
    EXPECT_EQ(own->vars, plain->vars);
    EXPECT_EQ(own->wrapper_args, plain->wrapper_args);
    EXPECT_EQ(own->command, plain->command);
    EXPECT_FALSE(ClaudeAdapter{}.uses_own_home());
    EXPECT_TRUE(CodexAdapter{}.uses_own_home());
    EXPECT_TRUE(HermesAdapter{}.uses_own_home());
}

}  // namespace
}  // namespace vc
