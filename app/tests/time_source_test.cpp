/*
 * Tests two parts of the time source. after_secs must add whole seconds to an instant, or give
 * nothing when the sum would pass the clock's last instant. The steady source must sleep at least
 * as long as asked, and sleep with no duration until it is aborted. Its wake wait must end early
 * only when a signal was given. A two-thread runtime drives the coroutines through block_on and
 * spawn.
 */
#include "time_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "runtime.hpp"

namespace vc {
namespace {

using namespace std::chrono_literals;
using Clock = TimeSource::Clock;

TEST(TimeSourceAfterSecs, GivesTheInstantOrNoneWhenTheClockCannotHoldIt) {
    const auto hour = Clock::time_point(1h);
    const auto last = Clock::time_point::max();
    // Whole seconds left between an instant and the end of the clock.
    const auto room = [](Clock::time_point from) {
        // Dividing by 1s truncates, so room(hour) is the largest whole number of seconds that
        // still fits after hour, and room(hour) + 1 is the first count that must be refused.
        return static_cast<std::uint64_t>((Clock::time_point::max() - from) / 1s);
    };
    struct Case {
        Clock::time_point from;
        std::uint64_t secs;
        bool fits;
    };
    // The cases walk the boundary from both sides: zero seconds from any instant fits, even from
    // the last one, while one more than the room, or far more, must give nothing instead of
    // wrapping.
    const Case cases[] = {
        {Clock::time_point(), 0, true},
        {hour, 0, true},
        {hour, 900, true},
        {hour, room(hour), true},
        {hour, room(hour) + 1, false},
        {hour, std::uint64_t{std::numeric_limits<std::int64_t>::max()}, false},
        {hour, std::numeric_limits<std::uint64_t>::max(), false},
        {last, 0, true},
        {last, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.time_since_epoch().count() << " + " << c.secs);
        const auto at = after_secs(c.from, c.secs);
        ASSERT_EQ(at.has_value(), c.fits);
        if (at) {
            // A value that fits lies exactly secs whole seconds after the start, so nothing is
            // rounded or clamped.
            EXPECT_EQ((*at - c.from) / 1s, static_cast<std::int64_t>(c.secs));
        }
    }
}

TEST(TimeSourceSteady, WaitsRunOutWakeUpsEndThemAndEndlessOnesEndOnlyByAbort) {
    auto rt = Runtime::start(2, 1);
    ASSERT_TRUE(rt) << rt.error().text();
    const auto time = steady_time_source();
    WakeSignal wake((*rt)->executor());

    auto timed = [](std::shared_ptr<TimeSource> time,
                    Clock::duration d) -> asio::awaitable<Clock::duration> {
        const auto start = time->now();
        co_await time->sleep_for(d);
        co_return time->now() - start;
    };
    auto took = (*rt)->block_on(timed(time, 20ms));
    ASSERT_TRUE(took);
    EXPECT_GE(*took, 20ms);
    // A zero duration must still complete; only std::nullopt means sleeping without end.
    EXPECT_TRUE((*rt)->block_on(timed(time, Clock::duration::zero())));

    auto endless = (*rt)->spawn(time->sleep_for(std::nullopt));
    // Gives the endless sleep time to finish if it wrongly could, so is_finished being false means
    // something.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(endless.is_finished());
    endless.abort();
    const auto ended = endless.join_blocking();
    // Joining an aborted task gives an error flagged as aborted, not a value.
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().aborted);

    // A signal given before the wait ends it at once; without one the time runs out.
    wake.notify();
    auto woken = (*rt)->block_on(time->wait_or_wake(wake, 1h));
    ASSERT_TRUE(woken);
    EXPECT_TRUE(*woken);
    // The earlier notify was used up by the first wait, so this wait runs out its 10 ms and
    // reports false.
    auto ran_out = (*rt)->block_on(time->wait_or_wake(wake, 10ms));
    ASSERT_TRUE(ran_out);
    EXPECT_FALSE(*ran_out);
}

}  // namespace
}  // namespace vc
