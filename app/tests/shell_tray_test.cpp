// The tray icon of the GTK shell as a StatusNotifier host drives it over the session bus: the
// item's properties, its registration with a watcher that comes and goes, the clicks a host
// reports, and the dbusmenu menu with its "clicked" events and layout updates. The real
// application core is behind it; the host is the test's own (tray_host.hpp).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtk_app_test.hpp"
#include "setup.hpp"
#include "tray_host.hpp"
#include "window_manager.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the headers above.
#include <gdk/gdkx.h>

namespace vc::test {
namespace {

using namespace std::chrono_literals;
using Items = std::vector<std::pair<std::string, bool>>;

class ShellTrayTest : public GtkAppTest {
protected:
    // The window, then the setup hook (which makes the tray icon), as the program does.
    void start(bool connected = false, const std::string& model = "claude-sonnet") {
        write_state(connected, model);
        ASSERT_TRUE(shell_->create_main_window());
        auto done = setup_app(*app_);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(pump_until([&] { return window_visible(); }));
    }

    void start_with_host(bool connected = false, const std::string& model = "claude-sonnet") {
        host_.start_watcher();
        start(connected, model);
        ASSERT_TRUE(host_.wait_for_registrations(1)) << "the tray icon did not register";
    }

    std::string item_string(const char* property) {
        auto v = host_.item_property(property);
        return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)
                   ? g_variant_get_string(v.get(), nullptr)
                   : "<unreadable>";
    }

    void click_icon(const char* method) {
        std::string error;
        host_.call_item(method, g_variant_new("(ii)", 10, 10), &error);
        ASSERT_EQ(error, "") << method;
    }

    bool window_iconified() {
        GtkWindow* w = shell_->native_window();
        GdkWindow* gdk = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }

    // Without a window manager an unmap from outside is how the window gets minimised.
    void minimise_from_outside() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell_->native_window()));
        const auto xid = gdk_x11_window_get_xid(gdk);
        ASSERT_EQ(std::system(("xdotool windowunmap " + std::to_string(xid)).c_str()), 0);
        ASSERT_TRUE(pump_until([&] { return window_iconified(); }));
    }

    void hide() {
        ASSERT_TRUE(shell_->hide_main_window());
        ASSERT_TRUE(pump_until([&] { return !window_visible(); }));
    }

    TrayHost host_;
};

TEST_F(ShellTrayTest, ItemReadsAsAHostExpects) {
    start_with_host();
    // Registered by its object path; the watcher takes the caller's bus name with it.
    EXPECT_TRUE(host_.registrations().back().service.starts_with('/'));

    auto is_menu = host_.item_property("ItemIsMenu");
    ASSERT_TRUE(is_menu);
    EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
    EXPECT_EQ(item_string("Title"), "Velmora Connect");
    EXPECT_EQ(item_string("Status"), "Active");
    EXPECT_EQ(item_string("Category"), "ApplicationStatus");
    EXPECT_EQ(item_string("Id"), "velmora-connect-main");

    auto tooltip = host_.item_property("ToolTip");
    ASSERT_TRUE(tooltip);
    ASSERT_TRUE(g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")));
    const gchar* title = nullptr;
    g_variant_get_child(tooltip.get(), 2, "&s", &title);
    EXPECT_STREQ(title, "Velmora Connect");

    // The default window icon's pixels as ARGB32 in network byte order.
    const ShellIcon expected = build_app_context().default_window_icon;
    ASSERT_EQ(expected.width, 32u);
    auto pixmaps = host_.item_property("IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
    Variant pixmap(g_variant_get_child_value(pixmaps.get(), 0));
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(pixmap.get(), "(ii@ay)", &width, &height, &bytes);
    Variant owned(bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    gsize n = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, expected.rgba.size());
    bool same = true;
    for (gsize i = 0; i < n; i += 4) {
        same = same && argb[i] == expected.rgba[i + 3] && argb[i + 1] == expected.rgba[i] &&
               argb[i + 2] == expected.rgba[i + 1] && argb[i + 3] == expected.rgba[i + 2];
    }
    EXPECT_TRUE(same);

    EXPECT_EQ(host_.menu_items(), (Items{{"باز کردن Velmora Connect", true},
                                         {"وصل نیست", false},
                                         {"-", false},
                                         {"خروج", true}}));
}

TEST_F(ShellTrayTest, RegistersWhenAWatcherAppearsLaterAndAgainAfterARestart) {
    // No watcher on the bus: the program starts all the same.
    start();
    pump_for(300ms);
    EXPECT_TRUE(host_.registrations().empty());

    host_.start_watcher();
    ASSERT_TRUE(host_.wait_for_registrations(1));
    auto is_menu = host_.item_property("ItemIsMenu");
    ASSERT_TRUE(is_menu);
    EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));

    // The host restarts: its watcher goes and comes back, and the item registers again.
    host_.stop_watcher();
    pump_for(200ms);
    host_.start_watcher();
    ASSERT_TRUE(host_.wait_for_registrations(2));
    EXPECT_EQ(host_.registrations()[1].service, host_.registrations()[0].service);
    EXPECT_EQ(item_string("Title"), "Velmora Connect");
}

TEST_F(ShellTrayTest, ActivateShowsAHiddenOrMinimisedWindow) {
    start_with_host();
    hide();
    click_icon("Activate");
    EXPECT_TRUE(pump_until([&] { return window_visible(); }));

    minimise_from_outside();
    click_icon("Activate");
    EXPECT_TRUE(pump_until([&] { return !window_iconified(); }));
    EXPECT_TRUE(window_visible());
}

TEST_F(ShellTrayTest, OtherClicksAndScrollingLeaveTheWindowAlone) {
    start_with_host();
    hide();
    click_icon("SecondaryActivate");
    click_icon("ContextMenu");
    std::string error;
    host_.call_item("Scroll", g_variant_new("(is)", 120, "vertical"), &error);
    EXPECT_EQ(error, "");
    pump_for(300ms);
    EXPECT_FALSE(window_visible());
    EXPECT_FALSE(shell_->exit_requested());
}

TEST_F(ShellTrayTest, ContextMenuPopsUpTheMenuWhoseItemsAct) {
    start_with_host();
    hide();
    EXPECT_EQ(shell_->native_tray_menu("main"), nullptr);
    click_icon("ContextMenu");
    GtkMenu* menu = nullptr;
    ASSERT_TRUE(pump_until([&] {
        menu = shell_->native_tray_menu("main");
        return menu != nullptr && gtk_widget_get_mapped(GTK_WIDGET(menu));
    }));
    GtkWidget* open = nullptr;
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? "-"
                                                       : gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
        if (labels.back() == "باز کردن Velmora Connect")
            open = w;
    }
    g_list_free(children);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"باز کردن Velmora Connect", "وصل نیست", "-", "خروج"}));
    ASSERT_NE(open, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(open));
    EXPECT_TRUE(pump_until([&] { return window_visible(); }));
}

TEST_F(ShellTrayTest, MenuClicksRunTheItemsAndItsChangesReachTheHost) {
    // An underscore in a label is shown as itself, not taken as an access key.
    start_with_host(true, "claude_sonnet");
    EXPECT_EQ(host_.menu_items(), (Items{{"باز کردن Velmora Connect", true},
                                         {"Claude Code · claude_sonnet", false},
                                         {"قطع اتصال", true},
                                         {"-", false},
                                         {"خروج", true}}));
    std::uint32_t before = 0;
    host_.menu(&before);

    // Disconnecting rebuilds the menu from a runtime thread; the host hears of the new layout.
    ASSERT_TRUE(host_.click("قطع اتصال"));
    ASSERT_TRUE(pump_until([&] { return host_.announced_revision() > before; }));
    ASSERT_TRUE(pump_until([&] { return host_.menu_items().size() == 4u; }));
    std::uint32_t after = 0;
    EXPECT_EQ(host_.menu(&after).at(1).label, "وصل نیست");
    EXPECT_GT(after, before);
    const auto saved = json::Value::parse(read_file(data_dir() / "state.json"));
    EXPECT_TRUE(saved["connection"].is_null());

    hide();
    ASSERT_TRUE(host_.click("باز کردن Velmora Connect"));
    EXPECT_TRUE(pump_until([&] { return window_visible(); }));
    // The disabled status item does nothing.
    ASSERT_TRUE(host_.click("وصل نیست"));
    pump_for(200ms);
    EXPECT_FALSE(shell_->exit_requested());

    // Nothing relayed lately: quit ends the application with 0.
    ASSERT_TRUE(host_.click("خروج"));
    ASSERT_TRUE(pump_until([&] { return shell_->exit_requested().has_value(); }));
    EXPECT_EQ(*shell_->exit_requested(), 0);
}

// Minimising needs a window manager: these run under openbox.
class ShellTrayHideTest : public ShellTrayTest {
protected:
    // Asks the watcher what a hide asks, on the program's own connection to the bus: its answer
    // is handled after those to every question the program asked before.
    void ask_as_the_program(bool& answered) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus, nullptr);
        g_dbus_connection_call(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                          "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply != nullptr)
                    g_variant_unref(reply);
                *static_cast<bool*>(data) = true;
            },
            &answered);
        g_object_unref(bus);
    }

    // The window manager has done all the program asked of it so far: it takes the requests
    // in order, and the window, maximised or restored now, comes back changed only after.
    void sync_with_window_manager() {
        GtkWindow* w = shell_->native_window();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        const auto maximised = [gdk] {
            return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        };
        const bool before = maximised();
        if (before)
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
        ASSERT_TRUE(pump_until([&] { return maximised() != before; }));
    }

    WindowManager wm_;
};

TEST_F(ShellTrayHideTest, HidesOnlyWhereAHostCanShowTheIconElseMinimises) {
    struct Case {
        const char* what;
        bool watcher;
        bool host_registered;
        bool hidden;
    };
    const Case cases[] = {
        {"a host registered with the watcher", true, true, true},
        {"a watcher without a host", true, false, false},
        {"no watcher", false, false, false},
    };
    start_with_host();
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(shell_->native_window()); }));
    for (const auto& c : cases) {
        if (c.watcher)
            host_.start_watcher();
        else
            host_.stop_watcher();
        host_.set_host_registered(c.host_registered);
        ASSERT_TRUE(shell_->hide_main_window()) << c.what;
        if (c.hidden) {
            EXPECT_TRUE(pump_until([&] { return !window_visible(); })) << c.what;
            EXPECT_FALSE(window_iconified()) << c.what;
        } else {
            EXPECT_TRUE(pump_until([&] { return window_iconified(); })) << c.what;
            EXPECT_TRUE(window_visible()) << c.what;
        }
        // Back, and managed again (the window manager has given it the focus).
        shell_->show_main_window();
        ASSERT_TRUE(pump_until([&] {
            return window_visible() && !window_iconified() &&
                   gtk_window_is_active(shell_->native_window());
        })) << c.what;
    }
}

TEST_F(ShellTrayHideTest, ARequestAfterAHideOutlivesTheWatchersLateAnswer) {
    struct Case {
        const char* what;
        bool host_registered;  // what the watcher says to the hide
        std::function<void()> then;
        bool visible;
        bool iconified;
    };
    const Case cases[] = {
        {"a hide, then a second launch", true,
         [&] {
             on_second_instance(*app_, SecondLaunch{"/", {"velmora-connect"}});
         },
         true, false},
        {"a minimise, then a click on the icon", false, [&] { click_icon("Activate"); }, true,
         false},
        {"a hide, then a hide that finds no host", true,
         [&] {
             host_.set_host_registered(false);
             ASSERT_TRUE(shell_->hide_main_window());
             ASSERT_TRUE(pump_until([&] { return host_.held_answers() == 2; }));
         },
         true, true},
    };
    start_with_host();
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(shell_->native_window()); }));
    for (const auto& c : cases) {
        host_.set_host_registered(c.host_registered);
        host_.hold_answers();
        ASSERT_TRUE(shell_->hide_main_window()) << c.what;
        ASSERT_TRUE(pump_until([&] { return host_.held_answers() == 1; })) << c.what;
        c.then();
        // Answered last, this question shows when the program has handled the others.
        bool answered = false;
        const auto asked = host_.held_answers();
        ask_as_the_program(answered);
        ASSERT_TRUE(pump_until([&] { return host_.held_answers() == asked + 1; })) << c.what;
        host_.release_answers();
        ASSERT_TRUE(pump_until([&] { return answered; })) << c.what;
        sync_with_window_manager();
        EXPECT_EQ(window_visible(), c.visible) << c.what;
        EXPECT_EQ(window_iconified(), c.iconified) << c.what;

        shell_->show_main_window();
        ASSERT_TRUE(pump_until([&] {
            return window_visible() && !window_iconified() &&
                   gtk_window_is_active(shell_->native_window());
        })) << c.what;
    }
}

TEST_F(ShellTrayHideTest, TheShownWindowGivesThePageTheKeys) {
    start_with_host();
    // The page in its window has the keys from the start, and again after every way of
    // showing the window.
    ASSERT_TRUE(shell_->load_page());
    ASSERT_TRUE(pump_until([&] { return loaded_uri_.has_value(); }));
    GtkWidget* view = GTK_WIDGET(shell_->web_view());
    GtkWindow* w = shell_->native_window();
    EXPECT_TRUE(pump_until([&] { return gtk_widget_is_focus(view); }));
    const auto lose_focus = [&] {
        gtk_window_set_focus(w, nullptr);
        ASSERT_FALSE(gtk_widget_is_focus(view));
    };
    lose_focus();
    hide();
    click_icon("Activate");
    EXPECT_TRUE(pump_until([&] { return window_visible() && gtk_widget_is_focus(view); }));

    lose_focus();
    hide();
    ASSERT_TRUE(host_.click("باز کردن Velmora Connect"));
    EXPECT_TRUE(pump_until([&] { return window_visible() && gtk_widget_is_focus(view); }));

    // A second launch.
    lose_focus();
    gtk_window_iconify(w);
    ASSERT_TRUE(pump_until([&] { return window_iconified(); }));
    on_second_instance(*app_, SecondLaunch{"/", {"velmora-connect"}});
    EXPECT_TRUE(pump_until([&] { return !window_iconified() && gtk_widget_is_focus(view); }));
}

}  // namespace
}  // namespace vc::test
