// The program's entry: wires the application into the desktop shell and hands the main thread
// to the shell's loop.

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_context.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "setup.hpp"
#include "shell/gtk_shell.hpp"
#include "single_instance.hpp"
#include "window_events.hpp"

namespace vc {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// Ends the process with `code` and runs nothing of its own on the way: the relay is not
// stopped and no file is restored.
[[noreturn]] void leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// What the program hands the shell before it is built, in the order the shell takes them: the
// single-instance guard's callback, then (the URL opener is the shell's own and takes no
// settings) the setup hook, the window-event handler and the command dispatcher.
struct ShellBuilder {
    std::function<void(const AppHandle&, const SecondLaunch&)> on_second_instance;
    std::function<std::expected<void, std::string>(const AppHandle&)> setup;
    std::function<void(const AppHandle&, std::string_view, WindowEvent&)> on_window_event;
    std::function<bool(const AppHandle&, CommandCall)> on_command;
};

AppContext build_context_on_own_thread() {
    struct Job {
        std::optional<AppContext> ctx;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->ctx = build_app_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    return std::move(*job.ctx);
}

// Runs fn once from the main loop, as soon as it is free.
void run_on_loop(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Settles the page's call and notes how it went (never what it carried).
CommandCall logged(CommandCall call) {
    g_debug("command %s", call.name.c_str());
    call.reply = [name = call.name, reply = std::move(call.reply)](CommandResult result) {
        g_debug("command %s %s", name.c_str(), result ? "answered" : "failed");
        reply(std::move(result));
    };
    return call;
}

}  // namespace

[[noreturn]] void app_main(int argc, char** argv) {
    // 1. The pieces, in the shell's order.
    ShellBuilder builder;
    builder.on_second_instance = on_second_instance;
    builder.setup = setup_app;
    builder.on_window_event = handle_window_event;
    builder.on_command = [](const AppHandle& app, CommandCall call) {
        return dispatch_command(app, logged(std::move(call)));
    };

    // 2. The compiled-in context.
    const AppContext ctx = build_context_on_own_thread();

    // 3. The application. The single-instance guard comes first: a later launch only hands
    // over, so it needs no display and must not open one.
    auto guard = SingleInstanceGuard::acquire(single_instance_socket_path(APP_IDENTIFIER),
                                              current_launch(argc, argv));
    if (guard.role() == SingleInstanceGuard::Role::handed_over)
        leave(0);
    if (guard.role() == SingleInstanceGuard::Role::unguarded)
        g_debug("single instance: %s", guard.reason().c_str());

    // The desktop entry's name: the window's class and the program name by which launchers
    // and docks group the window under the entry's icon.
    g_set_prgname(std::string(APP_IDENTIFIER).c_str());
    g_set_application_name(std::string(ctx.package.product_name).c_str());
    // The page is drawn in software: without the DMA-BUF renderer no process keeps GPU buffers,
    // and GTK itself then needs no OpenGL, whose loading alone was most of its start.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("GDK_GL", "disable", FALSE);
    auto shell = GtkShell::create(ctx);
    if (!shell)
        fatal(fmt::format("error while running {}: {}", PRODUCT_NAME, shell.error()));

    auto runtime = Runtime::start();
    if (!runtime)
        fatal(fmt::format("error while running {}: {}", PRODUCT_NAME, runtime.error().text()));
    const AppHandle app(**shell, **runtime);
    guard.serve(**runtime, [app, cb = builder.on_second_instance](SecondLaunch launch) {
        g_debug("second launch");
        cb(app, launch);
    });

    // The page's calls wait for the record until the setup hook has returned.
    auto commands = std::make_shared<CommandGate>(
        [app, cb = builder.on_command](CommandCall call) { return cb(app, std::move(call)); });
    (*shell)->set_handlers(GtkShell::Handlers{
        .on_window_event = [app, cb = builder.on_window_event](
                               std::string_view label, WindowEvent& e) { cb(app, label, e); },
        .on_command = [commands](CommandCall call) { return commands->call(std::move(call)); },
        .on_page_loaded =
            [](std::string_view uri) {
                g_debug("page loaded: %.*s", static_cast<int>(uri.size()), uri.data());
            },
    });

    // 4. Once the loop runs: the window "main" with its page loading, and once the window is
    // on screen and drawn, the setup hook; the web view's processes start meanwhile. The web
    // view goes in before the window is first shown: put into a window already on screen, its
    // page took about half a second longer to load.
    auto on_window_drawn = [app, setup = builder.setup, commands] {
        g_debug("window main mapped");
        if (auto done = setup(app); !done)
            fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}",
                              done.error()));
        g_debug("setup done");
        commands->open();
    };
    run_on_loop([shell = shell->get(), on_window_drawn = std::move(on_window_drawn)]() mutable {
        if (auto made = shell->create_main_window(std::move(on_window_drawn)); !made)
            fatal(fmt::format("error while running {}: {}", PRODUCT_NAME, made.error()));
        g_debug("window main shown");
        if (auto loading = shell->load_page(); !loading)
            fatal(fmt::format("error while running {}: {}", PRODUCT_NAME, loading.error()));
        g_debug("page loading");
    });

    leave((*shell)->run());
}

}  // namespace vc

int main(int argc, char** argv) {
    vc::app_main(argc, argv);
}
