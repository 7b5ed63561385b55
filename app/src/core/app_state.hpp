#pragma once
// The application record: `App` (the FIFO lock over `AppState`, and the health monitor's
// wake-up) and `AppHandle`, through which commands, tasks and handlers reach the record, the
// runtime and the desktop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api.hpp"
#include "health.hpp"
#include "http_client.hpp"
#include "keystore.hpp"
#include "paths.hpp"
#include "relay.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "shellenv.hpp"
#include "state.hpp"
#include "time_source.hpp"

namespace vc {

// Everything the commands, tasks and handlers share; only ever used under the `App` lock.
struct AppState {
    // Set by setup_app and never changed afterwards.
    RelayHandle relay;
    std::filesystem::path app_data_dir;
    Paths paths;
    Endpoints endpoints;
    ShellFlags shells;
    HttpClient api_client;                                 // copies share one pool and its settings
    std::shared_ptr<const std::filesystem::path> key_dir;  // for the key jobs, outside the lock

    // Changed while the application runs.
    State state;
    std::optional<std::string> api_key;         // present: linked; equal to the relay's key
    std::optional<KeyLocation> stored_in;       // none whenever api_key is none
    std::optional<Health> health;               // the last health check's result
    std::uint32_t failures = 0;                 // health checks in a row that ended offline
    std::optional<JoinHandle<void>> link_task;  // the device-login poll task
};

// A terminal that used the relay this recently makes quitting ask first.
inline constexpr std::uint64_t RECENT_USE_SECS = 1800;

// Whether a request passed the relay's token check less than RECENT_USE_SECS before `now`
// (whole Unix seconds). Called with the App lock held.
bool relay_recently_used(const AppState& st, std::uint64_t now);

// The set-up context the connect and undo routines take: the relay URL of the port the relay
// actually bound, the local token and the shells found at start-up.
SetupContext setup_context(const AppState& st);

// A value behind an AsyncMutex: takers are served in the order they asked.
template <class T>
class FifoLock {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}

        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Releases the lock; the guard must not be used afterwards.
        void unlock() {
            value_ = nullptr;
            guard_.unlock();
        }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    FifoLock(const asio::any_io_executor& ex, T value) : mutex_(ex), value_(std::move(value)) {}

    asio::awaitable<Guard> lock() {
        AsyncMutex::Guard g = co_await mutex_.lock();
        co_return Guard(std::move(g), &value_);
    }
    std::optional<Guard> try_lock() {
        auto g = mutex_.try_lock();
        if (!g)
            return std::nullopt;
        return Guard(std::move(*g), &value_);
    }
    // How many tasks wait for the lock now.
    std::size_t waiting() { return mutex_.waiting(); }

private:
    AsyncMutex mutex_;
    T value_;
};

// The one record the shell manages for the life of the process.
struct App {
    App(const asio::any_io_executor& ex, AppState state);

    FifoLock<AppState> inner;
    // Outside the lock: the device-login task signals it, the health monitor waits on it.
    WakeSignal monitor_wake;
};

// What every command, task and handler holds: the desktop, the runtime and, once setup_app has
// registered it, the App record. Copies share one registration.
class AppHandle {
public:
    AppHandle(Shell& shell, Runtime& runtime);

    Shell& shell() const { return *inner_->shell; }
    Runtime& runtime() const { return *inner_->runtime; }

    // The managed record. Using it before setup_app registered it is a programming error and
    // aborts.
    std::shared_ptr<App> app() const;
    bool has_app() const;
    // The record, or null once a test has dropped it (the long-lived tasks then end).
    std::shared_ptr<App> find_app() const;
    void manage(std::shared_ptr<App> app) const;
    // Drops the registration and wakes the health monitor so that it lets go of the record;
    // the program never does, a test does before it stops the runtime.
    void unmanage() const;

    // Whole seconds since the Unix epoch, from the clock the handle was given (the system's
    // unless replaced).
    std::uint64_t unix_now() const;
    void set_unix_clock(std::function<std::uint64_t()> clock) const;

    // The monotonic clock and timers of the device-login task and the health monitor (the
    // steady clock unless replaced). A task reads it once, when it starts.
    std::shared_ptr<TimeSource> time() const;
    void set_time_source(std::shared_ptr<TimeSource> time) const;

private:
    struct Inner {
        Shell* shell = nullptr;
        Runtime* runtime = nullptr;
        mutable std::mutex mutex;
        std::shared_ptr<App> app;
        std::function<std::uint64_t()> clock;
        std::shared_ptr<TimeSource> time;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace vc
