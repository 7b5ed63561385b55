/*
 * Runs tests' main-thread work and records shell calls. MainLoop has one worker thread that takes
 * posted closures from a mutex-guarded deque and runs them in order. RecordingShell keeps every
 * Shell call under its own mutex and wakes waiters through a condition variable. run_on_main
 * passes asio coroutine work to the loop thread and resumes the coroutine on its handler's
 * executor. Tray actions are posted to the loop and call the handlers saved from the TrayIconSpec.
 * A fail_* setting makes the matching call return that text as an error until it is cleared with
 * nullopt.
 */
#include "recording_shell.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vc::test {

namespace asio = boost::asio;

// thread_ is declared last, so mutex_, cv_, queue_, stopping_ and delay_ already exist when loop()
// starts reading them.
MainLoop::MainLoop() : thread_([this] { loop(); }) {}

MainLoop::~MainLoop() {
    stop();
}

void MainLoop::post(std::move_only_function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        // Once stop has been asked for, new work is discarded without running.
        if (stopping_)
            return;
        queue_.push_back(std::move(fn));
    }
    // Notifying after the lock is released means the woken loop does not block at once on mutex_.
    cv_.notify_all();
}

// Calling this twice does no harm: the second join is skipped because the thread is no longer
// joinable. The destructor relies on this.
void MainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // dropped is constructed before the lock guard, so it is destroyed after the guard. The
    // discarded closures and their captures are therefore destroyed without mutex_ held.
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
}

void MainLoop::set_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
}

void MainLoop::loop() {
    for (;;) {
        std::move_only_function<void()> fn;
        std::chrono::milliseconds delay{0};
        {
            std::unique_lock lock(mutex_);
            // stopping_ is tested before the queue, so items still queued never run once stop is
            // called.
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            fn = std::move(queue_.front());
            queue_.pop_front();
            // The delay is read when each item is dequeued, so set_delay affects only items taken
            // after it.
            delay = delay_;
        }
        // The sleep and fn run without the lock, so fn may post more work or call set_delay. With
        // a 50 ms delay and three queued items, the third finishes about 150 ms later.
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        fn();
    }
}

// icon_ starts as test_icon, so default_window_icon returns an icon unless set_icon changes it.
RecordingShell::RecordingShell(MainLoop& main) : main_(main), icon_(test_icon()) {}

ShellIcon RecordingShell::test_icon() {
    // This gives 32 × 32 pixels at 4 bytes each, which is 4096 bytes, all set to 0x7f.
    return ShellIcon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x7f)};
}

asio::awaitable<void> RecordingShell::run_on_main(std::function<void()> fn) {
    // initiate receives the coroutine's completion handler. The posted closure runs fn on the loop
    // thread, then posts the handler to its associated executor, so the coroutine resumes there
    // and not on the loop thread.
    auto initiate = [this, fn = std::move(fn)](auto handler) mutable {
        main_.post([fn = std::move(fn), handler = std::move(handler)]() mutable {
            fn();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate),
                                                                         asio::use_awaitable);
}

void RecordingShell::emit(std::string_view event, const json::Value& payload) {
    {
        std::lock_guard lock(mutex_);
        // Events are kept in emission order; changed_ wakes wait_for_event.
        events_.push_back(Emitted{std::string(event), payload});
    }
    changed_.notify_all();
}

void RecordingShell::show_main_window() {
    std::lock_guard lock(mutex_);
    ++shown_;
}

ShellStatus RecordingShell::hide_main_window() {
    std::lock_guard lock(mutex_);
    // A configured failure returns before hidden_ is counted.
    if (hide_error_)
        return std::unexpected(*hide_error_);
    ++hidden_;
    return {};
}

std::optional<ShellIcon> RecordingShell::default_window_icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

void RecordingShell::note_main_thread() {
    // This is called with mutex_ held. off_main_ is never reset once set.
    if (!main_.on_main_thread())
        off_main_ = true;
}

ShellStatus RecordingShell::create_tray_icon(TrayIconSpec spec) {
    std::lock_guard lock(mutex_);
    note_main_thread();
    // On failure, tray_ and menu_ keep their earlier values.
    if (create_tray_error_)
        return std::unexpected(*create_tray_error_);
    // The menu is copied before spec is moved from.
    menu_ = spec.menu;
    tray_ = std::move(spec);
    return {};
}

ShellStatus RecordingShell::set_tray_menu(std::string_view tray_id, const TrayMenu& menu) {
    std::lock_guard lock(mutex_);
    note_main_thread();
    // A wrong id is reported before any configured set_menu failure. menus_set_ counts only calls
    // that succeed.
    if (!tray_ || tray_->id != tray_id)
        return std::unexpected(std::string("no tray icon with id ") + std::string(tray_id));
    if (set_menu_error_)
        return std::unexpected(*set_menu_error_);
    menu_ = menu;
    ++menus_set_;
    return {};
}

ShellStatus RecordingShell::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    // A failed open is not added to urls_.
    if (open_error_)
        return std::unexpected(*open_error_);
    urls_.emplace_back(url);
    return {};
}

void RecordingShell::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    changed_.notify_all();
}

std::vector<RecordingShell::Emitted> RecordingShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<json::Value> RecordingShell::last_event(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // Searching backwards returns the newest payload with that name.
    for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
        if (e->event == name)
            return e->payload;
    }
    return std::nullopt;
}

std::vector<std::string> RecordingShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<int> RecordingShell::exit_codes() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

int RecordingShell::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int RecordingShell::hidden() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}

bool RecordingShell::has_tray() const {
    std::lock_guard lock(mutex_);
    return tray_.has_value();
}

TrayIconSpec RecordingShell::tray() const {
    std::lock_guard lock(mutex_);
    // This throws std::bad_optional_access if no tray icon has been created.
    return tray_.value();
}

std::optional<TrayMenu> RecordingShell::tray_menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

int RecordingShell::menus_set() const {
    std::lock_guard lock(mutex_);
    return menus_set_;
}

bool RecordingShell::menu_work_off_main() const {
    std::lock_guard lock(mutex_);
    return off_main_;
}

void RecordingShell::set_icon(std::optional<ShellIcon> icon) {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
}

void RecordingShell::fail_open_url(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(text);
}

void RecordingShell::fail_hide(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    hide_error_ = std::move(text);
}

void RecordingShell::fail_create_tray(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    create_tray_error_ = std::move(text);
}

void RecordingShell::fail_set_menu(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    set_menu_error_ = std::move(text);
}

void RecordingShell::choose_tray_item(std::string id) {
    // The handler is copied under the lock and called outside it, so it can call back into the
    // shell, for example set_tray_menu, without deadlocking. Without a tray, the action is
    // ignored.
    main_.post([this, id = std::move(id)] {
        std::function<void(std::string_view)> handler;
        {
            std::lock_guard lock(mutex_);
            if (tray_)
                handler = tray_->on_menu_event;
        }
        if (handler)
            handler(id);
    });
}

void RecordingShell::tray_icon_event(TrayIconEvent event) {
    main_.post([this, event] {
        std::function<void(const TrayIconEvent&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (tray_)
                handler = tray_->on_icon_event;
        }
        if (handler)
            handler(event);
    });
}

bool RecordingShell::wait_for_event(std::string_view name, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate counts matches over all events, including ones emitted before this call. With
    // two "x" events already recorded, a count of 3 waits for one more. The result is false on
    // timeout.
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_)
            seen += e.event == name ? 1 : 0;
        return seen >= count;
    });
}

bool RecordingShell::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // This is true once any exit has been recorded, even one recorded before the call.
    return changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); });
}

}  // namespace vc::test
