// The keychain on this platform: the Secret Service, reached through libsecret's asynchronous
// calls on a private main context, each operation bounded in time.

#include "keystore.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace vc {
namespace {

using namespace std::chrono_literals;

// Every operation on the Secret Service gets this long in all: a missing, hung or prompting
// service must not hold up start-up or a key-store job.
constexpr auto SECRET_SERVICE_TIMEOUT = 3000ms;
// After the time-out cancels a call, how long it may take to wind down before we give up on it.
constexpr auto CANCEL_GRACE = 1000ms;

constexpr const char* ITEM_LABEL = "Velmora Connect API key";

// A generic password item: only service and account address it, whoever created it.
const SecretSchema GENERIC_PASSWORD = {
    .name = "org.freedesktop.Secret.Generic",
    .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
    .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

template <class T>
struct GObjectUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct SecretValueUnref {
    // Wipes the secret's memory.
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// The GError out-parameter of a finish call.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { reset(); }
    GError** out() {
        reset();
        return &error_;
    }
    const GError* get() const { return error_; }
    void reset() { g_clear_error(&error_); }

private:
    GError* error_ = nullptr;
};

CredentialError failure(std::string text) {
    return {CredentialErrorKind::platform_failure, std::move(text)};
}

CredentialError no_entry() {
    return {CredentialErrorKind::no_entry, "no such item in the keyring"};
}

// One operation's calls: a private main context made thread-default on the calling thread, so
// the asynchronous calls complete here from any thread and with no main loop running, and one
// cancellable that fires when the operation's time is up.
class BoundedCalls {
public:
    BoundedCalls()
        : context_(g_main_context_new()),
          cancellable_(g_cancellable_new()),
          timeout_(attach_timer(SECRET_SERVICE_TIMEOUT, &BoundedCalls::on_timeout)),
          give_up_(attach_timer(SECRET_SERVICE_TIMEOUT + CANCEL_GRACE, &BoundedCalls::on_give_up)) {
        g_main_context_push_thread_default(context_);
    }

    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    ~BoundedCalls() {
        g_source_destroy(timeout_);
        g_source_unref(timeout_);
        g_source_destroy(give_up_);
        g_source_unref(give_up_);
        // Let completed calls drop what they still hold before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    GCancellable* cancellable() const { return cancellable_; }

    // Starts one call through start(callback, user_data) and waits for its result. Null when
    // the call did not even finish after being cancelled; the caller then gives up.
    template <class Start>
    GObjectPtr<GAsyncResult> run(Start&& start) {
        if (abandoned_) {
            return nullptr;
        }
        // The callback's slot lives on the heap so that a call we give up on cannot write into
        // a dead stack frame if it ever completes.
        auto pending = std::make_unique<Pending>();
        start(&BoundedCalls::on_ready, pending.get());
        while (!pending->result) {
            if (given_up_) {
                abandoned_ = true;
                (void)pending.release();
                return nullptr;
            }
            g_main_context_iteration(context_, TRUE);
        }
        return GObjectPtr<GAsyncResult>(pending->result);
    }

    // The failure of a step: the time-out when it struck, else the service's own message.
    CredentialError step_failed(std::string_view step, const GError* error) const {
        if (timed_out_) {
            return failure(fmt::format("{}: the Secret Service did not answer within {} ms", step,
                                       SECRET_SERVICE_TIMEOUT.count()));
        }
        return failure(fmt::format("{}: {}", step,
                                   error && error->message ? error->message : "unknown error"));
    }

private:
    struct Pending {
        GAsyncResult* result = nullptr;
    };

    GSource* attach_timer(std::chrono::milliseconds after, GSourceFunc fn) {
        GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(source, fn, this, nullptr);
        g_source_attach(source, context_);
        return source;
    }

    // GLib calls these from C; none of them can throw.
    static void on_ready(GObject*, GAsyncResult* result, gpointer data) noexcept {
        static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }

    static gboolean on_timeout(gpointer data) noexcept {
        auto* self = static_cast<BoundedCalls*>(data);
        self->timed_out_ = true;
        g_cancellable_cancel(self->cancellable_);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_give_up(gpointer data) noexcept {
        static_cast<BoundedCalls*>(data)->given_up_ = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timeout_;
    GSource* give_up_;
    bool timed_out_ = false;
    bool given_up_ = false;
    bool abandoned_ = false;
};

// The service and its default collection. A locked collection is a failure: reading it would
// look like "no item", and unlocking it would prompt.
struct Keyring {
    GObjectPtr<SecretService> service;
    GObjectPtr<SecretCollection> collection;
};

CredentialResult<Keyring> open_default_keyring(BoundedCalls& calls) {
    constexpr std::string_view OPEN_STEP = "cannot reach the Secret Service";
    ErrorSlot error;
    auto opened = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, calls.cancellable(),
                            cb, data);
    });
    if (!opened) {
        return std::unexpected(calls.step_failed(OPEN_STEP, nullptr));
    }
    GObjectPtr<SecretService> service(secret_service_open_finish(opened.get(), error.out()));
    if (!service) {
        return std::unexpected(calls.step_failed(OPEN_STEP, error.get()));
    }

    constexpr std::string_view ALIAS_STEP = "cannot find the default keyring";
    auto found = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT,
                                    SECRET_COLLECTION_NONE, calls.cancellable(), cb, data);
    });
    if (!found) {
        return std::unexpected(calls.step_failed(ALIAS_STEP, nullptr));
    }
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_finish(found.get(), error.out()));
    if (error.get()) {
        return std::unexpected(calls.step_failed(ALIAS_STEP, error.get()));
    }
    if (!collection) {
        // A missing keyring is a failure, not an absent item; creating one would prompt for
        // a new keyring password.
        return std::unexpected(failure("the Secret Service has no default keyring"));
    }
    if (secret_collection_get_locked(collection.get())) {
        return std::unexpected(failure("the default keyring is locked"));
    }
    return Keyring{std::move(service), std::move(collection)};
}

using Items = std::vector<GObjectPtr<SecretItem>>;

// The matching items of the collection, none of them locked.
CredentialResult<Items> find_items(BoundedCalls& calls, SecretCollection* collection,
                                   GHashTable* attributes) {
    constexpr std::string_view STEP = "cannot search the keyring";
    auto searched = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_collection_search(collection, &GENERIC_PASSWORD, attributes, SECRET_SEARCH_ALL,
                                 calls.cancellable(), cb, data);
    });
    if (!searched) {
        return std::unexpected(calls.step_failed(STEP, nullptr));
    }
    ErrorSlot error;
    GList* list = secret_collection_search_finish(collection, searched.get(), error.out());
    if (error.get()) {
        g_list_free_full(list, g_object_unref);
        return std::unexpected(calls.step_failed(STEP, error.get()));
    }
    Items items;
    for (GList* l = list; l; l = l->next) {
        items.emplace_back(static_cast<SecretItem*>(l->data));
    }
    g_list_free(list);
    for (const auto& item : items) {
        if (secret_item_get_locked(item.get())) {
            return std::unexpected(failure("the keyring item is locked"));
        }
    }
    return items;
}

class SecretServiceEntry final : public CredentialEntry {
public:
    SecretServiceEntry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    CredentialResult<void> set_password(std::string_view password) override {
        BoundedCalls calls;
        auto ours = find_ours(calls);
        if (!ours) {
            return std::unexpected(ours.error());
        }
        SecretValuePtr value(
            secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
        if (ours->items.empty()) {
            return create_item(calls, ours->keyring.collection.get(), ours->attributes.get(),
                               value.get());
        }
        // Replace the secret of every match, so that whichever one a later read finds holds it.
        for (const auto& item : ours->items) {
            if (auto replaced = replace_secret(calls, item.get(), value.get()); !replaced) {
                return replaced;
            }
        }
        return {};
    }

    CredentialResult<std::string> get_password() override {
        BoundedCalls calls;
        auto ours = find_ours(calls);
        if (!ours) {
            return std::unexpected(ours.error());
        }
        if (ours->items.empty()) {
            return std::unexpected(no_entry());
        }
        SecretItem* item = ours->items.front().get();

        constexpr std::string_view STEP = "cannot read the keyring item";
        auto loaded = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
            secret_item_load_secret(item, calls.cancellable(), cb, data);
        });
        if (!loaded) {
            return std::unexpected(calls.step_failed(STEP, nullptr));
        }
        ErrorSlot error;
        if (!secret_item_load_secret_finish(item, loaded.get(), error.out())) {
            if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
                return std::unexpected(no_entry());
            }
            return std::unexpected(calls.step_failed(STEP, error.get()));
        }
        SecretValuePtr value(secret_item_get_secret(item));
        if (!value) {
            return std::unexpected(failure(fmt::format("{}: no secret came back", STEP)));
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string_view secret(bytes, length);
        if (!is_valid_utf8(secret)) {
            return std::unexpected(CredentialError{CredentialErrorKind::bad_encoding,
                                                   "the stored secret is not UTF-8 text"});
        }
        return std::string(secret);
    }

    CredentialResult<void> delete_credential() override {
        BoundedCalls calls;
        auto ours = find_ours(calls);
        if (!ours) {
            return std::unexpected(ours.error());
        }
        bool deleted_any = false;
        for (const auto& item : ours->items) {
            constexpr std::string_view STEP = "cannot delete the keyring item";
            auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
                secret_item_delete(item.get(), calls.cancellable(), cb, data);
            });
            if (!done) {
                return std::unexpected(calls.step_failed(STEP, nullptr));
            }
            ErrorSlot error;
            if (secret_item_delete_finish(item.get(), done.get(), error.out())) {
                deleted_any = true;
            } else if (!g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
                return std::unexpected(calls.step_failed(STEP, error.get()));
            }
        }
        if (!deleted_any) {
            return std::unexpected(no_entry());
        }
        return {};
    }

private:
    // The default keyring, our attributes and the items in it that match them.
    struct Ours {
        Keyring keyring;
        HashTablePtr attributes;
        Items items;
    };

    CredentialResult<Ours> find_ours(BoundedCalls& calls) const {
        auto keyring = open_default_keyring(calls);
        if (!keyring) {
            return std::unexpected(keyring.error());
        }
        HashTablePtr attrs(secret_attributes_build(&GENERIC_PASSWORD, "service", service_.c_str(),
                                                   "account", account_.c_str(), nullptr));
        auto items = find_items(calls, keyring->collection.get(), attrs.get());
        if (!items) {
            return std::unexpected(items.error());
        }
        return Ours{std::move(*keyring), std::move(attrs), std::move(*items)};
    }

    static CredentialResult<void> create_item(BoundedCalls& calls, SecretCollection* collection,
                                              GHashTable* attrs, SecretValue* value) {
        constexpr std::string_view STEP = "cannot store the keyring item";
        auto created = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
            secret_item_create(collection, &GENERIC_PASSWORD, attrs, ITEM_LABEL, value,
                               SECRET_ITEM_CREATE_REPLACE, calls.cancellable(), cb, data);
        });
        if (!created) {
            return std::unexpected(calls.step_failed(STEP, nullptr));
        }
        ErrorSlot error;
        GObjectPtr<SecretItem> item(secret_item_create_finish(created.get(), error.out()));
        if (!item) {
            return std::unexpected(calls.step_failed(STEP, error.get()));
        }
        return {};
    }

    static CredentialResult<void> replace_secret(BoundedCalls& calls, SecretItem* item,
                                                 SecretValue* value) {
        constexpr std::string_view STEP = "cannot replace the keyring item's secret";
        auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
            secret_item_set_secret(item, value, calls.cancellable(), cb, data);
        });
        if (!done) {
            return std::unexpected(calls.step_failed(STEP, nullptr));
        }
        ErrorSlot error;
        if (!secret_item_set_secret_finish(item, done.get(), error.out())) {
            return std::unexpected(calls.step_failed(STEP, error.get()));
        }
        return {};
    }

    std::string service_;
    std::string account_;
};

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<std::unique_ptr<CredentialEntry>> build(std::string_view service,
                                                             std::string_view account) override {
        return std::make_unique<SecretServiceEntry>(std::string(service), std::string(account));
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace vc
