#pragma once
// The tray icon's menu: its items and texts in Persian and English, how it is built from
// AppState and rebuilt after a change. The icon and its handlers are in tray_actions.hpp.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace vc {

inline constexpr std::string_view TRAY_ID = "main";

// English only when `lang` is exactly "en"; Persian otherwise, none included.
bool uses_english(const State& state);

// "<tool name> · <model>" while connected (the stored tool id when no adapter has it), else
// "Not connected" in the menu's language.
std::string tray_status_text(const State& state);

// open, status (disabled), disconnect (only while connected), separator, quit.
TrayMenu build_tray_menu(const AppState& st);

// Rebuilds the tray menu from `st` on the main thread and waits for it. The caller holds the
// App lock. Every failure is ignored and the old menu stays.
asio::awaitable<void> refresh_tray(AppHandle app, const AppState& st);

}  // namespace vc
