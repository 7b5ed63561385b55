#pragma once
// Shell start-up wiring: marked blocks in rc files, the fish start-up file, env.sh / env.fish,
// backups of user files and their restoration.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "paths.hpp"
#include "state.hpp"

namespace vc {

struct ShellFlags {
    bool bash = false;
    bool zsh = false;
    bool fish = false;
};

// http://127.0.0.1:<port>, the relay base URL without "/v1".
std::string relay_base_url(std::uint16_t port);

struct SetupContext {
    Paths paths;
    std::string relay_url;  // without "/v1"
    std::string local_token;
    ShellFlags shells;
};

struct EnvSpec {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> wrapper_args;  // empty: no wrapper function
    std::string command;
};

struct BlockSpec {
    std::string indent;
    std::size_t insert_at = 0;
    std::string body;
};

// Byte range [start, end) of a marked block in a text.
struct BlockRange {
    std::size_t start = 0;
    std::size_t end = 0;
};

inline constexpr std::string_view BLOCK_START_MARKER = ">>> velmora-connect >>>";
inline constexpr std::string_view BLOCK_END_MARKER = "<<< velmora-connect <<<";
inline constexpr std::string_view BACKUP_INFIX = ".velmora-connect-backup-";

// Fixed file contents.
extern const std::string_view SHELL_BLOCK_BODY;  // 337 bytes
extern const std::string_view FISH_CONF_TEXT;    // 170 bytes
extern const std::string_view ENV_FILE_HEADER;   // 172 bytes
extern const std::vector<std::string_view> GUARD_VARS;
inline constexpr std::string_view TOKEN_VAR = "VELMORA_CONNECT_TOKEN";

std::optional<BlockRange> find_marked_block(std::string_view text);
bool has_marked_block(std::string_view text);
std::optional<std::string> strip_marked_block(std::string_view text);
std::string render_marked_block(std::string_view text, std::size_t at, std::string_view indent,
                                std::string_view body);
BlockSpec shell_block_spec(std::size_t text_len);

// Adds or refreshes the marked block in one file. `spec_for` is given the text without its block
// when one is there (then only indent and body are used and the block stays where it was), or
// the whole text otherwise (then a backup is taken first when the file exists). The file is
// written only when its text changes.
using BlockSpecFn = std::function<IoResult<BlockSpec>(std::string_view text)>;
IoStatus upsert_marked_block(const std::filesystem::path& file, const BlockSpecFn& spec_for);

// Copies an existing file to backup_path_for(file, utc_stamp(now)); returns the backup's path.
IoResult<std::filesystem::path> backup_file(const std::filesystem::path& file);

std::filesystem::path backup_path_for(const std::filesystem::path& file, std::string_view stamp);
IoResult<std::string> read_or_empty(const std::filesystem::path& path);
bool mentions_bashrc(const std::filesystem::path& path);

std::string sh_quote(std::string_view text);
std::string fish_quote(std::string_view text);
std::string indent_line(std::string_view indent, std::string_view line);
std::string fish_unset_line(std::string_view name);

// The two environment files' contents.
std::string render_env_sh(const std::optional<EnvSpec>& spec, std::string_view token);
std::string render_env_fish(const std::optional<EnvSpec>& spec, std::string_view token);

IoStatus install_shell_setup(const SetupContext& ctx, const std::optional<EnvSpec>& spec);
IoStatus undo_connection(const SetupContext& ctx, const Connection& connection);
IoStatus restore_backups(const std::vector<BackedUpFile>& files);
bool shell_setup_present(const Paths& paths);
IoStatus write_env_files(const std::filesystem::path& home, const std::optional<EnvSpec>& spec,
                         std::string_view token);
IoStatus remove_block_from_file(const std::filesystem::path& path);
IoStatus remove_file_if_exists(const std::filesystem::path& path);
std::vector<std::filesystem::path> rc_candidates(const Paths& paths);
std::filesystem::path app_config_dir(const std::filesystem::path& home);
std::filesystem::path fish_conf_path(const std::filesystem::path& home);

}  // namespace vc
