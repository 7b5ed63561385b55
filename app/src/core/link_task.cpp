#include "link_task.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "device.hpp"
#include "files.hpp"
#include "state.hpp"
#include "time_source.hpp"

namespace vc {

namespace {

// Each "slow_down" lengthens every later wait by this much.
constexpr std::uint64_t SLOW_DOWN_SECS = 5;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A wait of `secs` from now; none (endless) when its end is past what the clock can hold.
std::optional<TimeSource::Clock::duration> wait_of(TimeSource& time, std::uint64_t secs) {
    if (!after_secs(time.now(), secs))
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Stores the key, then takes it into use. Ends without an event when aborted before the second
// section holds the lock; from there on nothing waits.
asio::awaitable<void> take_key_into_use(const AppHandle& app, Linked linked) {
    auto rec = app.find_app();
    if (!rec)
        co_return;
    std::shared_ptr<const std::filesystem::path> key_dir;
    {
        auto st = co_await rec->inner.lock();
        key_dir = st->key_dir;
    }

    // The HTTP client and the join of a job report a cancelled wait as a failure, not by
    // throwing: after each of them the task asks whether it was aborted.
    auto job = [key = linked.api_key, key_dir] { return store_api_key_task(key, key_dir); };
    auto saving = app.runtime().run_blocking(job);
    auto saved = co_await std::move(saving);
    if (aborted(co_await asio::this_coro::cancellation_state))
        co_return;
    std::optional<KeyLocation> location;
    if (saved && *saved)
        location = **saved;

    {
        auto st = co_await rec->inner.lock();
        st->stored_in = location;
        st->relay.shared->set_api_key(linked.api_key);
        st->api_key = std::move(linked.api_key);
        st->state.email_masked = std::move(linked.account.email_masked);
        // The key is in use already; the next successful save writes the change.
        (void)save_state(st->state, st->app_data_dir);
        st->health.reset();
    }
    rec->monitor_wake.notify();
    emit_link_event(app, "linked", std::nullopt);
}

}  // namespace

json::Value link_event_to_json(const LinkEvent& e) {
    json::Value out = json::Value::object();
    out["status"] = e.status;
    out["detail"] = e.detail ? json::Value(*e.detail) : json::Value(nullptr);
    return out;
}

void emit_link_event(const AppHandle& app, std::string_view status,
                     std::optional<std::string> detail) {
    app.shell().emit(LINK_EVENT,
                     link_event_to_json(LinkEvent{std::string(status), std::move(detail)}));
}

asio::awaitable<void> poll_device_login(AppHandle app, HttpClient client, Endpoints endpoints,
                                        Started started) {
    const auto time = app.time();
    std::uint64_t interval = started.interval;
    // None: the device code outlives what the clock can hold, so it never runs out here.
    const auto deadline = after_secs(time->now(), started.expires_in);

    for (;;) {
        auto sleeping = time->sleep_for(wait_of(*time, interval));
        co_await std::move(sleeping);
        // Compared only here: a reply that arrives after the deadline is still handled.
        if (deadline && time->now() >= *deadline) {
            emit_link_event(app, "expired", std::nullopt);
            co_return;
        }

        auto polling = device_poll(client, endpoints.site, started.device_code);
        auto outcome = co_await std::move(polling);
        if (aborted(co_await asio::this_coro::cancellation_state))
            co_return;
        if (!outcome) {
            emit_link_event(app, "network", format_api_error(outcome.error()));
            continue;
        }
        switch (outcome->kind) {
            case PollOutcome::Kind::Pending:
                continue;
            case PollOutcome::Kind::SlowDown:
                interval = saturating_add(interval, SLOW_DOWN_SECS);
                continue;
            case PollOutcome::Kind::KeyLimit:
                emit_link_event(app, "key_limit", std::nullopt);
                continue;
            case PollOutcome::Kind::Denied:
                emit_link_event(app, "denied", std::nullopt);
                co_return;
            case PollOutcome::Kind::Expired:
                emit_link_event(app, "expired", std::nullopt);
                co_return;
            case PollOutcome::Kind::Linked:
                break;
        }
        // key_id and key_prefix are not used.
        auto taking = take_key_into_use(app, std::move(*outcome->linked));
        co_await std::move(taking);
        co_return;
    }
}

}  // namespace vc
