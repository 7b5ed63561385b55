/*
 * Tests the tray menu. build_tray_menu turns app state into items whose ids, texts and enabled
 * flags follow the language and the connection. refresh_tray does nothing before the icon exists,
 * and it keeps the old menu when the shell refuses a new one. Tray choices and icon events reach
 * the app through the fake shell and the main-thread queue, which each test drains before
 * checking. Choosing quit asks the page first while the relay was used recently.
 */
#include "tray_menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_fixture.hpp"

namespace vc {
namespace {

using namespace std::chrono_literals;
using test::AppTest;

// Builds a state with only the language and the connection set, so every other field keeps its
// default.
AppState with(std::optional<std::string> lang, std::optional<Connection> conn) {
    AppState st;
    st.state.lang = std::move(lang);
    st.state.connection = std::move(conn);
    return st;
}

// Flattens a menu to its ids, with "-" for separators, so the position of each separator is
// checked too.
std::vector<std::string> ids(const TrayMenu& m) {
    std::vector<std::string> out;
    for (const auto& i : m.items)
        out.push_back(i.kind == TrayMenuItem::Kind::separator ? "-" : i.id);
    return out;
}

TEST(TrayMenuBuild, ItemsTextsAndFlagsFollowLanguageAndConnection) {
    struct Case {
        std::optional<std::string> lang;
        std::optional<Connection> conn;
        std::vector<std::string> texts;  // open, status, [disconnect], quit
    };
    const Connection codex{"codex", "m", "m", std::nullopt};
    const Connection unknown{"my-tool", "gpt-x", "", std::nullopt};
    // Only the exact "en" gives English. No language, "fa" and "EN" all give the default texts,
    // since the case of the code matters. A known tool id shows its display name and the model,
    // joined by a middle dot; an unknown id shows as given, with its model.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"باز کردن Velmora Connect", "وصل نیست", "خروج"}},
        {"fa", std::nullopt, {"باز کردن Velmora Connect", "وصل نیست", "خروج"}},
        {"EN", std::nullopt, {"باز کردن Velmora Connect", "وصل نیست", "خروج"}},
        {"en", std::nullopt, {"Open Velmora Connect", "Not connected", "Quit"}},
        {"en", codex, {"Open Velmora Connect", "Codex CLI \u00b7 m", "Disconnect", "Quit"}},
        {"fa", codex, {"باز کردن Velmora Connect", "Codex CLI · m", "قطع اتصال", "خروج"}},
        {"en", unknown, {"Open Velmora Connect", "my-tool · gpt-x", "Disconnect", "Quit"}},
    };
    for (const auto& c : cases) {
        const auto menu = build_tray_menu(with(c.lang, c.conn));
        if (c.conn) {
            EXPECT_THAT(ids(menu),
                        testing::ElementsAre("open", "status", "disconnect", "-", "quit"));
        } else {
            EXPECT_THAT(ids(menu), testing::ElementsAre("open", "status", "-", "quit"));
        }
        std::vector<std::string> texts;
        for (const auto& i : menu.items) {
            if (i.kind == TrayMenuItem::Kind::separator)
                continue;
            texts.push_back(i.text);
            // Every item but status can be chosen; status only shows the connection.
            EXPECT_EQ(i.enabled, i.id != "status") << i.id;
        }
        EXPECT_EQ(texts, c.texts) << c.lang.value_or("(none)");
    }
}

using TrayMenuRefresh = AppTest;

TEST_F(TrayMenuRefresh, BeforeTheIconExistsNothingHappens) {
    const AppState st = with("en", std::nullopt);
    // Without start_ok no icon exists yet, so the refresh succeeds but sets no menu and counts
    // nothing.
    auto r = rt_->block_on(refresh_tray(handle_, st));
    ASSERT_TRUE(r);
    EXPECT_FALSE(shell_.tray_menu());
    EXPECT_EQ(shell_.menus_set(), 0);
}

TEST_F(TrayMenuRefresh, AMenuTheShellCannotSetLeavesTheOldOne) {
    start_ok();
    const auto before = shell_.tray_menu();
    // set_lang still succeeds while the shell refuses the menu; the menu shown before must stay in
    // place.
    shell_.fail_set_menu("menu refused");
    ASSERT_TRUE(call("set_lang", {{"lang", "en"}}));
    EXPECT_EQ(shell_.tray_menu(), before);
    shell_.fail_set_menu(std::nullopt);
    // Once the shell accepts menus again, the next refresh shows the English texts.
    ASSERT_TRUE(call("set_lang", {{"lang", "en"}}));
    EXPECT_EQ(shell_.tray_menu()->items.front().text, "Open Velmora Connect");
    EXPECT_FALSE(shell_.menu_work_off_main());
}

using TrayMenuEvents = AppTest;

TEST_F(TrayMenuEvents, OpenShowsTheWindowAndOtherIdsDoNothing) {
    start_ok();
    // Ids must match exactly. A wrong case, the empty id and the separator's name are ignored,
    // just like status.
    for (const char* id : {"status", "Open", "", "separator"})
        shell_.choose_tray_item(id);
    // drain runs the work queued for the main thread, so shown() reflects the handling of every
    // choice above.
    main_.drain();
    EXPECT_EQ(shell_.shown(), 0);
    shell_.choose_tray_item("open");
    main_.drain();
    EXPECT_EQ(shell_.shown(), 1);
    // Opening the window sends the page no event and never exits.
    EXPECT_TRUE(shell_.events().empty());
    EXPECT_TRUE(shell_.exit_codes().empty());
}

TEST_F(TrayMenuEvents, OnlyALeftButtonReleaseShowsTheWindow) {
    start_ok();
    using E = TrayIconEvent;
    // Each of these differs from a left-button release in one field: press instead of release,
    // another button, a double click, or hover movement.
    const E ignored[] = {
        {E::Kind::click, E::Button::left, E::ButtonState::down},
        {E::Kind::click, E::Button::right, E::ButtonState::up},
        {E::Kind::click, E::Button::middle, E::ButtonState::up},
        {E::Kind::double_click, E::Button::left, E::ButtonState::up},
        {E::Kind::enter, E::Button::left, E::ButtonState::up},
        {E::Kind::move, E::Button::left, E::ButtonState::up},
        {E::Kind::leave, E::Button::left, E::ButtonState::up},
    };
    for (const auto& e : ignored)
        shell_.tray_icon_event(e);
    main_.drain();
    EXPECT_EQ(shell_.shown(), 0);
    shell_.tray_icon_event({E::Kind::click, E::Button::left, E::ButtonState::up});
    main_.drain();
    EXPECT_EQ(shell_.shown(), 1);
}

TEST_F(TrayMenuEvents, QuitRightAfterRelayUseAsksThePageInstead) {
    start_ok();
    std::uint64_t now = 0;
    // Replaces the app's unix clock with one the test sets, so the time since relay use is under
    // its control.
    handle_.set_unix_clock([&now] { return now; });
    (void)test::local_request(relay_port(), "GET", "/v1/models",
                              {{"authorization", "Bearer " + local_token()}});
    const auto used = with_state([](AppState& s) { return s.relay.shared->last_used.load(); });
    ASSERT_NE(used, 0u);

    // Ten seconds after use counts as recent. The window is shown and the page gets quit-requested
    // with a null payload, and nothing exits.
    now = used + 10;
    shell_.choose_tray_item("quit");
    ASSERT_TRUE(shell_.wait_for_event("quit-requested", 1, 20s));
    EXPECT_EQ(shell_.shown(), 1);
    EXPECT_TRUE(shell_.last_event("quit-requested").value_or("absent").is_null());
    EXPECT_TRUE(shell_.exit_codes().empty());

    // 1800 seconds after use is no longer recent. The app exits with code 0, and the only event
    // stays the earlier quit-requested.
    now = used + 1800;
    shell_.choose_tray_item("quit");
    ASSERT_TRUE(shell_.wait_for_exit(20s));
    EXPECT_THAT(shell_.exit_codes(), testing::ElementsAre(0));
    EXPECT_EQ(shell_.events().size(), 1u);
}

}  // namespace
}  // namespace vc
