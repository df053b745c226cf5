#include "plugins/folding/window_fold.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform_specific/configure_presentation_options.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "plugins/shortcuts/shortcuts.hpp"
#include "plugins/window/services.hpp"
#include "plugins/window/testing/window_app_testing.hpp"

namespace bc::plugins::folding::window_fold {
namespace {

namespace shell = platform::shell;
namespace ws = platform::windowing;
namespace po = platform_specific::configure_presentation_options;
using window::testing::RunningApp;
using window::testing::window_app_options;
using window::testing::test_window;
using namespace std::chrono_literals;

constexpr auto kFullscreenOptions = po::full_screen_options;

// One application with "main" (decorated, so that it can be minimised) and
// the folding observers started as the set-up hook does.
class Folding : public ::testing::Test {
protected:
    void start(bool fullscreen = false, bool visible = true) {
        set_do_not_disturb::controller::testing::reset();
        auto main = test_window("main", {100, 100}, {800, 600}, visible);
        main.decorations = true;
        main.fullscreen = fullscreen;
        run.emplace(window_app_options({main, test_window("toast", {10, 10}, {100, 40})}));
        auto& events = app().event_registry();
        for (auto [type, name] :
             {std::pair{"FoldWindowEvent", "fold-window-event"}, std::pair{"UnfoldWindowEvent", "unfold-window-event"},
              std::pair{"MainWindowFullscreenChangedEvent", "main-window-fullscreen-changed-event"}}) {
            ASSERT_TRUE(events.insert(type, name));
            app().listen(name, [this, name = std::string(name)](const shell::EventDelivery& d) {
                std::lock_guard lock(mutex);
                seen.push_back(d.payload.is_array() ? name : name + " " + json::dump(d.payload));
            });
        }
        shell::testing::clear_global_app_handle();
        ASSERT_TRUE(shell::set_global_app_handle(app()));
        run->on_main([this] {
            if (app().window("main")->is_fullscreen().value_or(false)) po::set_presentation_options(app(), true);
            start_unfolding_listener_inner(app());
        });
        main_id = run->id_of("main");
        // The toast hangs under a windowed "main" as the front end attaches it.
        if (!fullscreen && visible) {
            ASSERT_EQ(run->invoke("present_attached_window", Json{{"label", "toast"},
                                                                  {"parentLabel", "main"},
                                                                  {"layer", 0},
                                                                  {"bounds", Json::array({10, 10, 100, 40})}})
                          .kind,
                      shell::InvokeOutcome::Kind::Resolved);
        }
        run->take_log("");
    }
    void TearDown() override {
        run.reset();
        shell::testing::clear_global_app_handle();
    }

    const shell::AppHandle& app() const { return run->app(); }
    // The events so far; clears them. Everything posted before has run.
    std::vector<std::string> events() {
        run->settle();
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
    std::uint32_t options() const { return po::current_presentation_options(app()); }
    bool minimized() const { return run->info(main_id).minimized; }
    bool fullscreen() const { return run->info(main_id).spec.style_mask & ws::style::kFullScreen; }
    bool toast_visible() const {
        auto info = run->info(run->id_of("toast"));
        return info.ordered_in && !info.minimized;
    }
    // The reply comes once the fold is on its way; the barrier lets it run.
    Json fold() {
        auto outcome = run->invoke("fold_main_window", Json::object());
        EXPECT_EQ(outcome.kind, shell::InvokeOutcome::Kind::Resolved) << json::dump(outcome.value);
        run->settle();
        return outcome.value;
    }

    std::optional<RunningApp> run;
    ws::WindowId main_id = 0;
    std::mutex mutex;
    std::vector<std::string> seen;
};

const std::string kFsFalse = R"(main-window-fullscreen-changed-event {"fullscreen":false})";
const std::string kFsTrue = R"(main-window-fullscreen-changed-event {"fullscreen":true})";

TEST_F(Folding, WindowedFoldAndUnfold) {
    start();
    ASSERT_TRUE(toast_visible());
    EXPECT_EQ(fold(), Json(nullptr));
    EXPECT_EQ(events(), std::vector<std::string>{"fold-window-event"});
    EXPECT_TRUE(minimized());
    EXPECT_FALSE(toast_visible());
    EXPECT_EQ(state_of(app()).fold.load(), 2);
    EXPECT_TRUE(shortcuts::state_of(app()).minimized.load());
    EXPECT_EQ(options(), 0u);
    // The attached window keeps its registration while hidden.
    EXPECT_EQ(window::services_of(app()).attach_registry.children_sorted("main"), std::vector<std::string>{"toast"});

    run->on_main([this] { ASSERT_TRUE(run->server().user_restore_from_dock(main_id)); });
    EXPECT_EQ(events(), std::vector<std::string>{"unfold-window-event"});
    EXPECT_EQ(state_of(app()).fold.load(), 0);
    EXPECT_FALSE(shortcuts::state_of(app()).minimized.load());
    EXPECT_FALSE(toast_visible());  // the front end shows its windows again itself
}

TEST_F(Folding, FullScreenFoldLeavesFullScreenFirstAndTheUnfoldReentersIt) {
    start(true);
    ASSERT_TRUE(fullscreen());
    ASSERT_EQ(options(), kFullscreenOptions);
    EXPECT_EQ(fold(), Json(nullptr));
    EXPECT_EQ(events(), std::vector<std::string>{"fold-window-event"});
    // The default options come back before the window moves.
    EXPECT_EQ(options(), 0u);
    EXPECT_EQ(state_of(app()).fold.load(), 1);
    EXPECT_FALSE(shortcuts::state_of(app()).minimized.load());  // only once minimised
    run->advance(500ms);
    EXPECT_EQ(events(), std::vector<std::string>{kFsFalse});
    EXPECT_TRUE(minimized());
    EXPECT_EQ(state_of(app()).fold.load(), 2);
    EXPECT_TRUE(shortcuts::state_of(app()).minimized.load());

    run->on_main([this] { ASSERT_TRUE(run->server().user_restore_from_dock(main_id)); });
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(options(), kFullscreenOptions);  // before the window re-enters full screen
    run->advance(500ms);
    EXPECT_EQ(events(), (std::vector<std::string>{kFsTrue, "unfold-window-event"}));
    EXPECT_TRUE(fullscreen());
    EXPECT_TRUE(run->take_log("brindlecourt_lib::plugins::folding").empty());
}

// Revealing the main window after a fold restores it (before it focuses it),
// which unfolds it and lets the shortcuts come back.
TEST_F(Folding, RevealAfterAFoldUnminimisesThenFocusesAndUnfolds) {
    start();
    EXPECT_EQ(fold(), Json(nullptr));
    ASSERT_TRUE(minimized());
    ASSERT_TRUE(shortcuts::state_of(app()).minimized.load());
    const auto before = run->server().journal().size();
    EXPECT_EQ(run->invoke("reveal_main_window", Json::object()).value, Json(nullptr));
    run->settle();
    std::vector<std::string> messages;
    const auto journal = run->server().journal();
    for (std::size_t i = before; i < journal.size(); ++i) {
        if (journal[i].selector == "deminiaturize:" || journal[i].selector == "makeKeyAndOrderFront:") {
            messages.push_back(journal[i].selector);
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"deminiaturize:", "makeKeyAndOrderFront:"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"fold-window-event", "unfold-window-event"}));
    EXPECT_FALSE(minimized());
    EXPECT_FALSE(shortcuts::state_of(app()).minimized.load());
    EXPECT_EQ(shortcuts::state_of(app()).active.load(), shortcuts::state_of(app()).focused.load());
}

TEST_F(Folding, TheGreenButtonOnlyReportsFullScreen) {
    start();
    run->on_main([this] { ASSERT_TRUE(run->server().user_green_button(main_id)); });
    run->advance(500ms);
    run->on_main([this] { ASSERT_TRUE(run->server().user_green_button(main_id)); });
    run->advance(500ms);
    EXPECT_EQ(events(), (std::vector<std::string>{kFsTrue, kFsFalse}));
    EXPECT_EQ(state_of(app()).fold.load(), 0);
}

TEST_F(Folding, ASecondFoldIsIgnoredWhileOneIsUnderWay) {
    start(true);
    EXPECT_EQ(fold(), Json(nullptr));
    EXPECT_EQ(fold(), Json(nullptr));
    run->advance(500ms);
    EXPECT_EQ(fold(), Json(nullptr));
    EXPECT_EQ(events(), (std::vector<std::string>{"fold-window-event", kFsFalse}));
    EXPECT_EQ(run->take_log("brindlecourt_lib::plugins::folding"),
              (std::vector<std::string>{"INFO [fold_window_inner] ignored: fold already in progress (state=1)",
                                        "INFO [fold_window_inner] ignored: fold already in progress (state=2)"}));
}

TEST_F(Folding, AUserMinimiseFoldsButLeavesTheShortcutsAlone) {
    start();
    run->on_main([this] { ASSERT_TRUE(run->server().user_minimize_from_dock(main_id)); });
    EXPECT_EQ(events(), std::vector<std::string>{"fold-window-event"});
    EXPECT_EQ(state_of(app()).fold.load(), 2);
    EXPECT_FALSE(shortcuts::state_of(app()).minimized.load());
    // The children are hidden through the ordered hand-off, after the block.
    for (int i = 0; i < 1000 && toast_visible(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(toast_visible());
    run->on_main([this] { ASSERT_TRUE(run->server().user_restore_from_dock(main_id)); });
    EXPECT_EQ(events(), std::vector<std::string>{"unfold-window-event"});
}

TEST_F(Folding, NoMainWindowIsAnOsError) {
    start();
    ASSERT_TRUE(app().window("main")->destroy());
    auto outcome = run->invoke("fold_main_window", Json::object(), "toast");
    EXPECT_EQ(outcome.kind, shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(outcome.value, (Json{{"code", 500}, {"message", "Os Error"}}));
    EXPECT_EQ(run->take_log("brindlecourt_lib::plugins::folding"),
              std::vector<std::string>{"ERROR [get_main_window] fail get main window"});
}

// A fold never leaves the application stuck: after 5 s by the clock the
// watchdog gives up on what did not happen.
TEST_F(Folding, TheWatchdogEndsFoldsAndUnfoldsThatNeverComplete) {
    struct Case {
        const char* name;
        bool fullscreen;
        bool visible;
        std::vector<std::string> before;
        std::uint32_t options_after;
        std::string warning;
    };
    const std::string abandoned =
        "WARN [fold_window_inner] fold did not finish within 5000 ms (state={}), abandoning it";
    const std::vector<Case> cases = {
        {"the exit from full screen never completes",
         true,
         true,
         {"fold-window-event"},
         kFullscreenOptions,
         fmt::format(fmt::runtime(abandoned), 1)},
        {"the fold's minimise does not happen",
         false,
         false,
         {"fold-window-event"},
         0,
         fmt::format(fmt::runtime(abandoned), 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.fullscreen, c.visible);
        run->on_main([this] { ASSERT_TRUE(run->server().set_transition_mode(ws::TransitionMode::stall)); });
        EXPECT_EQ(fold(), Json(nullptr));
        EXPECT_EQ(events(), c.before);
        run->advance(4999ms);
        EXPECT_EQ(events(), std::vector<std::string>{});
        run->advance(1ms);
        EXPECT_EQ(events(), std::vector<std::string>{"unfold-window-event"});
        EXPECT_EQ(state_of(app()).fold.load(), 0);
        EXPECT_FALSE(shortcuts::state_of(app()).minimized.load());
        EXPECT_EQ(options(), c.options_after);
        EXPECT_EQ(run->take_log("brindlecourt_lib::plugins::folding"), std::vector<std::string>{c.warning});
        // A new fold is accepted again.
        run->advance(10s);
        EXPECT_EQ(run->take_log("brindlecourt_lib::plugins::folding"), std::vector<std::string>{});
        run.reset();
    }
}

TEST_F(Folding, AnUnfoldWhoseFullScreenNeverReturnsIsAnnouncedAnyway) {
    start(true);
    EXPECT_EQ(fold(), Json(nullptr));
    run->settle();  // the reply comes once the fold is on its way to the main thread
    run->advance(500ms);
    ASSERT_TRUE(minimized());
    run->on_main([this] {
        ASSERT_TRUE(run->server().set_transition_mode(ws::TransitionMode::stall));
        ASSERT_TRUE(run->server().user_restore_from_dock(main_id));
    });
    EXPECT_EQ(events(), (std::vector<std::string>{"fold-window-event", kFsFalse}));
    EXPECT_EQ(options(), kFullscreenOptions);
    run->advance(5s);
    EXPECT_EQ(events(), std::vector<std::string>{"unfold-window-event"});
    EXPECT_EQ(options(), 0u);  // the window is not in full screen
    EXPECT_EQ(run->take_log("brindlecourt_lib::plugins::folding"),
              std::vector<std::string>{
                  "WARN [unfolding] full screen was not re-entered within 5000 ms, announcing the unfold"});
}

}  // namespace
}  // namespace bc::plugins::folding::window_fold
