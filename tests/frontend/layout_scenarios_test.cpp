// The canvas page fits the window at 1280x800, 1024x700 and 800x600: no
// scroll, the empty canvas's hint in view, the bar wrapped by its groups and
// clear of the canvas, every control whole (a context's "⋯" panel and a
// card's menu too), a web app added drawn in view, and the cards where their
// rows put them.
#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

namespace {

void expect_fits(const Json& m) {
    ASSERT_TRUE(m.is_object()) << m.dump();
    EXPECT_LE(m["scrollY"].get<double>(), 0) << "the page scrolls";
    EXPECT_LE(m["scrollX"].get<double>(), 0) << "the page scrolls across";
    EXPECT_LE(m["mainScrollY"].get<double>(), 0) << "the canvas page scrolls";
    EXPECT_GE(m["groups"].get<int>(), 5);
    EXPECT_EQ(m["overlaps"], Json::array());
    EXPECT_EQ(m["split"], Json::array()) << "a group of the bar broke across lines";
    EXPECT_EQ(m["cut"], Json::array()) << "controls not wholly shown";
    EXPECT_GT(m["canvas"]["height"].get<double>(), 150);
}

}  // namespace

TEST_F(FrontendScenarios, TheCanvasPageFitsTheWindowAtEverySizeAndKeepsItsCoordinates) {
    AppProcess app(m_home / "app");
    Json seed = seed_ids();
    seed["emptyContext"] = ctx_charlie;
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "canvasFit", result, seed));
    const Json& f = result["canvasFit"];
    ASSERT_TRUE(f.is_object() && f.contains("kept")) << result.dump(2);
    for (const char* size : {"1280x800", "1024x700", "800x600"}) {
        SCOPED_TRACE(size);
        {
            SCOPED_TRACE("empty");
            expect_fits(f["empty"][size]);
            EXPECT_EQ(f["empty"][size]["hintShown"], true);
        }
        {
            SCOPED_TRACE("the context's panel open");
            expect_fits(f["panel"][size]);
        }
        {
            SCOPED_TRACE("a web app added");
            const Json& a = f["added"][size];
            EXPECT_EQ(a["inView"], true) << a.dump();
            expect_fits(a["layout"]);
        }
    }
    EXPECT_EQ(f["menu"], (Json{{"whole", true}, {"scrollY", 0}})) << "a card's menu at 800x600";
    // Each card, at each size, where its row and the view put it: the same
    // fractions of the canvas across and down, whatever the canvas's shape.
    auto stage = bc::json::parse(
        sql(app, fmt::format("SELECT relative_x, relative_y, scale FROM stage WHERE id = '{}'", ctx_charlie)));
    ASSERT_TRUE(stage && stage->size() <= 1u) << sql(app, "SELECT * FROM stage");
    // No row: the view was never moved from the whole canvas.
    const Json view = stage->empty() ? Json{{"relative_x", 0.0}, {"relative_y", 0.0}, {"scale", 1.0}} : (*stage)[0];
    const double rx = view["relative_x"], ry = view["relative_y"], zoom = view["scale"];
    auto rows = bc::json::parse(sql(app, fmt::format("SELECT id::text AS id, position_x, position_y FROM canvas_app "
                                                     "WHERE context_id = '{}' AND NOT deleted",
                                                     ctx_charlie)));
    ASSERT_TRUE(rows && rows->size() == 3u) << sql(app, "SELECT id, position_x, position_y FROM canvas_app");
    for (const auto& [size, cards] : f["kept"].items()) {
        SCOPED_TRACE(size);
        for (const Json& row : *rows) {
            const Json& at = cards[row["id"].get<std::string>()];
            ASSERT_TRUE(at.is_object()) << cards.dump();
            EXPECT_NEAR(at["x"].get<double>(), (row["position_x"].get<double>() - rx) * zoom, 0.003) << row.dump();
            EXPECT_NEAR(at["y"].get<double>(), (row["position_y"].get<double>() - ry) * zoom, 0.003) << row.dump();
        }
    }
}
