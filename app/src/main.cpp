// The program's entry: wires the application into the desktop shell and hands the main thread
// to the shell's loop.

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app_context.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "error.hpp"
#include "gtk_shell.hpp"
#include "runtime.hpp"
#include "setup.hpp"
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

// Runs fn once from the main loop at `priority`. Start-up work: what it cannot finish leaves
// no application to keep, so an exception ends the process.
void run_on_loop(gint priority, std::function<void()> fn) {
    g_idle_add_full(
        priority,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (const std::exception& e) {
                fatal(fmt::format("start-up failed: {}", e.what()));
            } catch (...) {
                fatal("start-up failed");
            }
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
    // 1. The compiled-in context.
    const AppContext ctx = build_context_on_own_thread();

    // 2. The single-instance guard comes first: a later launch only hands over, so it needs no
    // display and must not open one. Where the path in /tmp is taken by another user, the
    // user's runtime directory serves, so that the user's launches still find each other.
    auto guard = SingleInstanceGuard::acquire(single_instance_socket_path(APP_IDENTIFIER),
                                              current_launch(argc, argv),
                                              single_instance_fallback_path(APP_IDENTIFIER));
    if (guard.role() == SingleInstanceGuard::Role::handed_over) {
        if (!guard.reason().empty())
            g_debug("single instance: %s", guard.reason().c_str());
        leave(0);
    }
    if (guard.role() == SingleInstanceGuard::Role::unguarded)
        g_warning("single instance: %s", guard.reason().c_str());
    else if (!guard.reason().empty())
        g_debug("single instance: %s", guard.reason().c_str());

    // 3. The shell and the runtime. The desktop entry's name: the window's class and the
    // program name by which launchers and docks group the window under the entry's icon.
    g_set_prgname(std::string(APP_IDENTIFIER).c_str());
    g_set_application_name(std::string(ctx.package.product_name).c_str());
    // The page is drawn in software: without the DMA-BUF renderer no process keeps GPU buffers,
    // and GTK itself then needs no OpenGL, whose loading alone was most of its start.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("GDK_GL", "disable", FALSE);
    const std::string running = fmt::format("error while running {}", PRODUCT_NAME);
    const auto shell = VC_MUST(GtkShell::create(ctx), running);
    const auto runtime = VC_MUST(Runtime::start(), running);

    // 4. The application's handlers, in the shell's order: the second-launch callback, the
    // window events, the commands (which wait for the record until the setup hook has
    // returned).
    const AppHandle app(*shell, *runtime);
    guard.serve(
        *runtime,
        [app](SecondLaunch launch) {
            g_debug("second launch");
            on_second_instance(app, launch);
        },
        [](std::string_view fault) {
            g_warning("single instance: %.*s", static_cast<int>(fault.size()), fault.data());
        });
    auto commands = std::make_shared<CommandGate>(
        [app](CommandCall call) { return dispatch_command(app, logged(std::move(call))); });
    shell->set_handlers(GtkShell::Handlers{
        .on_window_event = [app](std::string_view label,
                                 WindowEvent& e) { handle_window_event(app, label, e); },
        .on_command = [commands](CommandCall call) { return commands->call(std::move(call)); },
        .on_page_loaded =
            [](std::string_view uri) {
                g_debug("page loaded: %.*s", static_cast<int>(uri.size()), uri.data());
            },
    });

    // 5. Once the loop runs: the window "main" with its page loading, and at the next pass of
    // the loop the setup hook, whether or not the window is on screen (a window started
    // minimised is never drawn); the web view's processes start meanwhile. Until the hook has
    // returned, the page's calls and a close of the window wait. The web view goes in before
    // the window is first shown: put into a window already on screen, its page took about half
    // a second longer to load.
    auto set_up = [app, commands, shell = shell.get()] {
        VC_MUST(setup_app(app), "Failed to setup app: error encountered during setup hook");
        g_debug("setup done");
        shell->release_close_requests();
        commands->open();
    };
    run_on_loop(G_PRIORITY_HIGH,
                [shell = shell.get(), set_up = std::move(set_up), running]() mutable {
                    shell->hold_close_requests();
                    VC_MUST(shell->create_main_window(), running);
                    g_debug("window main shown");
                    VC_MUST(shell->load_page(), running);
                    g_debug("page loading");
                    run_on_loop(G_PRIORITY_DEFAULT_IDLE, std::move(set_up));
                });

    leave(shell->run());
}

}  // namespace vc

int main(int argc, char** argv) {
    vc::app_main(argc, argv);
}
