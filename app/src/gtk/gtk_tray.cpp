// Tray icons as StatusNotifierItems on the session bus, their menus over com.canonical.dbusmenu.
// The host reports clicks (Activate, ContextMenu, ...) and reads the icon's pixels from a
// property; the item registers with the host's watcher whenever one owns its name.

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "gtk_boundary.hpp"
#include "gtk_impl.hpp"

namespace vc::gtk_detail {

namespace {

using MenuHandler = std::shared_ptr<std::function<void(std::string_view)>>;

// ITEM_INTERFACE is the item's interface name as written in ITEM_XML. The watcher is addressed by
// WATCHER_NAME and WATCHER_PATH on each call, both for registration and for host queries.
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// A watcher that does not answer within this counts as no host.
constexpr int HOST_QUERY_MS = 2000;

// Introspection data for each item object. Every property is read-only, so the vtable needs no
// setter, and Icon::property must answer each name listed here with a value of the declared type.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parses the XML once, on the first call, and keeps the node for the life of the process.
// interfaces[0] is the only interface in it, the one passed to g_dbus_connection_register_object.
GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    return node->interfaces[0];
}

// "main" becomes an object path element.
std::string path_element(std::string_view id) {
    // D-Bus object path elements allow only letters, digits and '_' and must not be empty. So
    // every other byte, including each byte of a multi-byte character, becomes '_': "my-tray"
    // gives "my_tray", and an empty id gives "_".
    std::string out;
    for (char c : id)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out.empty() ? std::string("_") : out;
}

// dbusmenu labels mark the access key with '_'; ours have none, so every '_' is literal.
std::string menu_label(std::string_view text) {
    // Doubles each underscore so the host shows it rather than taking it as an access key:
    // "save_as" becomes "save__as".
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_')
            out += '_';
    }
    return out;
}

// ARGB32 in network byte order, as StatusNotifierItem hosts read a pixmap.
std::vector<std::uint8_t> argb_pixels(const ShellIcon& icon) {
    // Each pixel's bytes shift one place right, with alpha moved to the front: (10, 20, 30, 255)
    // becomes (255, 10, 20, 30). Trays::create has already required exactly width*height*4 bytes,
    // so the loop reaches every byte.
    std::vector<std::uint8_t> out(icon.rgba.size());
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        out[i] = icon.rgba[i + 3];
        out[i + 1] = icon.rgba[i];
        out[i + 2] = icon.rgba[i + 1];
        out[i + 3] = icon.rgba[i + 2];
    }
    return out;
}

// Binds a menu entry's id to the icon's handler. Each native item owns its own ItemData, freed
// with the item, while the handler is shared through the pointer, so it outlives any single menu
// tree.
struct ItemData {
    std::string id;
    MenuHandler handler;
};

// Entries whose handler is empty are skipped. The call runs inside at_boundary, as every callback
// from GLib in this file does.
void deliver_item(const ItemData& item) {
    at_boundary("tray menu item", [&] {
        if (item.handler && *item.handler)
            (*item.handler)(item.id);
    });
}

// The destroy notify deletes the data when the object is finalized, so the signal closures may use
// the raw pointer without owning it.
void attach_item_data(GObject* object, ItemData* data) {
    g_object_set_data_full(object, "velmora-item", data,
                           [](gpointer p) { delete static_cast<ItemData*>(p); });
}

// The menu as the host shows it.
Ref<DbusmenuMenuitem> build_dbusmenu(const TrayMenu& menu, const MenuHandler& handler) {
    // The root itself is not shown. Its submenu child-display property tells the host that its
    // children form the menu.
    auto root = Ref<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(root.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& entry : menu.items) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        // Separators carry only their type and no id, so they get no handler. Every other entry
        // gets its label, enabled state and an activation handler.
        if (entry.kind == TrayMenuItem::Kind::separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                           menu_label(entry.text).c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                entry.enabled ? TRUE : FALSE);
            auto* data = new ItemData{entry.id, handler};
            attach_item_data(G_OBJECT(item), data);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer d) {
                                 deliver_item(*static_cast<ItemData*>(d));
                             }),
                             data);
        }
        // child_append takes its own reference to the item, so the local one is released at once
        // and the root alone keeps the item alive.
        dbusmenu_menuitem_child_append(root.get(), item);
        g_object_unref(item);
    }
    return root;
}

// The same menu popped up by the program, for hosts that ask the item to show it.
Ref<GtkMenu> build_popup(const TrayMenu& menu, const MenuHandler& handler) {
    // Built from the same entries as build_dbusmenu. The plain text is used here because
    // gtk_menu_item_new_with_label does not read '_' as a mnemonic.
    auto widget = Ref<GtkMenu>::adopt(GTK_MENU(gtk_menu_new()));
    for (const auto& entry : menu.items) {
        GtkWidget* item = nullptr;
        if (entry.kind == TrayMenuItem::Kind::separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            auto* data = new ItemData{entry.id, handler};
            attach_item_data(G_OBJECT(item), data);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                                 deliver_item(*static_cast<ItemData*>(d));
                             }),
                             data);
        }
        // The menu shell takes the new item's floating reference, so the item is freed with the
        // menu.
        gtk_menu_shell_append(GTK_MENU_SHELL(widget.get()), item);
    }
    // New items start hidden. Showing them all makes the menu ready for gtk_menu_popup_at_rect.
    gtk_widget_show_all(GTK_WIDGET(widget.get()));
    return widget;
}

}  // namespace

// One tray icon holds three things: the values it reports as properties, the menu it was given,
// and what it registered on the bus. Trays owns it through icons_, and its address is the user
// data of the D-Bus object and the name watch.
struct Trays::Icon {
    std::string id;
    // The Id property: the package name and the id joined by '-', so "app" and "main" give
    // "app-main".
    std::string item_id;
    std::string title;
    std::string path;
    std::string menu_path;
    bool item_is_menu = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Already in the host's byte order, width*height*4 bytes.
    std::vector<std::uint8_t> argb;
    TrayMenu menu;
    // Shared with every ItemData of both the dbusmenu tree and the popup.
    MenuHandler on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;

    // Null when no session bus could be reached. In that case cancel, server, object_id and
    // watch_id stay unset, and the icon is only a record.
    Ref<GDBusConnection> bus;
    Ref<GCancellable> cancel;
    guint object_id = 0;
    guint watch_id = 0;
    Ref<DbusmenuServer> server;
    Ref<DbusmenuMenuitem> root;
    Ref<GtkMenu> popup;

    // The order matters. Cancelling ends pending registration calls, unwatching stops new ones,
    // and unregistering the object stops method and property calls that would reach this Icon
    // through its raw pointer.
    ~Icon() {
        if (cancel)
            g_cancellable_cancel(cancel.get());
        if (watch_id != 0)
            g_bus_unwatch_name(watch_id);
        if (object_id != 0)
            g_dbus_connection_unregister_object(bus.get(), object_id);
        if (popup)
            gtk_widget_destroy(GTK_WIDGET(popup.get()));
    }

    // Each host call becomes a single click event with the button already up; no press is
    // reported.
    void icon_event(TrayIconEvent::Button button) {
        if (on_icon_event)
            on_icon_event(
                TrayIconEvent{TrayIconEvent::Kind::click, button, TrayIconEvent::ButtonState::up});
    }

    // The popup is rebuilt on each request so it reflects the current menu; the previous popup, if
    // any, is destroyed first.
    void show_popup(int x, int y) {
        if (popup)
            gtk_widget_destroy(GTK_WIDGET(popup.get()));
        popup = build_popup(menu, on_menu_event);
        // The host's click is not ours to see: a right click of the pointer at the host's
        // position stands in for it, for the menu's grab.
        GdkWindow* root = gdk_screen_get_root_window(gdk_screen_get_default());
        GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
        // gdk_event_free drops a reference to the event's window, so one is taken here for it to
        // drop.
        click->button.window = GDK_WINDOW(g_object_ref(root));
        click->button.time = GDK_CURRENT_TIME;
        click->button.button = GDK_BUTTON_SECONDARY;
        click->button.x = click->button.x_root = x;
        click->button.y = click->button.y_root = y;
        // The event carries the default seat's pointer as its device, so the popup's grab is taken
        // on that pointer.
        gdk_event_set_device(
            click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        // A 1x1 rectangle on the root window at the host's point, with both gravities north-west,
        // puts the menu's top-left corner at that point, for example (1200, 30).
        const GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(popup.get(), root, &at, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, click);
        gdk_event_free(click);
    }

    // An array of exactly one pixmap, at the icon's own size.
    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        g_variant_builder_add_value(
            &list, g_variant_new("(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height),
                                 g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(),
                                                           argb.size(), 1)));
        return g_variant_builder_end(&list);
    }

    // Category, Status and WindowId are fixed. ToolTip carries the title with no icon and an empty
    // body.
    GVariant* property(std::string_view name) const {
        if (name == "Category")
            return g_variant_new_string("ApplicationStatus");
        if (name == "Id")
            return g_variant_new_string(item_id.c_str());
        if (name == "Title")
            return g_variant_new_string(title.c_str());
        if (name == "Status")
            return g_variant_new_string("Active");
        if (name == "WindowId")
            return g_variant_new_int32(0);
        if (name == "IconPixmap")
            return pixmaps();
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 title.c_str(), "");
        if (name == "ItemIsMenu")
            return g_variant_new_boolean(item_is_menu ? TRUE : FALSE);
        if (name == "Menu")
            return g_variant_new_object_path(menu_path.c_str());
        // IconName, OverlayIconName, AttentionIconName and AttentionMovieName are all empty, which
        // leaves IconPixmap as the only icon offered.
        return g_variant_new_string("");  // the other icon and movie names
    }

    // A host's watcher owns its name (again): tell it about the item.
    void register_with_watcher(GDBusConnection* connection, const char* owner) {
        // The item's object path is sent to the watcher's current owner. The call uses the icon's
        // cancellable and passes no user data, so the callback never touches the Icon, and a
        // destroyed icon's pending call ends as cancelled without a warning.
        g_dbus_connection_call(
            connection, owner, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
            g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(),
            [](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply != nullptr) {
                    g_debug("tray icon registered");
                    g_variant_unref(reply);
                } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_warning("the tray host refused the tray icon: %s", error->message);
                }
                g_clear_error(&error);
            },
            nullptr);
    }
};

namespace {

// Activate is reported as the left button and SecondaryActivate as the middle one. ContextMenu is
// reported as the right button and then pops the menu at the host's point; Scroll is accepted and
// ignored.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto& icon = *static_cast<Trays::Icon*>(data);
    const std::string_view name = method;
    // The empty reply goes out before any handler runs, so the host is never left waiting on the
    // popup or on a handler that breaks.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    at_boundary("tray icon click", [&] {
        if (name == "Activate") {
            icon.icon_event(TrayIconEvent::Button::left);
        } else if (name == "SecondaryActivate") {
            icon.icon_event(TrayIconEvent::Button::middle);
        } else if (name == "ContextMenu") {
            gint32 x = 0, y = 0;
            g_variant_get(params, "(ii)", &x, &y);
            icon.icon_event(TrayIconEvent::Button::right);
            icon.show_popup(x, y);
        }
        // Scroll: nothing to do.
    });
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError** error, gpointer data) {
    GVariant* value = nullptr;
    // When reading the property breaks, the host gets a D-Bus error naming the property rather
    // than a null value with no error.
    if (!at_boundary("tray icon property",
                     [&] { value = static_cast<Trays::Icon*>(data)->property(property); }))
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot read %s", property);
    return value;
}

// Method calls and property reads only: there is no set_property, as every property is read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {on_item_call, on_item_property, nullptr, {}};

}  // namespace

// cancel_ serves only host queries; each Icon has its own cancellable for its registrations.
Trays::Trays() : cancel_(Ref<GCancellable>::adopt(g_cancellable_new())) {}

Trays::~Trays() {
    // A pending host query then finishes as cancelled, and its callback returns without calling
    // fn.
    g_cancellable_cancel(cancel_.get());
}

// Asks the watcher whether a host is registered, using the bus of the last icon that has one. With
// no such icon, fn(false) is called at once. Otherwise fn gets false on any error, on a timeout
// after HOST_QUERY_MS, or on a non-boolean value; fn is skipped only when ~Trays cancels the
// query.
void Trays::when_host_known(std::function<void(bool)> fn) {
    GDBusConnection* bus = nullptr;
    for (const auto& icon : icons_) {
        if (icon->bus)
            bus = icon->bus.get();
    }
    if (bus == nullptr) {
        fn(false);
        return;
    }
    // No watcher: the bus answers with an error at once, which counts as no host.
    g_dbus_connection_call(
        bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, HOST_QUERY_MS, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy of fn passed as user data, so it is freed on every path,
            // including cancellation.
            std::unique_ptr<std::function<void(bool)>> fn(
                static_cast<std::function<void(bool)>*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_clear_error(&error);
                return;
            }
            g_clear_error(&error);
            bool host = false;
            if (reply != nullptr) {
                GVariant* value = nullptr;
                // The call already required the reply type (v). The variant inside is tested
                // before it is read as a boolean.
                g_variant_get(reply, "(v)", &value);
                host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            at_boundary("tray host query", [&] { (*fn)(host); });
        },
        new std::function<void(bool)>(std::move(fn)));
}

// Checks run in order: main thread, unique id, then pixels of exactly width*height*4 bytes, for
// example 1024 for 16x16. Width is widened to size_t first, so the product is computed in size_t
// rather than 32 bits.
ShellStatus Trays::create(TrayIconSpec spec, std::string_view package_name) {
    if (!is_main_thread())
        return std::unexpected(std::string("tray icons are made on the main thread"));
    for (const auto& icon : icons_) {
        if (icon->id == spec.id)
            return std::unexpected(fmt::format("a tray icon with id {} exists", spec.id));
    }
    if (spec.icon.rgba.size() != std::size_t{spec.icon.width} * spec.icon.height * 4)
        return std::unexpected(std::string("the tray icon's pixels do not fit its size"));

    // Every field is filled before the bus is touched. An icon kept without a bus still answers
    // set_menu and keeps its id taken.
    auto icon = std::make_unique<Icon>();
    icon->id = spec.id;
    icon->item_id = fmt::format("{}-{}", package_name, spec.id);
    icon->title = std::move(spec.tooltip);
    // Id "main" gives /StatusNotifierItem/main, and the menu goes at
    // /StatusNotifierItem/main/Menu, the path the Menu property reports.
    icon->path = "/StatusNotifierItem/" + path_element(spec.id);
    icon->menu_path = icon->path + "/Menu";
    icon->item_is_menu = spec.menu_on_left_click;
    icon->argb = argb_pixels(spec.icon);
    icon->width = spec.icon.width;
    icon->height = spec.icon.height;
    icon->menu = std::move(spec.menu);
    icon->on_menu_event =
        std::make_shared<std::function<void(std::string_view)>>(std::move(spec.on_menu_event));
    icon->on_icon_event = std::move(spec.on_icon_event);
    icon->root = build_dbusmenu(icon->menu, icon->on_menu_event);

    GError* error = nullptr;
    icon->bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!icon->bus) {
        // Without a session bus no host can show the icon; the program runs all the same.
        g_warning("no tray icon: %s", take_error(error).c_str());
        icons_.push_back(std::move(icon));
        return {};
    }
    icon->cancel = Ref<GCancellable>::adopt(g_cancellable_new());
    // The server gets its root before the item object is registered, so the menu exists by the
    // time a host can read the Menu property.
    icon->server = Ref<DbusmenuServer>::adopt(dbusmenu_server_new(icon->menu_path.c_str()));
    dbusmenu_server_set_root(icon->server.get(), icon->root.get());
    // The raw Icon pointer is the object's user data; the destructor unregisters the object before
    // the Icon is freed.
    icon->object_id =
        g_dbus_connection_register_object(icon->bus.get(), icon->path.c_str(), item_interface(),
                                          &ITEM_VTABLE, icon.get(), nullptr, &error);
    // On failure the Icon is dropped here, and its destructor cancels and releases what was
    // already set up.
    if (icon->object_id == 0)
        return std::unexpected(fmt::format("cannot create the tray icon: {}", take_error(error)));
    // Registers now when a watcher runs, and again whenever one takes the name later.
    icon->watch_id = g_bus_watch_name_on_connection(
        icon->bus.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
            at_boundary("tray watcher", [&] {
                static_cast<Icon*>(data)->register_with_watcher(connection, owner);
            });
        },
        nullptr, icon.get(), nullptr);
    // Moving the unique_ptr leaves the Icon at the same address, so the pointers handed to GLib
    // stay valid.
    icons_.push_back(std::move(icon));
    return {};
}

// The new tree reuses the icon's handler, so old and new items reach the same callback. The copied
// menu is what the next ContextMenu popup is built from; a popup already built keeps its old
// items. Without a server, only the record changes.
ShellStatus Trays::set_menu(std::string_view id, const TrayMenu& menu) {
    if (!is_main_thread())
        return std::unexpected(std::string("tray menus are made on the main thread"));
    for (auto& icon : icons_) {
        if (icon->id != id)
            continue;
        auto root = build_dbusmenu(menu, icon->on_menu_event);
        // A new root is a new layout revision, which the server announces to the host.
        if (icon->server)
            dbusmenu_server_set_root(icon->server.get(), root.get());
        icon->root = std::move(root);
        icon->menu = menu;
        return {};
    }
    return std::unexpected(fmt::format("no tray icon with id {}", id));
}

// The popup the last ContextMenu built for this id; null before the first one or when no icon has
// the id.
GtkMenu* Trays::popup_menu(std::string_view id) const {
    for (const auto& icon : icons_) {
        if (icon->id == id)
            return icon->popup.get();
    }
    return nullptr;
}

}  // namespace vc::gtk_detail
