// The main window's address in Chromium over the real executable: the printed
// address with the web view's token is exchanged for a session cookie and the
// page moves to an address without it, so the token is in nothing a person
// sees; a page of another loopback port gets the cookie sent along with its
// requests and is refused every one of them.
#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, ThePrintedAddressLeavesNoTokenInTheAddressHistoryOrLinksAndAnotherPortIsRefused) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "tokenlessAddress", result));
    const Json& a = result["tokenlessAddress"];
    ASSERT_TRUE(a.is_object()) << result.dump(2);

    EXPECT_EQ(a["href"], "ORIGIN/v/main/index.html#/");
    EXPECT_EQ(a["hexInAddress"], false);
    // The redirect leaves the token's address out of the history altogether.
    EXPECT_EQ(a["history"], (Json{"about:blank", "ORIGIN/v/main/index.html#/"}));
    EXPECT_EQ(a["historyLength"], 2);
    EXPECT_GT(a["links"].get<int>(), 0);
    EXPECT_EQ(a["linksWithToken"], Json::array());
    EXPECT_EQ(a["linksOutside"], Json::array());
    EXPECT_GT(a["loads"].get<int>(), 0);
    EXPECT_EQ(a["loadsWithToken"], Json::array());
    EXPECT_EQ(a["documentCookie"], "");
    EXPECT_EQ(a["cookies"], (Json{{{"name", "brindlecourt-PORT"},
                                   {"path", "/v/main/"},
                                   {"httpOnly", true},
                                   {"sameSite", "Strict"},
                                   {"session", true},
                                   {"isToken", true}}}));
    EXPECT_EQ(a["ownImage"], "loaded");
    EXPECT_EQ(a["reloaded"], "ORIGIN/v/main/index.html#/");
    EXPECT_EQ(a["locale"], "string");
    EXPECT_EQ(a["again"], "ORIGIN/v/main/index.html#/");

    // Another port's page: its requests carried the cookie, and each was refused.
    EXPECT_EQ(a["other"], (Json{{"image", "refused"}, {"post", "sent"}, {"socket", "refused"}})) << a.dump(2);
    EXPECT_EQ(a["otherRequests"],
              (Json{{{"url", "ORIGIN/v/main/favicon.svg"}, {"cookie", true}, {"status", 403}},
                    {{"url", "ORIGIN/v/main/index.html"}, {"cookie", true}, {"status", 403}},
                    {{"url", "ORIGIN/v/main/invoke/get_app_locale"}, {"cookie", true}, {"status", 403}}}))
        << a.dump(2);
}
