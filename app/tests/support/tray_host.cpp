/*
 * Acts as a desktop tray host over a private session-bus connection. It registers a
 * StatusNotifierWatcher object, can own the watcher's well-known name, records item registrations
 * and keeps the highest dbusmenu layout revision announced. Calls to items are made asynchronously
 * and completed by turning the default main context, so every callback, including the watcher's
 * method handler, runs inside pump_until on the calling thread. Questions about host registration
 * can be held and answered later in arrival order. The latest registration decides which bus name
 * and path the item calls go to.
 */
#include "tray_host.hpp"

#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace vc::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
// The interface's methods return nothing, and its three properties are read-only.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GDBusInterfaceInfo* watcher_interface() {
    // The XML is parsed once, on first use, and kept for the life of the process. interfaces[0] is
    // its only interface.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    return node->interfaces[0];
}

// "__" shows as "_"; any other "_" marks the access key and is not shown.
std::string shown_label(std::string_view raw) {
    // For example, "_Open__File" becomes "Open_File". A lone trailing "_" is dropped.
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '_')
            out += raw[i];
        else if (i + 1 < raw.size() && raw[i + 1] == '_')
            out += raw[++i];
    }
    return out;
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // done is tested before each turn, so a condition that already holds returns true without
    // touching the context. The result is false only after the deadline has passed with done still
    // false.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // This is a non-blocking iteration. When nothing was dispatched, the 2 ms sleep keeps the
        // loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(2ms);
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    // The extra second keeps pump_until's own timeout from ending the wait before d has elapsed.
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

TrayHost::TrayHost() {
    GError* error = nullptr;
    // The connection is made from the session bus address instead of the shared one, so closing it
    // in the destructor affects no other user. MESSAGE_BUS_CONNECTION makes it register with the
    // bus and get its own unique name.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (bus_ == nullptr) {
        std::string text = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        throw std::runtime_error("tray host: " + text);
    }
    // Without a property getter the watcher's property calls come to the method handler, so
    // that an answer can be held.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
           gpointer data) {
            auto& self = *static_cast<TrayHost*>(data);
            // Get and GetAll on the watcher arrive here because the vtable has no property getter.
            if (std::string_view(interface) == "org.freedesktop.DBus.Properties") {
                self.properties_call(method, params, invocation);
                return;
            }
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
                const gchar* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                // The sender's unique name is recorded along with the service string exactly as
                // given. Duplicates are kept. RegisterStatusNotifierHost is only acknowledged.
                self.registrations_.push_back({sender, service});
            }
            // A null value sends an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is served on this connection whether or not the watcher name is owned.
    object_id_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", watcher_interface(), &vtable, this, nullptr, nullptr);
    // The subscription matches LayoutUpdated from any sender and path, so every menu on the bus
    // feeds announced_revision_.
    layout_signal_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
            guint32 revision = 0;
            gint32 parent = 0;
            g_variant_get(params, "(ui)", &revision, &parent);
            auto& self = *static_cast<TrayHost*>(data);
            // Keeping the maximum means the announced revision never goes down, even when signals
            // arrive out of order or come from several menus.
            self.announced_revision_ = std::max(self.announced_revision_, revision);
        },
        this, nullptr);
}

TrayHost::~TrayHost() {
    release_answers();
    stop_watcher();
    // Held answers go out and the name is released before the subscription, object and connection
    // are torn down.
    g_dbus_connection_signal_unsubscribe(bus_, layout_signal_);
    g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

GVariant* TrayHost::watcher_property(std::string_view name) const {
    // Any name other than these two falls through to the list of registered services.
    if (name == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(host_registered_ ? TRUE : FALSE);
    if (name == "ProtocolVersion")
        return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& r : registrations_)
        g_variant_builder_add(&items, "s", r.service.c_str());
    // The returned variant is floating, and the g_variant_new call that wraps it takes ownership.
    return g_variant_builder_end(&items);
}

void TrayHost::properties_call(const gchar* method, GVariant* params,
                               GDBusMethodInvocation* invocation) {
    const std::string_view name = method;
    if (name == "Get") {
        const gchar* property = nullptr;
        // The interface name is ignored; only the property name is read.
        g_variant_get(params, "(&s&s)", nullptr, &property);
        if (holding_ && std::string_view(property) == "IsStatusNotifierHostRegistered") {
            // The value is captured now. If set_host_registered(false) runs while the question is
            // held, the delayed answer still says true.
            held_.push_back({invocation, host_registered_});
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", watcher_property(property)));
        return;
    }
    if (name == "GetAll") {
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
        for (const char* p :
             {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
            g_variant_builder_add(&all, "{sv}", p, watcher_property(p));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
        return;
    }
    // Set and any other Properties method get this error.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY,
                                          "the watcher's properties are read-only");
}

void TrayHost::release_answers() {
    holding_ = false;
    // std::exchange empties held_ before the replies go out. Answers are sent in the order their
    // questions arrived.
    for (const auto& held : std::exchange(held_, {}))
        g_dbus_method_invocation_return_value(
            held.invocation, g_variant_new("(v)", g_variant_new_boolean(held.registered)));
    // The flush makes sure the replies have left before this returns.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void TrayHost::start_watcher() {
    if (own_id_ != 0)
        return;
    // owned_ is reset so the wait below needs a fresh acquisition. With no name-lost callback, a
    // name held by someone else leaves owned_ false until the 60 s timeout throws.
    owned_ = false;
    own_id_ = g_bus_own_name_on_connection(
        bus_, WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<TrayHost*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    if (!pump_until([&] { return owned_; }, 60s))
        throw std::runtime_error("tray host: the watcher's name was not acquired");
}

void TrayHost::stop_watcher() {
    if (own_id_ == 0)
        return;
    g_bus_unown_name(own_id_);
    // Resetting own_id_ lets start_watcher own the name again later.
    own_id_ = 0;
    // The release reaches the bus before anything else this connection sends.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

bool TrayHost::wait_for_registrations(std::size_t count) {
    // Duplicate registrations count too, so count is a total of calls and not of distinct items.
    return pump_until([&] { return registrations_.size() >= count; }, 60s);
}

std::string TrayHost::item_name() const {
    if (registrations_.empty())
        return {};
    const auto& r = registrations_.back();
    // A service of "/Path" gives the sender's name. ":1.5/a" gives ":1.5", and "org.x.Item" is
    // used whole because find returns npos.
    return r.service.starts_with('/') ? r.sender : r.service.substr(0, r.service.find('/'));
}

std::string TrayHost::item_path() const {
    if (registrations_.empty())
        return {};
    const auto& r = registrations_.back();
    const auto slash = r.service.find('/');
    // "org.x.Item" gives "/StatusNotifierItem", and ":1.5/a/b" gives "/a/b".
    return slash == std::string::npos ? std::string("/StatusNotifierItem")
                                      : r.service.substr(slash);
}

Variant TrayHost::call(const std::string& dest, const std::string& path, const char* iface,
                       const char* method, GVariant* args, std::string* error) {
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } out;
    // args is taken by the call. The bus times the call out after 5000 ms.
    g_dbus_connection_call(
        bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& o = *static_cast<Outcome*>(data);
            GError* e = nullptr;
            o.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (e != nullptr)
                o.error = e->message;
            g_clear_error(&e);
            o.done = true;
        },
        &out);
    // The call's own time-out ends it first.
    pump_until([&] { return out.done; }, 30s);
    // On success the error text is empty, so callers can test for an empty string.
    if (error != nullptr)
        *error = out.error;
    // The reply is null when the call failed.
    return Variant(out.reply);
}

Variant TrayHost::call_item(const char* method, GVariant* args, std::string* error) {
    return call(item_name(), item_path(), "org.kde.StatusNotifierItem", method, args, error);
}

Variant TrayHost::item_property(const char* name) {
    auto reply = call(item_name(), item_path(), "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr);
    if (!reply)
        return nullptr;
    GVariant* boxed = nullptr;
    // The Get reply is "(v)". Its content is returned unboxed and owned by the Variant.
    g_variant_get(reply.get(), "(v)", &boxed);
    return Variant(boxed);
}

// This reads the Menu object path first, then asks GetLayout for parent 0, full depth and all
// properties. Only the root's direct children are turned into entries. revision is written only
// when the layout was fetched.
std::vector<HostMenuEntry> TrayHost::menu(std::uint32_t* revision) {
    std::vector<HostMenuEntry> out;
    auto path = item_property("Menu");
    if (!path)
        return out;
    auto reply =
        call(item_name(), g_variant_get_string(path.get(), nullptr), "com.canonical.dbusmenu",
             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
    if (!reply)
        return out;
    guint32 rev = 0;
    GVariant* root = nullptr;
    // The layout is (u revision, (i id, a{sv} properties, av children)).
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &rev, &root);
    if (revision != nullptr)
        *revision = rev;
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        HostMenuEntry entry;
        GVariant* props = nullptr;
        // The child's own children are skipped, so submenus are not read.
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        const gchar* text = nullptr;
        const gchar* type = nullptr;
        gboolean enabled = TRUE;
        // Missing properties keep their defaults: no label gives "", and no enabled flag gives
        // enabled.
        g_variant_lookup(props, "label", "&s", &text);
        g_variant_lookup(props, "type", "&s", &type);
        g_variant_lookup(props, "enabled", "b", &enabled);
        const bool separator = type != nullptr && std::string_view(type) == "separator";
        entry.label = separator ? "-" : shown_label(text != nullptr ? text : "");
        // A separator is shown as "-" and is always reported as disabled, whatever its enabled
        // property says.
        entry.enabled = enabled == TRUE && !separator;
        out.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out;
}

std::vector<std::pair<std::string, bool>> TrayHost::menu_items() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : menu())
        out.emplace_back(e.label, e.enabled);
    return out;
}

bool TrayHost::click(const std::string& label) {
    auto path = item_property("Menu");
    if (!path)
        return false;
    // Only the first entry with a matching label is clicked. The Event call sends its id with
    // int32 0 data and timestamp 0, and succeeds when no error text comes back.
    for (const auto& e : menu()) {
        if (e.label != label)
            continue;
        std::string error;
        call(item_name(), g_variant_get_string(path.get(), nullptr), "com.canonical.dbusmenu",
             "Event", g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), guint32{0}),
             &error);
        return error.empty();
    }
    return false;
}

}  // namespace vc::test
