#pragma once
// Taking back what the application set up: disconnect, complete removal and unlink.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "command_call.hpp"

namespace vc {

// unlink's answer when everything local is done but the service did not confirm.
inline constexpr std::string_view OFFLINE_UNLINK = "offline_unlink";

using UndoResult = std::expected<void, std::string>;

// Both expect the caller to hold the App lock. On an error the stored connection is back in
// State. A disconnect whose save fails sets the connection up again; after remove_all's
// failed save it stays cleared in memory.
UndoResult disconnect_and_save(AppState& st);
UndoResult remove_all_and_save(AppState& st);

asio::awaitable<CommandResult> disconnect(AppHandle app);
asio::awaitable<CommandResult> remove_all(AppHandle app);
asio::awaitable<CommandResult> unlink(AppHandle app);

}  // namespace vc
