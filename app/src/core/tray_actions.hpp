#pragma once
// The tray icon itself: made by setup_app with the menu of tray_menu.hpp, the handlers of its
// menu and of its clicks, and the two tasks its menu starts.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "shell.hpp"

namespace vc {

// The tray icon "main", made on the main thread while setup_app runs; the error is the shell's,
// or "no app icon".
ShellStatus create_tray_icon(const AppHandle& app, const AppState& st);

// Main-thread handlers; they never take the App lock.
void handle_tray_menu_event(const AppHandle& app, std::string_view item_id);
// The shell calls it for each click on the icon, which only a left click's release answers.
void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Spawned by the menu handler.
asio::awaitable<void> tray_disconnect_task(AppHandle app);
asio::awaitable<void> tray_quit_task(AppHandle app);

}  // namespace vc
