// Page source reads and agent-read tabs on the model engine: the errors with
// their logs, the deadlines on the tab core's clock, the load waiters and
// the temporary tabs of a session.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/page_services/page_content.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using page_content::TabSource;
using platform::shell::testing::RunningApp;
using Read = std::expected<TabSource, types::error::Error>;
using types::error::Error;

// The log targets the tests drain. The first has the same text as page_content::log_target and has
// to follow it if that changes.
constexpr std::string_view kContentLog = "brindlecourt_lib::plugins::browser::page_content";
constexpr std::string_view kAgentLog = "brindlecourt_lib::plugins::browser::agent_read";

// Runs a tab core on the model engine for each test. Reads block until the main loop serves them,
// so the helpers put the read on another thread and turn the loop from the test's own.
class PageSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::testing::clear_global_app_handle();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {});
    }
    void TearDown() override {
        // Checked after each test, whatever its subject: a waiter still registered means that some
        // load wait was never ended or removed.
        EXPECT_EQ(agent_read::load_wait::waiter_count(), 0u);
        testing::finish_model_tab_core(m_app, *m_engine);
    }

    // The settling lets the queued tab work run, so that a read that follows finds a browser and
    // not a tab still loading.
    void open_tab(const std::string& id, const std::string& url) {
        ASSERT_EQ(m_app->invoke("create_browser_tab", testing::tab_args(id, url)).value, Json(true));
        testing::settle_tab_work(*m_app);
    }

    // Runs `work` on a task of its own while the main loop turns; with
    // `tick`, the clock moves on by it each turn. Nothing when it never ended.
    template <class F>
    auto run(F work, std::optional<std::chrono::milliseconds> tick = std::nullopt) -> std::optional<decltype(work())> {
        // The work cannot run on this thread: it would block waiting for the main loop, which this
        // same thread turns through settle().
        auto done = std::async(std::launch::async, std::move(work));
        // Each turn waits about 1 ms for the work before it serves the loop. With a tick of 250
        // ms, twenty turns move the clock by 5 s, which is read_deadline, so a timeout needs no
        // real five seconds.
        for (int i = 0; i < 4000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
            m_app->settle();
            if (tick) m_app->clock().advance(*tick);
        }
        // A last chance for work that needs nothing more from the main loop: here the loop is no
        // longer turned and the clock stands still.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return done.get();
    }
    // The outer optional is empty when the read never ended; the inner expected is the read's own
    // value or error. Tests check the outer one before they look inside.
    std::optional<Read> read(const std::string& id, std::optional<std::chrono::milliseconds> tick = std::nullopt) {
        return run([id] { return page_content::read_tab_source(testing::test_tabs(), id); }, tick);
    }
    // Taking the lines also removes them. A bare call therefore throws away what the setup logged,
    // and the next call gives just the lines of the step under test.
    std::vector<std::string> log(std::string_view target) { return m_app->take_log(target); }

    // Empty until SetUp hands it to start_model_tab_core; the helpers dereference it without a
    // check.
    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
};

Error error(int code, const char* message) { return Error{code, message}; }

TEST_F(PageSourceTest, EachWayAReadEndsGivesItsValueOrErrorAndItsLog) {
    const std::u16string lone = std::u16string(u"<p>") + char16_t(0xD800) + u"</p>";
    // One row for each way a read can end once a browser is found. A tick is set just for the row
    // that has to reach the deadline; the others must end without the test moving the clock.
    struct Case {
        const char* name;
        cef::model::SourcePlan::Answer answer;
        bool invalid_frame;
        std::optional<std::chrono::milliseconds> tick;
        Read expected;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"delivered, unpaired surrogates replaced",
         cef::model::SourcePlan::Answer::deliver,
         false,
         std::nullopt,
         TabSource{"<p>\xef\xbf\xbd</p>", "https://a.test/"},
         {}},
        {"an invalid main frame",
         cef::model::SourcePlan::Answer::deliver,
         true,
         std::nullopt,
         std::unexpected(error(503, "The browser tab main frame is no longer valid")),
         {"WARN [read_tab_source] tab a has an invalid main frame"}},
        {"a visitor released unanswered",
         cef::model::SourcePlan::Answer::release,
         false,
         std::nullopt,
         std::unexpected(error(504, "The browser tab stopped returning page content")),
         {"WARN [read_tab_source] source visitor dropped before content for tab a"}},
        {"a frame that never answers",
         cef::model::SourcePlan::Answer::hold,
         false,
         std::chrono::milliseconds(250),
         std::unexpected(error(505, "Timed out while reading the browser tab content")),
         {"WARN [read_tab_source] timeout reading HTML for tab a"}},
    };
    open_tab("a", "https://a.test/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one tab and one address, so each sets both the source plan and the frame
        // fault. Without the explicit false, the second row's invalid frame would carry over into
        // the third.
        m_engine->script_source("https://a.test/", {c.answer, lone});
        m_engine->fail(cef::model::Fault::frame_invalid, c.invalid_frame);
        log(kContentLog);
        const auto got = read("a", c.tick);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
        EXPECT_EQ(log(kContentLog), c.log);
        // A source that comes after the deadline is dropped without a word.
        m_app->on_main([&] { m_engine->release_held_sources(true); });
        EXPECT_EQ(log(kContentLog), std::vector<std::string>{});
    }
    m_engine->fail(cef::model::Fault::frame_invalid, false);
}

TEST_F(PageSourceTest, AnUnknownTabOrOneWithoutABrowserIsRefusedWithoutAskingTheEngine) {
    open_tab("a", "https://a.test/");
    cef::RefPtr<cef::Browser> stashed;
    // Moving the browser out leaves a tab that is registered but has none, which is the state that
    // 501 stands for.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& t) { stashed = std::move(t.browser); }));
    const auto calls = m_engine->source_calls();
    log(kContentLog);
    // Called directly and not through run(): both refusals settle inside start_read on this
    // thread, so nobody has to turn the main loop.
    EXPECT_EQ(page_content::read_tab_source(testing::test_tabs(), "zz"),
              Read(std::unexpected(error(500, "The visible page is not an open browser tab"))));
    EXPECT_EQ(page_content::read_tab_source(testing::test_tabs(), "a"),
              Read(std::unexpected(error(501, "The browser tab is still loading"))));
    EXPECT_EQ(log(kContentLog),
              (std::vector<std::string>{
                  "WARN [read_tab_source] tab zz is unavailable: The visible page is not an open browser tab",
                  "WARN [read_tab_source] tab a is unavailable: The browser tab is still loading"}));
    // An unchanged count shows that neither refusal got as far as asking a frame for its source.
    EXPECT_EQ(m_engine->source_calls(), calls);
    // Given back so that the tab has its browser again when TearDown finishes the tab core.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& t) { t.browser = std::move(stashed); }));
}

TEST_F(PageSourceTest, ARendererThatDiesDuringAReadGives504AtOnceAndTwoReadsBothAnswer) {
    open_tab("a", "https://a.test/");
    m_engine->script_source("https://a.test/", {cef::model::SourcePlan::Answer::hold, u"held"});
    // Both reads wait on held visitors; the renderer's death releases them,
    // and no clock moves: 504 comes without waiting for the deadline.
    auto both = run([&] {
        // Each blocking read needs a thread of its own. Started one after the other on a single
        // thread, the second would wait for the first, and the count of two below would never be
        // reached.
        auto first =
            std::async(std::launch::async, [] { return page_content::read_tab_source(testing::test_tabs(), "a"); });
        auto second =
            std::async(std::launch::async, [] { return page_content::read_tab_source(testing::test_tabs(), "a"); });
        while (m_engine->source_calls() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The crash waits until both reads have reached the engine, so that both visitors are held
        // when it comes. The last browser id is that of the tab just opened.
        m_app->on_main([&] { (void)m_engine->crash_renderer(m_engine->browser_ids().back()); });
        return std::vector<Read>{first.get(), second.get()};
    });
    ASSERT_TRUE(both);
    for (const auto& got : *both) {
        EXPECT_EQ(got, Read(std::unexpected(error(504, "The browser tab stopped returning page content"))));
    }
    // The second round has the page deliver, and checks that overlapping reads each get the whole
    // text and that neither takes the other's answer.
    m_engine->script_source("https://a.test/", {cef::model::SourcePlan::Answer::deliver, u"<b>x</b>"});
    auto together = run([] {
        auto first =
            std::async(std::launch::async, [] { return page_content::read_tab_source(testing::test_tabs(), "a"); });
        auto second =
            std::async(std::launch::async, [] { return page_content::read_tab_source(testing::test_tabs(), "a"); });
        return std::vector<Read>{first.get(), second.get()};
    });
    ASSERT_TRUE(together);
    for (const auto& got : *together) EXPECT_EQ(got, Read(TabSource{"<b>x</b>", "https://a.test/"}));
}

TEST_F(PageSourceTest, AReadOfADocumentOverTheCapGivesItsStartAndAWarning) {
    open_tab("a", "https://a.test/");
    // One character over the cap is the smallest document that gets cut. The text is plain ASCII,
    // one byte per character in UTF-8, so the size in bytes can be compared with a cap counted in
    // characters.
    m_engine->script_source("https://a.test/", {cef::model::SourcePlan::Answer::deliver,
                                                std::u16string(cef::kMaxSourceCharacters + 1, u'x')});
    log(kContentLog);
    const auto got = read("a");
    // A cut document is still a successful read; the warning in the log is what tells it from a
    // whole one.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->html.size(), cef::kMaxSourceCharacters);
    EXPECT_EQ(log(kContentLog),
              std::vector<std::string>{"WARN [read_tab_source] tab a source cut at 33554432 characters"});
}

TEST_F(PageSourceTest, OnlyWebAddressesAreOpenedForReading) {
    const struct {
        const char* url;
        std::optional<std::string> refusal;  // the log line; none: accepted
    } cases[] = {
        {"file:///etc/passwd", "WARN [ensure_readable_url] refusing to open a 'file' url"},
        {"about:blank", "WARN [ensure_readable_url] refusing to open a 'about' url"},
        {"data:text/html,<p>x</p>", "WARN [ensure_readable_url] refusing to open a 'data' url"},
        {"blob:https://a.test/1", "WARN [ensure_readable_url] refusing to open a 'blob' url"},
        {"javascript:alert(1)", "WARN [ensure_readable_url] refusing to open a 'javascript' url"},
        {"not a url", "WARN [ensure_readable_url] refusing to open a malformed url"},
        {" https://x", std::nullopt},
        {"https:x", std::nullopt},
        {"HTTP://X/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        log(kAgentLog);
        const auto checked = agent_read::tab::ensure_readable_url(c.url);
        if (c.refusal) {
            EXPECT_EQ(checked, (std::expected<void, Error>(std::unexpected(
                                   error(503, "The app address is not a web page and cannot be opened for reading")))));
            EXPECT_EQ(log(kAgentLog), std::vector<std::string>{*c.refusal});
        } else {
            EXPECT_TRUE(checked);
            // An accepted address leaves no line at all, so the log holds refusals alone.
            EXPECT_EQ(log(kAgentLog), std::vector<std::string>{});
        }
    }
}

TEST_F(PageSourceTest, AWaiterIsWokenOnceByTheFirstRealDocumentAndReplacedByASecondRegistration) {
    using agent_read::tab::LoadOutcome;
    namespace wait = agent_read::load_wait;
    // Two registrations under one id: the second takes the first's place, so the count stays at
    // one and the first receiver ends without a value.
    auto first = wait::register_waiter("t");
    auto second = wait::register_waiter("t");
    EXPECT_EQ(wait::waiter_count(), 1u);
    EXPECT_EQ(first.try_take(), std::nullopt) << "the replaced waiter sees a closed channel";
    log(kAgentLog);
    // None of these three may wake the waiter: two are blank documents for its own tab, and one is
    // a real document for another tab. The last leaves no log line either, as the list below
    // shows.
    m_app->on_main([] {
        wait::notify_main_frame_load("t", LoadOutcome::Finished, "about:blank");
        wait::notify_main_frame_load("t", LoadOutcome::Finished, "");
        wait::notify_main_frame_load("other", LoadOutcome::Finished, "https://b.test/");
    });
    EXPECT_EQ(wait::waiter_count(), 1u);
    // A failed load wakes the waiter just as a finished one would; what counts is that the address
    // is a real one.
    m_app->on_main([] { wait::notify_main_frame_load("t", LoadOutcome::Failed, "https://a.test/"); });
    EXPECT_EQ(second.try_take(), LoadOutcome::Failed);
    // Waking also removes the entry, so a later load of the same tab finds nobody to wake.
    EXPECT_EQ(wait::waiter_count(), 0u);
    EXPECT_EQ(log(kAgentLog),
              (std::vector<std::string>{"DEBUG [notify_main_frame_load] ignoring blank document for tab t",
                                        "DEBUG [notify_main_frame_load] ignoring blank document for tab t",
                                        "DEBUG [notify_main_frame_load] tab t Failed at https://a.test/"}));
}

TEST_F(PageSourceTest, ACanvasAppIsReadInPlaceWhenLiveElseThroughATemporaryTabThatIsClosed) {
    m_engine->script_source("https://app.test/", {cef::model::SourcePlan::Answer::deliver, u"<i>app</i>"});
    const tab::TabOwner owner{"p1", std::string("c1")};
    auto session = std::make_shared<agent_read::AgentReadSession>();
    log(kAgentLog);
    // No tab under the app's id: a temporary one, closed after the read.
    auto temporary = run([&] { return session->read_canvas_app("app", "https://app.test/", owner); });
    ASSERT_TRUE(temporary);
    EXPECT_EQ(*temporary, Read(TabSource{"<i>app</i>", "https://app.test/"}));
    // The session stops listing the tab by the time the read returns. The registry is checked
    // after the tab work has settled, since the closing itself goes through the main loop.
    EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    // The load may end before create_tab's line is written: sorted.
    auto lines = log(kAgentLog);
    // Sorted, "DEBUG [create_tab]" comes before "DEBUG [notify_main_frame_load]" and both come
    // before "INFO", so lines[0] is the creation line in whatever order they were written.
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "DEBUG [create_tab] temporary agent tab ";
    ASSERT_TRUE(lines[0].starts_with(prefix + "agent-read:")) << lines[0];
    // The id is the text between the prefix and the next space. It is made anew for the tab, so
    // the expected lines can be built only after it has been read out of the log.
    const std::string id = lines[0].substr(prefix.size(), lines[0].find(' ', prefix.size()) - prefix.size());
    EXPECT_EQ(id.size(), std::string("agent-read:").size() + 36);
    EXPECT_EQ(lines,
              (std::vector<std::string>{prefix + id + " created for https://app.test/",
                                        "DEBUG [notify_main_frame_load] tab " + id + " Finished at https://app.test/",
                                        "INFO [log_load_outcome] tab " + id + " load finished"}));

    // Its own live tab: read in place, nothing opened.
    open_tab("app", "https://app.test/");
    // The browser count would show a temporary tab that was opened beside the live one; the list
    // of ids below shows that the live tab was not closed after its read.
    const auto browsers = m_engine->browser_ids().size();
    auto live = run([&] { return session->read_canvas_app("app", "https://app.test/", owner); });
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, Read(TabSource{"<i>app</i>", "https://app.test/"}));
    EXPECT_EQ(m_engine->browser_ids().size(), browsers);
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{"app"});
}

TEST_F(PageSourceTest, APageThatNeverLoadsIsReadAfterFiveSecondsAndClosed) {
    cef::model::LoadPlan never;
    never.outcome = cef::model::LoadPlan::Outcome::never_finishes;
    m_engine->script_load("https://slow.test/", never);
    auto session = std::make_shared<agent_read::AgentReadSession>();
    log(kAgentLog);
    // The moving clock ends the load wait, and it also bounds the source read that follows: at 100
    // ms a turn, a read_deadline of 5 s leaves that read about 50 turns to be answered.
    auto got = run(
        [&] {
            return session->read_canvas_app("slow", "https://slow.test/", {"p1", std::nullopt});
        },
        std::chrono::milliseconds(100));
    ASSERT_TRUE(got);
    // Running out of time on the load is not an error: the page is read as it stands.
    EXPECT_TRUE(*got) << got->error().message;
    const auto lines = log(kAgentLog);
    // Two lines, the creation and the timeout. There is no notify_main_frame_load line, because
    // the load never ended.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" did not finish loading in time")) << lines[1];
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
}

TEST_F(PageSourceTest, DroppingASessionClosesTheTabsItStillListsAndARefusedTabLeavesNothing) {
    auto session = std::make_shared<agent_read::AgentReadSession>();
    // Unlike read_canvas_app, open() leaves its tab open and listed, so two calls give two tabs
    // for the session to clean up.
    for (int i = 0; i < 2; ++i) {
        auto opened = run([&] { return session->open("https://a.test/", {"p1", std::nullopt}); });
        ASSERT_TRUE(opened && *opened);
    }
    EXPECT_EQ(session->tabs().size(), 2u);
    for (const auto& id : session->tabs()) EXPECT_TRUE(testing::test_tabs().is_agent_read(id)) << id;
    // An id that the session does not list is ignored; its own two tabs stay.
    session->close("not-ours");
    EXPECT_EQ(session->tabs().size(), 2u);
    log(kAgentLog);
    // This drops the test's reference, and the session's end closes what it still lists. The line
    // is in the log at once, before the main loop has turned; the tabs leave the registry once
    // their work has settled.
    session.reset();
    EXPECT_EQ(log(kAgentLog), std::vector<std::string>{"INFO [close_all] closing 2 temporary agent tab(s)"});
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});

    // Late in the exit the tab core refuses the tab: 502, no waiter, no entry.
    auto refused_session = std::make_shared<agent_read::AgentReadSession>();
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Draining);
    auto refused = run([&] { return refused_session->open("https://a.test/", {"p1", std::nullopt}); });
    // Set back before the first ASSERT, which may leave the test early: the phase does not belong
    // to the fixture, and later tests would otherwise find the exit still draining.
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              (std::expected<std::string, Error>(std::unexpected(error(502, "The browser is shutting down")))));
    EXPECT_EQ(refused_session->tabs(), std::vector<std::string>{});
    EXPECT_EQ(agent_read::load_wait::waiter_count(), 0u);
}

TEST_F(PageSourceTest, ATemporaryTabWhoseBrowserEndsWhileItsLoadIsAwaitedEndsTheWait) {
    cef::model::LoadPlan never;
    never.outcome = cef::model::LoadPlan::Outcome::never_finishes;
    m_engine->script_load("https://slow.test/", never);
    auto session = std::make_shared<agent_read::AgentReadSession>();
    // No clock moves: only the tab's going can end this wait.
    auto opened = std::async(std::launch::async, [&] {
        return session->open("https://slow.test/", {"p1", std::nullopt});
    });
    // Bounded by time, not by turns: on a loaded machine the tab's build
    // takes more turns of the main loop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Turns the main loop until the condition holds or the time is up, then asks once more, so the
    // result says whether it holds and not merely that the loop ended.
    const auto until = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < give_up) m_app->settle();
        return done();
    };
    // The session lists the tab while open() is still waiting for its load, which is how the test
    // learns the id before open() returns.
    const bool listed = until([&] { return !session->tabs().empty(); });
    // EXPECT and not ASSERT from here to the end of the wait: an early return would destroy the
    // future from std::async, whose destructor blocks until open() ends, with nobody left to turn
    // the loop or the clock.
    EXPECT_TRUE(listed);
    const auto id = listed ? session->tabs().front() : std::string();
    // Being listed is not enough, since the browser may be built later, and there must be one to
    // close.
    EXPECT_TRUE(until([&] { return listed && testing::test_tabs().tab_browser(id) != nullptr; }));
    m_app->on_main([&] {
        if (auto browser = listed ? testing::test_tabs().tab_browser(id) : nullptr)
            browser->host()->close_browser(true);
    });
    const bool ended =
        until([&] { return opened.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; });
    EXPECT_TRUE(ended);
    // Failed: the clock ends the wait, so that the test does not hang.
    if (!ended) m_app->clock().advance(agent_read::session::load_wait_bound);
    // open() still succeeds and gives the id although the browser is gone: it reports that a tab
    // was opened, not how its load ended.
    EXPECT_EQ(opened.get(), (std::expected<std::string, Error>(id)));
    session.reset();
    testing::settle_tab_work(*m_app);
}

TEST_F(PageSourceTest, HowATemporaryTabsLoadEndedIsLoggedAndItIsReadEitherWay) {
    cef::model::LoadPlan failing;
    failing.outcome = cef::model::LoadPlan::Outcome::error;
    m_engine->script_load("https://down.test/", failing);
    // The address that fails has no source scripted, so the loop below checks that its read
    // succeeds and leaves the HTML unchecked.
    m_engine->script_source("https://up.test/", {cef::model::SourcePlan::Answer::deliver, u"<p>up</p>"});
    const struct {
        const char* url;
        std::string ending;
    } cases[] = {
        {"https://up.test/", " load finished"},
        {"https://down.test/", " reported a load error \u2014 reading what rendered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto session = std::make_shared<agent_read::AgentReadSession>();
        log(kAgentLog);
        auto got = run([&] { return session->read_canvas_app("app", c.url, {"p1", std::nullopt}); });
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got) << got->error().message;
        const auto lines = log(kAgentLog);
        ASSERT_FALSE(lines.empty());
        // The load's outcome is the last line on this target: the source read that follows logs
        // under page_content's.
        EXPECT_TRUE(lines.back().ends_with(c.ending)) << lines.back();
        testing::settle_tab_work(*m_app);
        EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    }
}

TEST_F(PageSourceTest, ABrowserWithoutAMainFrameGives502) {
    open_tab("a", "https://a.test/");
    open_tab("b", "https://b.test/");
    // b's browser, closed by the engine behind the tab core's back, stands in
    // for a's: a browser that has lost its main frame.
    cef::RefPtr<cef::Browser> closed = testing::test_tabs().tab_browser("b");
    ASSERT_TRUE(closed);
    m_app->on_main([&] { closed->host()->close_browser(true); });
    testing::settle_tab_work(*m_app);
    cef::RefPtr<cef::Browser> own;
    // Tab a keeps its entry but now holds a browser that is already closed. The read thus passes
    // the lookup and fails later, on the UI thread, when it asks for the main frame.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& t) {
        own = std::move(t.browser);
        t.browser = closed;
    }));
    log(kContentLog);
    const auto got = read("a");
    EXPECT_EQ(got, std::optional<Read>(std::unexpected(error(502, "The browser tab has no readable main frame"))));
    EXPECT_EQ(log(kContentLog), std::vector<std::string>{"WARN [read_tab_source] tab a has no main frame"});
    // Tab a gets its own browser back, which also drops its reference to the closed one.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& t) { t.browser = std::move(own); }));
    // The test's own reference to the closed browser is let go on the main thread, not on the
    // test's.
    m_app->on_main([&] { closed.reset(); });
}

// Reads that wait for the engine hold none of the runtime's workers: with
// two workers, many reads of pages that do not answer are in flight while
// the runtime still serves another task; each then ends once.
class PageSourceOnFewWorkers : public PageSourceTest {
protected:
    // Far more reads than the two workers: if a read held its worker while waiting, two would fill
    // the runtime, and neither the other fourteen nor the extra task would get to run.
    static constexpr std::size_t kReads = 16;

    // Starts `read` on a task of the two-worker runtime per read.
    template <class Start>
    std::vector<runtime::OneShotReceiver<Read>> start(Start read) {
        std::vector<runtime::OneShotReceiver<Read>> reads;
        for (std::size_t i = 0; i < kReads; ++i) {
            auto [tx, rx] = runtime::oneshot<Read>();
            reads.push_back(std::move(rx));
            // Each task takes its own copy of `read` and passes it a `done` that sends into that
            // task's channel. The task itself returns without waiting for the answer.
            EXPECT_TRUE(m_runtime.spawn([read, tx = std::move(tx)]() mutable {
                read([tx = std::move(tx)](Read got) mutable { (void)std::move(tx).send(std::move(got)); });
            }));
        }
        return reads;
    }
    // Once `in_flight` holds (within a generous bound), whether another task
    // of the runtime still runs.
    template <class Ready>
    bool another_task_is_served(Ready in_flight) {
        // Run through run() because the reads reach the engine only while the main loop turns; the
        // polling and waiting happen on the other thread.
        const auto served = run([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!in_flight() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            auto [tx, rx] = runtime::oneshot<bool>();
            (void)m_runtime.spawn([tx = std::move(tx)]() mutable { (void)std::move(tx).send(true); });
            // The condition is asked again, so a loop that gave up after 30 seconds does not pass
            // just because the extra task ran.
            return in_flight() && rx.wait_for(std::chrono::seconds(30)).value_or(false);
        });
        return served.value_or(false);
    }
    std::vector<Read> results(std::vector<runtime::OneShotReceiver<Read>>& reads) {
        std::vector<Read> got;
        for (auto& read : reads) {
            // A read that never ends becomes error code 0, outside the 500 to 505 that reads give,
            // so it fails the comparison with a clear message instead of hanging the test.
            got.push_back(
                read.wait_for(std::chrono::seconds(30)).value_or(std::unexpected(error(0, "the read never ended"))));
        }
        return got;
    }
    void TearDown() override {
        // The runtime is stopped first, while the tab core that its tasks use is still there; the
        // base class then takes the tab core down.
        EXPECT_TRUE(m_runtime.shutdown(std::chrono::seconds(30)));
        PageSourceTest::TearDown();
    }

    runtime::Runtime m_runtime{{.name = "t-reads", .max_worker_threads = 2}};
};

TEST_F(PageSourceOnFewWorkers, ReadsOfAFrameThatNeverAnswersHoldNoWorkerAndEachTimesOutOnce) {
    open_tab("a", "https://a.test/");
    m_engine->script_source("https://a.test/", {cef::model::SourcePlan::Answer::hold, u"late"});
    // A baseline, so that the condition below counts the source requests of this test's reads
    // alone.
    const auto calls = m_engine->source_calls();
    log(kContentLog);
    auto reads = start([](page_content::SourceReadDone done) {
        page_content::read_tab_source(testing::test_tabs(), "a", std::move(done));
    });
    // Sixteen requests at the engine also mean that all sixteen deadlines have been set, which the
    // single step of the clock below depends on.
    EXPECT_TRUE(another_task_is_served([&] { return m_engine->source_calls() >= calls + kReads; }));
    // The clock stood still while the reads started, so they share one deadline, and moving it by
    // exactly read_deadline makes them all due together.
    m_app->clock().advance(page_content::read_deadline);
    for (const auto& got : results(reads)) {
        EXPECT_EQ(got, Read(std::unexpected(error(505, "Timed out while reading the browser tab content"))));
    }
    // One line for each read: a read that timed out twice or was settled twice would show up here
    // as an extra one.
    EXPECT_EQ(log(kContentLog),
              std::vector<std::string>(kReads, "WARN [read_tab_source] timeout reading HTML for tab a"));
    // Sources that come after the deadline are dropped without a word.
    m_app->on_main([&] { m_engine->release_held_sources(true); });
    EXPECT_EQ(log(kContentLog), std::vector<std::string>{});
}

TEST_F(PageSourceOnFewWorkers, TemporaryTabsWhoseLoadsNeverEndHoldNoWorkerAndAreReadAndClosed) {
    cef::model::LoadPlan never;
    never.outcome = cef::model::LoadPlan::Outcome::never_finishes;
    m_engine->script_load("https://slow.test/", never);
    m_engine->script_source("https://slow.test/", {cef::model::SourcePlan::Answer::deliver, u"<p>slow</p>"});
    auto session = std::make_shared<agent_read::AgentReadSession>();
    log(kAgentLog);
    auto reads = start([session](page_content::SourceReadDone done) {
        agent_read::session::read_canvas_app(session, "slow", "https://slow.test/", {"p1", std::nullopt},
                                             std::move(done));
    });
    // Each read opens a temporary tab under an id of its own, so the waiters add up to sixteen.
    // Under a shared id they would replace one another and the count would stay at one.
    EXPECT_TRUE(another_task_is_served([&] { return agent_read::load_wait::waiter_count() == kReads; }));
    // The clock moves on until every load wait has given up; the reads then
    // go on to the engine, which the main loop serves.
    auto got = run([&] { return results(reads); }, std::chrono::milliseconds(250));
    ASSERT_TRUE(got);
    // All sixteen used one session at the same time, and each still gets the complete page.
    for (const auto& read : *got) EXPECT_EQ(read, Read(TabSource{"<p>slow</p>", "https://slow.test/"}));
    std::size_t late = 0;
    for (const auto& line : log(kAgentLog)) late += line.ends_with(" did not finish loading in time") ? 1 : 0;
    // The count of timeouts shows that the loads were given up by the clock and not ended in some
    // other way.
    EXPECT_EQ(late, kReads);
    EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bc::plugins::browser
