#pragma once
// A StatusNotifier host for tests: its own connection to the session bus, a watcher that owns
// org.kde.StatusNotifierWatcher while it runs, and the calls a tray host makes to an item and
// its dbusmenu menu. Everything runs from the default main context, which pump_until turns.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vc::test {

// Turns the default main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
void pump_for(std::chrono::milliseconds d);

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// One entry of the menu as the host shows it: the label with its access-key marks resolved.
struct HostMenuEntry {
    int id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true;
};

class TrayHost {
public:
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Takes the watcher's name, or lets it go.
    void start_watcher();
    void stop_watcher();
    // What the watcher answers for IsStatusNotifierHostRegistered (true unless told otherwise).
    void set_host_registered(bool registered) { host_registered_ = registered; }
    // From now on the watcher keeps its answers to IsStatusNotifierHostRegistered, each with
    // the value set when its question came, until release_answers sends them in that order.
    void hold_answers() { holding_ = true; }
    std::size_t held_answers() const { return held_.size(); }
    void release_answers();

    // What items passed to RegisterStatusNotifierItem, with the sender's name.
    struct Registration {
        std::string sender;
        std::string service;
    };
    std::vector<Registration> registrations() const { return registrations_; }
    bool wait_for_registrations(std::size_t count);

    // The bus name and object path of the latest registered item.
    std::string item_name() const;
    std::string item_path() const;

    // A method call on the latest item; the reply, or the error's text in `error`.
    Variant call_item(const char* method, GVariant* args, std::string* error = nullptr);
    // A property of the latest item (unboxed), null when it cannot be read.
    Variant item_property(const char* name);

    // The item's menu (its Menu property), top level, and its layout revision.
    std::vector<HostMenuEntry> menu(std::uint32_t* revision = nullptr);
    // The labels of the menu's items with their enabled flag, separators as ("-", false).
    std::vector<std::pair<std::string, bool>> menu_items();
    // Sends "clicked" for the item with that label; false when there is none.
    bool click(const std::string& label);
    // The highest revision a LayoutUpdated signal of the menu has announced.
    std::uint32_t announced_revision() const { return announced_revision_; }

private:
    Variant call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* args, std::string* error);
    GVariant* watcher_property(std::string_view name) const;
    void properties_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation);

    struct HeldAnswer {
        GDBusMethodInvocation* invocation;
        bool registered;
    };

    GDBusConnection* bus_ = nullptr;
    guint object_id_ = 0;
    guint own_id_ = 0;
    bool owned_ = false;
    bool host_registered_ = true;
    bool holding_ = false;
    std::vector<HeldAnswer> held_;
    guint layout_signal_ = 0;
    std::vector<Registration> registrations_;
    std::uint32_t announced_revision_ = 0;
};

}  // namespace vc::test
