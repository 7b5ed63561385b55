#include "gtk_shell.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gtk_boundary.hpp"
#include "gtk_impl.hpp"

namespace vc {

namespace asio = boost::asio;

namespace gtk_detail {

namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
    at_boundary("main-thread work", [data] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void mark_main_thread() {
    main_thread_id.store(std::this_thread::get_id());
}

bool is_main_thread() {
    return main_thread_id.load() == std::this_thread::get_id();
}

void run_on_main_thread(std::function<void()> fn) {
    if (is_main_thread()) {
        fn();
        return;
    }
    // An idle source of the default context always runs on the loop's thread; invoking the
    // context directly could run fn on a caller that happens to acquire it.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}

std::string take_error(GError*& error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

Ref<GdkPixbuf> pixbuf_from_icon(const ShellIcon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pix =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return Ref<GdkPixbuf>::adopt(pix);
}

}  // namespace gtk_detail

namespace {

using gtk_detail::Ref;

using gtk_detail::at_boundary;

void deliver(GtkShell::Impl& impl, WindowEvent& event) {
    if (impl.handlers.on_window_event)
        impl.handlers.on_window_event(impl.ctx.window.label, event);
}

// A close request the handler lets through destroys the window, as GTK's own would.
void close_if_allowed(GtkShell::Impl& impl) {
    WindowEvent event(WindowEvent::Kind::close_requested);
    deliver(impl, event);
    if (!event.close_prevented() && impl.window != nullptr)
        gtk_widget_destroy(impl.window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& impl = *static_cast<GtkShell::Impl*>(data);
    // Until the application is set up, a close waits for it.
    if (impl.holding_close) {
        impl.close_held = true;
        return TRUE;
    }
    WindowEvent event(WindowEvent::Kind::close_requested);
    // A handler that breaks keeps the window: closing it could end the application unasked.
    if (!at_boundary("window close", [&] { deliver(impl, event); }))
        return TRUE;
    return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    at_boundary("window focus", [data] {
        WindowEvent event(WindowEvent::Kind::focused);
        deliver(*static_cast<GtkShell::Impl*>(data), event);
    });
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    at_boundary("window focus", [data] {
        WindowEvent event(WindowEvent::Kind::unfocused);
        deliver(*static_cast<GtkShell::Impl*>(data), event);
    });
    return FALSE;
}

gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_map), nullptr);
    g_debug("window main mapped");
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& impl = *static_cast<GtkShell::Impl*>(data);
    impl.window = nullptr;
    if (impl.page)
        impl.page->detach();
    at_boundary("window destroyed", [&] {
        WindowEvent event(WindowEvent::Kind::destroyed);
        deliver(impl, event);
    });
    // The application's only window is gone: it ends the way the shell ends it.
    if (!impl.exit_code)
        impl.exit_code = 0;
    if (impl.loop != nullptr)
        g_main_loop_quit(impl.loop);
}

// The web view takes the keys from the start, so a dialog can be answered without a click.
void focus_page(GtkShell::Impl& impl) {
    if (impl.page && impl.window != nullptr)
        gtk_widget_grab_focus(impl.page->widget());
}

}  // namespace

GtkShell::GtkShell(const AppContext& ctx) : impl_(std::make_unique<Impl>(ctx)) {}

GtkShell::~GtkShell() {
    if (impl_->window != nullptr)
        gtk_widget_destroy(impl_->window);
    if (impl_->loop != nullptr)
        g_main_loop_unref(impl_->loop);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(const AppContext& ctx) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(
            fmt::format("failed to open display `{}`", display != nullptr ? display : ""));
    }
    gtk_detail::mark_main_thread();
    // The window's class is the identifier, as the program name is: the desktop entry's
    // StartupWMClass.
    gdk_set_program_class(std::string(ctx.package.identifier).c_str());
    std::unique_ptr<GtkShell> shell(new GtkShell(ctx));
    shell->impl_->loop = g_main_loop_new(nullptr, FALSE);
    auto icon = gtk_detail::pixbuf_from_icon(ctx.default_window_icon);
    gtk_window_set_default_icon(icon.get());
    return shell;
}

void GtkShell::set_handlers(Handlers handlers) {
    impl_->handlers = std::move(handlers);
    if (impl_->page) {
        impl_->page->set_on_command(impl_->handlers.on_command);
        impl_->page->set_on_loaded(impl_->handlers.on_page_loaded);
    }
}

ShellStatus GtkShell::create_main_window() {
    Impl& impl = *impl_;
    const WindowConfig& cfg = impl.ctx.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(cfg.title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    GdkGeometry geometry{};
    geometry.min_width = cfg.min_width;
    geometry.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (cfg.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &impl);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &impl);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), &impl);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &impl);
    g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);
    impl.window = window;
    gtk_widget_show(window);
    return {};
}

ShellStatus GtkShell::load_page() {
    Impl& impl = *impl_;
    if (impl.window == nullptr || impl.page)
        return {};
    auto page = gtk_detail::Page::create(impl.ctx, std::string(impl.ctx.window.label));
    if (!page)
        return std::unexpected(page.error());
    impl.page = std::move(*page);
    impl.page->set_on_command(impl.handlers.on_command);
    impl.page->set_on_loaded(impl.handlers.on_page_loaded);
    gtk_container_add(GTK_CONTAINER(impl.window), impl.page->widget());
    impl.page->load();
    gtk_widget_show(impl.page->widget());
    focus_page(impl);
    // On screen now, even while the setup hook that comes next keeps the loop busy.
    gdk_display_flush(gtk_widget_get_display(impl.window));
    return {};
}

void GtkShell::hold_close_requests() {
    impl_->holding_close = true;
}

void GtkShell::release_close_requests() {
    Impl& impl = *impl_;
    impl.holding_close = false;
    if (std::exchange(impl.close_held, false) && impl.window != nullptr)
        close_if_allowed(impl);
}

int GtkShell::run() {
    if (!impl_->exit_code)
        g_main_loop_run(impl_->loop);
    return impl_->exit_code.value_or(0);
}

std::optional<int> GtkShell::exit_requested() const {
    return impl_->exit_code;
}

GtkWindow* GtkShell::native_window() const {
    return impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr;
}

WebKitWebView* GtkShell::web_view() const {
    // The module's widget is a WebKitWebView.
    return impl_->page ? reinterpret_cast<WebKitWebView*>(impl_->page->widget()) : nullptr;
}

GtkMenu* GtkShell::native_tray_menu(std::string_view tray_id) const {
    return impl_->trays.popup_menu(tray_id);
}

asio::awaitable<void> GtkShell::run_on_main(std::function<void()> fn) {
    if (gtk_detail::is_main_thread()) {
        fn();
        co_return;
    }
    auto initiate = [fn = std::move(fn)](auto handler) mutable {
        // The handler goes back to its own executor once fn has run on the main thread, with
        // what fn threw, so that the awaiting task goes on either way.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        gtk_detail::run_on_main_thread([fn = std::move(fn), shared] {
            std::exception_ptr error;
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, error] { (*shared)(error); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
}

void GtkShell::emit(std::string_view event, const json::Value& payload) {
    gtk_detail::run_on_main_thread([impl = impl_.get(), event = std::string(event), payload] {
        if (impl->page)
            impl->page->emit(event, payload);
    });
}

void GtkShell::show_main_window() {
    gtk_detail::run_on_main_thread([impl = impl_.get()] {
        ++impl->window_requests;
        if (impl->window == nullptr)
            return;
        GtkWindow* w = GTK_WINDOW(impl->window);
        gtk_widget_show(impl->window);
        gtk_window_deiconify(w);
        gtk_window_present(w);
        focus_page(*impl);
    });
}

ShellStatus GtkShell::hide_main_window() {
    gtk_detail::run_on_main_thread([impl = impl_.get()] {
        // Hidden, only a tray icon a host shows can bring the window back; without a host it
        // is minimised instead. The answer may come after a later show, which then stands.
        const auto request = ++impl->window_requests;
        impl->trays.when_host_known([impl, request](bool host) {
            if (impl->window == nullptr || impl->window_requests != request)
                return;
            if (host)
                gtk_widget_hide(impl->window);
            else
                gtk_window_iconify(GTK_WINDOW(impl->window));
        });
    });
    return {};
}

std::optional<ShellIcon> GtkShell::default_window_icon() const {
    if (impl_->ctx.default_window_icon.rgba.empty())
        return std::nullopt;
    return impl_->ctx.default_window_icon;
}

ShellStatus GtkShell::create_tray_icon(TrayIconSpec spec) {
    return impl_->trays.create(std::move(spec), impl_->ctx.package.package_name);
}

ShellStatus GtkShell::set_tray_menu(std::string_view tray_id, const TrayMenu& menu) {
    return impl_->trays.set_menu(tray_id, menu);
}

ShellStatus GtkShell::open_url(std::string_view url) {
    const std::string text(url);
    // Only web pages: the addresses come from the service, and a default handler of any other
    // scheme would be a program chosen by whoever wrote the reply.
    char* scheme = g_uri_parse_scheme(text.c_str());
    const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "https") == 0 ||
                                           g_ascii_strcasecmp(scheme, "http") == 0);
    g_free(scheme);
    if (!web)
        return std::unexpected(fmt::format("not a web address: {}", text));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
        return std::unexpected(gtk_detail::take_error(error));
    return {};
}

void GtkShell::exit(int code) {
    gtk_detail::run_on_main_thread([impl = impl_.get(), code] {
        ++impl->window_requests;
        if (!impl->exit_code)
            impl->exit_code = code;
        if (impl->loop != nullptr)
            g_main_loop_quit(impl->loop);
    });
}

}  // namespace vc
