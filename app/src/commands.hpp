#pragma once
// The page's commands and their dispatcher. A call is a command name and an argument
// object; its outcome is a JSON value (the page's promise resolves) or an error text (it is
// rejected with that text).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "json.hpp"

namespace vc {

using CommandResult = std::expected<json::Value, std::string>;
// Resolves or rejects the page's promise; called exactly once, from any thread (an argument
// error is answered at once, on the main thread, inside dispatch_command).
using CommandReply = std::function<void(CommandResult)>;

struct CommandCall {
    std::string name;
    json::Value args;  // the page's argument object; null stands for none
    CommandReply reply;
};

// A text argument longer than this is refused with the other argument errors.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 4096;
// A terminal that used the relay this recently makes quitting ask first.
inline constexpr std::uint64_t RECENT_USE_SECS = 1800;

inline constexpr std::string_view INVALID_PATH = "invalid path";
inline constexpr std::string_view UNKNOWN_TOOL = "unknown tool";
inline constexpr std::string_view NOT_LINKED = "not linked";

// Runs on the main thread and never blocks: matches the name in table order, reads the text
// arguments (a missing one, one that is not a string or one that is too long is answered with
// an error at once) and spawns the command. False when no command has the name; the call is
// then dropped and the shell answers it.
bool dispatch_command(const AppHandle& app, CommandCall call);

// The commands, each one task. The three that take things away are in undo.hpp.
asio::awaitable<CommandResult> get_snapshot(AppHandle app);
asio::awaitable<CommandResult> set_lang(AppHandle app, std::string lang);
asio::awaitable<CommandResult> open_site(AppHandle app, std::string path);
asio::awaitable<CommandResult> link_start(AppHandle app);
asio::awaitable<CommandResult> link_cancel(AppHandle app);
asio::awaitable<CommandResult> list_models(AppHandle app, std::string tool);
asio::awaitable<CommandResult> connect_tool(AppHandle app, std::string tool, std::string model);
asio::awaitable<CommandResult> quit_info(AppHandle app);
asio::awaitable<CommandResult> quit(AppHandle app);
asio::awaitable<CommandResult> hide_window(AppHandle app);

// Whether a request passed the relay's token check less than RECENT_USE_SECS before `now`
// (whole Unix seconds). Called with the App lock held.
bool relay_recently_used(const AppState& st, std::uint64_t now);

}  // namespace vc
