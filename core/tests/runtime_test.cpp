/*
 * Exercises the task runtime from outside: spawning coroutines and joining them, block_on, aborts,
 * jobs on the blocking threads, the AsyncMutex and the WakeSignal. Each test starts its own
 * Runtime through make_runtime and drives it from the test thread with block_on or join_blocking,
 * polling shared atomics with eventually. An abort is seen to take effect only where a task waits.
 * Several tests therefore keep a task busy, or hold the single worker with WorkerHold, to fix the
 * order in which an abort, a lock hand-off, a signal or a job's end reaches the task.
 */
#include "runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace std::chrono_literals;

namespace vc {
namespace {

using test::eventually;

// A runtime with `workers` worker threads; the second argument to start is the number of blocking
// threads, as start(1, 1) further down uses for one.
std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
    auto rt = Runtime::start(workers, 2);
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

TEST(RuntimeTask, SpawnJoinGivesTheValue) {
    auto rt = make_runtime();
    // The task sleeps before returning, so the join below normally has to suspend rather than find
    // the value ready.
    auto h = rt->spawn([]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 42;
    }());
    // The handle is copied into the joining coroutine and stays usable here afterwards, as
    // is_finished shows. The result has two layers: block_on's own success holding the JoinResult,
    // then the JoinResult holding 42.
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
        // The exception escapes the awaitable; block_on turns it into an error with aborted false
        // and the exception's text as message.
        throw std::runtime_error("boom");
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().aborted);
    EXPECT_EQ(r.error().message, "boom");
}

TEST(RuntimeTask, AbortStopsTheTaskAtItsNextWait) {
    auto rt = make_runtime();
    std::atomic<int> ticks{0};
    // Loops forever, one tick per 10ms wait, so only an abort can end it.
    auto h = rt->spawn([](std::atomic<int>& ticks) -> asio::awaitable<void> {
        for (;;) {
            ++ticks;
            co_await sleep_for(10ms);
        }
    }(ticks));
    // Two ticks prove the loop is running before the abort is requested.
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().aborted);
    // No tick is added in the 50ms after the join, so the task really stopped at its wait instead
    // of being left running.
    const int after = ticks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.load(), after);
}

TEST(RuntimeTask, AbortDuringBusyWorkStopsAtTheFollowingWait) {
    auto rt = make_runtime();
    std::atomic<bool> started{false}, go{false}, passed_wait{false};
    auto h = rt->spawn([](std::atomic<bool>& started, std::atomic<bool>& go,
                          std::atomic<bool>& passed) -> asio::awaitable<void> {
        // Set before the busy loop, so the test knows the abort lands while the task has not yet
        // suspended.
        started = true;
        // Busy without waiting until the abort has been asked for.
        while (!go.load()) {
        }
        co_await sleep_for(10s);
        passed = true;
    }(started, go, passed_wait));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The abort is requested while the task spins without waiting; it cannot act until the task
    // reaches its 10s wait, which then ends at once instead of sleeping.
    h.abort();
    // Set only after the abort, so the abort is already pending when the task reaches the wait.
    go = true;
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().aborted);
    // The code after the wait never ran.
    EXPECT_FALSE(passed_wait.load());
}

TEST(RuntimeTask, DroppedHandleLetsTheTaskFinish) {
    auto rt = make_runtime();
    std::atomic<bool> done{false};
    // The returned handle is discarded at once; dropping it does not abort the task, which still
    // runs to its end.
    rt->spawn([](std::atomic<bool>& done) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        done = true;
    }(done));
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

// A task nobody joins has no one else to see its exception: it is logged. An abort is not.
TEST(RuntimeTask, AnExceptionEndingATaskIsLoggedAndAnAbortIsNot) {
    auto rt = make_runtime();
    // Capture starts before any spawn, so lines written from the runtime's threads are caught.
    testing::internal::CaptureStderr();
    auto thrown = rt->spawn([]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }());
    // An hour's sleep, so this task can only end by the abort.
    auto aborted_task = rt->spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
    auto job = rt->spawn_blocking([] { throw std::runtime_error("bad job"); });
    aborted_task.abort();
    // Stderr is read only after all three have finished, so their log lines are in the capture.
    const bool ended = eventually(
        [&] { return thrown.is_finished() && aborted_task.is_finished() && job.is_finished(); });
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    // The task and the job end on different threads, in either order.
    EXPECT_THAT(logged, testing::HasSubstr("a task ended by an exception: boom\n"));
    EXPECT_THAT(logged, testing::HasSubstr("a task ended by an exception: bad job\n"));
    // Exactly two lines: the aborted task adds none.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
}

TEST(RuntimeBlocking, JobFinishesAfterItsHandleIsDropped) {
    auto rt = make_runtime();
    std::atomic<bool> done{false};
    {
        // The handle lives only inside this block; destroying it while the job sleeps must not
        // stop the job.
        auto h = rt->spawn_blocking([&done] {
            std::this_thread::sleep_for(50ms);
            done = true;
        });
    }
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(RuntimeBlocking, RunBlockingGivesTheValue) {
    auto rt = make_runtime();
    // run_blocking is awaited inside a coroutine on the runtime; its JoinResult passes out through
    // block_on, giving the same two layers as a spawn's join.
    auto r = rt->block_on([](Runtime& rt) -> asio::awaitable<JoinResult<int>> {
        co_return co_await rt.run_blocking([] { return 7; });
    }(*rt));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 7);
}

TEST(RuntimeBlocking, JobFinishesWhenItsAwaiterIsAborted) {
    auto rt = make_runtime();
    // The job waits on this future, so it is surely still running when its awaiting task is
    // aborted.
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
    // The job is still held on the future, so the abort ended the task without waiting for the
    // job.
    EXPECT_FALSE(job_done.load());
    release.set_value();
    // Released now, the job runs to its end although nothing awaits it any more.
    EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

TEST(RuntimeBlocking, ThrowingJobIsAFailure) {
    auto rt = make_runtime();
    // join_blocking waits from the test thread; the thrown message comes back in the error.
    auto r =
        rt->spawn_blocking([]() -> int { throw std::runtime_error("bad job"); }).join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "bad job");
}

TEST(RuntimeMutex, WaitersGetTheLockInOrder) {
    // One worker, so the waiters queue in the order they were spawned.
    auto rt = make_runtime(1);
    // The test thread takes the lock first, so every spawned waiter has to queue.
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
        // The pause gives the single worker time to run the new task up to its lock wait before
        // the next one is spawned.
        std::this_thread::sleep_for(5ms);
    }
    // Releasing the first guard hands the lock to waiter 0; each waiter drops its guard when its
    // coroutine ends after the 1ms sleep, passing the lock on in queue order.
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
    // The guard in the optional owns the lock; resetting the optional destroys the guard and so
    // unlocks.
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
    // Gives the task time to queue on the held lock before it is aborted.
    std::this_thread::sleep_for(20ms);
    h.abort();
    EXPECT_FALSE(h.join_blocking().has_value());
    // Had the aborted waiter been handed the lock, or left queued to receive it, the lock would
    // stay taken and this try_lock would fail.
    held.reset();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(RuntimeWake, KeepsExactlyOnePendingPermit) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    // Two notifies with no waiter leave one permit, not two.
    signal.notify();
    signal.notify();
    auto r = rt->block_on([](WakeSignal& s) -> asio::awaitable<std::pair<bool, bool>> {
        // The first wait takes the permit at once; the second finds none and returns false after
        // 30ms.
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
    // The task is left suspended in its wait; is_finished false shows it did not end by itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.is_finished());
    // A notify from the test thread, not from a worker, ends the wait early with true.
    signal.notify();
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
}

TEST(RuntimeWake, PlainWaitTakesAPermitGivenBefore) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    // The permit is given before anyone waits, and the plain wait returns on it.
    signal.notify();
    auto r =
        rt->block_on([](WakeSignal& s) -> asio::awaitable<void> { co_await s.wait(); }(signal));
    EXPECT_TRUE(r.has_value());
}

TEST(RuntimeWake, NotifyAfterATimedOutWaitIsKept) {
    auto rt = make_runtime();
    WakeSignal signal(rt->executor());
    auto r = rt->block_on([](WakeSignal& s) -> asio::awaitable<std::pair<bool, bool>> {
        // A timed-out wait leaves nothing that swallows the next notify: the permit given
        // afterwards ends the following wait with true.
        const bool timed_out = !(co_await s.wait_for(10ms));
        s.notify();
        const bool signalled = co_await s.wait_for(1s);
        co_return std::pair{timed_out, signalled};
    }(signal));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->first);
    EXPECT_TRUE(r->second);
}

// --- an abort that meets a hand-off --------------------------------------------------------------

// Keeps the one worker of a runtime busy until released, so that what is posted meanwhile runs
// afterwards in the order it was posted: an abort first, then the hand-off.
class WorkerHold {
public:
    // released_ is initialised from release_, which works because release_ is declared first. The
    // constructor returns only once the task runs, so the worker is surely occupied.
    explicit WorkerHold(Runtime& rt) : released_(release_.get_future().share()) {
        // released.wait() blocks the worker thread itself, not only the coroutine, so nothing else
        // posted to a one-worker runtime can run until release.
        handle_ = rt.spawn([](std::shared_future<void> released,
                              std::atomic<bool>& running) -> asio::awaitable<void> {
            running = true;
            released.wait();
            co_return;
        }(released_, running_));
        EXPECT_TRUE(eventually([&] { return running_.load(); }));
    }
    // Releasing on destruction keeps a failed assertion from leaving the worker blocked.
    ~WorkerHold() { release(); }
    // done_ makes release idempotent: a promise's value can be set only once, and the destructor
    // calls release again after an explicit call.
    void release() {
        if (!done_) {
            done_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<bool> running_{false};
    // Used only from the test thread that owns the hold.
    bool done_ = false;
    // Declared last, so destroyed first; dropping the handle does not abort the held task, which
    // ends once released.
    JoinHandle<void> handle_;
};

// Increments `ran` only once it holds the lock, so a nonzero count for aborted waiters means one
// of them entered its section.
asio::awaitable<void> count_locked(AsyncMutex& m, std::atomic<int>& ran) {
    auto guard = co_await m.lock();
    ++ran;
}

// Abort every waiter under the lock, then release it at once, as the commands do: with the
// worker held the aborts are posted before the hand-off; with four free workers they race it.
// A lock handed to an aborted waiter goes on to the next; the one waiter not aborted gets it.
struct HandOffCase {
    std::string_view name;
    // True runs on one worker held by WorkerHold, so the aborts queue ahead of the unlock's
    // hand-off; false uses four free workers where they race.
    bool hold_worker;
    // Lock and abort cycles run on the same runtime and mutex.
    int rounds;
    // Waiters queued ahead of the one live waiter and aborted in each round.
    int aborted_waiters;
};

// gtest calls this to print a case, so failures show its name instead of raw bytes.
void PrintTo(const HandOffCase& c, std::ostream* os) {
    *os << c.name;
}

class RuntimeMutexAbort : public testing::TestWithParam<HandOffCase> {};

TEST_P(RuntimeMutexAbort, AnAbortedWaiterNeverRunsItsSectionAndPassesTheLockOn) {
    const auto& c = GetParam();
    auto rt = make_runtime(c.hold_worker ? 1 : 4);
    AsyncMutex mutex(rt->executor());
    std::atomic<int> aborted_ran{0}, live_ran{0};
    for (int round = 0; round < c.rounds; ++round) {
        // Each round starts by taking the free lock from the test thread; the end of the previous
        // round checked that it was free.
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        std::vector<JoinHandle<void>> waiters;
        for (int i = 0; i < c.aborted_waiters; ++i)
            waiters.push_back(rt->spawn(count_locked(mutex, aborted_ran)));
        // All queued before the live waiter, so it comes last.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == waiters.size(); }));
        auto live = rt->spawn(count_locked(mutex, live_ran));
        // waiting() counts queued waiters; size + 1 confirms the live waiter is last in the queue.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == waiters.size() + 1; }));
        // Held only after everyone has queued, since a held worker could not carry the waiters to
        // their lock waits.
        std::optional<WorkerHold> hold;
        if (c.hold_worker)
            hold.emplace(*rt);
        for (auto& w : waiters)
            w.abort();
        // The unlock follows the aborts at once; when the worker is held none of them has run yet,
        // so the hand-off meets each aborted waiter in turn and must skip it to reach the live
        // one.
        held->unlock();
        // Releasing the hold lets the single worker run what was posted, in order: the aborts,
        // then the hand-off.
        hold.reset();
        for (auto& w : waiters) {
            auto r = w.join_blocking();
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().aborted);
        }
        EXPECT_TRUE(live.join_blocking());
        // The live waiter ran exactly once per round, so after round r the count is r + 1.
        EXPECT_EQ(live_ran.load(), round + 1);
        EXPECT_EQ(mutex.waiting(), 0u);
        EXPECT_TRUE(mutex.try_lock()) << "the lock was left taken";
    }
    // Over all rounds, not one aborted waiter ran its section.
    EXPECT_EQ(aborted_ran.load(), 0);
}

// The held case runs 20 rounds of 8 aborted waiters; the racing case runs 100 rounds of 30 on four
// workers, to make many interleavings likely.
INSTANTIATE_TEST_SUITE_P(RuntimeHandOff, RuntimeMutexAbort,
                         testing::Values(HandOffCase{"AbortsPostedBeforeTheHandOff", true, 20, 8},
                                         HandOffCase{"AbortsRacingTheHandOff", false, 100, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same order at the wake signal: a signal given just after its waiter was aborted is not
// lost with the waiter but ends the next wait.
TEST(RuntimeWakeAbort, ASignalThatMeetsAnAbortedWaiterStaysForTheNextWait) {
    // Both plain wait and wait_for are covered, each on a fresh single-worker runtime so
    // WorkerHold can block the only worker.
    for (const bool timed : {false, true}) {
        auto rt = make_runtime(1);
        WakeSignal signal(rt->executor());
        for (int round = 0; round < 20; ++round) {
            std::atomic<bool> woke{false};
            auto waiter = rt->spawn(
                [](WakeSignal& s, bool timed, std::atomic<bool>& woke) -> asio::awaitable<void> {
                    if (timed)
                        (void)co_await s.wait_for(1h);
                    else
                        co_await s.wait();
                    woke = true;
                }(signal, timed, woke));
            // One waiter is suspended in the signal before the abort and the notify are given.
            ASSERT_TRUE(eventually([&] { return signal.waiting() == 1; }));
            {
                // With the worker held, the abort is posted and the notify given before either can
                // run; leaving the block releases the worker.
                WorkerHold hold(*rt);
                waiter.abort();
                signal.notify();
            }
            auto r = waiter.join_blocking();
            ASSERT_FALSE(r) << (timed ? "wait_for" : "wait");
            EXPECT_TRUE(r.error().aborted);
            EXPECT_FALSE(woke.load());
            EXPECT_EQ(signal.waiting(), 0u);
            // No waiter remains, and this hour-long wait ends at once with true because the permit
            // the aborted waiter did not take is still pending; had it been lost, the wait would
            // run the full hour.
            auto next = rt->block_on(signal.wait_for(1h));
            ASSERT_TRUE(next);
            EXPECT_TRUE(*next) << "the signal was lost";
        }
    }
}

// And at the join of a blocking job: the job ends just after its awaiter was aborted.
TEST(RuntimeBlockingAbort, AJobThatEndsJustAfterItsAwaiterWasAbortedGivesTheAbort) {
    // One blocking thread: a second job has run only once the first has ended completely.
    auto started_rt = Runtime::start(1, 1);
    ASSERT_TRUE(started_rt);
    auto& rt = *started_rt;
    for (int round = 0; round < 20; ++round) {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> started{false}, went_on{false}, saw_abort{false};
        auto h = rt->spawn([](Runtime& rt, std::shared_future<void> released,
                              std::atomic<bool>& started, std::atomic<bool>& went_on,
                              std::atomic<bool>& saw_abort) -> asio::awaitable<void> {
            // The job waits on the shared future and then returns 7, so its end can be placed just
            // after the abort.
            auto job = [released, &started] {
                started = true;
                released.wait();
                return 7;
            };
            auto joining = rt.run_blocking(job);
            auto r = co_await std::move(joining);
            // The join reports the abort as its result; no wait follows to stop the task.
            if (r)
                went_on = true;
            else
                saw_abort = r.error().aborted;
        }(*rt, released, started, went_on, saw_abort));
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        {
            // Held once the task waits in the join: the abort is posted, then the job ends.
            WorkerHold hold(*rt);
            h.abort();
            release.set_value();
            // The job's end is queued behind the abort before the worker goes on.
            ASSERT_TRUE(rt->spawn_blocking([] {}).join_blocking());
        }
        // A successful join shows the task returned normally rather than ending as aborted;
        // saw_abort and went_on show which branch it took.
        EXPECT_TRUE(h.join_blocking());
        EXPECT_TRUE(saw_abort.load());
        EXPECT_FALSE(went_on.load());
    }
}

}  // namespace
}  // namespace vc
