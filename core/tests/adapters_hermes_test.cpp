// The Hermes Agent adapter: the provider block in ~/.hermes/config.yaml, checked with a real YAML
// parser, and its leftovers.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "adapters_support.hpp"
#include "hermes.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

// Base URL handed to prepare; the provider entry is expected to carry it quoted, with "/v1"
// appended.
constexpr std::string_view URL = "http://127.0.0.1:47821";
constexpr std::string_view INLINE_MESSAGE =
    "config.yaml has an inline \"providers:\" value; Velmora Connect cannot add its provider "
    "there";

// The marked block as it lands in the file, for a given indent and form.
std::string nested_block(std::string_view indent, std::string_view url = URL) {
    // Starts with a line feed, giving one blank line before the start marker; the entry name sits
    // at the given indent and its three fields two spaces deeper.
    std::string i(indent);
    return "\n" + i + "# >>> velmora-connect >>>\n" + i + "velmora:\n" + i + "  base_url: \"" +
           std::string(url) + "/v1\"\n" + i + "  key_env: VELMORA_CONNECT_TOKEN\n" + i +
           "  api_mode: chat_completions\n" + i + "# <<< velmora-connect <<<\n";
}

// Form for a file with no top-level providers key: the block brings its own unindented
// "providers:" heading, with the entry two spaces in and its fields four.
std::string appended_block(std::string_view url = URL) {
    return "\n# >>> velmora-connect >>>\nproviders:\n  velmora:\n    base_url: \"" +
           std::string(url) +
           "/v1\"\n    key_env: VELMORA_CONNECT_TOKEN\n    api_mode: chat_completions\n"
           "# <<< velmora-connect <<<\n";
}

// The text parses as YAML and holds our provider under the top-level `providers` mapping.
::testing::AssertionResult has_velmora_provider(const std::string& text,
                                                std::string_view url = URL) {
    try {
        // yaml-cpp throws on text it cannot parse and on as<std::string>() of a missing or
        // non-scalar node; both end in the catch as failures.
        YAML::Node root = YAML::Load(text);
        YAML::Node providers = root["providers"];
        if (!providers.IsMap())
            return ::testing::AssertionFailure() << "no providers mapping";
        YAML::Node entry = providers["velmora"];
        if (!entry.IsMap())
            return ::testing::AssertionFailure() << "no velmora entry";
        const std::string want_url = std::string(url) + "/v1";
        // entry.size() != 3 rejects any extra key inside the entry.
        if (entry["base_url"].as<std::string>() != want_url ||
            entry["key_env"].as<std::string>() != "VELMORA_CONNECT_TOKEN" ||
            entry["api_mode"].as<std::string>() != "chat_completions" || entry.size() != 3) {
            return ::testing::AssertionFailure() << "unexpected entry";
        }
        return ::testing::AssertionSuccess();
    } catch (const YAML::Exception& e) {
        return ::testing::AssertionFailure() << "YAML: " << e.what();
    }
}

std::vector<fs::path> backups_of(const fs::path& file) {
    std::vector<fs::path> found;
    // A missing directory gives an empty list instead of letting directory_iterator throw.
    if (!fs::exists(file.parent_path()))
        return found;
    // Backups sit beside the file, named after it plus a fixed suffix, so a prefix match finds
    // every one.
    const std::string prefix = file.filename().string() + ".velmora-connect-backup-";
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path());
    }
    return found;
}

struct HermesHome : TempHome {
    // Config path under the temporary home, in the location the adapter edits.
    fs::path config = home() / ".hermes/config.yaml";

    void write(const std::string& text) {
        fs::create_directories(config.parent_path());
        test::write_file(config, text);
    }
    std::string read() const { return test::read_file(config); }
    IoStatus prepare(std::string_view url = URL) const {
        return HermesAdapter{}.prepare(paths, url);
    }
};

TEST(AdaptersHermes, PrepareWithoutAConfigFile) {
    HermesHome h;
    // Without a file the result is the appended form alone, with no backup since there was nothing
    // to keep.
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.read(), appended_block());
    EXPECT_TRUE(has_velmora_provider(h.read()));
    EXPECT_TRUE(backups_of(h.config).empty());
    // umask(umask(0)) reads the process mask and puts it back; the new file must have 0600 minus
    // that mask, e.g. 0600 under the usual 022.
    EXPECT_EQ(fs::status(h.config).permissions() & fs::perms::mask,
              fs::perms(0600) & ~fs::perms(::umask(::umask(0))));
}

TEST(AdaptersHermes, PrepareFixtures) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
        std::vector<std::string> other_providers;
    };
    // With a top-level providers key, the block goes right after that key's line and before its
    // first child. It takes the indent of the first child that is not blank or a comment: four
    // spaces in the comment case, though the comment has two. With no children it takes two
    // spaces. The inserted block uses LF line ends even in a CRLF file.
    const std::vector<Case> cases = {
        {"no providers line",
         "model:\n  default: x\n",
         "model:\n  default: x\n" + appended_block(),
         {}},
        {"no final line feed",
         "model:\n  default: x",
         "model:\n  default: x" + appended_block(),
         {}},
        {"children by two spaces",
         "model: x\nproviders:\n  openai:\n    base_url: https://api\n",
         "model: x\nproviders:\n" + nested_block("  ") + "  openai:\n    base_url: https://api\n",
         {"openai"}},
        {"children by four spaces",
         "providers:\n    openai:\n        api_mode: x\n",
         "providers:\n" + nested_block("    ") + "    openai:\n        api_mode: x\n",
         {"openai"}},
        {"blank line and comment before the first child",
         "providers:\n\n  # mine\n    openai:\n        a: 1\n",
         "providers:\n" + nested_block("    ") + "\n  # mine\n    openai:\n        a: 1\n",
         {"openai"}},
        {"providers last, with line feed",
         "model: x\nproviders:\n",
         "model: x\nproviders:\n" + nested_block("  "),
         {}},
        {"providers last, without line feed",
         "model: x\nproviders:",
         "model: x\nproviders:" + nested_block("  "),
         {}},
        {"comment after the colon",
         "providers: # my providers\n  openai:\n    a: 1\n",
         "providers: # my providers\n" + nested_block("  ") + "  openai:\n    a: 1\n",
         {"openai"}},
        {"CRLF line ends",
         "model: x\r\nproviders:\r\n  openai:\r\n    a: 1\r\n",
         "model: x\r\nproviders:\r\n" + nested_block("  ") + "  openai:\r\n    a: 1\r\n",
         {"openai"}},
        {"indented providers key is not the top-level one",
         "agent:\n  providers:\n    a: 1\n",
         "agent:\n  providers:\n    a: 1\n" + appended_block(),
         {}},
    };
    // Each case runs in a fresh home, so the backup count below starts from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HermesHome h;
        h.write(c.before);
        auto r = h.prepare();
        ASSERT_TRUE(r) << r.error().text();
        const std::string after = h.read();
        EXPECT_EQ(after, c.after);
        EXPECT_TRUE(has_velmora_provider(after));
        // The user's other providers must still parse as mappings after the insertion.
        const YAML::Node providers = YAML::Load(after)["providers"];
        for (const auto& other : c.other_providers)
            EXPECT_TRUE(providers[other].IsMap()) << other;

        // The file existed, so its first block came with one backup of the old text.
        auto backups = backups_of(h.config);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(test::read_file(backups[0]), c.before);
    }
}

TEST(AdaptersHermes, InlineProvidersValueIsRefused) {
    // A value on the key's own line, even with no space after the colon, is refused as invalid
    // data, and the file and its backups are left as they were.
    for (std::string before :
         {"providers: {}\n", "providers: []\n", "model: x\nproviders: openai\n",
          "providers: {velmora: {}}\r\n", "providers:x\n",
          // Only spaces, tabs and line ends count as white space around the value.
          "providers:\v\n", "providers: \f\r\n"}) {
        SCOPED_TRACE(before);
        HermesHome h;
        h.write(before);
        auto r = h.prepare();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_invalid_data());
        EXPECT_EQ(r.error().text(), INLINE_MESSAGE);
        EXPECT_EQ(h.read(), before);
        EXPECT_TRUE(backups_of(h.config).empty());
    }
}

// A list under "providers:" (indented or at the key's own depth) or a bracketed value on the
// next line would have our entry put in front of its items: refused, nothing written.
TEST(AdaptersHermes, ListUnderProvidersIsRefused) {
    // The last case is a mapping indented by two whose list sits at the providers key's own
    // indent.
    for (std::string before :
         {"providers:\n  - openai\n  - anthropic\n", "model: x\nproviders:\n- openai\n",
          "providers:\n\n  # mine\n  -\n    name: openai\n", "providers:\r\n  - openai\r\n",
          "providers:\n  [openai]\n", "providers:\n  {openai: {}}\n", "providers :\n  - openai\n",
          "  model: x\n  providers:\n  - openai\n"}) {
        SCOPED_TRACE(before);
        HermesHome h;
        h.write(before);
        auto r = h.prepare();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_invalid_data());
        EXPECT_EQ(r.error().text(),
                  "config.yaml has a list or a bracketed value under \"providers:\"; Velmora "
                  "Connect cannot add its provider there");
        EXPECT_EQ(h.read(), before);
        EXPECT_TRUE(backups_of(h.config).empty());
    }
    // A mapping whose keys begin with "-" is still a mapping.
    HermesHome h;
    // "-x:" begins with a dash but no space, so it is a key, not a list item.
    h.write("providers:\n  -x:\n    a: 1\n");
    ASSERT_TRUE(h.prepare());
    EXPECT_TRUE(has_velmora_provider(h.read()));
}

// A "velmora" provider of the user's own (here a block whose end marker was edited away) is not
// given a second entry of the same name; one nested deeper, or elsewhere, does not count.
TEST(AdaptersHermes, OwnVelmoraProviderIsRefused) {
    // The first text has the start marker but a changed end marker, so it is not read as an
    // earlier block and its entry counts as the user's; the second spells the key with a space
    // before the colon.
    for (std::string before :
         {"model: x\n\n# >>> velmora-connect >>>\nproviders:\n  velmora:\n    base_url: "
          "\"http://127.0.0.1:1/v1\"\n# <<< velmora-connect\n",
          "providers:\n  openai:\n    a: 1\n  velmora :\n    a: 2\nmodel: x\n"}) {
        SCOPED_TRACE(before);
        HermesHome h;
        h.write(before);
        auto r = h.prepare();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "config.yaml already has a provider named \"velmora\" under \"providers:\"; "
                  "Velmora Connect cannot add its own there");
        EXPECT_EQ(h.read(), before);
        EXPECT_TRUE(backups_of(h.config).empty());
    }
    // A key of that name nested under another provider, one at the top level, and a longer name
    // are not the conflicting entry.
    for (std::string before : {"providers:\n  openai:\n    velmora: 1\nvelmora:\n  a: 1\n",
                               "providers:\n  velmora_2:\n    a: 1\n"}) {
        SCOPED_TRACE(before);
        HermesHome h;
        h.write(before);
        ASSERT_TRUE(h.prepare());
        EXPECT_TRUE(has_velmora_provider(h.read()));
    }
}

// Spellings of the top-level key that YAML reads as "providers" get our entry under them, not
// a second "providers" key; a nested "providers" still does not count.
TEST(AdaptersHermes, TopLevelProvidersKeyAsYamlReadsIt) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
    };
    // Each expected text keeps the user's own key line and places the block two spaces deeper than
    // that key; with the whole mapping indented by three, that is five spaces.
    const std::vector<Case> cases = {
        {"space before the colon", "model: x\nproviders :\n  openai:\n    a: 1\n",
         "model: x\nproviders :\n" + nested_block("  ") + "  openai:\n    a: 1\n"},
        {"spaces before the colon, no children", "providers  : # mine\nmodel: x\n",
         "providers  : # mine\n" + nested_block("  ") + "model: x\n"},
        {"whole mapping indented by two", "  model: x\n  providers:\n    openai:\n      a: 1\n",
         "  model: x\n  providers:\n" + nested_block("    ") + "    openai:\n      a: 1\n"},
        {"whole mapping indented, providers empty", "# c\n   model: x\n   providers:\n   b: 1\n",
         "# c\n   model: x\n   providers:\n" + nested_block("     ") + "   b: 1\n"},
        {"whole mapping indented, no providers", "  model:\n    default: x\n",
         "  model:\n    default: x\n\n  # >>> velmora-connect >>>\n  providers:\n    velmora:\n"
         "      base_url: \"http://127.0.0.1:47821/v1\"\n      key_env: "
         "VELMORA_CONNECT_TOKEN\n      api_mode: chat_completions\n  # <<< velmora-connect "
         "<<<\n"},
        {"nested providers in an indented mapping", "  agent:\n    providers:\n      a: 1\n",
         "  agent:\n    providers:\n      a: 1\n\n  # >>> velmora-connect >>>\n  providers:\n"
         "    velmora:\n      base_url: \"http://127.0.0.1:47821/v1\"\n      key_env: "
         "VELMORA_CONNECT_TOKEN\n      api_mode: chat_completions\n  # <<< velmora-connect "
         "<<<\n"},
    };
    // Besides the exact text, each case checks that a second prepare changes nothing and that
    // removing the block gives back the original byte for byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HermesHome h;
        h.write(c.before);
        auto r = h.prepare();
        ASSERT_TRUE(r) << r.error().text();
        const std::string after = h.read();
        EXPECT_EQ(after, c.after);
        EXPECT_TRUE(has_velmora_provider(after));
        ASSERT_TRUE(h.prepare());
        EXPECT_EQ(h.read(), after);
        ASSERT_TRUE(remove_block_from_file(h.config));
        EXPECT_EQ(h.read(), c.before);
    }
    // "providers :x" reads as an inline value, like "providers:x".
    HermesHome h;
    h.write("providers :x\n");
    auto r = h.prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), INLINE_MESSAGE);
}

TEST(AdaptersHermes, OnlyTheFirstProvidersLineCounts) {
    // Only the first top-level providers line is used, so the second, inline one is never judged;
    // "providers:\n" is 11 bytes, so the block goes just after its line feed, at the tab indent of
    // the first child.
    auto spec = hermes_provider_block_spec(URL, "providers:\n\tx: 1\nproviders: {}\n");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->indent, "\t");
    EXPECT_EQ(spec->insert_at, 11u);
    // The nested body has no heading and no trailing line feed; its field lines are indented
    // relative to the entry name.
    EXPECT_EQ(spec->body,
              "velmora:\n  base_url: \"http://127.0.0.1:47821/v1\"\n  key_env: "
              "VELMORA_CONNECT_TOKEN\n  api_mode: chat_completions");

    // "a: 1\n" is 5 bytes, so with no providers key the block goes at the end, and its body brings
    // its own heading and final line feed.
    auto appended = hermes_provider_block_spec(URL, "a: 1\n");
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->indent, "");
    EXPECT_EQ(appended->insert_at, 5u);
    EXPECT_EQ(appended->body,
              "providers:\n  velmora:\n    base_url: \"http://127.0.0.1:47821/v1\"\n    "
              "key_env: VELMORA_CONNECT_TOKEN\n    api_mode: chat_completions\n");
}

// Sets the file's modification time far into the past, so a later write shows.
void age(const fs::path& p) {
    // Both access and modification time are set to 1000 seconds after the epoch; flag 0 follows
    // symbolic links.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
bool untouched(const fs::path& p) {
    struct stat st {};
    // Only whole seconds are compared, so any rewrite after age() shows as a different tv_sec.
    return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1000;
}

TEST(AdaptersHermes, SecondPrepareWritesNothing) {
    for (std::string before : {"", "model: x\n", "providers:\n  openai:\n    a: 1\n"}) {
        SCOPED_TRACE(before);
        HermesHome h;
        // The empty case leaves the file absent, so the first prepare creates it.
        if (!before.empty())
            h.write(before);
        ASSERT_TRUE(h.prepare());
        const std::string once = h.read();
        const auto backups = backups_of(h.config).size();
        // The second prepare must neither rewrite the file nor add a backup.
        age(h.config);
        ASSERT_TRUE(h.prepare());
        EXPECT_EQ(h.read(), once);
        EXPECT_TRUE(untouched(h.config));
        EXPECT_EQ(backups_of(h.config).size(), backups);
    }
}

TEST(AdaptersHermes, PortChangeRewritesOnlyTheUrlLine) {
    for (std::string before : {"model: x\n", "providers:\n    openai:\n        a: 1\nz: 2\n"}) {
        SCOPED_TRACE(before);
        HermesHome h;
        h.write(before);
        // Only the first prepare may back up the file; the port change keeps the count at one.
        ASSERT_TRUE(h.prepare("http://127.0.0.1:47821"));
        const std::string first = h.read();
        ASSERT_TRUE(h.prepare("http://127.0.0.1:52"));
        const std::string second = h.read();
        EXPECT_TRUE(has_velmora_provider(second, "http://127.0.0.1:52"));

        // The expected text is the first result with only the quoted URL swapped, proving nothing
        // else moved.
        std::string expected = first;
        const std::string old_url = "\"http://127.0.0.1:47821/v1\"";
        expected.replace(expected.find(old_url), old_url.size(), "\"http://127.0.0.1:52/v1\"");
        EXPECT_EQ(second, expected);
        EXPECT_EQ(backups_of(h.config).size(), 1u);
    }
}

// A block appended with its own heading, in a file that later gained a "providers:" line: the
// block moves under that line, so the file keeps one providers mapping holding the entry.
TEST(AdaptersHermes, HeadedBlockMovesUnderANewProvidersLine) {
    for (bool above : {true, false}) {
        SCOPED_TRACE(above ? "user's line above the block" : "user's line below the block");
        HermesHome h;
        h.write("model:\n  default: x\n");
        ASSERT_TRUE(h.prepare());
        const std::string user = "providers:\n  openai:\n    a: 1\n";
        const std::string appended = h.read();
        // above puts the user's providers section before the appended block, otherwise after it.
        h.write(above ? user + appended : appended + user);

        ASSERT_TRUE(h.prepare());
        const std::string after = h.read();
        const std::string moved = "providers:\n" + nested_block("  ") + "  openai:\n    a: 1\n";
        const std::string model = "model:\n  default: x\n";
        // The headed block, with its blank line, vanishes from its old spot and the entry appears
        // under the user's line, two spaces in.
        EXPECT_EQ(after, above ? moved + model : model + moved);
        EXPECT_TRUE(has_velmora_provider(after));
        EXPECT_TRUE(YAML::Load(after)["providers"]["openai"].IsMap());
        EXPECT_EQ(YAML::Load(after)["model"]["default"].as<std::string>(), "x");

        // From then on it is an ordinary nested block.
        age(h.config);
        ASSERT_TRUE(h.prepare());
        EXPECT_TRUE(untouched(h.config));
        // The move itself adds no second backup.
        EXPECT_EQ(backups_of(h.config).size(), 1u);
    }
}

TEST(AdaptersHermes, UnreadableConfigFailsPrepare) {
    HermesHome h;
    // A lone 0xFF byte is not valid UTF-8; prepare must fail without writing or backing up.
    h.write("model: \xff\n");
    auto r = h.prepare();
    EXPECT_FALSE(r);
    EXPECT_EQ(h.read(), "model: \xff\n");
    EXPECT_TRUE(backups_of(h.config).empty());
}

TEST(AdaptersHermes, Leftovers) {
    HermesHome h;
    const HermesAdapter hermes;
    // The adapter's own separate home under ~/.config, whose files count as leftovers alongside
    // the block.
    const fs::path own = h.home() / ".config/velmora-connect/hermes";
    EXPECT_FALSE(hermes.has_leftovers(h.paths));
    // With neither a block nor the separate home, removal still succeeds.
    EXPECT_TRUE(hermes.remove_leftovers(h.paths));  // nothing at all

    const std::string user = "model:\n  default: x\n";
    h.write(user);
    ASSERT_TRUE(h.prepare());
    EXPECT_TRUE(hermes.has_leftovers(h.paths));

    fs::create_directories(own / "memories");
    // Only the three top-level files are expected to go; memories/MEMORY.md must survive.
    for (const char* name : {"config.yaml", ".env", "SOUL.md", "memories/MEMORY.md"}) {
        test::write_file(own / name, "x\n");
    }
    ASSERT_TRUE(hermes.remove_leftovers(h.paths));
    EXPECT_EQ(h.read(), user);
    EXPECT_TRUE(backups_of(h.config).empty());  // it equalled the cleaned file
    EXPECT_FALSE(fs::exists(own / "config.yaml"));
    EXPECT_FALSE(fs::exists(own / ".env"));
    EXPECT_FALSE(fs::exists(own / "SOUL.md"));
    EXPECT_TRUE(fs::exists(own / "memories/MEMORY.md"));
    EXPECT_FALSE(hermes.has_leftovers(h.paths));

    // Without a readable block, the separate home's config decides.
    h.write("model: \xff\n");
    // With the main config unreadable, has_leftovers turns true once the separate home holds a
    // config.yaml, even an empty one.
    EXPECT_FALSE(hermes.has_leftovers(h.paths));
    test::write_file(own / "config.yaml", "");
    EXPECT_TRUE(hermes.has_leftovers(h.paths));
}

TEST(AdaptersHermes, YamlQuote) {
    EXPECT_EQ(yaml_quote("http://127.0.0.1:47821/v1"), "\"http://127.0.0.1:47821/v1\"");
    // Double quotes and backslashes are escaped with a backslash, and empty text still yields a
    // pair of quotes.
    EXPECT_EQ(yaml_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(yaml_quote(""), "\"\"");
    // Each quoted text must read back unchanged through yaml-cpp, including a colon-space and " #"
    // that would end or comment out a plain scalar.
    for (std::string text : {"plain", "a\"b", "back\\slash", "it's: #x"}) {
        EXPECT_EQ(YAML::Load("k: " + yaml_quote(text))["k"].as<std::string>(), text);
    }
}

TEST(AdaptersHermes, YamlIndentLineIsTwoSpacesAndLineFeed) {
    // Even an empty line gets the two spaces and the line feed.
    EXPECT_EQ(yaml_indent_line("a: b"), "  a: b\n");
    EXPECT_EQ(yaml_indent_line(""), "  \n");
}

}  // namespace
}  // namespace vc
