/*
 * Supplies the program's steady-clock TimeSource, whose waits run on Asio timers on the calling
 * coroutine's executor, and after_secs, which turns a seconds count into a deadline, or none when
 * it would overflow.
 */
#include "time_source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vc {

namespace {

class SteadyTimeSource final : public TimeSource {
public:
    Clock::time_point now() override { return Clock::now(); }

    asio::awaitable<void> sleep_for(std::optional<Clock::duration> d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // With no duration the timer is set to the clock's maximum, so only an abort ends the
        // wait.
        if (d)
            timer.expires_after(*d);
        else
            timer.expires_at(Clock::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
        throw_if_aborted(co_await asio::this_coro::cancellation_state);
    }

    asio::awaitable<bool> wait_or_wake(WakeSignal& wake, Clock::duration d) override {
        auto waited = wake.wait_for(d);
        co_return co_await std::move(waited);
    }
};

}  // namespace

std::shared_ptr<TimeSource> steady_time_source() {
    return std::make_shared<SteadyTimeSource>();
}

std::optional<TimeSource::Clock::time_point> after_secs(TimeSource::Clock::time_point from,
                                                        std::uint64_t secs) {
    using Clock = TimeSource::Clock;
    // The steady clock never reads below its epoch, so the room below cannot overflow.
    if (from.time_since_epoch() < Clock::duration::zero())
        return std::nullopt;
    // Counts the whole seconds left before the clock's maximum, rounded down so the sum never
    // passes it: with 100.5 s of room, 100 fits and 101 gives none.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - from).count();
    if (secs > static_cast<std::uint64_t>(room))
        return std::nullopt;
    return from + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace vc
