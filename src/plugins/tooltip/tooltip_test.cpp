/*
 * Tests the tooltip commands end to end: arguments go in through the shell's invoke path, and the
 * results are read from the server's windows, the tooltip table and the captured log. Helpers
 * build an application with two screens and two windows, and server state is read on its main
 * thread. That read doubles as a barrier, because it runs behind tasks already posted there. Time
 * is a manual clock, so the timeout tests block the main thread with a gate and advance the clock
 * themselves. The font tests work on the table directly, with files laid out in a temp folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "util/failure.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/tooltip/commands.hpp"
#include "plugins/tooltip/native.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::tooltip {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace ws = platform::windowing;
using namespace std::chrono_literals;
using Kind = shell::InvokeOutcome::Kind;
using shell::testing::RunningApp;

constexpr std::string_view tooltip_test_log_target = "brindlecourt_lib::plugins::tooltip::native";

// A temp folder for HOME and XDG_CONFIG_HOME (nothing here may touch the
// user's files) and for the fake executables of the font lookup.
class TooltipTestFolder {
public:
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and the path is
    // taken from that string only after the call.
    TooltipTestFolder() {
        std::string pattern = (fs::temp_directory_path() / "bc-tooltip-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_path = pattern;
        ::setenv("HOME", m_path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_path / "config").c_str(), 1);
    }
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    ~TooltipTestFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The window settings that placement depends on. Decorations count because a title bar makes the
// outer frame 28 points higher than the content: 600 becomes 628 for "main".
struct TooltipTestWindow {
    std::string label;
    shell::Position position;
    shell::Size size;
    bool decorations = true;
};

// A real shell application with the dispatcher, on a ManualClock, whose
// loop runs on a thread of its own; commands go in through the shell's
// invoke path as a web view's would. The journal starts off: a test switches
// it on for the messages it looks at.
shell::testing::RunningAppOptions tooltip_test_options(std::vector<ws::Screen> screens,
                                                       std::vector<TooltipTestWindow> windows,
                                                       const fs::path& executable) {
    shell::testing::RunningAppOptions options;
    options.screens = std::move(screens);
    for (const auto& w : windows) {
        shell::WindowConfig config;
        config.label = w.label;
        config.position = w.position;
        config.size = w.size;
        config.decorations = w.decorations;
        // Only "main" takes the focus, so the tests can expect it to be the key window before a
        // tooltip appears.
        config.focus = w.label == "main";
        options.windows.push_back(config);
    }
    options.journal = false;
    // The path is captured by value because the options, and this function in them, outlive the
    // reference passed in.
    options.configure = [executable](shell::Builder& builder) {
        dispatch::install(builder);
        // The table is built here with the test's own path, so the font lookup starts from the
        // temp folder and not from the test binary's folder.
        native::install(builder, std::make_shared<native::Tooltips>(executable));
    };
    return options;
}

// Gives access to the ids and the live count, which the commands' answers alone do not show.
native::Tooltips& tooltip_test_table(const RunningApp& app) { return native::tooltips_of(app.app()); }

// The primary screen (scale 2) and a second one to its right (scale 1).
std::vector<ws::Screen> tooltip_test_screens(double primary_scale = 2, double second_scale = 1) {
    // A scale of 0 is allowed on purpose: window_bounds then returns nothing, and the tests reach
    // the fallback to the screen's area.
    return {ws::Screen{ws::Rect{0, 0, 1440, 900}, primary_scale},
            ws::Screen{ws::Rect{1440, 0, 1920, 1080}, second_scale}};
}

// "main" at (100, 50), 800 by 600 with a title bar: its outer frame is
// (100, 50) to (900, 678). "files" on the second screen, no title bar:
// (1600, 0) to (2000, 300).
std::vector<TooltipTestWindow> tooltip_test_windows() {
    return {{"main", {100, 50}, {800, 600}, true}, {"files", {1600, 0}, {400, 300}, false}};
}

Json tooltip_test_create(int x, int y, std::string text, std::optional<std::string> position = std::nullopt) {
    Json payload{{"x", x}, {"y", y}, {"text", std::move(text)}};
    // Without a position the key is left out altogether; an explicit null is a different payload
    // and has a case of its own in the placement table.
    if (position) payload["position"] = *position;
    return payload;
}

Json tooltip_test_id(std::int32_t id) { return Json{{"id", id}}; }

Json tooltip_test_error(std::int32_t code, std::string message) {
    return Json{{"code", code}, {"message", std::move(message)}};
}

// The server windows at the tooltip level, front to back.
std::vector<ws::WindowInfo> tooltip_test_tooltip_windows(const RunningApp& app) {
    // Runs on the main thread and waits for the result. The timeout tests rely on this: work
    // posted earlier has finished when the list comes back.
    return app.on_main([&] {
        std::vector<ws::WindowInfo> out;
        for (auto id : BC_MUST(app.server().ordered_windows())) {
            auto info = BC_MUST(app.server().window(id));
            // The level is what tells tooltips from the application's own windows and from those
            // of other applications.
            if (info.spec.level == native::tooltip_level) out.push_back(info);
        }
        return out;
    });
}

// The folder is a member, so HOME already points into it when a test body starts its application,
// and it is removed only after that application is gone.
class TooltipTest : public ::testing::Test {
protected:
    // No font file next to this "executable": the system font is used.
    fs::path decoy() const { return m_folder.path() / "bin" / "brindlecourt"; }

    TooltipTestFolder m_folder;
};

TEST_F(TooltipTest, TheWindowIsABareClickThroughPillAboveEverythingShownWithoutActivation) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    // Kept for the end of the test, where the key window must still be this one.
    const auto main_window = app.on_main([&] { return BC_MUST(app.app().window("main")->native_handle()).window; });
    ASSERT_TRUE(main_window);
    ASSERT_EQ(app.on_main([&] { return BC_MUST(app.server().key_window()); }), main_window);
    // Another application is frontmost: a tooltip still goes above it, and
    // this application stays inactive.
    app.on_main([&] {
        EXPECT_TRUE(app.server().add_application("Mail"));
        ws::WindowSpec theirs;
        theirs.application = "Mail";
        theirs.frame = {0, 0, 1440, 900};
        const auto id = BC_MUST(app.server().create_window(theirs));
        EXPECT_TRUE(app.server().order_front(id));
        EXPECT_TRUE(app.server().user_activate_application("Mail"));
        // Switched on last, so the journal begins with the tooltip's creation and not with the
        // order_front and activation calls made just above.
        app.server().set_journal_enabled(true);
        return 0;
    });

    const auto created = app.invoke("create_tooltip", tooltip_test_create(300, 200, "Hello"));
    ASSERT_EQ(created.kind, Kind::Resolved) << json::dump(created.value);
    EXPECT_EQ(json::dump(created.value), R"({"id":1})");

    const auto windows = tooltip_test_tooltip_windows(app);
    ASSERT_EQ(windows.size(), 1u);
    const ws::WindowInfo& tip = windows[0];
    EXPECT_EQ(tooltip_test_table(app).window_of(1), tip.id);
    // "Hello": 5 code points of 0.6 em and one line of 1.25 em at 14 points.
    EXPECT_EQ(tip.spec.frame, (ws::Rect{300, 900 - 200 - 26, 62, 26}));
    EXPECT_EQ(tip.spec.style_mask, 0u);
    EXPECT_TRUE(tip.spec.ignores_mouse);
    EXPECT_TRUE(tip.spec.has_shadow);
    EXPECT_FALSE(tip.spec.opaque);
    EXPECT_EQ(tip.spec.background, (ws::Color{0, 0, 0, 0}));
    EXPECT_FALSE(tip.parent);
    const ws::ContentView& view = tip.spec.content;
    EXPECT_TRUE(view.wants_layer);
    // Half of the height of 26, which rounds the ends completely and gives the pill its shape.
    EXPECT_EQ(view.corner_radius, 13);
    EXPECT_TRUE(view.masks_to_bounds);
    EXPECT_EQ(view.layer_background, (ws::Color{1, 1, 1, 1}));
    EXPECT_EQ(view.shadow_opacity, 0.15f);
    EXPECT_EQ(view.shadow_radius, 4);
    ASSERT_EQ(view.subviews.size(), 1u);
    EXPECT_EQ(view.subviews[0].text, "Hello");
    EXPECT_EQ(view.subviews[0].font.face.family, ws::system_font_family);
    EXPECT_EQ(view.subviews[0].font.size, 14);
    EXPECT_EQ(view.subviews[0].colour, (ws::Color{0.4, 0.4, 0.4, 1}));
    // The label is 5 * 0.6 * 14 = 42 wide and 1.25 * 14 = 17.5, rounded up to 18, high. Insets of
    // 10 and 4 on each side make the window 62 by 26.
    EXPECT_EQ(view.subviews[0].frame, (ws::Rect{10, 4, 42, 18}));

    app.on_main([&] {
        // Frontmost of everything, yet clicks at its centre reach the window below.
        EXPECT_EQ(BC_MUST(app.server().ordered_windows()).front(), tip.id);
        // The tooltip's centre in server coordinates: 300 + 31 = 331 across and 674 + 13 = 687 up.
        EXPECT_NE(BC_MUST(app.server().window_at(331, 687)), std::optional<ws::WindowId>(tip.id));
        EXPECT_FALSE(BC_MUST(app.server().is_active()));
        return 0;
    });
    std::vector<std::string> selectors;
    for (const auto& entry : app.server().journal()) {
        selectors.push_back(entry.selector);
        EXPECT_TRUE(entry.on_main) << entry.selector;
    }
    // Each of these could activate the application, make the tooltip key, or depend on the
    // application being active. The tooltip must come to the front by orderFrontRegardless alone,
    // which works while another application is active.
    for (const char* refused : {"activateIgnoringOtherApps:", "makeKeyAndOrderFront:", "orderFront:"}) {
        EXPECT_EQ(std::count(selectors.begin(), selectors.end(), refused), 0) << refused;
    }
    EXPECT_EQ(std::count(selectors.begin(), selectors.end(), "orderFrontRegardless"), 1);

    // A click there goes through to the other application's window.
    app.on_main([&] {
        // The hit test above only asks; this performs the click, to show that it lands in a window
        // other than the tooltip.
        auto hit = BC_MUST(app.server().user_click(331, 687));
        EXPECT_TRUE(hit);
        EXPECT_NE(*hit, tip.id);
        // Back in this application, the key window is the one it was.
        EXPECT_TRUE(app.server().user_activate_application(""));
        EXPECT_EQ(BC_MUST(app.server().key_window()), main_window);
        return 0;
    });
}

// Checks the whole path from arguments to server frame, including the choice of area: the parent's
// outer frame when it is known, otherwise the size of the parent's screen.
TEST_F(TooltipTest, PlacementFollowsThePartsTableWithTheParentsBoundsOrTheScreen) {
    struct Case {
        const char* name;
        double primary_scale, second_scale;
        const char* webview;
        Json payload;
        ws::Rect frame;  // server frame: y from the primary screen's bottom
    };
    // For "main" the limits are 895 across and 673 down. An anchor at x 880 moves to 895 - 62 =
    // 833. At y 660 the tooltip would end at 686, so it flips to 660 - 36 = 624, which is 900 -
    // 624 - 26 = 250 from the bottom. At y 52 the top position gives 26, pushed down to 50 + 5 =
    // 55, or 819 from the bottom.
    const Case cases[] = {
        {"cursor inside the parent", 2, 1, "main", tooltip_test_create(300, 200, "Hello"), {300, 674, 62, 26}},
        {"null position is cursor",
         2,
         1,
         "main",
         Json{{"x", 300}, {"y", 200}, {"text", "Hello"}, {"position", nullptr}},
         {300, 674, 62, 26}},
        {"right edge of the parent", 2, 1, "main", tooltip_test_create(880, 200, "Hello"), {833, 674, 62, 26}},
        {"cursor flips above near the parent's bottom",
         2,
         1,
         "main",
         tooltip_test_create(300, 660, "Hello"),
         {300, 250, 62, 26}},
        {"top near the parent's top is pushed down",
         2,
         1,
         "main",
         tooltip_test_create(300, 52, "Hello", "top"),
         {269, 819, 62, 26}},
        {"bottom", 2, 1, "main", tooltip_test_create(300, 200, "Hello", "bottom"), {269, 674, 62, 26}},
        {"left", 2, 1, "main", tooltip_test_create(300, 200, "Hello", "left"), {238, 687, 62, 26}},
        {"right", 2, 1, "main", tooltip_test_create(300, 200, "Hello", "right"), {300, 687, 62, 26}},
        {"a parent on the second screen keeps the primary's height",
         2,
         1,
         "files",
         tooltip_test_create(1700, 100, "Hello"),
         {1700, 774, 62, 26}},
        {"no bounds at scale 0: the screen is the area",
         0,
         1,
         "main",
         tooltip_test_create(880, 200, "Hello"),
         {880, 674, 62, 26}},
        {"no bounds at scale 0: the screen's corner",
         0,
         1,
         "main",
         tooltip_test_create(1420, 890, "Hello"),
         {1373, 20, 62, 26}},
        {"no bounds on the second screen: its size from the origin",
         1,
         0,
         "files",
         tooltip_test_create(1500, 1000, "Hello"),
         {1500, -126, 62, 26}},
    };
    // In the last case the 1920 by 1080 screen leaves (1500, 1000) alone, whereas the primary's
    // size would have moved it. The conversion still uses the primary's height: 900 - 1000 - 26 =
    // -126, a frame below the primary screen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application per case, because the scales are fixed at the start and exactly one
        // tooltip window is expected afterwards.
        RunningApp app(tooltip_test_options(tooltip_test_screens(c.primary_scale, c.second_scale),
                                            tooltip_test_windows(), decoy()));
        const auto created = app.invoke("create_tooltip", c.payload, c.webview);
        ASSERT_EQ(created.kind, Kind::Resolved) << json::dump(created.value);
        const auto windows = tooltip_test_tooltip_windows(app);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].spec.frame, c.frame);
    }
}

// Ids are not reused right after a delete; a freed id comes back only once the counter has wrapped
// past the largest 32-bit value.
TEST_F(TooltipTest, IdsCountUpAcrossDeletesAndWrapSkippingLiveIds) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    auto create = [&] { return app.invoke("create_tooltip", tooltip_test_create(300, 200, "Hi")).value; };
    auto remove = [&](int id) { return app.invoke("delete_tooltip", Json{{"tooltip", Json{{"id", id}}}}); };

    EXPECT_EQ(create(), tooltip_test_id(1));
    const auto deleted = remove(1);
    EXPECT_EQ(deleted.kind, Kind::Resolved);
    EXPECT_EQ(deleted.value, nullptr);
    EXPECT_EQ(create(), tooltip_test_id(2));

    // Jumps to the last id, so the wrap is reached in one step. The next id is 1, free since its
    // delete, and 2 is then passed over.
    tooltip_test_table(app).set_next_id(2147483647);
    EXPECT_EQ(create(), tooltip_test_id(2147483647));
    EXPECT_EQ(create(), tooltip_test_id(1));
    // 2 is still live.
    EXPECT_EQ(create(), tooltip_test_id(3));
    EXPECT_EQ(tooltip_test_table(app).live_count(), 4u);
    EXPECT_EQ(tooltip_test_tooltip_windows(app).size(), 4u);

    // Twice, and an id never given out: null each time, nothing else changes.
    for (const Json& tooltip : {tooltip_test_id(1), tooltip_test_id(1), tooltip_test_id(999), Json::array({2})}) {
        SCOPED_TRACE(json::dump(tooltip));
        const auto outcome = app.invoke("delete_tooltip", Json{{"tooltip", tooltip}});
        EXPECT_EQ(outcome.kind, Kind::Resolved);
        EXPECT_EQ(outcome.value, nullptr);
    }
    // The first delete of 1 took one entry, and the array [2] was read as a tooltip with id 2 and
    // took another. Left are 2147483647 and 3. Deletes do not move the counter, so it stays at 4.
    EXPECT_EQ(tooltip_test_table(app).live_count(), 2u);
    EXPECT_EQ(tooltip_test_tooltip_windows(app).size(), 2u);
    EXPECT_EQ(tooltip_test_table(app).next_id(), 4);
}

TEST_F(TooltipTest, BadArgumentsGetTheDispatchersTextsAndCreateNothing) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    struct Case {
        const char* command;
        const char* payload;  // JSON text, kept as written
        const char* error;
    };
    const Case cases[] = {
        {"create_tooltip", R"({"y":1,"text":"a"})",
         "invalid args `x` for command `create_tooltip`: command create_tooltip missing required key x"},
        {"create_tooltip", R"({"x":1.5,"y":1,"text":"a"})",
         "invalid args `x` for command `create_tooltip`: invalid type: floating point `1.5`, expected i32"},
        {"create_tooltip", R"({"x":1,"y":1,"text":"a","position":"middle"})",
         "invalid args `position` for command `create_tooltip`: unknown variant `middle`, expected one of `top`, "
         "`bottom`, `left`, `right`, `cursor`"},
        {"create_tooltip", R"({"x":1,"y":1,"text":"a","position":3})",
         "invalid args `position` for command `create_tooltip`: invalid type: integer `3`, expected string or map"},
        {"delete_tooltip", R"({})",
         "invalid args `tooltip` for command `delete_tooltip`: command delete_tooltip missing required key tooltip"},
        {"delete_tooltip", R"({"tooltip":{}})",
         "invalid args `tooltip` for command `delete_tooltip`: missing field `id`"},
        {"delete_tooltip", R"({"tooltip":{"id":1,"id":2}})",
         "invalid args `tooltip` for command `delete_tooltip`: duplicate field `id`"},
        {"delete_tooltip", R"({"tooltip":"1"})",
         "invalid args `tooltip` for command `delete_tooltip`: invalid type: string \"1\", expected struct Tooltip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // An ordinary parse would keep just one of two equal keys, and the duplicate field case
        // could never reach the dispatcher.
        auto payload = json::parse_keep_duplicates(c.payload);
        ASSERT_TRUE(payload);
        const auto outcome = app.invoke(c.command, *payload);
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.error));
    }
    // The cases share one application, so a window or table entry left by any of them would show
    // here.
    EXPECT_EQ(tooltip_test_table(app).live_count(), 0u);
    EXPECT_TRUE(tooltip_test_tooltip_windows(app).empty());

    // A text longer than a hint: 200, and no window.
    const auto long_text = app.invoke("create_tooltip", tooltip_test_create(1, 1, std::string(4097, 'a')));
    EXPECT_EQ(long_text.kind, Kind::Rejected);
    // Failures of the command itself are an object with a code and a message, unlike the plain
    // strings for bad arguments above.
    EXPECT_EQ(long_text.value, tooltip_test_error(200, "Error calculate text"));
    EXPECT_TRUE(tooltip_test_tooltip_windows(app).empty());
}

// When the caller already is the main thread, posting the job and waiting for it would block the
// very thread that has to run it, so it must run in place.
TEST_F(TooltipTest, OnTheMainThreadTheJobRunsInline) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    const auto outcome = app.on_main([&] {
        const auto main_thread = std::this_thread::get_id();
        bool ran_inline = false;
        auto result = commands::run_sync_on_main(
            app.app(),
            [&]() -> native::TooltipResult<Json> {
                ran_inline = std::this_thread::get_id() == main_thread;
                // BC_TRY leaves the lambda with the failure if the creation fails, which is why
                // the lambda states its result type.
                auto made = BC_TRY(native::create_tooltip_inner(app.app(), app.app().window("main"), 300, 200, "Hi",
                                                                types::tooltip::TooltipPosition::Cursor));
                return types::tooltip::write_tooltip(made);
            },
            commands::LateRun::Drop);
        EXPECT_TRUE(ran_inline);
        return result;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, tooltip_test_id(1));
}

// Blocks the main thread until released.
class TooltipTestGate {
public:
    // Returns only once the main thread is inside the task, so a command started afterwards is
    // sure to queue behind it. The task uses this object's mutex, so the gate must outlive it; the
    // tests wait for a later main-thread read after releasing.
    void block(const RunningApp& app) {
        EXPECT_TRUE(app.app().run_on_main([this] {
            std::unique_lock lock(m_mutex);
            m_entered = true;
            m_cv.notify_all();
            // Waiting gives up the mutex, which lets block see m_entered and release set m_open.
            // The predicate covers spurious wakeups and a release that came first.
            m_cv.wait(lock, [this] { return m_open; });
        }));
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_entered; });
    }
    // Must be called before the application is shut down, since its loop cannot go on while the
    // task waits.
    void release() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_open = false;
};

// Moves the clock past the wait's bound until the answer comes (the
// command's wait may begin after any one step).
shell::InvokeOutcome tooltip_test_answer_while_advancing(RunningApp& app, std::future<shell::InvokeOutcome> f) {
    // Each round waits up to 10 ms of real time, so the loop gives up after about 20 seconds. A
    // single advance would not do: one made before the command starts waiting does not count
    // towards its wait.
    for (int i = 0; i < 2000; ++i) {
        if (f.wait_for(10ms) == std::future_status::ready) return f.get();
        app.clock().advance(2001ms);
    }
    // The empty outcome lets the caller go on to its own checks, with the failure already
    // recorded.
    ADD_FAILURE() << "no answer";
    return {};
}

// A creation that was reported as failed must not appear later, because the front end never
// received an id with which to delete it.
TEST_F(TooltipTest, AStuckMainThreadGives206AndTheCreationNeverRunsLate) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    TooltipTestGate gate;
    gate.block(app);
    // start returns a future at once, where invoke would wait here with the gate still closed and
    // nobody moving the clock.
    auto pending = app.start("create_tooltip", tooltip_test_create(300, 200, "Late"));
    const auto outcome = tooltip_test_answer_while_advancing(app, std::move(pending));
    EXPECT_EQ(outcome.kind, Kind::Rejected);
    EXPECT_EQ(outcome.value, tooltip_test_error(206, "Main thread dropped the tooltip task: timed out after 2000 ms"));
    gate.release();
    // Everything posted before this barrier has run by now.
    EXPECT_TRUE(tooltip_test_tooltip_windows(app).empty());
    EXPECT_EQ(tooltip_test_table(app).live_count(), 0u);
    // Still 1: the dropped creation did not even use up an id.
    EXPECT_EQ(tooltip_test_table(app).next_id(), 1);
}

// The opposite rule to creation: the caller gets the same timeout error, but the queued deletion
// is kept, so a tooltip does not stay on screen because the main thread was slow.
TEST_F(TooltipTest, AStuckMainThreadGives206AndTheDeletionStillRuns) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    ASSERT_EQ(app.invoke("create_tooltip", tooltip_test_create(300, 200, "Hi")).value, tooltip_test_id(1));
    TooltipTestGate gate;
    gate.block(app);
    auto pending = app.start("delete_tooltip", Json{{"tooltip", tooltip_test_id(1)}});
    const auto outcome = tooltip_test_answer_while_advancing(app, std::move(pending));
    EXPECT_EQ(outcome.value, tooltip_test_error(206, "Main thread dropped the tooltip task: timed out after 2000 ms"));
    gate.release();
    // This read queues behind the late deletion, so the window and the table entry are checked
    // after it has run.
    EXPECT_TRUE(tooltip_test_tooltip_windows(app).empty());
    EXPECT_EQ(tooltip_test_table(app).live_count(), 0u);
}

TEST_F(TooltipTest, AfterTheLoopEndedTheCommandsGive205) {
    RunningApp app(tooltip_test_options(tooltip_test_screens(), tooltip_test_windows(), decoy()));
    ASSERT_EQ(app.invoke("create_tooltip", tooltip_test_create(300, 200, "Hi")).value, tooltip_test_id(1));
    // From here no task can reach the main thread, and both commands must answer at once with 205
    // instead of waiting for the timeout.
    app.stop();
    const Json ended =
        tooltip_test_error(205, "Failed to dispatch tooltip task to the main thread: the event loop has ended");
    EXPECT_EQ(app.invoke("create_tooltip", tooltip_test_create(300, 200, "Hi")).value, ended);
    EXPECT_EQ(app.invoke("delete_tooltip", Json{{"tooltip", tooltip_test_id(1)}}).value, ended);
    // The refused deletion left the first tooltip's entry as it was, and the refused creation
    // added none.
    EXPECT_EQ(tooltip_test_table(app).live_count(), 1u);
}

// The font lookup, on a font book of its own per case (the server's book
// outlives nothing here).
TEST_F(TooltipTest, TheFontIsLookedForOnceInTheThreePlacesAndTheSystemFontStandsIn) {
    auto logger = std::make_shared<log::testing::CaptureLogger>();
    // The logger is shared by the whole process, so it is replaced for this test and switched off
    // again at its end.
    log::testing::replace_logger(logger, log::Level::Trace);
    const fs::path root = m_folder.path();
    const fs::path dejavu = ws::system_font_path;
    const fs::path text_file = root / "not-a-font.txt";
    std::ofstream(text_file) << "not a font\n";
    struct Case {
        const char* name;
        fs::path executable;
        std::vector<std::pair<fs::path, fs::path>> files;  // copy from, to
        std::optional<fs::path> registered;                // the face registered from the bundle
        std::vector<std::string> lines;                    // after two fonts
    };
    // The files are copies of the system font under another name. They register without error, but
    // no family called Onest appears, so each of the two font calls logs this line and falls back.
    const std::string not_found =
        "ERROR brindlecourt_lib::plugins::tooltip::native [get_tooltip_font] Font 'Onest' "
        "not found after registration, using system font";
    const fs::path bundle = root / "Brindlecourt.app" / "Contents";
    const fs::path deep = root / "a" / "b" / "c" / "bin";
    const fs::path flat = root / "flat";
    // Where registration fails, a single line is expected after two calls: the search and its
    // error happen once per table. The case with two files fixes the order of the places, as only
    // the bundle's copy may be registered.
    const Case cases[] = {
        {"the bundle's Resources",
         bundle / "MacOS" / "brindlecourt",
         {{dejavu, bundle / "Resources" / "assets" / "Onest-Regular.ttf"}},
         bundle / "Resources" / "assets" / "Onest-Regular.ttf",
         {not_found, not_found}},
        {"four folders up",
         deep / "brindlecourt",
         {{dejavu, root / "a" / "assets" / "Onest-Regular.ttf"}},
         root / "a" / "assets" / "Onest-Regular.ttf",
         {not_found, not_found}},
        {"beside the executable",
         flat / "brindlecourt",
         {{dejavu, flat / "assets" / "Onest-Regular.ttf"}},
         flat / "assets" / "Onest-Regular.ttf",
         {not_found, not_found}},
        {"the bundle before the executable's folder",
         bundle / "MacOS" / "brindlecourt",
         {{dejavu, bundle / "MacOS" / "assets" / "Onest-Regular.ttf"},
          {dejavu, bundle / "Resources" / "assets" / "Onest-Regular.ttf"}},
         bundle / "Resources" / "assets" / "Onest-Regular.ttf",
         {not_found, not_found}},
        {"no file: one line for all lookups",
         root / "nowhere" / "brindlecourt",
         {},
         std::nullopt,
         {"ERROR brindlecourt_lib::plugins::tooltip::native [register_font_once] Font file not found: "
          "assets/Onest-Regular.ttf"}},
        {"a file that is not a font",
         flat / "brindlecourt",
         {{text_file, flat / "assets" / "Onest-Regular.ttf"}},
         std::nullopt,
         {"ERROR brindlecourt_lib::plugins::tooltip::native [register_font_once] Failed to register font from: " +
          (flat / "assets" / "Onest-Regular.ttf").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Several cases share these folders, and a font left from an earlier case would be found
        // by a later one.
        for (const auto& dir : {bundle.parent_path(), root / "a", flat}) fs::remove_all(dir, ignored);
        for (const auto& [from, to] : c.files) {
            fs::create_directories(to.parent_path());
            fs::copy_file(from, to);
        }
        // The table remembers that it has looked, so each case needs a new one, and a new font
        // book to see what was registered.
        native::Tooltips tooltips(c.executable);
        ws::FontBook fonts;
        (void)logger->take();
        // Two calls on one table separate the messages logged per lookup from those logged once.
        for (int i = 0; i < 2; ++i) {
            auto font = tooltips.font(fonts);
            ASSERT_TRUE(font) << font.error().to_string();
            EXPECT_EQ(font->face.family, ws::system_font_family);
            EXPECT_EQ(font->face.path, dejavu);
            EXPECT_EQ(font->size, 14);
        }
        EXPECT_EQ(logger->take(), c.lines);
        // The bundle's file went into the book (before the system font).
        auto first = fonts.lookup(ws::system_font_family);
        // The copy carries the same family name as the system font, so the path shows which file
        // entered the book first. With nothing registered it is the system font's own path.
        ASSERT_TRUE(first);
        EXPECT_EQ(first->path, c.registered.value_or(dejavu));
    }
    log::testing::replace_logger(nullptr, log::Level::Off);
}

// Pure path arithmetic in search order; none of these files has to exist. The fourth parent of the
// executable, past MacOS, Contents and B.app, is /opt.
TEST(TooltipFontCandidates, TheBundleFourUpAndBeside) {
    const auto candidates = native::font_candidates("/opt/B.app/Contents/MacOS/brindlecourt");
    EXPECT_EQ(candidates[0], fs::path("/opt/B.app/Contents/Resources/assets/Onest-Regular.ttf"));
    EXPECT_EQ(candidates[1], fs::path("/opt/assets/Onest-Regular.ttf"));
    EXPECT_EQ(candidates[2], fs::path("/opt/B.app/Contents/MacOS/assets/Onest-Regular.ttf"));
}

}  // namespace
}  // namespace bc::plugins::tooltip
