#pragma once
// The application's persistent state and its file, state.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vc {

struct BackedUpFile {
    std::filesystem::path path;
    // The saved copy; none means the file did not exist before, so putting it back deletes it.
    std::optional<std::filesystem::path> backup;
};

struct Backup {
    std::string tool;
    std::vector<BackedUpFile> files;
};

struct Connection {
    std::string tool;
    std::string model;
    std::string small_model;
    std::optional<Backup> backup;
};

struct State {
    std::string install_id;
    std::string local_token;
    std::uint16_t relay_port = 0;
    std::optional<std::string> lang;
    std::optional<std::string> email_masked;
    std::optional<Connection> connection;
};

inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 47821;

Connection clone_connection(const Connection& c);

std::filesystem::path state_path(const std::filesystem::path& data_dir);

// The exact bytes save_state writes.
std::string state_to_json(const State& state);

// A backed-up path whose name is not UTF-8 cannot be recorded: it is an invalid-data error that
// names the folder (or file), and nothing is written.
IoStatus save_state(const State& state, const std::filesystem::path& data_dir);

// The strict reader; any failure is an invalid-data error (its text is shown nowhere).
IoResult<State> parse_state(std::string_view text);

// Reads state_path(data_dir) as UTF-8 text and parses it.
IoResult<State> load_state(const std::filesystem::path& data_dir);

}  // namespace vc
