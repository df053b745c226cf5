// A live page's pop-up windows in the real browser over the real executable:
// drawn over the card and the web app's view, the page's navigation held
// (and said so) while one is open and going on once it is closed, a sign-in
// pop-up that posts its code to the opener and closes, hostile sizes and a
// flood kept within bounds.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, APopUpHoldsTheViewsNavigationWithAWordAndBackOrItsCloseButtonLetsItGoOn) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "popupHoldsNavigationUntilClosed", result, live_seed()));
    const Json& p = result["popupHoldsNavigationUntilClosed"];
    ASSERT_TRUE(p.is_object() && p["base"].is_string()) << result.dump(2);
    EXPECT_EQ(p["opened"], 1) << p.dump();
    EXPECT_EQ(p["backEnabled"], true);
    EXPECT_EQ(p["title"], "Pop-up: Sign in to Example");
    EXPECT_EQ(p["drawnInView"], true);
    EXPECT_EQ(p["popupDrawsItsPage"], true);
    EXPECT_EQ(p["reloadHold"], "Close the pop-up to go on");
    EXPECT_EQ(p["reloadWhileOpenLoaded"], false);
    EXPECT_EQ(p["backClosed"], true);
    EXPECT_EQ(p["reloadedAfterBack"], true);
    EXPECT_EQ(p["typedHold"], "Close the pop-up to go on");
    EXPECT_EQ(p["typedWhileOpenLoaded"], false);
    EXPECT_EQ(p["closeButtonClosed"], true);
    EXPECT_EQ(p["typedAfterClose"], true);
}

TEST_F(FrontendScenarios, ASignInPopUpOverItsCardPostsItsCodeToTheOpenerAndGoesAndAHugeOneStaysInTheCard) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "popupSignInOnCard", result, live_seed()));
    const Json& p = result["popupSignInOnCard"];
    ASSERT_TRUE(p.is_object() && p["base"].is_string()) << result.dump(2);
    EXPECT_EQ(p["title"], "Pop-up: Sign in to Example");
    EXPECT_EQ(p["hasClose"], true);
    EXPECT_EQ(p["withinCard"], true);
    EXPECT_EQ(p["popupDrawsItsPage"], true);
    EXPECT_EQ(p["code"], Json::array({"code-4711"}));
    EXPECT_EQ(p["goneAfterSignIn"], true);
    EXPECT_EQ(p["hostileWithinCard"], true);
    EXPECT_EQ(p["hostileSize"], Json::array({true, true}));
    EXPECT_EQ(p["hostileClosed"], true);
}

TEST_F(FrontendScenarios, AFloodOfFortyPopUpsDrawsSixteenAndTheApplicationKeepsAnswering) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "popupFloodOnCard", result, live_seed()));
    const Json& p = result["popupFloodOnCard"];
    ASSERT_TRUE(p.is_object()) << result.dump(2);
    EXPECT_EQ(p["flooded"], true);
    EXPECT_EQ(p["drawn"], 16);
    EXPECT_EQ(p["drawnLater"], 16);
    EXPECT_EQ(p["allInside"], true);
    EXPECT_LT(p["answerMs"].get<int>(), 2000);
}

TEST_F(FrontendScenarios, APopUpItsPageClosedLeavesTheViewFreeToReloadAndGoToATypedAddress) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "popupClosedByPageFreesNavigation", result, live_seed()));
    const Json& p = result["popupClosedByPageFreesNavigation"];
    ASSERT_TRUE(p.is_object() && p["base"].is_string()) << result.dump(2);
    EXPECT_EQ(p["opened"], true);
    EXPECT_EQ(p["closed"], true);
    EXPECT_EQ(p["reloaded"], true);
    EXPECT_EQ(p["typed"], true);
}

TEST_F(FrontendScenarios, APopUpOnACardMadeSmallerIsDrawnSharpInsideItAndGrowsBackWithIt) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "popupFollowsItsCardsSize", result, live_seed()));
    const Json& p = result["popupFollowsItsCardsSize"];
    ASSERT_TRUE(p.is_object()) << result.dump(2);
    EXPECT_EQ(p["drawn"], true);
    EXPECT_EQ(p["askedSize"], Json::array({400, 300})) << p.dump();
    EXPECT_EQ(p["smallInside"], true);
    // The card's page less the strip of the pop-up's title bar.
    EXPECT_EQ(p["smallSharp"], Json::array({300, 176})) << p.dump();
    EXPECT_EQ(p["grownBack"], Json::array({400, 300}));
    EXPECT_EQ(p["code"], Json::array({"code-4711"}));
}
