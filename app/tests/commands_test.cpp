/*
 * Tests for the command dispatcher and for each command, run against the AppTest fixture's
 * runtime, main-thread loop, shell and HTTP service. Each test starts the app with start_ok, or
 * with start_linked when a stored key is needed, and calls commands through call or call_async. It
 * then checks the reply together with its side effects: the saved state file, env.sh, the tray
 * menu, opened URLs, exit codes and the service's request counts. Several tests hold the App lock
 * or delay a service route to show which work runs outside the lock and that the main thread never
 * waits on it.
 */
#include "commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "state.hpp"
#include "tray_menu.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppTest;
using test::TEST_TOKEN;

// Turns a result into one string for assertions. A failure gives its error text. A success gives
// its dumped value wrapped in "(succeeded: ...)", so an unexpected success still reads clearly in
// the failure message.
std::string error_of(const CommandResult& r) {
    return r ? std::string("(succeeded: ") + r->dump() + ")" : r.error();
}

// Copies the poll task handle out of the record. Tests call it through with_state, so the copy is
// taken under the lock, and the returned handle can be polled after the lock is released.
std::optional<JoinHandle<void>> link_task_of(AppState& s) {
    return s.link_task;
}

// Polls every 5 ms until the task reports that it has finished. It gives up after `within` (60 s
// by default), so a task that never ends fails the test instead of hanging it.
bool finishes(const JoinHandle<void>& h, std::chrono::milliseconds within = 60s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!h.is_finished()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// --- dispatcher --------------------------------------------------------------------------------

using CommandsDispatch = AppTest;

// Names must match exactly. A plural, a different case, an empty name and a trailing space or
// newline are each refused: call_async gives no pending reply for them. The exact name then
// succeeds.
TEST_F(CommandsDispatch, NamesOutsideTheTableAreNotHandled) {
    start_ok();
    for (const char* name : {"get_snapshots", "Get_Snapshot", "", "get_snapshot ", "unlink\n"})
        EXPECT_FALSE(call_async(name, json::Value::object())) << name;
    EXPECT_TRUE(call("get_snapshot"));
}

// A runtime task holds the App lock while a command is sent, to show that the command waits for
// the lock and the main thread does not.
TEST_F(CommandsDispatch, NeverWaitsOnTheMainThreadWhileTheLockIsHeld) {
    start_ok();
    auto app = handle_.app();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> holding;
    // The coroutine takes the lock, signals the test through `holding`, and keeps the lock until
    // `released` is set. The promise lives on the test's stack, and the test waits on its future
    // before going on.
    auto holder = [](std::shared_ptr<App> app, std::shared_future<void> released,
                     std::promise<void>* holding) -> asio::awaitable<void> {
        auto st = co_await app->inner.lock();
        holding->set_value();
        // A blocking wait on a worker is fine here: it stands for a long command.
        released.wait();
    };
    auto held = rt_->spawn(holder(app, released, &holding));
    // Waiting here makes sure the lock is already held before the command is sent, so the command
    // cannot take the lock first.
    holding.get_future().wait();

    auto reply = call_async("get_snapshot", json::Value::object());
    ASSERT_TRUE(reply);
    // The main thread stays free for the shell while the command waits for the lock.
    auto probe = std::async(std::launch::async, [this] { main_.drain(); });
    EXPECT_EQ(probe.wait_for(60s), std::future_status::ready);
    // No reply within 100 ms shows that the command is still queued behind the lock; it did not
    // fail or answer early.
    EXPECT_EQ(reply->wait_for(100ms), std::future_status::timeout);
    // Releasing the lock lets the queued command finish. join_blocking below then waits for the
    // holder task to end before the fixture is torn down.
    release.set_value();
    ASSERT_EQ(reply->wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(reply->get());
    (void)held.join_blocking();
}

// A CommandGate holds calls made before the record exists and passes them on when it is opened. An
// unknown name is refused at once and is not held.
TEST_F(CommandsDispatch, CallsBeforeTheRecordExistsWaitForIt) {
    // The replies come on runtime threads and may still be unwinding when the test has its
    // answer, so what they touch is theirs too, and the promise is their last touch.
    struct Answers {
        std::mutex mutex;
        std::vector<std::string> names;
        std::promise<void> all;
    };
    // The answers are shared, so each reply callback keeps them alive even if it runs after the
    // test body has its answer.
    auto answers = std::make_shared<Answers>();
    auto all_answered = answers->all.get_future();
    auto reply_for = [answers](std::string name) {
        return [answers, name](CommandResult r) {
            bool last = false;
            {
                std::lock_guard lock(answers->mutex);
                EXPECT_TRUE(r) << name << ": " << r.error();
                answers->names.push_back(name);
                // Two known commands are queued, so the second answer to arrive sets the promise.
                // It is set after the mutex is released, as the callback's last touch of the
                // shared answers.
                last = answers->names.size() == 2;
            }
            if (last)
                answers->all.set_value();
        };
    };
    // As the program wires it: the gate in front of the dispatcher, on the main thread.
    CommandGate gate([this](CommandCall c) { return dispatch_command(handle_, std::move(c)); });
    const auto held = main_.run([&] {
        return std::vector<bool>{
            gate.call({"get_snapshot", json::Value::object(), reply_for("get_snapshot")}),
            gate.call({"quit_info", json::Value::object(), reply_for("quit_info")}),
            gate.call({"no_such_command", json::Value::object(), reply_for("none")}),
        };
    });
    // The gate holds the two known names (true) and refuses the unknown one (false), whose reply
    // is never called.
    EXPECT_EQ(held, (std::vector<bool>{true, true, false}));
    // After 200 ms there are still no answers and no record, which shows that held calls wait
    // instead of failing.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(answers->mutex);
        EXPECT_TRUE(answers->names.empty());
    }
    EXPECT_FALSE(handle_.has_app());

    // The held calls reach the dispatcher only after start_ok has created the record and the gate
    // is opened on the main thread.
    start_ok();
    main_.run([&] { gate.open(); });
    ASSERT_EQ(all_answered.wait_for(60s), std::future_status::ready);
    // Once open, a call goes straight to the dispatcher.
    EXPECT_TRUE(call("get_snapshot"));
    // Even after the gate is open, an unknown name is still refused straight away.
    EXPECT_FALSE(main_.run([&] { return gate.call({"nope", nullptr, [](CommandResult) {}}); }));
}

// --- set_lang ----------------------------------------------------------------------------------

using CommandsSetLang = AppTest;

// The language is English only for exactly "en". Every other value, including "EN", "en-US" and
// the empty string, is saved as "fa". Each case checks the null reply, the saved file and the
// first tray item's text.
TEST_F(CommandsSetLang, OnlyExactlyEnIsEnglish) {
    start_ok();
    struct Case {
        std::string given;
        const char* want;
    };
    // "en" appears twice so that switching back from "fa" to "en" is checked, not only the first
    // setting.
    const Case cases[] = {{"en", "en"},      {"fa", "fa"}, {"EN", "fa"}, {"en-US", "fa"},
                          {"english", "fa"}, {"", "fa"},   {"en", "en"}, {"de", "fa"}};
    for (const auto& c : cases) {
        auto r = call("set_lang", {{"lang", c.given}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(saved_state()["lang"], c.want) << c.given;
        const auto menu = shell_.tray_menu();
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->items.front().text,
                  std::string(c.want) == "en" ? "Open Velmora Connect" : "باز کردن Velmora Connect")
            << c.given;
    }
    // All the menu rebuilds caused by these calls stayed on the main thread.
    EXPECT_FALSE(shell_.menu_work_off_main());
}

// Replacing the state file with a non-empty directory makes the save fail with EISDIR. That error
// becomes the command's error, yet the language has already changed in memory and in the menu.
TEST_F(CommandsSetLang, AFailedSaveKeepsTheLanguageInMemoryAndInTheMenu) {
    start_ok();
    fs::remove(state_file());
    fs::create_directories(state_file() / "in-the-way");
    auto r = call("set_lang", {{"lang", "en"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IoError::from_errno(EISDIR).text());
    EXPECT_EQ(with_state([](AppState& s) { return s.state.lang; }), "en");
    EXPECT_EQ(shell_.tray_menu()->items.front().text, "Open Velmora Connect");
}

// --- open_site ---------------------------------------------------------------------------------

using CommandsOpenSite = AppTest;

// A path is accepted only when it begins with one "/". It is then appended to the service's base
// URL and opened. A path with no leading slash, a leading "//", an empty path, an absolute URL or
// a leading space is refused with "invalid path".
TEST_F(CommandsOpenSite, OpensTheSiteFollowedByThePathOrRefusesIt) {
    start_ok();
    struct Case {
        std::string path;
        bool opened;
    };
    const Case cases[] = {
        {"/dashboard#billing", true},
        {"/dashboard#keys", true},
        {"/device?code=AB-12", true},
        {"/a//b", true},
        {"/", true},
        {"dashboard", false},
        {"//evil.example", false},
        {"", false},
        {"https://x.example/", false},
        {" /dashboard", false},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        auto r = call("open_site", {{"path", c.path}});
        if (c.opened) {
            EXPECT_TRUE(r && r->is_null()) << c.path << ": " << error_of(r);
            // Only accepted paths go into the expected list, so the final comparison also proves
            // that refused paths opened nothing.
            want.push_back(service_.base_url() + c.path);
        } else {
            EXPECT_EQ(error_of(r), "invalid path") << c.path;
        }
    }
    EXPECT_EQ(shell_.opened_urls(), want);
}

// The shell's failure text is passed through unchanged as the command's error.
TEST_F(CommandsOpenSite, TheOpenersErrorIsTheCommandsError) {
    start_ok();
    shell_.fail_open_url("no browser");
    EXPECT_EQ(error_of(call("open_site", {{"path", "/dashboard"}})), "no browser");
}

// --- link_start / link_cancel ------------------------------------------------------------------

using CommandsLink = AppTest;

// link_start replies with exactly these five fields, in this order, and opens the verification
// URL. It keeps one poll task in the record, and that task is still running.
TEST_F(CommandsLink, StartReturnsTheReplyOpensThePageAndKeepsOnePollTask) {
    start_ok();
    auto first = call("link_start");
    ASSERT_TRUE(first) << first.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : first->items())
        keys.push_back(k);
    EXPECT_THAT(keys, testing::ElementsAre("device_code", "user_code", "verification_url",
                                           "interval", "expires_in"));
    EXPECT_THAT(shell_.opened_urls(),
                testing::ElementsAre((*first)["verification_url"].get<std::string>()));
    auto task1 = with_state(link_task_of);
    ASSERT_TRUE(task1);
    EXPECT_FALSE(task1->is_finished());

    // A second start aborts the first poll task before it asks the service.
    auto second = call("link_start");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*second)["device_code"], (*first)["device_code"]);
    // The first poll task must end once the second start replaces it.
    EXPECT_TRUE(finishes(*task1));
    auto task2 = with_state(link_task_of);
    ASSERT_TRUE(task2);
    EXPECT_FALSE(task2->is_finished());

    // link_cancel clears the task from the record, and the task then finishes. A second cancel,
    // with no task left, still succeeds.
    auto cancelled = call("link_cancel");
    ASSERT_TRUE(cancelled && cancelled->is_null());
    EXPECT_FALSE(with_state(link_task_of));
    EXPECT_TRUE(finishes(*task2));
    EXPECT_TRUE(call("link_cancel"));  // nothing to cancel is fine
    // Neither starting nor cancelling sent any event to the shell.
    EXPECT_TRUE(shell_.events().empty());
}

// A start that fails at the service (status 500 here) also stops the running poll task and leaves
// none behind. The error carries the status and the body, and no second page was opened.
TEST_F(CommandsLink, AFailedStartLeavesNoPollTask) {
    start_ok();
    ASSERT_TRUE(call("link_start"));
    auto task = with_state(link_task_of);
    service_.control(R"({"routes":{"/api/device/start":{"status":500,"body":"boom"}}})");
    EXPECT_EQ(error_of(call("link_start")), "server error 500: boom");
    EXPECT_TRUE(finishes(*task));
    EXPECT_FALSE(with_state(link_task_of));
    EXPECT_EQ(shell_.opened_urls().size(), 1u);
}

// A browser that fails to open does not fail link_start, and the poll task still runs.
TEST_F(CommandsLink, ABrowserThatDoesNotOpenIsIgnored) {
    start_ok();
    shell_.fail_open_url("no browser");
    auto r = call("link_start");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(with_state(link_task_of));
}

// --- list_models -------------------------------------------------------------------------------

using CommandsListModels = AppTest;

// list_models works without a link. The first choice's provider depends on the tool: anthropic for
// one, openai for the other. input_tokens is 30000 here, and tool names are matched
// case-sensitively.
TEST_F(CommandsListModels, OrdersTheCatalogueForTheToolWithoutALink) {
    start_ok();
    auto claude = call("list_models", {{"tool", "claude-code"}});
    ASSERT_TRUE(claude) << claude.error();
    ASSERT_FALSE((*claude)["choices"].empty());
    EXPECT_EQ((*claude)["choices"][0]["provider"], "anthropic");
    EXPECT_EQ((*claude)["input_tokens"], 30000);
    auto codex = call("list_models", {{"tool", "codex"}});
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ((*codex)["choices"][0]["provider"], "openai");
    EXPECT_EQ(error_of(call("list_models", {{"tool", "Claude-Code"}})), "unknown tool");
}

// With the catalogue route failing, the error has the 503 status but no body text.
TEST_F(CommandsListModels, ACatalogueFailureIsTheServiceError) {
    start_ok();
    service_.control(R"({"routes":{"/api/models-public":{"status":503,"body":"down"}}})");
    EXPECT_EQ(error_of(call("list_models", {{"tool", "hermes"}})),
              "server error 503: ");  // the catalogue keeps no body
}

// --- connect_tool ------------------------------------------------------------------------------

using CommandsConnect = AppTest;

// An unknown tool is reported even while not linked, and only a known tool reaches the "not
// linked" check. Neither call changes anything under home.
TEST_F(CommandsConnect, UnknownToolComesBeforeTheLinkCheck) {
    start_ok();
    const auto before = test::tree_contents(home());
    EXPECT_EQ(error_of(call("connect_tool", {{"tool", "vim"}, {"model", "m"}})), "unknown tool");
    EXPECT_EQ(error_of(call("connect_tool", {{"tool", "claude-code"}, {"model", "m"}})),
              "not linked");
    EXPECT_EQ(test::tree_contents(home()), before);
}

// Connecting takes list_models' first choice for the tool as the small model. It saves the same
// JSON that is in memory, writes env.sh and a marked block in .bashrc, and rebuilds the tray menu.
TEST_F(CommandsConnect, ConnectsClaudeCodeWithTheCheapestModelAsTheSmallOne) {
    start_linked();
    auto models = call("list_models", {{"tool", "claude-code"}});
    ASSERT_TRUE(models) << models.error();
    const auto small = (*models)["choices"][0]["slug"].get<std::string>();

    auto r = call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-opus-4-1"}});
    ASSERT_TRUE(r) << r.error();
    const json::Value want_conn = {{"tool", "claude-code"}, {"tool_name", "Claude Code"},
                                   {"command", "claude"},   {"model", "claude-opus-4-1"},
                                   {"own_home", false},     {"conflicts", json::Value::array()}};
    EXPECT_EQ((*r)["connection"], want_conn);
    EXPECT_EQ((*r)["installed"], true);

    const auto port = relay_port();
    // The serialised state and a copy of the connection are taken under the lock, so the
    // comparisons below run without holding it.
    const auto [bytes, conn] = with_state([](AppState& s) {
        return std::pair(state_to_json(s.state), clone_connection(*s.state.connection));
    });
    EXPECT_EQ(test::read_file(state_file()), bytes);
    EXPECT_EQ(conn.small_model, small);
    EXPECT_FALSE(conn.backup);
    EXPECT_EQ(test::read_file(env_sh()),
              test::claude_env_sh(port, TEST_TOKEN, "claude-opus-4-1", small));
    EXPECT_THAT(test::read_file(home() / ".bashrc"), testing::HasSubstr(">>> velmora-connect >>>"));

    const auto menu = shell_.tray_menu();
    ASSERT_TRUE(menu);
    // With a connection the menu has five items: the second shows the tool name and the model, and
    // the third is the disconnect item.
    ASSERT_EQ(menu->items.size(), 5u);
    EXPECT_EQ(menu->items[1].text, "Claude Code · claude-opus-4-1");
    EXPECT_EQ(menu->items[2].id, "disconnect");

    // A new terminal's variables reach the service through the relay with the stored key.
    const auto vars = test::bash_values(env_sh(), {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"});
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(test::local_request(port, "GET", "/v1/models", {{"x-api-key", vars[1]}}).status,
              200u);
}

// When the catalogue fails with 502, the chosen model is also used as the small model.
TEST_F(CommandsConnect, WithTheCatalogueDownTheChosenModelIsTheSmallOne) {
    start_linked();
    service_.control(R"({"routes":{"/api/models-public":{"status":502,"body":""}}})");
    auto r = call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(saved_state()["connection"]["small_model"], "claude-sonnet-4-5");
    EXPECT_EQ(
        test::read_file(env_sh()),
        test::claude_env_sh(relay_port(), TEST_TOKEN, "claude-sonnet-4-5", "claude-sonnet-4-5"));

    // An empty catalogue does the same.
    service_.control(R"({"reset":true,"catalogue":{"models":[]}})");
    ASSERT_TRUE(call("connect_tool", {{"tool", "claude-code"}, {"model", "m2"}}));
    EXPECT_EQ(saved_state()["connection"]["small_model"], "m2");
}

// A connect with a different tool replaces the first one. env.sh keeps the token export but no
// longer has any ANTHROPIC_ variables, and the saved state and the menu show the new tool.
TEST_F(CommandsConnect, AnotherToolReplacesTheConnection) {
    start_linked();
    ASSERT_TRUE(call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}}));
    auto r = call("connect_tool", {{"tool", "codex"}, {"model", "gpt-5"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["connection"]["tool"], "codex");
    const auto env = test::read_file(env_sh());
    EXPECT_THAT(env, testing::HasSubstr("export VELMORA_CONNECT_TOKEN='" + std::string(TEST_TOKEN) +
                                        "'\n"));
    EXPECT_THAT(env, testing::Not(testing::HasSubstr("export ANTHROPIC_")));
    EXPECT_EQ(saved_state()["connection"]["tool"], "codex");
    EXPECT_EQ(shell_.tray_menu()->items[1].text, "Codex CLI · gpt-5");
}

// A connect that fails while writing env.sh leaves the in-memory record, the saved file and the
// menu count just as they were.
TEST_F(CommandsConnect, AFailedConnectKeepsTheOldRecordAndTheMenu) {
    start_linked();
    ASSERT_TRUE(call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}}));
    const auto state_before = test::read_file(state_file());
    const auto memory_before = with_state([](AppState& s) { return state_to_json(s.state); });
    const int menus = shell_.menus_set();
    // env.sh cannot be replaced while a directory with content stands there.
    fs::remove(env_sh());
    fs::create_directories(env_sh() / "in-the-way");

    auto r = call("connect_tool", {{"tool", "codex"}, {"model", "gpt-5"}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(with_state([](AppState& s) { return state_to_json(s.state); }), memory_before);
    EXPECT_EQ(test::read_file(state_file()), state_before);
    EXPECT_EQ(shell_.menus_set(), menus);
}

// When only the final save fails, the new connection stays in memory and env.sh has already been
// written. The menu is not rebuilt, and the error is the EISDIR text.
TEST_F(CommandsConnect, AFailedSaveKeepsTheNewConnectionInMemoryOnly) {
    start_linked();
    const int menus = shell_.menus_set();
    fs::remove(state_file());
    fs::create_directories(state_file() / "in-the-way");
    auto r = call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}});
    EXPECT_EQ(error_of(r), IoError::from_errno(EISDIR).text());
    EXPECT_EQ(with_state([](AppState& s) { return s.state.connection->model; }),
              "claude-sonnet-4-5");
    EXPECT_THAT(test::read_file(env_sh()), testing::HasSubstr("claude-sonnet-4-5"));
    EXPECT_EQ(shell_.menus_set(), menus);
}

// --- quit_info, quit, hide_window --------------------------------------------------------------

using CommandsQuit = AppTest;

// quit_info's only field, recent, is true when the relay was last used less than 1800 seconds
// before the clock's current value.
TEST_F(CommandsQuit, QuitInfoCountsTheLast1800SecondsOfRelayUse) {
    start_ok();
    std::uint64_t now = 1'700'000'000;
    // Replaces the app's Unix clock with `now`, so each case sets the time exactly.
    handle_.set_unix_clock([&now] { return now; });
    auto recent = [this] {
        auto r = call("quit_info");
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), 1u);
        return (*r)["recent"].get<bool>();
    };
    EXPECT_FALSE(recent());  // never used

    // A request that passes the token check counts, even answered 503 for want of a key.
    const auto reply = test::local_request(relay_port(), "POST", "/v1/messages",
                                           {{"authorization", "Bearer " + local_token()}});
    EXPECT_EQ(reply.status, 503u);
    const auto used = with_state([](AppState& s) { return s.relay.shared->last_used.load(); });
    ASSERT_NE(used, 0u);

    struct Case {
        std::int64_t after;
        bool recent;
    };
    for (const Case c : {Case{0, true}, Case{10, true}, Case{1799, true}, Case{1800, false},
                         Case{100000, false}, Case{-30, true}}) {
        // Worked case: with last use at U, after = 1799 gives now = U + 1799, which is still
        // recent, while 1800 is not. A clock 30 s before the last use (-30) also counts as recent.
        now = static_cast<std::uint64_t>(static_cast<std::int64_t>(used) + c.after);
        EXPECT_EQ(recent(), c.recent) << c.after;
    }

    // A wrong token is not use.
    now = used + 5000;
    (void)test::local_request(relay_port(), "GET", "/v1/models",
                              {{"authorization", "Bearer nope"}});
    EXPECT_EQ(with_state([](AppState& s) { return s.relay.shared->last_used.load(); }), used);
}

// quit replies null and asks the shell to exit exactly once, with code 0.
TEST_F(CommandsQuit, QuitAsksTheShellToExitWithZero) {
    start_ok();
    auto r = call("quit");
    ASSERT_TRUE(r && r->is_null());
    EXPECT_THAT(shell_.exit_codes(), testing::ElementsAre(0));
}

// While the test holds the App lock, hide_window and quit still complete, so neither of them waits
// for the lock.
TEST_F(CommandsQuit, QuitAndHideWorkWhileTheLockIsHeld) {
    start_ok();
    auto guard = rt_->block_on(test::lock_app(handle_.app()));
    ASSERT_TRUE(guard);
    EXPECT_TRUE(call("hide_window"));
    EXPECT_TRUE(call("quit"));
    EXPECT_EQ(shell_.hidden(), 1);
    EXPECT_EQ(shell_.exit_codes().size(), 1u);
    guard->unlock();
}

// The first hide succeeds. Once the shell is set to fail, the second hide returns the shell's
// text, and the hidden count stays at 1.
TEST_F(CommandsQuit, HideWindowReturnsTheShellsError) {
    start_ok();
    EXPECT_TRUE(call("hide_window"));
    shell_.fail_hide("window is gone");
    EXPECT_EQ(error_of(call("hide_window")), "window is gone");
    EXPECT_EQ(shell_.hidden(), 1);
}

// --- the argument contract ---------------------------------------------------------------------

using CommandsArguments = AppTest;

// Every bad argument is refused before any side effect. Files, the menu, opened URLs, exits, hides
// and service request counts are all compared with their values from before the calls.
TEST_F(CommandsArguments, BadArgumentsAreRefusedBeforeAnyStep) {
    start_linked();
    ASSERT_TRUE(call("connect_tool", {{"tool", "claude-code"}, {"model", "claude-sonnet-4-5"}}));
    const auto files = test::tree_contents(root_.path());
    const int menus = shell_.menus_set();
    const std::vector<std::string> paths = {"/api/device/start", "/api/device/unlink",
                                            "/api/models-public"};
    std::vector<std::size_t> counts;
    for (const auto& p : paths)
        counts.push_back(served(p));

    // The string is one byte over MAX_ARGUMENT_BYTES, and its error text gives the limit as 4096
    // bytes.
    const std::string oversized(MAX_ARGUMENT_BYTES + 1, 'e');
    const std::vector<std::pair<std::string, json::Value>> bad_values = {
        {"null", nullptr},
        {"integer", 42},
        {"number", 1.5},
        {"boolean", true},
        {"array", json::Value::array({"en"})},
        {"object", {{"lang", "en"}}},
        {"oversized", oversized},
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> with_keys = {
        {"set_lang", {"lang"}},
        {"open_site", {"path"}},
        {"list_models", {"tool"}},
        {"connect_tool", {"tool", "model"}},
    };
    const json::Value good = {
        {"lang", "en"}, {"path", "/dashboard"}, {"tool", "codex"}, {"model", "gpt-5"}};
    // For each key of each command, the key is first left out, which is a missing argument. It is
    // then given each wrong type and the oversized string, while the other keys keep good values,
    // so only that key is wrong.
    for (const auto& [command, keys] : with_keys) {
        for (const auto& key : keys) {
            json::Value missing = json::Value::object();
            for (const auto& k : keys)
                if (k != key)
                    missing[k] = good[k];
            EXPECT_EQ(error_of(call(command, missing)),
                      "command `" + command + "`: missing argument `" + key + "`");
            for (const auto& [what, value] : bad_values) {
                json::Value args = missing;
                args[key] = value;
                const auto r = call(command, args);
                ASSERT_FALSE(r) << command << " " << key << " " << what;
                if (what == "oversized")
                    EXPECT_EQ(r.error(), "command `" + command + "`: argument `" + key +
                                             "` is longer than 4096 bytes");
                else
                    EXPECT_EQ(r.error(),
                              "command `" + command + "`: argument `" + key + "` is not a string")
                        << what;
            }
        }
    }
    // Every command, including those that take no arguments, refuses arguments given as a string,
    // a number or an array.
    const char* all[] = {"get_snapshot", "set_lang",     "open_site",  "link_start", "link_cancel",
                         "list_models",  "connect_tool", "disconnect", "remove_all", "unlink",
                         "quit_info",    "quit",         "hide_window"};
    for (const char* command : all) {
        for (const json::Value& args :
             {json::Value("lang"), json::Value(7), json::Value::array()}) {
            EXPECT_EQ(error_of(call(command, args)),
                      "command `" + std::string(command) + "`: the arguments are not an object")
                << command << " " << args.dump();
        }
    }

    EXPECT_EQ(test::tree_contents(root_.path()), files);
    EXPECT_EQ(shell_.menus_set(), menus);
    EXPECT_TRUE(shell_.opened_urls().empty());
    EXPECT_TRUE(shell_.exit_codes().empty());
    EXPECT_EQ(shell_.hidden(), 0);
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(served(paths[i]), counts[i]) << paths[i];
    // The stored key is still there afterwards, so no refused call reached unlink or remove_all.
    EXPECT_TRUE(with_state([](AppState& s) { return s.api_key.has_value(); }));

    // Null stands for no arguments, extra members are ignored, and the limit itself is allowed.
    EXPECT_TRUE(call("get_snapshot", nullptr));
    EXPECT_TRUE(call("quit_info", {{"anything", 1}}));
    EXPECT_TRUE(call("set_lang", {{"lang", std::string(MAX_ARGUMENT_BYTES, 'e')}, {"x", 1}}));
    EXPECT_EQ(saved_state()["lang"], "fa");
}

// --- what the lock is never held across ------------------------------------------------------

using CommandsLocking = AppTest;

// Each command's service request is delayed by 5000 ms. While it waits, commands that need the
// lock complete, which shows the request is made without holding the lock.
TEST_F(CommandsLocking, ServiceRequestsRunWithoutTheLock) {
    start_linked();
    struct Case {
        const char* command;
        json::Value args;
        const char* path;
    };
    const Case cases[] = {
        {"list_models", {{"tool", "codex"}}, "/api/models-public"},
        {"connect_tool", {{"tool", "codex"}, {"model", "gpt-5"}}, "/api/models-public"},
        {"link_start", json::Value::object(), "/api/device/start"},
        {"unlink", json::Value::object(), "/api/device/unlink"},
    };
    for (const auto& c : cases) {
        const auto before = served(c.path);
        // Long enough that the calls below end first on a loaded machine too.
        service_.control(json::Value{{"routes", {{c.path, {{"delay_ms", 5000}}}}}}.dump());
        auto slow = call_async(c.command, c.args);
        ASSERT_TRUE(slow);
        // Waits until the service has counted the request, so the delay is already under way
        // before the other calls are made.
        ASSERT_TRUE(test::eventually([&] { return served(c.path) > before; })) << c.command;
        // While the command waits for the service, others get the lock.
        EXPECT_TRUE(call("get_snapshot"));
        EXPECT_TRUE(call("set_lang", {{"lang", "en"}}));
        EXPECT_EQ(slow->wait_for(0s), std::future_status::timeout) << c.command;
        ASSERT_EQ(slow->wait_for(30s), std::future_status::ready) << c.command;
        auto r = slow->get();
        EXPECT_TRUE(r) << c.command << ": " << r.error();
        // Clears the route's override so the next case starts with an undelayed service.
        service_.control(json::Value{{"routes", {{c.path, nullptr}}}}.dump());
    }
}

// --- many commands at once ---------------------------------------------------------------------

using CommandsConcurrency = AppTest;

// Forty-eight commands in a repeating pattern of four run alongside two tray actions from the main
// thread. None may deadlock or fail, and afterwards the disk, memory, menu and env.sh must all
// agree.
TEST_F(CommandsConcurrency, TheLockSerialisesFileWorkAndNothingDeadlocks) {
    start_linked();
    // A slow main thread keeps tray refreshes waiting while commands queue for the lock.
    main_.set_delay(2ms);

    struct Sent {
        std::string command;
        std::string model;
        std::future<CommandResult> reply;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 48; ++i) {
        Sent s;
        json::Value args = json::Value::object();
        // For i % 4: 0 connects, using one tool when i % 8 is 0 and another otherwise, each with
        // its own model name. 1 takes a snapshot, 2 disconnects, and 3 sets the language, to "en"
        // when i % 8 is 3 and to "fa" otherwise.
        switch (i % 4) {
            case 0:
                s.command = "connect_tool";
                s.model = "model-" + std::to_string(i);
                args = {{"tool", i % 8 == 0 ? "claude-code" : "hermes"}, {"model", s.model}};
                break;
            case 1:
                s.command = "get_snapshot";
                break;
            case 2:
                s.command = "disconnect";
                break;
            default:
                s.command = "set_lang";
                args = {{"lang", i % 8 == 3 ? "en" : "fa"}};
        }
        auto reply = call_async(s.command, args);
        ASSERT_TRUE(reply);
        s.reply = std::move(*reply);
        sent.push_back(std::move(s));
    }
    // Tray actions join in from the main thread at the same time.
    shell_.choose_tray_item("disconnect");
    shell_.choose_tray_item("open");

    for (auto& s : sent) {
        ASSERT_EQ(s.reply.wait_for(60s), std::future_status::ready) << "deadlock at " << s.command;
        auto r = s.reply.get();
        ASSERT_TRUE(r) << s.command << ": " << r.error();
        // Each command's snapshot is taken under the same lock as its own change.
        if (s.command == "connect_tool") {
            EXPECT_EQ((*r)["connection"]["model"], s.model);
        }
        if (s.command == "disconnect") {
            EXPECT_TRUE((*r)["connection"].is_null());
        }
    }
    // Waits for a state-changed event, then drains the main loop with no delay, so pending tray
    // refreshes are applied before the comparison.
    ASSERT_TRUE(shell_.wait_for_event("state-changed", 1, 60s));
    main_.set_delay(0ms);
    main_.drain();

    // What is on disk is exactly what is in memory, and the menu shows the same.
    const auto [state_bytes, conn, menu] = with_state([](AppState& s) {
        std::optional<Connection> c;
        if (s.state.connection)
            c = clone_connection(*s.state.connection);
        return std::tuple(state_to_json(s.state), std::move(c), build_tray_menu(s));
    });
    EXPECT_EQ(test::read_file(state_file()), state_bytes);
    EXPECT_EQ(shell_.tray_menu(), menu);
    const auto env = test::read_file(env_sh());
    // When connected, env.sh quotes the current model. With no connection, it matches the empty
    // form that has only the token.
    if (conn) {
        EXPECT_THAT(env, testing::HasSubstr("'" + conn->model + "'"));
    } else {
        EXPECT_EQ(env, test::empty_env_sh(TEST_TOKEN));
    }
    // No file with "tmp" in its name is left in the data, config or home directories.
    for (const auto& dir : {data_dir(), home() / ".config/velmora-connect", home()}) {
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("tmp")));
    }
    EXPECT_FALSE(shell_.menu_work_off_main());
}

}  // namespace
}  // namespace vc
