/*
 * Chooses Persian or English texts from State's language, builds the tray menu items from
 * AppState, and pushes a rebuilt menu to the shell on the main thread through refresh_tray.
 */
#include "tray_menu.hpp"

#include <utility>

#include <fmt/format.h>

#include "adapter.hpp"

namespace vc {

namespace {

struct MenuTexts {
    std::string_view open;
    std::string_view not_connected;
    std::string_view disconnect;
    std::string_view quit;
};

// The initializers follow MenuTexts' member order: open, not connected, disconnect, quit.
constexpr MenuTexts PERSIAN = {"باز کردن Velmora Connect", "وصل نیست", "قطع اتصال", "خروج"};
constexpr MenuTexts ENGLISH = {"Open Velmora Connect", "Not connected", "Disconnect", "Quit"};

const MenuTexts& texts_for(const State& state) {
    return uses_english(state) ? ENGLISH : PERSIAN;
}

TrayMenuItem item(std::string_view id, std::string text, bool enabled) {
    return TrayMenuItem{TrayMenuItem::Kind::item, std::string(id), std::move(text), enabled};
}

}  // namespace

bool uses_english(const State& state) {
    return state.lang && *state.lang == "en";
}

std::string tray_status_text(const State& state) {
    const auto& conn = state.connection;
    if (!conn)
        return std::string(texts_for(state).not_connected);
    auto adapter = adapter_by_id(conn->tool);
    // For example, a stored tool id "x" with no adapter and model "m" gives "x · m".
    const std::string name = adapter ? std::string(adapter->name()) : conn->tool;
    return fmt::format("{} \u00b7 {}", name, conn->model);
}

TrayMenu build_tray_menu(const AppState& st) {
    const auto& texts = texts_for(st.state);
    TrayMenu menu;
    menu.items.push_back(item("open", std::string(texts.open), true));
    menu.items.push_back(item("status", tray_status_text(st.state), false));
    if (st.state.connection)
        menu.items.push_back(item("disconnect", std::string(texts.disconnect), true));
    // A separator carries no id or text.
    menu.items.push_back(TrayMenuItem{TrayMenuItem::Kind::separator, {}, {}, true});
    menu.items.push_back(item("quit", std::string(texts.quit), true));
    return menu;
}

asio::awaitable<void> refresh_tray(AppHandle app, const AppState& st) {
    Shell& shell = app.shell();
    // The menu is built now, while the caller holds the lock, and moved into the closure; the
    // shell's result is discarded.
    std::function<void()> replace = [&shell, menu = build_tray_menu(st)] {
        (void)shell.set_tray_menu(TRAY_ID, menu);
    };
    // Suspends until the main thread has run the replacement.
    co_await shell.run_on_main(std::move(replace));
}

}  // namespace vc
