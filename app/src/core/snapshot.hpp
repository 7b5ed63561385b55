#pragma once
// The one JSON view of the system the page draws every screen from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "health.hpp"
#include "json.hpp"
#include "keystore.hpp"
#include "paths.hpp"

namespace vc {

struct ToolInfo {
    std::string id;
    std::string name;
    std::string command;
    bool installed = false;
};

struct ConnInfo {
    std::string tool;
    std::string tool_name;
    std::string command;
    std::string model;
    // Always false: no tool gets a home of its own on this platform; the page still reads it.
    bool own_home = false;
    std::vector<std::string> conflicts;
};

struct Snapshot {
    std::optional<std::string> lang;
    bool linked = false;
    std::optional<std::string> email;
    std::optional<KeyLocation> stored_in;
    std::vector<ToolInfo> tools;
    std::optional<ConnInfo> connection;
    std::optional<Health> health;
    std::uint32_t failures = 0;
    std::uint16_t relay_port = 0;
    bool installed = false;
};

// Made afresh from AppState (the caller holds the App lock) and the disk; never fails: a
// question the file system cannot answer counts as not found.
Snapshot build_snapshot(const AppState& st);

json::Value snapshot_to_json(const Snapshot& s);
// Compact JSON, members in the order of the records above: the text the bridge sends for a
// snapshot reply, kept as the one writer the tests compare whole snapshots by.
std::string serialize_snapshot(const Snapshot& s);

// The directories searched for a tool's program, in order: PATH (`path_var`, none when unset),
// the fixed directories under home, Homebrew, /usr/local/bin, every .nvm Node version's bin,
// npm in the data directory.
std::vector<std::filesystem::path> tool_search_dirs(const Paths& paths,
                                                    const std::optional<std::string>& path_var);

}  // namespace vc
