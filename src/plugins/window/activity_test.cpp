/*
 * Puts a running application through focus and activation changes and checks two outputs against
 * each other: the label events that go out and what get_active_window_label answers. A test
 * changes the window server on the main thread, waits for the refreshes this schedules, and only
 * then takes the recorded events, because a refresh resolves and publishes apart from the
 * notification that caused it. Taking events empties the record, so an expectation covers just
 * what happened since the last take. Window ids are looked up or created per test, and the label
 * helper builds payloads in the shape the events have.
 */
#include "plugins/window/activity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugins/window/testing/activity_app_testing.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::activity {
namespace {

namespace windowing = platform::windowing;
using platform::shell::testing::expect_ok;
using platform::shell::testing::RunningApp;
using window::testing::activity_app_options;
using windowing::WindowId;

// No label becomes an explicit null member, not a missing key, so it compares equal to the payload
// sent when the application is in the background.
Json activity_label(std::optional<std::string> label) {
    return label ? Json{{"label", *label}} : Json{{"label", nullptr}};
}

// Installs init as the application's hook. Tests that call activity_app_options without it run
// with the activity code never initialised, which two tests below rely on.
platform::shell::testing::RunningAppOptions activity_options(std::vector<window::testing::ActivityTestWindow> windows) {
    return activity_app_options(std::move(windows), [](platform::shell::App& app) { init(app.handle()); });
}

// A window of the server that is no shell window (a browser tab), hung under
// `parent` when given. Main thread.
WindowId activity_bare_window(windowing::WindowServer& server, std::optional<WindowId> parent) {
    // On failure the test is marked failed but goes on with id 0, as the function has to return
    // something and so cannot use ASSERT.
    auto id = server.create_window({});
    EXPECT_TRUE(id) << id.error().to_string();
    if (!id) return 0;
    if (parent) {
        auto added = server.add_child_window(*parent, *id);
        EXPECT_TRUE(added) << added.error().to_string();
    }
    return *id;
}

// Another application to take activation, once the first event ("main") left.
void activity_add_finder_after_first_event(RunningApp& app) {
    // This must run after the first label is out, or the events checked below could hold more than
    // "main". The ASSERT in this helper leaves only the helper, not the test that called it.
    app.on_main([&] { expect_ok(app.server().add_application("Finder")); });
    ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
    EXPECT_EQ(app.take_events(), std::vector<Json>{activity_label("main")});
}

// One application goes through all the steps, and each starts from the state the one before left.
// Moving or removing a step therefore changes what the later ones should expect.
TEST(WindowActivity, EdgeCasesInOrderThroughTheServer) {
    RunningApp app(activity_options({{"main"}, {"search"}}));
    auto& server = app.server();
    const WindowId main = app.id_of("main");
    const WindowId search = app.id_of("search");
    app.on_main([&] { expect_ok(server.add_application("Finder")); });
    app.on_main([&] { expect_ok(server.add_application("Mail")); });
    // Ids of windows that steps create for later steps. The actions capture this map by reference
    // and read it when they run, so an entry must be written by an earlier step.
    std::map<std::string, WindowId> named;

    // The events are exactly those sent since the previous step, an empty list meaning that
    // nothing may go out; the answer is what the command resolves to afterwards.
    struct Step {
        std::string name;
        std::function<void()> action;  // on the main thread
        std::vector<Json> events;
        Json answer;
    };
    const Json none = activity_label(std::nullopt);
    const Json is_main = activity_label("main");
    const Json is_search = activity_label("search");
    const std::vector<Step> steps = {
        {"the first refresh always publishes", [] {}, {is_main}, "main"},
        {"the application goes to the background",
         [&] { expect_ok(server.user_activate_application("Finder")); },
         {none},
         nullptr},
        {"a second resignation sends nothing",
         [&] { expect_ok(server.user_activate_application("Mail")); },
         {},
         nullptr},
        {"the application returns with main focused",
         [&] { expect_ok(server.user_activate_application("")); },
         {is_main},
         "main"},
        {"an attached web-view child that is key names itself",
         [&] {
             // The child is attached before it becomes key, so the chain is already search, main
             // when the focus change is resolved.
             expect_ok(server.add_child_window(main, search));
             expect_ok(server.make_key_and_order_front(search));
         },
         {is_search},
         "search"},
        {"a key tab window under main leads to main through the chain",
         [&] {
             // The tab carries no label of its own. The chain is tab, main, and the first labelled
             // entry is main.
             named["tab"] = activity_bare_window(server, main);
             expect_ok(server.make_key_and_order_front(named["tab"]));
         },
         {is_main},
         "main"},
        {"a key tab window under the attached child leads to the child",
         [&] {
             // The chain is now inner tab, search, main. The nearest labelled window wins, so the
             // answer is search although main is in the chain too.
             named["inner tab"] = activity_bare_window(server, search);
             expect_ok(server.make_key_and_order_front(named["inner tab"]));
         },
         {is_search},
         "search"},
        {"a stale resign of a window that is not the chain's head keeps the chain",
         [&] {
             // Handed straight to the handler, without a change on the server: the key window is
             // still the inner tab, so a resign for main must not clear anything.
             on_notification(app.app(), {std::string(windowing::notification::kWindowDidResignKey), main});
         },
         {},
         "search"},
        {"two refreshes of the same label send nothing",
         [&] {
             schedule_refresh(app.app());
             schedule_refresh(app.app());
         },
         {},
         "search"},
        {"the key window closes and nothing becomes key: main is the fallback",
         [&] { expect_ok(server.close(named["inner tab"])); },
         {is_main},
         "main"},
        {"a chain of 16 reaches the attached child as its last entry",
         [&] {
             // Fifteen bare windows are nested under search and the deepest becomes key. Counting
             // from it, the bare windows are entries 1 to 15 and search is entry 16, just within
             // the limit.
             WindowId parent = search;
             for (int depth = 1; depth <= 15; ++depth) parent = activity_bare_window(server, parent);
             named["depth 15"] = parent;
             expect_ok(server.make_key_and_order_front(parent));
         },
         {is_search},
         "search"},
        {"one window deeper the chain stops short of it: main is the fallback",
         [&] {
             // Now sixteen bare windows fill the chain and search would be entry 17. No labelled
             // window is found, so the label falls back to main.
             const WindowId deeper = activity_bare_window(server, named["depth 15"]);
             expect_ok(server.make_key_and_order_front(deeper));
         },
         {is_main},
         "main"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        app.on_main(step.action);
        // Without this wait a late refresh could deliver its event into the next step's list.
        ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
        EXPECT_EQ(app.take_events(), step.events);
        const auto answer = app.invoke("get_active_window_label");
        EXPECT_EQ(answer.kind, platform::shell::InvokeOutcome::Kind::Resolved);
        EXPECT_EQ(answer.value, step.answer);
        // The second wait gives anything the command might have scheduled time to show up as an
        // event.
        ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
        EXPECT_EQ(app.take_events(), std::vector<Json>{}) << "the command publishes nothing";
    }

    // Each publication logged once, at info level.
    std::vector<std::string> published;
    // Nine lines are expected from twelve steps: the three steps with an empty event list must not
    // leave a log line either.
    for (const auto& record : app.logs().records()) {
        if (record.message.starts_with("[window_activity] active window: ")) published.push_back(record.message);
    }
    EXPECT_EQ(published, (std::vector<std::string>{
                             "[window_activity] active window: main", "[window_activity] active window: none",
                             "[window_activity] active window: main", "[window_activity] active window: search",
                             "[window_activity] active window: main", "[window_activity] active window: search",
                             "[window_activity] active window: main", "[window_activity] active window: search",
                             "[window_activity] active window: main"}));
}

// The fallback to main needs a window of that label. Here there is none, so an unlabelled key
// window leaves the last published label standing.
TEST(WindowActivity, WithoutMainAndWithoutAFocusedWindowNothingIsSentAndTheLastLabelAnswers) {
    RunningApp app(activity_options({{"other"}}));
    auto& server = app.server();
    const WindowId other = app.id_of("other");
    app.on_main([&] { expect_ok(server.make_key_and_order_front(other)); });
    ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
    EXPECT_EQ(app.take_events(), std::vector<Json>{activity_label("other")});

    // A window without a parent gives a chain of one entry, and that entry has no label.
    app.on_main([&] { expect_ok(server.make_key_and_order_front(activity_bare_window(server, {}))); });
    ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
    EXPECT_EQ(app.take_events(), std::vector<Json>{});
    // This application was given no main window, so the command is sent from "other" explicitly.
    EXPECT_EQ(app.invoke("get_active_window_label", Json::object(), "other").value, "other");
}

TEST(WindowActivity, BeforeInitTheCommandAnswersNull) {
    RunningApp app(activity_app_options());
    EXPECT_EQ(app.invoke("get_active_window_label").value, nullptr);
    EXPECT_EQ(app.events(), std::vector<Json>{});
}

TEST(WindowActivity, TheChainHoldsTheWindowAndAtMostLimitMinusOneAncestors) {
    RunningApp app(activity_app_options());
    auto& server = app.server();
    // window_chain reads the server directly, so both the building of the windows and the checks
    // run in one main-thread step.
    app.on_main([&] {
        std::vector<WindowId> nested{activity_bare_window(server, {})};
        for (int i = 1; i < 20; ++i) nested.push_back(activity_bare_window(server, nested.back()));
        // nested runs from the outermost window at index 0 to the innermost at 19. The chain
        // starts at the innermost, so the 16 expected entries are indices 19 down to 4.
        std::vector<WindowId> expected(nested.rbegin(), nested.rbegin() + 16);
        EXPECT_EQ(window_chain(server, nested.back(), chain_limit), expected);
        EXPECT_EQ(window_chain(server, nested.back(), 0), std::vector<WindowId>{});
        EXPECT_EQ(window_chain(server, nested.front(), chain_limit), std::vector<WindowId>{nested.front()});
        EXPECT_EQ(window_chain(server, nested[2], chain_limit),
                  (std::vector<WindowId>{nested[2], nested[1], nested[0]}));
    });
}

// Many activation flips at once: one refresh task per notification, racing
// each other to the main thread and to publication.
TEST(WindowActivity, ABurstOfFlipsEndsWithTheFinalStateAndNoStaleEventLast) {
    RunningApp app(activity_options({{"main"}}));
    auto& server = app.server();
    activity_add_finder_after_first_event(app);

    struct Burst {
        int flips;
        Json last;
    };
    // Each burst ends in the other state than the one before, so it must send
    // at least one event.
    for (const Burst& burst : {Burst{201, activity_label(std::nullopt)}, Burst{200, activity_label("main")}}) {
        SCOPED_TRACE(burst.flips);
        // One flip per main-thread turn, so the refreshes of earlier flips
        // resolve between later ones.
        for (int i = 0; i < burst.flips; ++i) {
            app.on_main([&server, i] { (void)server.user_activate_application(i % 2 == 0 ? "Finder" : ""); });
        }
        ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
        const auto events = app.take_events();
        // The back of an empty list must not be read, hence ASSERT and not EXPECT.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), burst.last);
        // How many events arrive depends on how the refreshes interleave, so only their order is
        // checked: two equal labels in a row would mean that an unchanged state was published.
        for (std::size_t i = 1; i < events.size(); ++i) {
            EXPECT_NE(events[i], events[i - 1]) << "event " << i << " repeats the one before";
        }
        const Json answered{{"label", app.invoke("get_active_window_label").value}};
        EXPECT_EQ(answered, burst.last);
    }
}

// The main thread does not take the resolution step in time: the command
// answers the last published label, the failure is logged, and nothing is
// published once the main thread is free again.
TEST(WindowActivity, AResolutionThatTheMainThreadDoesNotTakeInTimeIsLoggedAndDropped) {
    RunningApp app(activity_options({{"main"}}));
    auto& server = app.server();
    activity_add_finder_after_first_event(app);

    std::promise<void> release;
    // A shared future can be copied into the step and waited on from there, while the test keeps
    // the promise that ends the wait.
    auto released = release.get_future().share();
    ASSERT_TRUE(app.app().run_on_main([&server, released] {
        // Stuck: the application went to the background, but the refresh
        // this schedules cannot resolve until the main thread is free again.
        (void)server.user_activate_application("Finder");
        released.wait();
    }));
    // Started while the main thread is blocked, so the command cannot resolve the window and has
    // to run into its time-out.
    auto answer = app.start("get_active_window_label");
    // Until the command and both refreshes (resign key, resign active) gave
    // up: on a loaded machine a refresh may be scheduled only after the
    // others timed out, so their logged time-outs are counted too.
    const auto timed_out = [&app] {
        std::size_t n = 0;
        for (const auto& record : app.logs().records()) {
            n += record.message ==
                 "[window_activity] resolution did not run on the main thread: timed out after 2000 ms";
        }
        return n;
    };
    // Measured in real time, because the application's own clock moves only when the loop below
    // advances it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready ||
            !testing::wait_for_refreshes(app.app(), std::chrono::milliseconds(5)) || timed_out() < 3) &&
           std::chrono::steady_clock::now() < deadline) {
        // Advanced again in each round: a wait that began after an earlier advance needs a full
        // time-out of its own.
        app.clock().advance(resolve_timeout);
    }
    EXPECT_EQ(answer.get().value, "main");
    release.set_value();
    // An empty step on the freed main thread, so that a resolution left over from before has had
    // its turn when the events are checked.
    app.on_main([] {});
    ASSERT_TRUE(testing::wait_for_refreshes(app.app()));
    // These are whole log lines with level and target, unlike the bare messages counted above. The
    // three are the command and the two refreshes.
    const auto logs = app.logs().take();
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "WARN brindlecourt_lib::plugins::window::activity [window_activity] resolution did not run "
                         "on the main thread: timed out after 2000 ms"),
              3);
    EXPECT_EQ(app.take_events(), std::vector<Json>{});
}

TEST(WindowActivity, TheEventPayloadIsTheDataWithItsDocumentation) {
    EXPECT_EQ(json::dump(write_json(WindowActivityChangedEvent{{"main"}})), R"({"label":"main"})");
    EXPECT_EQ(json::dump(write_json(WindowActivityChangedEvent{{std::nullopt}})), R"({"label":null})");
    // Compared as a whole, leading space included.
    EXPECT_EQ(window_activity_label_doc, " Label активного окна либо `null`, если приложение не в фокусе.");
}

}  // namespace
}  // namespace bc::plugins::window::activity
