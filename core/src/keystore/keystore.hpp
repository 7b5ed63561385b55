#pragma once
// Where the API key lives between runs: an item of the system's credential store (the
// keychain), or, when that cannot hold it, a file only the user can read.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vc {

inline constexpr std::string_view KEYCHAIN_SERVICE = "velmora-connect";
inline constexpr std::string_view KEYCHAIN_ACCOUNT = "api-key";
inline constexpr std::string_view DEFAULT_CREDENTIAL_STORE = "default";
inline constexpr std::string_view API_KEY_FILE_NAME = "api-key";

// Where the key is stored.
enum class KeyLocation { keychain, file };

enum class CredentialErrorKind {
    no_entry,          // the store holds no such item: a normal outcome, not a failure
    no_default_store,  // nothing is registered under "default"
    bad_encoding,      // the stored secret is not UTF-8 text
    platform_failure,  // anything else: no service, a locked store, a time-out, ...
};

// The text never holds the secret.
struct CredentialError {
    CredentialErrorKind kind;
    std::string text;

    bool is_no_entry() const { return kind == CredentialErrorKind::no_entry; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// One item of a credential store, addressed by service and account. The operations block the
// calling thread, for a bounded time.
class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    // Creates the item or replaces its secret.
    virtual CredentialResult<void> set_password(std::string_view password) = 0;
    virtual CredentialResult<std::string> get_password() = 0;
    virtual CredentialResult<void> delete_credential() = 0;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialResult<std::unique_ptr<CredentialEntry>> build(std::string_view service,
                                                                     std::string_view account) = 0;
};

// The process-wide registry of named stores. Registering a name replaces the store held
// under it.
void register_credential_store(std::string name, std::shared_ptr<CredentialStore> store);

// The store over the Secret Service (libsecret), the keychain on this platform.
std::shared_ptr<CredentialStore> make_secret_service_store();

// Registers the platform's keychain store as "default". Runs once, from keychain_entry.
void install_keychain_store();

// The entry for the API key, built by the "default" store.
CredentialResult<std::unique_ptr<CredentialEntry>> keychain_entry();

// The key (present), no key (no item), or a failure with the store's text; the error's kind is
// never no_entry.
std::expected<std::optional<std::string>, CredentialError> load_api_key_from_keychain();

std::filesystem::path api_key_file_path(const std::filesystem::path& key_dir);

// The key file's content, white space removed at both ends; none when the file is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_api_key_file(const std::filesystem::path& path);

struct StoredApiKey {
    std::optional<std::string> key;
    std::optional<KeyLocation> stored_in;
};

// The start-up read: the keychain first (its value unchanged), then the key file.
StoredApiKey load_stored_api_key(const std::filesystem::path& key_dir);

// Where the key went, or the key file's write error (then it is stored nowhere).
using KeySaveOutcome = IoResult<KeyLocation>;

// The key jobs. They block, so callers run them on the runtime's blocking pool and hold no lock
// while they run. Storing puts the key in the keychain (and, when it reads back the same,
// removes the key file), else in the key file.
KeySaveOutcome store_api_key_task(std::string key,
                                  std::shared_ptr<const std::filesystem::path> key_dir);
// Deletes the keychain item and the key file; every failure is ignored.
void delete_api_key_task(std::shared_ptr<const std::filesystem::path> key_dir);

}  // namespace vc
