#pragma once
// A clock that stands still until the test moves it, for the device-login task and the health
// monitor. Every wait is recorded; a wait ends when the clock reaches its end (a zero wait at
// once), a wake-up ends the monitor's wait as it would with real timers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "time_source.hpp"

namespace vc::test {

class ManualTime final : public TimeSource {
public:
    // sleep_for (the device-login task) or wait_or_wake (the health monitor).
    enum class Kind { sleep, wake_or_timeout };
    using Length = std::optional<Clock::duration>;  // none: endless

    ManualTime();

    Clock::time_point now() override;
    asio::awaitable<void> sleep_for(std::optional<Clock::duration> d) override;
    asio::awaitable<bool> wait_or_wake(WakeSignal& wake, Clock::duration d) override;

    // Moves the clock on, ending every wait that is then due.
    void advance(Clock::duration d);
    // Waits (in real time, at most `within`) until a wait of `kind` is running; its length.
    std::optional<Length> pending(Kind kind,
                                  std::chrono::milliseconds within = std::chrono::seconds(60));
    // Waits for a running wait of `kind`, then moves the clock to its end. Its length; none when
    // no wait came, or it was endless (the clock then stays).
    std::optional<Clock::duration> elapse(
        Kind kind, std::chrono::milliseconds within = std::chrono::seconds(60));
    // Waits until no wait of `kind` is running.
    bool idle(Kind kind, std::chrono::milliseconds within = std::chrono::seconds(60));
    // Every wait of `kind` begun so far, in order.
    std::vector<Length> waits(Kind kind) const;
    std::size_t running(Kind kind) const;

private:
    struct Waiter;
    class Enlisted;

    std::shared_ptr<Waiter> enlist(Kind kind, Length length, const asio::any_io_executor& ex);
    void delist(const std::shared_ptr<Waiter>& w);
    std::shared_ptr<Waiter> first_running(Kind kind) const;  // mutex_ held

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Clock::time_point now_;
    std::list<std::shared_ptr<Waiter>> running_;
    std::vector<std::pair<Kind, Length>> history_;
};

}  // namespace vc::test
