// Tray icons as Ayatana AppIndicators (StatusNotifierItem over D-Bus). The host draws the icon
// from a PNG file, shows the menu on a click and reports no clicks of its own.

#include <glib/gstdio.h>

#include <utility>

#include <fmt/format.h>

#include "shell/gtk_impl.hpp"

namespace vc::gtk_detail {

namespace {

using MenuHandler = std::shared_ptr<std::function<void(std::string_view)>>;

// The payload of one clickable item: its id and the icon's shared handler. The item widget owns it
// through g_object_set_data_full and deletes it when the widget is destroyed.
struct ItemData {
    std::string id;
    MenuHandler handler;
};

// Does nothing when the handler pointer is empty or holds an empty function, as when on_menu_event
// was never set.
void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    if (item->handler && *item->handler)
        (*item->handler)(item->id);
}

// Builds a new menu from the description on each call. Separators carry no data and no signal.
// Every item gets the same handler pointer, so a menu rebuilt by set_menu calls the function the
// icon was created with.
Ref<GtkMenu> build_menu(const TrayMenu& menu, const MenuHandler& handler) {
    auto widget = Ref<GtkMenu>::adopt(GTK_MENU(gtk_menu_new()));
    for (const auto& entry : menu.items) {
        GtkWidget* item = nullptr;
        if (entry.kind == TrayMenuItem::Kind::separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            // Each item keeps its own copy of the shared pointer, so the function lives as long as
            // any item of any menu built for the icon.
            auto* data = new ItemData{entry.id, handler};
            g_object_set_data_full(G_OBJECT(item), "velmora-item", data,
                                   [](gpointer p) { delete static_cast<ItemData*>(p); });
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), data);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(widget.get()), item);
    }
    // GTK 3 widgets start hidden; this makes the menu and all its items visible before the
    // indicator gets it.
    gtk_widget_show_all(GTK_WIDGET(widget.get()));
    return widget;
}

// The icon as a file the tray host can read: the user's runtime directory, private to them.
std::expected<std::string, std::string> write_icon_file(const ShellIcon& icon,
                                                        std::string_view package_name,
                                                        std::string_view name) {
    // With the runtime directory /run/user/1000, package "app" and name "app-main", the file ends
    // up at /run/user/1000/app/app-main.png.
    const std::string dir = fmt::format("{}/{}", g_get_user_runtime_dir(), package_name);
    // 0700 applies only to directories created here; a directory that already exists is accepted
    // as it is.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("cannot create {}: {}", dir, g_strerror(errno)));
    auto pix = pixbuf_from_icon(icon);
    const std::string path = fmt::format("{}/{}.png", dir, name);
    // The PNG is written beside its final path and renamed over it, so a host reading the icon
    // never sees a half-written file.
    const std::string tmp = path + ".tmp";
    GError* error = nullptr;
    if (!pix || !gdk_pixbuf_save(pix.get(), tmp.c_str(), "png", &error, nullptr))
        return std::unexpected(fmt::format("cannot write the tray icon: {}", take_error(error)));
    if (g_rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(fmt::format("cannot write the tray icon: {}", g_strerror(errno)));
    // Returns the directory, not the file: the indicator takes the icon theme path and the icon
    // name separately.
    return dir;
}

}  // namespace

Trays::~Trays() = default;

// Main thread only; ids must be unique among this shell's icons.
ShellStatus Trays::create(TrayIconSpec spec, std::string_view package_name) {
    if (!is_main_thread())
        return std::unexpected(std::string("tray icons are made on the main thread"));
    for (const auto& icon : icons_) {
        if (icon->id == spec.id)
            return std::unexpected(fmt::format("a tray icon with id {} exists", spec.id));
    }
    // One name per icon and application: also the indicator's D-Bus object.
    const std::string name = fmt::format("{}-{}", package_name, spec.id);
    // The file is named after the icon name given to the indicator below, so the indicator finds
    // "<name>.png" in `dir`.
    auto dir = write_icon_file(spec.icon, package_name, name);
    if (!dir)
        return std::unexpected(dir.error());

    auto icon = std::make_unique<Icon>();
    icon->id = spec.id;
    // Kept on the icon so that set_menu can hand the same handler to rebuilt menus.
    icon->on_menu_event =
        std::make_shared<std::function<void(std::string_view)>>(std::move(spec.on_menu_event));
    AppIndicator* indicator = app_indicator_new_with_path(
        name.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
    if (indicator == nullptr)
        return std::unexpected(std::string("cannot create the tray icon"));
    icon->indicator = Ref<AppIndicator>::adopt(indicator);
    // StatusNotifierItem has no tooltip of its own; hosts show the title in its place.
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    icon->menu = build_menu(spec.menu, icon->on_menu_event);
    app_indicator_set_menu(indicator, icon->menu.get());
    // An indicator stays hidden until its status is made active.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Added only once every step has succeeded, so a failed create leaves no entry and the same id
    // can be tried again.
    icons_.push_back(std::move(icon));
    return {};
}

ShellStatus Trays::set_menu(std::string_view id, const TrayMenu& menu) {
    if (!is_main_thread())
        return std::unexpected(std::string("tray menus are made on the main thread"));
    for (auto& icon : icons_) {
        if (icon->id != id)
            continue;
        // The new menu is set on the indicator before the icon's reference to the old one is
        // dropped, so the indicator never points at a menu this code has let go.
        auto widget = build_menu(menu, icon->on_menu_event);
        app_indicator_set_menu(icon->indicator.get(), widget.get());
        icon->menu = std::move(widget);
        return {};
    }
    return std::unexpected(fmt::format("no tray icon with id {}", id));
}

// A non-owning pointer, or null for an unknown id; the icon's own reference to that menu is
// dropped by a later set_menu for the same id.
GtkMenu* Trays::menu_widget(std::string_view id) const {
    for (const auto& icon : icons_) {
        if (icon->id == id)
            return icon->menu.get();
    }
    return nullptr;
}

}  // namespace vc::gtk_detail
