// The sidebar in the real browser over the real executable: making a
// context opens it, app previews without an icon, and the statistics
// question's layout at the smallest window.
#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, AContextMadeInTheSidebarBecomesActiveAndItsCanvasOpensAtOnce) {
    AppProcess app(m_home / "app");
    Json result;
    // The scenario's answer comes back through the last argument, and a fatal failure inside the
    // helper ends the test before that answer is read.
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "makeOpens", result));
    const Json& m = result["makeOpens"];
    ASSERT_TRUE(m.is_object() && m["first"].is_object() && m["second"].is_object()) << result.dump(2);
    EXPECT_EQ(m["wasActive"], ctx_alpha);
    const std::string first = m["first"]["id"];
    const std::string second = m["second"]["id"];
    // The pointers refer into result, which outlives the loop, so both creations go through the
    // same checks without copying their Json.
    const std::pair<const char*, const Json*> made[] = {{"Travel", &m["first"]}, {"Reading list", &m["second"]}};
    for (const auto& [title, seen] : made) {
        SCOPED_TRACE(title);
        const std::string id = (*seen)["id"];
        EXPECT_EQ((*seen)["hash"], "#/canvas/" + id);
        EXPECT_EQ((*seen)["heading"], title);
        // A list of exactly one id: a context that stayed marked after the switch would make it
        // longer and fail.
        EXPECT_EQ((*seen)["active"], Json::array({id}));
        EXPECT_EQ((*seen)["field"], "");
    }
    // Each switch leaves the context that was active, so its visit is stamped.
    EXPECT_EQ(m["switches"], (Json{{{"fromContextId", ctx_alpha}, {"toContextId", first}},
                                   {{"fromContextId", first}, {"toContextId", second}}}));
    // The comparison is done in SQL, so the expected text stays fixed although the id is new on
    // each run. It shows that the last switch reached the database and not only the page.
    EXPECT_EQ(sql(app, fmt::format("SELECT active_context_id = '{}' AS made FROM app_state WHERE id = 1", second)),
              R"([{"made":true}])");
    // A refused title leaves everything where it was: the page stays on the second context and no
    // switch is recorded.
    EXPECT_EQ(m["refused"], (Json{{"text", "A context needs a title of 1 to 255 characters, not only spaces."},
                                  {"hash", "#/canvas/" + second},
                                  {"switches", Json::array()},
                                  {"count", 5}}));
}

TEST_F(FrontendScenarios, AfterTheBrowsersBackAndForwardTheSidebarMarksTheContextThePageShows) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "sidebarBack", result));
    const Json& b = result["sidebarBack"];
    ASSERT_TRUE(b.is_object() && b["ids"].is_array() && b["ids"].size() == 2) << result.dump(2);
    const std::string first = b["ids"][0];
    const std::string second = b["ids"][1];
    // The address and both marks must name the same context. Comparing them as one object catches
    // a sidebar that lags behind the address after a history step.
    const auto shown = [](const std::string& id) {
        return Json{{"hash", "#/canvas/" + id}, {"active", Json::array({id})}, {"current", Json::array({id})}};
    };
    EXPECT_EQ(b["clicked"], shown(second));
    EXPECT_EQ(b["back"], shown(first));
    EXPECT_EQ(b["forward"], shown(second));
}

TEST_F(FrontendScenarios, OnEveryPageOfAContextTheSidebarMarksThatContextAlsoAfterBackAndForward) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    // A fixed id lets the test build the split's address itself and hand the same id to the page
    // through ids.
    const std::string split = "c0000000-0000-4000-8000-0000000000a1";
    ASSERT_EQ(
        sql(app,
            fmt::format("INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) "
                        "VALUES ('{}', '{}', 0.3, 0.3, '{}', '{}') RETURNING id::text AS id",
                        split, ctx_alpha, app_mail, app_docs)),
        fmt::format(R"([{{"id":"{}"}}])", split));
    // The split is not among the seeded ids, so it is added to this test's own copy.
    Json ids = seed_ids();
    ids["splitId"] = split;
    Json result = drive("sidebarRoutes", app, ids, m_home);
    expect_clean_pages(result);
    const Json& r = result["sidebarRoutes"];
    ASSERT_TRUE(r.is_object() && r["visited"].is_array() && r["visited"].size() == 3) << result.dump(2);
    const std::string other = r["other"];
    const auto marks = [](const std::string& hash, const std::string& id) {
        return Json{{"hash", hash}, {"active", Json::array({id})}, {"current", Json::array({id})}};
    };
    const std::string at_split = fmt::format("#/split/{}/{}", ctx_alpha, split);
    const std::string at_app = fmt::format("#/app/{}/{}", ctx_alpha, app_mail);
    // Three kinds of page of one context, visited in this order; the history checks below rely on
    // it.
    EXPECT_EQ(r["visited"], (Json{marks(at_split, ctx_alpha), marks(at_app, ctx_alpha),
                                  marks(fmt::format("#/files/{}", ctx_alpha), ctx_alpha)}));
    // Going back from the files page passes the app and the split in reverse, then reaches the
    // other context's canvas, where the mark has to move.
    EXPECT_EQ(r["back"],
              (Json{marks(at_app, ctx_alpha), marks(at_split, ctx_alpha), marks("#/canvas/" + other, other)}));
    // One step forward from the other context returns to the split, so the mark must come back as
    // well. Json::array spells out the list, because braces around a single Json can be taken as a
    // plain copy.
    EXPECT_EQ(r["forward"], Json::array({marks(at_split, ctx_alpha)}));
}

TEST_F(FrontendScenarios, AYearsContextsAreDrawnOnlyNearTheViewAndTheKeysReachEveryOne) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    // Visited long before the seed's own, so they come last, "Old 1" at the end.
    ASSERT_EQ(sql(app,
                  "WITH made AS (INSERT INTO context (title, color, cef_profile_id, last_visit_at) "
                  "SELECT 'Old ' || g, '#336699', (SELECT id FROM cef_profile WHERE user_id IS NULL "
                  "ORDER BY is_default DESC LIMIT 1), '2000-01-01Z'::timestamptz + g * interval '1 second' "
                  "FROM generate_series(1, 400) g RETURNING 1) SELECT count(*) AS n FROM made"),
              R"([{"n":400}])");
    Json ids = seed_ids();
    // The page is told the full number, the seed's contexts plus the 400 inserted above.
    ids["contextCount"] = ids["contextCount"].get<int>() + 400;
    Json result = drive("longList", app, ids, m_home);
    expect_clean_pages(result);
    const Json& l = result["longList"];
    ASSERT_TRUE(l.is_object() && l["keys"].is_array() && l["keys"].size() == 4) << result.dump(2);
    // Together with the next line this allows 6 to 79 drawn rows: the lower bound catches an empty
    // list, the upper one a list that draws all of its more than 400 rows.
    EXPECT_GT(l["drawn"].get<int>(), 5);
    EXPECT_LT(l["drawn"].get<int>(), 80) << "the whole list was drawn";
    EXPECT_GE(l["rowHeight"].get<int>(), 20) << "the list is not as tall as its rows";
    EXPECT_LE(l["rowHeight"].get<int>(), 80);
    // The two newest titles are read after the run, so they follow whatever visits the run itself
    // stamped.
    const std::string newest =
        sql(app, "SELECT title FROM context WHERE deleted = false ORDER BY last_visit_at DESC LIMIT 2");
    const Json top = Json::parse(newest);
    ASSERT_EQ(top.size(), 2u);
    const auto at = [](const Json& title) { return Json{{"title", title}, {"inView", true}}; };
    // Last row, the one before it, first row, the one after it. "Old 2" was visited one second
    // after "Old 1" and so stands just above it. Each target must be in view, though rows far from
    // the view are not drawn until needed.
    EXPECT_EQ(l["keys"], (Json{at("Old 1"), at("Old 2"), at(top[0]["title"]), at(top[1]["title"])}));
    // The text belongs to the second newest context, near the top. It must survive while the list
    // shows "Old 1" at the far end, and still be there on the way back; dropping the edited row
    // with its neighbours would lose it.
    const std::string typed = top[1]["title"].get<std::string>() + " draft";
    EXPECT_EQ(l["farAway"]["editing"], typed);
    EXPECT_EQ(l["farAway"]["last"], "Old 1");
    EXPECT_LT(l["farAway"]["drawn"].get<int>(), 90);
    EXPECT_EQ(l["back"]["editing"], typed);
    EXPECT_EQ(l["shrunk"]["before"]["blankInView"], false) << l["shrunk"].dump();
    EXPECT_EQ(l["shrunk"]["after"]["blankInView"], false)
        << "rows that changed height kept their old one: " << l["shrunk"].dump();
    // Lower rows leave room for more of them in the same view, so the number drawn has to rise.
    // Positions worked out from the old heights would draw too few and leave a gap.
    EXPECT_GT(l["shrunk"]["after"]["drawn"].get<int>(), l["shrunk"]["before"]["drawn"].get<int>())
        << l["shrunk"].dump();
}

TEST_F(FrontendScenarios, SidebarPreviewsShowAnAppsLetterOrTheGlobeForAnAppWithoutAnIcon) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "previewIcons", result));
    const Json& p = result["previewIcons"];
    ASSERT_TRUE(p.is_object() && p["previews"].is_array()) << result.dump(2);
    // Letter and globe exclude each other: where the globe shows, the text is empty and the title
    // falls back to "Web app".
    EXPECT_EQ(p["previews"], (Json{{{"app", app_mail}, {"text", "M"}, {"globe", false}, {"title", "M"}},
                                   {{"app", app_docs}, {"text", "D"}, {"globe", false}, {"title", "D"}},
                                   {{"app", app_long}, {"text", ""}, {"globe", true}, {"title", "Web app"}}}));
    EXPECT_EQ(p["dots"], 0);
}

TEST_F(FrontendScenarios, TheStatisticsQuestionHasRoomForItsAnswersAtTheSmallestWindowInBothSchemes) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "consentRoom", result));
    const Json& c = result["consentRoom"];
    ASSERT_TRUE(c.is_object() && c["light"].is_object()) << result.dump(2);
    // Both schemes are held to one expected object, so a layout that breaks in just one of them
    // fails, and the trace names which.
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(c[scheme], (Json{{"belowQuestion", true},
                                   {"sideBySide", true},
                                   {"shareWidth", true},
                                   {"insideSidebar", true},
                                   {"inView", true},
                                   {"low", Json::array()}}));
    }
}
