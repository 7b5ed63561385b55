/*
 * Supplies a TimeSource whose clock moves only when the test calls advance or elapse. Each
 * sleep_for or wait_or_wake enlists a Waiter with an optional end and a WakeSignal bell; advance
 * rings the bells of every wait whose end has been reached. An Enlisted guard takes a wait off the
 * running list however its coroutine ends. mutex_ guards now_, running_ and history_, and changed_
 * is notified on every change, so the test thread can block in pending, elapse or idle until the
 * coroutines reach the expected waits.
 */
#include "manual_time.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vc::test {

// One running wait: it ends when its bell rings.
struct ManualTime::Waiter {
    Kind kind;
    Length length;
    std::optional<Clock::time_point> end;  // none: endless
    // Rung once the wait is due; it runs on the executor of the coroutine that waits.
    std::shared_ptr<WakeSignal> bell;
};

// Takes a wait off the running list however it ends (run out, woken or aborted).
class ManualTime::Enlisted {
public:
    Enlisted(ManualTime& time, std::shared_ptr<Waiter> waiter)
        : time_(time), waiter_(std::move(waiter)) {}
    // Delisting on destruction keeps running_ accurate when a wait is cancelled or interrupted by
    // a wake, not only when it runs out.
    ~Enlisted() { time_.delist(waiter_); }
    Enlisted(const Enlisted&) = delete;
    Enlisted& operator=(const Enlisted&) = delete;

    WakeSignal& bell() const { return *waiter_->bell; }

private:
    ManualTime& time_;
    std::shared_ptr<Waiter> waiter_;
};

// Starts from a fixed time point instead of the system clock, so each run sees the same times.
ManualTime::ManualTime() : now_(Clock::time_point(std::chrono::hours(1))) {}

TimeSource::Clock::time_point ManualTime::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

std::shared_ptr<ManualTime::Waiter> ManualTime::enlist(Kind kind, Length length,
                                                       const asio::any_io_executor& ex) {
    auto w = std::make_shared<Waiter>(
        Waiter{kind, length, std::nullopt, std::make_shared<WakeSignal>(ex)});
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        // Every wait goes into history_, including ones that are due at once.
        history_.emplace_back(kind, length);
        if (length) {
            w->end = now_ + *length;
            // A zero or negative length is due immediately: at now 1h, a 0s wait gets end 1h and
            // never enters running_. An endless wait has no end and is never due.
            due = *w->end <= now_;
        }
        if (!due)
            running_.push_back(w);
    }
    // The bell rings after the mutex is released, so anything that resumes cannot deadlock on
    // mutex_.
    if (due)
        w->bell->notify();
    changed_.notify_all();
    return w;
}

void ManualTime::delist(const std::shared_ptr<Waiter>& w) {
    {
        std::lock_guard lock(mutex_);
        running_.remove(w);
    }
    changed_.notify_all();
}

asio::awaitable<void> ManualTime::sleep_for(std::optional<Clock::duration> d) {
    auto ex = co_await asio::this_coro::executor;
    Enlisted waiting(*this, enlist(Kind::sleep, d, ex));
    // The Enlisted guard lives across the suspension, so the wait stays listed until the coroutine
    // resumes or is destroyed.
    auto ringing = waiting.bell().wait();
    co_await std::move(ringing);
}

asio::awaitable<bool> ManualTime::wait_or_wake(WakeSignal& wake, Clock::duration d) {
    auto ex = co_await asio::this_coro::executor;
    Enlisted waiting(*this, enlist(Kind::wake_or_timeout, d, ex));
    auto woken = asio::co_spawn(ex, wake.wait(), asio::deferred);
    auto timed = asio::co_spawn(ex, waiting.bell().wait(), asio::deferred);
    // Both outcomes come back, so a signal taken just as the time ran out is not lost.
    auto group = asio::experimental::make_parallel_group(std::move(woken), std::move(timed));
    auto [order, woken_ep, timed_ep] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timed_ep;
    // True when the wake signal's wait finished without an exception, which marks the wake as the
    // outcome; otherwise the timeout counts.
    co_return !woken_ep;
}

void ManualTime::advance(Clock::duration d) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        for (auto it = running_.begin(); it != running_.end();) {
            if ((*it)->end && *(*it)->end <= now_) {
                due.push_back(*it);
                // Due waits are taken off the list under the lock, and their bells are rung only
                // after it is released.
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& w : due)
        w->bell->notify();
    changed_.notify_all();
}

std::shared_ptr<ManualTime::Waiter> ManualTime::first_running(Kind kind) const {
    std::shared_ptr<Waiter> first;
    for (const auto& w : running_) {
        if (w->kind != kind)
            continue;
        // A wait with an end beats an endless one, and the earliest end wins; on a tie the
        // earlier-listed wait stays.
        if (!first || (w->end && (!first->end || *w->end < *first->end)))
            first = w;
    }
    return first;
}

std::optional<ManualTime::Length> ManualTime::pending(Kind kind, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return first_running(kind) != nullptr; }))
        return std::nullopt;
    return first_running(kind)->length;
}

std::optional<TimeSource::Clock::duration> ManualTime::elapse(Kind kind,
                                                              std::chrono::milliseconds within) {
    Clock::duration step{};
    Length length;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return first_running(kind) != nullptr; }))
            return std::nullopt;
        auto w = first_running(kind);
        if (!w->end)
            return std::nullopt;
        // Steps exactly to the chosen wait's end: at now 1h with a 5s wait enlisted at 1h, step is
        // 5s.
        step = *w->end - now_;
        length = w->length;
    }
    // The lock is released first because advance takes mutex_ itself; any wait sharing that end is
    // rung too.
    advance(step);
    return length;
}

bool ManualTime::idle(Kind kind, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return first_running(kind) == nullptr; });
}

std::vector<ManualTime::Length> ManualTime::waits(Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Length> out;
    for (const auto& [k, length] : history_)
        if (k == kind)
            out.push_back(length);
    return out;
}

std::size_t ManualTime::running(Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(),
                                                  [&](const auto& w) { return w->kind == kind; }));
}

}  // namespace vc::test
