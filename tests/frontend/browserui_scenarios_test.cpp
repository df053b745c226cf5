// The browser around a web app's page, in the real browser over the real
// executable: the address bar, the page's and a card's menus, and a tab's
// sound.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, ATypedAddressLoadsWithItsConnectionAndIsSuggestedAgainAndAScriptAddressOrAHugeTextIsRefused) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "urlbarTyped", result, live_seed()));
    const Json& u = result["urlbarTyped"];
    ASSERT_TRUE(u.is_object() && u["port"].is_number()) << result.dump(2);
    // The port is known only from the driver's result, so the address expected in the bar, the
    // history and the suggestions is put together after the run.
    const std::string typed = fmt::format("http://127.0.0.1:{}/typed?q=1", u["port"].get<int>());

    EXPECT_EQ(u["first"]["security"], "insecure") << u.dump(2);
    EXPECT_EQ(u["loaded"]["address"], typed) << u.dump(2);
    EXPECT_EQ(u["loaded"]["security"], "insecure");
    EXPECT_EQ(u["loaded"]["label"], "Not secure");
    EXPECT_EQ(u["loaded"]["refusal"], nullptr);
    EXPECT_EQ(u["hit"], true);
    EXPECT_EQ(u["contrast"], Json::array());
    // Kept in the context's search history, as the address opened.
    EXPECT_EQ(sql(app, fmt::format("SELECT query FROM search_query_history WHERE context_id = '{}' ORDER BY created_at",
                                   ctx_charlie)),
              Json::array({Json{{"query", typed}}, Json{{"query", "http://127.0.0.1:9/"}}}).dump());
    // The list must have an entry before its first one is read: indexing a const array past its
    // end is undefined in the JSON library.
    ASSERT_TRUE(u["suggestions"].is_array() && !u["suggestions"].empty()) << u.dump(2);
    EXPECT_EQ(u["suggestions"][0], (Json{{"text", typed}, {"shown", typed}}));

    // A refusal leaves two things alone: the page keeps the address it had, and the box keeps the
    // text that was typed, even 20000 characters of it against a limit of 8192.
    EXPECT_EQ(u["refused"]["refusal"],
              "“javascript:” addresses do not open in a tab: only web (http, https) and file addresses do.");
    EXPECT_EQ(u["refused"]["address"], typed);
    EXPECT_EQ(u["kept"], "javascript:alert(document.cookie)");
    EXPECT_EQ(u["huge"], "This address is too long: at most 8192 characters.");
    EXPECT_EQ(u["hugeKept"], 20000);
    EXPECT_EQ(u["sentForScript"], 0);

    // The type is checked first because get would throw on a null. Just the start of the message
    // is compared, and the reason after it is left open.
    ASSERT_TRUE(u["failed"]["loadError"].is_string()) << u.dump(2);
    EXPECT_TRUE(u["failed"]["loadError"].get<std::string>().starts_with("Could not load: ")) << u.dump(2);
    EXPECT_EQ(u["failed"]["security"], "error");
    // Both addresses are listed in the order they were opened, the one that failed to load
    // included; the refused ones are absent.
    EXPECT_EQ(u["edits"], Json::array({typed, "http://127.0.0.1:9/"}));
}

TEST_F(FrontendScenarios, ALocalPagesSoundIsMutedFromThePagesMenuAndLetThroughFromItsTab) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "soundMute", result, live_seed()));
    const Json& s = result["soundMute"];
    ASSERT_TRUE(s.is_object() && s.contains("menu")) << result.dump(2);
    EXPECT_EQ(s["buttonBefore"], "Mute");
    EXPECT_EQ(s["menu"], Json::array({"Back", "Forward", "Reload", "Copy page address", "Mute tab"}));
    EXPECT_EQ(s["mutedInPage"], true);
    // The label names what a click would do next, while "pressed" tells the present state, so a
    // muted tab reads "Unmute tab" and true.
    EXPECT_EQ(s["tabButton"], (Json{{"label", "Unmute tab"}, {"pressed", "true"}}));
    EXPECT_EQ(s["barButton"], (Json{{"text", "🔇 Unmute"}, {"pressed", "true"}}));
    // The mute set from the page's menu has to show in the tab, in the bar and in the stored state
    // alike.
    EXPECT_EQ(s["isMute"], true);
    EXPECT_EQ(s["unmutedInPage"], true);
    EXPECT_EQ(s["tabButtonAfter"], true);
}

TEST_F(FrontendScenarios, ACardsContextMenuRenamesItAfterRefusingAnEmptyNameAndAsksBeforeRemoving) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "cardRename", result));
    const Json& c = result["cardRename"];
    ASSERT_TRUE(c.is_object() && c.contains("menu")) << result.dump(2);
    EXPECT_EQ(c["menu"], Json::array({"Open", "Rename…", "Copy", "Remove from canvas"}));
    EXPECT_EQ(c["menuLabel"], "Web app “Mail”");
    EXPECT_EQ(c["initial"], "Mail");
    EXPECT_EQ(c["emptyRefused"], "A name cannot be empty.");
    EXPECT_EQ(c["stillOpen"], true);
    EXPECT_EQ(c["renamed"], "Inbox ✉");
    EXPECT_EQ(c["dialogGone"], true);
    // Read after the run, so the row holds the accepted name and not the empty one refused before
    // it.
    EXPECT_EQ(sql(app, fmt::format("SELECT name FROM canvas_app WHERE id = '{}'", app_mail)),
              Json::array({Json{{"name", "Inbox ✉"}}}).dump());
    EXPECT_EQ(c["removeText"], "Remove the web app “Inbox ✉” from the canvas?");
    // The question alone removes nothing: the card is still there after it was asked.
    EXPECT_EQ(c["kept"], true);
}
