// Text-keeping TOML edits, and Codex CLI's separate home and in-place edit of config.toml; every
// written file is read back with toml++.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "adapters_support.hpp"
#include "codex.hpp"
#include "home_vars.hpp"
#include "own_home.hpp"
#include "test_support.hpp"
#include "toml_edit.hpp"
#include "user_config.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::HomeVarsCleared;
using test::read_file;
using test::TempHome;
using test::TEST_TOKEN;
using test::write_file;

// The base URL that expect_provider requires in the written provider entry. It has to agree with
// the URL the adapter builds from the test parameters, because every provider check below goes
// through this constant.
constexpr std::string_view BASE_URL = "http://127.0.0.1:47821/v1";
// The whole error text for a model_providers value the editor cannot add a section to.
// ProvidersNotATableIsRefusedAndFileUntouched compares it for equality, not as a prefix, so any
// change in wording must be made here too.
constexpr std::string_view NOT_A_TABLE = "model_providers in config.toml is not a table";

// Reads text with toml++ in its exception mode, separately from the editor under test. On a
// parse_error it records a non-fatal failure with the parser's description and the whole text,
// then returns an empty table. The calling test goes on, and its lookups report keys as missing
// instead of stopping at the first bad output.
toml::table parse_or_fail(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << "does not parse: " << e.description() << "\n" << text;
        return {};
    }
}

// Returns the string at a dotted path, or the sentinel "<missing>" when the path is absent or
// holds a non-string. A failed EXPECT_EQ then prints a readable value instead of failing on an
// empty optional.
std::string string_at(const toml::table& t, std::string_view path) {
    return t.at_path(path).value_or(std::string("<missing>"));
}

// Our provider table, as toml++ reads it.
void expect_provider(const toml::table& t) {
    // as_table is null both when the entry is absent and when it is not a table. The ASSERT below
    // returns only from this helper, so the calling test keeps running and its other checks still
    // report.
    const auto* entry = t.at_path("model_providers.velmora").as_table();
    ASSERT_NE(entry, nullptr);
    // Exactly four keys: an existing entry must be replaced whole, so keys from an older entry,
    // such as env_key in ExistingEntryAndSettingsReplacedInPlace, must not survive.
    EXPECT_EQ(entry->size(), 4u);
    EXPECT_EQ(string_at(t, "model_providers.velmora.name"), "Velmora Connect");
    EXPECT_EQ(string_at(t, "model_providers.velmora.base_url"), BASE_URL);
    EXPECT_EQ(string_at(t, "model_providers.velmora.wire_api"), "responses");
    EXPECT_EQ(string_at(t, "model_providers.velmora.experimental_bearer_token"), TEST_TOKEN);
}

// Parses with the editor's own TomlDocument::parse, which reports failure through a result
// carrying error(). On failure the test records it and continues on the parse of empty text, which
// the empty-document cases below show is a valid document.
TomlDocument doc_of(std::string text) {
    auto doc = TomlDocument::parse(text);
    if (!doc) {
        ADD_FAILURE() << "does not parse: " << doc.error() << "\n" << text;
        return *TomlDocument::parse("");
    }
    // Every input here is meant to be one the editor accepts for editing. Checking editable() up
    // front keeps a later mismatch from being caused by an input the editor would never touch.
    EXPECT_TRUE(doc->editable()) << text;
    return std::move(*doc);
}

// --- setting a root key -----------------------------------------------------------------

TEST(AdaptersTomlEdit, SetKeepsTheTextAroundTheValue) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
    };
    // Only the value's bytes are replaced, whatever their type or span (a multi-line array, a
    // multi-line string, an inline table with a brace inside a string). Spacing and trailing
    // comments stay, and the new value is written double-quoted. A missing key goes right after
    // the last root key, before blank lines and the comments above the first header. With no root
    // keys, it goes above that header's comments, followed by a blank line. For example "a = 1 #
    // one\n\n# about t\n[t]..." gains the model line directly after "a = 1 # one\n".
    const std::vector<Case> cases = {
        {"comment and spacing kept", "# top\nmodel   =   'old'   # mine\nx = 1\n",
         "# top\nmodel   =   \"gpt-5\"   # mine\nx = 1\n"},
        {"other value types", "model = 12 # n\n", "model = \"gpt-5\" # n\n"},
        {"array over lines", "model = [\n  1,\n  2, # two\n] # end\n[t]\n",
         "model = \"gpt-5\" # end\n[t]\n"},
        {"multi-line string", "model = \"\"\"\nold\n\"\"\"  # c\n", "model = \"gpt-5\"  # c\n"},
        {"inline table", "model = { a = 1, b = \"}\" }\n", "model = \"gpt-5\"\n"},
        {"non-ASCII before and after", "\"é\" = \"ü\"\nmodel = \"ééé\" # ü\n",
         "\"é\" = \"ü\"\nmodel = \"gpt-5\" # ü\n"},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "model = \"a\"\n",
         "\xEF\xBB\xBF"
         "model = \"gpt-5\"\n"},
        {"carriage returns", "a = 1\r\nmodel = \"a\"\r\n", "a = 1\r\nmodel = \"gpt-5\"\r\n"},
        {"escapes in the old value", "model = \"a\\\"b\\\\\" # c\n", "model = \"gpt-5\" # c\n"},
        {"last line without line feed", "model = 'a'", "model = \"gpt-5\""},
        {"missing: after the last root key", "a = 1 # one\n\n# about t\n[t]\nb = 2\n",
         "a = 1 # one\nmodel = \"gpt-5\"\n\n# about t\n[t]\nb = 2\n"},
        {"missing: no root keys, above the first header and its comments",
         "# file\n\n# about t\n[t]\nb = 2\n",
         "# file\n\nmodel = \"gpt-5\"\n\n# about t\n[t]\nb = 2\n"},
        {"missing: empty document", "", "model = \"gpt-5\"\n"},
        {"missing: carriage returns kept", "a = 1\r\n[t]\r\n",
         "a = 1\r\nmodel = \"gpt-5\"\r\n[t]\r\n"},
        {"missing: byte-order mark, then a header",
         "\xEF\xBB\xBF"
         "[t]\n",
         "\xEF\xBB\xBF"
         "model = \"gpt-5\"\n\n[t]\n"},
        {"missing: only a comment without line feed", "# c", "# c\nmodel = \"gpt-5\"\n"},
        {"missing: after a dotted root key", "tui.theme = 'x'\n[a]\n",
         "tui.theme = 'x'\nmodel = \"gpt-5\"\n[a]\n"},
    };
    // ASSERT inside the loop ends the whole test at the first case whose edit fails, and the trace
    // names that case. The text is compared byte for byte and also re-read by toml++, so an output
    // that matches but does not parse is still caught.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = doc_of(c.before);
        ASSERT_TRUE(toml_set_keep_decor(doc, "model", "gpt-5"));
        EXPECT_EQ(doc.text(), c.after);
        EXPECT_EQ(string_at(parse_or_fail(doc.text()), "model"), "gpt-5");
    }
}

TEST(AdaptersTomlEdit, SetQuotesTheNewValue) {
    auto doc = doc_of("model = 'x'\n");
    // The new value holds a quote, a backslash, a line feed and non-ASCII text. Only the parsed
    // value is checked, not the text, so any escaping passes as long as toml++ reads back the same
    // string.
    ASSERT_TRUE(toml_set_keep_decor(doc, "model", "a\"b\\c\nd é"));
    EXPECT_EQ(string_at(parse_or_fail(doc.text()), "model"), "a\"b\\c\nd é");
}

TEST(AdaptersTomlEdit, SetRefusesATableAndLeavesTheText) {
    // model as a header table, a dotted-key table or an array of tables is refused with an
    // invalid-data error. The document text must stay exactly as it was, so a refusal may not
    // leave a half-made edit behind.
    for (const std::string text : {"[model]\nx = 1\n", "model.x = 1\n", "[[model]]\nx = 1\n"}) {
        SCOPED_TRACE(text);
        auto doc = doc_of(text);
        auto result = toml_set_keep_decor(doc, "model", "gpt-5");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_invalid_data());
        EXPECT_EQ(doc.text(), text);
    }
}

TEST(AdaptersTomlEdit, SetInATable) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
    };
    // A value is replaced inside its section. A key is added after the section's last key, before
    // the next header's blank line and comment, or directly under an empty header. A table made of
    // dotted keys gets a dotted key. A table that exists only through [features.sub] gets a dotted
    // root key above that header. A missing table becomes a new section at the end, after a blank
    // line in the document's own line ending.
    const std::vector<Case> cases = {
        {"replaced in its section", "[features]\nx = true\nflag = true # c\n\n[b]\n",
         "[features]\nx = true\nflag = false # c\n\n[b]\n"},
        {"added after the section's last key", "[features]\nx = true # c\n\n# b\n[b]\n",
         "[features]\nx = true # c\nflag = false\n\n# b\n[b]\n"},
        {"added under an empty header", "[features]\n[b]\n", "[features]\nflag = false\n[b]\n"},
        {"table of dotted keys", "features.x = 1\n[b]\n",
         "features.x = 1\nfeatures.flag = false\n[b]\n"},
        {"table only through a sub-table", "[features.sub]\nx = 1\n",
         "features.flag = false\n\n[features.sub]\nx = 1\n"},
        {"missing table", "a = 1\n", "a = 1\n\n[features]\nflag = false\n"},
        {"missing table, carriage returns", "a = 1\r\n",
         "a = 1\r\n\r\n[features]\r\nflag = false\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = doc_of(c.before);
        // Unlike toml_set_keep_decor, the value is passed as TOML text and written as given.
        // "false" therefore becomes a boolean, as the read-back below requires, not a quoted
        // string.
        ASSERT_TRUE(toml_set_in_table(doc, "features", "flag", "false"));
        EXPECT_EQ(doc.text(), c.after);
        EXPECT_EQ(parse_or_fail(doc.text()).at_path("features.flag").value<bool>(), false);
    }
}

// --- the provider entry -----------------------------------------------------------------

TEST(AdaptersTomlEdit, ProviderEntryPlacement) {
    // The entry's keys in the order they are written; each value comes out as a double-quoted
    // string, as the expected section text shows.
    const TomlEntries item = {{"name", "N"}, {"base_url", "u"}};
    const std::string section = "[model_providers.velmora]\nname = \"N\"\nbase_url = \"u\"\n";
    struct Case {
        std::string name;
        std::string before;
        std::string after;
    };
    // A new section goes at the end when there is no model_providers table or the table is made of
    // dotted root keys. Otherwise it goes after the table's last section, before the next one's
    // blank line and comment, or after a bare [model_providers] header. An existing entry is
    // replaced where it stands. A section entry loses its old keys and its sub-table, and an
    // inline entry stays inline and keeps its trailing comment.
    const std::vector<Case> cases = {
        {"no table: a section at the end", "a = 1\n", "a = 1\n\n" + section},
        {"no table, no line feed", "a = 1", "a = 1\n\n" + section},
        {"empty document", "", section},
        {"carriage returns", "[model_providers.x]\r\nname = 'x'\r\n",
         "[model_providers.x]\r\nname = 'x'\r\n\r\n[model_providers.velmora]\r\nname = \"N\"\r\n"
         "base_url = \"u\"\r\n"},
        {"after the table's last section",
         "[model_providers.x]\nname = 'x' # x\n\n# tui\n[tui]\nq = 1\n",
         "[model_providers.x]\nname = 'x' # x\n\n" + section + "\n# tui\n[tui]\nq = 1\n"},
        {"table with a header of its own", "[model_providers]\n\n[z]\n",
         "[model_providers]\n\n" + section + "\n[z]\n"},
        {"replaced where it stands, sub-table dropped",
         "[model_providers.velmora]\nname = 'old' # old\nextra = 1\n[model_providers.velmora.h]\n"
         "k = 1\n\n[after]\nb = 2\n",
         "" + section + "\n[after]\nb = 2\n"},
        {"inline entry replaced inline",
         "[model_providers]\nvelmora = { name = 'old' } # mine\nother = { name = 'o' }\n",
         "[model_providers]\nvelmora = { name = \"N\", base_url = \"u\" } # mine\n"
         "other = { name = 'o' }\n"},
        {"table of dotted root keys: a section at the end", "model_providers.x.name = 'x'\n",
         "model_providers.x.name = 'x'\n\n" + section},
        {"dotted root entry replaced inline", "model_providers.velmora = { name = 'old' }\n",
         "model_providers.velmora = { name = \"N\", base_url = \"u\" }\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = doc_of(c.before);
        ASSERT_TRUE(insert_provider_entry(doc, "model_providers", item));
        EXPECT_EQ(doc.text(), c.after);
        const auto t = parse_or_fail(doc.text());
        EXPECT_EQ(string_at(t, "model_providers.velmora.name"), "N");
        // A size of two proves the entry holds only the item's keys, so nothing from a replaced
        // entry, such as extra or the h sub-table, remains.
        EXPECT_EQ(t.at_path("model_providers.velmora").as_table()->size(), 2u);
    }
}

// The refused shapes are model_providers as an inline table (even one already holding the entry),
// as a number or as an array. An entry written as dotted keys inside the section, or as an array
// of tables, is refused too. Each gives an invalid-data error and leaves the text unchanged.
TEST(AdaptersTomlEdit, ProviderEntryRefusals) {
    const TomlEntries item = {{"name", "N"}};
    for (const std::string text :
         {"model_providers = { velmora = {} }\n", "model_providers = 1\n", "model_providers = []\n",
          "[model_providers]\nvelmora.name = 'dotted'\n",
          "[[model_providers.velmora]]\nname = 'a'\n"}) {
        SCOPED_TRACE(text);
        auto doc = doc_of(text);
        auto result = insert_provider_entry(doc, "model_providers", item);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_invalid_data());
        EXPECT_EQ(doc.text(), text);
    }
}

// toml_extract copies the listed keys into two strings. root gets the matching root-level lines
// with the comment lines directly above them, in key-list order, so approval_policy comes before
// tools although the file has them reversed. sections gets the matching header sections with their
// leading comments, also in key-list order. It pulls [tui.sub] next to [tui], past the unlisted
// [other], with a blank line between sections. The unlisted model and its comment are left out,
// and the multi-line array is copied whole.
TEST(AdaptersTomlEdit, ExtractKeepsCommentsAndOrder) {
    const std::string text =
        "# not copied\nmodel = 'm'\n# about tools\ntools.web_search = true # t\n"
        "approval_policy = \"never\"\n\n[history]\npersistence = 'none'\n\n# about tui\n[tui]\n"
        "a = [\n  1,\n]\n[other]\nx = 1\n[tui.sub]\ny = 2\n";
    auto doc = doc_of(text);
    const std::vector<std::string_view> keys = {"approval_policy", "tui", "history", "tools"};
    const auto extract = toml_extract(doc, keys);
    EXPECT_EQ(extract.root,
              "approval_policy = \"never\"\n# about tools\ntools.web_search = true # t\n");
    EXPECT_EQ(extract.sections,
              "# about tui\n[tui]\na = [\n  1,\n]\n\n[tui.sub]\ny = 2\n\n[history]\n"
              "persistence = 'none'\n");
}

// --- Codex CLI in-place edit --------------------------------------------------------------

TEST(AdaptersCodexUserConfig, KeepsEveryOtherLineByteForByte) {
    // The in-place edit may touch only three things. It replaces the model value, keeping its
    // spacing and comment. It adds a model_provider line after the last root key. It inserts a
    // provider section after the last existing model_providers section, before the projects
    // section. Every other byte, including comments inside a multi-line array, must come out
    // unchanged.
    TempHome h;
    const auto file = codex_user_config_path(h.home());
    fs::create_directories(file.parent_path());
    const std::string user =
        "# My Codex settings\n"
        "model = \"o3\"   # the one I like\n"
        "approval_policy = 'on-request'\n"
        "\n"
        "# providers I use\n"
        "[model_providers.local]\n"
        "name = \"Local\"  # LM Studio\n"
        "base_url = 'http://localhost:1234/v1'\n"
        "\n"
        "[projects.\"/home/me/work\"]\n"
        "trust_level = \"trusted\" # yes\n"
        "\n"
        "[mcp_servers.docs]\n"
        "command = \"npx\"\n"
        "args = [\n"
        "  \"-y\",   # quiet\n"
        "  \"docs\",\n"
        "]\n";
    write_file(file, user);
    ASSERT_TRUE(CodexAdapter{}.edit_user_config(h.paths, h.params("gpt-5")));

    const std::string expected =
        "# My Codex settings\n"
        "model = \"gpt-5\"   # the one I like\n"
        "approval_policy = 'on-request'\n"
        "model_provider = \"velmora\"\n"
        "\n"
        "# providers I use\n"
        "[model_providers.local]\n"
        "name = \"Local\"  # LM Studio\n"
        "base_url = 'http://localhost:1234/v1'\n"
        "\n"
        "[model_providers.velmora]\n"
        "name = \"Velmora Connect\"\n"
        "base_url = \"http://127.0.0.1:47821/v1\"\n"
        "wire_api = \"responses\"\n"
        "experimental_bearer_token = \"" +
        std::string(TEST_TOKEN) +
        "\"\n"
        "\n"
        "[projects.\"/home/me/work\"]\n"
        "trust_level = \"trusted\" # yes\n"
        "\n"
        "[mcp_servers.docs]\n"
        "command = \"npx\"\n"
        "args = [\n"
        "  \"-y\",   # quiet\n"
        "  \"docs\",\n"
        "]\n";
    const std::string written = read_file(file);
    // Compared byte for byte with the whole expected file, then re-read, so both layout and
    // meaning are checked.
    EXPECT_EQ(written, expected);
    const auto t = parse_or_fail(written);
    EXPECT_EQ(string_at(t, "model"), "gpt-5");
    EXPECT_EQ(string_at(t, "model_provider"), "velmora");
    expect_provider(t);
    EXPECT_EQ(string_at(t, "model_providers.local.name"), "Local");

    // A second edit finds everything in place and changes nothing.
    ASSERT_TRUE(CodexAdapter{}.edit_user_config(h.paths, h.params("gpt-5")));
    // The second run must find model, model_provider and the entry already correct and write the
    // same bytes. Repeated runs therefore never pile up duplicate lines or sections.
    EXPECT_EQ(read_file(file), expected);
}

// An existing model_provider and model are replaced in place, keeping their comments. The existing
// provider section is rewritten where it stands, and its old env_key disappears, which
// expect_provider's count of four checks.
TEST(AdaptersCodexUserConfig, ExistingEntryAndSettingsReplacedInPlace) {
    TempHome h;
    const auto file = codex_user_config_path(h.home());
    fs::create_directories(file.parent_path());
    write_file(file,
               "model_provider = 'mine' # p\nmodel = 'a'\n[model_providers.velmora]\n"
               "name = 'old'\nenv_key = 'OLD'\n\n[tui]\nx = 1\n");
    ASSERT_TRUE(CodexAdapter{}.edit_user_config(h.paths, h.params("m")));
    const std::string written = read_file(file);
    EXPECT_TRUE(
        written.starts_with("model_provider = \"velmora\" # p\nmodel = \"m\"\n"
                            "[model_providers.velmora]\nname = \"Velmora Connect\"\n"))
        << written;
    // The file ends with the entry's token line, then the original blank line and the untouched
    // [tui] section. Replacing a section keeps the separator before the next one.
    EXPECT_TRUE(written.ends_with("\"\n\n[tui]\nx = 1\n")) << written;
    const auto t = parse_or_fail(written);
    expect_provider(t);
    EXPECT_EQ(t.at_path("tui.x").value<int>(), 1);
}

// With no file or folder, the adapter creates both. The result holds exactly three top-level keys:
// model, model_provider and model_providers.
TEST(AdaptersCodexUserConfig, MissingFileIsCreated) {
    TempHome h;
    ASSERT_TRUE(CodexAdapter{}.edit_user_config(h.paths, h.params("gpt-5")));
    const auto file = codex_user_config_path(h.home());
    const auto t = parse_or_fail(read_file(file));
    EXPECT_EQ(string_at(t, "model"), "gpt-5");
    EXPECT_EQ(string_at(t, "model_provider"), "velmora");
    expect_provider(t);
    EXPECT_EQ(t.size(), 3u);
    // The file holds the local token: a new one is readable by the user alone.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits so only permissions are compared. 0600 is read
    // and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AdaptersCodexUserConfig, ProvidersNotATableIsRefusedAndFileUntouched) {
    TempHome h;
    const auto file = codex_user_config_path(h.home());
    fs::create_directories(file.parent_path());
    // The same file is rewritten for each case. An inline table, even with a comment after it, is
    // refused with the same message as an array or a string, and the user's bytes must stay as
    // written.
    for (const std::string text :
         {"# mine\nmodel = 'a'\nmodel_providers = { local = { name = 'L' } } # inline\n",
          "model_providers = []\n", "model_providers = 'x'\n"}) {
        SCOPED_TRACE(text);
        write_file(file, text);
        auto result = CodexAdapter{}.edit_user_config(h.paths, h.params("gpt-5"));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_invalid_data());
        EXPECT_EQ(result.error().text(), NOT_A_TABLE);
        EXPECT_EQ(read_file(file), text);
    }
}

TEST(AdaptersCodexUserConfig, InvalidTomlIsRefused) {
    TempHome h;
    const auto file = codex_user_config_path(h.home());
    fs::create_directories(file.parent_path());
    const std::string text = "model = \n[broken\n";
    write_file(file, text);
    auto result = CodexAdapter{}.edit_user_config(h.paths, h.params("gpt-5"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_invalid_data());
    // The message starts with the file's full path and a fixed phrase. EXPECT_GT requires more
    // bytes than that prefix, so parser detail must follow it.
    const std::string prefix = file.string() + " is not valid TOML: ";
    EXPECT_TRUE(result.error().text().starts_with(prefix)) << result.error().text();
    EXPECT_GT(result.error().text().size(), prefix.size());
    EXPECT_EQ(read_file(file), text);
}

// --- Codex CLI separate home ---------------------------------------------------------------

class AdaptersCodexOwnHome : public HomeVarsCleared {};

// Pins the header's byte length and its two line feeds. Every written config must begin with
// exactly these bytes, as the tests below check with starts_with.
TEST_F(AdaptersCodexOwnHome, HeaderIsTwoLinesOf161Bytes) {
    EXPECT_EQ(CODEX_OWN_HOME_HEADER.size(), 161u);
    EXPECT_EQ(std::ranges::count(CODEX_OWN_HOME_HEADER, '\n'), 2);
}

// The user's config comes from the default folder under the test home. The separate home's config
// gets the header and the listed settings, with the comments directly above them. It also gets its
// own model, provider and entry, plus a feature flag merged into the user's features table. The
// user's model, model_provider, profile, other providers, server entries and top comment are not
// copied.
TEST_F(AdaptersCodexOwnHome, CopiesTheListedSettingsWithTheirComments) {
    TempHome h;
    const fs::path user = h.home() / ".codex";
    fs::create_directories(user);
    write_file(user / "config.toml",
               "# user top comment\n"
               "model = \"o3\"\n"
               "model_provider = \"openai\"\n"
               "# how careful\n"
               "approval_policy = \"on-request\" # ask\n"
               "sandbox_mode = 'workspace-write'\n"
               "profile = \"work\"\n"
               "\n"
               "[sandbox_workspace_write]\n"
               "network_access = true\n"
               "\n"
               "[model_providers.local]\n"
               "name = 'Local'\n"
               "\n"
               "# my features\n"
               "[features]\n"
               "web_search = true # on\n"
               "\n"
               "[mcp_servers.docs]\n"
               "env = { DOCS_API_KEY = \"sk-secret\" }\n"
               "\n"
               "[projects.\"/w\"]\n"
               "trust_level = \"trusted\"\n"
               "[[tools.list]]\n"
               "name = 'a'\n");
    write_file(user / "AGENTS.md", "be brief\n");

    auto spec = CodexAdapter{}.own_home_env_spec(h.paths, h.params("gpt-5"));
    ASSERT_TRUE(spec) << spec.error().text();
    const fs::path own = h.home() / ".config/velmora-connect/codex";
    // The spec sets exactly one variable, pointing the tool at the separate home under .config. It
    // adds no wrapper arguments and runs the plain command.
    ASSERT_EQ(spec->vars.size(), 1u);
    EXPECT_EQ(spec->vars[0].first, "CODEX_HOME");
    EXPECT_EQ(spec->vars[0].second, own.string());
    EXPECT_TRUE(spec->wrapper_args.empty());
    EXPECT_EQ(spec->command, "codex");

    const std::string written = read_file(own / "config.toml");
    ASSERT_TRUE(written.starts_with(CODEX_OWN_HOME_HEADER));
    for (std::string_view kept :
         {"# how careful\napproval_policy = \"on-request\" # ask\n",
          "sandbox_mode = 'workspace-write'\n",
          "# my features\n[features]\nweb_search = true # on\n",
          "[projects.\"/w\"]\ntrust_level = \"trusted\"\n", "[[tools.list]]\nname = 'a'\n"}) {
        EXPECT_NE(written.find(kept), std::string::npos) << kept << "\nin\n" << written;
    }
    // These are substring checks over the whole file, so none of these words may appear anywhere,
    // not even in the header or in generated text.
    for (std::string_view gone :
         {"o3", "openai", "profile", "Local", "mcp_servers", "sk-secret", "user top comment"}) {
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    }

    const auto t = parse_or_fail(written);
    EXPECT_EQ(string_at(t, "model"), "gpt-5");
    EXPECT_EQ(string_at(t, "model_provider"), "velmora");
    expect_provider(t);
    // Only the generated entry remains under model_providers; the user's own provider is not
    // copied.
    EXPECT_EQ(t.at_path("model_providers").as_table()->size(), 1u);
    EXPECT_EQ(string_at(t, "approval_policy"), "on-request");
    EXPECT_EQ(t.at_path("sandbox_workspace_write.network_access").value<bool>(), true);
    EXPECT_EQ(t.at_path("features.web_search").value<bool>(), true);
    // The flag is added next to the user's web_search rather than replacing the table.
    EXPECT_EQ(t.at_path("features.daemon_auto_start").value<bool>(), false);
    EXPECT_EQ(string_at(t, "tools.list[0].name"), "a");
    // Nine top-level keys: model, model_provider, model_providers, approval_policy, sandbox_mode,
    // sandbox_workspace_write, features, projects and tools.
    EXPECT_EQ(t.size(), 9u);
    EXPECT_EQ(read_file(own / "AGENTS.md"), "be brief\n");

    // The file holds the local token.
    struct stat st {};
    ASSERT_EQ(::stat((own / "config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AdaptersCodexOwnHome, FeaturesThatAreNotATableAreReplaced) {
    for (const std::string features :
         {"features = { web_search = true }\n", "features = 3\n", ""}) {
        SCOPED_TRACE(features);
        // codex_own_home_config builds the text straight from the given user text; the temporary
        // home only supplies parameters. An inline features table, a number, or no features at all
        // each end as a table holding just the flag. The inline table's web_search is not kept.
        const std::string text = codex_own_home_config(features, TempHome{}.params("m"));
        const auto t = parse_or_fail(text);
        const auto* table = t.at_path("features").as_table();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->size(), 1u);
        EXPECT_EQ(t.at_path("features.daemon_auto_start").value<bool>(), false);
    }
}

// Features may be dotted keys, or a section where the user set the flag to true. Either way the
// flag ends false and web_search survives. The find checks that the user's line is copied as text,
// not rewritten.
TEST_F(AdaptersCodexOwnHome, FeaturesGivenAsDottedKeysOrWithTheFlagSet) {
    for (const std::string user :
         {"features.web_search = true # w\n",
          "[features]\ndaemon_auto_start = true # no\nweb_search = true\n"}) {
        SCOPED_TRACE(user);
        const std::string text = codex_own_home_config(user, TempHome{}.params("m"));
        const auto t = parse_or_fail(text);
        EXPECT_EQ(t.at_path("features.daemon_auto_start").value<bool>(), false);
        EXPECT_EQ(t.at_path("features.web_search").value<bool>(), true);
        EXPECT_NE(text.find("web_search = true"), std::string::npos) << text;
    }
}

TEST_F(AdaptersCodexOwnHome, UnparsableUserConfigCopiesNothing) {
    TempHome h;
    fs::create_directories(h.home() / ".codex");
    write_file(h.home() / ".codex/config.toml", "approval_policy = \n[[[\n");
    // An unparsable user config does not fail the spec. The separate home is still written, with
    // only the generated keys.
    ASSERT_TRUE(CodexAdapter{}.own_home_env_spec(h.paths, h.params("gpt-5")));
    const auto t = parse_or_fail(read_file(h.home() / ".config/velmora-connect/codex/config.toml"));
    EXPECT_EQ(string_at(t, "model"), "gpt-5");
    expect_provider(t);
    EXPECT_EQ(t.size(), 4u);  // model, model_provider, model_providers, features
}

// With the variable pointing elsewhere, both the settings and AGENTS.md are taken from that
// folder.
TEST_F(AdaptersCodexOwnHome, UserHomeFromTheVariableAndAgentsFollowed) {
    TempHome h;
    const fs::path other = h.dir.path() / "elsewhere";
    fs::create_directories(other);
    write_file(other / "config.toml", "history.persistence = 'none'\n");
    write_file(other / "AGENTS.md", "one\n");
    ::setenv("CODEX_HOME", other.c_str(), 1);

    const fs::path own = h.home() / ".config/velmora-connect/codex";
    ASSERT_TRUE(CodexAdapter{}.own_home_env_spec(h.paths, h.params("m")));
    EXPECT_EQ(string_at(parse_or_fail(read_file(own / "config.toml")), "history.persistence"),
              "none");
    EXPECT_EQ(read_file(own / "AGENTS.md"), "one\n");

    // CODEX_HOME pointing at the separate home itself is not the user's: the default is used.
    fs::remove(other / "AGENTS.md");
    ::setenv("CODEX_HOME", (own.string() + "/").c_str(), 1);
    // The value ends in a slash, so the separate home is recognised only after the path is
    // normalised. The default folder then used does not exist in this temporary home, so nothing
    // is copied from it.
    ASSERT_TRUE(CodexAdapter{}.own_home_env_spec(h.paths, h.params("m")));
    // The AGENTS.md copied by the first run is gone, so the separate home's copy follows its
    // source and is removed when there is none. The size of four shows no user setting was copied.
    EXPECT_FALSE(fs::exists(own / "AGENTS.md"));
    EXPECT_EQ(parse_or_fail(read_file(own / "config.toml")).size(), 4u);
}

// The inputs cover empty text, a comment without a line feed, inline and nested tables, dotted
// keys, and a byte-order mark with carriage returns. They also cover unlisted keys, an empty
// features header, and a multi-line string whose content looks like a header but must not be taken
// for one.
TEST_F(AdaptersCodexOwnHome, OutputParsesForAssortedInputs) {
    const std::vector<std::string> inputs = {
        "",
        "# only a comment",
        "tui = { theme = 'x' }\n",
        "[tui]\n[tui.notifications]\nx = 1\n",
        "projects.'/a'.trust_level = 'trusted'\n[history]\nmax_bytes = 10\n",
        "\xEF\xBB\xBF"
        "approval_policy = 'never'\r\n[tools]\r\nweb_search = true\r\n",
        "hide_agent_reasoning = true\nfile_opener = 'vscode'\n[profiles.x]\nmodel = 'q'\n",
        "sandbox_workspace_write = { writable_roots = [\"/tmp\"] }\n[features]\n",
        "s = \"\"\"\n[tui]\nnot a header\n\"\"\"\n[tui]\nx = 1\n",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const std::string text = codex_own_home_config(input, TempHome{}.params("gpt-5"));
        ASSERT_TRUE(text.starts_with(CODEX_OWN_HOME_HEADER));
        const auto t = parse_or_fail(text);
        EXPECT_EQ(string_at(t, "model"), "gpt-5");
        expect_provider(t);
        EXPECT_EQ(t.at_path("features.daemon_auto_start").value<bool>(), false);
        // In exception mode toml::parse throws on bad input, so every input in the list must be
        // valid TOML.
        const auto user = toml::parse(input);
        for (std::string_view key : CODEX_COPIED_SETTINGS) {
            // features is skipped because the copy merges the flag into it; keys the input lacks
            // are skipped too.
            if (key == "features" || !user.get(key))
                continue;
            ASSERT_NE(t.get(key), nullptr) << key;
            // Each node is inserted under the same key into a fresh table, so toml++'s table
            // equality compares the two values whatever their node type. visit hands insert the
            // concrete node.
            toml::table a, b;
            user.get(key)->visit([&](const auto& n) { a.insert("k", n); });
            t.get(key)->visit([&](const auto& n) { b.insert("k", n); });
            EXPECT_EQ(a, b) << key;
        }
    }
}

}  // namespace
}  // namespace vc
