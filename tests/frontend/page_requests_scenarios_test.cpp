// A live card's page asking for more than its own tab, in the real browser
// over the real executable: new tabs become cards (ten a minute at most), a
// pop-up window is named over its opener, and a mail link handed to the
// desktop (the desktop's real opener, handing it to a recording $BROWSER)
// gives a notice with its scheme only.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

namespace {
// Starts `app` with a recording $BROWSER behind the desktop's real opener.
fs::path page_requests_record_browser(AppProcess& app, const fs::path& home) {
    const fs::path stub = home / "browser.sh";
    const fs::path handed = home / "handed";
    std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << handed.string()
                        << "'; done\n";
    fs::permissions(stub, fs::perms::owner_all);
    app.env = {
        {"BROWSER", stub.string()}, {"XDG_CURRENT_DESKTOP", "X-Generic"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    return handed;
}
}  // namespace

TEST_F(FrontendScenarios, APagesNewTabPopUpAndMailLinkShowAsACardABarAndANotice) {
    AppProcess app(m_home / "app");
    const fs::path handed = page_requests_record_browser(app, m_home);
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "pageRequests", result, live_seed()));
    const Json& p = result["pageRequests"];
    ASSERT_TRUE(p.is_object() && p["base"].is_string()) << result.dump(2);
    const std::string base = p["base"];

    EXPECT_EQ(p["newCardUrl"], base + "tab?one");
    EXPECT_EQ(p["newCardOverlaps"], false);
    EXPECT_EQ(p["newCardInView"], true);

    EXPECT_EQ(p["popupBar"], "Pop-up: Sign-in window ✓");
    EXPECT_EQ(p["popupContrast"], Json::array());
    EXPECT_EQ(p["popupGone"], true);

    EXPECT_EQ(p["mailNotice"], Json::array({"Opened mailto link in another app"}));
    EXPECT_EQ(read_file(handed), "mailto:someone@example.com?subject=secret\n");
}

TEST_F(FrontendScenarios, AMailLinkWithNoMailApplicationOnTheDesktopSaysSoInWords) {
    AppProcess app(m_home / "app");
    // The desktop's real opener finds nothing that opens mail: it exits with 3.
    app.env = {{"BROWSER", (m_home / "no-such-browser").string()},
               {"XDG_CURRENT_DESKTOP", "X-Generic"},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}};
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "pageRequestsNoMailApp", result, live_seed()));
    const Json& p = result["pageRequestsNoMailApp"];
    ASSERT_TRUE(p.is_object()) << result.dump(2);
    EXPECT_EQ(p["notices"], Json::array({"No application is set up for mailto: links"}));
    EXPECT_EQ(p["raw"], false);
}

TEST_F(FrontendScenarios, AFloodOfThirtyNewTabsAddsTenCardsAndSaysTheRestWereNotAdded) {
    AppProcess app(m_home / "app");
    (void)page_requests_record_browser(app, m_home);
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "pageRequestsFlood", result, live_seed()));
    const Json& p = result["pageRequestsFlood"];
    ASSERT_TRUE(p.is_object() && p["base"].is_string()) << result.dump(2);
    const std::string base = p["base"];
    EXPECT_EQ(p["flooded"], true);
    // The opener and its ten: the link's card and nine of the thirty.
    EXPECT_EQ(p["cardsAfterFlood"], 11) << p.dump();
    EXPECT_EQ(p["overlapsAfterFlood"], Json::array());
    const std::string host =
        base.substr(std::string("http://").size(), base.size() - std::string("http://").size() - 1);
    const std::string refused = host + " asked for more new tabs than 10 a minute: the rest were not added.";
    ASSERT_TRUE(p["noticesAfterFlood"].is_array()) << p.dump();
    EXPECT_NE(std::find(p["noticesAfterFlood"].begin(), p["noticesAfterFlood"].end(), Json(refused)),
              p["noticesAfterFlood"].end())
        << p.dump();
    EXPECT_EQ(sql(app, fmt::format("SELECT count(*) AS n FROM canvas_app WHERE context_id = '{}' AND url LIKE {}",
                                   ctx_charlie, quote(base + "tab?%"))),
              "[{\"n\":10}]");
}

TEST_F(FrontendScenarios, InAWebAppsOwnViewAPopUpIsNamedOverThePageAndANewTabInFrontOpensItsNewCardsView) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "pageRequestsView", result, live_seed()));
    const Json& v = result["pageRequestsView"];
    ASSERT_TRUE(v.is_object() && v["base"].is_string()) << result.dump(2);
    EXPECT_EQ(v["popupBar"], "Pop-up: Sign-in window ✓");
    EXPECT_EQ(v["popupGone"], true);
    auto rows = bc::json::parse(sql(app, fmt::format("SELECT id FROM canvas_app WHERE context_id = '{}' AND url = {}",
                                                     ctx_charlie, quote(v["base"].get<std::string>() + "tab?one"))));
    ASSERT_TRUE(rows && rows->size() == 1u) << sql(app, "SELECT id, url FROM canvas_app");
    EXPECT_EQ(v["hash"], fmt::format("#/app/{}/{}", ctx_charlie, (*rows)[0]["id"].get<std::string>()));
}
