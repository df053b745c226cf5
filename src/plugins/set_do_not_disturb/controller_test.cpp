/*
 * Drives the controller through on_display_changed and the exit hook, then judges it by its log
 * lines, the ticket counter and enabled_by_app. Changes are applied by tasks, so a test calls
 * lines(), which waits for them, before it looks at results. The controller's state is shared by
 * the whole process, which is why the fixture resets it before and after each of its tests. SetUp
 * makes the controller call switches that fail on this desktop, so their warnings show which one
 * was reached.
 */
#include "plugins/set_do_not_disturb/controller.hpp"

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

namespace bc::plugins::set_do_not_disturb::controller {
namespace {

// The trailing colons let through the ::macos target of desktop.cpp but keep out the bare target
// that restore.cpp uses when its thread fails to start.
constexpr std::string_view kTarget = "brindlecourt_lib::plugins::set_do_not_disturb::";

class DisplayController : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(logger, log::Level::Debug);
        testing::reset();
        // The sequences of a desktop whose switches are called (and fail).
        testing::force_platform_switches(true);
    }
    void TearDown() override {
        testing::reset();
        testing::force_platform_switches(std::nullopt);
    }

    // The log lines of the controller and the platform layer, once every
    // apply started so far has run.
    std::vector<std::string> lines() {
        // Without this wait the records could be read while an apply still has lines to add.
        testing::reset_wait_only();
        std::vector<std::string> out;
        // records() leaves the log in place, so repeated calls return the earlier lines too;
        // take() is what empties it.
        for (const auto& r : logger->records()) {
            if (r.target.starts_with(kTarget)) {
                out.push_back(std::string(log::level_label(r.level)) + " " + r.message);
            }
        }
        return out;
    }

    std::shared_ptr<log::testing::CaptureLogger> logger;
};

// The debug form of the error that both switches in desktop.cpp return. It is compared as text, so
// code and message must match exactly.
const std::string kError300 = R"(Error { code: 300, message: "Do not disturb is not supported on macOS" })";

TEST_F(DisplayController, EffectiveChangesApplyAndOthersDoNothing) {
    const auto full = DisplayChange::of(AppDisplayMode::Fullscreen);
    const auto windowed = DisplayChange::of(AppDisplayMode::Windowed);
    struct Case {
        const char* name;
        std::vector<DisplayChange> changes;
        std::vector<std::string> log;
        // How far LATEST_REQUEST_TICKET has to rise: one for each change that alters the effective
        // mode. Full screen then folded gives 2, full screen while folded gives 0.
        std::uint64_t tickets;
    };
    const std::vector<Case> cases = {
        {"the mode already effective", {windowed}, {}, 0},
        {"folded while windowed", {DisplayChange::folded()}, {}, 0},
        {"full screen",
         {full},
         {"DEBUG [on_display_changed] Mode(Fullscreen) -> display mode Fullscreen",
          "WARN [enable_do_not_disturb] noop on macos",
          "ERROR [on_display_changed] failed to apply Fullscreen: " + kError300},
         1},
        {"full screen while folded waits for the unfold", {DisplayChange::folded(), full}, {}, 0},
        {"folded in full screen gives windowed",
         {full, DisplayChange::folded()},
         {"DEBUG [on_display_changed] Mode(Fullscreen) -> display mode Fullscreen",
          "WARN [enable_do_not_disturb] noop on macos",
          "ERROR [on_display_changed] failed to apply Fullscreen: " + kError300,
          "DEBUG [on_display_changed] Folded -> display mode Windowed", "WARN [restore_do_not_disturb] noop on macos",
          "ERROR [on_display_changed] failed to apply Windowed: " + kError300},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset();
        logger->take();
        // Only the difference is checked, so the test does not depend on where the counter stands
        // after reset().
        const auto before = LATEST_REQUEST_TICKET.load();
        for (const auto& change : c.changes) {
            on_display_changed(change);
            (void)lines();  // one after the other, so the log order is fixed
        }
        EXPECT_EQ(lines(), c.log);
        EXPECT_EQ(LATEST_REQUEST_TICKET.load() - before, c.tickets);
    }
}

TEST_F(DisplayController, TheUnfoldAfterAFullScreenRequestAppliesFullScreen) {
    on_display_changed(DisplayChange::folded());
    on_display_changed(DisplayChange::of(AppDisplayMode::Fullscreen));
    EXPECT_EQ(lines(), std::vector<std::string>{});
    on_display_changed(DisplayChange::unfolded());
    EXPECT_EQ(lines().front(), "DEBUG [on_display_changed] Unfolded -> display mode Fullscreen");
}

// Only the newest ticket acts: with the apply lock held, both tasks wait, and
// the older one finds its ticket stale.
TEST_F(DisplayController, OnlyTheNewestRequestReachesThePlatform) {
    {
        // The tasks need this mutex to apply, so neither can act before both tickets are drawn.
        // The block has to close before lines(), which waits for those tasks and would otherwise
        // never return.
        std::lock_guard hold(DND_STATE().mutex);
        on_display_changed(DisplayChange::of(AppDisplayMode::Fullscreen));
        on_display_changed(DisplayChange::of(AppDisplayMode::Windowed));
    }
    const auto log = lines();
    // If the two requests draw tickets 1 and 2, the first task finds 2 as the latest and leaves
    // without calling its switch. Counting ignores the order of the lines, as the tasks may get
    // the mutex in either order.
    EXPECT_EQ(std::count(log.begin(), log.end(), "WARN [enable_do_not_disturb] noop on macos"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "WARN [restore_do_not_disturb] noop on macos"), 1);
    std::lock_guard lock(DND_STATE().mutex);
    EXPECT_FALSE(DND_STATE().state.enabled_by_app);
}

TEST_F(DisplayController, TheExitRestoresOnlyWhatTheAppChanged) {
    // No full-screen apply: nothing to give back, nothing logged.
    auto quiet = spawn_restore_do_not_disturb_on_exit();
    EXPECT_TRUE(quiet.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(lines(), std::vector<std::string>{});

    // After the exit started, a full-screen request changes nothing.
    on_display_changed(DisplayChange::of(AppDisplayMode::Fullscreen));
    // The controller still logs the change, but with DND_SHUTDOWN_STARTED set no switch follows,
    // hence no warning or error line.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"DEBUG [on_display_changed] Mode(Fullscreen) -> display mode Fullscreen"}));
    {
        std::lock_guard lock(DND_STATE().mutex);
        EXPECT_FALSE(DND_STATE().state.enabled_by_app);
    }

    // Full screen, then exit: the platform is asked to give the setting back.
    testing::reset();
    logger->take();
    on_display_changed(DisplayChange::of(AppDisplayMode::Fullscreen));
    (void)lines();
    logger->take();
    auto restored = spawn_restore_do_not_disturb_on_exit();
    EXPECT_TRUE(restored.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "WARN [restore_do_not_disturb] noop on macos",
                           "ERROR [spawn_restore_do_not_disturb_on_exit] failed to restore DND: " + kError300}));
}

// This desktop has no switch: a run in full screen, folded and back, then the
// exit, logs one line of information and nothing at warning or error level.
TEST_F(DisplayController, WithoutASwitchARunLogsOnceAndTheExitIsQuiet) {
    // Undoes the override from SetUp, so the answer of can_change_do_not_disturb() counts, which
    // is false here.
    testing::force_platform_switches(std::nullopt);
    for (const auto& change :
         {DisplayChange::of(AppDisplayMode::Fullscreen), DisplayChange::folded(), DisplayChange::unfolded()}) {
        on_display_changed(change);
        (void)lines();
    }
    auto restored = spawn_restore_do_not_disturb_on_exit();
    EXPECT_TRUE(restored.wait_for(std::chrono::seconds(10)));
    // Full screen is reached twice, by the request and by the unfold, yet the INFO line comes once
    // and no switch is called.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "DEBUG [on_display_changed] Mode(Fullscreen) -> display mode Fullscreen",
                           "INFO [on_display_changed] do not disturb cannot be changed on this desktop; "
                           "notifications stay as the user set them",
                           "DEBUG [on_display_changed] Folded -> display mode Windowed",
                           "DEBUG [on_display_changed] Unfolded -> display mode Fullscreen",
                       }));
    std::lock_guard lock(DND_STATE().mutex);
    EXPECT_FALSE(DND_STATE().state.enabled_by_app);
}

TEST(DisplayModeRecords, JsonNamesAndDebugForms) {
    EXPECT_EQ(json::write(AppDisplayMode::Fullscreen), Json("fullscreen"));
    EXPECT_EQ(json::read<AppDisplayMode>(Json("windowed")).value(), AppDisplayMode::Windowed);
    // JSON names are lower case and matched exactly; the capitalised spelling belongs to the debug
    // form.
    EXPECT_FALSE(json::read<AppDisplayMode>(Json("Windowed")));
    EXPECT_EQ(debug_string(DisplayChange::of(AppDisplayMode::Windowed)), "Mode(Windowed)");
}

}  // namespace
}  // namespace bc::plugins::set_do_not_disturb::controller
