// A web page's own notification in the real browser over the real
// executable: it reaches the window's toast and the notification centre, and
// its entry leads back to the page, whose notification hears the click.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, APagesNotificationShowsAsAToastAndInTheCentreAndItsClickLeadsBackToThePage) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "pageNotification", result, live_seed()));
    const Json& n = result["pageNotification"];
    ASSERT_TRUE(n.is_object() && n["entry"].is_array()) << result.dump(2) << app.log();
    EXPECT_EQ(n["before"], "default");
    EXPECT_EQ(n["shown"], "yes");
    EXPECT_EQ(n["green"], true);
    EXPECT_EQ(n["toast"], (Json::array({{{"sender", "127.0.0.1"}, {"title", "Build finished"}}}))) << n.dump(2);
    EXPECT_EQ(n["entry"],
              (Json::array({{{"sender", "127.0.0.1"}, {"title", "Build finished"}, {"body", "All 12 checks passed"}}})))
        << n.dump(2);
    EXPECT_EQ(n["hash"], n["expectedHash"]);
    EXPECT_EQ(n["clicked"], "with a gesture");
    EXPECT_EQ(n["closed"], nullptr);
    EXPECT_EQ(app.log().find("notification_manager_get_global returned None"), std::string::npos);
    EXPECT_NE(app.log().find("init_notification_observer: observer registered"), std::string::npos);
}
