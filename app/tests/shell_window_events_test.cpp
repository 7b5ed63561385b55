// The window-event handler and the second-launch callback, against the recording shell.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app_fixture.hpp"
#include "window_events.hpp"

namespace vc::test {
namespace {

using namespace std::chrono_literals;
using Kind = WindowEvent::Kind;

class ShellWindowEventTest : public AppTest {
protected:
    // The handler as the shell calls it: on the main thread.
    WindowEvent deliver(Kind kind) {
        return main_.run([this, kind] {
            WindowEvent e(kind);
            handle_window_event(handle_, "main", e);
            return e;
        });
    }

    // A linked start whose first health check is over: the check holds the record for a
    // moment, and a close that finds the record busy is held back. The check sends its event
    // before it lets the record go, so take the record once after the event.
    void start_settled() {
        start_linked();
        ASSERT_TRUE(shell_.wait_for_event("health", 1, 20s));
        with_state([](AppState&) {});
    }

    void store_connection() {
        with_state([](AppState& st) {
            st.state.connection = Connection{"claude-code", "m", "m", std::nullopt};
        });
    }

    std::size_t close_requests() const {
        std::size_t n = 0;
        for (const auto& e : shell_.events())
            n += e.event == "close-requested" ? 1 : 0;
        return n;
    }
};

TEST_F(ShellWindowEventTest, CloseWithNothingConnectedAndNothingRunningCloses) {
    start_settled();
    EXPECT_FALSE(deliver(Kind::close_requested).close_prevented());
    EXPECT_EQ(close_requests(), 0u);
}

TEST_F(ShellWindowEventTest, CloseWhileConnectedIsHeldBackAndAsked) {
    start_settled();
    store_connection();
    EXPECT_TRUE(deliver(Kind::close_requested).close_prevented());
    ASSERT_EQ(close_requests(), 1u);
    // The health monitor may emit after it, so look the event up rather than take the last.
    for (const auto& e : shell_.events())
        if (e.event == "close-requested") {
            EXPECT_TRUE(e.payload.is_null());
        }
}

TEST_F(ShellWindowEventTest, CloseWhileTheRecordIsBusyIsHeldBackWithoutWaiting) {
    start_settled();
    std::promise<void> locked, release;
    auto release_f = release.get_future().share();
    auto holder = [](std::shared_ptr<App> app, std::promise<void>* locked,
                     std::shared_future<void> release) -> asio::awaitable<void> {
        auto st = co_await app->inner.lock();
        locked->set_value();
        release.wait();
    };
    auto task = rt_->spawn(holder(handle_.app(), &locked, release_f));
    locked.get_future().wait();

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(deliver(Kind::close_requested).close_prevented());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    EXPECT_EQ(close_requests(), 1u);

    release.set_value();
    task.join_blocking();
    EXPECT_FALSE(deliver(Kind::close_requested).close_prevented());
}

TEST_F(ShellWindowEventTest, OtherEventsAreLeftToTheShell) {
    start_settled();
    store_connection();
    for (Kind k : {Kind::focused, Kind::unfocused, Kind::destroyed})
        EXPECT_FALSE(deliver(k).close_prevented());
    EXPECT_EQ(close_requests(), 0u);
}

TEST_F(ShellWindowEventTest, CloseBeforeSetupIsHeldBack) {
    EXPECT_TRUE(deliver(Kind::close_requested).close_prevented());
}

TEST_F(ShellWindowEventTest, SecondLaunchOnlyShowsTheWindow) {
    start_settled();
    const auto before = shell_.events().size();
    on_second_instance(handle_, SecondLaunch{"/somewhere", {"velmora-connect", "--anything"}});
    EXPECT_EQ(shell_.shown(), 1);
    EXPECT_EQ(shell_.events().size(), before);
    EXPECT_TRUE(shell_.exit_codes().empty());
}

}  // namespace
}  // namespace vc::test
