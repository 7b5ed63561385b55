#pragma once
// The page's commands and their dispatcher; a call and its outcome are the shell's bridge types
// (command_call.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "command_call.hpp"
#include "json.hpp"

namespace vc {

// A text argument longer than this is refused with the other argument errors.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 4096;

inline constexpr std::string_view INVALID_PATH = "invalid path";
inline constexpr std::string_view UNKNOWN_TOOL = "unknown tool";
inline constexpr std::string_view NOT_LINKED = "not linked";

// Runs on the main thread and never blocks: matches the name in table order, reads the text
// arguments (a missing one, one that is not a string or one that is too long is answered with
// an error at once) and spawns the command. False when no command has the name; the call is
// then dropped and the shell answers it.
bool dispatch_command(const AppHandle& app, CommandCall call);

// Whether a command has this name (exactly).
bool is_command(std::string_view name);

// The page loads while the setup hook runs, so a call may come before the record exists: it
// waits here, and once setup_app has returned the held calls go to the dispatcher in the order
// they came, each once the one before has been answered (dispatched together they would race
// for the lock); calls that come meanwhile queue behind them. Calls come on the main thread;
// answers may come on any.
class CommandGate {
public:
    explicit CommandGate(std::function<bool(CommandCall)> dispatch);

    // Dispatches the call, or holds it while the gate is shut or the held calls drain. False
    // when no command has the name, as dispatch_command.
    bool call(CommandCall call);
    // Lets the held calls through one after another, then every later one at once.
    void open();

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
};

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

}  // namespace vc
