/*
 * Drives the window server through its public calls and compares ordering, key status,
 * notifications, Spaces, transitions, hit testing and the journal with exact expected values. Most
 * tests build a Fixture, whose server takes its time from a manual clock, so a transition ends
 * only once the test advances that clock and the dispatched work has run. Observers append to one
 * list of strings, which tests compare whole, so a missing, extra or misordered post fails. Ids
 * count up from 1 in creation order on each new server, and texts such as "window 1" rely on that.
 */
#include "platform/windowing/server.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace bc::platform::windowing {
namespace {

using namespace std::chrono_literals;

// A server on a ManualClock whose timed work queues until the test drains it
// (or runs at once), as the shell's main FIFO would.
struct Fixture {
    // The members before server are initialised before its constructor runs and outlive it, so its
    // dispatch function can use the queue and the flag for the server's whole life.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::vector<runtime::Task> queue;
    // Set to false, this holds finished timed work in queue until the test calls it, which lets a
    // test look at the state in between.
    bool run_at_once = true;
    // The dispatch lambda holds the fixture's own address, so a Fixture has to stay where it was
    // built and must not be copied or moved.
    WindowServer server{clock,
                        [this](runtime::Task t) {
                            if (run_at_once) {
                                t();
                            } else {
                                queue.push_back(std::move(t));
                            }
                            return true;
                        },
                        {Screen{Rect{0, 0, 1440, 900}, 2.0}, Screen{Rect{1440, 0, 1920, 1080}, 1.0}}};
    std::vector<std::string> posted;

    // The window is created but not yet on screen; a test orders it front or attaches it to a
    // shown parent when it wants it visible.
    WindowId make(Rect frame = {100, 100, 400, 300}, int level = 0) {
        WindowSpec spec;
        spec.frame = frame;
        spec.level = level;
        return BC_MUST(server.create_window(spec));
    }
    void watch(std::string_view name, std::optional<WindowId> object = std::nullopt) {
        (void)BC_MUST(server.add_observer(std::string(name), object, [this](const Notification& n) {
            // Drops two characters from the front and twelve from the end, the length of
            // "Notification", so a 32-character name leaves the 18 of "WindowDidBecomeKey"; window
            // 1 as the object then gives "WindowDidBecomeKey 1". The name must have at least 14
            // characters, because the length is computed unsigned.
            posted.push_back(n.name.substr(2, n.name.size() - 2 - 12) +
                             (n.object ? " " + std::to_string(*n.object) : std::string()));
        }));
    }
    void watch_all() {
        // Each name gets its own observer, but they share one list, so posted also shows the order
        // between different notifications.
        for (auto n : {notification::kAppDidBecomeActive, notification::kAppDidResignActive,
                       notification::kWindowDidBecomeKey, notification::kWindowDidResignKey,
                       notification::kWindowDidMiniaturize, notification::kWindowDidDeminiaturize,
                       notification::kWindowDidEnterFullScreen, notification::kWindowDidExitFullScreen}) {
            watch(n);
        }
    }
    std::vector<WindowId> order() { return BC_MUST(server.ordered_windows()); }
};

TEST(WindowServer, ChildrenStackAboveTheirParentInTheOrderAddedAndMoveWithIt) {
    Fixture f;
    const WindowId parent = f.make({100, 100, 400, 300});
    const WindowId a = f.make({110, 110, 50, 50});
    const WindowId b = f.make({120, 120, 50, 50});
    const WindowId other = f.make({600, 100, 100, 100});
    ASSERT_TRUE(f.server.make_key_and_order_front(other));
    ASSERT_TRUE(f.server.make_key_and_order_front(parent));
    ASSERT_TRUE(f.server.add_child_window(parent, a));
    ASSERT_TRUE(f.server.add_child_window(parent, b));
    // The list runs front to back. Neither child was ordered front by itself: joining a parent
    // that is on screen shows it, and the child added last is on top.
    EXPECT_EQ(f.order(), (std::vector<WindowId>{b, a, parent, other}));

    ASSERT_TRUE(f.server.set_frame(parent, {200, 150, 400, 300}));
    // The parent moved by (100,50), so the child goes from (110,110) to (210,160) and keeps its
    // size.
    EXPECT_EQ(BC_MUST(f.server.window(a)).spec.frame, (Rect{210, 160, 50, 50}));
    EXPECT_EQ(BC_MUST(f.server.window(b)).spec.frame, (Rect{220, 170, 50, 50}));

    // orderFront: of the back window lifts it alone; of a child keeps its place.
    ASSERT_TRUE(f.server.order_front(other));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{other, b, a, parent}));
    ASSERT_TRUE(f.server.order_out(a));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{other, b, parent}));
    // Ordering a out does not detach it from its parent, so it comes back between b and the parent
    // and not on top of b.
    ASSERT_TRUE(f.server.order_front(a));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{other, b, a, parent}));
    // orderFront: on a top-level window brings its children along and leaves key alone.
    ASSERT_TRUE(f.server.order_front(parent));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{b, a, parent, other}));
    // The parent became key before its children were added, and none of the order_front and
    // order_out calls since then has changed that.
    EXPECT_EQ(BC_MUST(f.server.key_window()), parent);
    ASSERT_TRUE(f.server.make_key_and_order_front(other));
    ASSERT_TRUE(f.server.order_front(parent));
    EXPECT_EQ(BC_MUST(f.server.key_window()), other);

    // Pins the whole text form, so a new or changed field has to be carried over here. Windows are
    // listed front to back, hence 3, 2, 1, 4, while key=4 shows that the key window need not be
    // the front one. Window 1 lists its children in the order added, the reverse of how they
    // stack.
    EXPECT_EQ(f.server.snapshot(),
              "screen 0 frame=(0,0,1440,900) scale=2\n"
              "screen 1 frame=(1440,0,1920,1080) scale=1\n"
              "space 1 desktop active\n"
              "app active=1 presentation=0x0 key=4 frontmost=self\n"
              "window 3 app=self level=0 frame=(220,170,50,50) style=0xf ordered=1 minimized=0 transition=0 "
              "space=1 parent=1 children=[] collection=0x0 opaque=1 background=#ffffffff shadow=1 animation=0 "
              "ignores_mouse=0 content=view\n"
              "window 2 app=self level=0 frame=(210,160,50,50) style=0xf ordered=1 minimized=0 transition=0 "
              "space=1 parent=1 children=[] collection=0x0 opaque=1 background=#ffffffff shadow=1 animation=0 "
              "ignores_mouse=0 content=view\n"
              "window 1 app=self level=0 frame=(200,150,400,300) style=0xf ordered=1 minimized=0 transition=0 "
              "space=1 parent=- children=[2,3] collection=0x0 opaque=1 background=#ffffffff shadow=1 "
              "animation=0 ignores_mouse=0 content=view\n"
              "window 4 app=self level=0 frame=(600,100,100,100) style=0xf ordered=1 minimized=0 transition=0 "
              "space=1 parent=- children=[] collection=0x0 opaque=1 background=#ffffffff shadow=1 animation=0 "
              "ignores_mouse=0 content=view\n");
}

TEST(WindowServer, LevelsStackAboveEachOtherAndHiddenParentsHideTheirChildren) {
    Fixture f;
    // Level 3 against the default 0 of the other two windows.
    const WindowId floating = f.make({0, 0, 10, 10}, 3);
    const WindowId normal = f.make();
    const WindowId child = f.make();
    ASSERT_TRUE(f.server.order_front(normal));
    ASSERT_TRUE(f.server.order_front(floating));
    ASSERT_TRUE(f.server.add_child_window(normal, child));
    // The normal window is ordered front last and still ends up below the floating one: ordering
    // front works within a level, and the child follows its parent there.
    ASSERT_TRUE(f.server.order_front(normal));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{floating, child, normal}));
    // Only the parent is ordered out, yet the child leaves the list with it.
    ASSERT_TRUE(f.server.order_out(normal));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{floating}));
}

TEST(WindowServer, OrderFrontWhileInactiveStaysBehindTheActiveApplicationButRegardlessDoesNot) {
    Fixture f;
    ASSERT_TRUE(f.server.add_application("Mail"));
    WindowSpec spec;
    spec.application = "Mail";
    // Created first, so this is window 1 and the fixture's own windows are 2 and 3.
    const WindowId theirs = BC_MUST(f.server.create_window(spec));
    const WindowId a = f.make();
    const WindowId b = f.make();
    ASSERT_TRUE(f.server.make_key_and_order_front(a));
    ASSERT_TRUE(f.server.order_front(b));
    ASSERT_TRUE(f.server.order_front(theirs));
    ASSERT_TRUE(f.server.user_activate_application("Mail"));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{theirs, b, a}));
    EXPECT_FALSE(BC_MUST(f.server.is_active()));

    // With Mail active, a rises above b, its own application's other window, but stays behind
    // Mail's.
    ASSERT_TRUE(f.server.order_front(a));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{theirs, a, b}));
    // The regardless form passes the active application's window too, but as the next checks show
    // it neither activates this application nor gives it a key window.
    ASSERT_TRUE(f.server.order_front_regardless(b));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{b, theirs, a}));
    EXPECT_FALSE(BC_MUST(f.server.is_active()));
    EXPECT_EQ(BC_MUST(f.server.key_window()), std::nullopt);
}

TEST(WindowServer, KeyStatusFollowsActivationWithNotifications) {
    Fixture f;
    ASSERT_TRUE(f.server.add_application("Mail"));
    const WindowId a = f.make();
    const WindowId b = f.make();
    f.watch_all();
    // One call with the posts it should cause and the key window it should leave behind.
    struct Step {
        const char* what;
        std::function<Result<void>()> act;
        std::vector<std::string> posts;
        std::optional<WindowId> key;
    };
    // The steps share one server, so each starts from the state the one before left and their
    // order matters. When key moves, the old window resigns before the new one becomes key. Asking
    // for key while inactive posts nothing but is remembered: on reactivation a becomes key,
    // although b held it last.
    const std::vector<Step> steps = {
        {"key a", [&] { return f.server.make_key_and_order_front(a); }, {"WindowDidBecomeKey 1"}, a},
        {"key b",
         [&] { return f.server.make_key_and_order_front(b); },
         {"WindowDidResignKey 1", "WindowDidBecomeKey 2"},
         b},
        {"other app",
         [&] { return f.server.user_activate_application("Mail"); },
         {"WindowDidResignKey 2", "ApplicationDidResignActive"},
         std::nullopt},
        {"key a while inactive", [&] { return f.server.make_key_and_order_front(a); }, {}, std::nullopt},
        {"reactivate", [&] { return f.server.activate(); }, {"ApplicationDidBecomeActive", "WindowDidBecomeKey 1"}, a},
        {"activate again", [&] { return f.server.activate(); }, {}, a},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Clearing here limits each comparison to the posts of a single step.
        f.posted.clear();
        ASSERT_TRUE(s.act());
        EXPECT_EQ(f.posted, s.posts);
        EXPECT_EQ(BC_MUST(f.server.key_window()), s.key);
    }
}

TEST(WindowServer, ObserversSeeOnlyTheirObject) {
    Fixture f;
    const WindowId a = f.make();
    const WindowId b = f.make();
    // Both windows become key below and post the same name, so only the object filter keeps
    // "WindowDidBecomeKey 1" out of the list.
    f.watch(notification::kWindowDidBecomeKey, b);
    ASSERT_TRUE(f.server.make_key_and_order_front(a));
    ASSERT_TRUE(f.server.make_key_and_order_front(b));
    EXPECT_EQ(f.posted, (std::vector<std::string>{"WindowDidBecomeKey 2"}));
}

TEST(WindowServer, AChildWindowThatWouldCloseACycleIsRefused) {
    Fixture f;
    const WindowId a = f.make();
    const WindowId b = f.make();
    const WindowId c = f.make();
    ASSERT_TRUE(f.server.add_child_window(a, b));
    ASSERT_TRUE(f.server.add_child_window(b, c));
    // With the chain 1, 2, 3 in place, window 1 is offered to its grandchild, its child and
    // itself, so the check has to follow the whole line of ancestors and not just the direct
    // parent. The last case shows that an unknown id gets its own error.
    const std::vector<std::tuple<WindowId, WindowId, std::string>> cases = {
        {c, a, "window 1 cannot become a child of window 3: that would close a cycle"},
        {b, a, "window 1 cannot become a child of window 2: that would close a cycle"},
        {a, a, "window 1 cannot become a child of window 1: that would close a cycle"},
        {a, 9, "no window 9"},
    };
    for (const auto& [parent, child, text] : cases) {
        SCOPED_TRACE(text);
        auto r = f.server.add_child_window(parent, child);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), text);
    }
    // A refused call must leave both ends of the link as they were.
    EXPECT_EQ(BC_MUST(f.server.window(a)).parent, std::nullopt);
    EXPECT_EQ(BC_MUST(f.server.window(c)).children, std::vector<WindowId>{});
}

TEST(WindowServer, FullScreenCompletesAfterTheTransitionTimeAndTakesAuxiliaryChildren) {
    Fixture f;
    f.run_at_once = false;
    // The x of 1500 puts the window on the second screen, which starts at 1440, so the test can
    // tell that full screen uses the window's own screen and not the first.
    const WindowId main = f.make({1500, 100, 400, 300});
    const WindowId aux = f.make({1510, 110, 50, 50});
    const WindowId plain = f.make({1520, 120, 50, 50});
    // This flag is the one difference that matters between the two children: it lets aux follow
    // its parent into the full-screen Space.
    ASSERT_TRUE(f.server.set_collection_behavior(aux, collection::kFullScreenAuxiliary));
    ASSERT_TRUE(f.server.make_key_and_order_front(main));
    ASSERT_TRUE(f.server.add_child_window(main, aux));
    ASSERT_TRUE(f.server.add_child_window(main, plain));
    f.watch_all();

    ASSERT_TRUE(f.server.user_green_button(main));
    // The default transition lasts 500 ms, so one millisecond short of that nothing has been
    // dispatched.
    f.clock->advance(499ms);
    EXPECT_TRUE(f.queue.empty());
    f.clock->advance(1ms);
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_TRUE(f.posted.empty()) << "the work waits for the main thread's queue";
    // Plays the part of the main loop taking the task; the window changes and the notification is
    // posted only now.
    f.queue.front()();
    f.queue.clear();
    EXPECT_EQ(f.posted, (std::vector<std::string>{"WindowDidEnterFullScreen 1"}));

    const WindowInfo info = BC_MUST(f.server.window(main));
    EXPECT_EQ(info.spec.frame, (Rect{1440, 0, 1920, 1080}));
    EXPECT_EQ(info.spec.style_mask & style::kFullScreen, style::kFullScreen);
    // The desktop is Space 1; entering full screen added Space 2 and switched to it.
    EXPECT_EQ(BC_MUST(f.server.active_space()), 2u);
    EXPECT_TRUE(BC_MUST(f.server.is_on_active_space(aux)));
    EXPECT_FALSE(BC_MUST(f.server.is_on_active_space(plain)));
    // The parent moved by (-60,-100), which takes aux from (1510,110) to (1450,10), so the point
    // lies inside both aux and its parent and the child in front wins.
    EXPECT_EQ(f.server.window_at(1470, 30).value(), aux) << "the plain child is not on this Space";

    f.posted.clear();
    // From here the work runs inside advance, so the queue needs no draining.
    f.run_at_once = true;
    ASSERT_TRUE(f.server.toggle_full_screen(main));
    ASSERT_TRUE(f.server.toggle_full_screen(main));  // ignored mid-transition
    f.clock->advance(500ms);
    EXPECT_EQ(f.posted, (std::vector<std::string>{"WindowDidExitFullScreen 1"}));
    // Leaving gives back the frame the window had before it entered, not one derived from the
    // screen.
    EXPECT_EQ(BC_MUST(f.server.window(main)).spec.frame, (Rect{1500, 100, 400, 300}));
    EXPECT_EQ(BC_MUST(f.server.active_space()), 1u);
    EXPECT_TRUE(BC_MUST(f.server.is_on_active_space(plain)));
}

// In both modes the toggle call itself succeeds and no notification follows. They differ in what
// is left behind: a refused transition is over at once, a stalled one stays in progress.
TEST(WindowServer, TransitionsCanBeRefusedOrStalled) {
    for (auto mode : {TransitionMode::refuse, TransitionMode::stall}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Fixture f;
        const WindowId w = f.make();
        ASSERT_TRUE(f.server.order_front(w));
        f.watch_all();
        ASSERT_TRUE(f.server.set_transition_mode(mode));
        ASSERT_TRUE(f.server.toggle_full_screen(w));
        // An hour is far past the 500 ms default, so a transition that were merely slow would have
        // finished.
        f.clock->advance(1h);
        EXPECT_TRUE(f.posted.empty());
        const WindowInfo info = BC_MUST(f.server.window(w));
        EXPECT_EQ(info.spec.style_mask & style::kFullScreen, 0u);
        EXPECT_EQ(info.in_transition, mode == TransitionMode::stall);
        EXPECT_EQ(BC_MUST(f.server.active_space()), 1u);
    }
}

// Creation skips the transition: the window starts in a new Space with the first screen's frame,
// and nothing is posted.
TEST(WindowServer, AWindowCreatedInFullScreenIsInFullScreenAtOnce) {
    Fixture f;
    f.watch_all();
    WindowSpec spec;
    // Adds the bit to the default style and keeps the rest of the mask.
    spec.style_mask |= style::kFullScreen;
    const WindowId w = BC_MUST(f.server.create_window(spec));
    const WindowInfo info = BC_MUST(f.server.window(w));
    EXPECT_FALSE(info.in_transition);
    EXPECT_EQ(info.space, 2u);
    EXPECT_EQ(info.spec.frame, (Rect{0, 0, 1440, 900}));
    EXPECT_TRUE(f.posted.empty());
    // Leaving it is an ordinary transition back to the frame it was made with.
    ASSERT_TRUE(f.server.toggle_full_screen(w));
    f.clock->advance(500ms);
    EXPECT_EQ(f.posted, (std::vector<std::string>{"WindowDidExitFullScreen 1"}));
    // The spec's frame was not set above, so this is the default frame of a WindowSpec, kept while
    // the window filled the screen.
    EXPECT_EQ(BC_MUST(f.server.window(w)).spec.frame, (Rect{0, 0, 800, 600}));
}

TEST(WindowServer, MiniaturizeOnlyActsOnAMiniaturizableWindowOnScreen) {
    struct Case {
        const char* what;
        std::uint64_t style;
        bool shown;
        std::vector<std::string> posts;
    };
    const std::vector<Case> cases = {
        {"miniaturizable on screen",
         style::kTitled | style::kMiniaturizable,
         true,
         {"WindowDidResignKey 1", "WindowDidMiniaturize 1"}},
        {"not miniaturizable", style::kTitled, true, {}},
        {"off screen", style::kTitled | style::kMiniaturizable, false, {}},
    };
    // A fresh server for each case, so the window is number 1 every time, as the expected posts
    // assume.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        WindowSpec spec;
        spec.style_mask = c.style;
        const WindowId w = BC_MUST(f.server.create_window(spec));
        if (c.shown) {
            ASSERT_TRUE(f.server.make_key_and_order_front(w));
        }
        // Observers are added after the window is shown, which keeps its becoming key out of the
        // list.
        f.watch_all();
        // The call succeeds even where it does nothing, so the posts and the minimized flag are
        // what tell the cases apart.
        ASSERT_TRUE(f.server.user_minimize_from_dock(w));
        EXPECT_EQ(f.posted, c.posts);
        EXPECT_EQ(BC_MUST(f.server.window(w)).minimized, !c.posts.empty());
    }
}

TEST(WindowServer, RestoringFromTheDockActivatesAndMakesKey) {
    Fixture f;
    ASSERT_TRUE(f.server.add_application("Mail"));
    const WindowId w = f.make();
    ASSERT_TRUE(f.server.make_key_and_order_front(w));
    ASSERT_TRUE(f.server.miniaturize(w));
    // A miniaturized window is not counted among the ordered ones.
    EXPECT_EQ(f.order(), std::vector<WindowId>{});
    // Makes this application inactive, so that restoring the window also has to activate it.
    ASSERT_TRUE(f.server.user_activate_application("Mail"));
    f.watch_all();
    ASSERT_TRUE(f.server.user_restore_from_dock(w));
    // The order is part of the check: the application becomes active, the window comes back, and
    // only then does it become key.
    EXPECT_EQ(f.posted, (std::vector<std::string>{"ApplicationDidBecomeActive", "WindowDidDeminiaturize 1",
                                                  "WindowDidBecomeKey 1"}));
    EXPECT_EQ(f.order(), std::vector<WindowId>{w});
}

TEST(WindowServer, HitTestingSkipsWindowsThatIgnoreTheMouse) {
    Fixture f;
    ASSERT_TRUE(f.server.add_application("Mail"));
    WindowSpec spec;
    spec.application = "Mail";
    spec.frame = {450, 0, 600, 800};
    const WindowId theirs = BC_MUST(f.server.create_window(spec));
    const WindowId back = f.make({100, 100, 400, 300});
    const WindowId overlay = f.make({100, 100, 400, 300});
    ASSERT_TRUE(f.server.order_front(theirs));
    ASSERT_TRUE(f.server.make_key_and_order_front(back));
    ASSERT_TRUE(f.server.order_front(overlay));
    // The overlay has the same frame as back and lies above it, so without this flag it would take
    // each hit meant for back.
    ASSERT_TRUE(f.server.set_ignores_mouse(overlay, true));
    // Frames include their left and top edges but not the right and bottom ones. The back window
    // spans x 100 to 500, so 499.5 still hits it while 500 falls through to the window behind,
    // which spans 450 to 1050. At (460,50) the point is above back's top edge, and 1200 is past
    // both windows.
    const std::vector<std::tuple<double, double, std::optional<WindowId>>> cases = {
        {150, 150, back}, {499.5, 399.5, back}, {500, 150, theirs}, {460, 50, theirs}, {1200, 50, std::nullopt}};
    for (const auto& [x, y, hit] : cases) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        EXPECT_EQ(BC_MUST(f.server.window_at(x, y)), hit);
    }
    // A click on another application's window hands it activation.
    EXPECT_EQ(BC_MUST(f.server.user_click(460, 50)), theirs);
    EXPECT_FALSE(BC_MUST(f.server.is_active()));
    EXPECT_EQ(f.order().front(), theirs);
    // The click goes through the overlay to back, activates this application and raises back to
    // the front. The overlay also moves ahead of Mail's window, so activation lifts the
    // application's other windows as well.
    EXPECT_EQ(BC_MUST(f.server.user_click(150, 150)), back);
    EXPECT_TRUE(BC_MUST(f.server.is_active()));
    EXPECT_EQ(f.order(), (std::vector<WindowId>{back, overlay, theirs}));
}

TEST(WindowServer, ALayerBackedContentViewKeepsItsLookAndTextFields) {
    Fixture f;
    const WindowId id = f.make({10, 20, 80, 26});
    TextField field{"Hi \"you\"", Font{FontFace{"DejaVu Sans", "Book", {}}, 14}, Color{0.4, 0.4, 0.4, 1},
                    Rect{10, 4, 0, 0}};
    // The text has 8 code points, quotes and space included: 14 * 8 * 3 / 5 is 67.2, rounded up to
    // 68, and one line is 17.5 high, rounded up to 18.
    field.size_to_fit();
    ContentView view;
    view.wants_layer = true;
    view.corner_radius = 13;
    view.masks_to_bounds = true;
    view.layer_background = Color{1, 1, 1, 1};
    view.shadow_opacity = 0.15f;
    view.shadow_radius = 4;
    view.subviews.push_back(field);
    ASSERT_TRUE(f.server.set_content_view(id, view));
    ASSERT_TRUE(f.server.order_front_regardless(id));

    const ContentView stored = BC_MUST(f.server.window(id)).spec.content;
    ASSERT_EQ(stored.subviews.size(), 1u);
    EXPECT_EQ(stored.subviews[0].text, "Hi \"you\"");
    EXPECT_EQ(stored.subviews[0].frame, (Rect{10, 4, 68, 18}));
    EXPECT_EQ(stored.layer_background, (Color{1, 1, 1, 1}));
    EXPECT_EQ(stored.shadow_opacity, 0.15f);
    // In the text form quotes inside the field's text are escaped, and colour parts become bytes:
    // 0.4 * 255 is 102, written as 66.
    const std::string snapshot = f.server.snapshot();
    EXPECT_NE(snapshot.find(" content=view layer radius=13 masks fill=#ffffffff layer_shadow=0.15/4 "
                            "text_field(\"Hi \\\"you\\\"\" font=\"DejaVu Sans\"@14 colour=#666666ff "
                            "frame=(10,4,68,18))\n"),
              std::string::npos)
        << snapshot;
}

TEST(WindowServer, CallsFromAnotherThreadWhileRunningAreRefusedAndRecorded) {
    Fixture f;
    const WindowId w = f.make();
    f.server.set_journal_enabled(true);
    // Makes one call from a new thread and returns its result. The join comes before r and
    // snapshot are read, so the two threads do not touch them at the same time.
    auto from_other_thread = [&] {
        Result<void> r;
        std::string snapshot;
        std::thread t([&] {
            r = f.server.order_front(w);
            snapshot = f.server.snapshot();  // any thread
        });
        t.join();
        EXPECT_FALSE(snapshot.empty());
        return r;
    };
    // Before running, the building thread is the main thread.
    auto before = from_other_thread();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().to_string(), "window server called off the main thread: orderFront:");

    // While running, the running thread is main and the builder is not.
    std::thread runner([&] {
        // Main-thread status moves to whichever thread calls this.
        f.server.begin_running();
        EXPECT_TRUE(f.server.order_front(w));
    });
    runner.join();
    auto r = f.server.order_out(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "window server called off the main thread: orderOut:");
    // Hands main status back to the building thread, so the same call that was just refused now
    // succeeds.
    f.server.end_running();
    EXPECT_TRUE(f.server.order_out(w));

    EXPECT_EQ(f.server.violations(), (std::vector<std::string>{"window server called off the main thread: orderFront:",
                                                               "window server called off the main thread: orderOut:"}));
    const auto journal = f.server.journal();
    // Refused calls are journalled as well, with on_main false. The window was created before the
    // journal was switched on, and the snapshot, begin_running and end_running calls leave no
    // entry, so four remain.
    ASSERT_EQ(journal.size(), 4u);
    std::vector<bool> on_main;
    for (const auto& e : journal) {
        EXPECT_EQ(e.receiver, "window 1");
        on_main.push_back(e.on_main);
    }
    EXPECT_EQ(on_main, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(journal[0].selector, "orderFront:");
    EXPECT_EQ(journal[0].argument, "nil");
}

TEST(WindowServer, TheJournalIsOffByDefaultAndBounded) {
    Fixture f;
    const WindowId w = f.make();
    ASSERT_TRUE(f.server.order_front(w));
    EXPECT_TRUE(f.server.journal().empty());
    // With room for three entries, five calls push out the two oldest and keep the rest in call
    // order.
    f.server.set_journal_enabled(true, 3);
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) {
        ASSERT_TRUE(f.server.set_frame(w, {x, 0, 10, 10}));
    }
    std::vector<std::string> args;
    for (const auto& e : f.server.journal()) {
        args.push_back(e.selector + " " + e.argument);
    }
    EXPECT_EQ(args, (std::vector<std::string>{"setFrame:display: (3,0,10,10)", "setFrame:display: (4,0,10,10)",
                                              "setFrame:display: (5,0,10,10)"}));
}

TEST(WindowServer, TimedWorkForAClosedWindowOrAGoneServerDoesNothing) {
    // The queue and the clock are declared outside the block so that they outlive the server and
    // can still hold its work.
    std::vector<runtime::Task> queue;
    auto clock = std::make_shared<runtime::ManualClock>();
    {
        WindowServer server(clock,
                            [&](runtime::Task t) {
                                queue.push_back(std::move(t));
                                return true;
                            },
                            {});
        const WindowId w = BC_MUST(server.create_window({}));
        ASSERT_TRUE(server.toggle_full_screen(w));
        ASSERT_TRUE(server.close(w));
        clock->advance(1s);
        // Closing the window does not cancel its timed work; the task still arrives and has to
        // find out for itself that the window is gone.
        ASSERT_EQ(queue.size(), 1u);
        queue.front()();
        // Had the task gone ahead, a full-screen Space would now be active.
        EXPECT_EQ(BC_MUST(server.active_space()), 1u);
        queue.clear();
        const WindowId v = BC_MUST(server.create_window({}));
        // This second task is left in the queue on purpose, so that it can be called after the
        // server's destructor has run.
        ASSERT_TRUE(server.toggle_full_screen(v));
        clock->advance(1s);
        ASSERT_EQ(queue.size(), 1u);
    }
    queue.front()();  // the server is gone: nothing runs
}

TEST(WindowServer, OnARealClockTimedWorkArrivesThroughTheOwnersDispatch) {
    // The dispatch function can be called from a thread other than the test's, so the queue is
    // touched only under this mutex. All three are declared before the server and so are destroyed
    // after it.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<runtime::Task> queue;
    WindowServer server(runtime::real_clock(),
                        [&](runtime::Task t) {
                            std::lock_guard lock(mutex);
                            queue.push_back(std::move(t));
                            cv.notify_all();
                            return true;
                        },
                        {});
    const WindowId w = BC_MUST(server.create_window({}));
    ASSERT_TRUE(server.set_transition_time(1ms));
    ASSERT_TRUE(server.toggle_full_screen(w));
    runtime::Task work;
    {
        std::unique_lock lock(mutex);
        // The 30 seconds are only an upper limit for a slow machine. The predicate covers spurious
        // wakeups and a task that arrived before the wait began.
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !queue.empty(); }));
        // The task is moved out and run after the lock is released; run under it, a further
        // dispatch from the same thread would block on the mutex.
        work = std::move(queue.front());
    }
    // The time is up and the task has been delivered, but the window stays in transition until the
    // owner runs it.
    EXPECT_TRUE(BC_MUST(server.window(w)).in_transition);
    work();  // here, on the main thread
    EXPECT_EQ(BC_MUST(server.window(w)).spec.style_mask & style::kFullScreen, style::kFullScreen);
}

TEST(WindowServer, AZeroTransitionWithADispatchThatRunsAtOnceFinishesInTheCall) {
    Fixture f;
    const WindowId w = f.make();
    f.watch_all();
    // With no time to wait and a dispatch that runs in place, the post is there when
    // toggle_full_screen returns, without advancing the clock.
    ASSERT_TRUE(f.server.set_transition_time(runtime::Duration::zero()));
    ASSERT_TRUE(f.server.toggle_full_screen(w));
    EXPECT_EQ(f.posted, (std::vector<std::string>{"WindowDidEnterFullScreen 1"}));
}

TEST(WindowServer, FramesOutOfRangeAreRefused) {
    Fixture f;
    const WindowId w = f.make();
    const double nan = std::nan("");
    // Covers a value that is not a number, a negative size and one that is too large. The last is
    // printed in full digits, not as 1e+09.
    const std::vector<std::pair<Rect, std::string>> cases = {
        {{nan, 0, 10, 10}, "frame (nan,0,10,10) is out of range"},
        {{0, 0, -1, 10}, "frame (0,0,-1,10) is out of range"},
        {{0, 0, 10, 1e9}, "frame (0,0,10,1000000000) is out of range"},
    };
    for (const auto& [frame, text] : cases) {
        SCOPED_TRACE(text);
        auto r = f.server.set_frame(w, frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), text);
        // Creation applies the same limits with the same text, so a bad frame cannot come in by
        // that way either.
        WindowSpec spec;
        spec.frame = frame;
        auto c = f.server.create_window(spec);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().to_string(), text);
    }
    // The refused calls left the window's earlier frame untouched.
    EXPECT_EQ(BC_MUST(f.server.window(w)).spec.frame, (Rect{100, 100, 400, 300}));
}

TEST(WindowServer, SwitchingToAnUnknownSpaceIsRefused) {
    Fixture f;
    // Only the desktop, Space 1, exists on a new server.
    auto r = f.server.user_switch_space(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "no Space 7");
}

}  // namespace
}  // namespace bc::platform::windowing
