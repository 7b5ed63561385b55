#pragma once
// Monotonic time and the waits of the device-login task and the health monitor. The program
// uses the steady clock and Asio timers; tests give the AppHandle a clock they move themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime.hpp"

namespace vc {

class TimeSource {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~TimeSource() = default;

    virtual Clock::time_point now() = 0;
    // Waits `d`, or until aborted when none. Zero ends at once. Cancellable like any wait.
    virtual asio::awaitable<void> sleep_for(std::optional<Clock::duration> d) = 0;
    // The first of `d` and a signal of `wake`; true when the signal ended it. A signal that
    // comes due with the time-out is never lost: it ends this wait or stays pending.
    virtual asio::awaitable<bool> wait_or_wake(WakeSignal& wake, Clock::duration d) = 0;
};

// The steady clock and Asio timers.
std::shared_ptr<TimeSource> steady_time_source();

// `from` plus `secs` seconds, or none when that instant is past what the clock can hold.
std::optional<TimeSource::Clock::time_point> after_secs(TimeSource::Clock::time_point from,
                                                        std::uint64_t secs);

}  // namespace vc
