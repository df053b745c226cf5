// The main window's pages over the real application, in Debian's Chromium.

#include "scenario_fixture.hpp"

#include <algorithm>
#include <regex>
#include <string>

namespace {

using namespace frontend_scenarios;
using bc::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the browser goes through twelve scenarios on one application, and the blocks below
// each read their own part of its result. The scenarios share the database, so their order counts:
// the note made in `note` is the seventh box that `churn` finds. A scenario added or moved in the
// list can change the numbers in other blocks.
TEST_F(FrontendScenarios, PagesShowAndChangeWhatTheApplicationHolds) {
    AppProcess app(m_home / "app");
    Json result;
    // A fatal failure inside a helper ends that helper and not the test. The macro stops the test
    // here, so nothing below reads a result that was never filled.
    ASSERT_NO_FATAL_FAILURE(
        seeded_run(app, "contexts,canvas,drag,note,search,files,status,usage,appDrag,webApp,churn,about", result));

    {
        SCOPED_TRACE("contexts in the pool's order, with previews, texts shown literally");
        const Json& c = result["contexts"];
        ASSERT_TRUE(c["contexts"].is_array()) << result.dump(2);
        std::vector<std::string> ids, titles;
        // The ids and titles are gathered into lists, so that one comparison covers the order as
        // well as the content and a failure prints both lists whole.
        for (const auto& row : c["contexts"]) {
            ids.push_back(row["id"]);
            titles.push_back(row["title"]);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{ctx_charlie, ctx_alpha, ctx_hostile}));
        EXPECT_EQ(titles, (std::vector<std::string>{"Charlie", "Alpha workspace 🚀", hostile_title}));
        EXPECT_EQ(c["contexts"][1]["previews"], Json::array({app_mail, app_docs, app_long}));
        EXPECT_EQ(c["contexts"][1]["active"], true);
        EXPECT_EQ(c["contexts"][0]["active"], false);
        EXPECT_EQ(c["contexts"][2]["description"], hostile_note);
        EXPECT_EQ(c["contexts"][0]["previews"], Json::array());
        EXPECT_EQ(c["pwned"], nullptr);
        EXPECT_EQ(c["images"], 0);
        EXPECT_EQ(c["created"], 1);
        EXPECT_EQ(c["refused"], (Json{{"text", "A context needs a title of 1 to 255 characters, not only spaces."},
                                      {"elements", 0}}));
        // The three seeded contexts and the one made in the page; the refused title adds none. The
        // query below finds the same single new row in the database.
        EXPECT_EQ(c["afterRefusal"], 4);
        EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM context WHERE title = 'Made in the page' AND deleted = false"),
                  R"([{"n":1}])");
    }
    {
        SCOPED_TRACE("boxes where the geometry puts them");
        const Json& c = result["canvas"];
        // The canvas is measured in the page, since its size depends on the window. The expected
        // boxes are worked out from these two numbers, so the checks hold for other window sizes
        // too.
        const double w = c["canvas"]["width"];
        const double h = c["canvas"]["height"];
        EXPECT_GT(w, 100);
        // One expected card: the id under which the driver reports it, its kind, and where it has
        // to stand.
        struct Case {
            const char* id;
            const char* kind;
            Box box;
        };
        // Five of the six seeded boxes. The first two numbers are the card's position as a
        // fraction of the canvas, the same values that the drag checks below take as their start.
        // The apps differ in scale, as do the notes, so a scale that is ignored shows up as a
        // wrong width. The sixth box, `app_long`, is checked by its address further down.
        const Case cases[] = {
            {app_mail, "app", expected_box(0.5, 0.1, 482.6666666666667, 288, 1, w, h)},
            {app_docs, "app", expected_box(0.05, 0.6, 482.6666666666667, 288, 0.5, w, h)},
            {note_drag, "note", expected_box(0.25, 0.5, 240, 150, 1, w, h)},
            {note_markup, "note", expected_box(0.7, 0.2, 240, 150, 1.5, w, h)},
            {file_report, "file", expected_box(0.1, 0.3, 120, 75, 1, w, h)},
        };
        for (const auto& k : cases) {
            // Adds the card's id to the messages of the checks below, which are otherwise the same
            // for all five.
            SCOPED_TRACE(k.id);
            const Json& b = c["boxes"][k.id];
            ASSERT_TRUE(b.is_object()) << c.dump(2);
            EXPECT_EQ(b["kind"], k.kind);
            // Layout rounds to device pixels.
            EXPECT_NEAR(b["left"].get<double>(), k.box.left, 1.0);
            EXPECT_NEAR(b["top"].get<double>(), k.box.top, 1.0);
            EXPECT_NEAR(b["width"].get<double>(), k.box.width, 1.0);
            EXPECT_NEAR(b["height"].get<double>(), k.box.height, 1.0);
        }
        EXPECT_EQ(c["notes"][note_markup], hostile_note);
        EXPECT_EQ(c["urls"][app_long], long_url());
        // Six boxes of fixed parts (an app's with its live surface, its canvas
        // and its key field; the file's with its preview link) on the one
        // layer that pans: nothing from the texts became elements.
        EXPECT_EQ(c["elements"], 1 + 3 * (5 + 3) + 2 * 4 + 4);
        // The usage counters are the Diagnostics page's, not the cards'.
        EXPECT_EQ(c["usage"], Json::array());
        EXPECT_EQ(c["counters"], 0);
        EXPECT_EQ(c["pwned"], nullptr);
    }
    {
        SCOPED_TRACE("a dragged note moves in the database and on another page");
        // The start {0.25, 0.5} is the position from which the box of this note was computed
        // above; if the seeded position changes, both places must follow.
        expect_dropped(app, result["drag"], "canvas_note", note_drag, {0.25, 0.5}, {120, 80});
    }
    {
        SCOPED_TRACE("a note created and edited");
        const Json& n = result["note"];
        // The database gives the new note its id during the run, so it is taken from the driver's
        // result and not from a constant.
        const std::string id = n["id"];
        EXPECT_EQ(n["shown"], "first line");
        // Results of `sql` are compared as text, so the form matters: the keys stand in
        // alphabetical order, "c" before "content", whatever the order of the columns in the
        // query. The doubled braces are fmt's way to write a single one.
        EXPECT_EQ(sql(app, fmt::format("SELECT content, context_id::text AS c FROM canvas_note WHERE id = '{}'", id)),
                  fmt::format(R"([{{"c":"{}","content":"first line"}}])", ctx_alpha));
    }
    {
        SCOPED_TRACE("search hits with their marks, history in the context searched from");
        const Json& s = result["search"];
        // The list must have a first hit before index 0 is read; on an empty array that read would
        // be undefined.
        ASSERT_TRUE(s["hits"].is_array() && !s["hits"].empty()) << s.dump(2);
        EXPECT_EQ(s["hits"][0]["id"], ctx_alpha);
        EXPECT_EQ(s["hits"][0]["marks"], Json::array({"Alpha"}));
        EXPECT_EQ(s["hits"][0]["text"], "Alpha workspace 🚀");
        EXPECT_EQ(s["history"], Json::array({"alpha"}));
        EXPECT_EQ(s["opened"], std::string("#/canvas/") + ctx_alpha);
        // The row carries Charlie's id although the hit that was opened is Alpha: the history
        // belongs to the context in which the search was made, not to the one it led to.
        EXPECT_EQ(sql(app, "SELECT context_id::text AS c, query FROM search_query_history"),
                  fmt::format(R"([{{"c":"{}","query":"alpha"}}])", ctx_charlie));
    }
    {
        SCOPED_TRACE("file browser navigation, links and sort order across a reload");
        const Json& f = result["files"];
        EXPECT_EQ(f["where"], "Documents/Reports");
        EXPECT_EQ(f["links"], Json::array({"Quarterly → Home › Documents › Reports"}));
        EXPECT_EQ(f["sort"], "Sorted by modified, descending");
        EXPECT_EQ(f["trash"], Json::array({trash_entry}));
        EXPECT_FALSE(f["listing"].get<std::string>().empty());
        // The key names the folder from the home directory on, with "~" in place of the absolute
        // path. One row is expected, for the one folder that was sorted.
        EXPECT_EQ(
            sql(app,
                "SELECT folder_key, sort_column::text AS c, sort_direction::text AS d FROM file_browser_sort_preference"),
            R"([{"c":"modified","d":"desc","folder_key":"os:~/Documents/Reports"}])");
        // The page reported one link and one trash entry above. Both tables being empty now means
        // that the scenario also took them away again.
        EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM file_browser_link"), R"([{"n":0}])");
        EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM file_browser_trash_entry"), R"([{"n":0}])");
    }
    {
        SCOPED_TRACE("status");
        const Json& s = result["status"];
        // Rows a person reads, no JSON.
        EXPECT_EQ(s["locale"], "English") << s.dump();
        EXPECT_EQ(s["db-status"], "running") << s.dump();
        EXPECT_TRUE(s["data-folder"].get<std::string>().starts_with("/")) << s.dump();
        EXPECT_EQ(s["sync"], "off: not signed in") << s.dump();
        EXPECT_EQ(s["sync-read"], "not yet run") << s.dump();
        EXPECT_EQ(s["overlay"], "off");
        // `regex_match` has to match the whole text, so the trailing `.*` is what lets a suffix
        // follow the three numbers. Something in front of them, such as a "v", fails.
        EXPECT_TRUE(std::regex_match(s["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+.*)"))) << s.dump();
        EXPECT_TRUE(std::regex_match(s["probe"].get<std::string>(), std::regex(R"(.+, \d+ tables, opened in \d+ ms)")))
            << s.dump();
        // Goes over whatever rows the page reports, so a row added later is checked for raw JSON
        // too. Values that are not strings, such as the copied details read below, are passed
        // over.
        for (const auto& [key, value] : s.items()) {
            if (value.is_string()) {
                EXPECT_EQ(value.get<std::string>().find('{'), std::string::npos) << key;
            }
        }
        // "Copy details" puts the same rows on the clipboard as lines.
        EXPECT_EQ(s["snack"], "Details copied");
        // With `value` a missing text becomes the empty string, and the next check fails with a
        // message instead of an exception.
        const std::string copied = s["copied"].value("text", "");
        EXPECT_TRUE(copied.starts_with("Brindlecourt diagnostics\n")) << copied;
        // The line breaks on both sides make this a whole line; "Database: running" as a part of a
        // longer line would not do. The header checked before guarantees that a line break can
        // stand in front.
        EXPECT_NE(copied.find("\nDatabase: running\n"), std::string::npos) << copied;
        EXPECT_NE(copied.find("\nData folder: " + s["data-folder"].get<std::string>() + "\n"), std::string::npos)
            << copied;
    }
    {
        SCOPED_TRACE("the about page and its way back");
        const Json& a = result["about"];
        EXPECT_EQ(a["heading"], "About") << a.dump();
        EXPECT_EQ(a["text"],
                  "Brindlecourt is a desktop workspace: contexts with a canvas of web apps, notes and files, "
                  "a browser, messenger apps, an AI agent, search, file browsing and sync.");
        EXPECT_EQ(a["back"], "index.html");
        // Both pages must name the same version; its form was checked in the status block.
        EXPECT_EQ(a["version"], result["status"]["version"]) << a.dump();
        // Plain strings in the braces make a JSON array, so the order of the five headings is
        // compared as well.
        EXPECT_EQ(a["engines"], (Json{"Version", "Chromium (web apps)", "Chromium (the application window)",
                                      "PostgreSQL", "rclone (cloud file sync)"}))
            << a.dump();
        // What the bundles hold, each with its licence.
        std::vector<std::string> names;
        // The name is what stands before the first blank. An entry without a blank is taken whole,
        // because `find` then returns `npos` and `substr` goes to the end.
        for (const auto& l : a["licences"])
            names.push_back(l.get<std::string>().substr(0, l.get<std::string>().find(' ')));
        // A selection that has to be present. The list may hold more entries, and their order does
        // not matter.
        for (const char* shipped : {"preact", "@preact/signals", "pdfjs-dist", "rclone", "nlohmann/json"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), shipped), names.end()) << shipped << " in " << a.dump();
        }
        EXPECT_GE(a["texts"].get<int>(), 8) << a.dump();
        EXPECT_EQ(a["nav"], 0);
        EXPECT_EQ(a["backAt"], "index.html");
    }
    {
        SCOPED_TRACE("after 1,000 pool events and 50 view switches");
        const Json& c = result["churn"];
        EXPECT_EQ(c["boxes"], 7);  // the six seeded and the note made above
        // The two counts are compared with each other and not with a number, so new listeners in
        // the page are fine as long as switching views does not pile them up.
        EXPECT_EQ(c["listenersAtEnd"], c["listenersAtStart"]);
    }
    {
        SCOPED_TRACE("usage marks on the Diagnostics page, asked again when an open is recorded");
        const Json& u = result["usage"];
        // The expected state of one mark: its text, and not stale.
        auto mark = [](const char* text) { return Json{{"mark", text}, {"stale", false}}; };
        EXPECT_EQ(u["before"],
                  (Json{{app_mail, mark("calls: 1")}, {app_docs, mark("calls: 0")}, {app_long, mark("calls: 0")}}));
        EXPECT_EQ(u["recorded"], "ok");
        // Between the two readings only the mark of `app_docs` goes up, from 0 to 1. The other two
        // are compared as well, so an open that is counted for the wrong app fails. The query
        // below finds the one event behind the new number.
        EXPECT_EQ(u["after"],
                  (Json{{app_mail, mark("calls: 1")}, {app_docs, mark("calls: 1")}, {app_long, mark("calls: 0")}}));
        EXPECT_EQ(sql(app, fmt::format("SELECT count(*) AS n FROM usage_event WHERE entity_id = '{}'", app_docs)),
                  R"([{"n":1}])");
    }
    {
        SCOPED_TRACE("a dragged app: one rect update on the drop, the row moved");
        const Json& d = result["appDrag"];
        // If another card lay over the handle, the drag would have taken hold of that one, and the
        // checks below would fail for a misleading reason.
        ASSERT_EQ(d["onTop"], true) << "the handle was under another box";
        // The list is compared whole, so a second write, for example one sent while the pointer
        // was still moving, fails the test.
        EXPECT_EQ(d["writes"], Json::parse(R"([{"name":"canvasApp.updateRect","reply":{"ok":null}}])")) << d.dump();
        expect_dropped(app, d, "canvas_app", app_docs, {0.05, 0.6}, {100, 50});
    }
    {
        SCOPED_TRACE("a web app opened as a tab at its rectangle, hidden when the view leaves");
        const Json& w = result["webApp"];
        EXPECT_EQ(w["title"], "Mail");
        EXPECT_EQ(w["link"], "https://mail.example/");
        EXPECT_EQ(w["error"], nullptr);
        // The view lists the tab's loading state as the tab core sends it, in words.
        bool nav_state = false;
        // An event is a pair of its name and the text shown for it. The flag records that at least
        // one navigation state was among them; without it an empty list would pass the checks on
        // the texts.
        for (const auto& line : w["events"]) {
            const std::string text = line[1];
            nav_state = nav_state || line[0] == "nav-state-event";
            EXPECT_TRUE(text.find('{') == std::string::npos && text.find("\"id\"") == std::string::npos &&
                        text.find("-event") == std::string::npos)
                << text;
        }
        EXPECT_TRUE(nav_state) << w["events"].dump();
        // Collects the tab commands in the order in which they were sent, since the checks below
        // are about their order.
        std::vector<std::string> order;
        Json last_rect;
        for (const auto& f : w["tabs"]) {
            order.push_back(f["cmd"]);
            EXPECT_EQ(f["args"]["id"], app_mail) << f.dump();
            EXPECT_FALSE(f["reply"].contains("err")) << f.dump();
            // Overwritten by later ones, so after the loop it holds the last rectangle that was
            // set. The ones before it may differ while the view is still being laid out.
            if (f["cmd"] == "set_browser_rect") last_rect = f["args"];
        }
        // Must come before the iterator arithmetic below, which needs three commands to be there.
        // How many rectangles are set between the opening and the hiding is left open.
        ASSERT_GE(order.size(), 5u) << w.dump(2);
        EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 3)),
                  (std::vector<std::string>{"create_browser_tab", "open_browser_tab", "set_browser_rect"}));
        // The view ends with hiding the tab and not with closing it, which is why the link can
        // still be read at the end of this block.
        EXPECT_EQ(order.back(), "hide_browser_tab");
        const Json& created = w["tabs"][0]["args"];
        EXPECT_EQ(created["url"], "https://mail.example/");
        EXPECT_EQ(created["contextId"], ctx_alpha);
        // The tab ends where the frame stands once the link line above it is drawn.
        const Json& frame = w["frame"];
        // The frame's numbers are compared exactly, with no tolerance, as the tab has to cover the
        // frame in the page.
        EXPECT_EQ(last_rect, (Json{{"id", app_mail},
                                   {"x", frame["x"]},
                                   {"y", frame["y"]},
                                   {"width", frame["width"]},
                                   {"height", frame["height"]}}));
        EXPECT_EQ(w["linkAfter"], "https://mail.example/") << "hidden, not closed";
    }
}

// One context is made, renamed, coloured, switched to, archived, restored and deleted in a single
// run. The page's answers come from along the way, while the queries at the end see the final
// state.
TEST_F(FrontendScenarios, ContextsAreMadeChangedSwitchedArchivedAndDeletedFromTheSidebar) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "sidebar", result));
    const Json& s = result["sidebar"];
    // Asserted before `made` becomes a std::string, because the conversion throws when the value
    // is null.
    ASSERT_TRUE(s.is_object() && s["made"].is_string()) << result.dump(2);
    const std::string made = s["made"];
    EXPECT_EQ(s["refusedRename"], "A context needs a title of 1 to 255 characters, not only spaces.");
    EXPECT_EQ(s["renameFits"], true);
    // The browser reports colours in decimal: 78, 154 and 106 are hexadecimal 4E, 9A and 6A, so
    // this is #4E9A6A.
    EXPECT_EQ(s["swatch"], "rgb(78, 154, 106)");
    EXPECT_EQ(s["codesShown"], Json::array());
    EXPECT_EQ(s["wasActive"], ctx_alpha);
    // The call names the context that is left as well as the one entered. The first is what the
    // stamp of `last_visit_at`, queried at the end, depends on.
    EXPECT_EQ(s["switched"], (Json{{{"name", "context.switchActive"},
                                    {"args", {{"fromContextId", ctx_alpha}, {"toContextId", made}}}}}));
    EXPECT_EQ(s["hash"], "#/canvas/" + made);
    EXPECT_EQ(s["canvasTitle"], "Garden plans");
    EXPECT_EQ(s["hint"],
              "This canvas is empty. Add a web app by its address, a note with “New note” or a file with “Add file”.");
    EXPECT_EQ(s["activeMarks"], Json::array({made}));
    EXPECT_EQ(s["restoreLabel"], "Restore from archive");
    EXPECT_EQ(s["asked"], "Delete “Garden plans” with everything on its canvas? This cannot be undone.");
    // A cancelled question keeps the context; the deletion follows only afterwards, and the three
    // seeded contexts are then left.
    EXPECT_EQ(s["keptAfterCancel"], 1);
    EXPECT_EQ(s["afterDelete"], (Json{{"hash", "#/"}, {"dialogOpen", false}, {"count", 3}}));
    // Every step went to the database: the rename and colour stood until the
    // row was removed, the switch stamped the context left behind.
    EXPECT_EQ(sql(app, fmt::format("SELECT count(*) AS n FROM context WHERE id = '{}' AND deleted = false", made)),
              R"([{"n":0}])");
    // The database compares the stamp with its own clock and answers with a boolean, so the
    // expected text does not contain a time.
    EXPECT_EQ(
        sql(app,
            fmt::format("SELECT last_visit_at > now() - interval '5 minutes' AS stamped FROM context WHERE id = '{}'",
                        ctx_alpha)),
        R"([{"stamped":true}])");
}

// Refused addresses come first and a good one after them, so the checks also show that an error is
// cleared and the field emptied once an address is accepted.
TEST_F(FrontendScenarios, AWebAppAddedByItsAddressAndANoteLandInFreeSpace) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    // One address for each way to be refused: another scheme, no address at all, and nothing
    // typed. The refusals below stand in the same order, and the empty one has a sentence of its
    // own because there is nothing to quote.
    seed["badAddresses"] = Json::array({"ftp://files.example/x", "not an address", ""});
    seed["goodAddress"] = "https://garden.example/plan?week=2";
    Json result = drive("canvasAdd", app, seed, m_home);
    expect_clean_pages(result);
    const Json& a = result["canvasAdd"];
    ASSERT_TRUE(a.is_object() && a["app"].is_string() && a["note"].is_string()) << result.dump(2);
    EXPECT_EQ(a["refused"],
              Json::array(
                  {"A “ftp:” address is not a web address: type one such as example.com or https://example.com/app.",
                   "“not an address” is not a web address: type one such as example.com or https://example.com/app.",
                   "Type the web app's address, such as example.com or https://example.com/app."}));
    EXPECT_EQ(a["errorHidden"], true);
    EXPECT_EQ(a["addressLeft"], "");
    EXPECT_EQ(a["url"], "https://garden.example/plan?week=2");
    EXPECT_EQ(a["overlaps"], Json::array());
    // The card's name is the host of the address, while the stored address keeps its path and
    // query.
    EXPECT_EQ(sql(app, fmt::format("SELECT name, url, context_id::text AS c FROM canvas_app WHERE id = '{}'",
                                   a["app"].get<std::string>())),
              fmt::format(R"([{{"c":"{}","name":"garden.example","url":"https://garden.example/plan?week=2"}}])",
                          ctx_alpha));
    // The context is part of the condition, so a note that was saved into another context gives 0.
    EXPECT_EQ(sql(app, fmt::format("SELECT count(*) AS n FROM canvas_note WHERE id = '{}' AND context_id = '{}'",
                                   a["note"].get<std::string>(), ctx_alpha)),
              R"([{"n":1}])");
}

// The card shows a picture of the page, so the checks go both ways: what is done on the card must
// arrive in the page at the right spot, and what the page does must show in the card's pixels.
TEST_F(FrontendScenarios, AWebAppCardDrawsItsPageLiveAndPassesInputAndItsSizeOn) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveTab", result, live_seed()));
    const Json& l = result["liveTab"];
    ASSERT_TRUE(l.is_object() && l["id"].is_string()) << result.dump(2);
    EXPECT_EQ(l["state"], "streaming");
    // The page lays out at the card's surface, and a click lands on the page
    // where it was made on the card.
    EXPECT_EQ(l["widthBefore"], std::to_string(l["surfaceWidthBefore"].get<int>())) << l.dump();
    ASSERT_TRUE(l["afterClick"].is_array()) << l.dump();
    // Index 0 is the red part of a pixel read from the card; a low value means that the page's red
    // has gone.
    EXPECT_LT(l["afterClick"][0].get<int>(), 60) << "green after the click: " << l.dump();
    // Turns a text such as "120,80" into a pair of numbers. A part that cannot be read stays 0.
    const auto at = [](const Json& text) {
        int x = 0, y = 0;
        std::sscanf(text.get<std::string>().c_str(), "%d,%d", &x, &y);
        return std::pair{x, y};
    };
    ASSERT_TRUE(l["click"].is_string()) << l.dump();
    // One pixel of tolerance, as card coordinates are scaled and rounded on their way to the page.
    EXPECT_NEAR(at(l["click"]).first, at(l["clickExpected"]).first, 1) << l.dump();
    EXPECT_NEAR(at(l["click"]).second, at(l["clickExpected"]).second, 1) << l.dump();
    // The text mixes Latin letters, Cyrillic letters and a digit, so input has to arrive as text
    // and not just as the keys of one layout.
    EXPECT_EQ(l["typed"], "hi Брно 1");
    // Zoomed in, the card is larger and so is the page's viewport.
    EXPECT_GT(l["surfaceWidthAfter"].get<int>(), l["surfaceWidthBefore"].get<int>()) << l.dump();
    EXPECT_EQ(l["widthAfter"], std::to_string(l["surfaceWidthAfter"].get<int>())) << l.dump();
    // Zoomed out as its tab opened again: the page ends at the card's new size, not the one it opened at.
    const Json& z = l["zoomedWhileOpening"];
    ASSERT_TRUE(z.is_object() && z["surface"].is_string()) << l.dump();
    // This keeps the next check meaningful: if the card had the same width as before, a page that
    // stayed at its old size would pass as well.
    EXPECT_NE(z["surface"], std::to_string(l["surfaceWidthAfter"].get<int>())) << l.dump();
    EXPECT_EQ(z["page"], z["surface"]) << l.dump();
    // Pressed at the middle, three quarters down, just after a zoom-out: there in the page as it then was.
    const Json& p = l["pressAfterZoom"];
    // Both sizes must be above zero, as they are divisors in the two checks below.
    ASSERT_TRUE(p.contains("click") && p["size"][0].get<double>() > 0 && p["size"][1].get<double>() > 0) << l.dump();
    // Compared as a share of the page's own size, because that size depends on the zoom at the
    // moment of the press. With a page 400 wide, 0.03 allows a click from 188 to 212.
    EXPECT_NEAR(p["click"][0].get<double>() / p["size"][0].get<double>(), 0.5, 0.03) << l.dump();
    EXPECT_NEAR(p["click"][1].get<double>() / p["size"][1].get<double>(), 0.75, 0.03) << l.dump();
}

// The first address is kept, and the later ones are expected in terms of it. The port differs from
// run to run, so only the part in front of it can be checked as fixed text.
TEST_F(FrontendScenarios, AWebAppsOwnViewStreamsItsPageAndGoesBackForwardAndReloads) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveView", result, live_seed()));
    const Json& v = result["liveView"];
    ASSERT_TRUE(v.is_object() && v["first"].is_string()) << result.dump(2);
    const std::string first = v["first"];
    EXPECT_TRUE(first.starts_with("http://127.0.0.1:")) << first;
    // The page lays out at the view's size.
    EXPECT_EQ(v["pageWidth"], std::to_string(v["viewWidth"].get<int>())) << v.dump();
    // A link followed in the page changes the address; back returns to it,
    // after which forward is offered; reload loads the page again.
    EXPECT_EQ(v["followed"], first + "?next");
    EXPECT_EQ(v["back"], first);
    EXPECT_EQ(v["forwardEnabled"], true);
    EXPECT_EQ(v["reloaded"], true);
}

// The page's colour tells in which state it is: red when freshly loaded, blue after the scenario
// has turned it. A frame that was kept is therefore blue, and a page that was loaded again is red.
TEST_F(FrontendScenarios, ASuspendedCardShowsItsLastFrameGreyedAndAClickResumesIt) {
    AppProcess app(m_home / "app");
    // Set before `seeded_run` starts the process, since a process takes its environment when it is
    // launched.
    app.env = {{"CEF_LIVE_TAB_LIMIT", "1"}};
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "liveSuspend", result, live_seed()));
    const Json& l = result["liveSuspend"];
    ASSERT_TRUE(l.is_object() && l["shown"].is_object()) << result.dump(2);
    EXPECT_EQ(l["suspendedInCore"], true);
    EXPECT_EQ(l["shown"]["note"], "Suspended");
    // Searched for within the filter text, so other filter functions may stand beside the grey
    // one.
    EXPECT_NE(l["shown"]["filter"].get<std::string>().find("grayscale(1)"), std::string::npos) << l.dump();
    // The last frame stays drawn: the blue the page had turned.
    ASSERT_TRUE(l["lastFrame"].is_array()) << l.dump();
    // Much blue and little red. Looking at both channels rules out white, which is high in all of
    // them, and black, which is low in all.
    EXPECT_GT(l["lastFrame"][2].get<int>(), 195) << l.dump();
    EXPECT_LT(l["lastFrame"][0].get<int>(), 60) << l.dump();
    // Resumed, the page loads anew and streams: red again.
    ASSERT_TRUE(l["resumed"].is_array()) << l.dump();
    // Red and no longer blue: what the page had turned into before the suspension is lost with the
    // reload.
    EXPECT_GT(l["resumed"][0].get<int>(), 195) << l.dump();
    EXPECT_EQ(l["noteAfter"], 0);
}

TEST_F(FrontendScenarios, CardsAreResizedByTheirGripAndTheViewZoomsAndPans) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "canvasView", result));
    const Json& v = result["canvasView"];
    ASSERT_TRUE(v.is_object() && v.contains("afterReload")) << result.dump(2);
    // As with the dragged app, the grip must be the topmost element at its corner, or the pointer
    // would have moved something else.
    ASSERT_EQ(v["gripOnTop"], true) << "the note's corner was under another box";
    const double w = v["canvas"]["width"];
    const double h = v["canvas"]["height"];
    {
        SCOPED_TRACE("resized: wider by the pointer's offset, proportions kept, the scale written");
        const Json& r = v["resized"];
        const double before = r["before"]["width"];
        // The width follows the pointer's 60 pixels and the height follows by proportion. The
        // stored scale is the ratio of the widths: a note that was 240 wide ends at 300, which is
        // 300 / 240 = 1.25.
        EXPECT_NEAR(r["after"]["width"].get<double>(), before + 60, 1.0) << r.dump();
        EXPECT_NEAR(r["after"]["height"].get<double>() / r["after"]["width"].get<double>(),
                    r["before"]["height"].get<double>() / before, 0.01);
        EXPECT_EQ(r["after"]["left"], r["before"]["left"]);
        auto rows = bc::json::parse(
            sql(app, fmt::format("SELECT scale, position_x FROM canvas_note WHERE id = '{}'", note_drag)));
        // The parse result is tested before it is dereferenced, and a single row is required
        // before index 0 is read.
        ASSERT_TRUE(rows && rows->size() == 1u);
        EXPECT_NEAR((*rows)[0]["scale"].get<double>(), (before + 60) / before, 0.01);
        // The left edge stayed in place on the page, so the stored position has to be the seeded
        // one, unchanged.
        EXPECT_EQ((*rows)[0]["position_x"], 0.25);
    }
    {
        SCOPED_TRACE("zoomed in about the middle, then panned by the drag; the stage row holds it");
        EXPECT_NEAR(v["zoom"]["after"]["width"].get<double>(), v["zoom"]["before"]["width"].get<double>() * 1.25, 1.0);
        EXPECT_EQ(v["pan"], (Json{{"left", -100}, {"top", -50}}));
        auto rows = bc::json::parse(
            sql(app, fmt::format("SELECT relative_x, relative_y, scale FROM stage WHERE id = '{}'", ctx_alpha)));
        ASSERT_TRUE(rows && rows->size() == 1u) << sql(app, "SELECT * FROM stage");
        EXPECT_NEAR((*rows)[0]["scale"].get<double>(), 1.25, 1e-9);
        // A zoom of 1.25 about the middle leaves 1 / 1.25 = 0.8 of the canvas in view, so 0.1 is
        // hidden on each side. The drag by -100 pixels then shifts the view by 100 / (1.25 × w):
        // with w = 1000 that is 0.08, and `relative_x` becomes 0.18. The vertical value works the
        // same way with 50 and h.
        EXPECT_NEAR((*rows)[0]["relative_x"].get<double>(), 0.1 + 100 / (1.25 * w), 1e-6);
        EXPECT_NEAR((*rows)[0]["relative_y"].get<double>(), 0.1 + 50 / (1.25 * h), 1e-6);
        // Differences and not positions: after the reload the box stands where it stood, at the
        // same width.
        EXPECT_EQ(v["afterReload"], (Json{{"left", 0}, {"top", 0}, {"width", 0}}));
    }
}

// The search opens over the canvas and leaves the address underneath unchanged, so closing it
// returns to the same view.
TEST_F(FrontendScenarios, ControlKSearchesOverAnyPageWithHitsNamedByKind) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    // "drag" finds the seeded note and "docs" a web app, which gives two kinds of hit to name.
    seed["overlayQueries"] = Json::array({"drag", "docs"});
    Json result = drive("overlay", app, seed, m_home);
    expect_clean_pages(result);
    const Json& o = result["overlay"];
    ASSERT_TRUE(o.is_object() && o.contains("opened")) << result.dump(2);
    EXPECT_EQ(o["kinds"]["drag"], Json::parse(R"([["Note","drag me"]])"));
    ASSERT_TRUE(o["kinds"]["docs"].is_array() && !o["kinds"]["docs"].empty()) << o.dump(2);
    EXPECT_EQ(o["kinds"]["docs"][0][0], "Web app") << o["kinds"].dump();
    EXPECT_EQ(o["rawKinds"], 0);
    EXPECT_EQ(o["scope"], "Searching from “Alpha workspace 🚀”");
    EXPECT_EQ(o["underneath"], std::string("#/canvas/") + ctx_alpha);
    // Two queries were typed and one is kept, "docs". The table holds the same single row, under
    // the context from which the search was opened.
    EXPECT_EQ(o["history"], Json::array({"docs"}));
    EXPECT_EQ(o["opened"], std::string("#/canvas/") + ctx_alpha);
    EXPECT_EQ(o["reopenedAtOnce"], Json::array({true, true}));
    EXPECT_EQ(sql(app, "SELECT context_id::text AS c, query FROM search_query_history"),
              fmt::format(R"([{{"c":"{}","query":"docs"}}])", ctx_alpha));
}

// The text is typed and the window closed before the usual saving has been seen, so the check can
// only look into the database: there is no page left to ask.
TEST_F(FrontendScenarios, ANoteBeingTypedWhenItsWindowClosesIsSaved) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["closeText"] = "typed as the window closed";
    Json result = drive("closeFlush", app, seed, m_home);
    expect_clean_pages(result);
    const std::string query = fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", note_drag);
    std::string content;
    // The write may land shortly after the driver has finished, so the row is read again every 100
    // ms, up to 50 times, about five seconds. The loop ends early once the text is there, and the
    // comparison after it decides.
    for (int i = 0; i < 50 && content != R"([{"content":"typed as the window closed"}])"; ++i) {
        content = sql(app, query);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(content, R"([{"content":"typed as the window closed"}])");
}

TEST_F(FrontendScenarios, SignInRunsTheRealSignInAndShowsWhatItAnswers) {
    AppProcess app(m_home / "app");
    // A provider that is not there: the sign-in's own refusal reaches the page.
    app.env = {{"BRINDLECOURT_AUTH_ISSUER_URL", "https://127.0.0.1:9"}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    Json result = drive("signIn", app, seed_ids(), m_home);
    expect_clean_pages(result);
    const Json& s = result["signIn"];
    ASSERT_TRUE(s.is_object() && s.contains("shown")) << result.dump(2);
    EXPECT_EQ(s["before"], (Json{{"button", "Sign in"}, {"sync", "Sync off while signed out"}, {"state", "off"}}));
    // The same command is sent to the core directly, past the page. Its raw refusal is thereby
    // known to be the real one, and the page's friendlier sentence can be told apart from it.
    auto direct = bc::json::parse(app.invoke("auth_start_login", "{}"));
    ASSERT_TRUE(direct && direct->contains("err")) << app.log();
    // Only the beginning is compared, since what follows is the reason given for the failed
    // connection and can differ between systems.
    EXPECT_TRUE((*direct)["err"].get<std::string>().starts_with(
        "failed to discover OIDC provider: failed to reach https://127.0.0.1:9"))
        << direct->dump();
    // The page says the core's refusal in a person's words.
    EXPECT_EQ(s["shown"], "The sign-in service cannot be reached. Check the internet connection, then try again.");
    EXPECT_EQ(s["after"], "Sign in");
}

// The folder lies beside the application's own directory, not in it, and holds one entry of each
// kind that has an icon of its own: files, a folder and a link.
TEST_F(FrontendScenarios, AFolderIsListedWithIconsAndSizesAndNoEmptyPathIsAsked) {
    const fs::path folder = m_home / "listed";
    fs::create_directories(folder / "inner");
    // 1500 / 1024 is about 1.46, shown as "1.5 KB"; the 3 MiB of the next file are shown as "3.0
    // MB".
    std::ofstream(folder / "a.txt") << std::string(1500, 'a');
    std::ofstream(folder / "big.bin") << std::string(3 * 1024 * 1024, 'b');
    fs::create_symlink(folder / "a.txt", folder / "ln");
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["listedFolder"] = folder.string();
    Json result = drive("filesListing", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["filesListing"];
    ASSERT_TRUE(f.is_object() && f.contains("tree")) << result.dump(2);
    EXPECT_EQ(f["prompt"], "This folder is empty. Copy or move something here, or make a new folder.");
    EXPECT_EQ(f["emptyAsks"], Json::array());
    // Each row is the kind, the icon, the name and the size; a folder and a link have an empty
    // size. The two raw strings are joined by the compiler into one JSON text.
    EXPECT_EQ(f["listing"], Json::parse(R"([["file","📄","a.txt","1.5 KB"],["file","📄","big.bin","3.0 MB"],)"
                                        R"(["folder","📁","inner",""],["link","🔗","ln",""]])"));
    // The tree takes the folder alone; the link is left out, as are the files.
    EXPECT_EQ(f["tree"], Json::parse(R"([["folder","📁","inner",""]])"));
}

// Three jobs in a row: a copy that completes, a copy that is cancelled, and a third that fails
// because the first one has already taken its destination.
TEST_F(FrontendScenarios, CopyJobsShowTheirProgressAndCanBeCancelled) {
    // In the application's home: the destinations are chosen in Home's tree.
    const fs::path home = m_home / "app" / "home";
    const fs::path source = home / "source";
    const fs::path many = home / "many";
    fs::create_directories(source);
    fs::create_directories(many);
    fs::create_directories(home / "copies");
    fs::create_directories(home / "many-copies");
    for (int i = 0; i < 40; ++i) std::ofstream(source / fmt::format("part{}.bin", i)) << std::string(1024 * 1024, 'p');
    for (int i = 0; i < 6000; ++i) std::ofstream(many / fmt::format("small{}.txt", i)) << std::string(4096, 's');
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    // The driver opens `folder`, picks `name` in it and chooses `into` as the destination, so the
    // copy ends up at `into`/`name`.
    seed["copy"] = {{"folder", home.string()}, {"name", "source"}, {"into", (home / "copies").string()}};
    seed["cancel"] = {{"folder", home.string()}, {"name", "many"}, {"into", (home / "many-copies").string()}};
    Json result = drive("copyJobs", app, seed, m_home);
    expect_clean_pages(result);
    const Json& c = result["copyJobs"];
    ASSERT_TRUE(c.is_object() && c.contains("third")) << result.dump(2);
    const double total = 40.0 * 1024 * 1024;
    EXPECT_EQ(c["first"], (Json{{"status", "completed"},
                                {"value", total},
                                {"max", total},
                                {"indeterminate", false},
                                {"text", "Copied · 40 MB of 40 MB"},
                                {"error", nullptr}}));
    // As with the moves, the last status is fixed and the number of steps before it is not.
    EXPECT_EQ(c["statuses"].back(), "completed") << c["statuses"].dump();
    EXPECT_EQ(fs::file_size(home / "copies" / "source" / "part39.bin"), 1024u * 1024u);
    EXPECT_EQ(c["second"]["status"], "cancelled") << c["second"].dump();
    EXPECT_EQ(c["cancelGone"], 0);
    // Not even a part of the cancelled folder may be left at its destination.
    EXPECT_FALSE(fs::exists(home / "many-copies" / "many"));
    EXPECT_EQ(c["jobName"], "Copy source → Home › copies › source");
    EXPECT_EQ(c["third"]["status"], "failed") << c["third"].dump();
    // The name is taken by the first copy, checked above, so this one depends on that job having
    // completed.
    EXPECT_EQ(c["third"]["error"], "There is already an item named “source” in Home › copies.");
    // The words stand for the core's own refusal.
    EXPECT_EQ(c["thirdCore"], (Json{{"status", "failed"},
                                    {"error", fmt::format("copy destination already exists: \"{}\"",
                                                          (home / "copies" / "source").string())}}));
}

TEST_F(FrontendScenarios, PickedCardsBecomeAGroupAndASplitScreen) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    // The order matters: the first of the pair becomes the left side of the split and the second
    // the right, as the query at the end shows.
    seed["pair"] = Json::array({app_mail, app_docs});
    Json result = drive("groupSplit", app, seed, m_home);
    expect_clean_pages(result);
    const Json& g = result["groupSplit"];
    ASSERT_TRUE(g.is_object() && g.contains("split")) << result.dump(2);
    EXPECT_EQ(g["enabled"], true);
    EXPECT_EQ(g["afterGroup"], true) << "the picked cards are let go after the group is made";
    EXPECT_EQ(g["split"], Json::array({"Mail | Docs"}));
    // Apps without a group have no partner in the join and drop out, so with nothing grouped the
    // count would be 0 and the colour null.
    EXPECT_EQ(sql(app,
                  fmt::format("SELECT count(DISTINCT a.group_id) AS groups, min(g.color) AS color FROM canvas_app a "
                              "JOIN canvas_group g ON g.id = a.group_id WHERE a.id IN ('{}', '{}')",
                              app_mail, app_docs)),
              R"([{"color":"#4E9A6A","groups":1}])");
    // There is no condition on the rows, so the comparison also fails when more than one split was
    // stored.
    EXPECT_EQ(
        sql(app,
            fmt::format(
                "SELECT left_app_id::text AS l, right_app_id::text AS r, context_id::text AS c FROM canvas_split")),
        fmt::format(R"([{{"c":"{}","l":"{}","r":"{}"}}])", ctx_alpha, app_mail, app_docs));
}

// Three things are measured in one run: the contrast in both colour schemes, the layout in a small
// window, and what the keyboard reaches. The driver returns lists of what fell short, and these
// must be empty.
TEST_F(FrontendScenarios, BothSchemesAreReadableReachableByKeyboardAndWholeAtTheSmallestWindow) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "schemes", result));
    const Json& s = result["schemes"];
    ASSERT_TRUE(s.is_object() && s.contains("light") && s.contains("dark") && s.contains("small")) << result.dump(2);
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(s[scheme]["low"], Json::array()) << s[scheme].dump(2);
        // An empty list of low contrasts proves something only if texts were looked at, so more
        // than a hundred must have been checked.
        EXPECT_GT(s[scheme]["checked"].get<int>(), 100);
    }
    // The schemes differ: a light page and a dark one.
    for (const auto& b : s["light"]["backgrounds"]) EXPECT_GT(b.get<double>(), 0.8);
    // The values are brightnesses from 0 to 1; the light scheme has to stay above 0.8 and the dark
    // one below 0.05, so the two can never pass with the same colours.
    for (const auto& b : s["dark"]["backgrounds"]) EXPECT_LT(b.get<double>(), 0.05);
    for (const auto& [view, codes] : s["codes"].items()) EXPECT_EQ(codes, Json::array()) << view;
    // Both widths are put in from the result itself, so this comparison fixes the other three
    // values and the set of keys. The canvas width gets its real bound in the next check, and the
    // sidebar's is left open.
    EXPECT_EQ(s["small"], (Json{{"overflowX", 0},
                                {"sidebarWidth", s["small"]["sidebarWidth"]},
                                {"canvasLeft", true},
                                {"canvasRight", true},
                                {"canvasWidth", s["small"]["canvasWidth"]}}));
    EXPECT_GT(s["small"]["canvasWidth"].get<int>(), 600);
    EXPECT_EQ(s["keyboardMissing"], Json::array());
    EXPECT_EQ(s["enterOpened"], std::string("#/canvas/") + ctx_charlie);
}

// `seed` is not called here, unlike in the tests above, because the point is an application that
// holds no context yet.
TEST_F(FrontendScenarios, AFirstStartSaysWhatAContextIsAndMakesOne) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    Json result = drive("firstStart", app, seed_ids(), m_home);
    expect_clean_pages(result);
    const Json& f = result["firstStart"];
    EXPECT_EQ(f["line"],
              "A context is a workspace for one project or topic: a canvas with its web apps, notes and files.");
    EXPECT_EQ(f["offer"], "Make your first context");
    EXPECT_EQ(f["title"], "My first context");
    EXPECT_EQ(f["hint"],
              "This canvas is empty. Add a web app by its address, a note with “New note” or a file with “Add file”.");
    ASSERT_TRUE(f.is_object() && f["active"].is_string()) << result.dump(2);
    // The id comes from the page, and the application's state row has to name the same context as
    // active.
    const std::string id = f["active"];
    EXPECT_EQ(f["hash"], "#/canvas/" + id);
    EXPECT_EQ(sql(app, "SELECT active_context_id::text AS a FROM app_state"), fmt::format(R"([{{"a":"{}"}}])", id));
}

// Scenarios that end the process, each on an instance of its own (the second
// reuses the first one's folders, so it also sees what the first wrote at exit).
TEST_F(FrontendScenarios, QuitAndSigintEndTheProcessAfterThePageWroteItsPendingNote) {
    {
        // The inner block ends this process object before a second one is started on the same
        // folders.
        AppProcess app(m_home / "app");
        Json result;
        ASSERT_NO_FATAL_FAILURE(seeded_run(app, "quit", result));
        EXPECT_EQ(result["quit"]["stillUp"], true) << result.dump(2);
        EXPECT_EQ(result["quit"]["dialogs"], Json::array({"confirm", "confirm"}));
        EXPECT_EQ(result["quit"]["banner"], "Reconnecting…");
        // The exit code is an optional: the process has to end within 30 seconds and with 0. An
        // empty optional does not equal 0, so a process that gives no code in time fails here too.
        EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    }
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    // Read through a new process on the same data, so the note must have reached the disk before
    // the first one ended.
    EXPECT_EQ(sql(app, fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", note_drag)),
              R"([{"content":"written at exit"}])");
    Json seed = seed_ids();
    seed["quitText"] = "written at SIGINT";
    // The callback gets the driver's output line by line. The signal waits for the "ready" line,
    // so it cannot arrive before the page holds its unsaved text.
    const Json result = drive("sigint", app, seed, m_home, [&](const std::string& line) {
        if (line == R"({"ready":true})") app.signal(SIGINT);
    });
    expect_clean_pages(result);
    // The process must end by itself after SIGINT with code 0, as after a regular quit; being
    // killed by the signal would not give that code.
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
    EXPECT_EQ(result["sigint"]["prepared"], Json::array({"close"})) << result.dump(2);
}

// A measurement, run by hand (--gtest_also_run_disabled_tests): 200 contexts
// and a canvas of 500 objects; the driver prints the times it took.
TEST_F(FrontendScenarios, DISABLED_MeasureManyContextsAndAFullCanvas) {
    // Built on the ordinary seed and then filled up in the database directly, as making hundreds
    // of cards through the page would take long and is not what is measured.
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    auto conn = app.database();
    ASSERT_TRUE(conn) << conn.error().to_string();
    // The counts complete the seed: 197 contexts and the 3 seeded make 200; 300 notes, 194 apps
    // and the 6 seeded boxes make 500. The notes are laid in rows of 20: `g % 20` is the column,
    // and the whole-number division `g / 20` the row. For g = 45 that gives 5 / 20.0 = 0.25 across
    // and 2 / 15.0 down.
    const std::string more[] = {
        "INSERT INTO context (title, color, cef_profile_id) SELECT 'Context ' || g, '#102030', (SELECT id FROM cef_profile "
        "WHERE user_id IS NULL ORDER BY is_default DESC LIMIT 1) FROM generate_series(1, 197) g",
        fmt::format(
            "INSERT INTO canvas_note (context_id, position_x, position_y, content) SELECT '{}', (g % 20) / 20.0, "
            "(g / 20) / 15.0, 'note ' || g FROM generate_series(1, 300) g",
            ctx_alpha),
        fmt::format(
            "INSERT INTO canvas_app (context_id, name, position_x, position_y, scale, url) SELECT '{}', 'App ' || g, "
            "(g % 14) / 14.0, (g / 14) / 14.0, 0.3, 'https://app' || g || '.example/' FROM generate_series(1, 194) g",
            ctx_alpha),
    };
    for (const auto& s : more) {
        auto done = conn->execute_batch(s);
        ASSERT_TRUE(done) << done.error().to_string();
    }
    Json seed = seed_ids();
    // These two must agree with the rows inserted above; a change there has to be carried over
    // here.
    seed["contextCount"] = 200;
    seed["boxCount"] = 500;
    const Json result = drive("perf", app, seed, m_home);
    expect_clean_pages(result);
    // The times are printed and not compared with a limit, so a slow machine does not fail the
    // test.
    std::printf("frontend performance: %s\n", result["perf"].dump().c_str());
}

// Every run of the driving browser starts empty, as a browser of its own does,
// also when the whole test run shares one browser: what a run leaves on the
// same application's page (a script's cookie, a stored key, a granted
// permission) the next run does not find.
TEST_F(FrontendScenarios, ARunOfTheDrivingBrowserFindsNothingThatTheRunBeforeItLeft) {
    // Both runs use this one application, so they visit the same address. With a second
    // application the browser would keep the stored data apart anyway, and the test would show
    // nothing.
    AppProcess app(m_home / "app");
    Json first;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "browserState", first));
    // The same empty state is expected at the start of both runs: no cookie, no stored value, and
    // a permission that has not been decided.
    const Json nothing = Json::parse(R"({"cookie":[],"stored":null,"permission":"prompt"})");
    ASSERT_TRUE(first["browserState"].is_object()) << first.dump(2);
    EXPECT_EQ(first["browserState"]["found"], nothing) << first.dump(2);
    // Proves that the first run really left something. Without it, an empty start of the second
    // run would say nothing.
    EXPECT_EQ(first["browserState"]["left"],
              Json::parse(R"({"cookie":["bc_left=1"],"stored":"1","permission":"granted"})"))
        << first.dump(2);
    // Driven directly and not through `seeded_run`, because the application is already running and
    // seeded.
    Json second = drive("browserState", app, seed_ids(), m_home);
    expect_clean_pages(second);
    ASSERT_TRUE(second["browserState"].is_object()) << second.dump(2);
    EXPECT_EQ(second["browserState"]["found"], nothing) << second.dump(2);
}

}  // namespace
