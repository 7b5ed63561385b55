/*
 * Keeps a process-wide map of named credential stores and uses the one under "default" to read,
 * write and delete the API key, with a key file in the given directory as the fallback. The
 * keychain store is installed lazily, once, on the first keychain_entry call; lookups take the
 * shared lock and registrations the unique lock. Loading prefers a keychain value over the file.
 */
#include "keystore.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "files.hpp"
#include "text.hpp"

namespace vc {
namespace {

// The one piece of process-wide state: named credential stores.
struct Registry {
    std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<CredentialStore>, std::less<>> stores;
    std::once_flag keychain_installed;
};

// A function-local static, so the registry is built on first use.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void register_credential_store(std::string name, std::shared_ptr<CredentialStore> store) {
    auto& reg = registry();
    std::unique_lock lock(reg.lock);
    reg.stores.insert_or_assign(std::move(name), std::move(store));
}

void install_keychain_store() {
    register_credential_store(std::string(DEFAULT_CREDENTIAL_STORE), make_secret_service_store());
}

CredentialResult<std::unique_ptr<CredentialEntry>> keychain_entry() {
    auto& reg = registry();
    // Because installing uses insert_or_assign, a "default" registered before the first call here
    // is replaced by the keychain store; one registered afterwards stays.
    std::call_once(reg.keychain_installed, install_keychain_store);
    std::shared_lock lock(reg.lock);
    auto found = reg.stores.find(DEFAULT_CREDENTIAL_STORE);
    // A null store registered under the name counts as no store.
    if (found == reg.stores.end() || !found->second) {
        return std::unexpected(CredentialError{CredentialErrorKind::no_default_store,
                                               "no credential store is registered as \"default\""});
    }
    return found->second->build(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
}

std::expected<std::optional<std::string>, CredentialError> load_api_key_from_keychain() {
    auto entry = keychain_entry();
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto password = (*entry)->get_password();
    if (password) {
        return std::optional<std::string>(std::move(*password));
    }
    // A missing item becomes an empty optional, so callers never receive no_entry as an error.
    if (password.error().is_no_entry()) {
        return std::optional<std::string>();
    }
    return std::unexpected(password.error());
}

std::filesystem::path api_key_file_path(const std::filesystem::path& key_dir) {
    return key_dir / API_KEY_FILE_NAME;
}

std::optional<std::string> read_api_key_file(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    if (!text) {
        return std::nullopt;
    }
    std::string_view key = trim_white_space(*text);
    if (key.empty()) {
        return std::nullopt;
    }
    return std::string(key);
}

StoredApiKey load_stored_api_key(const std::filesystem::path& key_dir) {
    // A keychain failure and an empty keychain both fall through to the file; the error itself is
    // dropped.
    if (auto from_keychain = load_api_key_from_keychain(); from_keychain && *from_keychain) {
        return {std::move(**from_keychain), KeyLocation::keychain};
    }
    if (auto from_file = read_api_key_file(api_key_file_path(key_dir))) {
        return {std::move(*from_file), KeyLocation::file};
    }
    // Neither source gave a key, so both fields stay empty.
    return {};
}

KeySaveOutcome store_api_key_task(std::string key,
                                  std::shared_ptr<const std::filesystem::path> key_dir) {
    const auto key_file = api_key_file_path(*key_dir);
    bool set = false;
    // When no entry can be built, set stays false and the key goes to the file.
    if (auto entry = keychain_entry())
        set = (*entry)->set_password(key).has_value();
    if (set) {
        auto read_back = load_api_key_from_keychain();
        // The file is removed only when the read-back equals the key exactly; a store that accepts
        // the secret but returns something else leaves the file path in use.
        if (read_back && *read_back && **read_back == key) {
            std::error_code ignored;
            std::filesystem::remove(key_file, ignored);
            return KeyLocation::keychain;
        }
    }
    // The keychain item, if any, is left as it is: the start-up read prefers it.
    if (auto written = write_private_atomic(key_file, key); !written)
        return std::unexpected(written.error());
    return KeyLocation::file;
}

void delete_api_key_task(std::shared_ptr<const std::filesystem::path> key_dir) {
    // The delete result is discarded, and so is a failure to build the entry.
    if (auto entry = keychain_entry())
        (void)(*entry)->delete_credential();
    std::error_code ignored;
    std::filesystem::remove(api_key_file_path(*key_dir), ignored);
}

}  // namespace vc
