// A live card's keys and sound in the real browser over the real executable
// and Debian's Chromium: the close shortcut asks to quit and never reaches
// the page; a page that plays shows it beside its mute.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, ControlWInALiveCardAsksToQuitAndNeverReachesThePageWhileOtherKeysDoInOrder) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveCloseShortcut", result, live_seed()));
    const Json& k = result["liveCloseShortcut"];
    ASSERT_TRUE(k.is_object()) << result.dump(2);
    EXPECT_EQ(k["askedControlW"], true);
    EXPECT_EQ(k["askedControlShiftW"], true);
    // The modifiers reach the page; the W under them does not.
    EXPECT_EQ(k["keys"], Json::parse(R"(["a","Control+ctrl","Control+ctrl","Shift+ctrl","b"])")) << k.dump();
    EXPECT_EQ(k["stillStreaming"], "streaming");
}

TEST_F(FrontendScenarios, APageThatPlaysShowsItOnTheCardsSoundButtonUntilItStopsAndStaysPlayingWhenMuted) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveSoundPlaying", result, live_seed()));
    const Json& s = result["liveSoundPlaying"];
    ASSERT_TRUE(s.is_object()) << result.dump(2);
    EXPECT_EQ(s["before"], nullptr);
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_EQ(s["playing"], (Json{{"label", "Mute tab"}, {"icon", "🔊"}, {"playing", "true"}}));
    EXPECT_EQ(s["paused"], "gone");
    EXPECT_EQ(s["muted"], (Json{{"label", "Unmute tab"}, {"icon", "🔇"}, {"playing", "true"}}));
    EXPECT_EQ(s["green"], true);
}

TEST_F(FrontendScenarios, InTheWebAppsViewTheBarsMuteButtonSaysTheTabPlaysWhileItDoes) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveSoundInTheView", result, live_seed()));
    const Json& v = result["liveSoundInTheView"];
    ASSERT_TRUE(v.is_object()) << result.dump(2);
    EXPECT_EQ(v["before"], (Json{{"text", "Mute"}, {"title", nullptr}}));
    EXPECT_EQ(v["playing"], (Json{{"text", "🔊 Mute"}, {"title", "This tab plays sound"}}));
    EXPECT_EQ(v["stopped"], (Json{{"text", "Mute"}, {"title", nullptr}}));
}
