#pragma once
// The GTK shell in the test's process with the real application core behind it: a temporary
// HOME, the stand-in service, a runtime, the shell and the application handle, with the
// window-event handler and the command dispatcher wired as the program wires them. For the
// shell's tests that run on an X display of their own (on-xvfb.sh) inside a session bus.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app_context.hpp"
#include "app_fixture.hpp"
#include "dev_service.hpp"
#include "gtk_shell.hpp"
#include "test_support.hpp"
#include "tray_host.hpp"
#include "window_events.hpp"

namespace vc::test {

class GtkAppTest : public ::testing::Test {
protected:
    GtkAppTest() {
        namespace fs = std::filesystem;
        home_ = root_.path() / "home";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("VELMORA_CONNECT_SITE", service_.base_url().c_str(), 1);
        ::setenv("VELMORA_CONNECT_API", service_.base_url().c_str(), 1);
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        ::setenv("GDK_GL", "disable", 1);
        rt_ = std::move(*Runtime::start(4, 2));
        auto shell = GtkShell::create(build_app_context());
        if (!shell)
            throw std::runtime_error(shell.error());
        shell_ = std::move(*shell);
        app_.emplace(*shell_, *rt_);
        shell_->set_handlers(GtkShell::Handlers{
            .on_window_event = [this](std::string_view label,
                                      WindowEvent& e) { handle_window_event(*app_, label, e); },
            .on_command =
                [this](CommandCall c) {
                    // Counted until answered, so teardown can wait for the page's last command.
                    ++commands_running_;
                    c.reply = [this, reply = std::move(c.reply)](CommandResult r) {
                        --commands_running_;
                        reply(std::move(r));
                    };
                    if (dispatch_(std::move(c)))
                        return true;
                    --commands_running_;
                    return false;
                },
            .on_page_loaded = [this](std::string_view uri) { loaded_uri_ = std::string(uri); },
        });
    }

    ~GtkAppTest() override {
        using namespace std::chrono_literals;
        // The page may still be sending commands (a snapshot after an event): none is taken
        // from now on, and those taken finish before the record goes.
        shell_->set_handlers({});
        // The bounds are against a hang only: a loaded machine may run the tasks late.
        pump_until([&] { return commands_running_.load() == 0; }, 120s);
        std::weak_ptr<App> app;
        if (app_->has_app())
            app = app_->app();
        app_->unmanage();
        pump_until([&] { return app.expired(); }, 120s);
        // Tasks go before the shell they might still call.
        rt_.reset();
        shell_.reset();
    }

    std::filesystem::path data_dir() const { return home_ / ".local/share/net.velmora.connect"; }

    // A linked install on a free port, optionally with a stored connection to Claude Code.
    void write_state(bool connected, const std::string& model = "claude-sonnet") {
        std::filesystem::create_directories(data_dir());
        json::Value v = json::Value::object();
        v["install_id"] = "00112233445566778899aabbccddeeff";
        v["local_token"] = TEST_TOKEN;
        v["relay_port"] = free_port();
        v["lang"] = nullptr;
        v["email_masked"] = "a***@example.com";
        v["connection"] = nullptr;
        if (connected) {
            v["connection"] = json::Value::object();
            v["connection"]["tool"] = "claude-code";
            v["connection"]["model"] = model;
            v["connection"]["small_model"] = "claude-haiku";
            v["connection"]["backup"] = nullptr;
        }
        write_file(data_dir() / "state.json", json::dump_pretty(v));
        write_file(data_dir() / "api-key", std::string(DEV_KEY));
    }

    bool window_visible() {
        GtkWindow* w = shell_->native_window();
        return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
    }

    std::uint16_t relay_port() {
        auto st = json::Value::parse(read_file(data_dir() / "state.json"));
        return st["relay_port"].get<std::uint16_t>();
    }

    TempDir root_;
    std::filesystem::path home_;
    DevService service_;
    std::unique_ptr<Runtime> rt_;
    std::unique_ptr<GtkShell> shell_;
    std::optional<AppHandle> app_;
    std::optional<std::string> loaded_uri_;
    std::atomic<int> commands_running_{0};
    // Where the page's commands go: straight to the dispatcher unless a test puts a gate there.
    std::function<bool(CommandCall)> dispatch_ = [this](CommandCall c) {
        return dispatch_command(*app_, std::move(c));
    };
};

}  // namespace vc::test
