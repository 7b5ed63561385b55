#pragma once
// The window's events and the second launch: closing is held back while a tool is connected or
// the application record is busy, and a later launch only brings the window to the front.

#include <string_view>

#include "app_state.hpp"
#include "launch_message.hpp"
#include "window_event.hpp"

namespace vc {

inline constexpr std::string_view CLOSE_REQUESTED_EVENT = "close-requested";

// Main thread. Never waits for the App lock: a lock held by anyone counts as busy.
void handle_window_event(const AppHandle& app, std::string_view window_label, WindowEvent& event);

// The guard's callback in the running instance, on a runtime thread: shows the window "main"
// and ignores what the launch said.
void on_second_instance(const AppHandle& app, const SecondLaunch& launch);

}  // namespace vc
