/*
 * Creates the tray icon and answers its events. The menu and icon handlers run on the main thread
 * and only show the window or spawn a task. The tasks take the App lock and either disconnect and
 * refresh the menu, or decide whether to quit from the relay's recent use.
 */
#include "tray_actions.hpp"

#include <utility>

#include "config.hpp"
#include "tray_menu.hpp"
#include "undo.hpp"

namespace vc {

namespace {

constexpr std::string_view STATE_CHANGED_EVENT = "state-changed";
constexpr std::string_view QUIT_REQUESTED_EVENT = "quit-requested";

}  // namespace

ShellStatus create_tray_icon(const AppHandle& app, const AppState& st) {
    TrayIconSpec spec;
    spec.id = std::string(TRAY_ID);
    spec.menu = build_tray_menu(st);
    auto icon = app.shell().default_window_icon();
    // Without a default window icon, no tray icon is requested from the shell.
    if (!icon)
        return std::unexpected(std::string("no app icon"));
    spec.icon = std::move(*icon);
    spec.tooltip = std::string(PRODUCT_NAME);
    // A left click is left to on_icon_event, which shows the main window.
    spec.menu_on_left_click = false;
    spec.on_menu_event = [app](std::string_view id) { handle_tray_menu_event(app, id); };
    spec.on_icon_event = [app](const TrayIconEvent& e) { handle_tray_icon_event(app, e); };
    return app.shell().create_tray_icon(std::move(spec));
}

void handle_tray_menu_event(const AppHandle& app, std::string_view item_id) {
    if (item_id == "open")
        app.shell().show_main_window();
    else if (item_id == "disconnect")
        app.runtime().spawn(tray_disconnect_task(app));
    else if (item_id == "quit")
        app.runtime().spawn(tray_quit_task(app));
}

void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
        event.button_state == TrayIconEvent::ButtonState::up)
        app.shell().show_main_window();
}

asio::awaitable<void> tray_disconnect_task(AppHandle app) {
    auto rec = app.app();
    auto st = co_await rec->inner.lock();
    // A failed undo or save ends here with no refresh and no event; with no connection the call
    // succeeds, so the menu is still rebuilt and the event still sent.
    if (!disconnect_and_save(*st))
        co_return;
    co_await refresh_tray(app, *st);
    app.shell().emit(STATE_CHANGED_EVENT, nullptr);
}

asio::awaitable<void> tray_quit_task(AppHandle app) {
    bool recent = false;
    {
        auto rec = app.app();
        auto st = co_await rec->inner.lock();
        recent = relay_recently_used(*st, app.unix_now());
    }
    if (!recent) {
        app.shell().exit(0);
        co_return;
    }
    app.shell().show_main_window();
    app.shell().emit(QUIT_REQUESTED_EVENT, nullptr);
}

}  // namespace vc
