#pragma once
// The window's events and the second launch: closing is held back while a tool is connected or
// the application record is busy, and a later launch only brings the window to the front.

#include <string_view>

#include "app_state.hpp"
#include "single_instance.hpp"

namespace vc {

inline constexpr std::string_view CLOSE_REQUESTED_EVENT = "close-requested";

// One event of a window, as the shell delivers it on the main thread.
class WindowEvent {
public:
    enum class Kind { close_requested, focused, unfocused, destroyed };

    explicit WindowEvent(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // Close requests only: the window stays open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    bool close_prevented_ = false;
};

// Main thread. Never waits for the App lock: a lock held by anyone counts as busy.
void handle_window_event(const AppHandle& app, std::string_view window_label, WindowEvent& event);

// The guard's callback in the running instance, on a runtime thread: shows the window "main"
// and ignores what the launch said.
void on_second_instance(const AppHandle& app, const SecondLaunch& launch);

}  // namespace vc
