/*
 * Runs the shortcuts against a private X server, where a second client presses real key chords,
 * and checks the events and log lines that come out. start() builds the application, attaches the
 * display and runs init, so a test that needs a key taken beforehand grabs it first. Registration
 * happens on a background task, hence the wait_until_settled calls before counts are read. Events
 * arrive from another thread and are collected in m_events, and TearDown ends the application
 * before the members it uses are destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/x11_display/testing_xtest.hpp"
#include "platform/os/x11_display/x11_display.hpp"
#include "platform/shell/global_shortcut.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/shortcuts/shortcuts.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"
#include "platform/windowing/server.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace w = bc::platform::windowing;
namespace sc = bc::plugins::shortcuts;
namespace x11 = bc::platform::os::x11_display;
using namespace std::chrono_literals;

// The application with its shortcuts on a private Xvfb: a person presses the
// keys there.
class ShortcutsOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace);
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        m_person.emplace(m_xvfb.display());
        ASSERT_TRUE(m_person->ready());
    }
    void TearDown() override {
        std::optional<shell::WeakAppHandle> weak;
        if (m_loop) {
            // A running applier holds an application handle, so it has to finish before the
            // application can go away. The weak handle is taken now because app() needs m_loop.
            EXPECT_TRUE(sc::testing::wait_until_settled(app(), 10s));
            weak = app().downgrade();
        }
        m_loop.reset();
        // A shortcut's handler on the display's thread may hold the last
        // handle a while: the application (and its display) goes before the
        // server and the logger do.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (weak && weak->lock() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(weak && weak->lock()) << "the application outlived its loop";
        bc::log::testing::replace_logger(nullptr, bc::log::Level::Off);
    }

    void start() {
        shell::testing::RunningAppOptions options;
        // The application's clock stands still unless moved by hand; the waits in these tests use
        // the steady clock and still time out.
        options.clock = std::make_shared<bc::runtime::ManualClock>();
        options.configure = [](shell::Builder& builder) { builder.plugin(shell::global_shortcut_plugin()); };
        shell::WindowConfig main;
        main.label = "main";
        options.windows.push_back(main);
        m_loop.emplace(std::move(options));
        ASSERT_TRUE(m_loop->started());
        auto display = x11::open(m_xvfb.display());
        ASSERT_TRUE(display) << display.error().to_string();
        // The display, the event name and the listener are all in place before init, so the first
        // registrations already grab keys on this server and no event is missed.
        app().window_server().attach_display(std::move(*display));
        ASSERT_TRUE(app().event_registry().insert("GlobalShortcutTriggeredEvent", "global-shortcut-triggered-event"));
        app().listen("global-shortcut-triggered-event",
                     [this](const shell::EventDelivery& delivery) { m_events.add(delivery.payload.dump()); });
        // init must run on the main thread for focus tracking. Activating first lets it read the
        // application as active and register at once; "Other" exists so that a test can move the
        // focus away.
        m_loop->on_main([this] {
            (void)app().window_server().add_application("Other");
            (void)app().window_server().activate();
            sc::init(app());
        });
        ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    }
    const shell::AppHandle& app() const { return m_loop->app(); }
    // Empties the log as it reads, so a second call reports only newer warnings and errors.
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        for (auto& line : m_logger->take()) {
            if (line.starts_with("WARN") || line.starts_with("ERROR")) out.push_back(line);
        }
        return out;
    }

    // Declared first, so it takes effect before the server starts and lasts until after it is
    // gone.
    x11::testing::IgnoreSigpipe m_sigpipe;
    x11::testing::Xvfb m_xvfb{"320x240x24"};
    std::optional<x11::testing::XPerson> m_person;
    std::shared_ptr<bc::log::testing::CaptureLogger> m_logger = std::make_shared<bc::log::testing::CaptureLogger>();
    std::optional<shell::testing::RunningApp> m_loop;
    // Declared after m_loop and thus destroyed before it, while the listener writes here; TearDown
    // must therefore reset the loop first.
    x11::testing::Seen<std::string> m_events;
};

struct KeyChord {
    const char* name;
    std::vector<KeySym> modifiers;
    KeySym key;
    std::vector<std::string> events;
};

// Follows the order of SHORTCUT_BINDINGS. A binding for both triggers expects two events, the
// others one: Control+K reports its press and stays silent on release. The fourth row uses the
// right-hand modifiers, which have to count like the left ones.
const std::vector<KeyChord> display_chords = {
    {"Control+Tab",
     {XK_Control_L},
     XK_Tab,
     {R"({"action":"switch-app","state":"Pressed"})", R"({"action":"switch-app","state":"Released"})"}},
    {"Control+Shift+Tab",
     {XK_Control_L, XK_Shift_L},
     XK_Tab,
     {R"({"action":"switch-app-forward","state":"Pressed"})", R"({"action":"switch-app-forward","state":"Released"})"}},
    // CommandOrControl is Control on a display.
    {"Control+K", {XK_Control_L}, XK_k, {R"({"action":"toggle-search","state":"Pressed"})"}},
    {"Control+Shift+T", {XK_Control_R, XK_Shift_R}, XK_t, {R"({"action":"reopen-closed-window","state":"Pressed"})"}},
    {"Alt+Return", {XK_Alt_L}, XK_Return, {R"({"action":"toggle-window-mode","state":"Released"})"}},
};

TEST_F(ShortcutsOnDisplayTest, EachBindingPressedOnTheDisplaySendsItsEventWithOrWithoutLocks) {
    start();
    ASSERT_EQ(shell::GlobalShortcutPlugin::of(app())->registered_count(), 5u);
    // X reports Num Lock as a modifier bit and a key grab matches the modifiers exactly, so the
    // second pass fails if only the plain combination is grabbed.
    for (bool num_lock : {false, true}) {
        m_person->set_lock(XK_Num_Lock, num_lock);
        for (const auto& c : display_chords) {
            SCOPED_TRACE(std::string(c.name) + (num_lock ? " with Num Lock" : ""));
            m_person->chord(c.modifiers, c.key);
            const auto events = m_events.wait_for(c.events.size());
            // Empties the collector, so that the next chord's count starts from zero.
            m_events.take();
            EXPECT_EQ(events, c.events);
        }
    }
    m_person->set_lock(XK_Num_Lock, false);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ShortcutsOnDisplayTest, ResigningGivesTheKeysBackToOtherApplicationsOnTheDisplay) {
    start();
    // Activating another application makes this one resign, which runs the observer, the sync and
    // the unregistering.
    m_loop->on_main([this] { (void)app().window_server().user_activate_application("Other"); });
    ASSERT_TRUE(sc::testing::wait_until_settled(app(), 10s));
    EXPECT_EQ(shell::GlobalShortcutPlugin::of(app())->registered_count(), 0u);
    // Another client can take Control+K now, and the press reaches it alone.
    ASSERT_EQ(m_person->grab(XK_k, ControlMask), 0);
    m_person->chord({XK_Control_L}, XK_k);
    // Waiting for the other client's key press first shows that the chord was delivered before the
    // event list is checked for being empty.
    EXPECT_TRUE(m_person->receives_key_press(5s));
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
    m_person->ungrab(XK_k, ControlMask);
}

TEST_F(ShortcutsOnDisplayTest, ACombinationAnotherClientGrabbedIsLoggedAndTheOthersStillTrigger) {
    ASSERT_EQ(m_person->grab(XK_k, ControlMask), 0);
    start();
    // The whole list is compared, so this also shows that the other four registered without
    // complaint. The message names the binding as written, then the combination as the display
    // knows it.
    EXPECT_EQ(problems(), std::vector<std::string>{
                              "WARN brindlecourt_lib::plugins::shortcuts [shortcuts] failed to register "
                              "CommandOrControl+K: Control+K is already taken by another application on the display"});
    EXPECT_EQ(shell::GlobalShortcutPlugin::of(app())->registered_count(), 4u);
    m_person->chord({XK_Control_L}, XK_t);  // not bound: nothing
    m_person->chord({XK_Alt_L}, XK_Return);
    // Control+T was pressed first, so an event from it would stand ahead of this one.
    EXPECT_EQ(m_events.wait_for(1), std::vector<std::string>{R"({"action":"toggle-window-mode","state":"Released"})"});
    m_person->ungrab(XK_k, ControlMask);
}

}  // namespace
