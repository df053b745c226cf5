// Web apps on the canvas in the real browser over the real executable and
// Debian's Chromium: typed addresses, the size and place of a new card, the
// names pages give them, hostile input, and the use Diagnostics counts.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, WebAppsGetAWindowsSizeRoomBesideTheOthersTheirPagesNamesAndTheirUseCounted) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "webAppsOnTheCanvas", result, live_seed()));
    const Json& w = result["webAppsOnTheCanvas"];
    ASSERT_TRUE(w.is_object() && w["ids"].is_object()) << result.dump(2);
    const auto id = [&](const char* k) { return w["ids"][k].get<std::string>(); };

    // Each hostile address has its answer; nothing was added for them.
    const std::string hint = "type one such as example.com or https://example.com/app.";
    EXPECT_EQ(w["refused"],
              Json::array({"A “javascript:” address is not a web address: " + hint,
                           "A “data:” address is not a web address: " + hint,
                           "A “file:” address is not a web address: " + hint, "This address holds control characters.",
                           "This address is too long: at most 8192 characters.",
                           "“team board” is not a web address: " + hint}));
    EXPECT_EQ(w["cardsAfterRefused"], 0);

    // Named by their pages, not by their host, wherever a name is shown.
    EXPECT_EQ(w["firstError"], nullptr);
    EXPECT_EQ(w["secondError"], nullptr);
    EXPECT_EQ(w["firstName"], "Team board");
    EXPECT_EQ(w["secondName"], "Invoices");
    EXPECT_EQ(w["splitCard"], Json::array({"Team board", "Invoices"}));
    EXPECT_EQ(w["splitMenu"], Json::array({"Side by side", "Team board alone", "Invoices alone", "Undo split"}))
        << w["splitMenu"].dump();
    EXPECT_EQ(w["searchHit"], Json::array({Json::array({id("split"), "Team board | Invoices"})}))
        << w["searchHit"].dump();
    EXPECT_EQ(w["picker"], Json::array({"Choose a web app…", "Invoices", "Team board"})) << w["picker"].dump();
    // Typed without a scheme: read as http, this machine's address.
    EXPECT_EQ(sql(app, fmt::format("SELECT url FROM canvas_app WHERE id = '{}'", id("first"))),
              fmt::format(R"([{{"url":"http://{}/board"}}])", w["host"].get<std::string>()));

    // A small browser window at 100%: 800 pixels wide, the model card's shape.
    const double width = w["firstBox"]["width"];
    const double height = w["firstBox"]["height"];
    EXPECT_NEAR(width, std::min(800.0, w["canvas"]["width"].get<double>() - 14), 2.0) << w["firstBox"].dump();
    EXPECT_GT(height, 400.0);
    // The second one found no room in the view: it stands clear of the first,
    // whole in the view that moved to it, and no "no free space" was said.
    EXPECT_EQ(w["noRoomShown"], Json::array());
    const Json& a = w["firstBoxAfter"];
    const Json& b = w["secondBox"];
    const auto clear = [](const Json& p, const Json& q) {
        return p["left"].get<double>() + p["width"].get<double>() <= q["left"].get<double>() ||
               q["left"].get<double>() + q["width"].get<double>() <= p["left"].get<double>() ||
               p["top"].get<double>() + p["height"].get<double>() <= q["top"].get<double>() ||
               q["top"].get<double>() + q["height"].get<double>() <= p["top"].get<double>();
    };
    EXPECT_TRUE(clear(a, b)) << a.dump() << " " << b.dump();
    const Json& c = w["canvas"];
    EXPECT_GE(b["left"].get<double>(), c["left"].get<double>() - 1) << b.dump() << c.dump();
    EXPECT_GE(b["top"].get<double>(), c["top"].get<double>() - 1) << b.dump() << c.dump();
    EXPECT_LE(b["left"].get<double>() + b["width"].get<double>(),
              c["left"].get<double>() + c["width"].get<double>() + 1);
    EXPECT_LE(b["top"].get<double>() + b["height"].get<double>(),
              c["top"].get<double>() + c["height"].get<double>() + 1);
    EXPECT_NEAR(b["width"].get<double>(), width, 1.0) << "never squeezed";

    // Five presses in the second card are one turn to it; opening the split
    // opens both: Diagnostics says so.
    EXPECT_EQ(w["usage"].size(), 2u) << w["usage"].dump();
    EXPECT_EQ(w["usage"][id("first")], "calls: 1") << w["usage"].dump();
    EXPECT_EQ(w["usage"][id("second")], "calls: 2") << w["usage"].dump();
    EXPECT_EQ(sql(app, fmt::format("SELECT count(*) AS n FROM usage_event WHERE entity_id = '{}'", id("second"))),
              R"([{"n":2}])");

    // A mebibyte of title is a bounded name; a lone surrogate a replacement character.
    EXPECT_EQ(w["hugeName"], std::string(254, 'H') + "…");
    EXPECT_EQ(w["loneName"], "Lone \xEF\xBF\xBD half \xEF\xBF\xBD");
    EXPECT_EQ(sql(app, fmt::format("SELECT char_length(name) AS n FROM canvas_app WHERE id = '{}'", id("huge"))),
              R"([{"n":255}])");
}
