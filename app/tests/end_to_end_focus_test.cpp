// The page's keyboard focus in WebKitGTK itself: the GTK shell and the real core in this
// process, on an X display of its own (on-xvfb.sh), driven by real key presses and clicks
// (xdotool), the page read back by script. The ring shows where the keys moved the focus, never
// where script put it on its own, and never under the sticky header.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtk_app_test.hpp"
#include "page_script.hpp"
#include "setup.hpp"
#include "tray_host.hpp"

namespace vc::test {
namespace {

using namespace std::chrono_literals;

// What the page reads of its focused element: tag, data-act (or id), whether it matches
// :focus-visible, and its top and the header's bottom in the viewport.
const std::string FOCUS_INFO =
    "const el = document.activeElement;"
    "return {tag: el.tagName, act: el.dataset?.act ?? el.id ?? null,"
    "  heading: el === document.querySelector('#app h1'), ring: el.matches(':focus-visible'),"
    "  top: el.getBoundingClientRect().top,"
    "  header: document.querySelector('.top').getBoundingClientRect().bottom};";

class EndToEndFocusTest : public GtkAppTest {
protected:
    // The window, then the setup hook, as the program does; then waits for the first view.
    // `linked` false: no key stored, the welcome view.
    void start(bool linked, bool connected) {
        write_state(connected);
        if (!linked)
            std::filesystem::remove(data_dir() / "api-key");
        ASSERT_TRUE(shell_->create_main_window());
        auto done = setup_app(*app_);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(shell_->load_page());
        ASSERT_TRUE(pump_until([&] { return loaded_uri_.has_value(); })) << "page not loaded";
        ASSERT_TRUE(pump_until([&] { return focus()["heading"] == true; }))
            << "the first view's heading has no focus";
        window_ = x_window();
        ASSERT_FALSE(window_.empty());
    }

    json::Value js_value(const std::string& body) {
        return page_script_value(shell_->web_view(), body);
    }

    json::Value focus() { return js_value(FOCUS_INFO); }

    // Waits until the focus is on the element with that data-act (or id); gives what it reads.
    json::Value focus_reaches(const std::string& act) {
        json::Value f;
        pump_until([&] { return (f = focus())["act"] == act; }, 10s);
        return f;
    }

    // The X window of the shell's window.
    static std::string x_window() {
        std::string out;
        pump_until(
            [&] {
                FILE* p = ::popen(
                    "xdotool search --onlyvisible --name '^Velmora Connect$' 2>/dev/null", "r");
                char buf[64] = {};
                out.assign(buf, p != nullptr ? std::fread(buf, 1, sizeof buf - 1, p) : 0);
                if (p != nullptr)
                    ::pclose(p);
                return !out.empty();
            },
            10s);
        return out.substr(0, out.find('\n'));
    }

    // Keys as the keyboard sends them (xdotool's names: Tab, shift+Tab, Return).
    void keys(const std::string& names) {
        ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window_ +
                               " && xdotool key --delay 80 " + names + " >/dev/null 2>&1")
                                  .c_str()),
                  0)
            << names;
    }

    // A click of the first mouse button in the middle of the page's element `selector`.
    void click(const std::string& selector) {
        const auto at =
            js_value("const r = document.querySelector(" + json::dump_compact(selector) +
                     ").getBoundingClientRect();"
                     "return [Math.round(r.left + r.width / 2), "
                     "Math.round(r.top + r.height / 2)];");
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(GTK_WIDGET(shell_->web_view()),
                                         GTK_WIDGET(shell_->native_window()), at[0].get<int>(),
                                         at[1].get<int>(), &x, &y);
        ASSERT_EQ(std::system(("xdotool mousemove --window " + window_ + " " + std::to_string(x) +
                               " " + std::to_string(y) + " click 1 >/dev/null 2>&1")
                                  .c_str()),
                  0)
            << selector;
    }

    bool modal_shown() { return js_value("return !document.getElementById('modal').hidden"); }

    // The view's heading has the focus, and no ring.
    void expect_heading_without_ring() {
        const auto f = focus();
        EXPECT_EQ(f["heading"], true) << f.dump();
        EXPECT_EQ(f["ring"], false) << f.dump();
    }

    // Tab, Tab, Shift+Tab and Shift+Tab in the open dialog reach `moves` in turn, each with the
    // ring; the last wraps round where the browser's own Shift+Tab would leave the dialog.
    void expect_ring_where_tab_moves(const std::vector<std::string>& moves) {
        ASSERT_TRUE(pump_until([&] { return modal_shown(); }, 10s));
        const char* presses[] = {"Tab", "Tab", "shift+Tab", "shift+Tab"};
        for (std::size_t i = 0; i < moves.size(); ++i) {
            keys(presses[i]);
            const auto f = focus_reaches(moves[i]);
            EXPECT_EQ(f["act"], moves[i]) << presses[i] << " " << f.dump();
            EXPECT_EQ(f["ring"], true) << presses[i] << " " << f.dump();
        }
    }

    std::string window_;
};

TEST_F(EndToEndFocusTest, TheToolsAtStartFocusTheirHeadingWithoutARing) {
    start(true, false);
    expect_heading_without_ring();
}

TEST_F(EndToEndFocusTest, ARestartIntoTheConnectedViewFocusesItsHeadingWithoutARing) {
    start(true, true);
    expect_heading_without_ring();
}

TEST_F(EndToEndFocusTest, TheLinkedEventFocusesTheToolsHeadingWithoutARing) {
    // The stand-in approves at the first poll.
    service_.control(R"({"device_interval": 1, "poll": ["linked"]})");
    start(false, false);
    // From the welcome view's heading to its link button.
    keys("Tab Return");
    ASSERT_TRUE(pump_until(
        [&] { return js_value("return view") == "tool" && focus()["heading"] == true; }, 20s))
        << focus().dump();
    expect_heading_without_ring();
}

TEST_F(EndToEndFocusTest, TabInTheUnlinkDialogOpenedByAClickShowsTheRing) {
    start(true, true);
    click("[data-act=\"unlink\"]");
    ASSERT_TRUE(pump_until([&] { return focus()["act"] == "unlink-yes"; }, 10s));
    expect_ring_where_tab_moves({"modal-cancel", "unlink-yes", "modal-cancel", "unlink-yes"});
}

TEST_F(EndToEndFocusTest, TabInTheUnlinkDialogOpenedByTheKeysShowsTheRing) {
    start(true, true);
    // From the heading back to the account bar's unlink button.
    keys("shift+Tab Return");
    ASSERT_TRUE(pump_until([&] { return focus()["act"] == "unlink-yes"; }, 10s));
    expect_ring_where_tab_moves({"modal-cancel", "unlink-yes", "modal-cancel", "unlink-yes"});
}

TEST_F(EndToEndFocusTest, TabInTheQuitWarningOpenedByAClickShowsTheRing) {
    start(true, true);
    // A relayed request just now: quitting asks first.
    const auto reply = local_request(relay_port(), "GET", "/v1/models",
                                     {{"authorization", "Bearer " + std::string(TEST_TOKEN)}});
    ASSERT_EQ(reply.status, 200u);
    // Closing the window while connected opens the close dialog; its Quit, clicked, the warning.
    gtk_window_close(shell_->native_window());
    ASSERT_TRUE(pump_until([&] { return modal_shown(); }, 10s));
    click("#modal [data-act=\"quit\"]");
    ASSERT_TRUE(pump_until(
        [&] {
            return js_value(
                       "return !!document.querySelector("
                       "'#modal [data-act=\"quit-yes\"]')") == true;
        },
        10s));
    ASSERT_TRUE(pump_until([&] { return focus()["act"] == "modal-cancel"; }, 10s));
    expect_ring_where_tab_moves({"quit-yes", "modal-cancel", "quit-yes", "modal-cancel"});
}

TEST_F(EndToEndFocusTest, AControlTabReachesAfterAScrollIsClearOfTheHeader) {
    start(true, true);
    // From the heading back past Unlink to the theme button, a little scroll, then forward.
    keys("shift+Tab shift+Tab");
    ASSERT_EQ(focus_reaches("themeBtn")["act"], "themeBtn");
    ASSERT_EQ(js_value("window.scrollTo(0, 40); return window.scrollY"), 40);
    keys("Tab");
    auto f = focus_reaches("unlink");
    ASSERT_EQ(f["act"], "unlink") << f.dump();
    EXPECT_EQ(f["ring"], true) << f.dump();
    // The web view may scroll the focused control after the focus has moved: wait for the scroll
    // that brings its ring (3 px, 2 px off) below the header; without one it stays under it.
    pump_until(
        [&] {
            f = focus();
            return f["top"].get<double>() - 5 >= f["header"].get<double>();
        },
        10s);
    EXPECT_GE(f["top"].get<double>() - 5, f["header"].get<double>()) << f.dump();
}

}  // namespace
}  // namespace vc::test
