// Classification against the tab registry of the model engine.

#include "plugins/agent/tools/read_canvas_page_content/selection.hpp"

#include <gtest/gtest.h>

#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::selection {
namespace {

namespace browser = plugins::browser;
// Repeats the text of selection::log_target, so the two have to change together for the log checks
// below.
constexpr std::string_view kSelectionLog =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content::selection";

class Classify : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::testing::clear_global_app_handle();
        m_engine = browser::testing::start_model_tab_core(m_app, browser::testing::tab_app_options(), m_events, {});
    }
    void TearDown() override { browser::testing::finish_model_tab_core(m_app, *m_engine); }

    // Leaves the title and both file fields unset, so an app built here reaches the registry
    // unless its address is a document or the test fills those fields in.
    static CanvasApp app(std::string id, std::string url) {
        return {std::move(id), "c1", "p1", std::nullopt, std::move(url), {}, {}};
    }
    static std::vector<std::string> ids(const std::vector<CanvasApp>& apps) {
        std::vector<std::string> out;
        for (const auto& a : apps) out.push_back(a.app_id);
        return out;
    }

    std::optional<platform::shell::testing::RunningApp> m_app;
    std::shared_ptr<platform::cef::model::ModelEngine> m_engine;
    browser::testing::TabEventRecorder m_events;
};

TEST_F(Classify, SkipsFilesAndDocumentsDropsUnreadableTabsAndPutsLiveTabsFirst) {
    // Only "b" and "closing" get tabs. The other web apps are unknown to the registry, which still
    // makes them readable, but not live.
    ASSERT_EQ(m_app->invoke("create_browser_tab", browser::testing::tab_args("b", "https://b.test/")).value,
              Json(true));
    ASSERT_EQ(m_app->invoke("create_browser_tab", browser::testing::tab_args("closing", "https://c.test/")).value,
              Json(true));
    browser::testing::settle_tab_work(*m_app);
    CanvasApp file = app("file", "https://file.test/page");
    file.file_source = "context";
    // The blanks around the name matter only to the emptiness check: the app must come back in the
    // skipped list with this path unchanged.
    file.file_path = " notes.md ";
    CanvasApp path_only = app("path-only", "https://g.test/");
    path_only.file_path = "notes.md";
    CanvasApp blank_path = app("blank-path", "https://h.test/");
    blank_path.file_source = "os";
    blank_path.file_path = "  ";
    // "a" has no tab and stands before the live "b", so the two rankings must give different
    // orders.
    const std::vector<CanvasApp> candidates = {app("a", "https://a.test/"),
                                               app("b", "https://b.test/"),
                                               file,
                                               app("doc", "https://d.test/Report.PDF"),
                                               path_only,
                                               blank_path,
                                               app("closing", "https://c.test/")};
    // A tab whose close has begun.
    ASSERT_TRUE(
        browser::testing::test_tabs().with_tab("closing", [](browser::tab::Tab& record) { record.closing = true; }));
    (void)m_app->take_log(kSelectionLog);
    struct Case {
        Ranking ranking;
        std::vector<std::string> readable;
    };
    // In database order the live "b" moves to the front and the other three keep their places; in
    // ranked order nothing moves.
    for (const auto& c : {Case{Ranking::DatabaseOrder, {"b", "a", "path-only", "blank-path"}},
                          Case{Ranking::Ranked, {"a", "b", "path-only", "blank-path"}}}) {
        SCOPED_TRACE(static_cast<int>(c.ranking));
        // The list is const and passed by value, so classify moves from a copy and the second case
        // starts with all seven apps again.
        const Classification result = classify(browser::testing::test_tabs(), candidates, c.ranking);
        EXPECT_EQ(ids(result.readable), c.readable);
        // "closing" appears in neither list, which is why seven candidates give four readable and
        // two skipped.
        ASSERT_EQ(result.skipped.size(), 2u);
        EXPECT_EQ(result.skipped[0], (std::pair{file, SkipReason::FileApp}));
        EXPECT_EQ(result.skipped[1].first.app_id, "doc");
        EXPECT_EQ(result.skipped[1].second, SkipReason::DocumentUrl);
        // The counts add up to the input: 4 readable + 1 unavailable + 2 not web pages = 7. Taking
        // the log in each round keeps one case's lines out of the next.
        EXPECT_EQ(m_app->take_log(kSelectionLog),
                  (std::vector<std::string>{
                      "WARN [classify] skipping canvas app closing: The canvas tab is being closed and cannot be read",
                      "INFO [classify] 4 readable (1 live, 3 need a tab), 1 unavailable, 2 not web pages"}));
    }
    // The flag was set by hand with no real close running, so it is put back before TearDown
    // finishes the tab core.
    ASSERT_TRUE(
        browser::testing::test_tabs().with_tab("closing", [](browser::tab::Tab& record) { record.closing = false; }));
    // An empty list still writes the summary line, with every count at zero.
    const Classification none = classify(browser::testing::test_tabs(), {}, Ranking::DatabaseOrder);
    EXPECT_TRUE(none.readable.empty() && none.skipped.empty());
    EXPECT_EQ(m_app->take_log(kSelectionLog),
              std::vector<std::string>{
                  "INFO [classify] 0 readable (0 live, 0 need a tab), 0 unavailable, 0 not web pages"});
}

}  // namespace
}  // namespace bc::plugins::agent::tools::read_canvas_page_content::selection
