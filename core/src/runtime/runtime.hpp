#pragma once
// The asynchronous runtime: one io_context run by worker threads, abortable tasks, a pool for
// blocking jobs, a FIFO async lock and a one-permit wake-up signal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"

namespace vc {

namespace asio = boost::asio;

// Why a task gave no value: it was aborted, or it threw (message holds what()).
struct JoinError {
    bool aborted = false;
    std::string message;

    std::string text() const;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// Shared between a task and its handles. `done` is closed when the task ends, which wakes
// every waiter at once and makes later waits return at once.
class TaskStateBase {
public:
    explicit TaskStateBase(const asio::any_io_executor& ex) : done_(ex, 0) {}

    bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    void request_abort();
    void set_abort(std::function<void()> fn) { abort_ = std::move(fn); }
    bool abort_requested() const noexcept { return abort_requested_.load(); }
    void wait_blocking();
    asio::awaitable<bool> wait_async();  // false when the wait itself was cancelled

    asio::cancellation_signal signal;  // used on the task's strand only

protected:
    void mark_finished();
    std::mutex mutex_;

private:
    std::condition_variable cv_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> abort_requested_{false};
    std::function<void()> abort_;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

template <class T>
class TaskState : public TaskStateBase {
public:
    using TaskStateBase::TaskStateBase;

    void finish(JoinResult<T> r) {
        {
            std::lock_guard lock(mutex_);
            result_.emplace(std::move(r));
        }
        mark_finished();
    }
    JoinResult<T> take() {
        std::lock_guard lock(mutex_);
        if (!result_)
            return std::unexpected(JoinError{false, "task result already taken"});
        JoinResult<T> r = std::move(*result_);
        result_.reset();
        return r;
    }

private:
    std::optional<JoinResult<T>> result_;
};

JoinError join_error_from(std::exception_ptr ep, bool aborted);
// The same, and logged unless aborted: a task or job whose handle was dropped has no one else
// to see it.
JoinError task_failed(std::exception_ptr ep, bool aborted);

}  // namespace detail

// Handle on a spawned task or blocking job. Dropping it detaches the work (it goes on).
// The result can be taken once, by join() or join_blocking().
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

    // Asks the task to stop: it ends at its next wait (no effect on blocking jobs).
    void abort() const {
        if (state_)
            state_->request_abort();
    }
    bool is_finished() const { return !state_ || state_->is_finished(); }

    // Waits for the end; cancelling the awaiting task leaves the work running. An awaiting task
    // aborted meanwhile gets the abort, also when the work ended first.
    asio::awaitable<JoinResult<T>> join() {
        auto s = state_;
        if (!s)
            co_return std::unexpected(JoinError{false, "empty join handle"});
        if (!co_await s->wait_async())
            co_return std::unexpected(JoinError{true, {}});
        co_return s->take();
    }
    // For plain threads only (never on a runtime worker).
    JoinResult<T> join_blocking() {
        if (!state_)
            return std::unexpected(JoinError{false, "empty join handle"});
        state_->wait_blocking();
        return state_->take();
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Worker threads running one io_context, plus a separate pool for blocking jobs. Everything
// built on its executor (clients, timers, locks) must go before the runtime does.
class Runtime {
public:
    // workers == 0 picks the number of hardware threads (at least 2).
    static std::expected<std::unique_ptr<Runtime>, IoError> start(std::size_t workers = 0,
                                                                  std::size_t blocking_threads = 4);
    ~Runtime();  // stops the workers and joins them; unfinished tasks are dropped
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return ioc_.get_executor(); }
    asio::io_context& context() { return ioc_; }

    // Runs `task` on a strand of its own; abort() cancels the wait it is in or its next one.
    template <class T>
    JoinHandle<T> spawn(asio::awaitable<T> task) {
        auto strand = asio::make_strand(ioc_);
        auto state = std::make_shared<detail::TaskState<T>>(executor());
        std::weak_ptr<detail::TaskState<T>> weak = state;
        state->set_abort([weak, strand] {
            asio::post(strand, [weak] {
                if (auto s = weak.lock())
                    s->signal.emit(asio::cancellation_type::terminal);
            });
        });
        asio::co_spawn(
            strand, run_task(state, std::move(task)),
            asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr ep) {
                if (ep)
                    state->finish(
                        std::unexpected(detail::task_failed(ep, state->abort_requested())));
            }));
        return JoinHandle<T>(state);
    }

    // Runs `task` on the runtime and blocks the calling thread (never a worker) until it ends.
    template <class T>
    JoinResult<T> block_on(asio::awaitable<T> task) {
        return spawn(std::move(task)).join_blocking();
    }

    // Runs `fn` on the blocking pool; it runs to its end even when the handle is dropped.
    template <class F, class R = std::invoke_result_t<F&>>
    JoinHandle<R> spawn_blocking(F fn) {
        auto state = std::make_shared<detail::TaskState<R>>(executor());
        asio::post(pool_, [state, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    state->finish({});
                } else {
                    state->finish(fn());
                }
            } catch (...) {
                state->finish(
                    std::unexpected(detail::task_failed(std::current_exception(), false)));
            }
        });
        return JoinHandle<R>(state);
    }

    // Starts a blocking job and gives an awaitable of its result; if the awaiting task is
    // aborted the job still finishes. Pass a named callable, not a temporary: GCC 12 destroys
    // temporaries of a co_await expression twice when an aborted coroutine is destroyed there.
    template <class F, class R = std::invoke_result_t<F&>>
    asio::awaitable<JoinResult<R>> run_blocking(F fn) {
        return join_owned(spawn_blocking(std::move(fn)));
    }

private:
    Runtime(std::size_t workers, std::size_t blocking_threads);

    template <class R>
    static asio::awaitable<JoinResult<R>> join_owned(JoinHandle<R> handle) {
        co_return co_await handle.join();
    }

    template <class T>
    static asio::awaitable<void> run_task(std::shared_ptr<detail::TaskState<T>> state,
                                          asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->finish({});
        } else {
            state->finish(co_await std::move(task));
        }
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

// Waits `d` on the calling coroutine's executor (cancellable like any wait).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Whether a task has been aborted, from its `co_await asio::this_coro::cancellation_state`. A
// wait can complete well just as its task is aborted (the abort arrives after the hand-off);
// after such a wait this tells. (A co_await of any awaitable already throws then, so a check
// must not be one.)
bool aborted(const asio::cancellation_state& state);
// Throws operation_aborted when the task has been aborted.
void throw_if_aborted(const asio::cancellation_state& state);

// Asynchronous lock; waiters get it in the order they asked. Safe from any thread.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    explicit AsyncMutex(const asio::any_io_executor& ex);
    // Throws only what any cancelled wait throws (the awaiting task was aborted), also when
    // the lock reached the task after its abort: the lock then goes on to the next waiter.
    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    // How many tasks wait for the lock now.
    std::size_t waiting();

private:
    template <class Token>
    auto async_acquire(Token&& token);
    void release();

    // Waiters queue in an unbuffered channel; unlock hands the lock to the first of them.
    // (A buffered channel loses its buffer state when a waiting receive is cancelled.)
    std::mutex mutex_;
    bool locked_ = false;
    std::size_t waiting_ = 0;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> handoff_;
};

// Wake-up notification keeping at most one pending permit when nobody waits.
class WakeSignal {
public:
    explicit WakeSignal(const asio::any_io_executor& ex);
    void notify();  // any thread; a second notify before a wait is absorbed
    // Both throw when the waiting task is aborted; a signal it took after its abort stays
    // for the next wait.
    asio::awaitable<void> wait();
    // The first of the signal and the time-out: true when signalled.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d);
    // How many tasks wait for the signal now.
    std::size_t waiting();

private:
    template <class Token>
    auto async_take(Token&& token);
    // After a wait ended: counts a cancelled one out, and gives back a signal taken by a task
    // aborted meanwhile. Throws when aborted.
    void settle_wait(bool took, bool was_aborted);

    std::mutex mutex_;
    bool pending_ = false;
    std::size_t waiting_ = 0;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> waiters_;
};

}  // namespace vc
