#pragma once
// What the GTK shell's files share: GObject ownership, the main thread, and the parts of the
// shell's state (page, tray).

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk_shell.hpp"
#include "gtk_webview.hpp"

namespace vc::gtk_detail {

// One owned reference to a GObject.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (a floating one is sunk first).
    static Ref adopt(T* p) {
        Ref r;
        if (p != nullptr && g_object_is_floating(p))
            g_object_ref_sink(p);
        r.p_ = p;
        return r;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_ != nullptr)
            g_object_unref(p_);
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// The thread that opened the display and runs the loop.
void mark_main_thread();
bool is_main_thread();
// Runs fn on the main thread: at once when already there, else from the main loop.
void run_on_main_thread(std::function<void()> fn);

// The text of a GError, which it clears.
std::string take_error(GError*& error);

// A GdkPixbuf of raw 8-bit RGBA pixels.
Ref<GdkPixbuf> pixbuf_from_icon(const ShellIcon& icon);

// The page in the window: the asset scheme it is served from, the script bridge and its
// permission table, and the page's event listeners. The web view itself is the module's.
class Page {
public:
    // Loads the web view module and makes the view; the error when the module cannot be used.
    static std::expected<std::unique_ptr<Page>, std::string> create(const AppContext& ctx,
                                                                    std::string window_label);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    GtkWidget* widget() const;
    void load();
    // The view is being destroyed with its window; nothing reaches it afterwards.
    void detach();

    void set_on_command(std::function<bool(CommandCall)> fn) { on_command_ = std::move(fn); }
    void set_on_loaded(std::function<void(std::string_view)> fn) { on_loaded_ = std::move(fn); }

    // Main thread: to every handler the page registered for the event.
    void emit(std::string_view event, const json::Value& payload);

private:
    Page(const AppContext& ctx, std::string window_label);

    std::optional<SchemeReply> serve(std::string_view uri) const;
    void handle_message(const std::string& text, const std::string& page_uri,
                        std::function<void(std::string)> reply);
    std::expected<json::Value, std::string> shell_command(std::string_view plugin,
                                                          std::string_view command,
                                                          const json::Value& args);

    const AppContext& ctx_;
    std::string label_;
    std::unique_ptr<WebView> view_;
    std::function<bool(CommandCall)> on_command_;
    std::function<void(std::string_view)> on_loaded_;
    // Handler ids the page registered, by event name; cleared when a new page is committed.
    std::map<std::string, std::vector<std::int64_t>, std::less<>> listeners_;
};

// The tray icons, by id: StatusNotifierItems on the session bus (gtk_tray.cpp).
class Trays {
public:
    Trays();
    ~Trays();
    ShellStatus create(TrayIconSpec spec, std::string_view package_name);
    ShellStatus set_menu(std::string_view id, const TrayMenu& menu);
    // The menu the icon last popped up itself, when a host asked it to.
    GtkMenu* popup_menu(std::string_view id) const;
    // Calls fn on the main thread with whether a StatusNotifier host is registered with the
    // watcher now (false without a watcher or a bus); never after this is destroyed.
    void when_host_known(std::function<void(bool)> fn);

    struct Icon;

private:
    std::vector<std::unique_ptr<Icon>> icons_;
    Ref<GCancellable> cancel_;
};

}  // namespace vc::gtk_detail

namespace vc {

struct GtkShell::Impl {
    explicit Impl(AppContext c) : ctx(std::move(c)) {}

    const AppContext ctx;
    Handlers handlers;
    GtkWidget* window = nullptr;  // the window "main"; null once destroyed
    std::unique_ptr<gtk_detail::Page> page;
    gtk_detail::Trays trays;
    GMainLoop* loop = nullptr;
    std::optional<int> exit_code;
    bool holding_close = false;
    bool close_held = false;
    // Counts the show, hide and quit requests on the main thread: a hide's late answer from the
    // tray watcher applies only while no later request has come.
    std::uint64_t window_requests = 0;
};

}  // namespace vc
