// The canvas in the browser: cut, copy and paste of picked cards, ungrouping
// and undoing a split, a file from the context's folder, the focus after
// "New note" and an empty address, and the canvas left for Files.
#include <algorithm>

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

namespace {

// The rows of `table` in `context` other than the seeded ones, as JSON text.
std::string canvas_rows_made(AppProcess& app, const char* table, const char* columns, const char* context,
                             const std::vector<std::string>& seeded) {
    // Builds the quoted list for NOT IN: two ids a and b become 'a', 'b'. `seeded` must hold at
    // least one id, since SQL takes no empty list there. The texts go into the query as they are,
    // so they have to be constants of the tests. ORDER BY 1 sorts by the first of `columns`, and
    // the caller's expected rows must follow that order.
    std::string others;
    for (const auto& id : seeded) others += (others.empty() ? "'" : ", '") + id + "'";
    return sql(app,
               fmt::format("SELECT {} FROM {} WHERE context_id = '{}' AND NOT deleted AND id NOT IN ({}) ORDER BY 1",
                           columns, table, context, others));
}

// Too many notes to draw whole on `context`: twenty a row, 0.3 of the canvas
// apart, their ids f0000000-…-<g> in made order; `ids` names the canvas and the count.
void seed_far_notes(AppProcess& app, const char* context, int count, Json& ids) {
    // The assertions below return from this function alone, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ids["farContext"] = context;
    ids["farCount"] = count;
    auto conn = app.database();
    ASSERT_TRUE(conn) << conn.error().to_string();
    // Whole-number division gives the row and the remainder the column: g = 65 lands in column 5
    // of row 3, at (1.5, 0.9), under the id that ends in 65, written in decimal. The series
    // includes its last number, hence `count - 1`. far_notes_drawn repeats this layout and has to
    // change with it.
    auto made = conn->execute_batch(fmt::format(
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, content) SELECT "
        "('f0000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, '{}', (g % 20) * 0.3, (g / 20) * 0.3, 1, "
        "'far ' || g FROM generate_series(0, {}) g",
        context, count - 1));
    ASSERT_TRUE(made) << made.error().to_string();
}

// `x` and `y` are the canvas point in the view's top left corner, measured in widths and heights
// of the visible canvas; a `zoom` of 1 is 100%.
struct ShownAt {
    double x, y, zoom;
};

// A note's box in `f`[key] (from the canvas's corner) where the geometry puts
// a note at (x, y) under `view`: a note is a sixth of the canvas each way.
void expect_note_at(const Json& f, const char* key, double x, double y, ShownAt view) {
    // The box is measured in pixels and the row in canvas sizes, so the distance from the view's
    // corner is scaled by the zoom and the canvas's size. On a canvas 1200 wide, a note at x = 0.3
    // under the view (0, 0) at 1.25 starts at 450 and is 250 wide.
    SCOPED_TRACE(key);
    const double w = f["canvas"]["width"];
    const double h = f["canvas"]["height"];
    const Json& box = f[key];
    // A card that is not drawn has no box; this stops before its sides are read.
    ASSERT_TRUE(box.is_object()) << f.dump();
    EXPECT_NEAR(box["left"].get<double>(), (x - view.x) * view.zoom * w, 1.0) << box.dump();
    EXPECT_NEAR(box["top"].get<double>(), (y - view.y) * view.zoom * h, 1.0) << box.dump();
    EXPECT_NEAR(box["width"].get<double>(), w / 6 * view.zoom, 1.0) << box.dump();
    EXPECT_NEAR(box["height"].get<double>(), h / 6 * view.zoom, 1.0) << box.dump();
}

}  // namespace

TEST_F(FrontendScenarios, CopiedNoteAndWebAppArePastedAsNewRowsInFreeSpace) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "clipCopy", result));
    const Json& c = result["clipCopy"];
    ASSERT_TRUE(c.is_object() && c.contains("made")) << result.dump(2);
    EXPECT_EQ(c["nothingPicked"], "Shift-click the cards to cut or copy first.");
    // A pick of both kinds is refused as a whole, so the copies that follow are made one kind at a
    // time.
    EXPECT_EQ(c["mixed"], "Notes and web apps go on the clipboard separately: pick only notes or only web apps.");
    EXPECT_EQ(c["noteCopied"], "1 note copied.");
    EXPECT_EQ(c["notePasted"], "1 note pasted.");
    EXPECT_EQ(c["appCopied"], "1 web app copied.");
    EXPECT_EQ(c["appPasted"], "1 web app pasted.");
    EXPECT_EQ(c["noteShown"], Json::array({true})) << "the view moves to a card pasted beside it";
    EXPECT_EQ(c["appShown"], Json::array({true}));
    EXPECT_EQ(c["made"].size(), 2u) << c.dump();
    EXPECT_EQ(c["overlaps"], Json::array());
    // The seeded notes are left out by id, so the one row here is the pasted note under an id of
    // its own, with the original's text and scale.
    EXPECT_EQ(canvas_rows_made(app, "canvas_note", "content, scale", ctx_alpha, {note_drag, note_markup}),
              R"([{"content":"drag me","scale":1.0}])");
    EXPECT_EQ(canvas_rows_made(app, "canvas_app", "url, name", ctx_alpha, {app_mail, app_docs, app_long}),
              R"([{"name":"docs.example","url":"https://docs.example/"}])");
    // The originals stay where they were.
    EXPECT_EQ(
        sql(app,
            fmt::format("SELECT count(*) AS n FROM canvas_note WHERE id = '{}' AND context_id = '{}' AND NOT deleted",
                        note_drag, ctx_alpha)),
        R"([{"n":1}])");
}

TEST_F(FrontendScenarios, CutCardsStayUntilPastedIntoAnotherContextThenLeave) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "clipCut", result));
    const Json& c = result["clipCut"];
    ASSERT_TRUE(c.is_object() && c.contains("leftBehind")) << result.dump(2);
    // The first cut is given up with Escape: its pending mark has to go, and the cards stay. The
    // cuts checked after it are new ones.
    EXPECT_EQ(c["firstPending"], true);
    EXPECT_EQ(c["letGo"], "The cut was let go; the cards stay where they are.");
    EXPECT_EQ(c["pendingAfterEscape"], nullptr);
    EXPECT_EQ(c["cut"], "1 note cut: paste to move it.");
    EXPECT_EQ(c["marked"], Json::array({note_drag})) << "a cut card is marked until it is pasted";
    EXPECT_EQ(c["appMarked"], Json::array({app_docs}));
    // Read between the cut and the paste: a cut marks the card and leaves its row alone.
    EXPECT_EQ(c["stillThere"], true) << "a cut note leaves only when it is pasted";
    EXPECT_EQ(c["moved"], "1 note moved here.");
    EXPECT_EQ(c["appCut"], "1 web app cut: paste to move it.");
    EXPECT_EQ(c["appMoved"], "1 web app moved here.");
    EXPECT_EQ(c["overlaps"], Json::array());
    // The note moved with its id: one row, now in the other context.
    EXPECT_EQ(
        sql(app,
            fmt::format(
                "SELECT context_id::text AS c, content FROM canvas_note WHERE content = 'drag me' AND NOT deleted")),
        fmt::format(R"([{{"c":"{}","content":"drag me"}}])", ctx_charlie));
    // The query looks through all contexts, not just the target: a card copied instead of moved
    // would show as a second row.
    EXPECT_EQ(
        sql(app,
            fmt::format(
                "SELECT context_id::text AS c, name FROM canvas_app WHERE url = 'https://docs.example/' AND NOT deleted")),
        fmt::format(R"([{{"c":"{}","name":"docs.example"}}])", ctx_charlie));
    // Sorted because the order in which the page lists its cards is of no interest. The expected
    // ids therefore have to be written in ascending order. The moved note and the moved web app
    // are the two missing from it.
    Json left = c["leftBehind"];
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (Json::array({app_mail, app_long, note_markup, file_report})));
}

TEST_F(FrontendScenarios, ClipboardTextBecomesWebAppsWhenItIsAddressesElseANote) {
    AppProcess app(m_home / "app");
    Json seed = seed_ids();
    // The driver pastes the same constant that the checks below compare with, so the text has to
    // come through both the page and the database unchanged.
    seed["hostileText"] = hostile_note;
    seed["addresses"] = Json::array({"https://b.example/two", "http://127.0.0.1:9/one"});
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "clipText", result, seed));
    const Json& t = result["clipText"];
    ASSERT_TRUE(t.is_object() && t.contains("made")) << result.dump(2);
    EXPECT_EQ(t["empty"], "The clipboard is empty.");
    EXPECT_EQ(t["note"], "The text was pasted as a note.");
    EXPECT_EQ(t["noteText"], hostile_note);
    EXPECT_EQ(t["apps"], "2 web apps pasted.");
    // The addresses were pasted in the other order; the expected list is sorted, and "http:" comes
    // before "https:" because a colon sorts before an s.
    EXPECT_EQ(t["urls"], (Json::array({"http://127.0.0.1:9/one", "https://b.example/two"})));
    EXPECT_EQ(t["overlaps"], Json::array());
    // The pasted markup is shown as text, so the marker a script in it would set stays unset.
    EXPECT_EQ(t["pwned"], nullptr);
    EXPECT_EQ(
        sql(app, fmt::format("SELECT name, url FROM canvas_app WHERE context_id = '{}' ORDER BY url", ctx_charlie)),
        R"([{"name":"127.0.0.1:9","url":"http://127.0.0.1:9/one"},{"name":"b.example","url":"https://b.example/two"}])");
    // The context's notes are read without a filter on the text: the pasted addresses must not
    // have left a note beside the web apps.
    EXPECT_EQ(sql(app, fmt::format("SELECT content FROM canvas_note WHERE context_id = '{}'", ctx_charlie)),
              bc::json::dump(Json::array({Json{{"content", hostile_note}}})));
}

TEST_F(FrontendScenarios, ANoteEditedAfterItsCutIsPastedAsACopyOfWhatWasCut) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "clipCutChanged", result));
    const Json& c = result["clipCutChanged"];
    ASSERT_TRUE(c.is_object() && c.contains("made")) << result.dump(2);
    EXPECT_EQ(c["cut"], "1 note cut: paste to move it.");
    // The wording tells the two outcomes apart: a cut that still holds is "moved here", while this
    // one ends as a paste of a copy.
    EXPECT_EQ(c["pasted"], "1 note pasted.");
    // The move is answered "needsCopyPlan" before anything is written; the copy follows.
    EXPECT_EQ(c["outcomes"], Json::parse(R"([{"operationId":true,"sameId":true,"reply":{"ok":"needsCopyPlan"}},)"
                                         R"({"operationId":false,"sameId":false,"reply":{"ok":"applied"}}])"));
    EXPECT_EQ(c["overlaps"], Json::array());
    // The copy carries the text as it was at the cut, under a new id. The later edit stays with
    // the original row, which the next check finds still in its own context.
    EXPECT_EQ(canvas_rows_made(app, "canvas_note", "content", ctx_alpha, {note_drag, note_markup}),
              R"([{"content":"drag me"}])");
    EXPECT_EQ(sql(app,
                  fmt::format("SELECT content, context_id::text AS c FROM canvas_note WHERE id = '{}'", note_drag)),
              fmt::format(R"([{{"c":"{}","content":"drag me later"}}])", ctx_alpha));
}

TEST_F(FrontendScenarios, AGroupIsDissolvedAndASplitUndoneFromPickedCards) {
    AppProcess app(m_home / "app");
    Json seed = seed_ids();
    // The driver groups and splits these two cards; the third web app stays out of it and must
    // come through untouched.
    seed["pair"] = Json::array({app_mail, app_docs});
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "ungroupUnsplit", result, seed));
    const Json& u = result["ungroupUnsplit"];
    ASSERT_TRUE(u.is_object() && u.contains("appsLeft")) << result.dump(2);
    // Offered (and enabled) only while a picked card can take it.
    EXPECT_EQ(u["ungroupBefore"], Json::array()) << "nothing picked, nothing to ungroup";
    // One enabled button: the list holds a flag for each button offered, so an empty list means it
    // is not offered at all.
    EXPECT_EQ(u["ungroupPicked"], Json::array({true}));
    EXPECT_EQ(u["ringsAfter"], Json::array({false, false}));
    EXPECT_EQ(u["undoBefore"], Json::array());
    EXPECT_EQ(u["undoPicked"], Json::array({true}));
    EXPECT_EQ(u["appsLeft"], (Json::array({app_mail, app_docs, app_long})));
    // Dissolving has two halves: the cards let go of the group here, and the group's own row is
    // marked deleted in the next check.
    EXPECT_EQ(sql(app,
                  fmt::format("SELECT count(*) AS n FROM canvas_app WHERE group_id IS NOT NULL AND context_id = '{}'",
                              ctx_alpha)),
              R"([{"n":0}])");
    // Counted over the whole database, so this and the split's count hold only while the seeded
    // data brings no group or split of its own.
    EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM canvas_group WHERE NOT deleted"), R"([{"n":0}])");
    EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM canvas_split WHERE NOT deleted"), R"([{"n":0}])");
    // Undoing the split must not take the cards along: both are still live rows.
    EXPECT_EQ(sql(app, fmt::format("SELECT count(*) AS n FROM canvas_app WHERE id IN ('{}', '{}') AND NOT deleted",
                                   app_mail, app_docs)),
              R"([{"n":2}])");
}

TEST_F(FrontendScenarios, NewNoteTakesTheFocusAndAnEmptyAddressSendsNothing) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "noteFocus", result));
    const Json& n = result["noteFocus"];
    // The focused note's id goes into the query at the end, so it has to be a string before
    // anything else is checked.
    ASSERT_TRUE(n.is_object() && n["focused"].is_string()) << result.dump(2);
    // The text is typed without a click on the note first, so it arrives only if the new note took
    // the focus by itself.
    EXPECT_EQ(n["value"], "typed at once");
    EXPECT_EQ(n["empty"], "Type the web app's address, such as example.com or https://example.com/app.");
    EXPECT_EQ(n["emptyFocus"], "app-address");
    // The empty address is answered in the page itself: no request goes out, and the focus is back
    // in the address field.
    EXPECT_EQ(n["sentForEmpty"], 0);
    EXPECT_EQ(sql(app, fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", n["focused"].get<std::string>())),
              R"([{"content":"typed at once"}])");
}

TEST_F(FrontendScenarios, AFileOfTheContextFolderIsAddedAndAPathOutsideRefused) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    // Asked before any file is made: a build that does not answer with "ok" skips the test instead
    // of failing it.
    const std::string folder_reply =
        app.invoke("get_context_folder", fmt::format(R"({{"contextId":"{}"}})", ctx_alpha));
    if (!folder_reply.starts_with("{\"ok\"")) GTEST_SKIP() << "this build names no context folder: " << folder_reply;
    // Put together by hand and not taken from the reply, so it has to stay in step with where the
    // application keeps a context's folder.
    const fs::path folder = m_home / "app" / "home" / ".local" / "share" / "com.brindlecourt.desktop.core" / ctx_alpha;
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "plan.md") << "# plan\n";
    std::ofstream(folder / "sub" / "inner.txt") << "inner\n";
    // From here on the name `seed` is this object and hides the fixture's method, so seed(app) has
    // to be called above it.
    Json seed = seed_ids();
    seed["folderFile"] = "plan.md";
    // One absolute path and one that climbs out of the folder: two ways to leave it, both to be
    // refused.
    seed["outsidePaths"] = Json::array({"/etc/passwd", "../x.txt"});
    // The "." in the middle has to be gone from the stored path, which is expected as
    // sub/inner.txt.
    seed["insidePath"] = "sub/./inner.txt";
    Json result = drive("addFile", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["addFile"];
    ASSERT_TRUE(f.is_object() && f.contains("made")) << result.dump(2);
    // The text of an entry runs straight into its button's "Add". Sorted by bytes, the folder's
    // sign comes before the file's, so the folder stands first.
    Json listed = f["listed"];
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (Json::array({"📁 subAdd", "📄 plan.mdAdd"})));
    EXPECT_EQ(f["closed"], 0);
    EXPECT_EQ(f["refused"], "“../x.txt” is outside this context's folder.");
    EXPECT_EQ(f["focusAfterEscape"], "add-file");
    EXPECT_EQ(f["overlaps"], Json::array());
    // Ordered by path, so plan.md precedes sub/inner.txt. The list is exact: a row for either
    // refused path would show here.
    EXPECT_EQ(canvas_rows_made(app, "canvas_file", "file_path, file_source, name, is_directory", ctx_alpha,
                               {file_report}),
              R"([{"file_path":"plan.md","file_source":"context","is_directory":false,"name":"plan.md"},)"
              R"({"file_path":"sub/inner.txt","file_source":"context","is_directory":false,"name":"inner.txt"}])");
}

TEST_F(FrontendScenarios, ALargeCanvasDrawsTheCardsAPanReachesAndADragJustAfterAZoomLandsUnderThePointer) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    // Four times the number of cards the page may have drawn at first, as checked below with
    // `count / 4`, that is under 100.
    constexpr int count = 400;
    const char* far = "f0000000-0000-4000-8000-000000000065";  // the sixth of the fourth row, at (1.5, 0.9)
    Json ids = seed_ids();
    ASSERT_NO_FATAL_FAILURE(seed_far_notes(app, ctx_charlie, count, ids));
    ids["farNote"] = far;
    const Json result = drive("canvasFar", app, ids, m_home);
    expect_clean_pages(result);
    const Json& f = result["canvasFar"];
    ASSERT_TRUE(f.is_object() && f.contains("settled")) << result.dump(2);
    const double w = f["canvas"]["width"];
    const double h = f["canvas"]["height"];
    // At the start the view spans 0 to 1 and cards are drawn up to a quarter beyond it, to 1.25;
    // the note at 1.5 lies past that.
    EXPECT_EQ(f["before"], Json(nullptr)) << "drawn before the view came near it";
    EXPECT_LT(f["drawn"].get<int>(), count / 4);
    const auto expect_at = [&](const char* key, double x, double y, double vx, double vy, double zoom) {
        expect_note_at(f, key, x, y, {vx, vy, zoom});
    };
    // The pan is in pixels and moves the cards, so the view goes the other way: cards dragged 600
    // pixels to the left on a canvas 1200 wide put the view's corner at 0.5.
    const double vx = -f["pan"]["x"].get<double>() / w;
    const double vy = -f["pan"]["y"].get<double>() / h;
    // The same place is expected while the pan is still going and after it has ended, so letting
    // go must not shift the card.
    expect_at("midPan", 1.5, 0.9, vx, vy, 1);
    expect_at("afterPan", 1.5, 0.9, vx, vy, 1);
    // One step in about the middle, then the note dragged by (40, 30) pixels.
    const double zx = vx + 0.5 - 0.5 / 1.25;
    // The middle of the view stays put. At 1.25 the view spans 1 / 1.25 = 0.8 of the canvas, half
    // of it 0.4, so the corner moves in by 0.5 - 0.4 = 0.1 each way.
    const double zy = vy + 0.5 - 0.5 / 1.25;
    expect_at("zoomed", 1.5, 0.9, zx, zy, 1.25);
    // The stage's row has the context's id. Its stored corner must be the one the picture was
    // checked against, or the next visit would open elsewhere.
    auto stage = bc::json::parse(
        sql(app, fmt::format("SELECT relative_x, relative_y, scale FROM stage WHERE id = '{}'", ctx_charlie)));
    ASSERT_TRUE(stage && stage->size() == 1u);
    EXPECT_NEAR((*stage)[0]["relative_x"].get<double>(), zx, 1e-6);
    EXPECT_NEAR((*stage)[0]["relative_y"].get<double>(), zy, 1e-6);
    // 1.25 has an exact binary form, so plain equality is enough here.
    EXPECT_EQ((*stage)[0]["scale"], 1.25);
    auto rows =
        bc::json::parse(sql(app, fmt::format("SELECT position_x, position_y FROM canvas_note WHERE id = '{}'", far)));
    ASSERT_TRUE(rows && rows->size() == 1u);
    const double px = (*rows)[0]["position_x"];
    const double py = (*rows)[0]["position_y"];
    // Pixels under the pointer count for less when zoomed in: 40 pixels at 1.25 on a canvas 1000
    // wide are 0.032 of it. A drag that still used the zoom from before the step would give 0.04.
    // The tolerance is half a pixel at 100%.
    EXPECT_NEAR(px, 1.5 + 40 / (1.25 * w), 0.5 / w);
    EXPECT_NEAR(py, 0.9 + 30 / (1.25 * h), 0.5 / h);
    // Uses the stored position, not the computed one, so the picture and the row are checked
    // against each other.
    expect_at("settled", px, py, zx, zy, 1.25);
}

TEST_F(FrontendScenarios, APanAndZoomStepsInAndBackOutShowTheSameCardsAtTheSamePlacesAndLeaveTheLayerAtRest) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json ids = seed_ids();
    ASSERT_NO_FATAL_FAILURE(seed_far_notes(app, ctx_charlie, 400, ids));
    const Json result = drive("canvasZoomBack", app, ids, m_home);
    expect_clean_pages(result);
    const Json& f = result["canvasZoomBack"];
    ASSERT_TRUE(f.is_object() && f.contains("after") && f["steps"].size() == 4u) << result.dump(2);
    const Json& before = f["before"];
    // The loops below pass on an empty set, so there must be enough cards for them to mean
    // something.
    ASSERT_GT(before.size(), 3u) << f.dump();
    // The pan, once at rest, moved every card it kept in view by the drag.
    for (const auto& [id, b] : before.items()) {
        // Cards the pan brought into view have no earlier box to compare with.
        if (!f["start"].contains(id)) continue;
        SCOPED_TRACE("panned " + id);
        EXPECT_NEAR(b["left"].get<double>(), f["start"][id]["left"].get<double>() + f["pan"]["x"].get<double>(), 0.5);
        EXPECT_NEAR(b["top"].get<double>(), f["start"][id]["top"].get<double>() + f["pan"]["y"].get<double>(), 0.5);
    }
    // The middle of the canvas in pixels, the point that every step leaves where it is.
    const double mx = f["canvas"]["width"].get<double>() / 2;
    const double my = f["canvas"]["height"].get<double>() / 2;
    // Each step scales the view about its middle: a card in view before
    // stands, while the steps still come, where that scale puts it.
    const double zooms[] = {1.25, 1.25 * 1.25, 1.25, 1};
    // The zooms are totals, not factors between steps: two steps in, two out, each measured
    // against the boxes from before the first one.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1) + " at " + std::to_string(zooms[i]));
        const Json& step = f["steps"][i];
        const double z = zooms[i];
        for (const auto& [id, b] : before.items()) {
            // A box's distance from the middle grows with the zoom: on a canvas 1000 wide, a left
            // side at 300 is 200 from the middle, so at 1.25 it stands at 500 - 250 = 250.
            const double left = mx + (b["left"].get<double>() - mx) * z;
            const double top = my + (b["top"].get<double>() - my) * z;
            const double width = b["width"].get<double>() * z;
            const double height = b["height"].get<double>() * z;
            // Those the step takes out of the view are not read.
            if (left + width <= 0 || top + height <= 0 || left >= 2 * mx || top >= 2 * my) continue;
            // A card still in view must have been measured, and the key has to exist before it is
            // read from a const object.
            ASSERT_TRUE(step.contains(id)) << id << " " << step.dump();
            EXPECT_NEAR(step[id]["left"].get<double>(), left, 1.0) << id;
            EXPECT_NEAR(step[id]["top"].get<double>(), top, 1.0) << id;
            EXPECT_NEAR(step[id]["width"].get<double>(), width, 1.0) << id;
            EXPECT_NEAR(step[id]["height"].get<double>(), height, 1.0) << id;
        }
    }
    // Back at the first zoom and at rest: the same cards, where they were.
    const Json& after = f["after"];
    // The equal count together with the lookup of each earlier card below means the same set: none
    // lost, none added.
    EXPECT_EQ(after.size(), before.size()) << after.dump();
    for (const auto& [id, b] : before.items()) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(after.contains(id));
        for (const char* side : {"left", "top", "width", "height"})
            EXPECT_NEAR(after[id][side].get<double>(), b[side].get<double>(), 0.5) << side;
    }
    // At rest the layer is placed by left and top alone, held by nothing.
    for (const char* when : {"restBefore", "restAfter"}) {
        // Looked at before the steps and after them: no animation, transform or will-change may be
        // left behind once the layer is at rest.
        SCOPED_TRACE(when);
        EXPECT_EQ(f[when]["animations"], 0);
        EXPECT_EQ(f[when]["transform"], "");
        EXPECT_EQ(f[when]["willChange"], "");
    }
}

TEST_F(FrontendScenarios, RowsChangedDuringARunOfZoomStepsStandWhereTheySayOnceTheStepsStop) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    constexpr int count = 400;
    // Begins with f1 where the far notes begin with f0, so it sorts after all of them; the checks
    // of the order and of the last card rely on that.
    const char* made = "f1000000-0000-4000-8000-000000000001";
    const char* moved = "f0000000-0000-4000-8000-000000000001";  // drawn at first, at (0.3, 0)
    Json ids = seed_ids();
    ASSERT_NO_FATAL_FAILURE(seed_far_notes(app, ctx_charlie, count, ids));
    ids["madeNote"] = made;
    ids["movedNote"] = moved;
    const Json result = drive("canvasZoomRun", app, ids, m_home);
    expect_clean_pages(result);
    const Json& f = result["canvasZoomRun"];
    ASSERT_TRUE(f.is_object() && f.contains("drawnAfter")) << result.dump(2);
    EXPECT_EQ(f["made"], Json(nullptr));
    EXPECT_EQ(f["moved"], Json(nullptr));
    const auto before = f["drawnBefore"].get<std::vector<std::string>>();
    const auto after = f["drawnAfter"].get<std::vector<std::string>>();
    // The moved note must be among the cards drawn at first, otherwise this would not test a
    // change to a card on screen.
    ASSERT_TRUE(std::ranges::find(before, moved) != before.end()) << f.dump();
    // The wider view keeps every card it had and brings in more; the cards
    // stand in the order they were made (the ids' order here), the new one last.
    for (const auto& id : before) EXPECT_TRUE(std::ranges::find(after, id) != after.end()) << id;
    // The new note accounts for one more card by itself; the extra one demands that the wider view
    // also brought in older notes.
    EXPECT_GT(after.size(), before.size() + 1);
    EXPECT_TRUE(std::ranges::is_sorted(after)) << f["drawnAfter"].dump();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), made);
    // Two steps out about the middle of the view from (0, 0) at 100%.
    const double zoom = 1 / (1.25 * 1.25);
    // At a zoom of 0.64 the view spans 1.5625 canvases, half of it 0.78125, so its corner lies at
    // 0.5 - 0.78125 = -0.28125, left of and above the canvas's origin.
    const double v = 0.5 - 0.5 / zoom;
    // These places must match the ones the driver writes into the rows. The moved note began at
    // (0.3, 0), so a card still placed by its old row misses by far more than the pixel allowed.
    expect_note_at(f, "madeBox", 0.15, 0.45, {v, v, zoom});
    expect_note_at(f, "movedBox", 0.45, 0.75, {v, v, zoom});
    auto stage = bc::json::parse(sql(app, fmt::format("SELECT scale FROM stage WHERE id = '{}'", ctx_charlie)));
    ASSERT_TRUE(stage && stage->size() == 1u);
    // Near and not equal: 0.64 has no exact binary form, and the page may reach it by other steps
    // of arithmetic.
    EXPECT_NEAR((*stage)[0]["scale"].get<double>(), zoom, 1e-9);
}

TEST_F(FrontendScenarios, TheCanvasLeftForFilesGoesOnceTheListingIsDrawnAndIsBackIntactOnAQuickReturn) {
    // One entry, for a listing with a row.
    const fs::path folder = m_home / "app" / "home" / ".local" / "share" / "com.brindlecourt.desktop.core" / ctx_alpha;
    // The file is in place before the application starts, so the listing already has its row when
    // Files first opens.
    fs::create_directories(folder);
    std::ofstream(folder / "plan.md") << "# plan\n";
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "canvasLeftForFiles", result));
    const Json& c = result["canvasLeftForFiles"];
    ASSERT_TRUE(c.is_object() && c.contains("afterBound")) << result.dump(2);
    // The seeded context's three web apps, two notes and one file.
    EXPECT_EQ(c["boxes"], 6);
    // Hidden in place while Files draws: no room taken, no box drawn.
    EXPECT_EQ(c["atListing"], (Json{{"left", true}, {"height", 0}, {"boxDrawn", false}}));
    // The hidden canvas is a stopgap until the listing is drawn; after that it must be out of the
    // page.
    EXPECT_EQ(c["goneAfterListing"], true);
    EXPECT_EQ(c["sameAfterReturn"], true);
    // Back before Files drew: the same canvas, shown, and Files gone.
    EXPECT_EQ(c["quickReturn"],
              (Json{{"leftSeen", true}, {"sameNode", true}, {"connected", true}, {"left", false}, {"files", false}}));
    // The late removal must not strike a canvas that is in use again: one page remains, and it is
    // not marked as left.
    EXPECT_EQ(c["afterBound"], (Json{{"pages", 1}, {"left", false}}));
    EXPECT_EQ(c["sameAfterQuickReturn"], true);
}

namespace {

// The far notes drawn for a view at (x, y): those reaching into it grown by
// a quarter on each side (0.3 apart, a sixth of the canvas each way).
Json far_notes_drawn(double x, double y) {
    // Repeats the layout of seed_far_notes with 400 notes; a change to its spacing, row length or
    // ids has to be made here as well.
    std::vector<std::string> ids;
    for (int g = 0; g < 400; ++g) {
        const double nx = (g % 20) * 0.3;
        const double ny = (g / 20) * 0.3;
        // A note counts when any part of it reaches into the grown view. From (0, 0) that takes
        // columns 0 to 4, the last at 1.2, and as many rows: 25 notes. From (3, 3) the range is
        // 2.75 to 4.25, which takes columns 9, ending at 2.87, to 14, at 4.2: 36 notes.
        if (nx < x + 1.25 && nx + 1.0 / 6 > x - 0.25 && ny < y + 1.25 && ny + 1.0 / 6 > y - 0.25) {
            ids.push_back(fmt::format("f0000000-0000-4000-8000-{:012d}", g));
        }
    }
    std::sort(ids.begin(), ids.end());
    return Json(ids);
}

}  // namespace

TEST_F(FrontendScenarios, ALargeCanvasDrawsItsViewFromTheNotesNearItBeforeTheRestComes) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json ids = seed_ids();
    ASSERT_NO_FATAL_FAILURE(seed_far_notes(app, ctx_charlie, 400, ids));
    const Json result = drive("canvasNearFirst", app, ids, m_home);
    expect_clean_pages(result);
    const Json& r = result["canvasNearFirst"];
    ASSERT_TRUE(r.is_object() && r.contains("movedIn")) << result.dump(2);
    const Json home = far_notes_drawn(0, 0);
    // Pins the helper itself, so that a mistake in it cannot quietly agree with an empty page.
    ASSERT_EQ(home.size(), 25u);
    // Each visit asks for the notes near the view first: the first one near
    // the view the stage gives, the next near the view last seen.
    const auto expect_home_part_first = [](const Json& asked) {
        // Two requests in this order: the notes near the view, then the whole. The assertion
        // leaves just this lambda, before the entries are read.
        ASSERT_EQ(asked.size(), 2u) << asked.dump();
        const Json& near = asked[0];
        ASSERT_TRUE(near.is_object()) << asked.dump();
        // The view from 0 to 1 grown by a quarter on each side. The size of a card goes along,
        // since a note whose corner lies outside can still reach in.
        const std::pair<const char*, double> box[] = {{"left", -0.25},  {"top", -0.25},     {"right", 1.25},
                                                      {"bottom", 1.25}, {"width", 1.0 / 6}, {"height", 1.0 / 6}};
        for (const auto& [key, value] : box) EXPECT_NEAR(near[key].get<double>(), value, 1e-9) << key;
        EXPECT_EQ(asked[1], "whole");
    };
    expect_home_part_first(r["first"]["asked"]);
    EXPECT_EQ(r["first"]["notes"], home);

    const Json& held = r["held"];
    expect_home_part_first(held["asked"]);
    // The number of items is known only from the whole answer; while that is held back the page
    // draws the near notes and gives no count.
    EXPECT_EQ(held["items"], Json(nullptr)) << "the rest was held back";
    EXPECT_EQ(held["notes"], home);

    const Json& released = r["released"];
    // All 400 notes are known now, yet the drawn ones stay the same 25, and as the same elements,
    // so focus or typed text in a card would not be lost to a redraw.
    EXPECT_EQ(released["items"], "400");
    EXPECT_TRUE(released["whole"].get<bool>());
    EXPECT_EQ(released["notes"], home);
    EXPECT_TRUE(released["same"].get<bool>()) << "a card drawn from the part was drawn again";

    EXPECT_EQ(r["movedWrite"], Json(nullptr));
    const Json& moved = r["moved"];
    // Here the part was fetched for one view and the view then turned out to be elsewhere: until
    // the whole answer comes, no note can be drawn there.
    EXPECT_FALSE(moved["whole"].get<bool>()) << moved.dump();
    EXPECT_EQ(moved["items"], Json(nullptr));
    EXPECT_EQ(moved["notes"], Json::array()) << "none of the part reaches the moved view";
    const Json& moved_in = r["movedIn"];
    EXPECT_TRUE(moved_in["whole"].get<bool>());
    // Once the rest is in, the cards around the view's new corner at (3, 3) appear without a
    // further move.
    EXPECT_EQ(moved_in["notes"], far_notes_drawn(3, 3));
    EXPECT_EQ(moved_in["notes"].size(), 36u);
}

TEST_F(FrontendScenarios, ANoteMadeWhileTheNotesAnswerIsOnItsWayIsDrawnOnceItIsReadAndKeepsWhatIsTyped) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "canvasNoteDuringNotesAnswer", result));
    const Json& n = result["canvasNoteDuringNotesAnswer"];
    ASSERT_TRUE(n.is_object() && n.contains("focused")) << result.dump(2);
    // The new note was made during this time as well; it waits for the answer like the others
    // instead of being drawn alone.
    EXPECT_EQ(n["whileHeld"], Json::array()) << "no note is drawn before the notes' answer is read";
    // The six seeded cards and the new note, once: it must not appear twice, from its own making
    // and again from the answer.
    EXPECT_EQ(n["after"], Json::array({"app", "app", "app", "file", "note", "note", "note"}));
    EXPECT_EQ(n["focused"], "the new note");
    // The text typed into the new note has reached its row, so reading the answer did not put back
    // the empty note it was made as.
    EXPECT_EQ(canvas_rows_made(app, "canvas_note", "content", ctx_alpha, {note_drag, note_markup}),
              R"([{"content":"typed while the notes came"}])");
}
