#pragma once
// Everything the application core needs of the desktop: the main thread, events to the page,
// the window "main", the tray icon, the URL opener and the way out. The GTK backend implements
// it; the core's tests use a recording one. No toolkit type appears here.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"

namespace vc {

// A failure of the desktop, as the toolkit words it.
using ShellStatus = std::expected<void, std::string>;

// One entry of a tray menu: a plain item (id, text, enabled) or a separator. No shortcuts, no
// check marks.
struct TrayMenuItem {
    enum class Kind { item, separator };

    Kind kind = Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;

    bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenu {
    std::vector<TrayMenuItem> items;

    bool operator==(const TrayMenu&) const = default;
};

// An image as raw 8-bit RGBA pixels, row by row.
struct ShellIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// What the pointer did on the tray icon.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };

    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState button_state = ButtonState::up;
};

struct TrayIconSpec {
    std::string id;
    ShellIcon icon;
    std::string tooltip;
    TrayMenu menu;
    bool menu_on_left_click = false;
    // Called on the main thread with the chosen item's id.
    std::function<void(std::string_view item_id)> on_menu_event;
    // Called on the main thread.
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Runs fn on the main thread; the awaiting task resumes when it has run.
    virtual boost::asio::awaitable<void> run_on_main(std::function<void()> fn) = 0;

    // To every window; a failure to send is dropped.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;

    // Shows, unminimises and focuses the window "main"; failures ignored, no window is no-op.
    virtual void show_main_window() = 0;
    // Hides the window "main"; no window is success.
    virtual ShellStatus hide_main_window() = 0;

    // The application's default window icon, when it has one.
    virtual std::optional<ShellIcon> default_window_icon() const = 0;

    // Main thread only. Creates the tray icon, which lives as long as the shell; the menu's
    // native items are made here, so a failure to make one is this call's error.
    virtual ShellStatus create_tray_icon(TrayIconSpec spec) = 0;
    // Main thread only. Replaces the menu of the tray icon `tray_id`; an error when there is no
    // such icon or the menu cannot be made, and the old menu then stays.
    virtual ShellStatus set_tray_menu(std::string_view tray_id, const TrayMenu& menu) = 0;

    // Shows the URL in the default browser.
    virtual ShellStatus open_url(std::string_view url) = 0;

    // Asks the shell to end the application with `code` and returns; the process ends from the
    // main loop. Nothing of the application runs on the way out.
    virtual void exit(int code) = 0;
};

}  // namespace vc
