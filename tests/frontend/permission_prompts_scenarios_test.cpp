// A page's permission request in the real browser over the real executable:
// the prompt over its card names the site, Allow and Block reach the page
// and show in the permission view, and in the web app's view a prompt left
// alone closes at the timeout with the engine's own answer, storing nothing.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, APagesPermissionRequestIsAskedOverItsCardAndViewAndTheAnswerReachesThePage) {
    AppProcess app(m_home / "app");
    app.env = {{"CEF_PERMISSION_PROMPT_TIMEOUT_MS", "6000"}};
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "permissionPrompts", result, live_seed()));
    const Json& p = result["permissionPrompts"];
    ASSERT_TRUE(p.is_object() && p["presented"].is_string()) << result.dump(2);
    const std::string site = p["presented"];

    ASSERT_TRUE(p["geoPrompt"].is_object()) << p.dump(2);
    EXPECT_EQ(p["geoPrompt"]["site"], site);
    EXPECT_EQ(p["geoPrompt"]["text"], site + " wants: Location");
    EXPECT_EQ(p["geoPrompt"]["inside"], true);
    EXPECT_EQ(p["geoPrompt"]["buttons"], Json::array({"Block", "Allow", "×"}));
    // The page waited for the answer.
    EXPECT_EQ(p["geoWaited"], Json::array());
    EXPECT_EQ(p["allowPressed"], true);
    EXPECT_EQ(p["geoAnswer"], Json::array({"allowed"}));
    EXPECT_EQ(p["geoGone"], true);

    ASSERT_TRUE(p["notePrompt"].is_object()) << p.dump(2);
    EXPECT_EQ(p["notePrompt"]["text"], site + " wants: Notifications");
    EXPECT_EQ(p["blockPressed"], true);
    EXPECT_EQ(p["noteAnswer"], Json::array({"denied"}));
    EXPECT_EQ(p["stored"], (Json{{"geolocation", "allow set"}, {"notifications", "block set"}}));

    ASSERT_TRUE(p["viewPrompt"].is_object()) << p.dump(2);
    EXPECT_EQ(p["viewPrompt"]["inside"], true);
    EXPECT_EQ(p["viewGone"], true);
    EXPECT_GE(p["timedOutAfterMs"].get<int>(), 4000);
    // The engine's own answer, and nothing stored.
    EXPECT_EQ(p["timeoutAnswer"], Json::array({"denied"}));
    EXPECT_EQ(p["storedAfterTimeout"], (Json{{"geolocation", "ask default"}, {"notifications", "ask default"}}));
}
