/*
 * Builds the page's snapshot from AppState and the file system, then turns it into JSON.
 * build_snapshot computes the tool search directories once and shares them across every adapter's
 * installed check. It copies the account, connection and health fields from AppState, then asks
 * the shell setup and each adapter whether anything was left on disk. snapshot_to_json maps each
 * Snapshot member to a key, writing null for absent optionals, and serialize_snapshot dumps that
 * object compactly.
 */
#include "snapshot.hpp"

#include <system_error>

#include "adapter.hpp"
#include "env.hpp"
#include "shellenv.hpp"

namespace vc {

namespace {

// The error_code overload turns an unreadable or missing path into false instead of throwing; a
// symlink is judged by its target.
bool regular_file_followed(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// Installed when the adapter's command is found in any search directory, else when any of its
// extra binaries exists as a regular file.
bool tool_installed(const ToolAdapter& adapter, const Paths& paths,
                    const std::vector<std::filesystem::path>& dirs) {
    if (find_in_dirs(dirs, {std::string(adapter.command())}))
        return true;
    for (const auto& p : adapter.extra_binaries(paths)) {
        if (regular_file_followed(p))
            return true;
    }
    return false;
}

// Stops at the first hit: the shell setup is asked first, then each adapter, in list order, for
// leftovers.
bool anything_installed(const Paths& paths, const std::vector<AdapterPtr>& adapters) {
    if (shell_setup_present(paths))
        return true;
    for (const auto& a : adapters) {
        if (a->has_leftovers(paths))
            return true;
    }
    return false;
}

json::Value optional_text(const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value key_location_json(const std::optional<KeyLocation>& where) {
    if (!where)
        return nullptr;
    // Any location other than keychain is reported as "file".
    return *where == KeyLocation::keychain ? "keychain" : "file";
}

}  // namespace

std::vector<std::filesystem::path> tool_search_dirs(const Paths& paths,
                                                    const std::optional<std::string>& path_var) {
    std::vector<std::filesystem::path> dirs;
    if (path_var)
        dirs = split_path_var(*path_var);
    for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin"})
        dirs.push_back(paths.home / sub);
    dirs.emplace_back("/opt/homebrew/bin");
    dirs.emplace_back("/usr/local/bin");

    // Listing order, unsorted; an entry that cannot be read is skipped.
    std::error_code ec;
    std::filesystem::directory_iterator it(paths.home / ".nvm/versions/node", ec);
    // A missing .nvm directory sets ec at construction, so the loop adds nothing; otherwise each
    // entry adds its bin, e.g. an entry v20 gives .nvm/versions/node/v20/bin.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec))
        dirs.push_back(it->path() / "bin");

    if (paths.data_dir)
        dirs.push_back(*paths.data_dir / "npm");
    return dirs;
}

Snapshot build_snapshot(const AppState& st) {
    const auto dirs = tool_search_dirs(st.paths, read_path_var());

    Snapshot s;
    s.lang = st.state.lang;
    // True whenever a key is loaded, whatever stored_in says.
    s.linked = st.api_key.has_value();
    s.email = st.state.email_masked;
    s.stored_in = st.stored_in;

    const auto adapters = all_adapters();
    for (const auto& a : adapters) {
        s.tools.push_back(ToolInfo{std::string(a->id()), std::string(a->name()),
                                   std::string(a->command()), tool_installed(*a, st.paths, dirs)});
    }

    // A connection whose tool id no adapter knows is left out, so the JSON shows null although
    // State still holds it.
    if (const auto& conn = st.state.connection) {
        if (auto adapter = adapter_by_id(conn->tool)) {
            s.connection = ConnInfo{conn->tool,
                                    std::string(adapter->name()),
                                    std::string(adapter->command()),
                                    conn->model,
                                    false,
                                    adapter->conflicts(st.paths)};
        }
    }

    if (st.health)
        s.health = clone_health(*st.health);
    s.failures = st.failures;
    s.relay_port = st.relay.port;
    s.installed = anything_installed(st.paths, adapters);
    return s;
}

// Every key is always written: absent optionals become null rather than being omitted.
json::Value snapshot_to_json(const Snapshot& s) {
    json::Value out = json::Value::object();
    out["lang"] = optional_text(s.lang);
    out["linked"] = s.linked;
    out["email"] = optional_text(s.email);
    out["stored_in"] = key_location_json(s.stored_in);

    json::Value tools = json::Value::array();
    for (const auto& t : s.tools) {
        json::Value tool = json::Value::object();
        tool["id"] = t.id;
        tool["name"] = t.name;
        tool["command"] = t.command;
        tool["installed"] = t.installed;
        tools.push_back(std::move(tool));
    }
    out["tools"] = std::move(tools);

    if (s.connection) {
        const auto& c = *s.connection;
        json::Value conn = json::Value::object();
        conn["tool"] = c.tool;
        conn["tool_name"] = c.tool_name;
        conn["command"] = c.command;
        conn["model"] = c.model;
        conn["own_home"] = c.own_home;
        conn["conflicts"] = c.conflicts;
        out["connection"] = std::move(conn);
    } else {
        out["connection"] = nullptr;
    }

    serialize_health_field(out, s.health);
    out["failures"] = s.failures;
    out["relay_port"] = s.relay_port;
    out["installed"] = s.installed;
    return out;
}

std::string serialize_snapshot(const Snapshot& s) {
    return json::dump_compact(snapshot_to_json(s));
}

}  // namespace vc
