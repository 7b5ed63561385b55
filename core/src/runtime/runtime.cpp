/*
 * Implements the runtime's pieces: join error text, the shared task state that tasks finish and
 * handles wait on, starting and stopping the worker threads, abort checks, and two waiter queues,
 * AsyncMutex and WakeSignal. Both queues keep a flag and a waiter count under a std::mutex and
 * park waiters as receives on an unbuffered concurrent channel. A sender's try_send succeeds only
 * while a receive is parked, so a hand-off either reaches a waiter or falls back to the flag.
 */
#include "runtime.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace vc {

std::string JoinError::text() const {
    if (aborted)
        return "task aborted";
    return message.empty() ? std::string("task failed") : "task failed: " + message;
}

namespace detail {

void TaskStateBase::request_abort() {
    // The flag is set first so the completion handler, reading abort_requested(), treats an
    // exception caused by this abort as an abort and does not log it; abort_ is skipped once the
    // task has finished.
    abort_requested_.store(true);
    if (abort_ && !is_finished())
        abort_();
}

void TaskStateBase::mark_finished() {
    {
        // Setting the flag under the mutex wait_blocking holds keeps a waiter from checking it
        // just before it is set and then sleeping through the notify.
        std::lock_guard lock(mutex_);
        finished_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    // Closing the channel completes every parked wait_async receive, and every later one at once.
    done_.close();
}

void TaskStateBase::wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return is_finished(); });
}

asio::awaitable<bool> TaskStateBase::wait_async() {
    // Nothing is ever sent: the receive ends when the channel is closed, or when cancelled. On
    // a closed channel it still completes through the queue, so an abort posted before is seen.
    auto receiving = done_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_await std::move(receiving);
    // A wait cancelled by an abort, or one that completed just as its task was aborted, reports
    // false whatever the task's state.
    if (aborted(co_await asio::this_coro::cancellation_state))
        co_return false;
    co_return is_finished();
}

JoinError join_error_from(std::exception_ptr ep, bool aborted) {
    if (aborted)
        return JoinError{true, {}};
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return JoinError{false, e.what()};
    } catch (...) {
        return JoinError{false, "unknown exception"};
    }
}

JoinError task_failed(std::exception_ptr ep, bool aborted) {
    if (!aborted)
        log_exception("a task ended by an exception", ep);
    return join_error_from(ep, aborted);
}

}  // namespace detail

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : ioc_(static_cast<int>(workers)),
      work_(asio::make_work_guard(ioc_)),
      pool_(blocking_threads) {}

std::expected<std::unique_ptr<Runtime>, IoError> Runtime::start(std::size_t workers,
                                                                std::size_t blocking_threads) {
    // hardware_concurrency() may report 0; max then gives 2, and on an 8-thread machine it gives
    // 8.
    if (workers == 0)
        workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    blocking_threads = std::max<std::size_t>(1, blocking_threads);
    try {
        // If a thread fails to start, the exception unwinds rt, whose destructor stops and joins
        // the threads already started before the error is returned.
        std::unique_ptr<Runtime> rt(new Runtime(workers, blocking_threads));
        rt->threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            rt->threads_.emplace_back([ctx = &rt->ioc_] { ctx->run(); });
        return rt;
    } catch (const std::system_error& e) {
        return std::unexpected(IoError::from_code(e.code()));
    }
}

Runtime::~Runtime() {
    // The work guard goes first so run() can return once stopped; the blocking pool is joined
    // last, after the workers.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    pool_.join();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    // A timer that fired just as the task was aborted completes without error, so the abort is
    // checked here.
    throw_if_aborted(co_await asio::this_coro::cancellation_state);
}

bool aborted(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

void throw_if_aborted(const asio::cancellation_state& state) {
    if (aborted(state))
        throw boost::system::system_error(asio::error::operation_aborted);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    // Self-move is skipped; otherwise the lock held so far is released before this guard takes the
    // other's.
    if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto* m = std::exchange(m_, nullptr))
        m->release();
}

namespace {

// Completes a handler at once, on its own executor.
template <class Handler>
void complete_now(Handler handler, const asio::any_io_executor& fallback) {
    // Posting rather than calling keeps the handler from running inside async_initiate while
    // mutex_ is held.
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::post(ex,
               [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace

AsyncMutex::AsyncMutex(const asio::any_io_executor& ex) : handoff_(ex, 0) {}

template <class Token>
auto AsyncMutex::async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
            std::lock_guard lock(mutex_);
            if (!locked_) {
                locked_ = true;
                complete_now(std::move(handler), handoff_.get_executor());
                return;
            }
            // Queued under our mutex, so an unlock cannot slip in between.
            ++waiting_;
            handoff_.async_receive(std::move(handler));
        },
        token);
}

// try_send on the unbuffered channel succeeds only when a receive is parked; otherwise nobody
// waits and the lock becomes free.
void AsyncMutex::release() {
    std::lock_guard lock(mutex_);
    // With a waiter the lock passes straight to it and stays taken.
    if (handoff_.try_send(boost::system::error_code{}))
        --waiting_;
    else
        locked_ = false;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto acquiring = async_acquire(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(acquiring);
    if (ec) {
        // Cancelled while queued: no hand-off reached this waiter.
        {
            std::lock_guard lock(mutex_);
            // No hand-off counted this waiter out, so it is counted out here.
            --waiting_;
        }
        throw boost::system::system_error(ec);
    }
    Guard guard(this);
    // Handed the lock after an abort: pass it on rather than run the locked section.
    if (aborted(co_await asio::this_coro::cancellation_state)) {
        // unlock() calls release(), which passes the lock to the next waiter or frees it.
        guard.unlock();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return guard;
}

std::size_t AsyncMutex::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    // Because release keeps locked_ true while waiters remain, a free lock means an empty queue,
    // so this never jumps ahead of a waiter.
    if (locked_)
        return std::nullopt;
    locked_ = true;
    return Guard(this);
}

WakeSignal::WakeSignal(const asio::any_io_executor& ex) : waiters_(ex, 0) {}

template <class Token>
auto WakeSignal::async_take(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
            std::lock_guard lock(mutex_);
            // A stored permit is consumed and cleared here, so it wakes one wait only.
            if (pending_) {
                pending_ = false;
                complete_now(std::move(handler), waiters_.get_executor());
                return;
            }
            ++waiting_;
            waiters_.async_receive(std::move(handler));
        },
        token);
}

void WakeSignal::notify() {
    std::lock_guard lock(mutex_);
    if (waiters_.try_send(boost::system::error_code{}))
        --waiting_;
    else
        pending_ = true;
}

std::size_t WakeSignal::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void WakeSignal::settle_wait(bool took, bool was_aborted) {
    if (!took) {
        // Cancelled while queued: no signal reached this waiter.
        std::lock_guard lock(mutex_);
        --waiting_;
    }
    if (was_aborted) {
        // A permit taken after the abort is handed back through notify, reaching the next parked
        // waiter or staying pending.
        if (took)
            notify();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> WakeSignal::wait() {
    auto taking = async_take(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(taking);
    // The cancellation state is read after the receive, since the wait can complete normally after
    // an abort arrived.
    settle_wait(!ec, aborted(co_await asio::this_coro::cancellation_state));
    if (ec)
        throw boost::system::system_error(ec);
}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // A parallel group reports both outcomes, so a permit taken just as the timer fired is
    // never lost.
    auto [order, take_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(async_take(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    // When the timer wins, the group cancels the take, so take_ec is set and settle_wait counts
    // the waiter out; when the take wins, the timer is cancelled and its error ignored.
    settle_wait(!take_ec, aborted(co_await asio::this_coro::cancellation_state));
    co_return !take_ec;
}

}  // namespace vc
