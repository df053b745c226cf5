// Screens fetched on first use, over the real application in Debian's Chromium.
#include "scenario_fixture.hpp"

#include <regex>

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, AScreenFetchedOnFirstUseShowsAndOneThatCannotBeFetchedSaysSoInTheView) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "onDemand", result));
    ASSERT_TRUE(result.contains("onDemand") && result["onDemand"].is_object()) << result.dump(2);
    const Json& o = result["onDemand"];
    EXPECT_EQ(o["heading"], "Saved passwords");
    // The first screen's scripts (app.js and the chunks it imports) lack the
    // screen's code; one of those fetched for it has it, served as a script.
    EXPECT_GE(o["firstCount"], 1);
    EXPECT_EQ(o["inFirst"], Json::array()) << o.dump(2);
    EXPECT_EQ(o["inLater"], Json::array({"text/javascript; charset=utf-8"})) << o.dump(2);
    EXPECT_EQ(o["whileLoading"], "Loading…");
    EXPECT_TRUE(std::regex_match(o["failure"].get<std::string>(),
                                 std::regex("The diagnostics could not be loaded: Failed to fetch dynamically imported "
                                            "module: http://127\\.0\\.0\\.1:[0-9]+/.*/status-[A-Z0-9]+\\.js")))
        << o.dump(2);
    EXPECT_EQ(o["refusedOnConsole"], Json::array());
    EXPECT_EQ(o["again"], "Diagnostics");
}
