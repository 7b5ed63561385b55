#include "health_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api.hpp"
#include "device.hpp"
#include "monitor.hpp"
#include "time_source.hpp"

namespace vc {

namespace {

using Duration = TimeSource::Clock::duration;

constexpr auto HEALTHY_DELAY = std::chrono::seconds(30);
constexpr auto NO_KEY_DELAY = std::chrono::seconds(3600);
constexpr std::uint32_t MAX_BACKOFF_POWER = 6;
constexpr auto MAX_BACKOFF_DELAY = std::chrono::seconds(60);

// What the service says of `key`: the model list first, the account only after a 2xx there.
asio::awaitable<Health> check_key(HttpClient client, Endpoints endpoints, std::string key) {
    auto probing = probe_model_list(client, endpoints.api, key);
    auto probed = co_await std::move(probing);
    if (!probed)
        co_return Health{Health::Offline{std::move(probed.error())}};
    if (*probed == 401)
        co_return Health{Health::Unlinked{}};
    if (*probed < 200 || *probed > 299)
        co_return Health{Health::Offline{fmt::format("gateway status {}", *probed)}};

    auto fetching = fetch_account(client, endpoints.site, key);
    auto account = co_await std::move(fetching);
    if (!account) {
        if (account.error().key_refused())
            co_return Health{Health::Unlinked{}};
        co_return Health{Health::Offline{format_api_error(account.error())}};
    }
    if (account->balance_unlimited || account->balance_micro >= LOW_BALANCE_THRESHOLD_MICRO)
        co_return Health{Health::Connected{account->balance_micro, account->balance_unlimited}};
    co_return Health{Health::LowBalance{account->balance_micro}};
}

// 30 s while no check has ended offline; after k offline checks in a row 2^k s, at most 60 s.
Duration delay_after(std::uint32_t failures) {
    if (failures == 0)
        return HEALTHY_DELAY;
    const auto power = std::min(failures, MAX_BACKOFF_POWER);
    return std::min<Duration>(std::chrono::seconds(std::int64_t{1} << power), MAX_BACKOFF_DELAY);
}

// One check; gives the delay before the next.
asio::awaitable<Duration> run_check(const AppHandle& app, App& rec) {
    HttpClient client;
    Endpoints endpoints;
    std::optional<std::string> key;
    {
        auto st = co_await rec.inner.lock();
        client = st->api_client;
        endpoints = clone_endpoints(st->endpoints);
        key = st->api_key;
    }
    if (!key)
        co_return NO_KEY_DELAY;

    auto checking = check_key(std::move(client), std::move(endpoints), *key);
    Health health = co_await std::move(checking);

    auto st = co_await rec.inner.lock();
    // A key unlinked or replaced while the check ran: its result belongs to no one.
    if (st->api_key && *st->api_key == *key) {
        st->failures = health.is_offline() ? st->failures + 1 : 0;
        st->health = clone_health(health);
        app.shell().emit(HEALTH_EVENT,
                         health_event_to_json(HealthEvent{std::move(health), st->failures}));
    }
    co_return delay_after(st->failures);
}

}  // namespace

json::Value health_event_to_json(const HealthEvent& e) {
    json::Value out = json::Value::object();
    serialize_health_field(out, e.health);
    out["failures"] = e.failures;
    return out;
}

asio::awaitable<void> run_health_monitor(AppHandle app) {
    const auto time = app.time();
    for (;;) {
        // The program never drops the record; a test does before it stops the runtime.
        auto rec = app.find_app();
        if (!rec)
            co_return;
        auto checking = run_check(app, *rec);
        const Duration delay = co_await std::move(checking);
        auto waiting = time->wait_or_wake(rec->monitor_wake, delay);
        (void)co_await std::move(waiting);
    }
}

}  // namespace vc
