// The GTK shell in this process, on an X display of its own (on-xvfb.sh): the window, the page
// from the asset table under its policy, the script bridge and its permission table, events,
// the tray menu's items (read and chosen over D-Bus, as a tray host does) and the window's close,
// with the real application core behind them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "gtk_app_test.hpp"
#include "page_script.hpp"
#include "setup.hpp"
#include "tray_actions.hpp"
#include "tray_host.hpp"

namespace vc::test {
namespace {

using namespace std::chrono_literals;

class ShellGtkTest : public GtkAppTest {
protected:
    // A tray host on the bus before the program starts, as on a desktop.
    ShellGtkTest() { host_.start_watcher(); }

    // The window, then the setup hook, as the program does; then waits for the page.
    void start(bool connected = false) {
        write_state(connected);
        ASSERT_TRUE(shell_->create_main_window());
        auto done = setup_app(*app_);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(host_.wait_for_registrations(1)) << "the tray icon did not register";
        auto loading = shell_->load_page();
        ASSERT_TRUE(loading) << loading.error();
        ASSERT_TRUE(pump_until([&] { return loaded_uri_.has_value(); })) << "page not loaded";
        ASSERT_EQ(*loaded_uri_, "velmora://localhost/index.html");
        // The page's first snapshot has been drawn.
        ASSERT_TRUE(pump_until(
            [&] { return js("return document.querySelector('#app *') !== null").json == "true"; }));
    }

    // Runs `body` as an async function in the page and gives its value as JSON.
    ScriptResult js(const std::string& body) { return run_page_script(shell_->web_view(), body); }

    json::Value js_value(const std::string& body) {
        return page_script_value(shell_->web_view(), body);
    }

    // A bridge call from the page: {"ok": value} or {"error": text}.
    json::Value invoke(const std::string& command, const std::string& args = "{}") {
        return js_value("return window.__VELMORA__.invoke(" + json::dump_compact(command) + ", " +
                        args +
                        ").then(v => ({ok: v === undefined ? null : v}), "
                        "e => ({error: e}));");
    }

    // The tray menu's items as (label, sensitive), separators as "-", as the host shows them.
    std::vector<std::pair<std::string, bool>> tray_items() { return host_.menu_items(); }

    // Chooses the tray item with that label, as the tray host does.
    void choose(const std::string& label) { ASSERT_TRUE(host_.click(label)) << label; }

    TrayHost host_;
};

TEST_F(ShellGtkTest, WindowMainIsCentredAt480By760AndKeepsItsMinimum) {
    start();
    GtkWindow* w = shell_->native_window();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w), "Velmora Connect");
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    EXPECT_EQ(width, 480);
    EXPECT_EQ(height, 760);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
    EXPECT_EQ(x, (1024 - 480) / 2);
    EXPECT_EQ(y, (768 - 760) / 2);

    gtk_window_resize(w, 200, 200);
    pump_for(300ms);
    gtk_window_get_size(w, &width, &height);
    EXPECT_EQ(width, 380);
    EXPECT_EQ(height, 560);

    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_NE(icons, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(GDK_PIXBUF(icons->data)));
    g_list_free(icons);
}

TEST_F(ShellGtkTest, PageComesFromTheAssetTableUnderItsPolicy) {
    start();
    EXPECT_EQ(js_value("return document.title"), "Velmora Connect");
    // i18n.js and logos.js ran before app.js, and theme.js in the head.
    EXPECT_EQ(js_value("return typeof STRINGS + ' ' + typeof LOGOS"), "object object");
    // The fonts came from the table.
    EXPECT_EQ(js_value("await document.fonts.ready; return [...document.fonts].some(f => "
                       "f.status === 'loaded')"),
              true);
    // A script the policy does not list is not run, and the page opens no connections: the
    // policy itself says no.
    EXPECT_EQ(js_value("window.__violated = [];"
                       "document.addEventListener('securitypolicyviolation', "
                       "  e => window.__violated.push(e.effectiveDirective));"
                       "const s = document.createElement('script');"
                       "s.textContent = 'window.__inline = 1'; document.head.appendChild(s);"
                       "const fetched = await fetch('velmora://localhost/app.js').then("
                       "  () => 'fetched', () => 'refused');"
                       "await new Promise(r => setTimeout(r, 100));"
                       "return [window.__inline === undefined, fetched, window.__violated]"),
              json::Value::parse(R"([true, "refused", ["script-src-elem", "connect-src"]])"));
}

TEST_F(ShellGtkTest, BridgeAnswersTheApplicationsCommands) {
    start();
    const auto snap = invoke("get_snapshot");
    ASSERT_TRUE(snap.contains("ok")) << snap.dump();
    EXPECT_EQ(snap["ok"]["linked"], true);
    EXPECT_EQ(invoke("set_lang", R"({"lang": "en"})"), json::Value::parse(R"({"ok": null})"));
    EXPECT_EQ(invoke("open_site", R"({"path": "dashboard"})")["error"], "invalid path");
    EXPECT_TRUE(invoke("set_lang", "{}")["error"].get<std::string>().find("lang") !=
                std::string::npos);
    EXPECT_EQ(invoke("no_such_command")["error"], "command no_such_command not found");
    EXPECT_EQ(invoke("hide_window"), json::Value::parse(R"({"ok": null})"));
    EXPECT_TRUE(pump_until([&] { return !window_visible(); }));
}

TEST_F(ShellGtkTest, ShellCommandsOutsideThePermissionTableAreRefused) {
    start();
    const std::pair<const char*, const char*> refused[] = {
        {"plugin:opener|open_url", "opener.open_url not allowed on window \"main\""},
        {"plugin:window|close", "window.close not allowed on window \"main\""},
        {"plugin:event|emit", "event.emit not allowed on window \"main\""},
        {"plugin:", ". not allowed on window \"main\""},
    };
    for (const auto& [command, text] : refused)
        EXPECT_EQ(invoke(command, R"({"url": "https://example.com"})")["error"], text) << command;
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event": "bad name!", "handler": 1})")["error"],
              "invalid event name `bad name!`");
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event": "x", "handler": 0})")["error"],
              "invalid event handler id");
}

TEST_F(ShellGtkTest, EventsReachTheirListenersUntilTheyStopListening) {
    start();
    EXPECT_EQ(js_value("window.__got = [];"
                       "window.__stop = await window.__VELMORA__.listen('test-event', "
                       "e => window.__got.push([e.event, e.payload]));"
                       "return typeof window.__stop"),
              "function");
    shell_->emit("test-event", json::Value::parse(R"({"a": [1, "\u2028"]})"));
    shell_->emit("other-event", 1);
    ASSERT_TRUE(pump_until([&] { return js_value("return window.__got.length") == 1; }));
    EXPECT_EQ(js_value("return window.__got"),
              json::Value::parse(R"([["test-event", {"a": [1, "\u2028"]}]])"));

    // From a runtime thread too.
    rt_->spawn([](GtkShell* s) -> asio::awaitable<void> {
        s->emit("test-event", nullptr);
        co_return;
    }(shell_.get()));
    ASSERT_TRUE(pump_until([&] { return js_value("return window.__got.length") == 2; }));

    js_value("await window.__stop(); return null");
    shell_->emit("test-event", 3);
    pump_for(200ms);
    EXPECT_EQ(js_value("return window.__got.length"), 2);
}

TEST_F(ShellGtkTest, TrayMenuShowsTheStateAndItsItemsAct) {
    start();
    using Items = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(tray_items(), (Items{{"باز کردن Velmora Connect", true},
                                   {"وصل نیست", false},
                                   {"-", false},
                                   {"خروج", true}}));

    ASSERT_TRUE(shell_->hide_main_window());
    ASSERT_TRUE(pump_until([&] { return !window_visible(); }));
    choose("باز کردن Velmora Connect");
    EXPECT_TRUE(pump_until([&] { return window_visible(); }));

    // An id that is no item does nothing.
    handle_tray_menu_event(*app_, "status");
    handle_tray_menu_event(*app_, "nope");
    pump_for(200ms);
    EXPECT_FALSE(shell_->exit_requested());

    // The language follows set_lang.
    invoke("set_lang", R"({"lang": "en"})");
    ASSERT_TRUE(pump_until([&] { return tray_items().front().first == "Open Velmora Connect"; }));
    EXPECT_EQ(tray_items(), (Items{{"Open Velmora Connect", true},
                                   {"Not connected", false},
                                   {"-", false},
                                   {"Quit", true}}));

    // Nothing relayed lately: quit ends the application with 0.
    choose("Quit");
    ASSERT_TRUE(pump_until([&] { return shell_->exit_requested().has_value(); }));
    EXPECT_EQ(*shell_->exit_requested(), 0);
}

TEST_F(ShellGtkTest, TrayDisconnectClearsTheConnectionAndTellsThePage) {
    start(true);
    ASSERT_EQ(tray_items().size(), 5u);
    EXPECT_EQ(tray_items()[1],
              (std::pair<std::string, bool>{"Claude Code · claude-sonnet", false}));
    js_value(
        "window.__changed = 0; await window.__VELMORA__.listen('state-changed', "
        "() => window.__changed++); return null");
    choose("قطع اتصال");
    ASSERT_TRUE(pump_until([&] { return tray_items().size() == 4u; }));
    EXPECT_EQ(tray_items()[1].first, "وصل نیست");
    ASSERT_TRUE(pump_until([&] { return js_value("return window.__changed") == 1; }));
    const auto saved = json::Value::parse(read_file(data_dir() / "state.json"));
    EXPECT_TRUE(saved["connection"].is_null());
    EXPECT_FALSE(shell_->exit_requested());
}

TEST_F(ShellGtkTest, TrayQuitSoonAfterARelayedRequestAsksThePageInstead) {
    start();
    const auto reply = local_request(relay_port(), "GET", "/v1/models",
                                     {{"authorization", "Bearer " + std::string(TEST_TOKEN)}});
    EXPECT_EQ(reply.status, 200u);
    js_value(
        "window.__quit = 0; await window.__VELMORA__.listen('quit-requested', "
        "() => window.__quit++); return null");
    ASSERT_TRUE(shell_->hide_main_window());
    ASSERT_TRUE(pump_until([&] { return !window_visible(); }));

    choose("خروج");
    ASSERT_TRUE(pump_until([&] { return js_value("return window.__quit") == 1; }));
    EXPECT_TRUE(window_visible());
    EXPECT_FALSE(shell_->exit_requested());
    // The page answers with its quit warning.
    EXPECT_TRUE(pump_until(
        [&] { return js_value("return !document.getElementById('modal').hidden") == true; }));
}

TEST_F(ShellGtkTest, ClosingWhileConnectedIsHeldBackAndThePageAsks) {
    start(true);
    GtkWindow* w = shell_->native_window();
    gtk_window_close(w);
    ASSERT_TRUE(pump_until(
        [&] { return js_value("return !document.getElementById('modal').hidden") == true; }));
    EXPECT_NE(shell_->native_window(), nullptr);
    EXPECT_TRUE(window_visible());
    EXPECT_FALSE(shell_->exit_requested());
}

TEST_F(ShellGtkTest, ClosingWithNothingConnectedEndsTheApplication) {
    start();
    gtk_window_close(shell_->native_window());
    ASSERT_TRUE(pump_until([&] { return shell_->native_window() == nullptr; }));
    ASSERT_TRUE(shell_->exit_requested());
    EXPECT_EQ(*shell_->exit_requested(), 0);
    // Events after the window has gone are dropped.
    shell_->emit("state-changed", nullptr);
    shell_->show_main_window();
    pump_for(100ms);
}

TEST_F(ShellGtkTest, RunOnMainRunsThereAndResumesTheTask) {
    start();
    std::atomic<bool> on_main{false}, resumed{false};
    const auto main_id = std::this_thread::get_id();
    rt_->spawn([](GtkShell* s, std::thread::id main_id, std::atomic<bool>* on_main,
                  std::atomic<bool>* resumed) -> asio::awaitable<void> {
        std::function<void()> fn = [on_main, main_id] {
            on_main->store(std::this_thread::get_id() == main_id);
        };
        co_await s->run_on_main(std::move(fn));
        resumed->store(std::this_thread::get_id() != main_id);
    }(shell_.get(), main_id, &on_main, &resumed));
    ASSERT_TRUE(pump_until([&] { return resumed.load(); }));
    EXPECT_TRUE(on_main.load());
}

TEST_F(ShellGtkTest, OpenerOpensWebPagesOnly) {
    start();
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", ""}) {
        auto r = shell_->open_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with("not a web address")) << r.error();
    }
    // With no browser registered in the test's session the launch itself fails.
    auto r = shell_->open_url("https://example.invalid/device?code=x");
    if (!r) {
        EXPECT_FALSE(r.error().starts_with("not a web address")) << r.error();
    }
}

// Before the setup hook has returned, as the program wires it: the page's calls wait in the
// command gate and a close of the window is held by the shell.
class ShellGtkBeforeSetupTest : public ShellGtkTest {
protected:
    ShellGtkBeforeSetupTest() {
        dispatch_ = [gate = gate_](CommandCall c) { return gate->call(std::move(c)); };
    }

    // The window with its page loaded, the hook not yet run.
    void open_window(bool connected = false) {
        write_state(connected);
        shell_->hold_close_requests();
        ASSERT_TRUE(shell_->create_main_window());
        ASSERT_TRUE(shell_->load_page());
        ASSERT_TRUE(pump_until([&] { return loaded_uri_.has_value(); })) << "page not loaded";
    }

    void set_up() {
        auto done = setup_app(*app_);
        ASSERT_TRUE(done) << done.error();
        shell_->release_close_requests();
        gate_->open();
    }

    bool modal_shown() { return js_value("return !document.getElementById('modal').hidden"); }

    std::shared_ptr<CommandGate> gate_ = std::make_shared<CommandGate>(
        [this](CommandCall c) { return dispatch_command(*app_, std::move(c)); });
};

TEST_F(ShellGtkBeforeSetupTest, HeldCallsAreAnsweredInTheOrderSent) {
    open_window();
    // Sent before setup, alternating, the last one Persian.
    constexpr int CALLS = 40;
    EXPECT_EQ(js_value("window.__answered = [];"
                       "for (let i = 0; i < " +
                       std::to_string(CALLS) +
                       "; i++)"
                       "  window.__VELMORA__.invoke('set_lang', {lang: i % 2 ? 'fa' : 'en'})"
                       "    .then(() => window.__answered.push(i), e => window.__answered.push(e));"
                       "return window.__answered.length"),
              0);
    pump_for(200ms);
    EXPECT_EQ(js_value("return window.__answered.length"), 0);

    set_up();
    ASSERT_TRUE(pump_until([&] { return js_value("return window.__answered.length") == CALLS; }));
    json::Value in_order = json::Value::array();
    for (int i = 0; i < CALLS; ++i)
        in_order.push_back(i);
    EXPECT_EQ(js_value("return window.__answered"), in_order);
    EXPECT_EQ(json::Value::parse(read_file(data_dir() / "state.json"))["lang"], "fa");
    // Once drained, calls go through at once.
    EXPECT_EQ(invoke("set_lang", R"({"lang": "en"})"), json::Value::parse(R"({"ok": null})"));
}

TEST_F(ShellGtkBeforeSetupTest, ACloseBeforeSetupIsHeldThenLetThroughWithNothingConnected) {
    open_window();
    gtk_window_close(shell_->native_window());
    pump_for(300ms);
    EXPECT_NE(shell_->native_window(), nullptr);
    EXPECT_FALSE(shell_->exit_requested());
    EXPECT_FALSE(modal_shown());

    // Handled now: the window closes, unless the health monitor that setup has just started
    // holds the lock at that moment, which counts as busy and has the page ask instead.
    set_up();
    EXPECT_TRUE(pump_until([&] { return shell_->native_window() == nullptr || modal_shown(); }));
    if (shell_->native_window() == nullptr)
        EXPECT_EQ(shell_->exit_requested(), std::optional<int>(0));
    else
        EXPECT_FALSE(shell_->exit_requested());
}

TEST_F(ShellGtkBeforeSetupTest, ACloseBeforeSetupIsHeldThenAskedAboutWhileConnected) {
    open_window(true);
    gtk_window_close(shell_->native_window());
    pump_for(300ms);
    EXPECT_FALSE(modal_shown());

    set_up();
    EXPECT_TRUE(pump_until([&] { return modal_shown(); }));
    EXPECT_NE(shell_->native_window(), nullptr);
    EXPECT_FALSE(shell_->exit_requested());
}

TEST_F(ShellGtkTest, EscapeAnswersTheCloseDialogBeforeAnyClick) {
    start(true);
    gtk_window_close(shell_->native_window());
    ASSERT_TRUE(pump_until(
        [&] { return js_value("return !document.getElementById('modal').hidden") == true; }));
    // Keys as the keyboard sends them, to the window nobody has clicked into.
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    EXPECT_TRUE(pump_until(
        [&] { return js_value("return document.getElementById('modal').hidden") == true; }));
    EXPECT_FALSE(shell_->exit_requested());
}

}  // namespace
}  // namespace vc::test
