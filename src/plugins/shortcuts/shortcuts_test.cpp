/*
 * Drives the shortcuts plugin inside a running test application. Simulated key presses go in at
 * the window server's keyboard, and the shortcut events the application emits come back as JSON
 * strings in a list that the fixture guards with a mutex. A test calls start() first, then changes
 * focus or the minimized flag, waits until the plugin has settled, and only then checks which
 * combinations are registered. Events and captured log lines are drained as they are read, so an
 * expectation covers just the stretch since the last read.
 */
#include "plugins/shortcuts/shortcuts.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/global_shortcut.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "platform/windowing/accelerator.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace w = bc::platform::windowing;
namespace sc = bc::plugins::shortcuts;
using namespace std::chrono_literals;

// Captured lines read as level, target and message with a space between, so the tests build their
// exact expected strings around this target.
constexpr std::string_view shortcuts_log = "brindlecourt_lib::plugins::shortcuts";

shell::WindowConfig shortcuts_window(std::string label) {
    shell::WindowConfig config;
    config.label = std::move(label);
    return config;
}

// A key press of a combination: modifiers down, key down, key up, modifiers up.
struct Chord {
    // Pressed in this order and let go in the same order, not in reverse.
    std::vector<w::KeyCode> modifiers;
    w::KeyCode key;
};

// Holds one clock, one capturing logger and at most one running application. The application is
// optional because start() builds it with the windows a test asks for, and a test may drop it and
// start another over the same clock and logger.
class ShortcutsTest : public ::testing::Test {
protected:
    // The logger goes in at trace level before any application exists, so lines written during
    // start() are captured too.
    void SetUp() override { bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace); }
    void TearDown() override {
        if (m_loop) {
            EXPECT_TRUE(sc::testing::wait_until_settled(app(), 10s));
        }
        // The application ends while the capture logger is still installed. It also has to end
        // before the fixture is destroyed: m_mutex and m_events are declared after m_loop, so they
        // would be gone first, and the listener uses both through `this`.
        m_loop.reset();
        bc::log::testing::replace_logger(nullptr, bc::log::Level::Off);
    }

    // Runs an application with the facility and `windows`, active, and
    // records the shortcut events it emits.
    void start(std::vector<std::string> windows = {"main"}) {
        shell::testing::RunningAppOptions options;
        options.clock = m_clock;
        options.configure = [](shell::Builder& builder) { builder.plugin(shell::global_shortcut_plugin()); };
        for (auto& label : windows) options.windows.push_back(shortcuts_window(std::move(label)));
        m_loop.emplace(std::move(options));
        ASSERT_TRUE(m_loop->started());
        // The event's name is registered and the listener attached before sc::init runs, so
        // nothing emitted from then on is missed.
        ASSERT_TRUE(app().event_registry().insert("GlobalShortcutTriggeredEvent", "global-shortcut-triggered-event"));
        app().listen("global-shortcut-triggered-event", [this](const shell::EventDelivery& delivery) {
            // Deliveries may arrive on another thread while the test thread empties the list in
            // take_events.
            std::lock_guard lock(m_mutex);
            m_events.push_back(delivery.payload.dump());
        });
        // "Other" gives the tests an application to hand the focus to. Ours is made active before
        // init, and init runs in this step because it refuses to work off the main thread.
        m_loop->on_main([this] {
            (void)app().window_server().add_application("Other");
            (void)app().window_server().activate();
            sc::init(app());
        });
        ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    }

    const shell::AppHandle& app() const { return m_loop->app(); }
    w::WindowServer& server() const { return app().window_server(); }
    // Valid only after start(), which adds the facility's plugin to the application.
    shell::GlobalShortcutPlugin& facility() const { return *shell::GlobalShortcutPlugin::of(app()); }

    // A chord with one modifier makes four key events: modifier down, key down, key up, modifier
    // up. The fatal assertions need the function to return void.
    void press(const Chord& chord) {
        auto& keyboard = server().keyboard();
        for (auto m : chord.modifiers) ASSERT_TRUE(keyboard.key_down(m));
        ASSERT_TRUE(keyboard.key_down(chord.key));
        ASSERT_TRUE(keyboard.key_up(chord.key));
        for (auto m : chord.modifiers) ASSERT_TRUE(keyboard.key_up(m));
    }
    // Leaves the list empty, so the next call returns only what arrived in between.
    std::vector<std::string> take_events() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    // The log lines at warning and error level.
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        for (auto& line : m_logger->take()) {
            if (line.starts_with("WARN") || line.starts_with("ERROR")) out.push_back(line);
        }
        return out;
    }
    void on_main(std::function<void()> step) const { m_loop->on_main(std::move(step)); }
    // Every binding is registered, or none is.
    void expect_registered(bool registered) {
        // The window server is asked about each combination and the facility about its total, so
        // the two must agree.
        for (const auto& binding : sc::SHORTCUT_BINDINGS) {
            EXPECT_EQ(server().hot_keys().is_registered(*w::parse_accelerator(binding.accelerator)), registered)
                << binding.accelerator;
        }
        // Five is the size of the bindings table; a binding added there needs this number changed
        // as well.
        EXPECT_EQ(facility().registered_count(), registered ? 5u : 0u);
    }

    // Handed to each application through its options; no test here moves it forward.
    std::shared_ptr<bc::runtime::ManualClock> m_clock = std::make_shared<bc::runtime::ManualClock>();
    std::shared_ptr<bc::log::testing::CaptureLogger> m_logger = std::make_shared<bc::log::testing::CaptureLogger>();
    std::optional<shell::testing::RunningApp> m_loop;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

const w::KeyCode key_k = *w::key_by_name("K");
const w::KeyCode key_t = *w::key_by_name("T");

// Compares whole event lists, so an extra event fails as surely as a missing one. Control+Tab asks
// for both triggers and sends Pressed, then Released, while Command+K sends only Pressed. The
// unbound Control+K shares its key with Command+K and must send nothing, which shows that the
// modifiers are matched too.
TEST_F(ShortcutsTest, EachBindingSendsOnTheTriggersItAsksFor) {
    start();
    EXPECT_TRUE(sc::state_of(app()).active.load());
    expect_registered(true);
    struct Case {
        const char* name;
        Chord chord;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"Control+Tab",
         {{w::key::control}, w::key::tab},
         {R"({"action":"switch-app","state":"Pressed"})", R"({"action":"switch-app","state":"Released"})"}},
        {"Control+Shift+Tab",
         {{w::key::control, w::key::shift}, w::key::tab},
         {R"({"action":"switch-app-forward","state":"Pressed"})",
          R"({"action":"switch-app-forward","state":"Released"})"}},
        {"Command+K", {{w::key::command}, key_k}, {R"({"action":"toggle-search","state":"Pressed"})"}},
        {"Command+Shift+T",
         {{w::key::command, w::key::shift}, key_t},
         {R"({"action":"reopen-closed-window","state":"Pressed"})"}},
        {"Option+Return",
         {{w::key::option}, w::key::return_key},
         {R"({"action":"toggle-window-mode","state":"Released"})"}},
        {"an unbound Control+K", {{w::key::control}, key_k}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        press(c.chord);
        EXPECT_EQ(take_events(), c.events);
    }
    // Option+Return goes down with nothing sent, and sends once it is let go.
    ASSERT_TRUE(server().keyboard().key_down(w::key::option));
    ASSERT_TRUE(server().keyboard().key_down(w::key::return_key));
    EXPECT_TRUE(take_events().empty());
    ASSERT_TRUE(server().keyboard().key_up(w::key::return_key));
    ASSERT_TRUE(server().keyboard().key_up(w::key::option));
    EXPECT_EQ(take_events(), std::vector<std::string>{R"({"action":"toggle-window-mode","state":"Released"})"});
    EXPECT_TRUE(problems().empty());
}

// Losing the focus must free the combinations for the application in front, and regaining it must
// register each of them exactly once.
TEST_F(ShortcutsTest, ResigningGivesTheKeysBackAndActivationTakesThemAgainOnce) {
    start();
    on_main([this] { (void)server().user_activate_application("Other"); });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    EXPECT_FALSE(sc::state_of(app()).focused.load());
    EXPECT_FALSE(sc::state_of(app()).active.load());
    expect_registered(false);
    // The list of frontmost events keeps growing, so its size before the press serves as the base.
    // Control+Tab adds four entries, and before + 1 is Tab going down, after Control at before +
    // 0.
    const auto before = server().hot_keys().frontmost_events().size();
    press({{w::key::control}, w::key::tab});
    EXPECT_TRUE(take_events().empty());
    const auto events = server().hot_keys().frontmost_events();
    ASSERT_EQ(events.size(), before + 4);
    EXPECT_EQ(events[before + 1].code, w::key::tab);
    EXPECT_EQ(events[before + 1].phase, w::KeyPhase::down);
    // Masks off the other flag bits, so only the modifiers that can form a combination are
    // compared.
    EXPECT_EQ(events[before + 1].flags & w::modifier::combination_mask, w::modifier::control);

    // Two activations in a row: the second changes nothing, so nothing
    // registers twice (which the facility would refuse and the part log).
    on_main([this] {
        (void)server().activate();
        sc::sync_active_state(app());
    });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    expect_registered(true);
    press({{w::key::control}, w::key::tab});
    EXPECT_EQ(take_events().size(), 2u);
    EXPECT_TRUE(problems().empty());
}

// Focus alone is not enough to register. While the main window is minimized, a fresh activation
// sets focused but leaves the keys free; clearing the flag and syncing then registers them without
// another activation.
TEST_F(ShortcutsTest, AFoldedMainWindowRegistersNothingUntilItComesBack) {
    start();
    on_main([this] {
        sc::set_minimized(app(), true);
        sc::sync_active_state(app());
    });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    expect_registered(false);
    on_main([this] {
        (void)server().user_activate_application("Other");
        (void)server().activate();
    });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    EXPECT_TRUE(sc::state_of(app()).focused.load());
    expect_registered(false);
    on_main([this] {
        sc::set_minimized(app(), false);
        sc::sync_active_state(app());
    });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    expect_registered(true);
}

// Bindings register one by one, so a refusal costs one warning and one binding, not the whole set.
TEST_F(ShortcutsTest, ARefusedCombinationIsLoggedAndTheOthersStillTrigger) {
    start();
    on_main([this] { (void)server().user_activate_application("Other"); });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    // Another application takes Command+K while ours is in the background.
    server().user_hold_hot_key(*w::parse_accelerator("CommandOrControl+K"), "Other");
    // Drops the lines logged so far, so problems() below sees only those of the coming activation.
    m_logger->take();
    on_main([this] { (void)server().activate(); });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    // The warning names the binding as it is written in the table, CommandOrControl+K, while the
    // reason after it names the combination it resolves to, Command+K.
    EXPECT_EQ(problems(), std::vector<std::string>{"WARN " + std::string(shortcuts_log) +
                                                   " [shortcuts] failed to register CommandOrControl+K: hot key "
                                                   "Command+K is held by another application (Other)"});
    EXPECT_EQ(facility().registered_count(), 4u);
    press({{w::key::control}, w::key::tab});
    press({{w::key::command, w::key::shift}, key_t});
    // Sends nothing, since "Other" holds Command+K. The three expected events are two from
    // Control+Tab and one from Command+Shift+T.
    press({{w::key::command}, key_k});
    EXPECT_EQ(take_events(), (std::vector<std::string>{R"({"action":"switch-app","state":"Pressed"})",
                                                       R"({"action":"switch-app","state":"Released"})",
                                                       R"({"action":"reopen-closed-window","state":"Pressed"})"}));
}

TEST_F(ShortcutsTest, WithoutAMainWindowNothingEverRegisters) {
    start({"files"});
    EXPECT_EQ(problems(),
              std::vector<std::string>{"ERROR " + std::string(shortcuts_log) + " [shortcuts] main window not found"});
    on_main([this] {
        (void)server().user_activate_application("Other");
        (void)server().activate();
    });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    EXPECT_FALSE(sc::state_of(app()).active.load());
    expect_registered(false);
}

// The init inside start() finds no "main" window. That window is created afterwards, so the second
// init can fail only because of the thread it is called on.
TEST_F(ShortcutsTest, InitOffTheMainThreadInstallsNoObservers) {
    start({"files"});
    ASSERT_TRUE(app().create_window(shortcuts_window("main")));
    m_logger->take();
    // Called straight from the test thread, not through on_main.
    sc::init(app());
    EXPECT_EQ(problems(), std::vector<std::string>{"ERROR " + std::string(shortcuts_log) +
                                                   " [shortcuts] init_focus_tracking_macos must run on the main "
                                                   "thread"});
    on_main([this] {
        (void)server().user_activate_application("Other");
        (void)server().activate();
    });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    expect_registered(false);
}

TEST_F(ShortcutsTest, QuickFlipsOnASlowMainThreadEndInTheLastWantedState) {
    // With 50 flips the last i is 49, which is odd, so focused ends true and everything is
    // registered. With 51 the last i is 50 and nothing is.
    for (const int flips : {50, 51}) {
        SCOPED_TRACE(flips);
        start();
        m_logger->take();
        for (int i = 0; i < flips; ++i) {
            // Each flip finds the main thread busy for a while.
            (void)app().run_on_main([] { std::this_thread::sleep_for(1ms); });
            // Sets the wanted state directly, without the window server. The first flip stores
            // false over the true that start() left, so it is already a real change.
            sc::state_of(app()).focused.store(i % 2 == 1);
            sc::sync_active_state(app());
        }
        ASSERT_TRUE(sc::testing::wait_until_settled(app(), 30s));
        const bool last = flips % 2 == 0;
        EXPECT_EQ(sc::state_of(app()).active.load(), last);
        expect_registered(last);
        EXPECT_TRUE(problems().empty());
        m_loop.reset();
    }
}

}  // namespace
