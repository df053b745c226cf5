/*
 * Checks windows, their events and calls to the main thread through the public handles of the
 * shell. One group of tests runs the loop on the test thread and does its work inside the Ready
 * callback, then compares the events the loop delivered. The other group uses RunningApp, which
 * puts the loop on a thread of its own so that the test thread calls in from outside. Tests about
 * transitions and time limits move a ManualClock by hand, so shell time passes only when the test
 * says so.
 */
#include "platform/shell/window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/shell/app.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::shell {
namespace {

// Builds an app with the given windows and runs its loop until `body` (run on
// Ready) returns; returns the window events the loop delivered.
std::vector<WindowEvent> window_test_run(std::vector<WindowConfig> windows,
                                         const std::function<void(const AppHandle&)>& body) {
    Builder builder;
    auto app = builder.build(AppContext{std::move(windows)});
    EXPECT_TRUE(app);
    std::vector<WindowEvent> events;
    auto code = app->run([&](const AppHandle& h, RunEvent& event) {
        // The exit is requested only after `body` is done. A failed ASSERT inside `body` returns
        // from `body` alone, so the loop still ends. Events caused by `body` have to arrive before
        // the loop stops, since callers compare the whole list.
        if (std::holds_alternative<ReadyEvent>(event)) {
            body(h);
            h.exit(0);
        } else if (auto* window_event = std::get_if<WindowRunEvent>(&event)) {
            events.push_back(window_event->event);
        }
    });
    EXPECT_TRUE(code);
    return events;
}

// Focus is off unless asked for, so a test's list of events holds a Focused event from creation
// only where the test wants one.
WindowConfig window_test_config(std::string label, bool focus = false) {
    WindowConfig config;
    config.label = std::move(label);
    config.title = "Brindlecourt";
    config.focus = focus;
    return config;
}

TEST(ShellWindows, CreatedFromTheContextWithTheirConfiguration) {
    // Asks for focus while hidden and full screen, so the checks below can tell which of these
    // wishes wins.
    WindowConfig main = window_test_config("main", true);
    main.fullscreen = true;
    main.visible = false;
    WindowConfig files = window_test_config("files");
    files.parent = "main";
    files.url = "files.html";
    files.size = {1024, 768};
    files.position = Position{10, 20};
    window_test_run({main, files}, [](const AppHandle& h) {
        const auto windows = h.windows();
        // An ASSERT, because the lines below index into the list.
        ASSERT_EQ(windows.size(), 2u);
        EXPECT_EQ(windows[0].label(), "main");
        EXPECT_EQ(windows[1].label(), "files");
        const Window& w = windows[0];
        // A window made in full screen covers its screen.
        EXPECT_EQ(*w.outer_size(), (Size{1920, 1080}));
        EXPECT_EQ(*windows[1].size(), (Size{1024, 768}));
        EXPECT_EQ(*windows[1].position(), (Position{10, 20}));
        EXPECT_TRUE(*w.is_fullscreen());
        EXPECT_FALSE(*w.is_visible());
        // Hidden windows are not focused on creation.
        EXPECT_FALSE(*w.is_focused());
        EXPECT_EQ(*w.title(), "Brindlecourt");
        EXPECT_EQ(*windows[1].parent(), std::optional<std::string>("main"));
        const auto webviews = windows[1].webviews();
        // A window comes with one webview, which carries the window's label and the configured
        // url.
        ASSERT_EQ(webviews.size(), 1u);
        EXPECT_EQ(webviews[0].label(), "files");
        EXPECT_EQ(webviews[0].window_label(), "files");
        EXPECT_EQ(webviews[0].url(), "files.html");
        EXPECT_EQ(webviews[0].window()->label(), "files");
    });
}

TEST(ShellWindows, FocusMovesBetweenWindowsAndEventsFollowInOrder) {
    const auto events =
        window_test_run({window_test_config("main", true), window_test_config("files")}, [](const AppHandle& h) {
            // "main" already has focus from its creation, which accounts for the first event in
            // the expected list.
            const Window main = *h.window("main");
            const Window files = *h.window("files");
            EXPECT_TRUE(*main.is_focused());
            ASSERT_TRUE(files.set_focus());
            EXPECT_FALSE(*main.is_focused());
            EXPECT_TRUE(*files.is_focused());
            // Minimising the focused window takes its focus away, and bringing it back does not
            // return it.
            ASSERT_TRUE(files.minimize());
            EXPECT_TRUE(*files.is_minimized());
            EXPECT_FALSE(*files.is_focused());
            ASSERT_TRUE(files.unminimize());
            EXPECT_FALSE(*files.is_minimized());
            ASSERT_TRUE(main.set_size({640, 480}));
            ASSERT_TRUE(main.set_position({5, 6}));
            ASSERT_TRUE(main.set_position({5, 6}));  // no change, no event
        });
    // Minimising shows up only as the Unfocused event of "files"; unminimising adds nothing. The
    // second set_position() to (5, 6) adds no second Moved.
    EXPECT_EQ(events, (std::vector<WindowEvent>{
                          {"main", WindowEventKind::Focused},
                          {"main", WindowEventKind::Unfocused},
                          {"files", WindowEventKind::Focused},
                          {"files", WindowEventKind::Unfocused},
                          {"main", WindowEventKind::Resized},
                          {"main", WindowEventKind::Moved},
                      }));
}

// Full screen is asynchronous: the event comes when the transition has run
// its course by the shell's clock.
TEST(ShellWindows, FullScreenCompletesAfterTheTransitionTime) {
    // The window server gets this clock, so the transition advances only through the two advance()
    // calls below.
    auto clock = std::make_shared<runtime::ManualClock>();
    Builder builder;
    builder.window_server(clock);
    auto app = builder.build(AppContext{{window_test_config("main", true)}});
    ASSERT_TRUE(app);
    std::vector<WindowEvent> events;
    // Starts as true, so the check after the loop fails if the callback never got as far as
    // reading the state.
    bool during = true;
    auto code = app->run([&](const AppHandle& h, RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) {
            const Window main = *h.window("main");
            ASSERT_TRUE(main.set_fullscreen(true));
            ASSERT_TRUE(main.set_fullscreen(true));  // already on its way: nothing more
            during = *main.is_fullscreen();
            // The clock moves 499 ms here and 1 ms in a task on the main thread, which makes 500
            // ms in all.
            clock->advance(std::chrono::milliseconds(499));
            (void)h.run_on_main([h, clock] { clock->advance(std::chrono::milliseconds(1)); });
        } else if (auto* window_event = std::get_if<WindowRunEvent>(&event)) {
            events.push_back(window_event->event);
            if (window_event->event.kind == WindowEventKind::FullscreenChanged) {
                EXPECT_TRUE(*h.window("main")->is_fullscreen());
                // The exit is requested nowhere else in this test, so the loop goes on until the
                // event has come.
                h.exit(0);
            }
        }
    });
    ASSERT_TRUE(code);
    EXPECT_FALSE(during);
    EXPECT_EQ(events.back(), (WindowEvent{"main", WindowEventKind::FullscreenChanged}));
}

TEST(ShellWindows, InjectedFailuresFailTheNextCallOnlyAndChangeNothing) {
    window_test_run({window_test_config("main")}, [](const AppHandle& h) {
        const Window main = *h.window("main");
        ASSERT_TRUE(main.minimize());
        // The failures belong to different operations and each waits for its own: the refused
        // unminimize() leaves the ones for focus and full screen in place.
        main.fail_next(WindowOp::Unminimize, "unminimize refused");
        main.fail_next(WindowOp::SetFocus, "focus refused");
        main.fail_next(WindowOp::IsFullscreen, "state unreadable");

        auto unminimized = main.unminimize();
        ASSERT_FALSE(unminimized);
        EXPECT_EQ(unminimized.error().to_string(), "unminimize refused");
        // A refused call must not have done half its work; the same call then succeeds, because
        // the failure was used up.
        EXPECT_TRUE(*main.is_minimized());
        EXPECT_TRUE(main.unminimize());
        EXPECT_FALSE(*main.is_minimized());

        EXPECT_EQ(main.set_focus().error().to_string(), "focus refused");
        EXPECT_FALSE(*main.is_focused());
        EXPECT_TRUE(main.set_focus());
        EXPECT_TRUE(*main.is_focused());

        // Queries can be made to fail as well, not only the operations that change something.
        EXPECT_EQ(main.is_fullscreen().error().to_string(), "state unreadable");
        ASSERT_TRUE(main.is_fullscreen());
        EXPECT_FALSE(*main.is_fullscreen());
    });
}

TEST(ShellWindows, DestroyedWindowIsGoneEverywhere) {
    const auto events =
        window_test_run({window_test_config("main"), window_test_config("downloads")}, [](const AppHandle& h) {
            // These handles are kept past the destruction on purpose: they must report that the
            // window is gone instead of reaching freed state.
            const Window downloads = *h.window("downloads");
            ASSERT_TRUE(downloads.set_parent("main"));
            const Webview webview = downloads.webviews().at(0);
            // Copied before the window goes, so that the lookup can be tried again afterwards.
            const std::string token = webview.token();
            ASSERT_TRUE(h.webview_for_token(token).has_value());

            ASSERT_TRUE(downloads.destroy());
            EXPECT_FALSE(downloads.is_alive());
            EXPECT_FALSE(webview.is_alive());
            EXPECT_FALSE(webview.window().has_value());
            EXPECT_FALSE(h.window("downloads").has_value());
            EXPECT_FALSE(h.webview("downloads").has_value());
            EXPECT_FALSE(h.webview_for_token(token).has_value());
            EXPECT_EQ(downloads.show().error().to_string(), "window not found");
            EXPECT_EQ(downloads.is_visible().error().to_string(), "window not found");
            EXPECT_EQ(downloads.destroy().error().to_string(), "window not found");
            EXPECT_TRUE(downloads.webviews().empty());

            // The label can be used again, by a new window.
            auto again = h.create_window(window_test_config("downloads"));
            ASSERT_TRUE(again);
            // A new token is made for the new window, so the token of the destroyed webview does
            // not lead to its successor.
            EXPECT_NE(again->webviews().at(0).token(), token);
            // A handle stands for one particular window and not for a label, so the old one stays
            // dead although "downloads" exists again.
            EXPECT_FALSE(downloads.is_alive());
        });
    // Neither set_parent() nor creating the second window without focus delivers an event.
    EXPECT_EQ(events, (std::vector<WindowEvent>{{"downloads", WindowEventKind::Destroyed}}));
}

TEST(ShellWindows, ChildrenLoseTheirParentWhenItIsDestroyed) {
    window_test_run({window_test_config("main"), window_test_config("tooltip")}, [](const AppHandle& h) {
        const Window tooltip = *h.window("tooltip");
        // Both refusals come before the valid call, so the parent set next is the only one in
        // effect.
        EXPECT_EQ(tooltip.set_parent("missing").error().to_string(), "window not found");
        EXPECT_EQ(tooltip.set_parent("tooltip").error().to_string(), "window `tooltip` cannot be its own parent");
        ASSERT_TRUE(tooltip.set_parent("main"));
        ASSERT_TRUE(h.window("main")->destroy());
        // The child outlives its parent. Its parent() still succeeds and now holds no label.
        EXPECT_EQ(*tooltip.parent(), std::nullopt);
    });
}

TEST(ShellWindows, LabelsAreCheckedAndUnique) {
    window_test_run({window_test_config("main")}, [](const AppHandle& h) {
        EXPECT_EQ(h.create_window(window_test_config("main")).error().to_string(),
                  "a window with label `main` already exists");
        // The rejected labels are an empty one, one with a space, one with a dot and one with
        // letters outside ASCII.
        for (const char* bad : {"", "has space", "dot.ted", "ünï"}) {
            SCOPED_TRACE(bad);
            EXPECT_FALSE(h.create_window(window_test_config(bad)));
        }
        EXPECT_EQ(check_label("a b").error().to_string(),
                  "invalid label `a b`: only ASCII letters, digits, '-', '/', ':' and '_' are allowed");
        EXPECT_TRUE(h.create_window(window_test_config("messenger-overlay")));
        // Together with the label before it, this uses the four permitted punctuation characters
        // '-', ':', '/' and '_'.
        EXPECT_TRUE(h.create_window(window_test_config("tab:42/x_y")));
    });
}

TEST(ShellWindows, TokensAreUniqueHexAndMapToTheirLabels) {
    std::vector<WindowConfig> configs;
    for (int i = 0; i < 20; ++i) {
        configs.push_back(window_test_config("w" + std::to_string(i)));
    }
    window_test_run(configs, [](const AppHandle& h) {
        std::set<std::string> tokens;
        for (const Window& window : h.windows()) {
            const Webview webview = window.webviews().at(0);
            const std::string& token = webview.token();
            // 64 hexadecimal digits write out 32 bytes.
            EXPECT_EQ(token.size(), 64u);
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
            tokens.insert(token);
            const auto found = h.webview_for_token(token);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->label(), window.label());
            EXPECT_EQ(found->window_label(), window.label());
        }
        // A set drops duplicates, so 20 entries for 20 windows mean that no two tokens are equal.
        EXPECT_EQ(tokens.size(), 20u);
        EXPECT_FALSE(h.webview_for_token("").has_value());
        EXPECT_FALSE(h.webview_for_token(std::string(64, '0')).has_value());
    });
}

TEST(ShellWindows, OperationsFromOtherThreadsAreDeliveredOnTheMainThread) {
    Builder builder;
    auto app = builder.build(AppContext{{window_test_config("main")}});
    ASSERT_TRUE(app);
    // Only the loop's callback writes this, on the thread that runs the loop, so it needs no lock.
    std::vector<bool> on_main;
    std::thread worker;
    auto code = app->run([&](const AppHandle& h, RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) {
            // The call waits for the main thread, so the loop must go on.
            worker = std::thread([h] {
                EXPECT_TRUE(h.window("main")->set_focus());
                h.exit(0);
            });
        } else if (std::holds_alternative<WindowRunEvent>(event)) {
            on_main.push_back(h.is_main_thread());
        }
    });
    // Joined before the ASSERT below: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable terminates the process.
    worker.join();
    ASSERT_TRUE(code);
    // One entry, for the single Focused event that set_focus() caused.
    EXPECT_EQ(on_main, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace bc::platform::shell

namespace bc::platform::shell {
namespace {

// Runs an App on its own thread; the test thread drives it like a runtime
// thread would.
struct RunningApp {
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::optional<App> app;
    std::optional<AppHandle> handle;
    std::thread loop;

    // Returns only when the loop has reported Ready, so a test can call into the running
    // application at once. The loop's thread keeps a pointer to this object, which therefore has
    // to stay where it was built.
    explicit RunningApp(std::vector<WindowConfig> windows, std::vector<windowing::Screen> screens = {}) {
        Builder builder;
        builder.window_server(clock, std::move(screens));
        auto built = builder.build(AppContext{std::move(windows)});
        EXPECT_TRUE(built);
        app.emplace(std::move(*built));
        handle = app->handle();
        // Switched on before the loop's thread starts, so the journal covers what that thread
        // does.
        handle->window_server().set_journal_enabled(true);
        std::promise<void> ready;
        auto started = ready.get_future();
        loop = std::thread([this, &ready] {
            (void)app->run([&ready](const AppHandle&, RunEvent& event) {
                if (std::holds_alternative<ReadyEvent>(event)) ready.set_value();
            });
        });
        // Also keeps the local promise alive until the callback, which holds a reference to it,
        // has set it.
        started.wait();
    }
    // The loop is stopped and joined before the violations are read, so nothing can add to them
    // any more. Every test that uses this struct thereby also checks that the window server
    // recorded none.
    ~RunningApp() {
        handle->exit(0);
        loop.join();
        EXPECT_EQ(handle->window_server().violations(), std::vector<std::string>{});
    }
    const AppHandle& h() const { return *handle; }
};

// Size and position are in logical points: at a scale of 2, a size of 400x300 becomes 800x600
// physical pixels.
WindowConfig placed(std::string label, Size size, Position at, bool decorations = true) {
    WindowConfig config = window_test_config(std::move(label));
    config.size = size;
    config.position = at;
    config.decorations = decorations;
    return config;
}

TEST(ShellWindowGeometry, PhysicalPixelsFromTheTopLeftOfThePrimaryScreen) {
    // Two screens side by side with different scales, so a conversion that uses the wrong screen's
    // factor shows up.
    const std::vector<windowing::Screen> screens = {{{0, 0, 1440, 900}, 2.0}, {{1440, 0, 1920, 1080}, 1.0}};
    RunningApp run({placed("main", {400, 300}, {100, 50}), placed("panel", {200, 100}, {1500, 10}, false)}, screens);
    const Window main = *run.h().window("main");
    struct Case {
        const char* what;
        Result<Position> got;
        Position want;
    };
    EXPECT_EQ(*main.scale_factor(), 2.0);
    EXPECT_EQ(*main.size(), (Size{800, 600}));
    // At a scale of 2 the title bar takes 28 * 2 = 56 pixels, so 600 becomes 656. In the cases
    // below the content accordingly begins at y 100 + 56 = 156.
    EXPECT_EQ(*main.outer_size(), (Size{800, 656}));  // the 28 pt title bar
    for (const Case& c :
         {Case{"outer", main.outer_position(), {200, 100}}, Case{"inner", main.inner_position(), {200, 156}}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.got);
        EXPECT_EQ(*c.got, c.want);
    }
    // Sizes keep the top edge where it is; positions are of the frame.
    ASSERT_TRUE(main.set_size({1000, 500}));
    ASSERT_TRUE(main.set_position({300, 40}));
    EXPECT_EQ(*main.size(), (Size{1000, 500}));
    EXPECT_EQ(*main.outer_position(), (Position{300, 40}));
    // The content lies 56 pixels below the frame's new top edge: 40 + 56 = 96.
    EXPECT_EQ(*main.inner_position(), (Position{300, 96}));

    const Window panel = *run.h().window("panel");
    EXPECT_EQ(*panel.scale_factor(), 1.0);
    EXPECT_FALSE(*panel.is_decorated());
    // Without a title bar the frame and the content begin at the same point.
    EXPECT_EQ(*panel.inner_position(), *panel.outer_position());
    EXPECT_EQ(*panel.outer_position(), (Position{1500, 10}));
    EXPECT_EQ(*panel.outer_size(), (Size{200, 100}));
}

TEST(ShellWindowGeometry, NativeHandleIsTheContentViewAndCanBeMadeToFail) {
    RunningApp run({window_test_config("main", true)});
    const Window main = *run.h().window("main");
    auto handle = main.native_handle();
    ASSERT_TRUE(handle && handle->window);
    windowing::WindowServer& server = run.h().window_server();
    std::optional<windowing::WindowId> key;
    // The window server is queried on the main thread. The call waits for the lambda, so capturing
    // locals by reference works, and `key` can be read right after it.
    ASSERT_TRUE(run.h().call_on_main([&] {
        auto info = server.window(*handle->window);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->spec.content.kind, "webview");
        key = *server.key_window();
    }));
    // The window was configured with focus, so it is the key window as well.
    EXPECT_EQ(key, handle->window);

    main.fail_next(WindowOp::NativeHandle, "window destroyed, but the label is still registered");
    EXPECT_EQ(main.native_handle().error().to_string(), "window destroyed, but the label is still registered");
    EXPECT_TRUE(main.native_handle());
}

TEST(ShellWindowGeometry, ShowMakesKeyHideResignsAndOperationsRunOnTheMainThread) {
    RunningApp run({window_test_config("main"), window_test_config("files")});
    const Window files = *run.h().window("files");
    ASSERT_TRUE(files.hide());
    EXPECT_FALSE(*files.is_visible());
    ASSERT_TRUE(files.show());
    EXPECT_TRUE(*files.is_visible());
    EXPECT_TRUE(*files.is_focused());
    ASSERT_TRUE(files.hide());
    EXPECT_FALSE(*files.is_focused());
    std::vector<std::string> selectors;
    // The journal also holds the queries made above. Selectors that end in a colon take an
    // argument; keeping just those leaves the calls that order windows at the end of the list.
    for (const auto& entry : run.h().window_server().journal()) {
        EXPECT_TRUE(entry.on_main) << entry.selector;
        if (entry.selector.ends_with(':')) selectors.push_back(entry.selector);
    }
    // The last three match hide(), show() and hide() in that order.
    const std::vector<std::string> tail(selectors.end() - 3, selectors.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"orderOut:", "makeKeyAndOrderFront:", "orderOut:"}));
}

TEST(ShellMainCalls, RunOnMainThreadRunsInlineThereAndPostsElsewhere) {
    RunningApp run({window_test_config("main")});
    const AppHandle h = run.h();
    std::promise<std::pair<bool, bool>> seen;
    // This task goes to the main thread. There the inner run_on_main_thread() has to run its step
    // before it returns, since `inline_ran` is read in the very next statement.
    ASSERT_TRUE(h.run_on_main([h, &seen] {
        bool inline_ran = false;
        (void)h.run_on_main_thread([&inline_ran] { inline_ran = true; });
        seen.set_value({inline_ran, h.is_main_thread()});
    }));
    EXPECT_EQ(seen.get_future().get(), (std::pair{true, true}));

    std::promise<bool> off;
    ASSERT_TRUE(h.run_on_main_thread([h, &off] { off.set_value(h.is_main_thread()); }));
    // get() waits for the posted step, which keeps the promise alive until it is set.
    EXPECT_TRUE(off.get_future().get());
}

// A bounded wait gives up by the shell's clock; the step it gave up on never
// runs, unless it was asked to run late.
TEST(ShellMainCalls, BoundedWaitTimesOutByTheClockAndNothingRunsLate) {
    RunningApp run({window_test_config("main")});
    const AppHandle h = run.h();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Only queues the task and does not wait for it, so the test goes on while the main thread is
    // blocked. The shared future is copied into the task.
    ASSERT_TRUE(h.run_on_main([released] { released.wait(); }));  // a stuck main thread

    std::atomic<bool> early{false}, late{false};
    std::atomic<int> gave_up{0};
    std::thread waiter([&] {
        // Without the last argument, a step whose wait has timed out is dropped. The second waiter
        // passes true, so its step stays queued and runs once the main thread is free.
        auto first = h.call_on_main([&] { early = true; }, std::chrono::seconds(2));
        EXPECT_FALSE(first);
        if (!first) {
            EXPECT_EQ(first.error().kind, MainCallFailure::TimedOut);
            EXPECT_EQ(first.error().text, "timed out after 2000 ms");
        }
        ++gave_up;
    });
    std::thread late_waiter([&] {
        EXPECT_FALSE(h.call_on_main([&] { late = true; }, std::chrono::seconds(2), true));
        ++gave_up;
    });
    // Time stands still until the test moves it.
    while (gave_up.load() < 2) {
        run.clock->advance(std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    late_waiter.join();
    // Released only after both waiters have given up, so neither step can run in time.
    release.set_value();
    ASSERT_TRUE(h.call_on_main([] {}));  // a barrier: everything posted before has run
    EXPECT_FALSE(early.load());
    EXPECT_TRUE(late.load());
}

// The asynchronous form answers from the step when it runs in time, and once
// from the missed bound otherwise, without a thread waiting for either.
TEST(ShellMainCalls, AsyncCallAnswersOnceFromTheStepOrFromTheMissedBound) {
    RunningApp run({window_test_config("main")});
    const AppHandle h = run.h();

    std::promise<bool> ran_on_main;
    std::atomic<int> missed_in_time{0};
    h.call_on_main_async([&] { ran_on_main.set_value(h.is_main_thread()); }, std::chrono::seconds(2),
                         [&](MainCallError) { ++missed_in_time; });
    // Waits until the first step has run, before the main thread is blocked for the second half.
    EXPECT_TRUE(ran_on_main.get_future().get());

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(h.run_on_main([released] { released.wait(); }));  // a stuck main thread
    std::atomic<bool> early{false}, late{false};
    // The missed calls are reported on another thread while this one polls the list, so both sides
    // take the lock.
    std::mutex mutex;
    std::vector<std::pair<MainCallFailure, std::string>> missed;
    auto record = [&](MainCallError error) {
        std::lock_guard lock(mutex);
        missed.emplace_back(error.kind, error.text);
    };
    h.call_on_main_async([&] { early = true; }, std::chrono::seconds(2), record);
    h.call_on_main_async([&] { late = true; }, std::chrono::seconds(2), record, true);
    for (;;) {
        {
            // The lock is held for the check alone and is free again while the clock moves, so
            // `record` can get in.
            std::lock_guard lock(mutex);
            if (missed.size() == 2) break;
        }
        run.clock->advance(std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release.set_value();
    ASSERT_TRUE(h.call_on_main([] {}));  // a barrier: everything posted before has run
    // Goes well past the 2 s limit of the first call. If that limit were still armed, it would be
    // reported now.
    run.clock->advance(std::chrono::seconds(5));
    EXPECT_FALSE(early.load());
    EXPECT_TRUE(late.load());
    EXPECT_EQ(missed_in_time.load(), 0);  // its bound was disarmed when it ran
    std::lock_guard lock(mutex);
    const std::pair<MainCallFailure, std::string> timed_out{MainCallFailure::TimedOut, "timed out after 2000 ms"};
    // One report for each call: being allowed to run late does not spare the second call its
    // timeout, and running late does not add another answer.
    EXPECT_EQ(missed, (std::vector{timed_out, timed_out}));
}

// The shell's last handle may go while its deadline thread reports a missed
// call: the shell then ends on that thread, which ends on its own instead of
// waiting for itself.
TEST(ShellMainCalls, TheLastHandleMayGoOnTheDeadlineThread) {
    // An optional, so that the test can end the application at a chosen moment.
    std::optional<RunningApp> run(std::in_place, std::vector{window_test_config("main")});
    // Lets the test ask at the end whether the shell is gone, without keeping it alive itself.
    const WeakAppHandle weak = run->h().downgrade();
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();
    ASSERT_TRUE(run->h().run_on_main([unstuck] { unstuck.wait(); }));  // a stuck main thread
    std::promise<pid_t> reporting;
    auto reported = reporting.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    run->h().call_on_main_async([] {}, std::chrono::seconds(2),
                                [&reporting, released](MainCallError) {
                                    // The kernel's thread id, which names the thread's entry under
                                    // /proc/self/task for as long as the thread exists.
                                    reporting.set_value(::gettid());
                                    released.wait();  // until the test's handles are gone
                                });
    while (reported.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        run->clock->advance(std::chrono::milliseconds(500));
    }
    const auto task = "/proc/self/task/" + std::to_string(reported.get());
    // The order matters. The main thread is freed first, because reset() joins the loop and would
    // otherwise wait for ever. The reporting thread is let go last, when the test's own handles
    // are gone, so that the final one is dropped there.
    unstick.set_value();
    run.reset();
    release.set_value();

    std::error_code error;
    // Measured in real time, because the end of a thread does not depend on the shell's clock. The
    // limit turns a thread that hangs into a failure.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(task, error) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(std::filesystem::exists(task, error));
    EXPECT_FALSE(weak.lock().has_value());
}

TEST(ShellMainCalls, AfterTheLoopEndedNothingIsPosted) {
    std::optional<AppHandle> kept;
    {
        // The inner scope ends the loop and joins its thread, while the copied handle lives on.
        RunningApp run({window_test_config("main")});
        kept = run.h();
    }
    // Not running any more: the call runs on the caller's thread.
    bool ran = false;
    // The two calls differ after the end: call_on_main() still does the work, on the calling
    // thread, whereas run_on_main() refuses with an error.
    EXPECT_TRUE(kept->call_on_main([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(kept->run_on_main([] {}).error().to_string(), "the event loop has ended");
}

}  // namespace
}  // namespace bc::platform::shell

namespace bc::platform::shell {
namespace {

// What a reopened window needs is its frame outside full screen and zoom,
// also for a window that was never windowed.
TEST(ShellWindowGeometry, TheNormalFrameOutlivesFullScreenAndZoom) {
    // Both windows are made directly in their special state, so the normal frame can come only
    // from the configuration.
    WindowConfig full = placed("main", {400, 300}, {50, 60});
    full.fullscreen = true;
    WindowConfig zoomed = placed("files", {500, 200}, {70, 80});
    zoomed.maximized = true;
    RunningApp run({full, zoomed});
    for (const char* label : {"main", "files"}) {
        SCOPED_TRACE(label);
        const Window w = *run.h().window(label);
        // Shows that the window really has another size at present. 328 and 228 are the configured
        // heights plus the 28 of the title bar.
        EXPECT_NE(*w.outer_size(), (label == std::string("main") ? Size{400, 328} : Size{500, 228}));
    }
    EXPECT_EQ(*run.h().window("main")->normal_size(), (Size{400, 300}));
    EXPECT_EQ(*run.h().window("main")->normal_position(), (Position{50, 60}));
    EXPECT_EQ(*run.h().window("files")->normal_size(), (Size{500, 200}));
    EXPECT_EQ(*run.h().window("files")->normal_position(), (Position{70, 80}));
    // Leaving the maximised state gives the window the configured size, which it has not had
    // before.
    ASSERT_TRUE(run.h().window("files")->unmaximize());
    EXPECT_EQ(*run.h().window("files")->size(), (Size{500, 200}));
}

}  // namespace
}  // namespace bc::platform::shell
