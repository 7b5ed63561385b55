/*
 * Tests how the API key is stored and read. That covers a credential entry kept in the desktop
 * Secret Service through libsecret, a registry of named credential stores whose "default" store
 * builds that entry, a plain key file in a data directory, and the start-up read that tries the
 * keychain before the file. Tests against a live service use a fixture that requires the wrapper's
 * keyring and deletes the item first. Separate direct libsecret helpers inspect or plant items
 * without going through the store. Cross-process, broken-keyring and no-bus cases re-run this
 * binary with a flag, and main sends that to run_child, which prints one tab-separated line per
 * step for the parent to parse.
 */
#include "keystore.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "test_support.hpp"

// environment_with copies the parent's environment from here when building the child's.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using vc::CredentialErrorKind;
using vc::KeyLocation;
using vc::test::TempDir;

// The test binary re-runs itself with this flag to act as a second process (another
// installation, or a process without any Secret Service).
constexpr std::string_view CHILD_FLAG = "--keystore-child";

// "Did not hang": far above the store's own bound.
constexpr auto HANG_BOUND = 10s;

// ---------------------------------------------------------------------------------------------
// Direct libsecret access, to look at what the store wrote and to set up odd items.

const SecretSchema ANY_GENERIC_ITEM = {
    .name = "org.freedesktop.Secret.Generic",
    .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
    .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// collection_path is the item's object path cut at its last slash, so it can be compared with the
// default collection's path.
struct ItemInfo {
    std::string label;
    std::string collection_path;
    std::string service;
    std::string account;
};

// Unref lets a unique_ptr drop a GObject reference, and Ref holds the service, collection and item
// objects these helpers get from libsecret.
template <class T>
struct Unref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// A session is opened with the service. On failure the pointer is null, and each caller checks it
// before use.
Ref<SecretService> open_service() {
    Ref<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
    return service;
}

// Resolves the default alias without loading items; a null result means the alias names no
// collection.
Ref<SecretCollection> default_collection(SecretService* service) {
    return Ref<SecretCollection>(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
}

// Every item with our service and account, in any collection.
std::vector<ItemInfo> find_our_items() {
    std::vector<ItemInfo> found;
    auto service = open_service();
    if (!service) {
        ADD_FAILURE() << "cannot open the Secret Service";
        return found;
    }
    // SECRET_SCHEMA_DONT_MATCH_NAME lets items stored under another schema name match by the two
    // attributes alone.
    GHashTable* attrs = secret_attributes_build(&ANY_GENERIC_ITEM, "service", "velmora-connect",
                                                "account", "api-key", nullptr);
    // SECRET_SEARCH_ALL returns every match rather than only the first, so a count above one
    // reveals a duplicate item.
    GList* items = secret_service_search_sync(service.get(), &ANY_GENERIC_ITEM, attrs,
                                              SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(attrs);
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        ItemInfo info;
        // The label is a fresh copy, freed once it is copied into the string.
        gchar* label = secret_item_get_label(item);
        info.label = label ? label : "";
        g_free(label);
        // The last path segment names the item; what comes before it is the collection's path.
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        info.collection_path = path.substr(0, path.rfind('/'));
        // The attribute table is a new reference, released after both values are read.
        GHashTable* item_attrs = secret_item_get_attributes(item);
        auto get = [&](const char* name) {
            auto* v = static_cast<const char*>(g_hash_table_lookup(item_attrs, name));
            return std::string(v ? v : "");
        };
        info.service = get("service");
        info.account = get("account");
        g_hash_table_unref(item_attrs);
        found.push_back(info);
    }
    // The list holds a reference to each item, so the items are released along with the list.
    g_list_free_full(items, g_object_unref);
    return found;
}

std::string default_collection_path() {
    auto service = open_service();
    auto collection = service ? default_collection(service.get()) : nullptr;
    // An empty string is returned when the service or collection can't be opened, so it never
    // equals a real item's collection path.
    return collection ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())) : "";
}

// Stores raw bytes under our service and account, as another program might.
bool store_raw_secret(std::string_view bytes) {
    auto service = open_service();
    auto collection = service ? default_collection(service.get()) : nullptr;
    if (!collection) {
        return false;
    }
    GHashTable* attrs = secret_attributes_build(&ANY_GENERIC_ITEM, "service", "velmora-connect",
                                                "account", "api-key", nullptr);
    // The bytes go in as octet-stream with no text check, which lets a test plant a secret that is
    // not UTF-8.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes instead of adding a
    // second.
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), &ANY_GENERIC_ITEM, attrs, "raw",
                                                 value, SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                 nullptr));
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    return item != nullptr;
}

// Locks the default collection; locking never prompts.
bool lock_default_collection() {
    auto service = open_service();
    auto collection = service ? default_collection(service.get()) : nullptr;
    if (!collection) {
        return false;
    }
    // The list only borrows the collection pointer, so g_list_free frees the cells and the Ref
    // still owns the collection.
    GList* objects = g_list_append(nullptr, collection.get());
    gint locked = secret_service_lock_sync(service.get(), objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    // The lock call returns how many objects it locked, so 1 means the one collection.
    return locked == 1;
}

// ---------------------------------------------------------------------------------------------
// Child processes.

// What a child reports for one step: "ok", "key:<text>", "absent" or "failure:<kind>", with
// the step's duration and the failure's text.
struct StepReport {
    std::string step;
    std::string outcome;
    std::chrono::milliseconds took{0};
    std::string text;
};

// Gives the name the parent expects after "failure:"; "?" covers a value outside the enum.
std::string kind_name(CredentialErrorKind kind) {
    switch (kind) {
        case CredentialErrorKind::no_entry:
            return "no_entry";
        case CredentialErrorKind::no_default_store:
            return "no_default_store";
        case CredentialErrorKind::bad_encoding:
            return "bad_encoding";
        case CredentialErrorKind::platform_failure:
            return "platform_failure";
    }
    return "?";
}

template <class T>
std::string outcome_of(const vc::CredentialResult<T>& result, std::string& text) {
    if (result) {
        return "ok";
    }
    text = result.error().text;
    return result.error().is_no_entry() ? "absent" : "failure:" + kind_name(result.error().kind);
}

// Steps: "get", "set:<text>", "delete", "lock".
int run_child(int argc, char** argv) {
    // Steps run in order in one process and are each timed from their own start. Each writes
    // exactly one line (step, outcome, milliseconds, text), flushed so the parent has it even if
    // the child is killed at a later step.
    for (int i = 0; i < argc; ++i) {
        std::string_view step = argv[i];
        auto start = std::chrono::steady_clock::now();
        std::string outcome;
        std::string text;
        // "lock" goes straight to libsecret rather than through the store, so it can break the
        // keyring before the store's steps run.
        if (step == "lock") {
            outcome = lock_default_collection() ? "ok" : "failure:lock";
        } else if (auto entry = vc::keychain_entry(); !entry) {
            outcome = outcome_of(entry, text);
        } else if (step == "get") {
            auto key = vc::load_api_key_from_keychain();
            if (!key) {
                outcome = outcome_of(key, text);
            } else {
                // A loaded key is printed after "key:", and no item prints as "absent".
                outcome = *key ? "key:" + **key : "absent";
            }
        } else if (step.starts_with("set:")) {
            // substr(4) drops the "set:" prefix, so the password may itself contain colons.
            outcome = outcome_of((*entry)->set_password(step.substr(4)), text);
        } else if (step == "delete") {
            outcome = outcome_of((*entry)->delete_credential(), text);
        } else {
            outcome = "unknown";
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << step << '\t' << outcome << '\t' << took.count() << '\t' << text << '\n'
                  << std::flush;
    }
    return 0;
}

struct ChildRun {
    // Remains false also when the pipe or spawn fails, before the child ever ran.
    bool finished = false;  // false: killed at the bound
    // Stays -1 unless the child exited normally, so a killed child reports -1.
    int exit_status = -1;
    std::vector<StepReport> steps;
};

// Gives the path of this binary so the child runs the same tests, or an empty string if readlink
// fails.
std::string self_path() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The current environment without the named variables, plus the given assignments.
std::vector<std::string> environment_with(const std::vector<std::string>& drop,
                                          const std::vector<std::string>& add) {
    // Each variable named in drop, and each variable that add sets, is removed before add is
    // appended, so a name in add occurs once. For example, drop {"DISPLAY"} and add {"X=1"} remove
    // DISPLAY and any old X, then end with X=1.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        auto name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& d : drop) {
            dropped = dropped || name == d;
        }
        for (const auto& a : add) {
            dropped = dropped || name == std::string_view(a).substr(0, a.find('='));
        }
        if (!dropped) {
            env.emplace_back(entry);
        }
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// Runs `prefix... <this binary> --keystore-child steps...`, killed when it outlives `bound`.
ChildRun run_child_process(const std::vector<std::string>& prefix,
                           const std::vector<std::string>& steps,
                           const std::vector<std::string>& env, std::chrono::seconds bound) {
    ChildRun run;
    // The command line is the prefix (such as a wrapper script), then this binary, the child flag
    // and the steps.
    std::vector<std::string> args = prefix;
    args.push_back(self_path());
    args.emplace_back(CHILD_FLAG);
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Copied so that data() gives writable char pointers for envp that stay valid until the spawn
    // returns.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the child; only the dup2 copy on its
    // stdout stays open across exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Its own process group, so that a child stopped at the bound takes its helpers along.
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attrs, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash. The wrapper prefix is given as a full
    // path.
    int rc = posix_spawnp(&pid, argv[0], &actions, &attrs, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    // The parent's write end must be closed, or read would never see end-of-file after every
    // process holding the write end has exited.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        ADD_FAILURE() << "spawn: " << std::strerror(rc);
        return run;
    }

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + bound;
    // finished becomes false only if the deadline passes before end-of-file.
    run.finished = true;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            run.finished = false;
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        // A timeout or an interrupted poll loops back to recompute the time left, and the deadline
        // check ends the loop.
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        // A read of 0 is end-of-file, once every holder of the write end has closed it; a read
        // error also ends the loop.
        if (n <= 0) {
            break;
        }
        output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!run.finished) {
        // A negative pid signals the whole process group set up at spawn, so helpers the wrapper
        // started are killed too.
        kill(-pid, SIGKILL);
    }
    int status = 0;
    // The child is reaped either way, so no zombie is left after a kill.
    waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::istringstream lines(output);
    std::string line;
    // Each line splits on its first three tabs, and the rest becomes text; atoll turns a missing
    // field into 0.
    while (std::getline(lines, line)) {
        StepReport report;
        std::istringstream fields(line);
        std::string ms;
        std::getline(fields, report.step, '\t');
        std::getline(fields, report.outcome, '\t');
        std::getline(fields, ms, '\t');
        std::getline(fields, report.text);
        report.took = std::chrono::milliseconds(std::atoll(ms.c_str()));
        run.steps.push_back(report);
    }
    return run;
}

std::vector<std::string> outcomes(const ChildRun& run) {
    std::vector<std::string> result;
    for (const auto& s : run.steps) {
        result.push_back(s.outcome);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Against the real Secret Service that with-keyring.sh provides.

class KeystoreSecretService : public ::testing::Test {
protected:
    // Each test starts with no item. no_entry from the delete is accepted because there may have
    // been nothing to delete.
    void SetUp() override {
        ASSERT_NE(std::getenv("VC_TEST_KEYRING"), nullptr)
            << "run this test through core/tests/support/with-keyring.sh";
        auto entry = vc::keychain_entry();
        ASSERT_TRUE(entry.has_value()) << entry.error().text;
        entry_ = std::move(*entry);
        auto cleared = entry_->delete_credential();
        ASSERT_TRUE(cleared || cleared.error().is_no_entry()) << cleared.error().text;
    }

    std::unique_ptr<vc::CredentialEntry> entry_;
};

TEST_F(KeystoreSecretService, SetThenReadBack) {
    // The value is read back both through the entry and through load_api_key_from_keychain.
    ASSERT_TRUE(entry_->set_password("sk-live-0123456789"));
    auto direct = entry_->get_password();
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(*direct, "sk-live-0123456789");
    auto loaded = vc::load_api_key_from_keychain();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(*loaded, std::optional<std::string>("sk-live-0123456789"));
}

TEST_F(KeystoreSecretService, SecretIsKeptExactly) {
    // Leading and trailing spaces, newlines, tabs and non-ASCII characters survive unchanged, so
    // the keychain path does no trimming.
    for (std::string key : {"  padded key \n", "ключ-🔑-\t", "x"}) {
        ASSERT_TRUE(entry_->set_password(key));
        auto loaded = vc::load_api_key_from_keychain();
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_EQ(*loaded, std::optional<std::string>(key));
    }
}

// The item carries the fixed service and account attributes and label, and lives in the default
// collection rather than any other.
TEST_F(KeystoreSecretService, ItemIsAGenericPasswordInTheDefaultCollection) {
    ASSERT_TRUE(entry_->set_password("sk-attr"));
    auto items = find_our_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].service, "velmora-connect");
    EXPECT_EQ(items[0].account, "api-key");
    EXPECT_EQ(items[0].label, "Velmora Connect API key");
    EXPECT_EQ(items[0].collection_path, default_collection_path());
}

TEST_F(KeystoreSecretService, SetReplacesTheSecretOfTheOneItem) {
    ASSERT_TRUE(entry_->set_password("sk-old"));
    ASSERT_TRUE(entry_->set_password("sk-new"));
    auto loaded = vc::load_api_key_from_keychain();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(*loaded, std::optional<std::string>("sk-new"));
    // A second set leaves one item, so set replaces the secret rather than adding an item.
    EXPECT_EQ(find_our_items().size(), 1u);
}

TEST_F(KeystoreSecretService, SetReplacesAnItemAnotherProgramCreated) {
    // The item is planted through libsecret directly, so set has to replace an item it did not
    // create.
    ASSERT_TRUE(store_raw_secret("sk-from-elsewhere"));
    ASSERT_TRUE(entry_->set_password("sk-ours"));
    EXPECT_EQ(entry_->get_password(), "sk-ours");
    EXPECT_EQ(find_our_items().size(), 1u);
}

TEST_F(KeystoreSecretService, DeleteRemovesTheItem) {
    ASSERT_TRUE(entry_->set_password("sk-doomed"));
    auto deleted = entry_->delete_credential();
    ASSERT_TRUE(deleted) << deleted.error().text;
    EXPECT_TRUE(find_our_items().empty());

    auto get = entry_->get_password();
    ASSERT_FALSE(get);
    // After a delete, get reports no_entry, while load succeeds with nullopt: absence is not an
    // error at the load level.
    EXPECT_TRUE(get.error().is_no_entry());
    auto loaded = vc::load_api_key_from_keychain();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(*loaded, std::nullopt);
}

TEST_F(KeystoreSecretService, AbsentItemIsNoEntryNotAFailure) {
    auto deleted = entry_->delete_credential();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, CredentialErrorKind::no_entry);
    auto get = entry_->get_password();
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().kind, CredentialErrorKind::no_entry);
}

TEST_F(KeystoreSecretService, SecretThatIsNotUtf8IsAFailure) {
    // The planted bytes are not UTF-8, and the failure text must not contain the "sk-" part of the
    // stored secret.
    ASSERT_TRUE(store_raw_secret("sk-\xff\xfe"));
    auto loaded = vc::load_api_key_from_keychain();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, CredentialErrorKind::bad_encoding);
    EXPECT_THAT(loaded.error().text, ::testing::Not(::testing::HasSubstr("sk-")));
}

// Each thread builds its own entry, sets its key and reads it back. The threads race, so the read
// may see any of the four keys and only membership is checked; each thread writes only its own
// failures slot.
TEST_F(KeystoreSecretService, WorksFromSeveralThreadsAtOnce) {
    const std::vector<std::string> keys = {"sk-thread-0", "sk-thread-1", "sk-thread-2",
                                           "sk-thread-3"};
    std::vector<std::string> failures(keys.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            auto entry = vc::keychain_entry();
            if (!entry) {
                failures[i] = entry.error().text;
                return;
            }
            if (auto set = (*entry)->set_password(keys[i]); !set) {
                failures[i] = set.error().text;
                return;
            }
            auto got = (*entry)->get_password();
            if (!got || std::find(keys.begin(), keys.end(), *got) == keys.end()) {
                failures[i] = got ? "unexpected secret" : got.error().text;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // A thread leaves its slot as "" when it succeeds.
    EXPECT_THAT(failures, ::testing::Each(""));
    EXPECT_TRUE(entry_->delete_credential());
}

// The start-up read runs inside the desktop's main loop; the store's calls must not need it.
TEST_F(KeystoreSecretService, WorksInsideARunningMainLoop) {
    // The load runs from an idle callback while the loop is running, so the store's calls must
    // finish while that loop is busy dispatching the callback.
    ASSERT_TRUE(entry_->set_password("sk-in-loop"));
    struct Call {
        GMainLoop* loop;
        std::optional<std::string> key;
    } call{g_main_loop_new(nullptr, FALSE), std::nullopt};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            if (auto loaded = vc::load_api_key_from_keychain(); loaded && *loaded) {
                c->key = **loaded;
            }
            g_main_loop_quit(c->loop);
            return G_SOURCE_REMOVE;
        },
        &call);
    g_main_loop_run(call.loop);
    g_main_loop_unref(call.loop);
    EXPECT_EQ(call.key, "sk-in-loop");
}

TEST_F(KeystoreSecretService, SecondInstallationSharesTheItem) {
    // The environment is passed unchanged so the child reaches the same keyring.
    auto env = environment_with({}, {});
    ASSERT_TRUE(entry_->set_password("sk-shared-1"));

    // The child reads the parent's key and then sets a new one that the parent sees, so both
    // processes address the same item.
    auto first = run_child_process({}, {"get", "set:sk-shared-2"}, env, 30s);
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_THAT(outcomes(first), ::testing::ElementsAre("key:sk-shared-1", "ok"));
    EXPECT_EQ(entry_->get_password(), "sk-shared-2");

    // A delete in the child leaves the parent with no_entry.
    auto second = run_child_process({}, {"delete", "get"}, env, 30s);
    ASSERT_TRUE(second.finished);
    EXPECT_THAT(outcomes(second), ::testing::ElementsAre("ok", "absent"));
    auto get = entry_->get_password();
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().is_no_entry());
}

// A keyring that is locked or missing is a failure of every operation, not an absent item: a
// locked one would make a lookup look empty and a store ask for an unlock, and making a missing
// one would ask for a password. All must come back at once, with no prompt. Each case runs in a
// keyring of its own.
struct UnusableKeyringCase {
    const char* name;
    // Assignments handed to the wrapper script, which runs the child in a keyring of its own.
    std::vector<std::string> env;          // for the wrapper
    // Run before the store's steps to put the keyring in its broken state.
    std::vector<std::string> break_steps;  // each must succeed
};

// Makes gtest print the case's name rather than its bytes.
void PrintTo(const UnusableKeyringCase& c, std::ostream* os) {
    *os << c.name;
}

class KeystoreUnusableKeyring : public ::testing::TestWithParam<UnusableKeyringCase> {};

TEST_P(KeystoreUnusableKeyring, IsAFailureNotAnAbsentKey) {
    // The wrapper's assignments are added to the parent's environment.
    auto env = environment_with({}, GetParam().env);
    auto steps = GetParam().break_steps;
    // After the break steps, get, set and delete each must fail with platform_failure within
    // HANG_BOUND and without any "sk-" text.
    steps.insert(steps.end(), {"get", "set:sk-after", "delete"});
    auto run =
        run_child_process({VC_SOURCE_DIR "/core/tests/support/with-keyring.sh"}, steps, env, 60s);
    ASSERT_TRUE(run.finished) << "the child hung";
    EXPECT_EQ(run.exit_status, 0);
    std::vector<std::string> expected(GetParam().break_steps.size(), "ok");
    // The expected outcomes are one "ok" per break step, then three platform failures.
    expected.insert(expected.end(), 3, "failure:platform_failure");
    EXPECT_EQ(outcomes(run), expected);
    for (const auto& step : run.steps) {
        EXPECT_LT(step.took, HANG_BOUND) << step.step;
        EXPECT_THAT(step.text, ::testing::Not(::testing::HasSubstr("sk-"))) << step.step;
    }
}

// "Locked" stores a key and then locks the collection, leaving an item that is present but locked.
// "NoDefaultKeyring" only passes a variable to the wrapper and has no break steps.
INSTANTIATE_TEST_SUITE_P(
    KeystoreKeyrings, KeystoreUnusableKeyring,
    ::testing::Values(UnusableKeyringCase{"Locked", {}, {"set:sk-before", "lock"}},
                      UnusableKeyringCase{
                          "NoDefaultKeyring", {"VC_TEST_KEYRING_NO_DEFAULT=1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Without any Secret Service: each operation fails within the bound.

struct NoServiceCase {
    const char* name;
    // The session bus address to give the child, or none.
    enum { unset, missing_socket, silent_socket } bus;
};

void PrintTo(const NoServiceCase& c, std::ostream* os) {
    *os << c.name;
}

class KeystoreNoService : public ::testing::TestWithParam<NoServiceCase> {};

TEST_P(KeystoreNoService, EveryOperationFailsQuickly) {
    TempDir dir;
    // XDG_RUNTIME_DIR points at the empty temporary directory, so nothing is found under the usual
    // runtime directory.
    std::vector<std::string> add = {"XDG_RUNTIME_DIR=" + dir.path().string()};
    // A socket that takes connections but never answers: a bus that hangs.
    int listener = -1;
    if (GetParam().bus == NoServiceCase::missing_socket) {
        add.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "missing").string());
    } else if (GetParam().bus == NoServiceCase::silent_socket) {
        auto path = (dir.path() / "silent").string();
        // Nothing ever accepts on this listener. The backlog of 16 lets the child's connect
        // succeed while no reply ever comes.
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must hold the path and its terminating NUL, and the memcpy copies both.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 16), 0);
        add.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + path);
    }
    // The bus address and both display variables are dropped, and the added values take their
    // place.
    auto env = environment_with({"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}, add);

    // The bound is 30 seconds, three times HANG_BOUND, so one slow step shows up in its own timing
    // rather than only as a killed child.
    auto run = run_child_process({}, {"get", "set:sk-nowhere", "delete"}, env, 3 * HANG_BOUND);
    // The listener stays open through the child's run so the socket keeps taking connections.
    if (listener >= 0) {
        close(listener);
    }
    ASSERT_TRUE(run.finished) << "the child hung";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(outcomes(run),
                ::testing::ElementsAre("failure:platform_failure", "failure:platform_failure",
                                       "failure:platform_failure"));
    for (const auto& step : run.steps) {
        EXPECT_LT(step.took, HANG_BOUND) << step.step;
        EXPECT_THAT(step.text, ::testing::Not(::testing::HasSubstr("sk-"))) << step.step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeystoreBuses, KeystoreNoService,
    ::testing::Values(NoServiceCase{"NoBusAddress", NoServiceCase::unset},
                      NoServiceCase{"MissingSocket", NoServiceCase::missing_socket},
                      NoServiceCase{"SilentBus", NoServiceCase::silent_socket}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The registry.

// Records what it was asked to build and answers get_password as told.
class FakeStore final : public vc::CredentialStore {
public:
    // The same answer is copied into every entry this store builds.
    explicit FakeStore(vc::CredentialResult<std::string> answer) : answer_(std::move(answer)) {}

    vc::CredentialResult<std::unique_ptr<vc::CredentialEntry>> build(
        std::string_view service, std::string_view account) override {
        // Records each "service/account" pair asked for, in order.
        built.emplace_back(std::string(service) + "/" + std::string(account));
        return std::make_unique<Entry>(answer_);
    }

    std::vector<std::string> built;

private:
    struct Entry final : vc::CredentialEntry {
        explicit Entry(vc::CredentialResult<std::string> a) : answer(std::move(a)) {}
        // Set and delete always succeed and leave the answer unchanged.
        vc::CredentialResult<void> set_password(std::string_view) override { return {}; }
        vc::CredentialResult<std::string> get_password() override { return answer; }
        vc::CredentialResult<void> delete_credential() override { return {}; }
        vc::CredentialResult<std::string> answer;
    };
    vc::CredentialResult<std::string> answer_;
};

// Puts the real store back as "default" when a test has replaced it.
class KeystoreRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // The one-time install happens on first use and would replace a store registered
        // before it.
        (void)vc::keychain_entry();
    }
    void TearDown() override {
        // Registers a fresh Secret Service store as "default" again, so later tests in this binary
        // use the real store.
        vc::register_credential_store("default", vc::make_secret_service_store());
    }
};

TEST_F(KeystoreRegistry, EntryComesFromTheStoreNamedDefault) {
    auto store = std::make_shared<FakeStore>(std::string("sk-from-fake"));
    // A store registered under any other name is ignored by the load.
    vc::register_credential_store("other", std::make_shared<FakeStore>(std::string("sk-wrong")));
    vc::register_credential_store("default", store);

    auto loaded = vc::load_api_key_from_keychain();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::optional<std::string>("sk-from-fake"));
    EXPECT_THAT(store->built, ::testing::ElementsAre("velmora-connect/api-key"));
}

TEST_F(KeystoreRegistry, LoadTellsTheThreeOutcomesApart) {
    using vc::CredentialError;
    struct Case {
        vc::CredentialResult<std::string> answer;
        bool ok;
        std::optional<std::string> key;
        std::string failure_text;
    };
    // A string answer, even an empty one, becomes a present key. no_entry becomes success with
    // nullopt, and any other kind fails and carries the store's text unchanged.
    std::vector<Case> cases = {
        {std::string("sk-1"), true, "sk-1", ""},
        {std::string(""), true, "", ""},
        {std::unexpected(CredentialError{CredentialErrorKind::no_entry, "none"}), true,
         std::nullopt, ""},
        {std::unexpected(CredentialError{CredentialErrorKind::platform_failure, "denied"}), false,
         std::nullopt, "denied"},
        {std::unexpected(CredentialError{CredentialErrorKind::bad_encoding, "not text"}), false,
         std::nullopt, "not text"},
    };
    for (const auto& c : cases) {
        // Replacing "default" in each round takes effect, because each load looks up the registry
        // again.
        vc::register_credential_store("default", std::make_shared<FakeStore>(c.answer));
        auto loaded = vc::load_api_key_from_keychain();
        ASSERT_EQ(loaded.has_value(), c.ok) << c.failure_text;
        if (c.ok) {
            EXPECT_EQ(*loaded, c.key);
        } else {
            EXPECT_EQ(loaded.error().text, c.failure_text);
        }
    }
}

TEST_F(KeystoreRegistry, MissingDefaultStoreIsAFailure) {
    // With null registered as "default", building an entry reports no_default_store, and the load
    // fails instead of reporting an absent key.
    vc::register_credential_store("default", nullptr);
    auto entry = vc::keychain_entry();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, CredentialErrorKind::no_default_store);
    auto loaded = vc::load_api_key_from_keychain();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().is_no_entry());
}

// ---------------------------------------------------------------------------------------------
// The key file.

TEST(KeystoreKeyFile, PathIsApiKeyInTheDataDirectory) {
    // The key file is the data directory joined with "api-key".
    EXPECT_EQ(vc::api_key_file_path("/data/net.velmora.connect"),
              std::filesystem::path("/data/net.velmora.connect/api-key"));
}

TEST(KeystoreKeyFile, ReadTrimsAndRejects) {
    struct Case {
        std::string content;
        std::optional<std::string> key;
    };
    // Reading trims leading and trailing white space, including Unicode white space beyond ASCII,
    // and keeps inner spaces. It gives nullopt for empty content, content that is only white
    // space, or invalid UTF-8.
    const std::vector<Case> cases = {
        {"sk-abc", "sk-abc"},
        {"sk-abc\n", "sk-abc"},
        {"\t sk-abc \r\n", "sk-abc"},
        {"sk a b c", "sk a b c"},
        {"ключ\n", "ключ"},
        {"", std::nullopt},
        {" \n\t\r\n ", std::nullopt},
        {"sk-\xff\xfe\n", std::nullopt},
        {"sk-\xc3", std::nullopt},
        // White space beyond ASCII: no-break, ideographic, line separator, em and next-line.
        {"\u00a0sk-abc\u3000", "sk-abc"},
        {"sk-abc\u2028\n", "sk-abc"},
        {"\u2003\u0085\n", std::nullopt},
        // Not white space, so kept: zero-width space, byte order mark, a final non-ASCII letter.
        {"\u200bsk-abc\u200b", "\u200bsk-abc\u200b"},
        {"\ufeffsk-abc", "\ufeffsk-abc"},
        {" ключ ", "ключ"},
    };
    TempDir dir;
    auto path = vc::api_key_file_path(dir.path());
    for (const auto& c : cases) {
        // The same path is rewritten for each case.
        vc::test::write_file(path, c.content);
        EXPECT_EQ(vc::read_api_key_file(path), c.key) << "content: " << c.content;
    }
}

TEST(KeystoreKeyFile, MissingFileMeansNoKey) {
    TempDir dir;
    // A missing file, or a directory in its place, both give no key rather than an error.
    EXPECT_EQ(vc::read_api_key_file(vc::api_key_file_path(dir.path())), std::nullopt);
    // A directory where the file should be is unreadable as a file.
    std::filesystem::create_directory(vc::api_key_file_path(dir.path()));
    EXPECT_EQ(vc::read_api_key_file(vc::api_key_file_path(dir.path())), std::nullopt);
}

TEST(KeystoreKeyFile, WrittenPrivatelyAndReadBack) {
    TempDir dir;
    auto path = vc::api_key_file_path(dir.path());
    // The file starts with old content and mode 0644, so the write has to replace both.
    vc::test::write_file(path, "sk-older\n");
    ::chmod(path.c_str(), 0644);

    ASSERT_TRUE(vc::write_private_atomic(path, "sk-written"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The 07777 mask keeps the permission and special bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(vc::test::read_file(path), "sk-written");
    // write_private_atomic must leave exactly the new bytes, with no trailing newline, and no
    // "api-key.tmp" beside the file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "api-key.tmp"));
    EXPECT_EQ(vc::read_api_key_file(path), "sk-written");
}

// ---------------------------------------------------------------------------------------------
// The start-up read: keychain first, then the file.

class KeystoreStartup : public KeystoreSecretService {
protected:
    // Each test gets its own data directory, while the inherited SetUp clears the keychain item
    // first.
    TempDir dir_;
    std::filesystem::path key_file() const { return vc::api_key_file_path(dir_.path()); }
};

TEST_F(KeystoreStartup, KeychainWinsAndTheFileIsLeftAlone) {
    ASSERT_TRUE(entry_->set_password(" sk-chain "));
    vc::test::write_file(key_file(), "sk-file\n");
    auto stored = vc::load_stored_api_key(dir_.path());
    // The keychain's value wins over the file, and the file's bytes are left unchanged.
    EXPECT_EQ(stored.key, " sk-chain ");  // the keychain's value is not trimmed
    EXPECT_EQ(stored.stored_in, KeyLocation::keychain);
    EXPECT_EQ(vc::test::read_file(key_file()), "sk-file\n");
}

TEST_F(KeystoreStartup, WithoutAnItemTheFileIsRead) {
    vc::test::write_file(key_file(), "sk-file\n");
    auto stored = vc::load_stored_api_key(dir_.path());
    // With no item, the file's content is used after trimming, and the location is reported as
    // file.
    EXPECT_EQ(stored.key, "sk-file");
    EXPECT_EQ(stored.stored_in, KeyLocation::file);
}

TEST_F(KeystoreStartup, AKeychainFailureFallsBackToTheFile) {
    // The non-UTF-8 item makes the keychain read fail, and the start-up read falls back to the
    // file instead of giving up.
    ASSERT_TRUE(store_raw_secret("\xff\xfe"));
    vc::test::write_file(key_file(), "sk-file");
    auto stored = vc::load_stored_api_key(dir_.path());
    EXPECT_EQ(stored.key, "sk-file");
    EXPECT_EQ(stored.stored_in, KeyLocation::file);
}

TEST_F(KeystoreStartup, NeitherMeansNoKey) {
    // A file holding only white space gives no key, so both fields are nullopt.
    vc::test::write_file(key_file(), "  \n");
    auto stored = vc::load_stored_api_key(dir_.path());
    EXPECT_EQ(stored.key, std::nullopt);
    EXPECT_EQ(stored.stored_in, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is chosen before InitGoogleTest, so gtest never sees the step arguments; the
    // steps are argv[2] onward.
    if (argc >= 2 && argv[1] == CHILD_FLAG) {
        return run_child(argc - 2, argv + 2);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
