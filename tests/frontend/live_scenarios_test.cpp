// Live web-app cards in the real browser over the real executable: the
// page's cursor and hovered link, the stream limit, a lost connection and
// the exit.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, ALiveCardShowsThePagesCursorAndAHoveredLinksAddressAtItsLowerLeft) {
    AppProcess app(m_home / "app");
    Json result;
    // A fatal failure inside a helper only returns from that helper, so the macro is what stops
    // the test before it reads a result that was never filled.
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveHover", result, live_seed()));
    const Json& h = result["liveHover"];
    // A scenario that gave no verdict leaves null here; the check ends the test with the whole
    // result printed, before the nested values are read.
    ASSERT_TRUE(h.is_object() && h["overLink"].is_object()) << result.dump(2);
    // The expected address comes from the scenario's own result, so the test holds no address of
    // its own.
    const std::string link = h["expectedLink"];
    EXPECT_EQ(h["overLink"], (Json{{"cursor", "pointer"}, {"link", link}}));
    EXPECT_EQ(h["bubble"], (Json{{"left", 0}, {"bottom", 0}}));
    EXPECT_EQ(h["contrast"], Json::array());
    EXPECT_EQ(h["overField"], (Json{{"cursor", "text"}, {"link", nullptr}}));
    EXPECT_EQ(h["overPage"], (Json{{"cursor", "default"}, {"link", nullptr}}));
    EXPECT_EQ(h["backOnLink"], (Json{{"cursor", "pointer"}, {"link", link}}));
    EXPECT_EQ(h["left"]["link"], nullptr);
}

TEST_F(FrontendScenarios, ACardPannedOutOfViewLetsItsPixelsGoAndShowsItsPageAgainWhenPannedBack) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveOutOfView", result, live_seed()));
    const Json& l = result["liveOutOfView"];
    ASSERT_TRUE(l.is_object() && l["widthSeen"].is_number()) << result.dump(2);
    // This bound gives the later comparison of widths its meaning: a card that never drew could
    // otherwise have 0 both before and after and still pass.
    EXPECT_GT(l["widthSeen"].get<int>(), 1) << l.dump();
    // Out of view but still on the page: no pixels kept, the tab still live.
    ASSERT_EQ(l["outOfView"], true) << l.dump();
    EXPECT_EQ(l["widthAway"], 0) << l.dump();
    EXPECT_EQ(l["stateAway"], "streaming") << l.dump();
    // Back in view: the page's red from the kept frame, at the size it had.
    ASSERT_EQ(l["inViewAgain"], true) << l.dump();
    EXPECT_TRUE(l["pictureBack"].is_array()) << l.dump();
    EXPECT_EQ(l["widthBack"], l["widthSeen"]) << l.dump();
    EXPECT_EQ(l["stateBack"], "streaming") << l.dump();
}

TEST_F(FrontendScenarios, TheCardsKeepTheirOrderInThePageAfterAnotherContextAndAReload) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveOrderKept", result, live_seed()));
    const Json& o = result["liveOrderKept"];
    ASSERT_TRUE(o.is_object() && o["before"].is_array()) << result.dump(2);
    // JSON arrays compare place by place, so the same cards in another order fail. The later two
    // checks compare with "before", which ties all four lists to the order of adding.
    EXPECT_EQ(o["before"], o["added"]) << o.dump();
    EXPECT_EQ(o["back"], o["before"]) << o.dump();
    EXPECT_EQ(o["reloaded"], o["before"]) << o.dump();
}

TEST_F(FrontendScenarios,
       OfTenWebAppCardsSixStreamTheOthersWaitWithAStillPictureAndARemovedOneClosesItsTabAndFreesAStream) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveLimits", result, live_seed()));
    const Json& l = result["liveLimits"];
    ASSERT_TRUE(l.is_object() && l["states"].is_array()) << result.dump(2);
    // Compares whole JSON strings, so a state counts only when it matches exactly.
    const auto count = [](const Json& states, const char* state) {
        return std::count(states.begin(), states.end(), Json(state));
    };
    // Six and four account for all ten cards, so a card in any third state makes one of the two
    // counts fall short.
    EXPECT_EQ(count(l["states"], "streaming"), 6) << l.dump();
    EXPECT_EQ(count(l["states"], "waiting"), 4) << l.dump();
    ASSERT_TRUE(l["stills"].is_array()) << l.dump();
    for (const auto& still : l["stills"]) {
        SCOPED_TRACE(still.dump());
        // Indexing needs an array, so a card without a still picture stops the test here.
        ASSERT_TRUE(still.is_array()) << l.dump();
        // The bounds leave room for small colour differences: a first value of 196 or more with a
        // second of 59 or less passes, so [220, 30, 30] does and white, [255, 255, 255], fails on
        // the second.
        EXPECT_GT(still[0].get<int>(), 195);
        EXPECT_LT(still[1].get<int>(), 60);
    }
    // The whole list is compared, so there must be exactly one note for each of the four waiting
    // cards.
    EXPECT_EQ(l["notes"],
              Json::array({"Waiting: six pages are live at a time", "Waiting: six pages are live at a time",
                           "Waiting: six pages are live at a time", "Waiting: six pages are live at a time"}));
    EXPECT_EQ(l["removedTabInMemory"], "closed");
    // Ten cards less the removed one are nine. The freed stream has to go to a waiting card: six
    // still stream and 4 - 1 = 3 wait. Were it not passed on, the counts would be five and four.
    EXPECT_EQ(count(l["after"], "streaming"), 6) << l.dump();
    EXPECT_EQ(count(l["after"], "waiting"), 3) << l.dump();
    EXPECT_EQ(l["promotedWasWaiting"], true);
    EXPECT_EQ(l["promotedClicked"], true);
}

TEST_F(FrontendScenarios, ALostBridgeConnectionShowsReconnectingAndTheCardStreamsAgainOnceItIsBack) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveReconnect", result, live_seed()));
    const Json& r = result["liveReconnect"];
    ASSERT_TRUE(r.is_object()) << result.dump(2);
    EXPECT_EQ(r["closed"], true);
    EXPECT_EQ(r["banner"], "Reconnecting…");
    EXPECT_EQ(r["stateAfter"], "streaming");
    // The state is only what the card says of itself; the click is checked as well, after the
    // connection is back.
    EXPECT_EQ(r["clickedAfter"], true);
}

TEST_F(FrontendScenarios, FromTheExitsRequestOnTheCardsTabGetsNoRectAndTheProcessEndsWithoutAnError) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveQuit", result, live_seed()));
    const Json& q = result["liveQuit"];
    ASSERT_TRUE(q.is_object()) << result.dump(2);
    EXPECT_EQ(q["asked"], true);
    // Without rectangles seen before the exit, the empty list expected next would prove nothing,
    // since a recorder that noticed none at all would give it too.
    EXPECT_EQ(q["rectsBefore"], true);
    EXPECT_EQ(q["after"], Json::array()) << q.dump();
    // The wait is bounded at 30 seconds. An empty optional differs from 0, so a missing exit
    // status fails just as an error status does.
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    // Read only after the wait for the exit, so that lines written while shutting down are
    // searched too.
    const std::string log = app.log();
    const auto rect_line = log.find("set_tab_rect");
    // substr throws when its start lies past the end, hence 0 in place of npos. A failure prints
    // up to 200 characters from the first mention.
    EXPECT_EQ(rect_line, std::string::npos) << log.substr(rect_line == std::string::npos ? 0 : rect_line, 200);
}

TEST_F(FrontendScenarios, TheSameCanvasInASecondWindowSaysTheWebAppIsShownInTheOtherAndCanShowItHere) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveSecondWindow", result, live_seed()));
    const Json& w = result["liveSecondWindow"];
    ASSERT_TRUE(w.is_object() && w["secondBefore"].is_object()) << result.dump(2);
    // The two windows are expected to swap this state and the streaming one. Each is compared as a
    // whole, so a leftover note, button or error in the streaming window fails as well.
    const Json told = {{"state", "elsewhere"},
                       {"note", "This web app is shown in another window."},
                       {"button", "Show here"},
                       {"error", nullptr}};
    const Json streaming = {{"state", "streaming"}, {"note", nullptr}, {"button", nullptr}, {"error", nullptr}};
    // The rest of the test is about taking the card over, which means nothing unless the second
    // window starts without it.
    ASSERT_EQ(w["secondBefore"], told) << w.dump(2);
    EXPECT_EQ(w["firstBefore"], streaming);
    EXPECT_EQ(w["visible"], "visible") << "the first window must stay in view to stream";
    EXPECT_EQ(w["onTop"], "button");
    EXPECT_EQ(w["secondAfter"], streaming) << w.dump(2);
    EXPECT_EQ(w["secondFrame"], true);
    ASSERT_EQ(w["firstAfter"], told) << w.dump(2);
    EXPECT_EQ(w["firstBack"], true);
    EXPECT_EQ(w["secondBack"], true);
    EXPECT_EQ(w["raw"], Json::array({false, false}));
}
