#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the main loop, the window "main" with the page
// served from the compiled-in asset table, the page's script bridge, the tray icon (a
// StatusNotifierItem with a dbusmenu menu), the URL opener and the way out.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_context.hpp"
#include "command_call.hpp"
#include "shell.hpp"
#include "window_event.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenu GtkMenu;
typedef struct _WebKitWebView WebKitWebView;

namespace vc {

class GtkShell final : public Shell {
public:
    struct Handlers {
        // Every event of every window, on the main thread.
        std::function<void(std::string_view label, WindowEvent&)> on_window_event;
        // Every application command the page calls, on the main thread; false when no command
        // has the name (the shell then answers the page itself).
        std::function<bool(CommandCall)> on_command;
        // The page in the window finished loading (its URI).
        std::function<void(std::string_view uri)> on_page_loaded;
    };

    // Opens the display; the error when there is none. Call on the thread that runs the loop.
    static std::expected<std::unique_ptr<GtkShell>, std::string> create(const AppContext& ctx);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void set_handlers(Handlers handlers);

    // Creates and shows the window of the context. Main thread.
    ShellStatus create_main_window();
    // Puts the web view into the window, gives it the keyboard focus and starts loading the
    // page; the error when the web view module cannot be loaded. Main thread.
    ShellStatus load_page();
    // Until released, a request to close the window is held, not delivered; released, a held
    // one is delivered then (and closes the window unless the handler prevents it). For the
    // time before the application is set up. Main thread.
    void hold_close_requests();
    void release_close_requests();

    // Runs the main loop until exit() is asked for; gives the exit code.
    int run();
    // Whether exit() was asked for, and with which code.
    std::optional<int> exit_requested() const;

    // For the shell's tests: the native window, its web view (once the page is loading) and
    // the menu the tray icon popped up when a host asked it to (none before).
    GtkWindow* native_window() const;
    WebKitWebView* web_view() const;
    GtkMenu* native_tray_menu(std::string_view tray_id) const;

    // Shell.
    boost::asio::awaitable<void> run_on_main(std::function<void()> fn) override;
    void emit(std::string_view event, const json::Value& payload) override;
    // Shows, unminimises and focuses the window, and gives the page the keys.
    void show_main_window() override;
    // Hides the window when a StatusNotifier host can show its tray icon, else minimises it.
    ShellStatus hide_main_window() override;
    std::optional<ShellIcon> default_window_icon() const override;
    ShellStatus create_tray_icon(TrayIconSpec spec) override;
    ShellStatus set_tray_menu(std::string_view tray_id, const TrayMenu& menu) override;
    ShellStatus open_url(std::string_view url) override;
    void exit(int code) override;

    struct Impl;

private:
    explicit GtkShell(const AppContext& ctx);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vc
