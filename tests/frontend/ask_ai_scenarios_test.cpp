// "Ask AI" from a page's context menu in the real browser over the real
// executable: the picked text is offered in a notice, as text, to copy or
// put aside, by mouse or keyboard, in view at the smallest window.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, WithoutAnActiveContextAskAiOffersThePickedTextInANoticeToCopyOrPutAside) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    {
        auto conn = app.database();
        ASSERT_TRUE(conn) << conn.error().to_string();
        ASSERT_TRUE(conn->execute_batch("UPDATE app_state SET active_context_id = NULL WHERE id = 1"));
    }
    result = drive("askAi", app, seed_ids(), m_home);
    expect_clean_pages(result);
    const Json& a = result["askAi"];
    ASSERT_TRUE(a.is_object()) << result.dump(2);
    EXPECT_EQ(a["before"], nullptr);
    EXPECT_EQ(a["ignored"], nullptr);

    const std::string hostile = "<img src=x onerror=\"window.__pwned=9\"> مرحبا 👋\nsecond line";
    EXPECT_EQ(a["first"]["title"], "Ask AI");
    EXPECT_EQ(a["first"]["intro"],
              "Text picked in a web app. It was not sent anywhere: ask the agent about it, copy it or put it aside.");
    EXPECT_EQ(a["first"]["text"], hostile);
    EXPECT_EQ(a["first"]["inView"], true);
    EXPECT_EQ(a["pwned"], nullptr);

    EXPECT_EQ(a["popup"]["intro"],
              "Text picked in a pop-up window. It was not sent anywhere: ask the agent about it, copy it or put it "
              "aside.");
    EXPECT_EQ(a["tabbedTo"], "ask-ai-copy");
    EXPECT_EQ(a["copied"], "Copied to the clipboard.");
    EXPECT_EQ(a["clipboard"]["text"], "from a pop-up") << a["clipboard"].dump();
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(a["contrast"][scheme]["low"], Json::array());
        EXPECT_GT(a["contrast"][scheme]["checked"].get<int>(), 0);
    }

    EXPECT_EQ(a["smallText"], 4096);
    EXPECT_EQ(a["small"]["inView"], true);
    EXPECT_EQ(a["afterEscape"], nullptr);
}
