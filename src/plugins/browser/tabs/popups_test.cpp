// Pop-up windows of tabs: the tab core on a running application with the
// model engine on its main thread; pages open pop-ups through the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/popups/geometry.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/popups/surface.hpp"
#include "plugins/browser/popups/view_delegate.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;

// take_log filters on this target. Lines of the browser client are read under a target of their
// own, in the tests that need them.
constexpr std::string_view popups_log = "brindlecourt_lib::plugins::browser::popups";

// can_back is true although the tab has no history: while a pop-up is open, going back means
// closing it, as go_back_tab does.
const std::string nav_popup_open =
    R"(nav-state-event {"status":"ok","data":{"id":"a","is_loading":false,"can_back":true,"can_forward":false,"popup_open":true}})";
// Switching the header on carries only nulls; the pop-up's address and titles follow in events of
// their own.
const std::string header_on =
    R"(popup-header-event {"status":"ok","data":{"parent_id":"a","active":true,"url":null,"title":null,"favicon_path":null,"presentation":null}})";
const std::string header_off =
    R"(popup-header-event {"status":"ok","data":{"parent_id":"a","active":false,"url":null,"title":null,"favicon_path":null,"presentation":null}})";

// Test bodies run outside the application's main thread. Engine windows and views are therefore
// touched inside on_main, and settle() lets the resulting work finish before a test looks at
// events, logs or counts.
class PopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events,
                                                 {"nav-state-event", "popup-header-event", "address-change-event"});
    }

    void TearDown() override {
        testing::finish_model_tab_core(m_app, *m_engine);
        // The list of pop-ups is reached through free functions and belongs to the process, not to
        // the fixture, so an entry left behind would be seen by the next test.
        EXPECT_EQ(popups::lifecycle::size(), 0u);
    }

    void settle() { testing::settle_tab_work(*m_app); }
    // Settles before it returns, so callers can check the effects of the command at once.
    Json invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        settle();
        return outcome.value;
    }
    // A shown tab at (10, 20) of 300 x 200; its browser id.
    std::int32_t open_tab(const std::string& id) {
        // The size matters to the expectations below: 300 x 200 less the 24 of the title bar strip
        // leaves 300 x 176 for a pop-up's page.
        Json args = {{"id", id},
                     {"url", "https://" + id + ".test/"},
                     {"profileId", "p1"},
                     {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}},
                     {"scrollPos", {{"x", 0}, {"y", 0}}}};
        EXPECT_EQ(invoke("create_browser_tab", args), Json(true));
        EXPECT_EQ(invoke("open_browser_tab", {{"id", id}}), Json(nullptr));
        const auto ids = m_engine->browser_ids();
        // Takes the last id as the new tab's, which holds because the tab was made just before.
        return ids.empty() ? 0 : ids.back();
    }
    // A page of `opener` calls window.open with pop-up features; the new
    // browser's id (0 when none was made).
    std::int32_t open_popup(std::int32_t opener, const std::string& url = "https://pop.test/") {
        // The count tells a new browser from none: without it, back() would hand out the id of an
        // older browser when the engine made nothing.
        const auto before = m_engine->browser_ids().size();
        m_app->on_main([&] { (void)m_engine->open_popup(opener, url, cef::WindowOpenDisposition::new_popup); });
        settle();
        const auto ids = m_engine->browser_ids();
        return ids.size() > before ? ids.back() : 0;
    }
    platform::windowing::WindowInfo server_window(cef::RefPtr<cef::Window> window) {
        // The lookup is dereferenced unchecked, so the window must be known to the server. The
        // result is a copy of the state at this moment; ask again after each change.
        return m_app->on_main([&] { return *m_engine->window_server().window(window->window_handle()); });
    }
    cef::RefPtr<cef::Window> popup_window(const std::string& tab) {
        // Gives the first pop-up of the tab, or null when it has none, so tests with several
        // pop-ups cannot use it to pick one.
        auto windows = popups::lifecycle::tab_live_popup_windows(tab);
        return windows.empty() ? nullptr : windows.front();
    }
    // The page of the pop-up calls window.close().
    void close_browser(std::int32_t id) {
        m_app->on_main([&] {
            // Searches the pop-ups of tab "a" only; an id that none of their views shows closes
            // nothing.
            for (const auto& window : popups::lifecycle::tab_live_popup_windows("a")) {
                for (const auto& view : window->child_views()) {
                    if (auto b = view->browser(); b && b->identifier() == id) b->host()->close_browser(true);
                }
            }
        });
        settle();
    }
    // Reading takes the lines away, so a check sees just what was logged since the last call. Some
    // tests call it only to drop earlier lines.
    std::vector<std::string> take_log() { return m_app->take_log(popups_log); }

    // Empty until SetUp, where start_model_tab_core fills it.
    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
    // A second recorder without a subscription of its own: a test that needs further events calls
    // listen on it, and the exact lists expected from m_events stay undisturbed.
    testing::TabEventRecorder m_opened;
};

TEST_F(PopupTest, APopupCoversItsTabAsAChildWindowUntilItsPageClosesIt) {
    const auto tab = open_tab("a");
    // Drops the events of opening the tab, so that the list checked below starts with the pop-up.
    m_events.take();
    cef::model::LoadPlan titled;
    // The quotes in the title check that it is escaped in the event's JSON. The plan has to be set
    // before the pop-up opens, since its page loads while open_popup settles.
    titled.title = "Pop \"up\"";
    m_engine->script_load("https://pop.test/", titled);
    const auto popup = open_popup(tab);
    ASSERT_NE(popup, 0);
    EXPECT_EQ(popups::lifecycle::parent_of(popup), "a");
    EXPECT_EQ(m_engine->browser_settings(popup)->chrome_status_bubble, cef::FeatureState::disabled);
    EXPECT_EQ(m_engine->history(popup), std::vector<std::string>{"https://pop.test/"});
    auto window = popup_window("a");
    ASSERT_TRUE(window);
    auto tab_window = testing::test_tabs().tab_window("a");
    const auto info = server_window(window);
    // The pop-up's parent in the window server is the tab's own window, which lets it lie over
    // that tab and not over the whole application.
    EXPECT_EQ(info.parent, m_app->on_main([&] { return tab_window->window_handle(); }));
    EXPECT_TRUE(info.ordered_in);
    EXPECT_EQ(info.spec.style_mask, 0u);  // frameless
    m_app->on_main([&] {
        // All of it but the strip its title bar is drawn in.
        cef::Rect below = tab_window->client_area_bounds_in_screen();
        // The top moves down by the strip and the height shrinks by the same amount, so the bottom
        // edges still meet: 200 - 24 = 176.
        below.y += popups::geometry::title_bar_room;
        below.height -= popups::geometry::title_bar_room;
        EXPECT_EQ(window->bounds(), below);
        // The view's bounds are relative to the pop-up window, so they start at 0, 0 although the
        // window itself lies 24 below the tab's top.
        EXPECT_EQ(window->child_views().front()->bounds(), (cef::Rect{0, 0, 300, 176}));
    });
    // Its page's address and titles go to the tab's header, never as the tab's own.
    EXPECT_EQ(
        m_events.take(),
        (std::vector<std::string>{
            nav_popup_open, header_on,
            R"(popup-header-event {"status":"ok","data":{"parent_id":"a","active":true,"url":"https://pop.test/","title":null,"favicon_path":null,"presentation":{"origin":"https://pop.test","encodedTail":"/","readableTail":"/"}}})",
            R"(popup-header-event {"status":"ok","data":{"parent_id":"a","active":true,"url":null,"title":"https://pop.test/","favicon_path":null,"presentation":null}})",
            R"(popup-header-event {"status":"ok","data":{"parent_id":"a","active":true,"url":null,"title":"Pop \"up\"","favicon_path":null,"presentation":null}})"}));

    close_browser(popup);
    EXPECT_EQ(popups::lifecycle::size(), 0u);
    // The order is part of the check: the state without a pop-up, the header off, then the tab's
    // own address once more, because the header had been showing the pop-up's. can_back falls to
    // false again, as the tab has no history.
    EXPECT_EQ(
        m_events.take(),
        (std::vector<std::string>{
            R"(nav-state-event {"status":"ok","data":{"id":"a","is_loading":false,"can_back":false,"can_forward":false,"popup_open":false}})",
            header_off,
            R"(address-change-event {"status":"ok","data":{"id":"a","new_url":"https://a.test/","presentation":{"origin":"https://a.test","encodedTail":"/","readableTail":"/"}}})"}));
    EXPECT_EQ(m_engine->counts().browsers, 1u);
    window.reset();
    tab_window.reset();
}

// A pop-up's header, state and navigation events go to the application of
// its tab's registry: while that application is gone nothing is sent, though
// the process's application handle still names this one.
TEST_F(PopupTest, APopupsEventsGoToTheApplicationOfItsTabsRegistryOnly) {
    const auto tab = open_tab("a");
    // Heard by the second recorder, so the pop-up state events can be checked apart from the
    // header and navigation events.
    m_opened.listen(m_app->app(), {"tab-popup-event"});
    struct Case {
        const char* name;
        bool gone;
    };
    // The case without an application comes first; the second one puts the application back, which
    // shows that events resume and leaves a live one for TearDown.
    for (const auto& c : {Case{"its application gone", true}, Case{"its application there", false}}) {
        SCOPED_TRACE(c.name);
        if (c.gone) {
            testing::give_installed_record_a_gone_application();
        } else {
            services::installed()->application->set(m_app->app());
        }
        // Emptied after the switch, so nothing sent before it counts for this case.
        m_events.take();
        m_opened.take();
        const auto popup = open_popup(tab);
        // Only the events depend on the application: the pop-up itself must open and close in both
        // cases.
        ASSERT_NE(popup, 0);
        close_browser(popup);
        EXPECT_EQ(popups::lifecycle::size(), 0u);
        const auto events = m_events.take();
        const auto states = m_opened.take();
        if (c.gone) {
            // The recorders still listen on the running application, so an event sent through the
            // process's handle instead of the registry's would show up here.
            EXPECT_EQ(events, std::vector<std::string>{});
            EXPECT_EQ(states, std::vector<std::string>{});
        } else {
            // Looks for single events instead of comparing the list, since address and title
            // events of the pop-up come in between.
            EXPECT_NE(std::find(events.begin(), events.end(), header_on), events.end());
            EXPECT_NE(std::find(events.begin(), events.end(), header_off), events.end());
            EXPECT_NE(std::find(events.begin(), events.end(), nav_popup_open), events.end());
            EXPECT_FALSE(states.empty());
        }
    }
}

TEST_F(PopupTest, EveryClosingRoadEndsThePopupOnceWithTheHeaderOff) {
    const auto tab = open_tab("a");
    // One way for a pop-up to end. It gets the pop-up's id, though most roads work through the tab
    // or the window and ignore it.
    struct Road {
        std::string name;
        std::function<void(std::int32_t popup)> close;
    };
    const std::vector<Road> roads = {
        {"the window is closed first", [&](std::int32_t) { m_app->on_main([&] { popup_window("a")->close(); }); }},
        {"the tab closes its pop-ups, twice",
         [&](std::int32_t) {
             // The second call comes before anything has settled, so it may meet a close still
             // under way and must not add a second header event.
             popups::lifecycle::close_for_tab("a");
             popups::lifecycle::close_for_tab("a");
         }},
        {"the page closes its window", [&](std::int32_t popup) { close_browser(popup); }},
        {"the tab's page navigates",
         [&](std::int32_t) {
             // Here the tab's own page moves on, not the pop-up's. The pop-ups opened by the page
             // that is left have to go with it.
             m_app->on_main(
                 [&] { testing::test_tabs().tab_browser("a")->main_frame()->load_url("https://a.test/next"); });
         }},
        {"the exit closes everything", [&](std::int32_t) { popups::lifecycle::close_all_for_exit(); }},
    };
    // The roads share one tab, so each must leave it able to open the next pop-up. The exit road
    // stands last and nothing is opened after it.
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const auto popup = open_popup(tab);
        ASSERT_NE(popup, 0);
        // Drops the opening events, so the count below concerns the closing alone.
        m_events.take();
        road.close(popup);
        settle();
        EXPECT_EQ(popups::lifecycle::size(), 0u);
        EXPECT_FALSE(popups::lifecycle::has_open_popups("a"));
        const auto events = m_events.take();
        // None would leave the tab under the header of a pop-up that is gone; two would mean that
        // the road ended the pop-up twice.
        EXPECT_EQ(std::count(events.begin(), events.end(), header_off), 1);
        EXPECT_EQ(m_engine->counts().browsers, 1u);
        // What remains is the tab's own browser and window. A pop-up window that outlived its
        // browser would make this 2.
        EXPECT_EQ(m_engine->counts().windows, 1u);
    }
}

TEST_F(PopupTest, ASecondPopupKeepsTheHeaderOnUntilTheLastOneGoes) {
    const auto tab = open_tab("a");
    const auto first = open_popup(tab);
    // A pop-up of the pop-up joins the same tab and covers the same window.
    const auto second = open_popup(first);
    ASSERT_NE(second, 0);
    // The parent is the tab even though the opener is the first pop-up: pop-ups are not nested, so
    // closing the tab's pop-ups reaches both.
    EXPECT_EQ(popups::lifecycle::parent_of(second), "a");
    EXPECT_EQ(m_engine->opener_of(second), first);
    EXPECT_EQ(popups::lifecycle::tab_live_popup_windows("a").size(), 2u);
    m_events.take();
    close_browser(second);
    // With one pop-up left the state is sent again, still with popup_open true, and no header
    // event goes with it.
    EXPECT_EQ(m_events.take(), std::vector<std::string>{nav_popup_open});
    close_browser(first);
    const auto events = m_events.take();
    // Closing the last one gives the state, the header off and the tab's address, in that order;
    // hence index 1 for the header.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], header_off);
}

// The person's close button: closing a pop-up's surface id closes that
// pop-up alone; the tab's navigation waits until the last one went.
TEST_F(PopupTest, ClosingAPopupsSurfaceClosesItAloneAndTheTabGoesOnAfterTheLast) {
    const auto tab = open_tab("a");
    const auto first = open_popup(tab);
    const auto second = open_popup(tab);
    ASSERT_NE(second, 0);
    // The surface id goes through the same command that closes a tab, so this also checks that the
    // tab itself is not taken for the target.
    EXPECT_EQ(invoke("close_browser_tab", {{"id", popups::surface::surface_id("a", first)}}),
              Json::parse(R"({"x":0,"y":0})"));
    // parent_of is empty for a browser that is no longer registered, so this shows the first entry
    // gone while the second stays.
    EXPECT_FALSE(popups::lifecycle::parent_of(first));
    EXPECT_EQ(popups::lifecycle::parent_of(second), "a");
    EXPECT_TRUE(popups::lifecycle::has_open_popups("a"));
    // A surface id of another tab, or of no pop-up, closes nothing.
    (void)invoke("close_browser_tab", {{"id", popups::surface::surface_id("b", second)}});
    (void)invoke("close_browser_tab", {{"id", popups::surface::surface_id("a", second + 100)}});
    // Both parts of the id have to match: the first call paired a real pop-up with the wrong tab,
    // the second the right tab with an unknown pop-up.
    EXPECT_EQ(popups::lifecycle::parent_of(second), "a");
    (void)invoke("close_browser_tab", {{"id", popups::surface::surface_id("a", second)}});
    EXPECT_FALSE(popups::lifecycle::has_open_popups("a"));
    EXPECT_EQ(popups::lifecycle::size(), 0u);
    // Closing surfaces must not have marked the tab itself as closing.
    EXPECT_TRUE(testing::test_tabs().is_tab_showable("a"));
}

TEST_F(PopupTest, RefusedPopupsAreClosedAtOnceAndNeverRegistered) {
    const auto tab = open_tab("a");
    // Sixteen is the most a tab may have, so each of these must succeed for the next one to meet
    // the limit.
    for (int i = 0; i < 16; ++i) ASSERT_NE(open_popup(tab), 0);
    take_log();
    const auto seventeenth = open_popup(tab);
    EXPECT_EQ(popups::lifecycle::size(), 16u);
    EXPECT_FALSE(popups::lifecycle::is_popup(seventeenth));
    // This line comes with each refusal, while the warning about the limit is held back after its
    // first time. The eighteenth attempt below therefore logs this line alone.
    const std::string rejection = "DEBUG create_popup_window: parent tab 'a' has 16 pop-ups, rejecting";
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{
                  "WARN tab 'a' asked for more than 16 pop-ups; the rest are closed as they are made", rejection}));
    // A flood warns once (at most every 10 s).
    EXPECT_FALSE(popups::lifecycle::is_popup(open_popup(tab)));
    EXPECT_EQ(take_log(), std::vector<std::string>{rejection});
    // The list has to be empty before the next part; otherwise the limit would refuse the pop-up
    // before the window server is asked.
    popups::lifecycle::close_for_tab("a");
    settle();
    EXPECT_EQ(popups::lifecycle::size(), 0u);

    // The window server refuses the window: the browser goes, no entry stays.
    m_engine->fail(cef::model::Fault::window_create);
    const auto refused = open_popup(tab);
    // The fault is switched off right after the one attempt, so that later refusals have their own
    // cause and not a failing window.
    m_engine->fail(cef::model::Fault::window_create, false);
    EXPECT_FALSE(popups::lifecycle::is_popup(refused));
    EXPECT_EQ(take_log(), std::vector<std::string>{fmt::format(
                              "WARN create_popup_window: window_create_top_level failed for popup {}", refused)});

    // A hidden tab gets no pop-up window shown: the browser is closed.
    EXPECT_EQ(invoke("hide_browser_tab", {{"id", "a"}}), Json(nullptr));
    (void)open_popup(tab);
    // The tab is hidden but not closing, so this refusal is apart from the one below.
    EXPECT_EQ(popups::lifecycle::size(), 0u);
    EXPECT_EQ(m_engine->counts().browsers, 1u);

    // A closing tab refuses them.
    m_app->on_main([&] { testing::test_tabs().mark_tab_closing("a"); });
    const auto closing = open_popup(tab);
    EXPECT_FALSE(popups::lifecycle::is_popup(closing));
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"DEBUG create_popup_window: parent tab 'a' is tearing down, rejecting"});
    EXPECT_EQ(m_engine->counts().browsers, 1u);
    // Marking did not close anything, so the real close is asked for here, before TearDown.
    m_app->on_main([] { store::request_browser_close(testing::test_tabs(), "a"); });
    settle();
}

TEST_F(PopupTest, DevToolsIsLeftToTheEngineAndAViewWithoutABrowserIsHandled) {
    auto delegate = popups::view_delegate::TabBrowserViewDelegate::make();
    cef::BrowserSettings settings;
    cef::RefPtr<cef::Client> client;
    m_app->on_main([&] {
        // In CEF, false leaves the new view to the engine, which makes a default window for it, as
        // wanted for DevTools. True says the view was dealt with, so the last check keeps the
        // engine from making a window for a view that cannot be used.
        EXPECT_FALSE(delegate->on_popup_browser_view_created(nullptr, nullptr, true));
        EXPECT_EQ(delegate->get_delegate_for_popup_browser_view(nullptr, settings, client, true), nullptr);
        EXPECT_NE(delegate->get_delegate_for_popup_browser_view(nullptr, settings, client, false), nullptr);
        EXPECT_TRUE(delegate->on_popup_browser_view_created(nullptr, nullptr, false));
    });
    EXPECT_EQ(popups::lifecycle::size(), 0u);
}

TEST_F(PopupTest, PopupsHideAndMoveWithTheirTab) {
    const auto tab = open_tab("a");
    (void)open_popup(tab);
    auto window = popup_window("a");
    EXPECT_EQ(invoke("hide_browser_tab", {{"id", "a"}}), Json(nullptr));
    // Hiding takes the pop-up's window off the screen but keeps its entry, so the tab still counts
    // as covered and the pop-up returns with it.
    EXPECT_FALSE(server_window(window).ordered_in);
    EXPECT_TRUE(popups::lifecycle::has_open_popups("a"));
    // Resized while hidden, to check that the pop-up takes the new place when the tab is shown
    // again. The height of 0 is the edge case.
    EXPECT_EQ(invoke("set_browser_rect", {{"id", "a"}, {"x", 1}, {"y", 2}, {"width", 30}, {"height", 0}}),
              Json(nullptr));
    EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}), Json(nullptr));
    EXPECT_TRUE(server_window(window).ordered_in);
    auto tab_window = testing::test_tabs().tab_window("a");
    m_app->on_main([&] {
        // A tab this short keeps no strip for the title bar, so the pop-up has exactly the tab's
        // bounds. Its view is 30 wide as asked, with the height raised from 0 to 1.
        EXPECT_EQ(window->bounds(), tab_window->bounds());
        // A view never gets a side below 1.
        EXPECT_EQ(window->child_views().front()->bounds(), (cef::Rect{0, 0, 30, 1}));
    });
    window.reset();
    tab_window.reset();
}

TEST_F(PopupTest, AWindowOpenForATabReachesTheFrontEndOnlyForWebUrls) {
    const auto tab = open_tab("a");
    m_opened.listen(m_app->app(), {"open-new-tab-event"});
    // An empty event means that nothing may reach the front end, an empty log that nothing may be
    // logged. In each case below exactly one of the two is filled.
    struct Case {
        std::string url;
        cef::WindowOpenDisposition disposition;
        std::string event;  // the payload of "open-new-tab-event", or none
        std::string log;
    };
    // The refusal names only the scheme, in lower case: "DATA:text/html,x" is reported as 'data'.
    const std::string refusal =
        "WARN BrowserLifeSpanHandler::on_before_popup: tab 'a': refusing to open a '{}' url in a new tab";
    // The scheme decides: http, https and blob pass, and about only as the exact address
    // about:blank, so "about:blank#x" is refused. The disposition makes no difference to open_now,
    // which is true even for a background tab.
    const std::vector<Case> cases = {
        {"https://b.test/x", cef::WindowOpenDisposition::new_foreground_tab,
         R"({"status":"ok","data":{"id_from":"a","url":"https://b.test/x","open_now":true,"presentation":{"origin":"https://b.test","encodedTail":"/x","readableTail":"/x"}}})",
         ""},
        {"http://b.test/", cef::WindowOpenDisposition::new_window,
         R"({"status":"ok","data":{"id_from":"a","url":"http://b.test/","open_now":true,"presentation":{"origin":"http://b.test","encodedTail":"/","readableTail":"/"}}})",
         ""},
        {"blob:https://a.test/1", cef::WindowOpenDisposition::new_background_tab,
         R"({"status":"ok","data":{"id_from":"a","url":"blob:https://a.test/1","open_now":true,"presentation":null}})",
         ""},
        {"about:blank", cef::WindowOpenDisposition::new_foreground_tab,
         R"({"status":"ok","data":{"id_from":"a","url":"about:blank","open_now":true,"presentation":null}})", ""},
        {"file:///etc/passwd", cef::WindowOpenDisposition::new_foreground_tab, "",
         fmt::format(fmt::runtime(refusal), "file")},
        {"chrome://settings", cef::WindowOpenDisposition::new_window, "", fmt::format(fmt::runtime(refusal), "chrome")},
        {"devtools://devtools/", cef::WindowOpenDisposition::new_foreground_tab, "",
         fmt::format(fmt::runtime(refusal), "devtools")},
        {"DATA:text/html,x", cef::WindowOpenDisposition::new_foreground_tab, "",
         fmt::format(fmt::runtime(refusal), "data")},
        {"about:blank#x", cef::WindowOpenDisposition::new_foreground_tab, "",
         fmt::format(fmt::runtime(refusal), "about")},
        {"", cef::WindowOpenDisposition::new_foreground_tab, "",
         "ERROR BrowserLifeSpanHandler::on_before_popup: target_url is None"},
    };
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::client");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // False because the engine is told to make no browser; an accepted address travels as an
        // event, and the front end decides about the new tab.
        EXPECT_EQ(m_app->on_main([&] { return m_engine->open_popup(tab, c.url, c.disposition); }), false);
        settle();
        EXPECT_EQ(m_opened.take(), c.event.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"open-new-tab-event " + c.event});
        EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::client"),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    }
    // URLs of other schemes (a mail link, view-source:) are followed by the
    // opening frame, whose own navigation decides: no tab, no pop-up.
    for (const auto* url : {"mailto:x@y.test", "view-source:https://a.test/"}) {
        // These make no tab either, but they are not refusals: the address is handed to the
        // opening page, as the scripts checked below show.
        EXPECT_FALSE(m_app->on_main(
            [&] { return m_engine->open_popup(tab, url, cef::WindowOpenDisposition::new_foreground_tab); }));
    }
    settle();
    // Read on the main thread so that the expected runs can name the frame. The scripts must run
    // in the opener's own main frame, with the address as a quoted string.
    const auto main_frame =
        m_app->on_main([&] { return testing::test_tabs().tab_browser("a")->main_frame()->identifier(); });
    EXPECT_EQ(
        m_engine->scripts_run(tab),
        (std::vector<cef::model::ScriptRun>{{main_frame, R"(location.href = "mailto:x@y.test";)", "", 0},
                                            {main_frame, R"(location.href = "view-source:https://a.test/";)", "", 0}}));
    EXPECT_EQ(m_opened.take(), std::vector<std::string>{});
    EXPECT_EQ(m_engine->browser_ids().size(), 1u);
}

TEST_F(PopupTest, AnAgentReadTabOpensNoPopupOfAnyKind) {
    // Made through the store and not by a command. The assertion guards the back() below, which
    // needs at least one browser.
    ASSERT_TRUE(store::create_agent_read_tab(testing::test_tabs(), "agent-read:1", "https://a.test/",
                                             {"p1", std::nullopt}, std::nullopt, {0, 0, 300, 200}));
    settle();
    const auto tab = m_engine->browser_ids().back();
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::client");
    // The second disposition would be announced to the front end for an ordinary tab; here it is
    // blocked with the same line as the pop-up.
    for (const auto disposition :
         {cef::WindowOpenDisposition::new_popup, cef::WindowOpenDisposition::new_foreground_tab}) {
        EXPECT_FALSE(m_app->on_main([&] { return m_engine->open_popup(tab, "https://pop.test/", disposition); }));
        settle();
        EXPECT_EQ(
            m_app->take_log("brindlecourt_lib::plugins::browser::client"),
            std::vector<std::string>{
                "DEBUG BrowserLifeSpanHandler::on_before_popup: popup blocked for temporary agent tab 'agent-read:1'"});
    }
    EXPECT_EQ(m_engine->browser_ids().size(), 1u);
    EXPECT_EQ(popups::lifecycle::size(), 0u);
}

}  // namespace
}  // namespace bc::plugins::browser

namespace bc::plugins::browser {
namespace {

// Where a pop-up lies over a 300 x 200 tab for what its page asked: always
// inside the tab, whatever a hostile page wrote.
TEST(PopupPlacement, TheAskedPlaceAndSizeStayInsideTheTab) {
    // asked holds x, y, width and height, each of which may be missing; want is relative to the
    // tab's corner.
    struct Case {
        const char* name;
        std::optional<cef::PopupFeatures> asked;
        cef::Rect want;
    };
    // The size is settled first, then the place. Centring 150 x 120 gives (300 - 150) / 2 = 75 and
    // (200 - 120) / 2 = 40. A place of 290, 190 moves back to 300 - 150 = 150 and 200 - 120 = 80.
    // A size of 100000 shrinks to the tab, which leaves 0, 0 as the only place.
    const Case cases[] = {
        {"nothing asked covers the tab", std::nullopt, {0, 0, 300, 200}},
        {"features without a size cover it too", cef::PopupFeatures{}, {0, 0, 300, 200}},
        {"a size and place that fit", cef::PopupFeatures{40, 30, 150, 120}, {40, 30, 150, 120}},
        {"a size without a place is centred",
         cef::PopupFeatures{std::nullopt, std::nullopt, 150, 120},
         {75, 40, 150, 120}},
        {"a place near the edge moves in", cef::PopupFeatures{290, 190, 150, 120}, {150, 80, 150, 120}},
        {"100000 x 100000 at a negative place", cef::PopupFeatures{-500, -70000, 100000, 100000}, {0, 0, 300, 200}},
        {"too small grows to 100", cef::PopupFeatures{0, 0, 5, -40}, {0, 0, 100, 100}},
    };
    // The tab's size wins over the least size of 100: the last check, outside this table, asks 400
    // x 400 of a tab 60 wide and 0 high and gets 60 x 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(popups::geometry::placement(c.asked, 300, 200), c.want);
    }
    // A tab smaller than a pop-up's least size still holds it.
    EXPECT_EQ(popups::geometry::placement(cef::PopupFeatures{-3, 9, 400, 400}, 60, 0), (cef::Rect{0, 0, 60, 1}));
}

TEST(PopupGeometry, APopUpLiesBelowTheStripOfItsTitleBar) {
    struct Case {
        const char* name;
        std::optional<cef::PopupFeatures> asked;
        cef::Rect want;
    };
    // The strip takes 24 off the top, so the place and height are fitted into the 176 below it.
    // Centring 120 there gives 24 + (176 - 120) / 2 = 52, while x stays 75 as without a strip.
    // INT32_MIN as a place checks that the arithmetic does not overflow.
    const Case cases[] = {
        {"nothing asked covers the tab below the strip", std::nullopt, {0, 24, 300, 176}},
        {"a place below the strip is kept", cef::PopupFeatures{40, 30, 150, 120}, {40, 30, 150, 120}},
        {"a place in the strip moves below it", cef::PopupFeatures{40, 5, 150, 120}, {40, 24, 150, 120}},
        {"a size without a place is centred below it",
         cef::PopupFeatures{std::nullopt, std::nullopt, 150, 120},
         {75, 52, 150, 120}},
        {"as tall as the tab: shortened by the strip", cef::PopupFeatures{0, 0, 360, 260}, {0, 24, 300, 176}},
        {"the least place there is", cef::PopupFeatures{-500, INT32_MIN, 100000, 100000}, {0, 24, 300, 176}},
    };
    // The check after the loop covers the short tab: at a height of 48 the strip is dropped and
    // the pop-up takes the full 300 x 48.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(popups::geometry::framed_placement(c.asked, 300, 200), c.want);
    }
    // A tab too short for the strip and a page: the strip is not kept.
    EXPECT_EQ(popups::geometry::framed_placement(std::nullopt, 300, 48), (cef::Rect{0, 0, 300, 48}));
}

TEST(PopupSurface, ASurfaceIdNamesItsTabAndPopup) {
    EXPECT_EQ(popups::surface::surface_id("tab-1", 42), "tab-1/popup/42");
    // A tab id may itself contain the separator, so the text is split at the last "/popup/": the
    // tab is "a/popup/b" and the pop-up 7.
    const auto read = popups::surface::read_surface_id("a/popup/b/popup/7");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tab_id, "a/popup/b");
    EXPECT_EQ(read->popup_id, 7);
    // Refused in turn: no separator, an empty tab id, a missing number, a sign, trailing text, and
    // a number too large for a 32-bit browser id. Such an id must not be cut down to a number that
    // could match a real pop-up.
    for (const char* other : {"tab-1", "/popup/3", "a/popup/", "a/popup/-3", "a/popup/3x", "a/popup/99999999999"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(popups::surface::read_surface_id(other));
    }
}

}  // namespace
}  // namespace bc::plugins::browser
