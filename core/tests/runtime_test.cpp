#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace std::chrono_literals;

namespace vc {
namespace {

using test::eventually;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
    auto rt = Runtime::start(workers, 2);
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

TEST(RuntimeTask, SpawnJoinGivesTheValue) {
    auto rt = make_runtime();
    auto h = rt->spawn([]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 42;
    }());
    auto r = rt->block_on([](JoinHandle<int> h) -> asio::awaitable<JoinResult<int>> {
        co_return co_await h.join();
    }(h));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 42);
    EXPECT_TRUE(h.is_finished());
}

TEST(RuntimeTask, BlockOnReportsAThrowAsFailure) {
    auto rt = make_runtime();
    auto r = rt->block_on([]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().aborted);
    EXPECT_EQ(r.error().message, "boom");
}

TEST(RuntimeTask, AbortStopsTheTaskAtItsNextWait) {
    auto rt = make_runtime();
    std::atomic<int> ticks{0};
    auto h = rt->spawn([](std::atomic<int>& ticks) -> asio::awaitable<void> {
        for (;;) {
            ++ticks;
            co_await sleep_for(10ms);
        }
    }(ticks));
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().aborted);
    const int after = ticks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.load(), after);
}

TEST(RuntimeTask, AbortDuringBusyWorkStopsAtTheFollowingWait) {
    auto rt = make_runtime();
    std::atomic<bool> started{false}, go{false}, passed_wait{false};
    auto h = rt->spawn([](std::atomic<bool>& started, std::atomic<bool>& go,
                          std::atomic<bool>& passed) -> asio::awaitable<void> {
        started = true;
        // Busy without waiting until the abort has been asked for.
        while (!go.load()) {
        }
        co_await sleep_for(10s);
        passed = true;
    }(started, go, passed_wait));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    h.abort();
    go = true;
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().aborted);
    EXPECT_FALSE(passed_wait.load());
}

TEST(RuntimeTask, DroppedHandleLetsTheTaskFinish) {
    auto rt = make_runtime();
    std::atomic<bool> done{false};
    rt->spawn([](std::atomic<bool>& done) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        done = true;
    }(done));
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(RuntimeBlocking, JobFinishesAfterItsHandleIsDropped) {
    auto rt = make_runtime();
    std::atomic<bool> done{false};
    {
        auto h = rt->spawn_blocking([&done] {
            std::this_thread::sleep_for(50ms);
            done = true;
        });
    }
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(RuntimeBlocking, RunBlockingGivesTheValue) {
    auto rt = make_runtime();
    auto r = rt->block_on([](Runtime& rt) -> asio::awaitable<JoinResult<int>> {
        co_return co_await rt.run_blocking([] { return 7; });
    }(*rt));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 7);
}

TEST(RuntimeBlocking, JobFinishesWhenItsAwaiterIsAborted) {
    auto rt = make_runtime();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> job_started{false}, job_done{false};
    auto h =
        rt->spawn([](Runtime& rt, std::shared_future<void> released, std::atomic<bool>& started,
                     std::atomic<bool>& done) -> asio::awaitable<void> {
            // A named callable: GCC 12 destroys a temporary in a co_await expression twice when
            // the coroutine is destroyed while suspended there.
            auto job = [released, &started, &done] {
                started = true;
                released.wait();
                done = true;
            };
            co_await rt.run_blocking(job);
            // Aborting leaves the job alone but this line is never reached.
            co_await sleep_for(1ms);
        }(*rt, released, job_started, job_done));
    ASSERT_TRUE(eventually([&] { return job_started.load(); }));
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().aborted);
    EXPECT_FALSE(job_done.load());
    release.set_value();
    EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

TEST(RuntimeBlocking, ThrowingJobIsAFailure) {
    auto rt = make_runtime();
    auto r =
        rt->spawn_blocking([]() -> int { throw std::runtime_error("bad job"); }).join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "bad job");
}

TEST(RuntimeMutex, WaitersGetTheLockInOrder) {
    // One worker, so the waiters queue in the order they were spawned.
    auto rt = make_runtime(1);
    AsyncMutex mutex(rt->executor());
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 5; ++i) {
        handles.push_back(rt->spawn([](AsyncMutex& m, std::mutex& om, std::vector<int>& order,
                                       int i) -> asio::awaitable<void> {
            auto guard = co_await m.lock();
            {
                std::lock_guard lock(om);
                order.push_back(i);
            }
            co_await sleep_for(1ms);
        }(mutex, order_mutex, order, i)));
        std::this_thread::sleep_for(5ms);
    }
    first->unlock();
    for (auto& h : handles)
        ASSERT_TRUE(h.join_blocking().has_value());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RuntimeMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
    auto rt = make_runtime();
    AsyncMutex mutex(rt->executor());
    auto a = mutex.try_lock();
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->owns_lock());
    EXPECT_FALSE(mutex.try_lock().has_value());
    a.reset();
    auto b = mutex.try_lock();
    EXPECT_TRUE(b.has_value());
}

TEST(RuntimeMutex, CancelledWaiterDoesNotTakeTheLock) {
    auto rt = make_runtime();
    AsyncMutex mutex(rt->executor());
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    auto h = rt->spawn(
        [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex));
    std::this_thread::sleep_for(20ms);
    h.abort();
    EXPECT_FALSE(h.join_blocking().has_value());
    held.reset();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(RuntimeWake, KeepsExactlyOnePendingPermit) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    signal.notify();
    signal.notify();
    auto r = rt->block_on([](WakeSignal& s) -> asio::awaitable<std::pair<bool, bool>> {
        const bool first = co_await s.wait_for(1s);
        const bool second = co_await s.wait_for(30ms);
        co_return std::pair{first, second};
    }(signal));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->first);
    EXPECT_FALSE(r->second);
}

TEST(RuntimeWake, NotifyFromAnotherThreadEndsAWait) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    auto h = rt->spawn(
        [](WakeSignal& s) -> asio::awaitable<bool> { co_return co_await s.wait_for(10s); }(signal));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.is_finished());
    signal.notify();
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
}

TEST(RuntimeWake, PlainWaitTakesAPermitGivenBefore) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    signal.notify();
    auto r =
        rt->block_on([](WakeSignal& s) -> asio::awaitable<void> { co_await s.wait(); }(signal));
    EXPECT_TRUE(r.has_value());
}

TEST(RuntimeWake, NotifyAfterATimedOutWaitIsKept) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    auto r = rt->block_on([](WakeSignal& s) -> asio::awaitable<std::pair<bool, bool>> {
        const bool timed_out = !(co_await s.wait_for(10ms));
        s.notify();
        const bool signalled = co_await s.wait_for(1s);
        co_return std::pair{timed_out, signalled};
    }(signal));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->first);
    EXPECT_TRUE(r->second);
}

}  // namespace
}  // namespace vc
