// The concurrent reader on the model engine: live tabs read in place, the
// other apps through temporary tabs that are closed again, errors per app,
// results in the apps' order; and the permit count's rule.

#include "plugins/agent/tools/read_canvas_page_content/reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <limits>

#include "plugins/agent/tools/page_extraction/child.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::reader {
namespace {

namespace cef = platform::cef;
namespace browser = plugins::browser;
using platform::shell::testing::RunningApp;
using types::error::Error;

// Five long paragraphs inside an <article> give the extraction enough prose to accept the page;
// compare the bare link list used below, which it turns down. The marker tells the pages of
// different apps apart.
std::u16string article_page(const std::u16string& marker) {
    std::u16string page = u"<html><head><title>Page " + marker + u"</title></head><body><article>";
    for (int i = 0; i < 5; ++i) {
        page += u"<p>" + marker +
                u" goes on at length, with commas, clauses, and enough words to read like an article that people "
                u"want to read from start to end, since it says what happened and why.</p>";
    }
    return page + u"</article></body></html>";
}

// Runs the real read_apps against a model browser engine and a test extraction child, saving
// articles in a folder of this process. Tests script what each address answers, call read(), and
// compare the full list of results. The main thread has to keep turning the app while a read is
// under way, which is why read() puts read_apps on another thread.
class CanvasReader : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::testing::clear_global_app_handle();
        m_engine = browser::testing::start_model_tab_core(m_app, browser::testing::tab_app_options(), m_events, {});
        page_extraction::testing::set_child_program(BC_PAGE_EXTRACT_TEST_CHILD);
        // The process id keeps test processes that run side by side out of each other's folders;
        // the removal below clears what an earlier process with the same id may have left.
        m_folder = std::filesystem::temp_directory_path() / ("bc-reader-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        m_artifacts = artifacts::ArtifactSession::in_folder(m_folder);
    }
    void TearDown() override {
        // The permit override is global and would carry over into the next test, so it is cleared
        // here even for tests that never set it.
        testing::set_concurrency(std::nullopt);
        page_extraction::testing::set_child_program({});
        // A count above zero would mean that some read left its load wait registered after its
        // result came back.
        EXPECT_EQ(browser::agent_read::load_wait::waiter_count(), 0u);
        browser::testing::finish_model_tab_core(m_app, *m_engine);
        // Drops the fixture's hold on the session before the folder is removed below.
        m_artifacts.reset();
        // The session removes its folder later, on a task of its own: the two
        // may meet, and whichever comes second finds less to remove.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    void open_tab(const std::string& id, const std::string& url) {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(m_app->invoke("create_browser_tab", browser::testing::tab_args(id, url)).value, Json(true));
        browser::testing::settle_tab_work(*m_app);
    }

    // read_apps on a task of its own while the main loop turns.
    // With `tick`, the tab core's clock moves on by it each turn; the most
    // temporary tabs open at once is kept in m_peak_tabs.
    std::optional<std::vector<PageRead>> read(std::vector<CanvasApp> apps,
                                              std::optional<std::chrono::milliseconds> tick = std::nullopt) {
        // Made here rather than inside the task so that the main thread can watch its temporary
        // tabs while the read runs.
        auto session = std::make_shared<browser::agent_read::AgentReadSession>();
        // This extra thread only blocks on the channel, while read_apps runs on a task of the
        // global runtime. A future from std::async waits for its thread when destroyed, so the
        // references captured here stay valid even when the function gives up early.
        auto done = std::async(std::launch::async, [&, session] {
            auto [tx, rx] = runtime::oneshot<std::vector<PageRead>>();
            (void)runtime::Runtime::global().spawn([&, session, tx = std::move(tx)]() mutable {
                (void)std::move(tx).send(read_apps(apps, session, m_artifacts));
            });
            return rx.wait();
        });
        // Each turn waits up to a millisecond for the result, then lets the app do its pending
        // work. With a tick of 100 ms, the 20,000 turns can move the clock on by 2,000 seconds at
        // most.
        for (int i = 0; i < 20'000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
            m_app->settle();
            // The session's list: the temporary tabs open and not yet closed
            // (a closed tab's teardown in the tab core may still be running).
            m_peak_tabs = std::max(m_peak_tabs, session->tabs().size());
            if (tick) m_app->clock().advance(*tick);
        }
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
        auto reads = done.get();
        // Empty when the task was dropped before it could send.
        if (!reads) return std::nullopt;
        browser::testing::settle_tab_work(*m_app);
        // Checked for every read made through this helper: whatever the outcomes, no temporary tab
        // may remain listed.
        EXPECT_EQ(session->tabs(), std::vector<std::string>{});
        return std::move(*reads);
    }

    // The title is left out because the reader never looks at it; the saved file is named after
    // the id, as in "temp.html" for "temp".
    static CanvasApp app(std::string id, std::string url) {
        return {std::move(id), "c1", "p1", std::nullopt, std::move(url), {}, {}};
    }

    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    browser::testing::TabEventRecorder m_events;
    std::filesystem::path m_folder;
    std::shared_ptr<artifacts::ArtifactSession> m_artifacts;
    // Only grows during read(), so a test that reads more than once sets it back to 0 in between.
    std::size_t m_peak_tabs = 0;
};

// Four apps take four different paths in one call: a temporary tab, an address that is refused, a
// tab already open, and a page without an article. Each failure stays in its own slot and leaves
// its neighbours' results alone.
TEST_F(CanvasReader, EachAppIsReadTheWayItsTabAllowsAndAnswersInItsOrder) {
    m_engine->script_source("https://live.test/", {cef::model::SourcePlan::Answer::deliver, article_page(u"LIVE")});
    m_engine->script_source("https://temp.test/", {cef::model::SourcePlan::Answer::deliver, article_page(u"TEMP")});
    // The source itself is read, so this app reports its address together with the extraction's
    // error; "about:blank" never gets that far and reports none.
    m_engine->script_source("https://links.test/",
                            {cef::model::SourcePlan::Answer::deliver, u"<ul><li><a href=/>x</a></li></ul>"});
    open_tab("live", "https://live.test/");
    const auto reads = read({app("temp", "https://temp.test/"), app("blank", "about:blank"),
                             app("live", "https://live.test/"), app("links", "https://links.test/")});
    ASSERT_TRUE(reads);
    const std::vector<PageRead> expected = {
        {"https://temp.test/", m_folder / "temp.html"},
        {std::nullopt,
         std::unexpected(Error{503, "The app address is not a web page and cannot be opened for reading"})},
        {"https://live.test/", m_folder / "live.html"},
        {"https://links.test/",
         std::unexpected(Error{503, "The visible page has no article-like main content to extract"})},
    };
    EXPECT_EQ(*reads, expected);
    // The tab that was open before the call must survive it, and the temporary ones must be gone.
    EXPECT_EQ(browser::testing::test_tabs().ids(), std::vector<std::string>{"live"});
}

// With ten apps and three permits, seven reads have to queue, so the order of the results can't
// rest on all of them starting together.
TEST_F(CanvasReader, TenAppsOnThreePermitsAllAnswerInOrderAndLeaveNoTab) {
    testing::set_concurrency(3);
    std::vector<CanvasApp> apps;
    std::vector<PageRead> expected;
    for (int i = 0; i < 10; ++i) {
        const std::string url = "https://page" + std::to_string(i) + ".test/";
        // Builds PAGE0 to PAGE9 by adding `i` to the character '0', which works for one digit
        // only.
        const std::u16string marker = u"PAGE" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        m_engine->script_source(url, {cef::model::SourcePlan::Answer::deliver, article_page(marker)});
        apps.push_back(app("app-" + std::to_string(i), url));
        expected.push_back({url, m_folder / ("app-" + std::to_string(i) + ".html")});
    }
    const auto reads = read(apps);
    ASSERT_TRUE(reads);
    EXPECT_EQ(*reads, expected);
    EXPECT_EQ(browser::testing::test_tabs().ids(), std::vector<std::string>{});
}

// The load never finishes, yet the source is still delivered once the wait runs out, so each app
// succeeds. Seven apps go through three permits and then through one.
TEST_F(CanvasReader, PagesThatNeverLoadHoldAPermitEachAndAreReadAfterTheirWait) {
    for (const std::size_t permits : {std::size_t{3}, std::size_t{1}}) {
        SCOPED_TRACE(permits);
        testing::set_concurrency(permits);
        m_peak_tabs = 0;
        std::vector<CanvasApp> apps;
        std::vector<PageRead> expected;
        for (int i = 0; i < 7; ++i) {
            const std::string url = "https://slow" + std::to_string(i) + ".test/";
            cef::model::LoadPlan never;
            never.outcome = cef::model::LoadPlan::Outcome::never_finishes;
            m_engine->script_load(url, never);
            m_engine->script_source(url, {cef::model::SourcePlan::Answer::deliver, article_page(u"SLOW")});
            // The permit count is part of the id because both rounds save into the same folder:
            // "slow-0-3.html" and "slow-0-1.html" stay separate files.
            apps.push_back(app("slow-" + std::to_string(i) + "-" + std::to_string(permits), url));
            expected.push_back({url, m_folder / (apps.back().app_id + ".html")});
        }
        // The load waits end by the tab core's clock, not by real time, so the tick is what lets
        // these reads go on.
        const auto reads = read(apps, std::chrono::milliseconds(100));
        ASSERT_TRUE(reads);
        EXPECT_EQ(*reads, expected);
        // Equal here as a rule; a loaded machine may start a read late.
        EXPECT_LE(m_peak_tabs, permits);
        // Shows that temporary tabs were seen at all; with a peak of 0 the upper bound above would
        // hold without proving anything.
        EXPECT_GE(m_peak_tabs, 1u);
        EXPECT_EQ(browser::testing::test_tabs().ids(), std::vector<std::string>{});
    }
}

TEST_F(CanvasReader, ReadsThatWaitForTheirPagesHoldNoWorkerOfTheRuntime) {
    // Two workers: one runs read_apps, which waits for the results; the other
    // stays free while eight pages never finish loading.
    runtime::Runtime rt({.name = "t-reader", .max_worker_threads = 2});
    constexpr std::size_t kApps = 8;
    // One permit for each app, so all eight reach their load wait together and none is left
    // queueing for a permit.
    testing::set_concurrency(kApps);
    std::vector<CanvasApp> apps;
    std::vector<PageRead> expected;
    for (std::size_t i = 0; i < kApps; ++i) {
        const std::string url = "https://stuck" + std::to_string(i) + ".test/";
        cef::model::LoadPlan never;
        never.outcome = cef::model::LoadPlan::Outcome::never_finishes;
        m_engine->script_load(url, never);
        m_engine->script_source(url, {cef::model::SourcePlan::Answer::deliver, article_page(u"STUCK")});
        apps.push_back(app("stuck-" + std::to_string(i), url));
        expected.push_back({url, m_folder / (apps.back().app_id + ".html")});
    }
    // Spawned by hand instead of through read(), which would use the global runtime and not the
    // one limited to two workers.
    auto session = std::make_shared<browser::agent_read::AgentReadSession>();
    auto [tx, rx] = runtime::oneshot<std::vector<PageRead>>();
    ASSERT_TRUE(rt.spawn([&, session, tx = std::move(tx)]() mutable {
        (void)std::move(tx).send(read_apps(apps, session, m_artifacts));
    }));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Turns the app without touching its clock, so no load wait can run out before all eight are
    // counted. The 30 seconds are real time and only bound a test that is failing.
    while (browser::agent_read::load_wait::waiter_count() < kApps && std::chrono::steady_clock::now() < give_up) {
        m_app->settle();
    }
    EXPECT_EQ(browser::agent_read::load_wait::waiter_count(), kApps);
    // A probe task: it can run only if a worker is free while the eight pages are stuck. If
    // waiting reads held workers, it would stay queued and this wait would time out.
    auto [other_tx, other_rx] = runtime::oneshot<bool>();
    ASSERT_TRUE(rt.spawn([other_tx = std::move(other_tx)]() mutable { (void)std::move(other_tx).send(true); }));
    EXPECT_EQ(other_rx.wait_for(std::chrono::seconds(30)), true);
    // The clock ends the load waits; the pages are read and extracted.
    std::expected<std::vector<PageRead>, runtime::RecvError> reads = std::unexpected(runtime::RecvError::Timeout);
    // Goes on only while the receiver reports a timeout; a result or any other error ends the
    // loop. The starting value is a timeout so that the first turn runs.
    for (int i = 0; i < 20'000 && !reads && reads.error() == runtime::RecvError::Timeout; ++i) {
        m_app->settle();
        m_app->clock().advance(std::chrono::milliseconds(100));
        reads = rx.wait_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(reads);
    EXPECT_EQ(*reads, expected);
    browser::testing::settle_tab_work(*m_app);
    EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    EXPECT_EQ(browser::testing::test_tabs().ids(), std::vector<std::string>{});
    // Shut down here, while `apps`, which the task captured by reference, still exists: it was
    // declared after `rt` and so would be destroyed first.
    EXPECT_TRUE(rt.shutdown(std::chrono::seconds(30)));
}

// The largest std::size_t and two apps come down to min(max, 2) = 2 permits. The second address
// can't be opened, which shows that a refused app doesn't keep the call from finishing.
TEST_F(CanvasReader, AConcurrencyAsLargeAsAMachineWordHoldsNoMorePermitsThanApps) {
    testing::set_concurrency(std::numeric_limits<std::size_t>::max());
    m_engine->script_source("https://one.test/", {cef::model::SourcePlan::Answer::deliver, article_page(u"ONE")});
    const auto reads = read({app("one", "https://one.test/"), app("two", "not a url")});
    ASSERT_TRUE(reads);
    EXPECT_EQ(*reads,
              (std::vector<PageRead>{
                  {"https://one.test/", m_folder / "one.html"},
                  {std::nullopt,
                   std::unexpected(Error{503, "The app address is not a web page and cannot be opened for reading"})},
              }));
    // With no apps read_apps returns an empty list before it makes a semaphore.
    EXPECT_TRUE(read({}).has_value());
}

// The rejected values each break one part of the rule: a sign too many, a space, a letter, a digit
// outside ASCII, bytes that aren't UTF-8. 18446744073709551616 is 2^64, one more than a 64-bit
// std::size_t holds, while the last case is the largest value that fits.
TEST(ReadConcurrency, TheVariableGivesItsValueOrThree) {
    struct Case {
        std::optional<std::string> value;
        std::size_t permits;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 3},
        {"", 3},
        {"0", 3},
        {"-1", 3},
        {" 3", 3},
        {"3 ", 3},
        {"++4", 3},
        {"+", 3},
        {"4a", 3},
        {"\u0663", 3},
        {"18446744073709551616", 3},
        {"\xff", 3},
        {"+4", 4},
        {"0004", 4},
        {"1", 1},
        {"18446744073709551615", 18446744073709551615u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(parse_concurrency(c.value), c.permits);
    }
}

// The value is cached for the life of the process, so the check needs a process of its own. The
// "threadsafe" style runs the test binary afresh for the child, where nothing has been cached yet.
TEST(ReadConcurrencyDeathTest, IsReadOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the first call gives 7 and the second still does after the
    // variable has changed to 2.
    EXPECT_EXIT(
        {
            ::setenv("CEF_AGENT_READ_CONCURRENCY", "+7", 1);
            const std::size_t first = read_concurrency();
            ::setenv("CEF_AGENT_READ_CONCURRENCY", "2", 1);
            std::_Exit(first == 7 && read_concurrency() == 7 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bc::plugins::agent::tools::read_canvas_page_content::reader
