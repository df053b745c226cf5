// The tab core on a running application with the model engine on its main
// thread, commands invoked through the real dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "plugins/browser/profiles/profiles.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/presentation.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;
using Kind = platform::shell::InvokeOutcome::Kind;

// The events the recorder is started with. Several tests compare the whole of take_events() with
// an exact list, so a name added here can make them fail even when the behaviour they check is
// unchanged.
const std::vector<std::string> tab_event_names = {
    "tab-in-memory-event",          "close-tab-event", "suspend-tab-event",
    "frame-presented-event",        "nav-state-event", "address-change-event",
    "context-cef-tabs-closed-event"};

using testing::tab_args;

// Starts an application and a model engine for each test. take_events() and take_log() hand over
// what has gathered since the last call and empty it, so tests call them once before a step to
// drop earlier output and once after it to read what the step produced.
class TabCoreTest : public ::testing::Test {
protected:
    // Reads m_second_window and m_screens while building the options, so a derived fixture has to
    // set them before it calls this one. Values set afterwards have no effect on the running
    // application.
    void SetUp() override {
        testing::reset_tab_core();
        RunningAppOptions options = testing::tab_app_options();
        if (m_second_window) {
            platform::shell::WindowConfig other;
            other.label = "other";
            // The extra window opens without taking the focus.
            other.focus = false;
            options.windows.push_back(other);
        }
        options.screens = m_screens;
        m_engine = testing::start_model_tab_core(m_app, std::move(options), m_events, tab_event_names);
    }

    // Needs the engine and the application handle in place. Tests that take either away, to see
    // how commands behave without them, put it back before they end.
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    void settle() { testing::settle_tab_work(*m_app); }
    // A registry of the test's own beside the installed one, given the
    // application when `given_app`.
    std::shared_ptr<store::TabRegistry> own_registry(bool given_app) {
        auto own = std::make_shared<store::TabRegistry>();
        own->set_clock(m_app->app().clock());
        if (given_app) own->application()->set(m_app->app());
        return own;
    }
    // No scripts and no context id, so the tab loads without priming and belongs to no context.
    // Tests that need either add it to the returned value before they create the tab.
    static store::CreateTabArgs own_tab_args() {
        store::CreateTabArgs args;
        args.id = "own";
        args.url = "https://own.test/";
        args.owner.profile_id = "p1";
        args.rect = {10, 20, 300, 200};
        return args;
    }
    // The engine's timers hand due tasks over from a thread of their own:
    // turns until `done` holds (bounded; false when it never did).
    template <class F>
    bool settle_until(F done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            m_app->settle();
            std::this_thread::yield();
        }
        // Asked once more, because the last turn of the loop settled after its own check.
        return done();
    }
    // The drain's lines when one browser never ended.
    static std::vector<std::string> one_browser_outlived_the_drain() {
        // The whole log of such a drain in order: the closes, the forced closing of windows, the
        // deadline, and the request contexts that are kept. Tests compare it for equality, so a
        // line more or less in the drain fails them.
        return {"INFO drain_for_app_exit: closing 1 browser(s)",
                "WARN drain_for_app_exit: 1 browser(s) did not close in time; force-closing windows",
                "ERROR drain_for_app_exit: 1 browser(s) still alive at the exit deadline",
                "ERROR drain_for_app_exit: 1 browser(s) alive \u2014 keeping request contexts"};
    }
    // The exit drain with the exit's 3.5 s, the clock moved on by 250 ms
    // steps while it waits; nothing when it never answered.
    std::optional<bool> drain_by_the_clock() {
        // Taken before the thread starts, so the drain's 3.5 s are counted from this moment of the
        // clock however late the thread gets to run.
        const auto deadline = m_app->clock().now() + std::chrono::milliseconds(3500);
        auto drained = std::async(std::launch::async, [deadline] { return drain_for_app_exit(deadline); });
        // At most 400 steps of 250 ms, which is 100 s of the application's clock and far beyond
        // the 3.5 s deadline. settle() before each step lets the closes asked for so far take
        // effect before more time passes.
        for (int i = 0; i < 400 && drained.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
            m_app->settle();
            m_app->clock().advance(std::chrono::milliseconds(250));
        }
        if (drained.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return drained.get();
    }
    // Ends `browser` as its engine would, on the main thread, and lets the
    // teardown run.
    void close_on_main(cef::RefPtr<cef::Browser>& browser) {
        // Takes the caller's reference itself and resets it inside the main-thread call, so that
        // it is not released on the test's thread. With a null reference this only settles.
        m_app->on_main([&] {
            if (browser) browser->host()->close_browser(true);
            browser.reset();
        });
        settle();
    }
    // Moves the clock and then runs the work that fell due. Timers that hand over from a thread of
    // their own may still need settle_until afterwards.
    void advance(std::chrono::milliseconds by) {
        m_app->advance(by);
        settle();
    }
    // Settles after the command, so its effects on the UI thread are done when the test looks.
    // Tests that must not wait for that work, for instance while the engine is uninstalled, call
    // m_app->invoke directly.
    InvokeOutcome invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        settle();
        return outcome;
    }
    std::vector<std::string> take_events() { return m_events.take(); }
    std::vector<std::string> take_log(std::string_view target = "brindlecourt_lib::plugins::browser") {
        return m_app->take_log(target);
    }
    // The newest browser's id, or 0 when none was made. browser_ids() still lists browsers that
    // have ended, so its size tells how many were ever built; counts().browsers tells how many are
    // alive.
    std::int32_t last_browser() {
        const auto ids = m_engine->browser_ids();
        return ids.empty() ? 0 : ids.back();
    }

    // Set by a derived fixture before SetUp.
    bool m_second_window = false;
    std::vector<platform::windowing::Screen> m_screens;
    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
};

TEST_F(TabCoreTest, ATabWithoutScriptsLoadsItsUrlAndIsReportedInMemory) {
    const auto created = invoke("create_browser_tab", tab_args("a", "https://a.test/"));
    EXPECT_EQ(created.kind, Kind::Resolved);
    EXPECT_EQ(created.value, Json(true));
    const auto browser = last_browser();
    ASSERT_NE(browser, 0);
    // Without scripts there is nothing to prime, so no DevTools message is sent and the history
    // holds the real URL alone, with no priming page before it.
    EXPECT_EQ(m_engine->dev_tools_sent(browser), std::vector<std::string>{});
    EXPECT_EQ(m_engine->history(browser), std::vector<std::string>{"https://a.test/"});
    const auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), R"(tab-in-memory-event {"status":"ok","data":{"id":"a"}})");
    EXPECT_EQ(invoke("get_tabs_in_memory", Json::object()).value, Json::array({"a"}));
    EXPECT_EQ(invoke("get_browser_link", {{"id", "a"}}).value, Json("https://a.test/"));
    // An unknown id answers null and does not reject the command, unlike is_mute, which rejects
    // for an unknown tab.
    EXPECT_EQ(invoke("get_browser_link", {{"id", "zz"}}).value, Json(nullptr));
}

// The quote in the id is deliberate: the id is written into a script as a string literal, and the
// script into a JSON message, so it has to be escaped once at each level.
TEST_F(TabCoreTest, PrimingSendsTheTwoMessagesThenLoadsTheRealUrl) {
    const auto created = invoke("create_browser_tab",
                                tab_args("t\"1", "https://b.test/", {{"scripts", {"scrollProbe", "telegramProbe"}}}));
    EXPECT_EQ(created.value, Json(true));
    const auto browser = last_browser();
    const auto sent = m_engine->dev_tools_sent(browser);
    // The expected source comes from the same function the store's scripts come from, so comparing
    // the messages shows that the source is sent unchanged. The check for the escaped id below is
    // the one that looks inside it.
    const std::string source = scripts::catalog::combined_source("t\"1", {scripts::catalog::TabScript::ScrollProbe,
                                                                          scripts::catalog::TabScript::TelegramProbe});
    // An assertion, since the two lines after it index into the list.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"id":1000000,"method":"Page.enable","params":{}})");
    EXPECT_EQ(sent[1], R"({"id":1000001,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":)" +
                           Json(source).dump() + "}}");
    EXPECT_NE(source.find(R"(globalThis.__brindlecourtTabId = "t\"1";)"), std::string::npos);
    // The real URL loaded after the acknowledgement; its load end pruned the
    // priming page from the history.
    const auto history = m_engine->history(browser);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back(), "https://b.test/");
    EXPECT_FALSE(testing::test_tabs().is_priming("t\"1"));
    const auto after = m_engine->dev_tools_sent(browser);
    // Exactly one message more than the two of the priming. Its id goes on from theirs, 1000002
    // after 1000000 and 1000001, and it clears the history so that the user cannot go back to the
    // priming page.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2], R"({"id":1000002,"method":"Page.resetNavigationHistory","params":{}})");
}

TEST_F(TabCoreTest, PrimingWithoutAnAnswerLoadsWithoutScriptsAfter4000Ms) {
    // The engine keeps back its answer to this one method, so the priming waits until its time-out
    // ends it.
    m_engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", true);
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/", {{"scripts", {"scrollProbe"}}})).value,
              Json(true));
    EXPECT_TRUE(testing::test_tabs().is_priming("a"));
    take_log();
    // Steps to one millisecond before the end and then onto it: still priming at 3999 ms, finished
    // at 4000 ms. The log is emptied first, so the warning found later comes from this time-out.
    advance(std::chrono::milliseconds(3999));
    EXPECT_TRUE(testing::test_tabs().is_priming("a"));
    advance(std::chrono::milliseconds(1));
    // The timer hands its task over from another thread, so a single settle() may come too early
    // to see the priming end.
    EXPECT_TRUE(settle_until([] { return !testing::test_tabs().is_priming("a"); }));
    settle();
    const auto log = take_log("brindlecourt_lib::plugins::browser::scripts::cdp");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "WARN PrimeTimeoutTask: tab 'a': no CDP ack in 4000ms, loading without scripts"),
              log.end());
    // The late answer changes nothing.
    m_engine->release_held_replies();
    settle();
    EXPECT_EQ(m_engine->history(last_browser()).back(), "https://a.test/");
}

// A priming's time-out outlives its tab's browser: a new tab under the same
// id (the messenger tab is recreated so), or the same tab suspended and
// resumed (its profile's browser restarting on the other binary), keeps its
// own four seconds.
TEST_F(TabCoreTest, AnEarlierPrimingsTimeOutLeavesTheTabsNewPrimingAlone) {
    // Both cases run on one time line. The first priming starts at 0 ms and its time-out falls at
    // 4000 ms; the second starts at 1000 ms and has until 5000 ms.
    struct Case {
        const char* name;
        // The first priming answered at once (a resumed tab was on its page).
        bool first_answered;
        std::function<void()> replace;
    };
    const auto args = tab_args("a", "https://a.test/", {{"scripts", {"scrollProbe"}}});
    const std::vector<Case> cases = {
        {"closed and made again", false,
         [&] {
             (void)invoke("close_browser_tab", {{"id", "a"}});
             ASSERT_TRUE(settle_until([] { return !testing::test_tabs().tab_exists("a"); }));
             ASSERT_EQ(invoke("create_browser_tab", args).value, Json(true));
         }},
        {"suspended and resumed", true,
         [&] {
             // The two zeros only feed the log line; suspend_tab does not compare them. The tab
             // was not shown and its priming has been answered, so it qualifies for suspension.
             store::suspend_tab(testing::test_tabs(), "a", 0, 0);
             ASSERT_TRUE(settle_until([] { return !testing::test_tabs().tab_browser("a"); }));
             // Replies are let through in this case until now. They have to be held before the tab
             // is opened again, or the second priming would be answered at once and leave nothing
             // to time.
             m_engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", true);
             ASSERT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
             ASSERT_TRUE(settle_until([] { return testing::test_tabs().tab_browser("a") != nullptr; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held only when the first priming is to stay open. In the other case the answer has to
        // arrive, because a tab with a pending URL is not suspended.
        m_engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", !c.first_answered);
        ASSERT_EQ(invoke("create_browser_tab", args).value, Json(true));
        EXPECT_EQ(testing::test_tabs().is_priming("a"), !c.first_answered);
        advance(std::chrono::milliseconds(1000));
        // An ASSERT inside the closure returns from the closure alone. This wrapper carries its
        // failure out, so the test does not go on with a tab that was never replaced.
        ASSERT_NO_FATAL_FAILURE(c.replace());
        const auto second = last_browser();
        EXPECT_TRUE(testing::test_tabs().is_priming("a"));
        take_log();
        // The first priming's four seconds end here.
        advance(std::chrono::milliseconds(3500));
        settle();
        // The clock stands at 4500 ms: the first time-out has passed, the second priming is 3500
        // ms old. It must still be waiting, and the empty log below shows that the old time-out
        // did not even report.
        EXPECT_TRUE(testing::test_tabs().is_priming("a"));
        EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::scripts::cdp"), std::vector<std::string>{});
        // The second priming's own end.
        advance(std::chrono::milliseconds(500));
        // Now 5000 ms, which is 4000 ms after the second priming began. The warning must be there
        // once, which also rules out the first time-out reporting late.
        EXPECT_TRUE(settle_until([] { return !testing::test_tabs().is_priming("a"); }));
        settle();
        const auto log = take_log("brindlecourt_lib::plugins::browser::scripts::cdp");
        EXPECT_EQ(std::count(log.begin(), log.end(),
                             "WARN PrimeTimeoutTask: tab 'a': no CDP ack in 4000ms, loading without scripts"),
                  1);
        EXPECT_EQ(m_engine->history(second).back(), "https://a.test/");
        // Answers flow again and the held ones are let go, then the tab is closed and awaited,
        // because the next case creates a tab under the same id.
        m_engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", false);
        m_engine->release_held_replies();
        (void)invoke("close_browser_tab", {{"id", "a"}});
        ASSERT_TRUE(settle_until([] { return !testing::test_tabs().tab_exists("a"); }));
    }
}

TEST_F(TabCoreTest, RefusedCreationsRegisterNothing) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    struct Case {
        std::string name;
        Json args;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"duplicate id", tab_args("a", "https://other.test/", {{"profileId", "p2"}}),
         "INFO create_tab: tab 'a' already exists"},
        {"javascript url", tab_args("j", "  JavaScript:alert(1)"),
         "WARN create_tab: tab 'j': refusing a javascript: url"},
        {"over-long url", tab_args("l", "https://x.test/" + std::string(store::max_url_bytes, 'a')),
         fmt::format("WARN create_tab: tab 'l': refusing an over-long url ({} bytes)", store::max_url_bytes + 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        take_log();
        EXPECT_EQ(invoke("create_browser_tab", c.args).value, Json(false));
        const auto log = take_log("brindlecourt_lib::plugins::browser::store");
        EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end());
    }
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{"a"});
    EXPECT_EQ(testing::test_tabs().tab_owner("a")->profile_id, "p1");
    // Still the one browser of tab "a". Browsers that have ended are listed too, so none was built
    // for a refused tab and thrown away again.
    EXPECT_EQ(m_engine->browser_ids().size(), 1u);

    // Creation is refused from Draining on, not earlier: in Preparing a tab can still be made.
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Preparing);
    EXPECT_EQ(invoke("create_browser_tab", tab_args("prep", "https://a.test/")).value, Json(true));
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Draining);
    EXPECT_EQ(invoke("create_browser_tab", tab_args("drain", "https://a.test/")).value, Json(false));
    // The phase is set through a free function and belongs to the process, not to this fixture, so
    // it is set back to Idle.
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle);
}

TEST_F(TabCoreTest, AProfileWithoutAContextEndsInCloseTabEvent) {
    // Creation answers true, as the record is registered before the profile's context is asked
    // for. The failure shows later, as a single close-tab-event and a record that is gone. Using
    // the id "x" in each round works only because the round before left nothing registered.
    for (const std::string profile : {"", "../x", "a.b", "\xc3\xa9"}) {
        SCOPED_TRACE(profile);
        take_events();
        EXPECT_EQ(invoke("create_browser_tab", tab_args("x", "https://a.test/", {{"profileId", profile}})).value,
                  Json(true));
        EXPECT_EQ(take_events(), std::vector<std::string>{R"(close-tab-event {"status":"ok","data":{"id":"x"}})"});
        EXPECT_FALSE(testing::test_tabs().tab_exists("x"));
    }
}

TEST_F(TabCoreTest, ShowingConfirmsAFrameOnceAndHidingReportsTheScrollPoint) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/", {{"scripts", {"scrollProbe"}}})).value,
              Json(true));
    const auto browser = last_browser();
    // The page reports its scroll position through the bridge, rounded half
    // away from zero.
    ASSERT_TRUE(m_app->on_main([&] {
        return m_engine->send_process_message(browser, 0,
                                              R"({"channel":"scroll.position","payload":{"x":10.5,"y":-0.5}})");
    }));
    take_events();
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    const auto events = take_events();
    // One confirmation for one show. A second event for the same frame would fail the count.
    EXPECT_EQ(std::count(events.begin(), events.end(), R"(frame-presented-event {"status":"ok","data":{"id":"a"}})"),
              1);
    EXPECT_FALSE(window::presentation::is_awaiting_frame("a"));
    // The answers keep the order of the request. An id without a record gives "missing" and a null
    // scroll point, and does not stop the others. The reported 10.5 and -0.5 come back as 11 and
    // -1.
    const auto hidden = invoke("hide_browser_tabs", {{"ids", {"a", "unknown"}}});
    EXPECT_EQ(hidden.value, Json::parse(R"([{"id":"a","status":"closed","scrollPoint":{"x":11,"y":-1}},
                                            {"id":"unknown","status":"missing","scrollPoint":null}])"));
}

TEST_F(TabCoreTest, ClosingReleasesTheRecordOnceBothEndsReported) {
    ASSERT_EQ(
        invoke("create_browser_tab", tab_args("a", "https://a.test/", {{"scrollPos", {{"x", 3}, {"y", 640}}}})).value,
        Json(true));
    // This page has no scroll probe and reported nothing, so the answer is the position given at
    // creation.
    EXPECT_EQ(invoke("close_browser_tab", {{"id", "a"}}).value, Json::parse(R"({"x":3,"y":640})"));
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    EXPECT_EQ(m_engine->counts().browsers, 0u);
    EXPECT_EQ(m_engine->counts().windows, 0u);
    // The record is gone by now, so a second close answers the neutral point and not the old 640.
    EXPECT_EQ(invoke("close_browser_tab", {{"id", "a"}}).value, Json::parse(R"({"x":0,"y":0})"));
    ASSERT_EQ(invoke("create_browser_tab", tab_args("b", "https://b.test/")).value, Json(true));
    // The same id twice in one batch: the first entry closes the tab, the second finds nothing
    // left to close. Hiding differs, as a hidden tab can be hidden again and answers "closed" both
    // times.
    EXPECT_EQ(invoke("close_browser_tabs", {{"ids", {"b", "b"}}}).value,
              Json::parse(R"([{"id":"b","status":"closed","scrollPoint":{"x":0,"y":0}},
                              {"id":"b","status":"missing","scrollPoint":null}])"));
}

TEST_F(TabCoreTest, AClosedTabBeforeItsBuildLeavesNothingBehind) {
    // The main thread (the UI thread) is held, so the close lands before
    // the build runs.
    std::promise<void> release;
    // A shared future, so that the closure holding the main thread can be copied while the test
    // keeps the promise.
    auto held = release.get_future().share();
    ASSERT_TRUE(m_app->app().run_on_main([held] { held.wait(); }).has_value());
    store::CreateTabArgs args;
    args.id = "a";
    args.url = "https://a.test/";
    args.owner.profile_id = "p1";
    // Called directly, because the fixture's invoke would settle, and the main thread is held
    // until release is set.
    EXPECT_TRUE(store::create_tab(testing::test_tabs(), std::move(args)));
    EXPECT_EQ(store::close_tab(testing::test_tabs(), "a").status,
              types::browser_tab_close::CloseBrowserTabStatus::Closed);
    release.set_value();
    settle();
    EXPECT_FALSE(testing::test_tabs().tab_exists("a"));
    // An empty list means that no browser was ever built, since ended ones would still be listed.
    // The build found its tab closed and made nothing.
    EXPECT_EQ(m_engine->browser_ids(), std::vector<std::int32_t>{});
    EXPECT_EQ(m_engine->counts().windows, 0u);
}

// The store acts in the registry it is given: a tab made in a registry that
// is not the installed one is built, attached, shown, navigated, hidden and
// released there (its handlers answer into it too), and the installed
// registry never holds it.
TEST_F(TabCoreTest, ATabMadeInAGivenRegistryLivesAndEndsThereAlone) {
    // Needs a clock and an application of its own; the installed registry's are not shared with
    // it.
    const auto own = std::make_shared<store::TabRegistry>();
    own->set_clock(m_app->app().clock());
    own->application()->set(m_app->app());
    store::CreateTabArgs args;
    args.id = "own";
    args.url = "https://own.test/";
    args.owner.profile_id = "p1";
    args.rect = {10, 20, 300, 200};
    ASSERT_TRUE(store::create_tab(*own, std::move(args)));
    settle();
    const auto browser = last_browser();
    ASSERT_NE(browser, 0);
    // The browser is attached to the record on the UI thread, so having an id from the engine does
    // not yet mean that the registry has bound it.
    ASSERT_TRUE(settle_until([&] { return own->tab_browser("own") != nullptr; }));
    EXPECT_EQ(own->tabs_in_memory(), std::vector<std::string>{"own"});
    // Checked while the tab is live in the other registry and again after it ended, so a record
    // that only passed through the installed registry would be noticed at either point.
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    // Reads the flag through with_tab and fails the test if the record is missing, so that a lost
    // tab is not taken for a visible one.
    const auto hidden = [&] {
        bool flag = false;
        EXPECT_TRUE(own->with_tab("own", [&](tab::Tab& record) { flag = record.hidden; }));
        return flag;
    };
    store::show_tab(*own, "own");
    settle();
    EXPECT_FALSE(hidden());
    store::navigate_tab(*own, "own", "https://own.test/two");
    settle();
    EXPECT_EQ(m_engine->history(browser), (std::vector<std::string>{"https://own.test/", "https://own.test/two"}));
    // Written by the tab's own handlers.
    EXPECT_EQ(own->tab_url("own"), std::optional<std::string>("https://own.test/two"));
    store::hide_tab(*own, "own");
    EXPECT_TRUE(hidden());
    EXPECT_EQ(store::close_tab(*own, "own").status, types::browser_tab_close::CloseBrowserTabStatus::Closed);
    // Closing is answered at once, but the record stays until browser and window have both
    // reported their end.
    ASSERT_TRUE(settle_until([&] { return !own->tab_exists("own"); }));
    // The frame probe's last DevTools call may still hold the browser briefly.
    (void)settle_until([&] {
        const auto counts = m_engine->counts();
        return counts.browsers == 0 && counts.windows == 0;
    });
    EXPECT_EQ(m_engine->counts().browsers, 0u);
    EXPECT_EQ(m_engine->counts().windows, 0u);
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
}

// A priming ends in its tab's registry: the answer, or the time-out without
// one, takes the real URL from there, not from the installed registry.
TEST_F(TabCoreTest, APrimingInAGivenRegistryLoadsTheRealUrlThere) {
    // `held` decides whether the engine keeps back the answer to the script registration. Both
    // ways out of a priming, answer and time-out, have to reach the registry that made the tab.
    struct Case {
        const char* name;
        bool held;
    };
    for (const auto& c : {Case{"answered", false}, Case{"timed out", true}}) {
        SCOPED_TRACE(c.name);
        const auto own = own_registry(true);
        m_engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", c.held);
        auto args = own_tab_args();
        args.scripts = {scripts::catalog::TabScript::ScrollProbe};
        ASSERT_TRUE(store::create_tab(*own, std::move(args)));
        settle();
        ASSERT_TRUE(settle_until([&] { return own->tab_browser("own") != nullptr; }));
        const auto browser = last_browser();
        // With the answer let through the priming is over by now; held back, it is still waiting.
        EXPECT_EQ(own->is_priming("own"), c.held);
        // Exactly the time-out's length on the clock. In the answered case the clock is left
        // alone, so the time-out cannot be what loaded the URL.
        if (c.held) advance(std::chrono::milliseconds(scripts::cdp::prime_timeout_ms));
        EXPECT_TRUE(settle_until([&] { return !own->is_priming("own"); }));
        settle();
        const auto history = m_engine->history(browser);
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back(), "https://own.test/");
        EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
        // Puts the engine back for the next round, which reads `held` afresh, and lets go of the
        // answer kept in this one.
        m_engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", false);
        (void)m_engine->release_held_replies();
        EXPECT_EQ(store::close_tab(*own, "own").status, types::browser_tab_close::CloseBrowserTabStatus::Closed);
        ASSERT_TRUE(settle_until([&] { return !own->tab_exists("own"); }));
    }
}

// The show step attaches a tab's window in the application of the tab's
// registry; a registry given no application shows nothing, even though the
// process's application handle is set.
TEST_F(TabCoreTest, TheShowStepActsInTheApplicationOfTheTabsRegistry) {
    struct Case {
        const char* name;
        bool given;
    };
    for (const auto& c : {Case{"given the application", true}, Case{"given none", false}}) {
        SCOPED_TRACE(c.name);
        const auto own = own_registry(c.given);
        ASSERT_TRUE(store::create_tab(*own, own_tab_args()));
        // Showing acts on the window, so both browser and window have to be bound before show_tab
        // is called.
        ASSERT_TRUE(settle_until([&] { return own->tab_browser("own") && own->tab_window("own"); }));
        store::show_tab(*own, "own");
        settle();
        const auto window = own->tab_window("own");
        ASSERT_TRUE(window);
        // Two separate facts: whether the window is visible, and below whether it hangs under
        // "main". Both hold with an application, and neither without one, though the window itself
        // exists in both cases.
        EXPECT_EQ(m_app->on_main([&] { return window->is_visible(); }), c.given);
        const auto child = m_app->on_main([&] { return window->window_handle(); });
        EXPECT_EQ(m_app->info(child).parent == m_app->id_of("main"), c.given);
        EXPECT_EQ(store::close_tab(*own, "own").status, types::browser_tab_close::CloseBrowserTabStatus::Closed);
        ASSERT_TRUE(settle_until([&] { return !own->tab_exists("own"); }));
    }
}

// The store's notices (in memory, the address, the navigation state, the
// context's closed tabs) and the handlers' own go to the application of the
// tab's registry: a registry given none sends nothing, though the process's
// application handle is set.
TEST_F(TabCoreTest, TheStoresNoticesGoToTheApplicationOfTheTabsRegistryOnly) {
    struct Case {
        const char* name;
        bool given;
        std::set<std::string> sent;
    };
    // The four kinds of notice caused below: creation, navigation and its state, the address, and
    // the batch close. Names go into a set, so how often each is sent does not matter, only that
    // none is missing and none is extra.
    const std::set<std::string> all = {"tab-in-memory-event", "nav-state-event", "address-change-event",
                                       "context-cef-tabs-closed-event"};
    for (const auto& c : {Case{"given the application", true, all}, Case{"given none", false, {}}}) {
        SCOPED_TRACE(c.name);
        take_events();
        const auto own = own_registry(c.given);
        auto args = own_tab_args();
        args.owner.context_id = "c1";
        ASSERT_TRUE(store::create_tab(*own, std::move(args)));
        ASSERT_TRUE(settle_until([&] { return own->tab_browser("own") != nullptr; }));
        store::navigate_tab(*own, "own", "https://own.test/two");
        settle();
        own->send_nav_state("own");
        store::emit_tab_address(*own, "own");
        // The tab is on p1 and the context moves to p2, so the tab is closed and returned in both
        // cases. Without an application only the event is left out, not the closing.
        EXPECT_EQ(store::switch_context_profile(*own, "c1", "p2").size(), 1u);
        ASSERT_TRUE(settle_until([&] { return !own->tab_exists("own"); }));
        std::set<std::string> names;
        // An entry is the event's name, a space and its payload; the part before the first space
        // is the name.
        for (const auto& event : take_events()) names.insert(event.substr(0, event.find(' ')));
        EXPECT_EQ(names, c.sent);
    }
}

}  // namespace
}  // namespace bc::plugins::browser

namespace bc::plugins::browser {
namespace {

TEST_F(TabCoreTest, NavigationCommandsDriveTheBrowserAndRefuseScriptUrls) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    const auto browser = last_browser();
    EXPECT_EQ(invoke("edit_browser_link", {{"id", "a"}, {"newUrl", "https://a.test/two"}}).value, Json(nullptr));
    EXPECT_EQ(m_engine->history(browser), (std::vector<std::string>{"https://a.test/", "https://a.test/two"}));
    // The record's URL follows the address the browser reports after the navigation.
    EXPECT_EQ(*testing::test_tabs().tab_url("a"), "https://a.test/two");
    const auto events = take_events();
    EXPECT_NE(
        std::find(
            events.begin(), events.end(),
            R"(address-change-event {"status":"ok","data":{"id":"a","new_url":"https://a.test/two","presentation":{"origin":"https://a.test","encodedTail":"/two","readableTail":"/two"}}})"),
        events.end());
    take_log();
    struct Case {
        std::string url;
        std::string log;
    };
    // A control character and a space before the scheme, and any mix of upper and lower case, must
    // not hide a javascript: URL. The over-long case is one byte over the limit, the shortest that
    // is refused.
    for (const Case& c : std::vector<Case>{
             {"javascript:alert(1)", "WARN navigate_tab: tab 'a': refusing a javascript: url"},
             {"\x01 jAvAsCrIpT:void(0)", "WARN navigate_tab: tab 'a': refusing a javascript: url"},
             {std::string(store::max_url_bytes + 1, 'h'),
              fmt::format("WARN navigate_tab: tab 'a': refusing an over-long url ({} bytes)",
                          store::max_url_bytes + 1)},
         }) {
        SCOPED_TRACE(c.log);
        // A refusal is not an error to the caller: the command answers null as usual and the log
        // line is the only sign, so the log has to hold exactly that one line.
        EXPECT_EQ(invoke("edit_browser_link", {{"id", "a"}, {"newUrl", c.url}}).value, Json(nullptr));
        EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::store"), std::vector<std::string>{c.log});
    }
    EXPECT_EQ(m_engine->history(browser).size(), 2u);
    // Other schemes go to the engine as given.
    EXPECT_EQ(invoke("edit_browser_link", {{"id", "a"}, {"newUrl", "javascriptx:1"}}).value, Json(nullptr));
    // "javascriptx" is another scheme that merely begins alike. The refusal compares the whole
    // scheme, so this one goes through and becomes the third history entry.
    EXPECT_EQ(m_engine->history(browser).back(), "javascriptx:1");

    // Goes back from that third entry, so the address is "/two" again.
    EXPECT_EQ(invoke("go_back_page", {{"id", "a"}}).value, Json(nullptr));
    EXPECT_EQ(*testing::test_tabs().tab_url("a"), "https://a.test/two");

    EXPECT_EQ(invoke("set_mute_browser", {{"id", "a"}, {"mute", true}}).value, Json(nullptr));
    EXPECT_EQ(invoke("is_mute", {{"id", "a"}}).value, Json(true));
    // is_mute needs a value to answer with and so rejects when there is no tab; the commands tried
    // below have none to give and answer null.
    const auto unknown = invoke("is_mute", {{"id", "zz"}});
    EXPECT_EQ(unknown.kind, Kind::Rejected);
    EXPECT_EQ(unknown.value, Json::parse(R"({"code":500,"message":"Failed to read tab mute state"})"));
    take_log();
    // These commands look up the browser first, which logs the missing tab under tab_browser.
    // edit_browser_link, tried after them, logs the same under navigate_tab.
    for (const std::string command :
         {"reload_page", "go_back_page", "go_forward_page", "stop_load_page", "set_mute_browser"}) {
        SCOPED_TRACE(command);
        Json args = {{"id", "zz"}};
        if (command == "set_mute_browser") args["mute"] = false;
        EXPECT_EQ(invoke(command, args).value, Json(nullptr));
        EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::store"),
                  std::vector<std::string>{"WARN tab_browser: tab 'zz' not found"});
    }
    EXPECT_EQ(invoke("edit_browser_link", {{"id", "zz"}, {"newUrl", "https://x.test/"}}).value, Json(nullptr));
    EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::store"),
              std::vector<std::string>{"WARN navigate_tab: tab 'zz' not found"});
}

TEST_F(TabCoreTest, ABrowserThatEndsUnaskedLeavesASuspendedTabThatReloadBringsBack) {
    ASSERT_EQ(
        invoke("create_browser_tab", tab_args("a", "https://a.test/", {{"scrollPos", {{"x", 0}, {"y", 640}}}})).value,
        Json(true));
    const auto first = last_browser();
    take_events();
    take_log();
    // The engine ends the browser without the store asking (its process died).
    m_app->on_main([&] { testing::test_tabs().tab_browser("a")->host()->close_browser(true); });
    settle();
    // A suspend event and no close event: to the front end the tab still exists and can be brought
    // back.
    EXPECT_EQ(take_events(), std::vector<std::string>{R"(suspend-tab-event {"status":"ok","data":{"id":"a"}})"});
    const auto log = take_log("brindlecourt_lib::plugins::browser::store");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "WARN on_browser_closed: tab 'a' lost its browser unexpectedly; suspending it"),
              log.end());
    EXPECT_TRUE(testing::test_tabs().tab_exists("a"));
    EXPECT_EQ(m_engine->counts().browsers, 0u);
    EXPECT_EQ(m_engine->counts().windows, 0u);
    // Nothing resumes by itself; reload brings it back at its URL.
    EXPECT_EQ(m_engine->browser_ids().size(), 1u);
    // reload_page on a suspended tab takes the path of a show and builds a new browser. Its
    // history starts afresh with the tab's URL.
    EXPECT_EQ(invoke("reload_page", {{"id", "a"}}).value, Json(nullptr));
    const auto second = last_browser();
    EXPECT_NE(second, first);
    EXPECT_EQ(m_engine->history(second), std::vector<std::string>{"https://a.test/"});
    EXPECT_EQ(m_engine->counts().browsers, 1u);
}

TEST_F(TabCoreTest, AnOpenPopupTakesOverBackAndFreezesTheOtherNavigation) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    ASSERT_EQ(invoke("edit_browser_link", {{"id", "a"}, {"newUrl", "https://a.test/two"}}).value, Json(nullptr));
    const auto browser = last_browser();
    auto popup_window =
        m_app->on_main([] { return cef::cef_window_create_top_level(cef::make_ref<cef::WindowDelegate>()); });
    ASSERT_TRUE(popup_window);
    // Entered by hand in place of a pop-up opened by a page. The entry has a window but no
    // browser, which is enough for the questions asked about it here.
    popups::lifecycle::testing::insert({9999, "a", nullptr, popup_window, false});
    EXPECT_TRUE(popups::lifecycle::has_open_popups("a"));
    // Neither this navigation nor the reload may reach the page while the pop-up covers it. The
    // history further down still has two entries, without "/three".
    EXPECT_EQ(invoke("edit_browser_link", {{"id", "a"}, {"newUrl", "https://a.test/three"}}).value, Json(nullptr));
    EXPECT_EQ(invoke("reload_page", {{"id", "a"}}).value, Json(nullptr));
    take_events();
    testing::test_tabs().send_nav_state("a");
    // can_back is true and popup_open says that Back has something to close first.
    EXPECT_EQ(
        take_events(),
        std::vector<std::string>{
            R"(nav-state-event {"status":"ok","data":{"id":"a","is_loading":false,"can_back":true,"can_forward":false,"popup_open":true}})"});
    // Back closes the pop-up instead; once closing it no longer covers the tab.
    EXPECT_EQ(invoke("go_back_page", {{"id", "a"}}).value, Json(nullptr));
    EXPECT_EQ(m_engine->history(browser), (std::vector<std::string>{"https://a.test/", "https://a.test/two"}));
    EXPECT_EQ(*testing::test_tabs().tab_url("a"), "https://a.test/two");
    // Two different questions. A pop-up that is closing is no longer open, so navigation is free
    // again, but it is still live, and enforce_live_tab_limit leaves a tab with live pop-ups
    // alone.
    EXPECT_FALSE(popups::lifecycle::has_open_popups("a"));
    EXPECT_TRUE(popups::lifecycle::tab_has_live_popups("a"));
    take_events();
    testing::test_tabs().send_nav_state("a");
    EXPECT_EQ(
        take_events(),
        std::vector<std::string>{
            R"(nav-state-event {"status":"ok","data":{"id":"a","is_loading":false,"can_back":true,"can_forward":false,"popup_open":false}})"});
    // The hand-made entry goes first, then the window is closed and released on the main thread,
    // where it was created.
    popups::lifecycle::testing::reset();
    m_app->on_main([&] {
        popup_window->close();
        popup_window.reset();
    });
}

}  // namespace
}  // namespace bc::plugins::browser

namespace bc::plugins::browser {
namespace {

TEST(LiveTabLimit, OnlyPlainDecimalTextSetsTheLimit) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t limit;
    };
    // Twelve is the default, so those rows are refusals. One plus is removed but not two, and a
    // space or a trailing letter spoils the whole text. 18446744073709551616 is 2^64, one more
    // than 64 bits can hold. Zero is a valid value and means no limit, so it must not turn into
    // the default.
    for (const Case& c : std::vector<Case>{{std::nullopt, 12},
                                           {"", 12},
                                           {"+", 12},
                                           {" 5", 12},
                                           {"-3", 12},
                                           {"abc", 12},
                                           {"5x", 12},
                                           {"++5", 12},
                                           {"18446744073709551616", 12},
                                           {"+5", 5},
                                           {"7", 7},
                                           {"0", 0}}) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        EXPECT_EQ(suspension::live_tab_limit::parse(c.text), c.limit);
    }
}

// encodedTail is the path, query and fragment as they are sent; readableTail is the same with some
// escapes decoded for display. Anything that is not an http or https URL with a valid host and
// port gives nothing.
TEST(UrlPresentation, OriginAndTailsOfHttpUrlsOnly) {
    struct Case {
        std::string url;
        std::optional<url_presentation::BrowserUrlPresentation> expected;
    };
    // Default ports and user names are left out of the origin. In the readable tail %D0%BF becomes
    // its letter, but %20 and %26 stay, as a decoded "&" would read as a separator. In
    // "/a/../b/./c/%2E%2e" the escaped dots count as "..", so "c" is removed and "/b/" remains.
    // Port 99999 is over 65535 and is refused.
    for (const Case& c : std::vector<Case>{
             {"https://example.com", url_presentation::BrowserUrlPresentation{"https://example.com", "/", "/"}},
             {"HTTP://Example.COM:80/x", url_presentation::BrowserUrlPresentation{"http://example.com", "/x", "/x"}},
             {"https://a.test:8443/", url_presentation::BrowserUrlPresentation{"https://a.test:8443", "/", "/"}},
             {"https://user:pw@a.test/p", url_presentation::BrowserUrlPresentation{"https://a.test", "/p", "/p"}},
             {"https://a.test/a%20b/%D0%BF?q=%D0%B4%26x#%D1%84",
              url_presentation::BrowserUrlPresentation{"https://a.test", "/a%20b/%D0%BF?q=%D0%B4%26x#%D1%84",
                                                       "/a%20b/\xD0\xBF?q=\xD0\xB4%26x#\xD1\x84"}},
             {"https://a.test/p?#", url_presentation::BrowserUrlPresentation{"https://a.test", "/p?#", "/p?#"}},
             // An IDN look-alike keeps its xn-- form.
             {"https://xn--pple-43d.com/",
              url_presentation::BrowserUrlPresentation{"https://xn--pple-43d.com", "/", "/"}},
             // Read as a browser reads an address: Unicode hosts, spaces,
             // backslashes, dot segments and missing slashes.
             {"https://\xE4\xBE\x8B\xE3\x81\x88.jp/x",
              url_presentation::BrowserUrlPresentation{"https://\xE4\xBE\x8B\xE3\x81\x88.jp", "/x", "/x"}},
             {"https://xn--r8jz45g.jp/",
              url_presentation::BrowserUrlPresentation{"https://\xE4\xBE\x8B\xE3\x81\x88.jp", "/", "/"}},
             {" https://a.test/a b/\xC3\xA4?x y#f g ",
              url_presentation::BrowserUrlPresentation{"https://a.test", "/a%20b/%C3%A4?x%20y#f%20g",
                                                       "/a%20b/\xC3\xA4?x%20y#f%20g"}},
             {"https://a.test\\p\\q", url_presentation::BrowserUrlPresentation{"https://a.test", "/p/q", "/p/q"}},
             {"https://a.test/a/../b/./c/%2E%2e",
              url_presentation::BrowserUrlPresentation{"https://a.test", "/b/", "/b/"}},
             {"https:a.test/p", url_presentation::BrowserUrlPresentation{"https://a.test", "/p", "/p"}},
             {"https://a.test:/p", url_presentation::BrowserUrlPresentation{"https://a.test", "/p", "/p"}},
             {"https://a.\ntest/", url_presentation::BrowserUrlPresentation{"https://a.test", "/", "/"}},
             {"http://[::1]:8080/", url_presentation::BrowserUrlPresentation{"http://[::1]:8080", "/", "/"}},
             {"https://a.test:99999/", std::nullopt},
             {"https://a.test:8x/", std::nullopt},
             {"http://", std::nullopt},
             {"https://user@/p", std::nullopt},
             {"about:blank", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"data:text/html,x", std::nullopt},
             {"not a url", std::nullopt},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_presentation::format_url(c.url), c.expected);
    }
}

// A URL that cannot be presented takes a null in its place, so the caller can match answers to
// URLs by position. An empty list gives an empty list.
TEST_F(TabCoreTest, FormatBrowserUrlsAnswersOneEntryPerUrlInOrder) {
    EXPECT_EQ(invoke("format_browser_urls", {{"urls", Json::array()}}).value, Json::array());
    EXPECT_EQ(invoke("format_browser_urls", {{"urls", {"https://a.test/x", "about:blank", "http://b.test"}}}).value,
              Json::parse(R"([{"origin":"https://a.test","encodedTail":"/x","readableTail":"/x"},null,
                              {"origin":"http://b.test","encodedTail":"/","readableTail":"/"}])"));
}

TEST_F(TabCoreTest, SyncActiveContextStoresTheLastReportAndRefusesBadInput) {
    EXPECT_EQ(active_context::get_active_context(), std::nullopt);
    struct Case {
        Json transition;
        std::optional<std::string> stored;
    };
    // Each row overwrites what the one before stored. previousContextId is not compared with it:
    // "zz" is accepted while "c1" is stored. The array form gives the same fields by position, and
    // an unknown field is ignored. An empty id is stored as an empty id, whereas a missing one
    // clears the value.
    for (const Case& c : std::vector<Case>{
             {{{"previousContextId", nullptr}, {"nextContextId", "c1"}, {"reason", "setActive"}}, "c1"},
             {{{"previousContextId", "zz"}, {"nextContextId", "c2"}, {"reason", "switchActive"}, {"extra", 1}}, "c2"},
             {Json::array({"c2", "c3", "switchActive"}), "c3"},
             {{{"nextContextId", ""}, {"reason", "remove"}}, ""},
             {{{"reason", "leave"}}, std::nullopt},
         }) {
        SCOPED_TRACE(c.transition.dump());
        EXPECT_EQ(invoke("sync_active_context", {{"transition", c.transition}}).value, Json(nullptr));
        EXPECT_EQ(active_context::get_active_context(), c.stored);
    }
    // Stores a known value first, so the refusals below can be seen to leave it alone.
    ASSERT_EQ(
        invoke("sync_active_context", {{"transition", {{"nextContextId", "kept"}, {"reason", "setActive"}}}}).value,
        Json(nullptr));
    // A reason that is not known, no reason at all, and an id of the wrong type. The reason is
    // required although the id is not.
    for (const Json& bad : {Json{{"nextContextId", "x"}, {"reason", "jump"}}, Json{{"nextContextId", "x"}},
                            Json{{"nextContextId", 5}, {"reason", "leave"}}}) {
        SCOPED_TRACE(bad.dump());
        const auto refused = invoke("sync_active_context", {{"transition", bad}});
        EXPECT_EQ(refused.kind, Kind::Rejected);
        // The error is a plain string, not an object with a code. Only its beginning is compared;
        // the part after it depends on what was wrong.
        EXPECT_TRUE(
            refused.value.get<std::string>().starts_with("invalid args `transition` for command `sync_active_context`"))
            << refused.value.dump();
        EXPECT_EQ(active_context::get_active_context(), std::optional<std::string>("kept"));
    }
}

TEST_F(TabCoreTest, TheLiveTabLimitSuspendsTheOldestHiddenTabAndShowingResumesIt) {
    const paths::testing::ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "2");
    // The registry keeps the limit once it has read it, so it has to forget it after the variable
    // is set. Without this call the test would run with the value read earlier.
    testing::test_tabs().forget_live_tab_limit();
    for (const std::string id : {"a", "b", "c"}) {
        ASSERT_EQ(invoke("create_browser_tab", tab_args(id, "https://" + id + ".test/")).value, Json(true));
        // A second between the tabs gives each its own time of last activity, so "a" is clearly
        // the oldest.
        advance(std::chrono::seconds(1));
    }
    auto events = take_events();
    EXPECT_NE(std::find(events.begin(), events.end(), R"(suspend-tab-event {"status":"ok","data":{"id":"a"}})"),
              events.end());
    // Three live tabs over a limit of 2 make one suspension. The record of "a" stays among the ids
    // although its browser is gone, which is why the registry has three and the engine two.
    EXPECT_EQ(testing::test_tabs().ids(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m_engine->counts().browsers, 2u);
    EXPECT_EQ(invoke("get_tabs_in_memory", Json::object()).value.size(), 2u);
    // Showing it brings it back at its URL (and suspends the next oldest).
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    // The new browser's history has the tab's URL as its only entry: a resume builds afresh and
    // does not continue the old history.
    EXPECT_EQ(m_engine->history(last_browser()), std::vector<std::string>{"https://a.test/"});
    events = take_events();
    // With "a" back there are three live tabs again. "a" is shown now and cannot be chosen, so the
    // older of the two hidden ones, "b", goes.
    EXPECT_NE(std::find(events.begin(), events.end(), R"(suspend-tab-event {"status":"ok","data":{"id":"b"}})"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), R"(frame-presented-event {"status":"ok","data":{"id":"a"}})"),
              events.end());
}

// Shown tabs are never suspended, so three shown over a limit of 2 stay
// live; the one hidden then goes at once, not at the next create or resume.
TEST_F(TabCoreTest, ATabHiddenOverTheLiveTabLimitIsSuspendedAtOnce) {
    const paths::testing::ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "2");
    testing::test_tabs().forget_live_tab_limit();
    for (const std::string id : {"a", "b", "c"}) {
        ASSERT_EQ(invoke("create_browser_tab", tab_args(id, "https://" + id + ".test/")).value, Json(true));
        EXPECT_EQ(invoke("open_browser_tab", {{"id", id}}).value, Json(nullptr));
        advance(std::chrono::seconds(1));
    }
    // The engine builds browsers on a thread of its own: all three, live.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_engine->counts().browsers != 3u && std::chrono::steady_clock::now() < deadline) settle();
    ASSERT_EQ(m_engine->counts().browsers, 3u) << json::dump(invoke("get_tabs_in_memory", Json::object()).value);
    take_events();
    // Both commands that hide are tried, the one for a list and the one for a single tab. They
    // take different arguments, so the line below builds {"ids": [...]} for one and {"id": ...}
    // for the other.
    for (const auto& [command, id] : {std::pair{"hide_browser_tabs", "a"}, std::pair{"hide_browser_tab", "b"}}) {
        const Json args = std::string_view(command) == "hide_browser_tab" ? Json{{"id", id}} : Json{{"ids", {id}}};
        (void)invoke(command, args);
        const auto events = take_events();
        const std::string suspended = fmt::format(R"(suspend-tab-event {{"status":"ok","data":{{"id":"{}"}}}})", id);
        // Only the first hide leaves more live tabs than the limit.
        EXPECT_EQ(std::find(events.begin(), events.end(), suspended) != events.end(), std::string_view(id) == "a")
            << id;
    }
    EXPECT_EQ(m_engine->counts().browsers, 2u);
    auto in_memory = invoke("get_tabs_in_memory", Json::object()).value.get<std::vector<std::string>>();
    // Sorted, so the comparison does not depend on the order of the answer.
    std::ranges::sort(in_memory);
    EXPECT_EQ(in_memory, (std::vector<std::string>{"b", "c"}));
    // Shown again, it comes back at its address.
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    // The newest browser belongs to "a" and has just its own address, so it was built again and
    // not kept somewhere while hidden.
    EXPECT_EQ(m_engine->history(last_browser()), std::vector<std::string>{"https://a.test/"});
}

TEST_F(TabCoreTest, ContextBatchesCloseEachTabOnceAndReportPerContext) {
    // Creates one tab and asserts on the answer. The closure returns nothing because a gtest
    // ASSERT can only be used in a function without a result.
    auto make = [&](const std::string& id, const std::string& profile, const std::string& context) {
        ASSERT_EQ(invoke("create_browser_tab",
                         tab_args(id, "https://x.test/" + id, {{"profileId", profile}, {"contextId", context}}))
                      .value,
                  Json(true));
    };
    make("a", "p1", "c1");
    make("b", "p2", "c1");
    make("c", "p2", "c2");
    // An agent read tab in the same context c1, on profile p2. The switch to p2 below leaves it
    // alone, so it is still there when the whole context is closed.
    ASSERT_TRUE(store::create_agent_read_tab(testing::test_tabs(), "agent", "https://x.test/agent",
                                             {"p2", std::string("c1")}, std::nullopt, {-10000, -10000, 1280, 800}));
    settle();
    take_events();
    // No tab matches, so the batch answers an empty list at once.
    EXPECT_EQ(invoke("close_context_tabs", {{"contextId", "nothing"}}).value, Json::array());
    // Only the tabs of c1 on another profile than p2 close.
    EXPECT_EQ(invoke("switch_context_profile", {{"contextId", "c1"}, {"profileId", "p2"}}).value,
              Json::parse(R"([{"id":"a","status":"closed","scrollPoint":{"x":0,"y":0}}])"));
    // One event for the context, with the same entries as the command's answer.
    EXPECT_EQ(
        take_events(),
        std::vector<std::string>{
            R"(context-cef-tabs-closed-event {"status":"ok","data":{"contextId":"c1","closedTabs":[{"id":"a","status":"closed","scrollPoint":{"x":0,"y":0}}]}})"});
    // The agent tab is closed and awaited but not reported.
    const auto closed = invoke("close_context_tabs", {{"contextId", "c1"}});
    EXPECT_EQ(closed.value, Json::parse(R"([{"id":"b","status":"closed","scrollPoint":{"x":0,"y":0}}])"));
    // Just "c" of the other context is left, so the agent tab was closed as well, although the
    // answer above does not name it.
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{"c"});
}

TEST_F(TabCoreTest, ProfileDeletionClosesTheProfilesTabsAndMapsTheManagersAnswers) {
    // Two tabs share c1, one is in c2 and "d" has no context: enough to see the grouping, and a
    // tab that belongs to no group.
    for (const auto& [id, context] :
         std::vector<std::pair<std::string, Json>>{{"a", "c1"}, {"b", "c1"}, {"c", "c2"}, {"d", nullptr}}) {
        ASSERT_EQ(invoke("create_browser_tab", tab_args(id, "https://x.test/", {{"contextId", context}})).value,
                  Json(true));
    }
    take_events();
    auto deleted = std::async(std::launch::async, [] { return profiles::delete_cef_profile("p1"); }).get();
    EXPECT_TRUE(deleted) << (deleted ? "" : deleted.error().message);
    settle();
    // One event per context that lost tabs; the tab without a context is in none.
    std::map<std::string, std::vector<std::string>> per_context;
    for (const auto& event : take_events()) {
        ASSERT_TRUE(event.starts_with("context-cef-tabs-closed-event ")) << event;
        // What follows the first space of an entry is its JSON payload.
        const auto payload = Json::parse(event.substr(event.find(' ') + 1));
        auto& ids = per_context[payload["data"]["contextId"].get<std::string>()];
        // Fails when a second event arrives for a context already seen, so tabs that share a
        // context must come together in one event.
        EXPECT_TRUE(ids.empty());
        for (const auto& tab : payload["data"]["closedTabs"]) ids.push_back(tab["id"].get<std::string>());
        std::sort(ids.begin(), ids.end());
    }
    EXPECT_EQ(per_context, (std::map<std::string, std::vector<std::string>>{{"c1", {"a", "b"}}, {"c2", {"c"}}}));
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    EXPECT_EQ(m_engine->deleted_profiles().size(), 1u);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        types::error::Error error;
    };
    // The settings are made on one engine and not taken back between rounds, so the order counts:
    // the missing manager comes last. A deletion that fails and a callback dropped without an
    // answer give the same error 502.
    for (const Case& c : std::vector<Case>{
             {"failure",
              [&] { m_engine->set_profile_deletion(cef::model::ProfileDeletion::fail); },
              {502, "CEF failed to delete the profile"}},
             {"dropped callback",
              [&] { m_engine->set_profile_deletion(cef::model::ProfileDeletion::drop); },
              {502, "CEF failed to delete the profile"}},
             {"no manager",
              [&] { m_engine->set_manager_absent(cef::model::Manager::profile); },
              {501, "Profile manager is not available"}},
         }) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto refused = std::async(std::launch::async, [] { return profiles::delete_cef_profile("p1"); }).get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

TEST_F(TabCoreTest, ProfileDeletionGivesUpAfter30sWithoutAnAnswer) {
    std::promise<void> release;
    auto held = release.get_future().share();
    // Keeps the main thread busy, so the deletion's task cannot run and no answer can come.
    ASSERT_TRUE(m_app->app().run_on_main([held] { held.wait(); }).has_value());
    auto deleting = std::async(std::launch::async, [] { return profiles::delete_cef_profile("p9"); });
    // The clock is moved again and again, because the deletion's thread may start its 30 s wait
    // only after an earlier step has passed. Each step is the full 30 s, so the first one after
    // the wait began ends it.
    for (int i = 0; i < 200 && deleting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        m_app->clock().advance(std::chrono::seconds(30));
        std::this_thread::yield();
        deleting.wait_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(deleting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Read before the main thread is released, so the answer came from the time-out and not from
    // the task that is still waiting.
    const auto refused = deleting.get();
    release.set_value();
    settle();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (types::error::Error{503, "Failed to receive result from CEF UI thread"}));
    const auto log = take_log("brindlecourt_lib::plugins::browser::profiles");
    EXPECT_NE(std::find(log.begin(), log.end(), "WARN delete_cef_profile: no answer for profile 'p9' within 30s"),
              log.end());
}

TEST_F(TabCoreTest, TheExitDrainClosesEveryBrowserOrReportsWhatStayedAlive) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    ASSERT_EQ(invoke("create_browser_tab", tab_args("b", "https://b.test/")).value, Json(true));
    take_log();
    const auto deadline = m_app->clock().now() + std::chrono::milliseconds(3500);
    auto drained = std::async(std::launch::async, [deadline] { return drain_for_app_exit(deadline); });
    // The clock is not moved in this half, so the deadline cannot be reached. The drain ends
    // because both browsers have ended.
    for (int i = 0; i < 2000 && drained.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
        settle();
    }
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::shutdown"),
              (std::vector<std::string>{"INFO drain_for_app_exit: closing 2 browser(s)",
                                        "INFO drain_for_app_exit: all browsers closed"}));
    EXPECT_EQ(shutdown::live_browser_count(), 0u);
    // With no browser alive the request contexts can be let go. The second half checks the
    // opposite: one is kept while a browser that uses it is alive.
    EXPECT_EQ(services::installed()->request_contexts->cached_count(), 0u);

    // A browser that never ends: half-way the windows are force-closed, at
    // the deadline the drain gives up and keeps the request contexts.
    ASSERT_EQ(invoke("create_browser_tab", tab_args("c", "https://c.test/")).value, Json(true));
    m_engine->set_never_closes(true);
    take_log();
    // A new deadline from the present moment of the clock. The loop below moves the clock on, and
    // the drain gets through its forced closing half-way and then to its end.
    const auto second_deadline = m_app->clock().now() + std::chrono::milliseconds(3500);
    auto stuck = std::async(std::launch::async, [second_deadline] { return drain_for_app_exit(second_deadline); });
    for (int i = 0; i < 400 && stuck.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
        settle();
        m_app->clock().advance(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(stuck.get());
    EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::shutdown"), one_browser_outlived_the_drain());
    EXPECT_EQ(services::installed()->request_contexts->cached_count(), 1u);
    // Let it end now, so the teardown finds nothing alive.
    cef::RefPtr<cef::Browser> browser;
    // Takes a reference from the record, as the store will not close this browser a second time.
    ASSERT_TRUE(testing::test_tabs().with_tab("c", [&](tab::Tab& record) { browser = record.browser; }));
    // Has to come before the close, which the engine would otherwise ignore again.
    m_engine->set_never_closes(false);
    close_on_main(browser);
}

}  // namespace
}  // namespace bc::plugins::browser

namespace bc::plugins::browser {
namespace {

// With no UI thread taking tasks (no engine installed, as before the start or
// after the shutdown), every command answers at once with its neutral value;
// the refused closures are kept, never destroyed, and counted.
TEST_F(TabCoreTest, WhileTheUiThreadRefusesTasksCommandsAnswerTheirNeutralValue) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    ASSERT_TRUE(testing::test_tabs().tab_browser("a"));
    // Read before the engine goes, since the check at the end is for an increase and other tests
    // in the process may have added to the count.
    const auto leaked_before = cef::orphan_leaked_tasks();
    ASSERT_EQ(cef::uninstall_engine(), m_engine);
    struct Row {
        std::string command;
        Json args;
    };
    const std::vector<Row> rows = {
        {"open_browser_tab", {{"id", "a"}}},
        {"hide_browser_tab", {{"id", "a"}}},
        {"set_browser_rect", {{"id", "a"}, {"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}}},
        {"set_mute_browser", {{"id", "a"}, {"mute", true}}},
        {"is_mute", {{"id", "a"}}},
        {"reload_page", {{"id", "a"}}},
        {"go_back_page", {{"id", "a"}}},
        {"stop_load_page", {{"id", "a"}}},
        {"edit_browser_link", {{"id", "a"}, {"newUrl", "https://b.test/"}}},
        {"hide_browser_tabs", {{"ids", {"a"}}}},
        {"format_browser_urls", {{"urls", {"https://a.test/x"}}}},
        {"create_browser_tab", tab_args("b", "https://b.test/")},
    };
    std::vector<std::string> answers;
    for (const auto& row : rows) {
        // Goes past the fixture's invoke, because no engine is there to settle. The answer must
        // come without the UI thread.
        const auto outcome = m_app->invoke(row.command, row.args);
        answers.push_back(row.command + " " + outcome.value.dump());
    }
    // Commands without a result answer null, is_mute rejects, and hide_browser_tabs still reports
    // from the record, which needs no UI thread. format_browser_urls gives a single null, not a
    // list with one null in it.
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "open_browser_tab null",
                           "hide_browser_tab null",
                           "set_browser_rect null",
                           "set_mute_browser null",
                           R"(is_mute {"code":500,"message":"Failed to read tab mute state"})",
                           "reload_page null",
                           "go_back_page null",
                           "stop_load_page null",
                           "edit_browser_link null",
                           R"(hide_browser_tabs [{"id":"a","status":"closed","scrollPoint":{"x":0,"y":0}}])",
                           "format_browser_urls null",
                           // Its build could not be handed over: nothing stays registered.
                           "create_browser_tab false",
                       }));
    // "b" was registered and taken out again when its build could not be handed over. "a" existed
    // before and keeps its record.
    EXPECT_FALSE(testing::test_tabs().tab_exists("b"));
    EXPECT_TRUE(testing::test_tabs().tab_exists("a"));
    EXPECT_GT(cef::orphan_leaked_tasks(), leaked_before);
    ASSERT_TRUE(cef::install_engine(m_engine));
}

// The drain's closes are refused like any UI-thread work: nothing closes,
// both waits run into the deadline and the answer is false.
TEST_F(TabCoreTest, WhileTheUiThreadRefusesTasksTheDrainAnswersFalseAtItsDeadline) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    cef::RefPtr<cef::Browser> browser;
    // Keeps a reference of the test's own, to end the browser by hand once the engine is back.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { browser = record.browser; }));
    ASSERT_TRUE(browser);
    take_log();
    ASSERT_EQ(cef::uninstall_engine(), m_engine);
    const auto deadline = m_app->clock().now() + std::chrono::milliseconds(3500);
    // The clock is moved on while the drain waits, so it really runs to its deadline; the check
    // after it confirms that 3.5 s have passed on the clock.
    EXPECT_EQ(drain_by_the_clock(), std::optional<bool>(false));
    EXPECT_GE(m_app->clock().now(), deadline);
    EXPECT_EQ(take_log("brindlecourt_lib::plugins::browser::shutdown"), one_browser_outlived_the_drain());
    // The record is already marked as closing although its browser is still alive, since marking
    // needs no UI thread. When the browser then ends, the record is removed and not turned into a
    // suspended tab.
    bool closing = false;
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { closing = record.closing; }));
    EXPECT_TRUE(closing);
    EXPECT_EQ(services::installed()->request_contexts->cached_count(), 1u);
    // The engine back, the browser ends and the record goes.
    ASSERT_TRUE(cef::install_engine(m_engine));
    close_on_main(browser);
    EXPECT_FALSE(testing::test_tabs().tab_exists("a"));
}

// A suspended tab shown while the UI thread refuses tasks cannot get a new
// browser: it ends as a failed build does, rather than stay a live record
// that never shows.
TEST_F(TabCoreTest, ASuspendedTabWhoseResumeTheUiThreadRefusesIsClosed) {
    // With a limit of 1, creating "b" suspends "a".
    const paths::testing::ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "1");
    testing::test_tabs().forget_live_tab_limit();
    for (const std::string id : {"a", "b"}) {
        ASSERT_EQ(invoke("create_browser_tab", tab_args(id, "https://" + id + ".test/")).value, Json(true));
        advance(std::chrono::seconds(1));
    }
    bool torn_down = false;
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) {
        // Waits for nothing but checks that both ends of the old browser have been reported. Only
        // then does a show build at once; while the old browser is still closing, a show just
        // leaves a request to resume.
        torn_down = record.suspended && record.browser_closed && record.window_destroyed;
    }));
    ASSERT_TRUE(torn_down);
    take_events();
    take_log();
    ASSERT_EQ(cef::uninstall_engine(), m_engine);
    // The command answers null although the tab is lost by it. The close-tab-event and the log
    // line are what tell.
    EXPECT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "a"}}).value, Json(nullptr));
    EXPECT_FALSE(testing::test_tabs().tab_exists("a"));
    EXPECT_TRUE(testing::test_tabs().tab_exists("b"));
    // "b" alone. The failed resume must not leave "a" in the count, or an exit drain would wait
    // for a browser that does not exist.
    EXPECT_EQ(shutdown::live_browser_count(), 1u);
    ASSERT_TRUE(cef::install_engine(m_engine));
    settle();
    // Read after the engine is back and settled, and compared whole: one close event for "a" and
    // nothing else.
    EXPECT_EQ(take_events(), std::vector<std::string>{R"(close-tab-event {"status":"ok","data":{"id":"a"}})"});
    const auto lines = take_log("brindlecourt_lib::plugins::browser::store");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR build_tab: dropping tab 'a': the UI thread refused the build"),
              lines.end())
        << ::testing::PrintToString(lines);
}

// The main-thread hand-off has no application to go to (its dispatch cannot
// deliver): a close stays `closing`; the exit drain, which ends browsers on
// the UI thread itself, still ends it.
TEST_F(TabCoreTest, WithoutTheMainThreadDispatchAClosedTabStaysClosingUntilTheDrain) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    ASSERT_TRUE(testing::test_tabs().tab_browser("a"));
    platform::shell::testing::clear_global_app_handle();
    take_log("");
    // The close marks the record and answers the scroll point at once; what fails is the hand-over
    // of the browser's close to the main thread.
    EXPECT_EQ(m_app->invoke("close_browser_tab", Json{{"id", "a"}}).value, Json::parse(R"({"x":0,"y":0})"));
    for (int i = 0; i < 3; ++i) m_app->advance(std::chrono::milliseconds(1000));
    // The hand-off thread drops the task on its own time: wait (in real time)
    // for its word before the drain, or a loaded machine reads the log early.
    const std::string dropped = "ERROR run_on_app_main: APP_HANDLE is not set, dropping task";
    std::vector<std::string> lines;
    // Up to 1000 turns of 10 ms, about 10 s of real time. take_log empties the log, so the lines
    // of each turn are gathered in `lines` and can still be searched after the drain.
    for (int i = 0; i < 1000 && std::find(lines.begin(), lines.end(), dropped) == lines.end(); ++i) {
        const auto more = take_log("brindlecourt_lib::plugins::browser");
        lines.insert(lines.end(), more.begin(), more.end());
        if (std::find(lines.begin(), lines.end(), dropped) == lines.end()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool closing = false;
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { closing = record.closing; }));
    // Three seconds on the clock have changed nothing: no retry ends the tab, and its browser is
    // still counted as live.
    EXPECT_TRUE(closing);
    EXPECT_EQ(shutdown::live_browser_count(), 1u);

    // True, as the drain does not use the application's dispatch but closes on the engine's UI
    // thread, which still takes tasks.
    EXPECT_EQ(drain_by_the_clock(), std::optional<bool>(true));
    const auto after = take_log("brindlecourt_lib::plugins::browser");
    lines.insert(lines.end(), after.begin(), after.end());
    for (const std::string& expected : {dropped, std::string("INFO drain_for_app_exit: all browsers closed")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << ::testing::PrintToString(lines);
    }
    EXPECT_FALSE(testing::test_tabs().tab_exists("a"));
    // Put back for the teardown and for the tests after this one, as the handle belongs to the
    // process.
    ASSERT_TRUE(platform::shell::set_global_app_handle(m_app->app()));
}

TEST_F(TabCoreTest, CanvasTabsAreClassifiedForTheAgentsReads) {
    using types::error::BrowserAgentReadError;
    auto& tabs = testing::test_tabs();
    // An id without a record calls for a temporary tab. It is not an error.
    EXPECT_TRUE(
        std::holds_alternative<agent_read::tab::NeedsTemporaryTab>(agent_read::classify_canvas_tab(tabs, "none")));
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    EXPECT_TRUE(std::holds_alternative<agent_read::tab::Live>(agent_read::classify_canvas_tab(tabs, "a")));
    // Asked in another registry, the installed one's live tab is not there.
    store::TabRegistry other;
    EXPECT_TRUE(
        std::holds_alternative<agent_read::tab::NeedsTemporaryTab>(agent_read::classify_canvas_tab(other, "a")));
    // The flag is set by hand, so the tab looks as if it were closing while its browser lives on.
    // A closing tab gives an error and not a temporary tab.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [](tab::Tab& record) { record.closing = true; }));
    const auto closing = agent_read::classify_canvas_tab(tabs, "a");
    ASSERT_TRUE(std::holds_alternative<BrowserAgentReadError>(closing));
    EXPECT_EQ(std::get<BrowserAgentReadError>(closing).to_error().message,
              "The canvas tab is being closed and cannot be read");
    // Taken back, so that the teardown meets an ordinary live tab.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [](tab::Tab& record) { record.closing = false; }));
}

}  // namespace
}  // namespace bc::plugins::browser

namespace bc::plugins::browser {
namespace {

TEST_F(TabCoreTest, AHiddenParentGetsTwentyRetriesThenTheTabShowsUnattached) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    // A hidden parent cannot take a child window, so each attempt of the show puts itself off.
    m_app->on_main([&] { ASSERT_TRUE(m_app->app().window("main")->hide().has_value()); });
    take_log();
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    const auto window = testing::test_tabs().tab_window("a");
    ASSERT_TRUE(window);
    // Each retry waits 50 ms of the clock; the window stays hidden until the
    // attempts run out.
    EXPECT_FALSE(m_app->on_main([&] { return window->is_visible(); }));
    bool visible = false;
    // At most 400 steps of 50 ms, 20 s of the clock, although the window should appear after about
    // one second. The wide bound is for the timers' own thread, which may hand its work over late.
    for (int step = 0; step < 400 && !visible; ++step) {
        advance(std::chrono::milliseconds(50));
        visible = m_app->on_main([&] { return window->is_visible(); });
    }
    EXPECT_TRUE(visible);
    const auto log = take_log("brindlecourt_lib::plugins::browser::store");
    // Twenty retries of 50 ms make the 1000 ms in the message. The tab is shown all the same,
    // since a window without a parent is better than none.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "WARN run_show: tab 'a' could not attach to parent 'main' after 1000 ms; showing unattached"),
              log.end());
}

TEST_F(TabCoreTest, AHideBeforeTheShowAttemptRanKeepsTheWindowHidden) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    std::promise<void> release;
    auto held = release.get_future().share();
    // With the main thread held, the show can only queue its attempt. The hide then comes in
    // before that attempt runs and has to cancel it.
    ASSERT_TRUE(m_app->app().run_on_main([held] { held.wait(); }).has_value());
    store::show_tab(testing::test_tabs(), "a");
    store::hide_tab(testing::test_tabs(), "a");
    release.set_value();
    settle();
    const auto window = testing::test_tabs().tab_window("a");
    ASSERT_TRUE(window);
    EXPECT_FALSE(m_app->on_main([&] { return window->is_visible(); }));
    take_events();
    // The same tab twice: both entries say "closed", since hiding keeps the record and a hidden
    // tab can be hidden again.
    EXPECT_EQ(invoke("hide_browser_tabs", {{"ids", {"a", "a"}}}).value,
              Json::parse(R"([{"id":"a","status":"closed","scrollPoint":{"x":0,"y":0}},
                              {"id":"a","status":"closed","scrollPoint":{"x":0,"y":0}}])"));
}

}  // namespace
}  // namespace bc::plugins::browser

namespace bc::plugins::browser {
namespace {

// Looks for a whole line, not for a part of one.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(TabCoreTest, ARepeatedKeyInATransitionIsRefusedAndTheStoredValueStays) {
    ASSERT_EQ(
        invoke("sync_active_context", {{"transition", {{"nextContextId", "kept"}, {"reason", "setActive"}}}}).value,
        Json(nullptr));
    struct Case {
        std::string body;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"transition":{"nextContextId":"a","nextContextId":"b","reason":"leave"}})",
              "duplicate field `nextContextId`"},
             {R"({"transition":{"nextContextId":"a","reason":"leave","reason":"remove"}})", "duplicate field `reason`"},
         }) {
        SCOPED_TRACE(c.body);
        // As the bridge reads a body: repeated keys stay for the reader.
        auto args = json::parse_keep_duplicates(c.body);
        ASSERT_TRUE(args);
        const auto refused = invoke("sync_active_context", std::move(*args));
        EXPECT_EQ(refused.kind, Kind::Rejected);
        // The full message this time, with the name of the repeated field at its end.
        EXPECT_EQ(refused.value.get<std::string>(),
                  "invalid args `transition` for command `sync_active_context`: " + c.error);
        // The reader refuses before it stores anything, so neither "a" nor "b" has replaced the
        // earlier value.
        EXPECT_EQ(active_context::get_active_context(), std::optional<std::string>("kept"));
    }
}

TEST_F(TabCoreTest, ADownloadHolderWithTwoDownloadsIsReKeyedAndClosesAfterTheLast) {
    ASSERT_EQ(
        invoke("create_browser_tab", tab_args("a", "https://a.test/", {{"scrollPos", {{"x", 0}, {"y", 9}}}})).value,
        Json(true));
    const auto browser = last_browser();
    // Registered by hand; the store sees two running downloads without the engine having started
    // any.
    testing::test_tabs().register_tab_download("a", "d1");
    testing::test_tabs().register_tab_download("a", "d2");
    take_log();
    EXPECT_EQ(invoke("close_browser_tab", {{"id", "a"}}).value, Json::parse(R"({"x":0,"y":9})"));
    const auto ids = testing::test_tabs().ids();
    ASSERT_EQ(ids.size(), 1u);
    const std::string holder = ids.front();
    // The holder gets a random UUID in place of its old id: version 4, with 8, 9, a or b at the
    // start of the fourth group. So the id "a" can be used for a new tab while the downloads go
    // on.
    EXPECT_TRUE(
        std::regex_match(holder, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << holder;
    EXPECT_FALSE(testing::test_tabs().tab_exists("a"));
    // The page is blanked; the browser stays for its downloads.
    EXPECT_EQ(m_engine->history(browser).back(), "about:blank");
    EXPECT_EQ(m_engine->counts().browsers, 1u);
    EXPECT_TRUE(contains(take_log("brindlecourt_lib::plugins::browser::store"),
                         "INFO close_tab: tab 'a' has 2 active download(s), moving to background"));
    // The old id is free again, and the holder answers no command under it.
    EXPECT_EQ(invoke("get_browser_link", {{"id", "a"}}).value, Json(nullptr));

    testing::test_tabs().remove_tab_download(holder, "d1");
    settle();
    // One download is still running, so the holder stays.
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{holder});
    // The last one closes the browser, and the record leaves the registry with it.
    testing::test_tabs().remove_tab_download(holder, "d2");
    settle();
    EXPECT_TRUE(contains(take_log("brindlecourt_lib::plugins::browser::store"),
                         "INFO remove_tab_download: closing idle background tab '" + holder + "'"));
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    EXPECT_EQ(m_engine->counts().browsers, 0u);
}

TEST_F(TabCoreTest, ABatchWarnsAfter5sWhenATabIsStillClosing) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/", {{"contextId", "c1"}})).value, Json(true));
    cef::RefPtr<cef::Browser> browser;
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { browser = record.browser; }));
    m_engine->set_never_closes(true);
    take_log();
    // Started and not awaited, because the command blocks on a clock that this test has to move.
    auto closing = m_app->start("close_context_tabs", Json{{"contextId", "c1"}});
    // The wait is on the clock: nothing answers before 5 s have passed.
    for (int i = 0; i < 4; ++i) {
        // Four steps of one second: 4 s in all, still short of the 5 s the batch waits. After each
        // step the command must be unanswered.
        advance(std::chrono::seconds(1));
        EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    for (int i = 0; i < 200 && closing.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
        advance(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The answer names the tab as closed although its browser has not ended. It reports what was
    // asked for; the warning says that the wait ran out.
    EXPECT_EQ(closing.get().value, Json::parse(R"([{"id":"a","status":"closed","scrollPoint":{"x":0,"y":0}}])"));
    EXPECT_TRUE(contains(take_log("brindlecourt_lib::plugins::browser::store"),
                         "WARN close_context_tabs: tabs are still closing after 5s"));
    EXPECT_TRUE(testing::test_tabs().tab_exists("a"));
    m_engine->set_never_closes(false);
    // The engine lets browsers end again, and the record goes as soon as this one does, without
    // another close command.
    close_on_main(browser);
    EXPECT_FALSE(testing::test_tabs().tab_exists("a"));
}

TEST_F(TabCoreTest, AResumeAskedWhileSuspendingIsCancelledByAHide) {
    const paths::testing::ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "1");
    testing::test_tabs().forget_live_tab_limit();
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    advance(std::chrono::seconds(1));
    cef::RefPtr<cef::Browser> old;
    // A reference to the old browser, so that the test decides when it ends.
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { old = record.browser; }));
    // The old browser's close does not complete: the tab stays suspending.
    m_engine->set_never_closes(true);
    // Over the limit of 1, so "a" is marked suspended and its browser asked to close, which the
    // engine ignores for now.
    ASSERT_EQ(invoke("create_browser_tab", tab_args("b", "https://b.test/")).value, Json(true));
    advance(std::chrono::seconds(1));
    bool suspended = false;
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { suspended = record.suspended; }));
    ASSERT_TRUE(suspended);
    take_log();
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    EXPECT_TRUE(contains(take_log("brindlecourt_lib::plugins::browser::store"),
                         "INFO show_tab: tab 'a' was suspended \u2014 resuming"));
    bool requested = false;
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) { requested = record.resume_requested; }));
    // The old browser is still there, so the show leaves a request in the record and builds
    // nothing. The end of the old browser would act on it.
    EXPECT_TRUE(requested);
    EXPECT_EQ(invoke("hide_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    // The old browser ends now: with the request withdrawn nothing resumes.
    const auto browsers_before = m_engine->browser_ids().size();
    m_engine->set_never_closes(false);
    close_on_main(old);
    // browser_ids also lists ended browsers, so an unchanged number means that no new one was
    // built, not even for a moment.
    EXPECT_EQ(m_engine->browser_ids().size(), browsers_before);
    ASSERT_TRUE(testing::test_tabs().with_tab("a", [&](tab::Tab& record) {
        EXPECT_TRUE(record.suspended);
        EXPECT_FALSE(record.resume_requested);
        EXPECT_FALSE(record.browser);
        EXPECT_TRUE(record.hidden);
    }));
    // "a" is suspended and has no browser, so it is not reported as in memory, though its record
    // is there.
    EXPECT_EQ(invoke("get_tabs_in_memory", Json::object()).value, Json::array({"b"}));
    // A later show resumes it as usual.
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    // One browser more than before: the cancelled request has left nothing behind that would stop
    // or double a later resume.
    EXPECT_EQ(m_engine->browser_ids().size(), browsers_before + 1);
    EXPECT_EQ(m_engine->history(last_browser()), std::vector<std::string>{"https://a.test/"});
}

// Many threads create, show, hide, close and suspend tabs at once; after
// each step every record is still filed under its own id, and priming state
// exists only for a tab with scripts.
TEST_F(TabCoreTest, ARaceStormKeepsTheRegistryConsistent) {
    const paths::testing::ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "3");
    testing::test_tabs().forget_live_tab_limit();
    std::atomic<int> broken{0};
    // Runs on every worker while the others go on changing the registry. A tab that goes between
    // ids() and with_tab is simply not visited.
    auto check = [&] {
        for (const auto& key : testing::test_tabs().ids()) {
            (void)testing::test_tabs().with_tab(key, [&](tab::Tab& record) {
                // Key, record id and shared id have to agree at any moment, also while a closing
                // tab is given a new id.
                if (record.id != key || record.shared_id->get() != key) ++broken;
                if (record.pending_url && record.scripts.empty()) ++broken;
            });
        }
    };
    constexpr int threads = 4;
    constexpr int steps = 60;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int step = 0; step < steps; ++step) {
                // Seven is one more than six, so this is (t + step) % 6, and the operation is (t +
                // step) % 5. The threads walk the same six ids one step apart and so meet on them.
                // Over 30 steps each id meets each operation once, so 60 steps go through all
                // pairs twice.
                const std::string id = "t" + std::to_string((t * 7 + step) % 6);
                switch ((step + t) % 5) {
                    case 0: {
                        store::CreateTabArgs args;
                        args.id = id;
                        args.url = "https://" + id + ".test/";
                        args.owner.profile_id = t % 2 ? "p1" : "p2";
                        args.rect = {0, 0, 100, 100};
                        // Every third step asks for a script, so some creations prime and others
                        // load directly.
                        if (step % 3 == 0) args.scripts = {scripts::catalog::TabScript::ScrollProbe};
                        (void)store::create_tab(testing::test_tabs(), std::move(args));
                        break;
                    }
                    case 1: store::show_tab(testing::test_tabs(), id); break;
                    case 2: store::hide_tab(testing::test_tabs(), id); break;
                    case 3: (void)store::close_tab(testing::test_tabs(), id); break;
                    // The zeros go to the log line. Whether the tab may be suspended is decided in
                    // suspend_tab from the record.
                    case 4: store::suspend_tab(testing::test_tabs(), id, 0, 0); break;
                }
                check();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    settle();
    check();
    EXPECT_EQ(broken.load(), 0);
    // Whatever is left closes, and nothing stays alive.
    for (const auto& id : testing::test_tabs().ids()) (void)store::close_tab(testing::test_tabs(), id);
    settle();
    // Five seconds are more than the 4000 ms of a priming's time-out, so time-outs left over from
    // the storm have fallen due before the final counts.
    advance(std::chrono::seconds(5));
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    EXPECT_EQ(m_engine->counts().browsers, 0u);
    EXPECT_EQ(m_engine->counts().windows, 0u);
    EXPECT_EQ(shutdown::live_browser_count(), 0u);
}

// A primary screen 1000 points high.
class TabCoreScreenTest : public TabCoreTest {
protected:
    // Sets the second window and the screen before the base class starts the application, which
    // reads them there.
    void SetUp() override {
        m_second_window = true;
        m_screens = {platform::windowing::Screen{{0, 0, 1600, 1000}, 1.0}};
        TabCoreTest::SetUp();
    }
};

TEST_F(TabCoreScreenTest, AnAnchorPlacesTheWindowInTheParentsContentArea) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    // The main window's content area starts at (100, 300) in the window
    // server's bottom-left coordinates and is 500 points high.
    m_app->on_main([&] {
        auto& server = m_app->app().window_server();
        const auto id = *m_app->app().window("main")->native_handle()->window;
        const auto info = server.window(id);
        ASSERT_TRUE(info);
        // A titled window's frame includes its title bar, so the bar's height is added to keep the
        // content area at 500 points.
        const bool titled = (info->spec.style_mask & platform::windowing::style::kTitled) != 0;
        ASSERT_TRUE(server.set_frame(id, {100, 300, 800, 500 + (titled ? platform::shell::title_bar_height : 0)}));
    });
    struct Case {
        std::string name;
        Json anchor;
        cef::Rect expected;
    };
    // The content area's top is at 300 + 500 = 800 from below, so 1000 - 800 = 200 from above. The
    // anchor (10, 20) gives (110, 220). With (10.5, -0.5) the sums 110.5 and 199.5 are rounded to
    // 111 and 200; rounding the offsets first would give 199. Huge values stop at the ends of the
    // int32 range. An unknown window or no anchor leaves x and y as sent.
    for (const Case& c : std::vector<Case>{
             {"anchored", {{"windowLabel", "main"}, {"x", 10}, {"y", 20}}, {110, 220, 300, 200}},
             {"halves away from zero", {{"windowLabel", "main"}, {"x", 10.5}, {"y", -0.5}}, {111, 200, 300, 200}},
             {"saturating", {{"windowLabel", "main"}, {"x", 1e308}, {"y", -1e308}}, {INT32_MAX, INT32_MIN, 300, 200}},
             {"unknown window", {{"windowLabel", "nowhere"}, {"x", 10}, {"y", 20}}, {7, 8, 300, 200}},
             {"no anchor", nullptr, {7, 8, 300, 200}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            invoke("set_browser_rect",
                   {{"id", "a"}, {"x", 7}, {"y", 8}, {"width", 300}, {"height", 200}, {"positionAnchor", c.anchor}})
                .value,
            Json(nullptr));
        const auto window = testing::test_tabs().tab_window("a");
        ASSERT_TRUE(window);
        const auto bounds = m_app->on_main([&] { return window->bounds(); });
        // Compared one by one, so a failure names the coordinate that is off. The size comes from
        // the request in every case; an anchor only moves the window.
        EXPECT_EQ(bounds.x, c.expected.x);
        EXPECT_EQ(bounds.y, c.expected.y);
        EXPECT_EQ(bounds.width, c.expected.width);
        EXPECT_EQ(bounds.height, c.expected.height);
    }
}

TEST_F(TabCoreScreenTest, AParentOnAnotherSpaceTakesTheTabAtTheForcedAttempt) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", "https://a.test/")).value, Json(true));
    // Another window in full screen makes its own Space active; "main" stays
    // on the desktop Space.
    ASSERT_TRUE(m_app->on_main([&] { return m_app->app().window("other")->set_fullscreen(true).has_value(); }));
    advance(std::chrono::milliseconds(500));
    const auto main_id = m_app->id_of("main");
    // value_or(true) makes a missing answer fail the assertion, so the test goes on only when
    // "main" is known to be off the active Space.
    ASSERT_FALSE(
        m_app->on_main([&] { return m_app->app().window_server().is_on_active_space(main_id).value_or(true); }));
    take_log();
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    const auto window = testing::test_tabs().tab_window("a");
    ASSERT_TRUE(window);
    const auto child = m_app->on_main([&] { return window->window_handle(); });
    int steps = 0;
    // Up to 100 steps of 50 ms, 5 s of the clock, until the window is visible. The attach itself
    // is checked after the loop.
    for (; steps < 100 && !m_app->on_main([&] { return window->is_visible(); }); ++steps) {
        advance(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(m_app->info(child).parent, main_id);
    const auto log = take_log("brindlecourt_lib::plugins::browser::store");
    // The attempt is repeated many times, but the waiting is logged once, so the debug log is not
    // filled with the same line.
    EXPECT_EQ(std::count(log.begin(), log.end(), "DEBUG run_show: tab 'a' waits for active Space of parent 'main'"), 1);
    // The same 1000 ms after which a hidden parent is given up. Here the last attempt attaches to
    // the parent in spite of the other Space, and so no warning is logged.
    EXPECT_TRUE(contains(log, "DEBUG run_show: tab 'a' attached to parent 'main' after 1000 ms"));
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.starts_with("WARN"); }),
              0);
}

}  // namespace
}  // namespace bc::plugins::browser
