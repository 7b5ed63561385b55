/*
 * Implements the record's helpers and AppHandle. Copies of a handle share one Inner block guarded
 * by a std::mutex; it holds the shell, the runtime, the registered App, the Unix clock and the
 * time source. Each accessor copies the guarded value out under that mutex and uses the copy only
 * after releasing it, so a clock call, the abort in app() or a wake-up never runs with the mutex
 * held.
 */
#include "app_state.hpp"

#include "error.hpp"
#include "timestamp.hpp"

namespace vc {

SetupContext setup_context(const AppState& st) {
    return SetupContext{st.paths, relay_base_url(st.relay.port), st.state.local_token, st.shells};
}

bool relay_recently_used(const AppState& st, std::uint64_t now) {
    const std::uint64_t last = st.relay.shared->last_used.load();
    if (last == 0)
        return false;
    // A last use stamped after now gives ago 0 and counts as recent. With now at 10000, a last use
    // of 8300 gives ago 1700, under 1800, so true; a last use of 8200 gives exactly 1800, so
    // false.
    const std::uint64_t ago = now > last ? now - last : 0;
    return ago < RECENT_USE_SECS;
}

App::App(const asio::any_io_executor& ex, AppState state)
    : inner(ex, std::move(state)), monitor_wake(ex) {}

AppHandle::AppHandle(Shell& shell, Runtime& runtime) : inner_(std::make_shared<Inner>()) {
    inner_->shell = &shell;
    inner_->runtime = &runtime;
    // These defaults are the system Unix clock and the steady time source; the setters below
    // replace them for every copy of the handle.
    inner_->clock = unix_now_secs;
    inner_->time = steady_time_source();
}

std::shared_ptr<App> AppHandle::app() const {
    std::shared_ptr<App> app;
    {
        std::lock_guard lock(inner_->mutex);
        app = inner_->app;
    }
    if (!app)
        fatal("the application record was used before setup registered it");
    return app;
}

bool AppHandle::has_app() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->app != nullptr;
}

void AppHandle::manage(std::shared_ptr<App> app) const {
    std::lock_guard lock(inner_->mutex);
    inner_->app = std::move(app);
}

std::shared_ptr<App> AppHandle::find_app() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->app;
}

void AppHandle::unmanage() const {
    std::shared_ptr<App> dropped;
    {
        std::lock_guard lock(inner_->mutex);
        // The record is moved out so the notify runs after the mutex is released. Tasks that still
        // hold a shared_ptr keep the App alive until they let go of it.
        dropped = std::move(inner_->app);
    }
    if (dropped)
        dropped->monitor_wake.notify();
}

std::uint64_t AppHandle::unix_now() const {
    std::function<std::uint64_t()> clock;
    {
        std::lock_guard lock(inner_->mutex);
        clock = inner_->clock;
    }
    return clock();
}

void AppHandle::set_unix_clock(std::function<std::uint64_t()> clock) const {
    std::lock_guard lock(inner_->mutex);
    inner_->clock = std::move(clock);
}

std::shared_ptr<TimeSource> AppHandle::time() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->time;
}

void AppHandle::set_time_source(std::shared_ptr<TimeSource> time) const {
    std::lock_guard lock(inner_->mutex);
    inner_->time = std::move(time);
}

}  // namespace vc
