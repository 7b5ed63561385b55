#pragma once
// The setup hook: builds the App record once, on the main thread, when the shell's loop is
// ready and the window "main" exists.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "shellenv.hpp"
#include "state.hpp"

namespace vc {

// The three lower-case letters that open every local token.
inline constexpr std::string_view LOCAL_TOKEN_PREFIX = "vmc";

// Resolves the directories, detects the shells, reads the endpoints, loads or makes State,
// loads the key, starts the relay, builds the service client, re-applies a stored connection
// when the port or an old backup record calls for it, creates the tray icon, registers App and
// spawns the health monitor. The error is the failing step's text; nothing done before is
// undone.
std::expected<void, std::string> setup_app(const AppHandle& app);

// A new install: random id and token, the default relay port.
State fresh_state();

// bash, zsh and fish: the program in PATH (`path_var`, none when unset) or the fixed system
// directories, else the shell's start-up file or configuration directory under `home`.
ShellFlags detect_shells(const std::optional<std::string>& path_var,
                         const std::filesystem::path& home);

}  // namespace vc
