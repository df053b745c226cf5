// The page's own context menu in a live card, in the real browser over the
// real executable and Debian's Chromium: the link's entries, a page that
// keeps its menu, and "Ask AI" opening the agent with the picked word.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, ARightClickInALiveCardShowsThePagesEntriesAndAskAiOpensTheAgentWithTheWord) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "pageMenu", result, live_seed()));
    const Json& m = result["pageMenu"];
    ASSERT_TRUE(m.is_object()) << result.dump(2);
    EXPECT_EQ(m["kept"], false);
    EXPECT_EQ(m["linkMenu"],
              Json::array({"Open link in new card", "Copy link address", "Copy page address", "Mute tab"}));
    EXPECT_TRUE(m["copied"].is_string()) << m.dump();
    EXPECT_EQ(m["wordMenu"], Json::array({"Copy", "Ask AI", "Copy page address", "Mute tab"})) << m.dump();
    EXPECT_EQ(m["prompt"], "picked");
    EXPECT_EQ(m["notice"], false);
}
