#pragma once
// A desktop for headless tests: a thread that plays the main thread, and a Shell that does on
// it what the GTK shell does and records everything it was asked.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "json.hpp"
#include "shell.hpp"

namespace vc::test {

// The main thread: runs posted work in order, one item at a time.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void post(std::move_only_function<void()> fn);
    bool on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs fn on the main thread and waits for its result (never call it from there).
    template <class F>
    auto run(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::promise<R> done;
        auto result = done.get_future();
        post([&done, &fn] {
            if constexpr (std::is_void_v<R>) {
                fn();
                done.set_value();
            } else {
                done.set_value(fn());
            }
        });
        return result.get();
    }

    // Every item posted so far has run.
    void drain() {
        run([] {});
    }

    // Ends the thread; items not yet run are dropped.
    void stop();

    // Each item is held back this long before it runs (a busy main thread).
    void set_delay(std::chrono::milliseconds d);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    bool stopping_ = false;
    std::chrono::milliseconds delay_{0};
    std::thread thread_;
};

class RecordingShell : public Shell {
public:
    struct Emitted {
        std::string event;
        json::Value payload;
    };

    explicit RecordingShell(MainLoop& main);

    // Shell.
    boost::asio::awaitable<void> run_on_main(std::function<void()> fn) override;
    void emit(std::string_view event, const json::Value& payload) override;
    void show_main_window() override;
    ShellStatus hide_main_window() override;
    std::optional<ShellIcon> default_window_icon() const override;
    ShellStatus create_tray_icon(TrayIconSpec spec) override;
    ShellStatus set_tray_menu(std::string_view tray_id, const TrayMenu& menu) override;
    ShellStatus open_url(std::string_view url) override;
    void exit(int code) override;

    // What it was asked.
    std::vector<Emitted> events() const;
    // The payload of the latest event of that name; other tasks may have emitted since.
    std::optional<json::Value> last_event(std::string_view name) const;
    std::vector<std::string> opened_urls() const;
    std::vector<int> exit_codes() const;
    int shown() const;
    int hidden() const;
    bool has_tray() const;
    TrayIconSpec tray() const;                  // the icon as created (menu: the first one)
    std::optional<TrayMenu> tray_menu() const;  // the menu the icon shows now
    int menus_set() const;                      // successful set_tray_menu calls
    // Tray or menu work seen off the main thread (a bug in the caller).
    bool menu_work_off_main() const;

    // How it behaves.
    void set_icon(std::optional<ShellIcon> icon);
    void fail_open_url(std::optional<std::string> text);
    void fail_hide(std::optional<std::string> text);
    void fail_create_tray(std::optional<std::string> text);
    void fail_set_menu(std::optional<std::string> text);

    // The user acting on the tray, delivered on the main thread as the desktop does.
    void choose_tray_item(std::string id);
    void tray_icon_event(TrayIconEvent event);

    // Waits until an event of that name has been emitted `count` times in all.
    bool wait_for_event(std::string_view name, std::size_t count,
                        std::chrono::milliseconds timeout) const;
    // Waits until exit has been asked for.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;

    static ShellIcon test_icon();

private:
    void note_main_thread();

    MainLoop& main_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Emitted> events_;
    std::vector<std::string> urls_;
    std::vector<int> exits_;
    int shown_ = 0;
    int hidden_ = 0;
    std::optional<TrayIconSpec> tray_;
    std::optional<TrayMenu> menu_;
    int menus_set_ = 0;
    bool off_main_ = false;

    std::optional<ShellIcon> icon_;
    std::optional<std::string> open_error_;
    std::optional<std::string> hide_error_;
    std::optional<std::string> create_tray_error_;
    std::optional<std::string> set_menu_error_;
};

}  // namespace vc::test
