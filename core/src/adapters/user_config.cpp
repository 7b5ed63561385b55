/*
 * Writes the relay settings for three tools, either into a separate home that an environment
 * variable points the tool at, or in place in the user's own files. For the TOML-configured tool,
 * the separate home gets a fresh config.toml that copies chosen settings with their own text and
 * comments. The in-place edit splices only model, model_provider and the provider entry. Both
 * results are checked against a table built with toml++. For the YAML-configured tool, chosen
 * top-level sections are copied with secret lines dropped and a model block is added, while the
 * token goes to a .env file. The JSON settings file gets four env entries.
 */
#include "user_config.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "claude.hpp"
#include "codex.hpp"
#include "files.hpp"
#include "hermes.hpp"
#include "json.hpp"
#include "own_home.hpp"
#include "shellenv.hpp"
#include "text.hpp"
#include "yaml_sections.hpp"

namespace vc {

namespace fs = std::filesystem;

// Only comment lines, so prepending it never changes the parsed table that the expected-table
// checks compare.
const std::string_view CODEX_OWN_HOME_HEADER =
    "# Written by Velmora Connect for terminals it set up (CODEX_HOME). Your own ~/.codex is not "
    "changed.\n"
    "# Connect rewrites this file; edit your own config instead.\n";
const std::string_view HERMES_OWN_HOME_HEADER =
    "# Written by Velmora Connect for terminals it set up (HERMES_HOME). Your own Hermes home is "
    "not changed.\n"
    "# Connect rewrites this file; edit your own config instead.\n";

// Top-level keys copied from the user's config.toml into the separate one. model and
// model_provider are not listed, so the lines written for them are never duplicated.
const std::array<std::string_view, 14> CODEX_COPIED_SETTINGS = {"approval_policy",
                                                                "sandbox_mode",
                                                                "sandbox_workspace_write",
                                                                "model_reasoning_effort",
                                                                "model_reasoning_summary",
                                                                "model_verbosity",
                                                                "hide_agent_reasoning",
                                                                "show_raw_agent_reasoning",
                                                                "file_opener",
                                                                "tui",
                                                                "projects",
                                                                "features",
                                                                "tools",
                                                                "history"};

// Top-level YAML sections copied into the separate home, in this order rather than the user's.
// model is not listed, because its block is written separately.
const std::array<std::string_view, 25> HERMES_COPIED_SECTIONS = {
    "_config_version", "agent",          "terminal",
    "display",         "compression",    "memory",
    "skills",          "toolsets",       "platform_toolsets",
    "streaming",       "prompt_caching", "code_execution",
    "browser",         "checkpoints",    "security",
    "approvals",       "timeouts",       "tool_loop_guardrails",
    "tool_budget",     "privacy",        "human_delay",
    "worktree",        "attachments",    "sessions",
    "updates"};

namespace {

// Used as the value of model_provider and as the key the expected tables hold the provider under.
// It must equal the key that insert_provider_entry writes, or every expected-table comparison
// fails.
constexpr std::string_view PROVIDER_ID = "velmora";
constexpr std::string_view PROVIDER_NAME = "Velmora Connect";
constexpr std::string_view PROVIDERS_TABLE = "model_providers";
constexpr std::string_view NOT_A_TABLE = "model_providers in config.toml is not a table";
// The same text TomlDocument reports, used when the spliced result differs from the expected
// table.
constexpr std::string_view EDIT_CHANGED_MORE =
    "config.toml could not be edited without changing the rest of it";

IoError io_error(const std::error_code& ec) {
    return IoError::from_code(ec);
}

// A directory that already exists is not an error.
IoStatus create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(io_error(ec));
    return {};
}

// Path components with empty and "." parts (other than a leading ".") left out.
std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    if (path.starts_with('/'))
        parts.emplace_back("/");
    std::size_t pos = 0;
    bool first = true;
    while (pos <= path.size()) {
        const auto slash = path.find('/', pos);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && (part != "." || (first && !path.starts_with('/'))))
            parts.emplace_back(part);
        first = false;
        if (slash == std::string_view::npos)
            break;
        pos = slash + 1;
    }
    return parts;
}

std::string token_line(const ConnectParams& params) {
    // A dotenv line NAME=token, with the token unquoted.
    return fmt::format("{}={}\n", TOKEN_VAR, params.local_token);
}

// Same test as in toml_edit.cpp, but returning a bool.
bool section_table(const toml::node* node) {
    return node && node->is_table() && !node->as_table()->is_inline();
}

// The provider entries as a toml++ table, for the expected tables that written text is compared
// against.
toml::table provider_table_value(const ConnectParams& params) {
    toml::table table;
    for (auto& [key, value] : codex_provider_table(params))
        table.insert(key, value);
    return table;
}

bool flow_holds_secret(std::string_view line);

// The lines of one copied Hermes Agent section, less those holding secrets. Lines indented under
// a key named like a secret are its value too (a block scalar or a list) and are left out with
// it.
void append_without_secrets(std::string& out, std::string_view section) {
    // Set to a secret key's column while that key's indented value lines are being skipped. For
    // example, after "  api_key: |" at column 2, the line "    abc" is dropped, and "  name: x"
    // ends the skip.
    std::optional<std::size_t> skip_deeper_than;
    std::size_t pos = 0;
    while (pos < section.size()) {
        const auto lf = section.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? section.size() : lf + 1;
        const std::string_view line = section.substr(pos, end - pos);
        pos = end;
        if (skip_deeper_than) {
            const auto indent = line.find_first_not_of(" \t");
            const bool blank =
                indent == std::string_view::npos || line[indent] == '\n' || line[indent] == '\r';
            // Blank lines are dropped while skipping, even one that separates the value from the
            // next key.
            if (blank || indent > *skip_deeper_than)
                continue;
            skip_deeper_than.reset();
        }
        if (names_secret(line))
            skip_deeper_than = key_column(line);
        if (!is_secret_line(line) && !flow_holds_secret(line))
            out += line;
    }
}

// A flow mapping ("agent: {name: x, api_key: sk-1}") judged piece by piece, as if each of its
// pairs stood on a line of its own.
bool flow_holds_secret(std::string_view line) {
    // Only the text after the first colon is split, and only when it contains a flow bracket. The
    // cuts fall at each brace, bracket and comma. For example, "agent: {name: x, api_key: abc}" is
    // judged as " ", "name: x", " api_key: abc" and the empty tail.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view value = line.substr(colon + 1);
    if (value.find_first_of("{[") == std::string_view::npos)
        return false;
    while (!value.empty()) {
        const auto cut = value.find_first_of("{}[],");
        const std::string_view piece = value.substr(0, cut);
        if (is_secret_line(piece))
            return true;
        if (cut == std::string_view::npos)
            break;
        value.remove_prefix(cut + 1);
    }
    return false;
}

// Matches "NAME=x", "  export NAME = x" and similar. It does not match "NAMEX=1", because the
// first non-blank after the name must be '='. Comment lines never match.
bool is_token_assignment(std::string_view line) {
    const auto lead = line.find_first_not_of(" \t\r\n\f\v");
    if (lead == std::string_view::npos)
        return false;
    line.remove_prefix(lead);
    if (line.starts_with("export "))
        line.remove_prefix(std::string_view("export ").size());
    if (!line.starts_with(TOKEN_VAR))
        return false;
    line.remove_prefix(TOKEN_VAR.size());
    const auto eq = line.find_first_not_of(" \t");
    return eq != std::string_view::npos && line[eq] == '=';
}

// toml++'s own layout of the table, ending with a line feed.
std::string render_table(const toml::table& table) {
    std::ostringstream out;
    out << toml::toml_formatter{table};
    std::string text = out.str();
    if (!text.empty() && !text.ends_with('\n'))
        text += '\n';
    return text;
}

}  // namespace

// The PREV_VAR_PREFIX variable is tried before the plain one. An empty value, or one naming the
// separate home itself either as written or by components, is skipped, so a terminal already
// pointed at the separate home does not copy from itself. Callers fall back to a default when the
// result is empty.
std::optional<fs::path> user_tool_home(std::string_view var, const fs::path& own_home) {
    const std::string own = own_home.string();
    const auto own_parts = path_components(own);
    for (const std::string& name :
         {std::string(PREV_VAR_PREFIX) + std::string(var), std::string(var)}) {
        const char* value = std::getenv(name.c_str());
        if (!value || !*value)
            continue;
        const std::string_view candidate = value;
        if (candidate == own || path_components(candidate) == own_parts)
            continue;
        return fs::path(std::string(candidate));
    }
    return std::nullopt;
}

std::string hermes_model_block(const ConnectParams& params) {
    // key_env names the variable, not the token; the token itself is written only to .env.
    return fmt::format("model:\n  default: {}\n  provider: custom\n  base_url: {}\n  key_env: {}\n",
                       yaml_quote(params.model), yaml_quote(params.relay_url + "/v1"), TOKEN_VAR);
}

// Written in this order as text; base_url is the relay URL with /v1 added.
TomlEntries codex_provider_table(const ConnectParams& params) {
    return {{"name", std::string(PROVIDER_NAME)},
            {"base_url", params.relay_url + "/v1"},
            {"wire_api", "responses"},
            {"experimental_bearer_token", params.local_token}};
}

// An unparsable user config is treated as empty, so nothing is copied. The text path is used only
// when the user document is editable and the result parses to exactly the expected table.
// Otherwise the expected table is rendered by toml++, which drops comments and layout but keeps
// the values.
std::string codex_own_home_config(std::string_view user_config, const ConnectParams& params) {
    auto user = TomlDocument::parse(std::string(user_config));
    const toml::table empty;
    const toml::table& source = user ? user->table() : empty;

    // What the file must hold, built with toml++; the text below is checked against it.
    toml::table expected;
    expected.insert("model", params.model);
    expected.insert("model_provider", PROVIDER_ID);
    std::vector<std::string_view> copied;
    for (std::string_view key : CODEX_COPIED_SETTINGS) {
        const auto* node = source.get(key);
        // A features key that is not a section table is skipped, because toml_set_in_table would
        // refuse to add daemon_auto_start to it.
        if (!node || (key == "features" && !section_table(node)))
            continue;
        copied.push_back(key);
        node->visit([&](const auto& n) { expected.insert(key, n); });
    }
    toml::table providers;
    providers.insert(PROVIDER_ID, provider_table_value(params));
    expected.insert(PROVIDERS_TABLE, std::move(providers));
    if (!expected.get("features"))
        expected.insert("features", toml::table{});
    // Both paths force this flag to false, whether or not features was copied.
    expected.get("features")->as_table()->insert_or_assign("daemon_auto_start", false);

    // The copied settings keep their own text and comments.
    if (!user || user->editable()) {
        const TomlExtract extract = user ? toml_extract(*user, copied) : TomlExtract{};
        std::string text =
            fmt::format("{}model = {}\nmodel_provider = {}\n{}", CODEX_OWN_HOME_HEADER,
                        toml_quote(params.model), toml_quote(PROVIDER_ID), extract.root);
        if (!extract.sections.empty())
            text += "\n" + extract.sections;
        if (auto doc = TomlDocument::parse(std::move(text)); doc && doc->editable()) {
            // Each IoStatus converts to false on error, and && stops at the first failure. The
            // final comparison catches copied text that reads differently in its new place.
            if (insert_provider_entry(*doc, PROVIDERS_TABLE, codex_provider_table(params)) &&
                toml_set_in_table(*doc, "features", "daemon_auto_start", "false") &&
                doc->table() == expected) {
                return doc->text();
            }
        }
    }
    // Text that could not be copied as written: the values alone, in toml++'s layout.
    return fmt::format("{}{}", CODEX_OWN_HOME_HEADER, render_table(expected));
}

// The user's home comes from the environment or falls back to the default folder. The separate
// config.toml holds the token, so it is written as a secret file.
IoResult<EnvSpec> codex_own_home_env_spec(const Paths& paths, const ConnectParams& params) {
    const fs::path own = tool_own_home_dir(paths, "codex");
    const fs::path user = user_tool_home("CODEX_HOME", own).value_or(paths.home / ".codex");
    VC_TRY(create_dirs(own));
    const std::string user_config = VC_TRY(read_or_empty(user / "config.toml"));
    VC_TRY(write_secret_keep_mode(own / "config.toml", codex_own_home_config(user_config, params)));
    VC_TRY(copy_or_remove(user / "AGENTS.md", own / "AGENTS.md"));
    EnvSpec spec;
    spec.vars = {{"CODEX_HOME", utf8_lossy(own.string())}};
    spec.command = "codex";
    return spec;
}

IoResult<EnvSpec> hermes_own_home_env_spec(const Paths& paths, const ConnectParams& params) {
    const fs::path own = tool_own_home_dir(paths, "hermes");
    const fs::path user =
        user_tool_home("HERMES_HOME", own).value_or(hermes_default_home(paths.home));
    // Creating memories up front lets the seeding below copy into it.
    VC_TRY(create_dirs(own / "memories"));
    const std::string config = VC_TRY(read_or_empty(user / "config.yaml"));

    std::string out(HERMES_OWN_HOME_HEADER);
    for (std::string_view name : HERMES_COPIED_SECTIONS) {
        const auto range = find_yaml_section(config, name);
        if (!range)
            continue;
        append_without_secrets(
            out, std::string_view(config).substr(range->start, range->end - range->start));
        // Each copied section must end with a line feed so the next one starts on its own line.
        if (!out.ends_with('\n'))
            out += '\n';
    }
    out += hermes_model_block(params);
    VC_TRY(write_file_keep_mode(own / "config.yaml", out));
    VC_TRY(write_secret_keep_mode(own / ".env", token_line(params)));
    VC_TRY(copy_or_remove(user / "SOUL.md", own / "SOUL.md"));

    // Memories are seeded once and then belong to the separate home.
    for (const char* name : {"memories/MEMORY.md", "memories/USER.md"}) {
        std::error_code ec;
        // symlink_status makes an existing link, even a dangling one, count as present, so an
        // existing file is never overwritten.
        if (fs::exists(fs::symlink_status(own / name, ec)))
            continue;
        // Only regular files are seeded; a missing user file is skipped.
        if (!fs::is_regular_file(user / name, ec))
            continue;
        fs::copy_file(user / name, own / name, ec);
        if (ec)
            return std::unexpected(io_error(ec));
    }

    EnvSpec spec;
    spec.vars = {{"HERMES_HOME", utf8_lossy(own.string())}};
    spec.command = "hermes";
    return spec;
}

// A missing, empty or whitespace-only file starts from an empty object. Invalid JSON, or a top
// level that is not an object, is an error and the file is left untouched. Other keys are kept,
// but the file is written back in dump_pretty's layout. Secret mode is used because the token is
// stored.
IoStatus claude_edit_user_config(const Paths& paths, const ConnectParams& params) {
    const fs::path file = claude_settings_path(paths.home);
    const std::string text = VC_TRY(read_or_empty(file));
    json::Value doc = json::Value::object();
    if (!trim_white_space(text).empty()) {
        auto parsed = json::parse_strict(text);
        if (!parsed) {
            return std::unexpected(invalid_data(
                fmt::format("{} is not valid JSON: {}", file.string(), parsed.error())));
        }
        if (!parsed->is_object())
            return std::unexpected(invalid_data("settings.json is not a JSON object"));
        doc = std::move(*parsed);
    }
    // env is created only when missing, and an existing env that is not an object is refused
    // rather than replaced.
    if (!doc.contains("env"))
        doc["env"] = json::Value::object();
    json::Value& env = doc["env"];
    if (!env.is_object())
        return std::unexpected(invalid_data("settings.json \"env\" is not an object"));
    env["ANTHROPIC_BASE_URL"] = params.relay_url;
    env["ANTHROPIC_AUTH_TOKEN"] = params.local_token;
    env["ANTHROPIC_MODEL"] = params.model;
    env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = params.small_model;
    VC_TRY(create_parent_dirs(file));
    return write_secret_keep_mode(file, json::dump_pretty(doc) + "\n");
}

// The document is only edited in memory until every check has passed. Any failed splice or
// mismatch returns before the file is written.
IoStatus codex_edit_user_config(const Paths& paths, const ConnectParams& params) {
    const fs::path file = codex_user_config_path(paths.home);
    std::string text = VC_TRY(read_or_empty(file));
    auto doc = TomlDocument::parse(std::move(text));
    if (!doc) {
        return std::unexpected(
            invalid_data(fmt::format("{} is not valid TOML: {}", file.string(), doc.error())));
    }
    // Checked up front, so a model_providers value that is not a table gets its own error message.
    if (const auto* providers = doc->table().get(PROVIDERS_TABLE);
        providers && !section_table(providers)) {
        return std::unexpected(invalid_data(std::string(NOT_A_TABLE)));
    }

    // A copy of the user's table with only the three intended changes. After the splices, the
    // reparsed document must match it.
    toml::table expected = doc->table();
    expected.insert_or_assign("model", params.model);
    expected.insert_or_assign("model_provider", PROVIDER_ID);
    if (!expected.get(PROVIDERS_TABLE))
        expected.insert(PROVIDERS_TABLE, toml::table{});
    expected.get(PROVIDERS_TABLE)
        ->as_table()
        ->insert_or_assign(PROVIDER_ID, provider_table_value(params));

    VC_TRY(toml_set_keep_decor(*doc, "model", params.model));
    VC_TRY(toml_set_keep_decor(*doc, "model_provider", PROVIDER_ID));
    VC_TRY(insert_provider_entry(*doc, PROVIDERS_TABLE, codex_provider_table(params)));
    // The splices must have changed nothing but what they were for.
    if (doc->table() != expected)
        return std::unexpected(invalid_data(std::string(EDIT_CHANGED_MORE)));

    VC_TRY(create_parent_dirs(file));
    return write_secret_keep_mode(file, doc->text());
}

// The model section is replaced, or appended after a line feed. config.yaml is rewritten only when
// its text changed.
IoStatus hermes_edit_user_config(const Paths& paths, const ConnectParams& params) {
    const fs::path dir = hermes_default_home(paths.home);
    VC_TRY(create_dirs(dir));

    const fs::path config_file = dir / "config.yaml";
    const std::string config = VC_TRY(read_or_empty(config_file));
    const std::string block = hermes_model_block(params);
    std::string updated = config;
    if (const auto range = find_yaml_section(updated, "model")) {
        updated.replace(range->start, range->end - range->start, block);
    } else {
        if (!updated.empty() && !updated.ends_with('\n'))
            updated += '\n';
        updated += block;
    }
    if (updated != config) {
        VC_TRY(write_file_keep_mode(config_file, updated));
    }

    const fs::path env_file = dir / ".env";
    const std::string env = VC_TRY(read_or_empty(env_file));
    const std::string line = token_line(params);
    std::string out;
    bool replaced = false;
    std::size_t pos = 0;
    // Every line assigning the token variable is replaced, so duplicates each get the new value. A
    // replaced line ends with a line feed even if the old one had a carriage return or no line end
    // at all.
    while (pos < env.size()) {
        const auto lf = env.find('\n', pos);
        const std::size_t end = lf == std::string::npos ? env.size() : lf + 1;
        const std::string_view current = std::string_view(env).substr(pos, end - pos);
        if (is_token_assignment(current)) {
            out += line;
            replaced = true;
        } else {
            out += current;
        }
        pos = end;
    }
    // With no assignment found, the line is appended on a line of its own. The .env file is always
    // rewritten.
    if (!replaced) {
        if (!out.empty() && !out.ends_with('\n'))
            out += '\n';
        out += line;
    }
    return write_secret_keep_mode(env_file, out);
}

}  // namespace vc
