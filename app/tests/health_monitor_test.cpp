#include "health_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "manual_time.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ManualTime;
using Kind = ManualTime::Kind;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StartsWith;

// Bounds how long a test waits for an event on a real clock; the manual clock only governs the
// monitor's own waits.
constexpr auto EVENT_TIMEOUT = 60s;
constexpr std::string_view PROBE_PATH = "/v1/models";
constexpr std::string_view ACCOUNT_PATH = "/api/device/account";
constexpr std::string_view CONNECTED_DEFAULT =
    R"({"state":"connected","balance_micro":12500000,"unlimited":false})";

// Builds a ManualTime length from whole seconds, for comparing with pending waits.
ManualTime::Length secs(std::int64_t s) {
    return std::chrono::seconds(s);
}

class HealthMonitorTest : public test::AppTest {
protected:
    // The time source is set in the constructor, before any start call, so that every wait the
    // monitor makes is recorded by time_.
    HealthMonitorTest() { handle_.set_time_source(time_); }

    // "health" payloads as received.
    std::vector<json::Value> health_events() const {
        // Keeps every payload of the health event kind, in the order the shell received them.
        std::vector<json::Value> out;
        for (const auto& e : shell_.events())
            if (e.event == HEALTH_EVENT)
                out.push_back(e.payload);
        return out;
    }
    // Blocks until the n-th health event (1-based) has arrived; on time-out it returns a
    // default-constructed value, so the caller's comparison fails instead of indexing past the
    // end.
    json::Value wait_health(std::size_t n) {
        if (!shell_.wait_for_event(HEALTH_EVENT, n, EVENT_TIMEOUT))
            return json::Value();
        return health_events().at(n - 1);
    }
    // The monitor's waits so far, in seconds.
    std::vector<std::int64_t> waits() const {
        std::vector<std::int64_t> out;
        // Durations are cut down to whole seconds by duration_cast, so a wait of 2.5 s would read
        // as 2.
        for (const auto& w : time_->waits(Kind::wake_or_timeout))
            out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.value()).count());
        return out;
    }
    // The length of the wait the monitor is in now, or nothing if none is pending.
    std::optional<ManualTime::Length> next_wait() { return time_->pending(Kind::wake_or_timeout); }
    // Makes the pending wait time out on the manual clock and returns how long it was, so the
    // monitor's next check starts.
    std::optional<std::chrono::nanoseconds> run_out_wait() {
        return time_->elapse(Kind::wake_or_timeout);
    }

    // What the app state holds after a check, read under with_state so it cannot change mid-read.
    struct Stored {
        std::optional<std::string> health;  // compact JSON
        std::uint32_t failures = 0;
    };
    Stored stored() {
        return with_state([](AppState& s) {
            // Health is stored serialised through health_to_json so it can be compared directly
            // with an event's "health" member.
            return Stored{s.health ? std::optional(health_to_json(*s.health).dump()) : std::nullopt,
                          s.failures};
        });
    }

    // The service client with a short total time-out in place of setup's 30 s.
    void use_total_timeout(std::chrono::milliseconds t) {
        HttpClientSettings settings;
        settings.user_agent = "velmora-connect/0.1.0";
        settings.total_timeout = t;
        // The client runs on the app's executor; a failed create stops the test at the ASSERT.
        auto client = HttpClient::create(rt_->executor(), std::move(settings));
        ASSERT_TRUE(client) << client.error().text;
        // Only checks started after this line use the new client; one already in flight keeps the
        // old one.
        with_state([&](AppState& s) { s.api_client = *client; });
    }

    // Linked with the stand-in's key; the first check has run and the monitor waits 30 s.
    void start_checked() {
        start_linked();
        const auto first = wait_health(1);
        ASSERT_EQ(first.dump(),
                  R"({"health":)" + std::string(CONNECTED_DEFAULT) + R"(,"failures":0})");
        // A connected check is followed by a 30 s wait.
        ASSERT_EQ(next_wait(), secs(30));
    }

    std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
};

// The event always has "health" then "failures"; an absent health is written as null, not left
// out.
TEST(HealthMonitorEvent, HealthThenFailures) {
    EXPECT_EQ(health_event_to_json({Health{Health::Unlinked{}}, 0}).dump(),
              R"({"health":{"state":"unlinked"},"failures":0})");
    EXPECT_EQ(health_event_to_json({Health{Health::Offline{"gateway status 502"}}, 4}).dump(),
              R"({"health":{"state":"offline","error":"gateway status 502"},"failures":4})");
    EXPECT_EQ(health_event_to_json({std::nullopt, 3}).dump(), R"({"health":null,"failures":3})");
}

using HealthMonitor = HealthMonitorTest;

// With no key the monitor sends no request, stores nothing and emits nothing, and each wait is a
// full hour.
TEST_F(HealthMonitor, WithoutAKeyNothingIsSentAndTheWaitIsAnHour) {
    start_ok();
    ASSERT_EQ(next_wait(), secs(3600));
    // Running the hour out leads straight into another hour's wait.
    ASSERT_EQ(run_out_wait(), 3600s);
    ASSERT_EQ(next_wait(), secs(3600));
    EXPECT_THAT(waits(), ElementsAre(3600, 3600));
    EXPECT_EQ(served(PROBE_PATH), 0u);
    EXPECT_EQ(served(ACCOUNT_PATH), 0u);
    EXPECT_TRUE(health_events().empty());
    const auto st = stored();
    EXPECT_FALSE(st.health);
    EXPECT_EQ(st.failures, 0u);
}

// Model-list replies of 502 for the first `failing` checks, then the service is well again.
struct BackoffCase {
    // Used as the test name suffix and by PrintTo.
    const char* name;
    int failing;
    std::vector<std::int64_t> waits;
};

void PrintTo(const BackoffCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthMonitorBackoff : public HealthMonitorTest,
                             public testing::WithParamInterface<BackoffCase> {};

TEST_P(HealthMonitorBackoff, OfflineChecksBackOffAndTheFirstGoodOneResets) {
    const auto& c = GetParam();
    // "times" makes the route answer 502 only that many times, so the check after the last failure
    // succeeds.
    service_.control(R"({"routes":{"/v1/models":{"status":502,"times":)" +
                     std::to_string(c.failing) + "}}}");
    start_linked();
    // Every wait but the last follows a failed check: the i-th offline event carries failures = i
    // + 1 and the wait after it doubles from 2 s. For example, the sixth failure would give 64 s
    // but the cases expect 60, so the delay stops at 60.
    for (std::size_t i = 0; i + 1 < c.waits.size(); ++i) {
        EXPECT_EQ(wait_health(i + 1).dump(),
                  R"({"health":{"state":"offline","error":"gateway status 502"},"failures":)" +
                      std::to_string(i + 1) + "}");
        ASSERT_EQ(run_out_wait(), std::chrono::seconds(c.waits[i]));
    }
    EXPECT_EQ(wait_health(c.waits.size()).dump(),
              R"({"health":)" + std::string(CONNECTED_DEFAULT) + R"(,"failures":0})");
    // The good check resets failures to 0 and the normal 30 s wait follows.
    ASSERT_EQ(next_wait(), secs(30));
    EXPECT_THAT(waits(), ElementsAreArray(c.waits));
    // The account is asked for once only: the failed checks stopped after the model list.
    EXPECT_EQ(served(ACCOUNT_PATH), 1u);  // only after a model list that answered 2xx
}

// FiveOffline waits 2, 4, 8, 16, 32 then 30; SevenOffline reaches 60 twice before the good check's
// 30.
INSTANTIATE_TEST_SUITE_P(HealthMonitorBackoffs, HealthMonitorBackoff,
                         testing::Values(BackoffCase{"FiveOffline", 5, {2, 4, 8, 16, 32, 30}},
                                         BackoffCase{
                                             "SevenOffline", 7, {2, 4, 8, 16, 32, 60, 60, 30}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One check's outcome, as the monitor's second check (the first one found the account fine),
// and the check after it, which finds the service well again.
struct CheckCase {
    const char* name;
    const char* control;
    // A zero value keeps the client that setup made; anything else replaces it through
    // use_total_timeout.
    std::chrono::milliseconds total_timeout;  // zero: setup's client
    // Matched exactly, or with StartsWith when health_is_prefix is set, because some error texts
    // come from the network layer.
    const char* health;                       // compact JSON, or its beginning
    bool health_is_prefix;
    std::uint32_t failures;
    std::int64_t next_wait;
    std::size_t account_requests;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthMonitorCheck : public HealthMonitorTest,
                           public testing::WithParamInterface<CheckCase> {};

TEST_P(HealthMonitorCheck, GivesItsHealthAndTheNextCheckStillRuns) {
    const auto& c = GetParam();
    start_checked();
    // The client is replaced after the first check, so only the check under test uses the short
    // time-out.
    if (c.total_timeout.count() != 0)
        use_total_timeout(c.total_timeout);
    service_.control(c.control);
    // The first check already asked for the account once, so the count under test is taken as a
    // difference.
    const auto accounts_before = served(ACCOUNT_PATH);

    ASSERT_EQ(run_out_wait(), 30s);
    const auto event = wait_health(2);
    ASSERT_TRUE(event.is_object());
    std::vector<std::string> members;
    // Collected in order, so the test also checks that the members come as health then failures
    // and no others.
    for (const auto& [k, v] : event.items())
        members.push_back(k);
    EXPECT_THAT(members, ElementsAre("health", "failures"));
    if (c.health_is_prefix)
        EXPECT_THAT(event["health"].dump(), StartsWith(c.health));
    else
        EXPECT_EQ(event["health"].dump(), c.health);
    EXPECT_EQ(event["failures"], c.failures);
    EXPECT_EQ(served(ACCOUNT_PATH) - accounts_before, c.account_requests);
    const auto st = stored();
    // The stored health must match what was sent, so state and event agree after the check.
    EXPECT_EQ(st.health, event["health"].dump());
    EXPECT_EQ(st.failures, c.failures);
    ASSERT_EQ(next_wait(), secs(c.next_wait));

    service_.control(R"({"reset":true})");
    ASSERT_EQ(run_out_wait(), std::chrono::seconds(c.next_wait));
    EXPECT_EQ(wait_health(3).dump(),
              R"({"health":)" + std::string(CONNECTED_DEFAULT) + R"(,"failures":0})");
}

// Zero is the marker for keeping setup's client.
constexpr auto NO_TIMEOUT = std::chrono::milliseconds(0);
// Far above what a request to the stand-in takes on a loaded machine, far below the delay that
// is to run into it.
constexpr auto SHORT_TIMEOUT = std::chrono::milliseconds(5000);
constexpr const char* OFFLINE_NETWORK = R"({"state":"offline","error":"network error: )";
constexpr const char* OFFLINE_ANY = R"({"state":"offline","error":")";

// Balance cases put the line between connected and low_balance at 1000000 micro: 999999 and -250
// are low, unlimited with 0 is connected. A 401 from either request gives unlinked with failures 0
// and a 30 s wait; other failures give offline, failures 1 and a 2 s wait. The account is never
// asked for when the model list fails.
INSTANTIATE_TEST_SUITE_P(
    HealthMonitorChecks, HealthMonitorCheck,
    testing::Values(
        CheckCase{"BalanceOfExactlyOneDollar",
                  R"({"account":{"email_masked":"d***@example.com","balance_micro":1000000,)"
                  R"("balance_unlimited":false}})",
                  NO_TIMEOUT, R"({"state":"connected","balance_micro":1000000,"unlimited":false})",
                  false, 0, 30, 1},
        CheckCase{"BalanceJustBelow",
                  R"({"account":{"email_masked":"d***@example.com","balance_micro":999999,)"
                  R"("balance_unlimited":false}})",
                  NO_TIMEOUT, R"({"state":"low_balance","balance_micro":999999})", false, 0, 30, 1},
        CheckCase{"NegativeBalance",
                  R"({"account":{"email_masked":"d***@example.com","balance_micro":-250,)"
                  R"("balance_unlimited":false}})",
                  NO_TIMEOUT, R"({"state":"low_balance","balance_micro":-250})", false, 0, 30, 1},
        CheckCase{"UnlimitedWithNothing",
                  R"({"account":{"email_masked":"d***@example.com","balance_micro":0,)"
                  R"("balance_unlimited":true}})",
                  NO_TIMEOUT, R"({"state":"connected","balance_micro":0,"unlimited":true})", false,
                  0, 30, 1},
        CheckCase{"ModelListRefusesTheKey", R"({"routes":{"/v1/models":{"status":401}}})",
                  NO_TIMEOUT, R"({"state":"unlinked"})", false, 0, 30, 0},
        CheckCase{"ModelListBadGateway", R"({"routes":{"/v1/models":{"status":502}}})", NO_TIMEOUT,
                  R"({"state":"offline","error":"gateway status 502"})", false, 1, 2, 0},
        CheckCase{"ModelListRedirects", R"({"routes":{"/v1/models":{"status":302,"body":""}}})",
                  NO_TIMEOUT, R"({"state":"offline","error":"gateway status 302"})", false, 1, 2,
                  0},
        CheckCase{"ModelListConnectionReset", R"({"routes":{"/v1/models":{"fault":"reset"}}})",
                  NO_TIMEOUT, OFFLINE_ANY, true, 1, 2, 0},
        CheckCase{"ModelListSlowerThanTheTimeOut",
                  R"({"routes":{"/v1/models":{"delay_ms":60000}}})", SHORT_TIMEOUT, OFFLINE_ANY,
                  true, 1, 2, 0},
        CheckCase{"AccountServerErrorWithAShortBody",
                  R"({"routes":{"/api/device/account":{"status":500,"body":"short"}}})", NO_TIMEOUT,
                  R"({"state":"offline","error":"server error 500: short"})", false, 1, 2, 1},
        CheckCase{"AccountRefusesTheKey",
                  R"({"routes":{"/api/device/account":{"status":401,"body":""}}})", NO_TIMEOUT,
                  R"({"state":"unlinked"})", false, 0, 30, 1},
        CheckCase{"AccountNotJson",
                  R"({"routes":{"/api/device/account":{"status":200,"body":"not json"}}})",
                  NO_TIMEOUT, OFFLINE_NETWORK, true, 1, 2, 1},
        CheckCase{"AccountCutOff", R"({"routes":{"/api/device/account":{"fault":"truncate"}}})",
                  NO_TIMEOUT, OFFLINE_NETWORK, true, 1, 2, 1},
        CheckCase{"AccountSlowerThanTheTimeOut",
                  R"({"routes":{"/api/device/account":{"delay_ms":60000}}})", SHORT_TIMEOUT,
                  OFFLINE_NETWORK, true, 1, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HealthMonitor, SignalsDuringACheckEndTheNextWaitAtOnceAndCountAsOne) {
    start_checked();
    // Long enough that the signals below come during the check on a loaded machine too.
    service_.control(R"({"routes":{"/v1/models":{"delay_ms":5000,"times":1}}})");
    ASSERT_EQ(run_out_wait(), 30s);
    // The manual clock's time when the second check starts; it must not move again while the
    // signals end the next wait.
    const auto at = time_->now();
    ASSERT_TRUE(eventually([&] { return served(PROBE_PATH) == 2; }));
    auto app = handle_.app();
    // Three notifications while the check runs must act as one.
    for (int i = 0; i < 3; ++i)
        app->monitor_wake.notify();

    ASSERT_TRUE(wait_health(2).is_object());
    ASSERT_TRUE(wait_health(3).is_object());  // the wait after it ended at once
    // The third check is followed by an ordinary 30 s wait, so the extra signals were used up.
    ASSERT_EQ(next_wait(), secs(30));
    std::this_thread::sleep_for(200ms);  // a second signal would show here as a fourth check
    EXPECT_EQ(health_events().size(), 3u);
    EXPECT_EQ(served(PROBE_PATH), 3u);
    // Exactly one wait is in progress, the one after the third check.
    EXPECT_EQ(time_->running(Kind::wake_or_timeout), 1u);
    EXPECT_EQ(time_->now(), at);
    // The first wait ran out, the second was ended by the signals, the third is still pending.
    EXPECT_THAT(waits(), ElementsAre(30, 30, 30));
}

// A check whose key is unlinked or replaced while its requests are out.
struct GoneCase {
    const char* name;
    bool unlink;  // else the key is replaced in memory
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthMonitorKeyGone : public HealthMonitorTest,
                             public testing::WithParamInterface<GoneCase> {};

// A check whose key is unlinked or replaced while it runs must store and emit nothing.
TEST_P(HealthMonitorKeyGone, TheCheckInFlightStoresAndEmitsNothing) {
    const auto& c = GetParam();
    start_checked();
    // A count the dropped check must leave as it is: its delay is then 4 s.
    with_state([](AppState& s) { s.failures = 2; });
    // Long enough that the change below comes first on a loaded machine too.
    service_.control(R"({"routes":{"/v1/models":{"delay_ms":5000,"times":1}}})");
    ASSERT_EQ(run_out_wait(), 30s);
    ASSERT_TRUE(eventually([&] { return served(PROBE_PATH) == 2; }));
    // Either path changes the key while the delayed model-list request is still out.
    if (c.unlink) {
        auto r = call("unlink");
        ASSERT_TRUE(r) << r.error();
    } else {
        with_state([](AppState& s) {
            s.api_key = "vk-replacement";
            // The relay is given the new key as well as the state.
            s.relay.shared->set_api_key(s.api_key);
        });
    }
    const auto before = stored();

    // The delay of 4 s comes from the untouched failures = 2, as after a second failed check.
    ASSERT_EQ(next_wait(), secs(4));
    EXPECT_EQ(health_events().size(), 1u);
    const auto after = stored();
    // The dropped check left the failure count at what the test set.
    EXPECT_EQ(after.failures, 2u);
    EXPECT_EQ(after.health, before.health);
    EXPECT_EQ(after.health,
              c.unlink ? std::nullopt : std::optional<std::string>(CONNECTED_DEFAULT));

    // After unlinking there is no key, so the next wait is the hour; a replaced key gets a fresh
    // check.
    ASSERT_EQ(run_out_wait(), 4s);
    if (c.unlink) {
        // Nothing to check: no request, an hour's wait.
        ASSERT_EQ(next_wait(), secs(3600));
        EXPECT_EQ(served(PROBE_PATH), 2u);
        EXPECT_EQ(health_events().size(), 1u);
    } else {
        // The new key is checked (the stand-in does not know it).
        EXPECT_EQ(wait_health(2).dump(), R"({"health":{"state":"unlinked"},"failures":0})");
    }
}

// Cases are named by their name field for readable test names.
INSTANTIATE_TEST_SUITE_P(HealthMonitorKeysGone, HealthMonitorKeyGone,
                         testing::Values(GoneCase{"Unlinked", true}, GoneCase{"Replaced", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vc
