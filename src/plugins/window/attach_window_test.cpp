/*
 * Exercises attached windows at two levels: the arithmetic and parsing of bounds by direct calls,
 * and the commands on a running application whose window server can be queried. The fixture owns
 * that application. Tests send commands through `invoke`, let posted main-thread work finish with
 * `settle`, step the clock with `advance`, then compare three records: the registry entry, the
 * server's parent and child links, and the log. Registry and native links are checked apart
 * because they can differ, as with a child that is registered while its native attach is deferred.
 * Direct window or server calls go through `on_main`, since the server refuses other threads.
 */
#include "plugins/window/attach_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/window/services.hpp"
#include "plugins/window/attach_window_native.hpp"
#include "plugins/window/attach_window_timers.hpp"
#include "plugins/window/testing/window_app_testing.hpp"
#include "util/json_record.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::attach_window {
namespace {

using platform::shell::InvokeOutcome;
using platform::shell::Position;
using platform::shell::Size;
using testing::RunningApp;
using testing::test_window;
using Kind = InvokeOutcome::Kind;
using Lines = std::vector<std::string>;
namespace registry = attach_registry;

// ---- the pure parts -------------------------------------------------------------

TEST(AttachGeometry, PhysicalSizeAndPositionRoundHalvesAwayFromZeroWithinRange) {
    // `origin` is already in physical pixels; only `logical` is scaled. The expected position is
    // the origin plus the rounded product: 300.25 x 2 = 600.5 rounds to 601, and 100 + 601 = 701.
    struct Case {
        double logical;
        double scale;
        std::expected<std::uint32_t, std::string> size;
        std::int32_t origin;
        std::expected<std::int32_t, std::string> position;
    };
    // The size limits apply to the product before rounding. 0.3 x 2 = 0.6 gives a position of 1
    // but is refused as a size, and 4294967295.4 is refused although it would round to the largest
    // accepted size.
    const std::string size_range = "attached size is outside the platform range";
    const std::string position_range = "attached position is outside the platform range";
    // The position limits apply to the sum, not just to the scaled offset: -1.25 x 2 = -2.5 rounds
    // to -3, a fine offset alone, but -2147483647 - 3 falls below the 32-bit minimum. The row with
    // -2147483648 and origin 0 lands exactly on that minimum and is accepted.
    const Case cases[] = {
        {300.25, 2, 601u, 100, 701},
        {200.5, 2, 401u, 50, 451},
        {0.5, 1, std::unexpected(size_range), 0, 1},
        {0.3, 2, std::unexpected(size_range), 0, 1},
        {-0.25, 2, std::unexpected(size_range), 0, -1},  // -0.5 rounds away from zero
        {-1.25, 2, std::unexpected(size_range), -2147483647, std::unexpected(position_range)},
        {4294967295.0, 1, 4294967295u, 2147483647, std::unexpected(position_range)},
        {4294967295.4, 1, std::unexpected(size_range), 0, std::unexpected(position_range)},
        {-2147483648.0, 1, std::unexpected(size_range), 0, -2147483647 - 1},
        {std::nan(""), 2, std::unexpected(size_range), 0, std::unexpected(position_range)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.logical << " x " << c.scale);
        EXPECT_EQ(physical_size(c.logical, c.scale), c.size);
        EXPECT_EQ(physical_position(c.origin, c.logical, c.scale), c.position);
    }
}

// Reading and validating are separate stages with separate errors. Zero, negative and infinite
// numbers pass the reading stage and are refused by `validate_bounds`, whereas a wrong shape or
// type fails in `read_bounds`.
TEST(AttachGeometry, BoundsAreReadFromAnObjectOrFourNumbersAndValidated) {
    struct Case {
        const char* name;
        Json value;
        std::string read_error;  // empty: read
        std::string validation;  // empty: valid
    };
    // JSON text has no literal for infinity, so the row that uses this value builds its object
    // directly. That row also has a zero width, yet expects the finiteness error: finiteness is
    // checked before size.
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"object with integers", Json::parse(R"({"x":1,"y":2,"width":3,"height":4,"extra":true})"), "", ""},
        {"array", Json::parse("[1.5, 2, 3, 4]"), "", ""},
        {"short array", Json::parse("[1, 2, 3]"),
         "invalid length 3, expected struct AttachedWindowBounds with 4 elements", ""},
        {"long array", Json::parse("[1, 2, 3, 4, 5]"), "invalid length 5, expected fewer elements in array", ""},
        {"missing key", Json::parse(R"({"x":1,"y":2,"width":3})"), "missing field `height`", ""},
        {"repeated key", *json::parse_keep_duplicates(R"({"x":1,"y":2,"width":3,"height":4,"x":9})"),
         "duplicate field `x`", ""},
        {"text", Json::parse(R"({"x":"1","y":2,"width":3,"height":4})"), "invalid type: string \"1\", expected f64",
         ""},
        {"not finite", Json{{"x", 0}, {"y", inf}, {"width", 0}, {"height", 1}}, "", "attached bounds must be finite"},
        {"zero width", Json::parse(R"({"x":1,"y":2,"width":0,"height":4})"), "",
         "attached bounds size must be positive"},
        {"negative height", Json::parse("[1, 2, 3, -4]"), "", "attached bounds size must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_bounds(c.value);
        // A failed read leaves no bounds to validate, so these rows stop here and their
        // `validation` text is not used.
        if (!c.read_error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.read_error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().to_string();
        auto valid = validate_bounds(*read);
        EXPECT_EQ(valid ? std::string() : valid.error(), c.validation);
    }
}

// The mask 0x71A70 contains neither bit of 0x104, so those two come from the OR alone. 0x8 | 0x80
// | 0x2 = 0x8A shares no bit with the mask and gives just 0x104; with all 32 low bits set, 0x71A70
// | 0x104 = 0x71B74 remains.
TEST(AttachGeometry, CollectionBehaviourKeepsOnlyTheListedBits) {
    EXPECT_EQ(native::attached_collection_behavior(0x1), 0x104u);
    EXPECT_EQ(native::attached_collection_behavior(0x8 | 0x80 | 0x2), 0x104u);
    EXPECT_EQ(native::attached_collection_behavior(0x71A70), 0x71B74u);
    EXPECT_EQ(native::attached_collection_behavior(0xFFFFFFFFull), 0x71B74u);
}

// ---- on a running application ------------------------------------------------

Json attach_test_bounds(double x, double y, double width, double height) {
    // Takes the numbers unchecked, so that a case can send NaN or a zero size to the command.
    return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Builds the arguments under the key names the command reads. `bounds` is plain JSON rather than
// four numbers, which lets a case pass an array or an object with a repeated key.
Json attach_test_present(const std::string& label, const std::string& parent, std::int32_t layer, Json bounds) {
    return Json{{"label", label}, {"parentLabel", parent}, {"layer", layer}, {"bounds", std::move(bounds)}};
}

// One application per test, started by the test itself because window sets and clocks differ.
// Expectations on the outcome of a command go through the `expect_` helpers, which check both the
// kind of outcome and its value.
class AttachWindowTest : public ::testing::Test {
protected:
    // Ends the application first and then clears the process-wide handle, so the next test does
    // not find one left over. Resetting is harmless when a test has already dropped the
    // application itself.
    void TearDown() override {
        m_app.reset();
        platform::shell::testing::clear_global_app_handle();
    }
    // The running application's record.
    attach_registry::AttachRegistry& registry_of() const { return services_of(m_app->app()).attach_registry; }

    // The returned reference points into `m_app` and is valid only until that is reset. Tests that
    // move time with `advance` leave the clock null; those that need real waiting pass
    // `runtime::real_clock()`.
    RunningApp& start(std::vector<platform::shell::WindowConfig> windows,
                      std::shared_ptr<runtime::Clock> clock = nullptr) {
        m_app.emplace(testing::window_app_options(std::move(windows), std::move(clock)));
        return *m_app;
    }
    // main with its content at physical (100, 50) on the scale-2 screen; the
    // children-to-be hidden.
    RunningApp& start_default() {
        return start({test_window("main", {50, 25}, {800, 600}), test_window("search", {0, 0}, {10, 10}, false),
                      test_window("agent", {0, 0}, {10, 10}, false), test_window("files", {0, 0}, {10, 10}, false),
                      test_window("hidden", {0, 0}, {10, 10}, false)});
    }

    // Goes through the command rather than calling the native function, so argument reading,
    // validation, the registry and the main-thread step all take part.
    InvokeOutcome present(const std::string& label, const std::string& parent, std::int32_t layer,
                          Json bounds = attach_test_bounds(0, 0, 100, 100)) {
        return m_app->invoke("present_attached_window", attach_test_present(label, parent, layer, std::move(bounds)));
    }
    // The value is printed on failure because a rejected command carries its error text there.
    void expect_null(const InvokeOutcome& outcome) {
        EXPECT_EQ(outcome.kind, Kind::Resolved) << outcome.value.dump();
        EXPECT_EQ(outcome.value, Json(nullptr));
    }
    void expect_error(const InvokeOutcome& outcome, const std::string& text) {
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, Json(text));
    }
    // The order is the stacking order: a child added later stands in front, so the last id is the
    // frontmost child.
    std::vector<platform::windowing::WindowId> children_of(const std::string& label) {
        return m_app->info(m_app->id_of(label)).children;
    }
    // A minimised window counts as not visible even if the server still reports it as ordered in.
    bool visible(const std::string& label) {
        const auto info = m_app->info(m_app->id_of(label));
        return info.ordered_in && !info.minimized;
    }

    std::optional<RunningApp> m_app;
};

// The bounds are logical and relative to the parent's content. At scale 2, x = 100 + 10 x 2 = 120
// and y = 50 + 20 x 2 = 90, while the size 300.25 by 200.5 becomes 601 by 401.
TEST_F(AttachWindowTest, PresentPlacesTheChildInPhysicalPixelsAttachesAndShowsItWithoutKey) {
    auto& app = start_default();
    const auto main = app.id_of("main");
    // Main is made the key window first, so the later check that it still is one shows that
    // presenting the child did not take the keyboard focus.
    ASSERT_TRUE(app.on_main([&] { return app.app().window("main")->set_focus().has_value(); }));
    expect_null(present("search", "main", 0, attach_test_bounds(10, 20, 300.25, 200.5)));
    auto search = *app.app().window("search");
    EXPECT_EQ(search.size().value(), (Size{601, 401}));
    EXPECT_EQ(search.position().value(), (Position{120, 90}));
    const auto info = app.info(app.id_of("search"));
    EXPECT_EQ(info.parent, main);
    EXPECT_TRUE(info.ordered_in);
    EXPECT_EQ(app.on_main([&] { return *app.server().key_window(); }), main);
    // The middle number comes from a count that moves on with each present; the first present
    // gives 1. It orders children of equal layer.
    EXPECT_EQ(registry_of().entry("search"), (registry::AttachedWindow{"main", 1, 0}));
}

// Mistakes visible in the arguments alone are refused with no effect on a child already shown. A
// failure found later, once windows are being looked up or changed, hides the child, takes it from
// its parent and drops its registry entry, so that no half-placed window stays on screen.
TEST_F(AttachWindowTest, PresentErrorsLeaveTheWindowsUntouchedBeforeTheMainThreadAndConcealAfter) {
    auto& app =
        start({test_window("main", {50, 25}, {800, 600}), test_window("search", {0, 0}, {10, 10}, false),
               test_window("agent", {0, 0}, {10, 10}, false), test_window("hidden", {0, 0}, {10, 10}, false), [] {
                   auto doc = test_window("doc", {0, 0}, {400, 300});
                   doc.decorations = true;
                   return doc;
               }()});
    ASSERT_TRUE(app.on_main([&] { return app.app().window("doc")->minimize().has_value(); }));
    // Confirms the arrangement: the minimised-parent case means something only if "doc" really is
    // minimised by now.
    ASSERT_TRUE(app.on_main([&] { return app.app().window("doc")->is_minimized().value_or(false); }));
    // Describes "search", not the window named in the payload. The missing child "ghost" is
    // therefore an untouched case: "search" is not involved in it.
    enum class After { Untouched, Concealed };
    struct Case {
        // `arrange` runs after "search" has been presented and before the snapshot is taken, so
        // what it changes is not counted as an effect of the failing command.
        const char* name;
        Json payload;
        std::string error;
        After after;
        std::function<void()> arrange = [] {};
    };
    // Valid bounds, so that a case using them fails for the one reason it names. Among the others,
    // 2e9 x 2 = 4e9 exceeds the 32-bit position range, and 0.3 x 2 = 0.6 is below the smallest
    // size.
    const Json ok = attach_test_bounds(0, 0, 100, 100);
    const Case cases[] = {
        {"blank label", attach_test_present(" \t", "main", 0, ok), "attached window labels must not be empty",
         After::Untouched},
        {"empty parent", attach_test_present("search", "", 0, ok), "attached window labels must not be empty",
         After::Untouched},
        {"itself", attach_test_present("main", "main", 0, ok), "window cannot be attached to itself", After::Untouched},
        {"not finite", attach_test_present("search", "main", 0, attach_test_bounds(std::nan(""), 0, 1, 1)),
         "attached bounds must be finite", After::Untouched},
        {"zero size", attach_test_present("search", "main", 0, attach_test_bounds(0, 0, 0, 1)),
         "attached bounds size must be positive", After::Untouched},
        {"too small", attach_test_present("search", "main", 0, attach_test_bounds(0, 0, 0.3, 10)),
         "attached size is outside the platform range", After::Concealed},
        {"too far", attach_test_present("search", "main", 0, attach_test_bounds(2e9, 0, 10, 10)),
         "attached position is outside the platform range", After::Concealed},
        {"no such child", attach_test_present("ghost", "main", 0, ok), "window 'ghost' is unavailable",
         After::Untouched},
        {"no such parent", attach_test_present("search", "ghost", 0, ok), "parent window 'ghost' is unavailable",
         After::Concealed},
        {"hidden parent", attach_test_present("search", "hidden", 0, ok), "parent window 'hidden' is unavailable",
         After::Concealed},
        {"minimised parent", attach_test_present("search", "doc", 0, ok), "parent window 'doc' is unavailable",
         After::Concealed},
        {"cycle", attach_test_present("search", "agent", 0, ok), "attach 'search' -> 'agent' would create a cycle",
         After::Concealed,
         [&] {
             // Presented first so that "agent" is a shown window; a hidden parent would be refused
             // as unavailable before the cycle could be the reason. Attaching it under "search"
             // then makes search -> agent -> search the loop to refuse.
             expect_null(present("agent", "main", 0));
             expect_null(app.invoke("attach_window_to_parent",
                                    Json{{"label", "agent"}, {"parentLabel", "search"}, {"layer", 0}}));
         }},
        {"shell refuses the size", attach_test_present("search", "main", 0, ok), "size refused", After::Concealed,
         [&] { app.app().window("search")->fail_next(platform::shell::WindowOp::SetSize, "size refused"); }},
        {"child's handle fails", attach_test_present("search", "main", 0, ok), "window 'search' is unavailable",
         After::Concealed,
         [&] { app.app().window("search")->fail_next(platform::shell::WindowOp::NativeHandle, "gone"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with "search" presented under "main".
        registry_of().unregister_attach("search");
        // Gives every case a shown, registered child, whatever the previous case did to it;
        // without this, a concealed child from the case before would satisfy the checks by itself.
        expect_null(present("search", "main", 0, attach_test_bounds(5, 5, 50, 50)));
        // The two injected failures surface differently: the text of a refused size reaches the
        // caller as it is, while a failing handle lookup is replaced by the message that the
        // window is unavailable.
        c.arrange();
        // Whole-server state as text, so an untouched case also catches changes to windows other
        // than "search".
        const std::string before = app.server().snapshot();
        expect_error(app.invoke("present_attached_window", c.payload), c.error);
        app.settle();
        if (c.after == After::Untouched) {
            EXPECT_EQ(app.server().snapshot(), before);
            EXPECT_TRUE(registry_of().entry("search"));
        } else {
            const auto info = app.info(app.id_of("search"));
            EXPECT_FALSE(info.ordered_in);
            EXPECT_EQ(info.parent, std::nullopt);
            EXPECT_FALSE(registry_of().entry("search"));
            // The child was on screen before, so hiding it has to alter the snapshot. This also
            // shows that the snapshot used by the untouched cases does notice such a change.
            EXPECT_NE(app.server().snapshot(), before);
        }
    }
}

// The first try runs at once and fails because the parent is hidden. Five more follow at 50 to 250
// ms; the parent is then shown, and the sixth retry at 6 x 50 = 300 ms attaches, which is the wait
// the log reports.
TEST_F(AttachWindowTest, AttachToAHiddenParentWaitsByTheClockUntilItIsShown) {
    auto& app = start_default();
    (void)app.take_log();
    expect_null(
        app.invoke("attach_window_to_parent", Json{{"label", "search"}, {"parentLabel", "hidden"}, {"layer", 2}}));
    app.settle();
    // The entry is there although nothing is attached natively yet: registering does not wait for
    // the parent to be shown.
    EXPECT_EQ(registry_of().entry("search"), (registry::AttachedWindow{"hidden", 0, 2}));
    // One step per retry, because a try that fails is what schedules the next one 50 ms later.
    for (int step = 1; step <= 5; ++step) app.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(app.info(app.id_of("search")).parent, std::nullopt);
    ASSERT_TRUE(app.on_main([&] { return app.app().window("hidden")->show().has_value(); }));
    (void)app.take_log();
    app.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(app.info(app.id_of("search")).parent, app.id_of("hidden"));
    const auto lines = app.take_log();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "DEBUG [attach_window] 'search' -> 'hidden' (layer 2): NSWindow resolved");
    EXPECT_EQ(lines[1], "DEBUG [attach_window] collectionBehavior 0x0 -> 0x104");
    // The place named is the caller that asked for the attach, passed along through the retries.
    // Its line number is left open so that edits to that source do not break the test.
    EXPECT_THAT(lines[2], ::testing::MatchesRegex(R"(DEBUG \[attach_window\] parent Space is active after 300 ms )"
                                                  R"(\(waited by src/plugins/window/attach_window\.cpp:[0-9]+\))"));
    // A finished request leaves no retry behind.
    EXPECT_EQ(MainThreadTimers::of(app.app()).pending(), 0u);
}

TEST_F(AttachWindowTest, AttachToAParentThatStaysHiddenGivesUpOnceAfterOneSecond) {
    auto& app = start_default();
    (void)app.take_log();
    expect_null(
        app.invoke("attach_window_to_parent", Json{{"label", "search"}, {"parentLabel", "hidden"}, {"layer", 0}}));
    app.settle();
    // Twenty steps of 50 ms use up the whole second. With the immediate try that makes 1 + 20 = 21
    // tries, the number of deferral lines expected below.
    for (int step = 1; step <= 20; ++step) app.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(MainThreadTimers::of(app.app()).pending(), 0u);
    // Another second with nothing scheduled: a stray retry would add a deferral line or a second
    // warning to the counts below.
    app.advance(std::chrono::milliseconds(1000));
    Lines warnings;
    std::size_t deferred = 0;
    for (const auto& line : app.take_log()) {
        if (line.starts_with("WARN")) warnings.push_back(line);
        if (line == "DEBUG [attach_window] parent is hidden, deferring native attach") ++deferred;
    }
    EXPECT_EQ(deferred, 21u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0],
                ::testing::MatchesRegex(R"(WARN \[attach_window\] parent is still on inactive Space after )"
                                        R"(1000 ms, giving up \(src/plugins/window/attach_window\.cpp:[0-9]+\))"));
    // Giving up ends only the native attempts. The child stays registered under its parent.
    EXPECT_EQ(registry_of().entry("search"), (registry::AttachedWindow{"hidden", 0, 0}));
    EXPECT_EQ(app.info(app.id_of("search")).parent, std::nullopt);
}

// The same deferral with nobody stepping the time: the retry has to come due by itself and reach
// the main thread while the test only watches.
TEST_F(AttachWindowTest, OnTheRealClockTheRetriesWaitOnATimerThread) {
    auto& app = start({test_window("main", {0, 0}, {800, 600}), test_window("search", {0, 0}, {10, 10}, false),
                       test_window("hidden", {0, 0}, {10, 10}, false)},
                      runtime::real_clock());
    expect_null(
        app.invoke("attach_window_to_parent", Json{{"label", "search"}, {"parentLabel", "hidden"}, {"layer", 0}}));
    app.settle();
    EXPECT_EQ(MainThreadTimers::of(app.app()).pending(), 1u);
    ASSERT_TRUE(app.on_main([&] { return app.app().window("hidden")->show().has_value(); }));
    // A guard against a lost retry, not a timing assumption: the next try is 50 ms away.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Leaves the loop on success or at the limit; the expectation after it tells which of the two
    // happened.
    while (app.info(app.id_of("search")).parent != app.id_of("hidden") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(app.info(app.id_of("search")).parent, app.id_of("hidden"));
    EXPECT_EQ(MainThreadTimers::of(app.app()).pending(), 0u);
}

// Holds the thread that logs `message` until released, so a test can drop
// references while that thread still has one.
class HoldingLogger final : public log::Logger {
public:
    // The text is compared whole with `record.message`, so it must match the logged line exactly,
    // tag included.
    explicit HoldingLogger(std::string message) : m_message(std::move(message)) {}

    bool enabled(log::Level, std::string_view) const override { return true; }
    // Other messages return before the lock and are not delayed. For the chosen one, the wait
    // gives up the mutex while it sleeps, which is what lets `wait_held` and `release` get in.
    void log(const log::Record& record) override {
        if (record.message != m_message) return;
        std::unique_lock lock(m_mutex);
        // The kernel's thread id rather than a `std::thread::id`, because the test looks the
        // thread up under /proc by this number.
        m_held = ::gettid();
        m_changed.notify_all();
        // A guard against a lost release, not a timing assumption.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_released; });
    }
    void flush() override {}

    // The held thread's id, once one is held (0 if none came).
    pid_t wait_held() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held != 0; });
        return m_held;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        // A stored flag, not just a notification, so a release that comes before the thread starts
        // to wait is not lost. It is not set back: later matching messages pass straight through.
        m_released = true;
        m_changed.notify_all();
    }

private:
    const std::string m_message;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_held = 0;
    bool m_released = false;
};

// A retry that comes due after the loop ended holds the last handle of the
// shell while it logs that it cannot post: the shell, and the retries' timer
// service with it, then go on the timer thread, which ends on its own.
TEST_F(AttachWindowTest, TheLastHandleDroppedByARetryEndsTheShellOnTheTimerThread) {
    auto& app = start({test_window("main", {0, 0}, {800, 600})}, runtime::real_clock());
    auto& timers = MainThreadTimers::of(app.app());
    // A weak handle lets the test see whether the shell still exists without keeping it alive.
    const auto weak = app.app().downgrade();
    auto holding =
        std::make_shared<HoldingLogger>("[attach_window] run_on_main_thread failed: the event loop has ended");
    log::testing::replace_logger(holding, log::Level::Error);
    // With the loop ended, the retry cannot be posted to the main thread, and the timer thread
    // logs the error the logger is waiting for.
    app.stop();
    bool ran = false;
    // Due at once. The closure refers to a local of this test, and `ran` must stay false because
    // the work could not be posted.
    timers.run_after(std::chrono::milliseconds(0), [&ran](const platform::shell::AppHandle&) { ran = true; });
    const pid_t timer_thread = holding->wait_held();
    ASSERT_NE(timer_thread, 0);
    // Drops the fixture's handle while the timer thread is held inside the log call. `app` and
    // `timers` refer into what goes away with the shell and must not be used from here on.
    m_app.reset();
    // The handle made by this lock is a temporary that is gone at the end of the statement, before
    // the release, so the test's thread cannot become the last holder.
    EXPECT_TRUE(weak.lock().has_value());  // the timer thread's handle is the last
    holding->release();

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Linux keeps one entry here per live thread of the process, and it disappears when the thread
    // has exited.
    const auto task_path = "/proc/self/task/" + std::to_string(timer_thread);
    std::error_code error;
    // Polled by the thread's entry, not by locking the handle: a lock here
    // could make this thread the last holder.
    while (std::filesystem::exists(task_path, error) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(std::filesystem::exists(task_path, error));
    // Locking is all right now: the thread has ended, so no handle of its own can be left to
    // outlive.
    EXPECT_FALSE(weak.lock().has_value());
    EXPECT_FALSE(ran);
    // Takes the holding logger out again so that it does not receive the messages of later tests.
    log::testing::replace_logger(nullptr, log::Level::Off);
}

// Three ways to fail, none of which retries. A missing child is found only in the main-thread
// step, after registration, so its entry stays; attaching to itself and a cycle are refused
// earlier and leave no entry. The command still resolves to null in all three, and only the log
// tells.
TEST_F(AttachWindowTest, AttachOfAMissingChildIsFinalAndAttachToItselfOnlyLogs) {
    auto& app = start_default();
    (void)app.take_log();
    expect_null(app.invoke("attach_window_to_parent", Json{{"label", "ghost"}, {"parentLabel", "main"}, {"layer", 0}}));
    // Lets the posted attempt finish before the next command, which fixes the order of the log
    // lines compared below.
    app.settle();
    expect_null(app.invoke("attach_window_to_parent", Json{{"label", "main"}, {"parentLabel", "main"}, {"layer", 0}}));
    app.settle();
    EXPECT_EQ(MainThreadTimers::of(app.app()).pending(), 0u);
    EXPECT_EQ(registry_of().entry("ghost"), (registry::AttachedWindow{"main", 0, 0}));
    EXPECT_FALSE(registry_of().entry("main"));
    EXPECT_EQ(
        app.take_log(),
        (Lines{"DEBUG [attach_window_to_parent] 'ghost' -> 'main' (layer 0)",
               "WARN [attach_window] 'ghost' is missing from manager (window not created or already unregistered)",
               "ERROR [attach_window] no NSWindow for 'ghost', not attached to 'main'",
               "DEBUG [attach_window_to_parent] 'main' -> 'main' (layer 0)",
               "ERROR [attach_window_to_parent] label == parent_label ('main'), skipping"}));
    // A cycle is refused before anything is registered.
    ASSERT_TRUE(registry_of().register_attach("main", "search", 0));
    expect_null(
        app.invoke("attach_window_to_parent", Json{{"label", "search"}, {"parentLabel", "main"}, {"layer", 0}}));
    EXPECT_EQ(app.take_log(),
              (Lines{"DEBUG [attach_window_to_parent] 'search' -> 'main' (layer 0)",
                     "ERROR [attach_window] attach 'search' -> 'main' would create a cycle, skipping"}));
    EXPECT_FALSE(registry_of().entry("search"));
}

// A tab window is a native child of main without a registry entry. Restacking must put it behind
// the registered children and yet leave it attached.
TEST_F(AttachWindowTest, RestackPutsRegisteredChildrenInFrontOfTabWindowsByLayer) {
    auto& app = start_default();
    // The hook acts in the application it is handed: no process-wide handle is set.
    platform::shell::testing::clear_global_app_handle();
    // A null view is an ordinary "no": the result is false and nothing is logged.
    EXPECT_FALSE(native::on_native_child_shown(app.app(), nullptr, "main", false));
    EXPECT_EQ(app.take_log(), Lines{});

    expect_null(present("search", "main", 0));
    // Layer 1 is presented before "agent" at layer 0, so the order expected below cannot come from
    // the order of presenting alone.
    expect_null(present("files", "main", 1));
    expect_null(present("agent", "main", 0));
    // A tab window: a bare server window the tab core attaches natively.
    const auto tab = app.on_main([&] {
        auto id = *app.server().create_window({});
        (void)app.server().order_front(id);
        return id;
    });
    const platform::shell::NativeHandle view{tab};
    EXPECT_TRUE(app.on_main([&] { return native::on_native_child_shown(app.app(), &view, "main", false); }));
    const auto search = app.id_of("search");
    const auto files = app.id_of("files");
    const auto agent = app.id_of("agent");
    // The presents have already sorted the registered children by layer. The tab window was added
    // last and so stands in front of them until the restack.
    EXPECT_EQ(children_of("main"), (std::vector<platform::windowing::WindowId>{search, agent, files, tab}));
    app.on_main([&] { native::reassert_children_order(app.app(), "main"); });
    // Re-adding a child moves it to the front. From search, agent, files, tab, re-adding search,
    // agent and files in turn leaves the tab at the back without touching it.
    EXPECT_EQ(children_of("main"), (std::vector<platform::windowing::WindowId>{tab, search, agent, files}));
    EXPECT_EQ(registry_of().children_sorted("main"), (Lines{"search", "agent", "files"}));
    EXPECT_EQ(app.info(tab).parent, app.id_of("main"));
}

TEST_F(AttachWindowTest, HidingTheChildrenOfMainKeepsTheirEntriesAndAPresentShowsOneAgain) {
    auto& app = start_default();
    expect_null(present("search", "main", 0));
    expect_null(present("agent", "main", 3));
    app.on_main([&] { native::hide_attached_children(app.app(), "main"); });
    EXPECT_FALSE(visible("search"));
    EXPECT_FALSE(visible("agent"));
    // Hiding also removes the native link, so the server lists no children although both entries
    // remain in the registry.
    EXPECT_EQ(children_of("main"), std::vector<platform::windowing::WindowId>{});
    EXPECT_EQ(registry_of().entry("search"), (registry::AttachedWindow{"main", 1, 0}));
    EXPECT_EQ(registry_of().entry("agent"), (registry::AttachedWindow{"main", 2, 3}));
    expect_null(present("search", "main", 0));
    EXPECT_TRUE(visible("search"));
    EXPECT_FALSE(visible("agent"));
    // The new present draws a fresh number, 3 after 1 and 2, so among children of equal layer the
    // one presented last comes last, in front.
    EXPECT_EQ(registry_of().entry("search"), (registry::AttachedWindow{"main", 3, 0}));
}

TEST_F(AttachWindowTest, TheChildGetsItsCollectionBehaviourAndFollowsItsParentIntoFullScreen) {
    auto main_config = test_window("main", {0, 0}, {800, 600});
    main_config.decorations = true;
    // "files" is left visible on purpose: it later serves as a parent that is shown but on an
    // inactive Space, and a hidden one would be refused for the wrong reason.
    auto& app =
        start({main_config, test_window("search", {0, 0}, {10, 10}, false), test_window("files", {0, 0}, {10, 10})});
    const auto search = app.id_of("search");
    // Starts with a bit outside the kept mask, so the change is visible: (0x1 & 0x71A70) | 0x104 =
    // 0x104.
    ASSERT_TRUE(app.on_main([&] { return app.server().set_collection_behavior(search, 0x1).has_value(); }));
    (void)app.take_log();
    expect_null(present("search", "main", 0));
    const auto lines = app.take_log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG [attach_window] collectionBehavior 0x1 -> 0x104"),
              lines.end());
    EXPECT_EQ(app.info(search).spec.collection_behavior, 0x104u);
    ASSERT_TRUE(app.on_main([&] { return app.app().window("main")->set_fullscreen(true).has_value(); }));
    // Gives the change to full screen time to complete; the next line makes sure that it has.
    app.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(app.on_main([&] { return app.app().window("main")->is_fullscreen().value_or(false); }));
    EXPECT_TRUE(app.on_main([&] { return app.server().is_on_active_space(search).value_or(false); }));
    // The fallback is true here and false in the line above, so that a failed query fails the
    // expectation in both.
    EXPECT_FALSE(app.on_main([&] { return app.server().is_on_active_space(app.id_of("files")).value_or(true); }));
    // A present to a parent on an inactive Space is refused and unregisters.
    expect_error(present("search", "files", 0), "parent window 'files' is unavailable");
    EXPECT_FALSE(registry_of().entry("search"));
}

TEST_F(AttachWindowTest, DetachKeepsTheWindowShownAndConcealHidesAndForgetsIt) {
    auto& app = start_default();
    expect_null(present("search", "main", 0));
    (void)app.take_log();
    expect_null(app.invoke("detach_window_from_parent", Json{{"label", "search"}}));
    // Detaching is only posted to the main thread, so its effect may be checked only after
    // settling. Concealing further down is complete when the command returns.
    app.settle();
    EXPECT_TRUE(visible("search"));
    EXPECT_EQ(app.info(app.id_of("search")).parent, std::nullopt);
    EXPECT_FALSE(registry_of().entry("search"));
    // A repeated detach is no error for the caller; only the log shows that there was no parent
    // left.
    expect_null(app.invoke("detach_window_from_parent", Json{{"label", "search"}}));
    app.settle();
    EXPECT_EQ(app.take_log(),
              (Lines{"DEBUG [detach_window_from_parent] 'search'", "DEBUG [attach_window] detach 'search' done",
                     "DEBUG [detach_window_from_parent] 'search'",
                     "DEBUG [attach_window] detach 'search': had no parent"}));

    expect_null(present("search", "main", 0));
    expect_null(app.invoke("conceal_attached_window", Json{{"label", "search"}}));
    EXPECT_FALSE(visible("search"));
    EXPECT_EQ(app.info(app.id_of("search")).parent, std::nullopt);
    EXPECT_FALSE(registry_of().entry("search"));
    // A window that does not exist: its entry goes all the same.
    ASSERT_TRUE(registry_of().register_attach("ghost", "main", 0));
    expect_null(app.invoke("conceal_attached_window", Json{{"label", "ghost"}}));
    // Concealing resolves to null even without a window to hide, so a stale entry can be cleared
    // by label.
    EXPECT_FALSE(registry_of().entry("ghost"));
    expect_error(app.invoke("conceal_attached_window", Json{{"label", "  "}}),
                 "attached window label must not be empty");
}

// These errors arise while the arguments are converted, before the command's own checks, and name
// the argument at fault. The server snapshot must be the same afterwards.
TEST_F(AttachWindowTest, ArgumentsAreReadByTheDispatcher) {
    auto& app = start_default();
    struct Case {
        const char* name;
        Json payload;
        std::string error;
    };
    // The layer 3000000000 exceeds the 32-bit maximum of 2147483647 and is refused rather than
    // wrapped round to a negative layer.
    const Case cases[] = {
        {"no bounds", Json{{"label", "search"}, {"parentLabel", "main"}, {"layer", 0}},
         "invalid args `bounds` for command `present_attached_window`: command present_attached_window missing "
         "required key bounds"},
        {"repeated key",
         attach_test_present("search", "main", 0,
                             *json::parse_keep_duplicates(R"({"x":1,"y":2,"width":3,"height":4,"width":5})")),
         "invalid args `bounds` for command `present_attached_window`: duplicate field `width`"},
        {"three numbers", attach_test_present("search", "main", 0, Json::array({1, 2, 3})),
         "invalid args `bounds` for command `present_attached_window`: invalid length 3, expected struct "
         "AttachedWindowBounds with 4 elements"},
        {"layer too big",
         Json{{"label", "search"},
              {"parentLabel", "main"},
              {"layer", 3000000000LL},
              {"bounds", Json::array({1, 2, 3, 4})}},
         "invalid args `layer` for command `present_attached_window`: invalid value: integer `3000000000`, expected i32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = app.server().snapshot();
        expect_error(app.invoke("present_attached_window", c.payload), c.error);
        EXPECT_EQ(app.server().snapshot(), before);
    }
    // The array form is accepted by the command too, read as x, y, width, height.
    expect_null(
        app.invoke("present_attached_window", attach_test_present("search", "main", 0, Json::array({1, 2, 3, 4}))));
}

}  // namespace
}  // namespace bc::plugins::window::attach_window
