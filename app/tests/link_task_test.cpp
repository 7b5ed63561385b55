/*
 * Tests the device-link poll task through the app fixture. The test moves a ManualTime clock by
 * hand, the test service answers each poll from a script, and a credential store wrapper changes
 * one answer of the real Secret Service. The tests check the length of each wait, how many polls
 * are sent and with which device code, and the "link" events. They also check where the new key
 * ends up (keychain, key file, or nowhere), cancels and restarts, and the key-store jobs run on
 * their own. A test that installs a wrapped store relies on the fixture's destructor to put the
 * real one back.
 */
#include "link_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "keystore.hpp"
#include "manual_time.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::ManualTime;
using Kind = ManualTime::Kind;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StartsWith;

// Bounds every wait on real threads and events, so a hang fails the test instead of blocking it.
constexpr auto EVENT_TIMEOUT = 60s;
// Used as an interval or lifetime to drive the task's handling of values too large for its clock.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view POLL_PATH = "/api/device/poll";
// Advanced to show that an endless wait stays pending and that a huge lifetime is still not
// reached.
constexpr auto CENTURY = std::chrono::hours(24 * 365 * 100);
// What ManualTime::pending gives for a wait without end.
const std::optional<ManualTime::Length> ENDLESS(std::in_place, std::nullopt);

// Keeps checking the handle until it reports finished; false if eventually gives up first.
bool finishes(const JoinHandle<void>& h) {
    return eventually([&] { return h.is_finished(); });
}

// --- the Secret Service, bent where a case needs it ---------------------------------------------

enum class Twist { none, refuse_set, read_back_other, refuse_delete, hold_set };

// The one error every refusing twist returns, so a test can tell it apart from a real store
// failure.
CredentialError refused() {
    return CredentialError{CredentialErrorKind::platform_failure, "refused by the test"};
}

// The real Secret Service store, with one of its answers replaced.
class TwistedStore final : public CredentialStore {
public:
    // released_ is the shared future of release_, which lets set_password block on it. release_ is
    // declared before released_, so it exists by the time get_future is called here.
    explicit TwistedStore(Twist twist)
        : real_(make_secret_service_store()), twist_(twist), released_(release_.get_future()) {}

    // Builds the real entry first and wraps it so that each call on it consults twist_. A build
    // error is passed on unchanged.
    CredentialResult<std::unique_ptr<CredentialEntry>> build(std::string_view service,
                                                             std::string_view account) override {
        auto entry = real_->build(service, account);
        if (!entry)
            return std::unexpected(entry.error());
        return std::make_unique<Entry>(std::move(*entry), *this);
    }

    // hold_set: set_password waits until released.
    bool wait_entered() {
        // True once a hold_set set_password has signalled it is inside; false after EVENT_TIMEOUT.
        return entered_future_.wait_for(EVENT_TIMEOUT) == std::future_status::ready;
    }
    // Unblocks a held set_password. A promise can be set only once, so each store is released
    // once.
    void release() { release_.set_value(); }

private:
    // Keeps a reference to its store, so the store must outlive every entry it builds.
    struct Entry final : CredentialEntry {
        Entry(std::unique_ptr<CredentialEntry> real, TwistedStore& store)
            : real(std::move(real)), store(store) {}

        // refuse_set fails before the real store is reached, so nothing is written. hold_set first
        // signals entered_, then blocks this thread until release(), and after that stores for
        // real.
        CredentialResult<void> set_password(std::string_view password) override {
            if (store.twist_ == Twist::refuse_set)
                return std::unexpected(refused());
            if (store.twist_ == Twist::hold_set) {
                store.entered_.set_value();
                store.released_.wait();
            }
            return real->set_password(password);
        }
        // Under read_back_other the real item is not read, so a check that reads the key back sees
        // a different text.
        CredentialResult<std::string> get_password() override {
            if (store.twist_ == Twist::read_back_other)
                return std::string("vk-someone-else");
            return real->get_password();
        }
        // refuse_delete leaves the real item in place.
        CredentialResult<void> delete_credential() override {
            if (store.twist_ == Twist::refuse_delete)
                return std::unexpected(refused());
            return real->delete_credential();
        }

        std::unique_ptr<CredentialEntry> real;
        TwistedStore& store;
    };

    std::shared_ptr<CredentialStore> real_;
    Twist twist_;
    std::promise<void> entered_;
    std::future<void> entered_future_ = entered_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_;
};

void use_store(std::shared_ptr<CredentialStore> store) {
    // The one-time install of the real store happens on first use and would replace this one.
    (void)keychain_entry();
    // Registering under the default name is what makes the app's key jobs go through this store.
    register_credential_store(std::string(DEFAULT_CREDENTIAL_STORE), std::move(store));
}

// A fresh real store; the fixtures' destructors call this so a twisted store does not carry over
// into the next test.
void use_real_store() {
    register_credential_store(std::string(DEFAULT_CREDENTIAL_STORE), make_secret_service_store());
}

// What the Secret Service itself holds for the key's item, read past any twist.
std::optional<std::string> keychain_item() {
    auto entry = make_secret_service_store()->build(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
    if (!entry)
        return std::nullopt;
    auto secret = (*entry)->get_password();
    if (!secret)
        return std::nullopt;
    return *secret;
}

void put_keychain_item(std::string_view key) {
    auto entry = make_secret_service_store()->build(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
    // An ASSERT in a void helper only returns from the helper; the calling test goes on running.
    ASSERT_TRUE(entry) << entry.error().text;
    ASSERT_TRUE((*entry)->set_password(key));
}

// Locks the default collection (locking never prompts; unlocking would), so the Secret Service
// refuses to store until the end of the process.
bool lock_keyring() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (service == nullptr)
        return false;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    gint locked = 0;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return locked == 1;
}

// Only the permission bits are kept. A failed stat gives 0, so a missing file never matches 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The authorization header among the stand-in's [[name, value], ...].
std::string authorization_in(const json::Value& headers) {
    // Header names are compared in lower case. The result is empty when no authorization header is
    // present.
    for (const auto& h : headers) {
        if (ascii_lower(h[0].get<std::string>()) == "authorization")
            return h[1].get<std::string>();
    }
    return {};
}

// --- the application with a clock the test moves -----------------------------------------------

class LinkTaskTest : public test::AppTest {
protected:
    // The clock is installed before any test step, so every sleep and timeout the app starts is
    // counted by time_ and ends only when the test moves it.
    LinkTaskTest() { handle_.set_time_source(time_); }
    ~LinkTaskTest() override { use_real_store(); }

    // The device start reply's numbers and the next poll replies, then link_start.
    json::Value start_link(std::uint64_t interval, std::uint64_t expires_in,
                           json::Value poll = json::Value::array()) {
        json::Value doc = json::Value::object();
        doc["device_interval"] = interval;
        doc["device_expires_in"] = expires_in;
        doc["poll"] = std::move(poll);
        service_.control(doc.dump());
        auto started = call("link_start");
        EXPECT_TRUE(started) << started.error();
        return started ? *started : json::Value();
    }

    // "link" events as "status" or "status: detail".
    std::vector<std::string> link_events() const {
        // Only LINK_EVENT entries are kept; "detail" is appended only when it is not null.
        std::vector<std::string> out;
        for (const auto& e : shell_.events()) {
            if (e.event != LINK_EVENT)
                continue;
            auto text = e.payload["status"].get<std::string>();
            if (!e.payload["detail"].is_null())
                text += ": " + e.payload["detail"].get<std::string>();
            out.push_back(text);
        }
        return out;
    }
    // Waits until n link events in total have been seen, not n more.
    bool wait_links(std::size_t n) { return shell_.wait_for_event(LINK_EVENT, n, EVENT_TIMEOUT); }

    // Lets the poll task's waits run out one after another; zero waits end by themselves.
    void run_out(const std::vector<std::int64_t>& secs) {
        for (auto s : secs) {
            if (s == 0)
                continue;
            ASSERT_EQ(time_->elapse(Kind::sleep), std::chrono::seconds(s));
        }
    }
    // The poll task's waits so far in seconds, -1 for an endless one.
    std::vector<std::int64_t> sleeps() const {
        // A sleep with no length is recorded as -1, so endless waits can be compared in the
        // expected lists.
        std::vector<std::int64_t> out;
        for (const auto& w : time_->waits(Kind::sleep))
            out.push_back(w ? std::chrono::duration_cast<std::chrono::seconds>(*w).count() : -1);
        return out;
    }

    // The device code of every poll the stand-in received, in order.
    std::vector<json::Value> polled_codes() {
        std::vector<json::Value> out;
        // Parses the test service's whole request log each time, then each poll body, to read its
        // device_code.
        const auto log = json::Value::parse(service_.requests());
        for (const auto& r : log["requests"]) {
            if (r["path"] == POLL_PATH)
                out.push_back(json::Value::parse(r["body"].get<std::string>())["device_code"]);
        }
        return out;
    }

    bool wait_served(std::string_view path, std::size_t n) {
        return eventually([&] { return served(path) >= n; });
    }
    std::optional<JoinHandle<void>> link_task() {
        // A copy of the current task handle, or nullopt when no link is running.
        return with_state([](AppState& s) { return s.link_task; });
    }

    // The service client with a short total time-out in place of setup's 30 s.
    void use_total_timeout(std::chrono::milliseconds t) {
        HttpClientSettings settings;
        settings.user_agent = "velmora-connect/0.1.0";
        settings.total_timeout = t;
        // Uses the runtime's executor like the setup client does. Only the client in AppState is
        // replaced, so later polls use the shorter time-out.
        auto client = HttpClient::create(rt_->executor(), std::move(settings));
        ASSERT_TRUE(client) << client.error().text;
        with_state([&](AppState& s) { s.api_client = *client; });
    }

    struct KeyFields {
        std::optional<std::string> api_key;
        std::optional<std::string> relay_key;
        std::optional<KeyLocation> stored_in;
    };
    KeyFields key_fields() {
        // All three values are read under one state access, so they come from the same moment.
        return with_state([](AppState& s) {
            return KeyFields{s.api_key, s.relay.shared->copy_api_key(), s.stored_in};
        });
    }

    // Starts a link whose poll is answered "linked" and runs its wait out, until the key job
    // is inside the store's set_password (held there until released); the poll task.
    std::optional<JoinHandle<void>> link_until_the_key_is_stored(
        const std::shared_ptr<TwistedStore>& store) {
        // The wrapped store must be registered before the link starts, since the key job looks the
        // store up when it runs. run_out({5}) ends the one wait so the single "linked" poll is
        // sent.
        use_store(store);
        start_link(5, 900, json::Value::array({"linked"}));
        auto task = link_task();
        EXPECT_TRUE(task);
        run_out({5});
        EXPECT_TRUE(store->wait_entered());
        return task;
    }

    // Nothing of a link reached the page or the record.
    void expect_not_linked() {
        // A null email_masked in the saved state shows the account was never written.
        EXPECT_TRUE(link_events().empty());
        const auto fields = key_fields();
        EXPECT_FALSE(fields.api_key);
        EXPECT_FALSE(fields.relay_key);
        EXPECT_FALSE(fields.stored_in);
        EXPECT_TRUE(saved_state()["email_masked"].is_null());
    }

    // Shared with the app handle through set_time_source, so both see the same clock.
    std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
};

json::Value steps(std::initializer_list<json::Value> s) {
    // An initializer list can hold both plain reply names and full reply objects.
    json::Value out = json::Value::array();
    for (const auto& step : s)
        out.push_back(step);
    return out;
}

// --- the event --------------------------------------------------------------------------------

TEST(LinkTaskEvent, StatusThenDetailNullUnlessGiven) {
    // An absent detail is written as null rather than left out, and quotes inside it are escaped.
    EXPECT_EQ(link_event_to_json({"linked", std::nullopt}).dump(),
              R"({"status":"linked","detail":null})");
    EXPECT_EQ(link_event_to_json({"network", "network error: \"x\""}).dump(),
              R"({"status":"network","detail":"network error: \"x\""})");
}

// --- polling ------------------------------------------------------------------------------------

using LinkTaskPoll = LinkTaskTest;

TEST_F(LinkTaskPoll, AConfirmedCodeStoresTheKeyInTheKeychainAndPutsItToUse) {
    // Linked with a key file, so the monitor is already running and the old file must be gone
    // afterwards.
    start_linked();  // an earlier key, from a key file
    ASSERT_TRUE(shell_.wait_for_event("health", 1, EVENT_TIMEOUT));
    ASSERT_EQ(time_->pending(Kind::wake_or_timeout), ManualTime::Length(30s));
    // Taken before the link starts, so the later difference is only the three 5 s sleeps: 3 × 5 =
    // 15 s.
    const auto t0 = time_->now();

    const auto started = start_link(5, 900, steps({"pending", "pending", "linked"}));
    run_out({5, 5, 5});
    ASSERT_TRUE(wait_links(1));
    EXPECT_EQ(shell_.last_event(LINK_EVENT).value_or(nullptr).dump(),
              R"({"status":"linked","detail":null})");
    EXPECT_THAT(link_events(), ElementsAre("linked"));
    EXPECT_THAT(sleeps(), ElementsAre(5, 5, 5));
    EXPECT_EQ(served(POLL_PATH), 3u);
    EXPECT_THAT(polled_codes(), ElementsAre(started["device_code"], started["device_code"],
                                            started["device_code"]));

    // Stored in the Secret Service; the key file of the earlier fallback is gone.
    const auto key = keychain_item();
    ASSERT_TRUE(key);
    // The key in the keychain is the one the service gave; the record, the relay and the snapshot
    // must all agree with it.
    EXPECT_THAT(*key, StartsWith("vk-live-"));
    EXPECT_FALSE(fs::exists(key_file()));
    const auto fields = key_fields();
    EXPECT_EQ(fields.api_key, key);
    EXPECT_EQ(fields.relay_key, key);
    EXPECT_EQ(fields.stored_in, KeyLocation::keychain);
    EXPECT_EQ(saved_state()["email_masked"], "d***@example.com");
    auto snapshot = call("get_snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["linked"], true);
    EXPECT_EQ((*snapshot)["stored_in"], "keychain");
    EXPECT_EQ((*snapshot)["email"], "d***@example.com");

    // The relay forwards with the new key.
    const auto echoed = test::local_request(relay_port(), "GET", "/v1/echo",
                                            {{"authorization", "Bearer " + local_token()}});
    ASSERT_EQ(echoed.status, 200u) << echoed.body;
    EXPECT_EQ(authorization_in(json::Value::parse(echoed.body)["headers"]), "Bearer " + *key);

    // The monitor checked the new key at once: 15 s went by of a 30 s wait.
    ASSERT_TRUE(shell_.wait_for_event("health", 2, EVENT_TIMEOUT));
    EXPECT_EQ(time_->now() - t0, 15s);
    json::Value last_probe;
    const auto log = json::Value::parse(service_.requests());
    for (const auto& r : log["requests"]) {
        if (r["path"] == "/v1/models")
            last_probe = r;
    }
    EXPECT_EQ(authorization_in(last_probe["headers"]), "Bearer " + *key);
}

TEST_F(LinkTaskPoll, EachSlowDownAddsFiveSecondsToEveryLaterWait) {
    // Trace: wait 3 and poll, slow_down makes 8; wait 8, pending; wait 8, slow_down makes 13; wait
    // 13, pending; wait 13, denied. That is five polls and one final event.
    start_ok();
    start_link(3, 900, steps({"slow_down", "pending", "slow_down", "pending", "denied"}));
    run_out({3, 8, 8, 13, 13});
    ASSERT_TRUE(wait_links(1));
    EXPECT_THAT(link_events(), ElementsAre("denied"));
    EXPECT_THAT(sleeps(), ElementsAre(3, 8, 8, 13, 13));
}

TEST_F(LinkTaskPoll, EveryFailedPollIsOneNetworkEventAndPollingGoesOn) {
    start_ok();
    // Far above what a poll takes on a loaded machine, far below the delay that is to run into it.
    use_total_timeout(5s);
    // A 200 reply carrying a key, but cut short on the wire, so it must count as a network error
    // and its key must never be used.
    const json::Value cut_linked = {{"status", 200},
                                    {"fault", "truncate"},
                                    {"json",
                                     {{"api_key", "vk-cut-off"},
                                      {"key_id", 1},
                                      {"key_prefix", "vk-cut"},
                                      {"account", {{"email_masked", "c***@example.com"}}}}}};
    // Replies in order: a 500 with a plain body, a 400 with an unknown error, a body that is not
    // JSON, the cut reply, a reset connection, and a reply held 60 s past the 5 s time-out. The
    // seventh reply is "linked". Each of the first six gives one network event, and polling goes
    // on at the same 5 s.
    start_link(
        5, 900,
        steps(
            {{{"status", 500}, {"body", "boom"}},
             {{"status", 400}, {"json", {{"error", "invalid_request"}}}},
             {{"status", 200}, {"body", "not json"}},
             cut_linked,
             {{"fault", "reset"}},
             {{"status", 400}, {"json", {{"error", "authorization_pending"}}}, {"delay_ms", 60000}},
             "linked"}));
    run_out({5, 5, 5, 5, 5, 5, 5});
    ASSERT_TRUE(wait_links(7));
    const auto events = link_events();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], "network: server error 500: boom");
    // The server's error body is quoted as it came back, here compact JSON.
    EXPECT_EQ(events[1], R"(network: server error 400: {"error":"invalid_request"})");
    for (std::size_t i = 2; i < 6; ++i)
        EXPECT_THAT(events[i], StartsWith("network: network error: ")) << i;
    EXPECT_EQ(events[6], "linked");
    EXPECT_EQ(served(POLL_PATH), 7u);
    EXPECT_NE(key_fields().api_key, "vk-cut-off");
}

TEST_F(LinkTaskPoll, AReplyThatArrivesAfterTheDeadlineIsStillHandled) {
    start_ok();
    // A 7 s lifetime with a 5 s interval: the reply is held 500 ms, and the clock passes the
    // deadline while it is on its way.
    start_link(
        5, 7,
        steps({{{"status", 400}, {"json", {{"error", "access_denied"}}}, {"delay_ms", 500}}}));
    run_out({5});
    ASSERT_TRUE(wait_served(POLL_PATH, 1));
    time_->advance(60s);  // while the reply is on its way
    // The answer that arrived still decides the outcome, "denied" and not "expired".
    ASSERT_TRUE(wait_links(1));
    EXPECT_THAT(link_events(), ElementsAre("denied"));
}

TEST_F(LinkTaskPoll, AHugeIntervalWaitsForeverAndStillAborts) {
    start_ok();
    // An interval too large for the clock becomes a sleep with no end; a century passing ends
    // nothing, and only the cancel stops the task.
    start_link(U64_MAX, 900);
    ASSERT_EQ(time_->pending(Kind::sleep), ENDLESS);
    time_->advance(CENTURY);
    auto task = link_task();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->is_finished());
    ASSERT_TRUE(call("link_cancel"));
    EXPECT_TRUE(finishes(*task));
    EXPECT_EQ(served(POLL_PATH), 0u);
    EXPECT_TRUE(link_events().empty());
}

TEST_F(LinkTaskPoll, AHugeLifetimeNeverRunsOut) {
    start_ok();
    // A lifetime of U64_MAX sets no deadline the clock can reach, so even a wait ended a century
    // late still leads to the second poll.
    start_link(5, U64_MAX, steps({"pending", "denied"}));
    run_out({5});
    ASSERT_TRUE(time_->pending(Kind::sleep));
    time_->advance(CENTURY);  // ends the second wait a century late
    ASSERT_TRUE(wait_links(1));
    EXPECT_THAT(link_events(), ElementsAre("denied"));
    EXPECT_EQ(served(POLL_PATH), 2u);
}

TEST_F(LinkTaskPoll, ASlowDownPastTheClocksRangeMakesTheNextWaitEndless) {
    start_ok();
    // About 285 years: the clock can hold it once, not twice.
    const std::int64_t interval = 9'000'000'000;
    start_link(static_cast<std::uint64_t>(interval), U64_MAX, steps({"slow_down"}));
    run_out({interval});
    ASSERT_TRUE(wait_served(POLL_PATH, 1));
    ASSERT_EQ(time_->pending(Kind::sleep), ENDLESS);
    EXPECT_THAT(sleeps(), ElementsAre(interval, -1));
    auto task = link_task();
    ASSERT_TRUE(call("link_cancel"));
    EXPECT_TRUE(finishes(*task));
    EXPECT_TRUE(link_events().empty());
}

// --- how a poll task ends -----------------------------------------------------------------------

struct EndCase {
    // The case name, used by PrintTo and as the test's suffix.
    const char* name;
    std::uint64_t interval;
    std::uint64_t expires_in;
    std::vector<std::string> poll;
    // The expected sleeps in seconds, which run_out also ends in order; zero entries end by
    // themselves.
    std::vector<std::int64_t> waits;
    // How many polls the test service must have received.
    std::size_t polls;
    std::vector<std::string> events;
};

// GoogleTest prints a parameter through PrintTo, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkTaskEnd : public LinkTaskTest, public testing::WithParamInterface<EndCase> {};

TEST_P(LinkTaskEnd, GivesOneFinalEventAndAsksNoMore) {
    // Each case must end with exactly its listed events, no sleep left running and no key taken.
    const auto& c = GetParam();
    start_ok();
    json::Value poll = json::Value::array();
    for (const auto& s : c.poll)
        poll.push_back(s);
    start_link(c.interval, c.expires_in, poll);
    auto task = link_task();
    ASSERT_TRUE(task);
    run_out(c.waits);
    ASSERT_TRUE(wait_links(c.events.size()));
    EXPECT_TRUE(finishes(*task));
    EXPECT_THAT(link_events(), ElementsAreArray(c.events));
    EXPECT_THAT(sleeps(), ElementsAreArray(c.waits));
    EXPECT_EQ(served(POLL_PATH), c.polls);
    EXPECT_EQ(time_->running(Kind::sleep), 0u);
    EXPECT_FALSE(key_fields().api_key);
}

INSTANTIATE_TEST_SUITE_P(
    LinkTaskEnds, LinkTaskEnd,
    testing::Values(EndCase{"ExpiresInZero", 5, 0, {}, {5}, 0, {"expired"}},
                    EndCase{
                        "DeadlinePassed", 5, 12, {"pending", "pending"}, {5, 5, 5}, 2, {"expired"}},
                    EndCase{"DeadlineReachedExactly", 5, 10, {"pending"}, {5, 5}, 1, {"expired"}},
                    EndCase{"Denied", 5, 900, {"pending", "denied"}, {5, 5}, 2, {"denied"}},
                    EndCase{"ExpiredToken", 5, 900, {"expired"}, {5}, 1, {"expired"}},
                    EndCase{"KeyLimitRepeats",
                            5,
                            900,
                            {"key_limit", "pending", "key_limit", "denied"},
                            {5, 5, 5, 5},
                            4,
                            {"key_limit", "key_limit", "denied"}},
                    EndCase{"IntervalZero",
                            0,
                            900,
                            {"pending", "pending", "pending", "denied"},
                            {0, 0, 0, 0},
                            4,
                            {"denied"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- aborting -----------------------------------------------------------------------------------

using LinkTaskAbort = LinkTaskTest;

TEST_F(LinkTaskAbort, ACancelDuringTheWaitSendsNothingMore) {
    // The cancel comes while the first 5 s wait is pending. idle shows the sleep was dropped, and
    // the extra hour shows no poll follows it.
    start_ok();
    start_link(5, 900, steps({"linked"}));
    ASSERT_TRUE(time_->pending(Kind::sleep));
    auto task = link_task();
    ASSERT_TRUE(task);
    ASSERT_TRUE(call("link_cancel"));
    EXPECT_TRUE(finishes(*task));
    EXPECT_TRUE(time_->idle(Kind::sleep));
    time_->advance(1h);
    EXPECT_EQ(served(POLL_PATH), 0u);
    EXPECT_TRUE(link_events().empty());
    EXPECT_FALSE(key_fields().api_key);
}

TEST_F(LinkTaskAbort, ACancelDuringAPollGivesNoEvent) {
    // The poll's reply is held 1 s, so the cancel lands while the request is open; its 500 must
    // not become a network event.
    start_ok();
    start_link(5, 900, steps({{{"status", 500}, {"body", "late"}, {"delay_ms", 1000}}}));
    auto task = link_task();
    ASSERT_TRUE(task);
    run_out({5});
    ASSERT_TRUE(wait_served(POLL_PATH, 1));
    ASSERT_TRUE(call("link_cancel"));
    EXPECT_TRUE(finishes(*task));
    EXPECT_TRUE(link_events().empty());
    EXPECT_EQ(served(POLL_PATH), 1u);
}

TEST_F(LinkTaskAbort, ASecondStartAbortsTheFirstTask) {
    start_ok();
    // No poll script, so the first task just waits.
    start_link(5, 900);
    ASSERT_TRUE(time_->pending(Kind::sleep));
    auto first = link_task();
    ASSERT_TRUE(first);
    const auto second = start_link(5, 900, steps({"linked"}));
    // Starting again ends the first task, leaving exactly one running sleep, the second task's.
    // The one poll carries the second device code.
    EXPECT_TRUE(finishes(*first));
    ASSERT_TRUE(time_->pending(Kind::sleep));
    EXPECT_EQ(time_->running(Kind::sleep), 1u);
    run_out({5});
    ASSERT_TRUE(wait_links(1));
    EXPECT_THAT(link_events(), ElementsAre("linked"));
    ASSERT_EQ(served(POLL_PATH), 1u);
    EXPECT_THAT(polled_codes(), ElementsAre(second["device_code"]));
}

TEST_F(LinkTaskAbort, AKeyStoreJobOnceStartedFinishesButTheLinkDoesNot) {
    start_ok();
    // The key job is held inside set_password when the cancel comes. The task ends without waiting
    // for it, and the job, once released, still writes the key to the keychain, but no link is
    // recorded.
    auto store = std::make_shared<TwistedStore>(Twist::hold_set);
    auto task = link_until_the_key_is_stored(store);
    ASSERT_TRUE(task);
    ASSERT_TRUE(call("link_cancel"));
    EXPECT_TRUE(finishes(*task));  // while the job still waits
    store->release();
    EXPECT_TRUE(eventually([] { return keychain_item().has_value(); }));
    EXPECT_THAT(*keychain_item(), StartsWith("vk-live-"));
    expect_not_linked();
}

// link_cancel holds the lock while the poll task, its key stored, queues for it to take the key
// into use. The cancel aborts the task under the lock and releases it at once, which hands the
// lock to the aborted task: it must stop there, and the lock must go on.
TEST_F(LinkTaskAbort, ACancelThatHandsTheLockToTheAbortedTaskLeavesTheRecordUnlinked) {
    start_ok();
    // Three rounds repeat the lock handoff described above, each with a fresh store, since each
    // can be released only once.
    auto app = handle_.app();
    for (int round = 0; round < 3; ++round) {
        auto store = std::make_shared<TwistedStore>(Twist::hold_set);
        auto task = link_until_the_key_is_stored(store);
        ASSERT_TRUE(task);
        std::optional<std::future<CommandResult>> cancel;
        {
            // The test holds the app lock, so the cancel and then the task must queue behind it in
            // that order.
            auto held = rt_->block_on(test::lock_app(app));
            ASSERT_TRUE(held);
            cancel = call_async("link_cancel", json::Value::object());
            ASSERT_TRUE(cancel);
            // One waiter means the cancel is queued; only then is the key job let go, so the task
            // queues second.
            ASSERT_TRUE(eventually([&] { return app->inner.waiting() == 1; }));
            store->release();
            // The task queues behind the cancel.
            ASSERT_TRUE(eventually([&] { return app->inner.waiting() == 2; }));
        }
        // The lock is dropped at the end of the block, so the cancel runs first and aborts the
        // task. The task, handed the lock next, must leave the record unlinked and release the
        // lock again, which leaves no waiter.
        ASSERT_EQ(cancel->wait_for(EVENT_TIMEOUT), std::future_status::ready);
        EXPECT_TRUE(cancel->get());
        EXPECT_TRUE(finishes(*task));
        expect_not_linked();
        EXPECT_FALSE(link_task());
        EXPECT_EQ(app->inner.waiting(), 0u);
    }
}

// --- where the key goes -------------------------------------------------------------------------

struct StoreCase {
    const char* name;
    Twist twist;
    bool lock;              // the Secret Service's collection locked
    bool file_writable;     // the key file can be written
    const char* stored_in;  // as the snapshot shows it; null for none
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkTaskKeyStore : public LinkTaskTest, public testing::WithParamInterface<StoreCase> {};

TEST_P(LinkTaskKeyStore, TheKeyGoesToTheKeychainElseTheFileAndIsUsedEitherWay) {
    // A leftover key file is written first. Afterwards it must be removed when the keychain takes
    // the key, overwritten when the file takes it, and left as it was when nothing does.
    const auto& c = GetParam();
    start_ok();
    const std::string leftover = "vk-left-from-a-fallback";
    write_key_file(leftover);
    if (c.twist != Twist::none)
        use_store(std::make_shared<TwistedStore>(c.twist));
    if (c.lock) {
        ASSERT_TRUE(lock_keyring());
    }
    if (!c.file_writable) {
        // key_dir is pointed at a regular file, so writing the key file under it fails.
        const auto not_a_dir = root_.path() / "not-a-directory";
        test::write_file(not_a_dir, "");
        with_state([&](AppState& s) { s.key_dir = std::make_shared<const fs::path>(not_a_dir); });
    }

    start_link(5, 900, steps({"linked"}));
    run_out({5});
    ASSERT_TRUE(wait_links(1));
    EXPECT_THAT(link_events(), ElementsAre("linked"));

    const auto fields = key_fields();
    // The key is put to use in every case, even when it was stored nowhere.
    ASSERT_TRUE(fields.api_key);
    const std::string key = *fields.api_key;
    EXPECT_THAT(key, StartsWith("vk-live-"));
    EXPECT_EQ(fields.relay_key, key);
    auto snapshot = call("get_snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["linked"], true);
    EXPECT_EQ((*snapshot)["stored_in"],
              c.stored_in ? json::Value(c.stored_in) : json::Value(nullptr));

    const std::string stored_in = c.stored_in ? c.stored_in : "";
    if (stored_in == "keychain") {
        EXPECT_FALSE(fs::exists(key_file()));
    } else if (stored_in == "file") {
        EXPECT_EQ(test::read_file(key_file()), key);
        EXPECT_EQ(mode_of(key_file()), 0600u);
    } else {
        EXPECT_EQ(test::read_file(key_file()), leftover);
    }
    // What the Secret Service holds: the key once it took it (left alone when reading it back
    // gave another text); nothing when it refused.
    if (!c.lock) {
        EXPECT_EQ(keychain_item(),
                  c.twist == Twist::refuse_set ? std::nullopt : std::optional<std::string>(key));
    }
}

INSTANTIATE_TEST_SUITE_P(
    LinkTaskKeyStores, LinkTaskKeyStore,
    testing::Values(StoreCase{"SecretServiceTakesIt", Twist::none, false, true, "keychain"},
                    StoreCase{"ReadingBackGivesAnotherText", Twist::read_back_other, false, true,
                              "file"},
                    StoreCase{"StoredNowhere", Twist::refuse_set, false, false, nullptr},
                    // Last: the collection stays locked for the rest of the process (ctest gives
                    // each case a keyring of its own).
                    StoreCase{"SecretServiceLocked", Twist::none, true, true, "file"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the key-store jobs on their own ------------------------------------------------------------

class LinkTaskKeyJobs : public testing::Test {
protected:
    // Puts back the real store, since these tests call use_store directly without the app fixture.
    ~LinkTaskKeyJobs() override { use_real_store(); }
    // A new shared path on each call, the form the key jobs take.
    std::shared_ptr<const fs::path> key_dir() const {
        return std::make_shared<const fs::path>(dir_.path());
    }
    fs::path key_file() const { return api_key_file_path(dir_.path()); }

    test::TempDir dir_;
};

TEST_F(LinkTaskKeyJobs, DeleteRemovesTheItemAndTheFileAndMindsNoFailure) {
    // Each case puts an item and a key file in place, runs the delete job through the chosen
    // store, and then checks the file is gone while the item remains only when the keychain
    // refuses.
    struct Case {
        const char* name;
        Twist twist;
        bool item_stays;
    };
    for (const Case c : {Case{"plain", Twist::none, false},
                         Case{"keychain refuses", Twist::refuse_delete, true}}) {
        SCOPED_TRACE(c.name);
        put_keychain_item("vk-to-delete");
        test::write_file(key_file(), "vk-to-delete");
        use_store(std::make_shared<TwistedStore>(c.twist));
        delete_api_key_task(key_dir());
        EXPECT_FALSE(fs::exists(key_file()));
        EXPECT_EQ(keychain_item().has_value(), c.item_stays);
        // Nothing left to delete is no failure either.
        use_real_store();
        delete_api_key_task(key_dir());
        delete_api_key_task(key_dir());
        EXPECT_FALSE(keychain_item());
    }
}

TEST_F(LinkTaskKeyJobs, StoreGivesTheWriteErrorWhenNeitherCanHoldTheKey) {
    use_store(std::make_shared<TwistedStore>(Twist::refuse_set));
    const auto not_a_dir = dir_.path() / "not-a-directory";
    test::write_file(not_a_dir, "");
    // The keychain refuses and the key directory is a regular file, so both places fail. The error
    // returned is the file write's not_a_directory, not the keychain's.
    const auto outcome =
        store_api_key_task("vk-homeless", std::make_shared<const fs::path>(not_a_dir));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, std::errc::not_a_directory) << outcome.error().text();
    EXPECT_FALSE(keychain_item());
}

}  // namespace
}  // namespace vc
