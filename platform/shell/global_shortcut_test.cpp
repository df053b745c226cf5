/*
 * Tests the shortcut plugin inside a running application with a manual clock. One test sends a
 * table of accelerator texts through registration and release; the other presses a key from a
 * second thread and lets the handler call back into the plugin. The expectations fit the route
 * through the server's registry: CommandOrControl comes out as the command modifier, and the
 * registry itself is asked whether a combination is held.
 */
#include "platform/shell/global_shortcut.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/testing_running_app.hpp"
#include "platform/windowing/accelerator.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::shell {
namespace {

namespace w = platform::windowing;

// Starts a fresh application for each test, so registrations do not carry over. m_facility is
// borrowed from that application and must not be used once m_loop is reset.
class GlobalShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        WindowConfig main;
        main.label = "main";
        testing::RunningAppOptions options;
        options.windows = {main};
        options.clock = m_clock;
        // The plugin has to be added while the application is built, or the lookup below finds
        // nothing.
        options.configure = [](Builder& builder) { builder.plugin(global_shortcut_plugin()); };
        m_loop.emplace(std::move(options));
        // A fatal assertion leaves SetUp here, before app() is asked of an application that did
        // not start.
        ASSERT_TRUE(m_loop->started());
        m_facility = GlobalShortcutPlugin::of(m_loop->app());
        ASSERT_NE(m_facility, nullptr);
    }
    void TearDown() override { m_loop.reset(); }

    w::WindowServer& server() const { return m_loop->app().window_server(); }

    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    std::optional<testing::RunningApp> m_loop;
    GlobalShortcutPlugin* m_facility = nullptr;
};

TEST_F(GlobalShortcutTest, AcceleratorTextsRegisterTheirCombinationOrAreRefused) {
    namespace m = w::modifier;
    // A row with a combination must register exactly that one; a row without must be refused with
    // exactly this error text.
    struct Case {
        std::string text;
        std::optional<w::Accelerator> combination;
        std::string error;
    };
    // Dereferences the lookup unchecked, so rows may use only key names that exist.
    const auto key = [](std::string_view name) { return *w::key_by_name(name); };
    // The rows share one application and their order matters: `Option+Return` is refused because
    // `Alt+Enter` before it already holds the same combination.
    const std::vector<Case> cases = {
        {"Control+Tab", w::Accelerator{m::control, w::key::tab}, ""},
        {"ctrl+shift+tab", w::Accelerator{m::control | m::shift, w::key::tab}, ""},
        {"CommandOrControl+K", w::Accelerator{m::command, key("K")}, ""},
        {"CmdOrCtrl+Shift+T", w::Accelerator{m::command | m::shift, key("T")}, ""},
        {"Alt+Enter", w::Accelerator{m::option, w::key::return_key}, ""},
        {"Option+Return", std::nullopt, "hot key Alt+Enter is already registered"},
        {"Super+F24", w::Accelerator{m::command, key("F24")}, ""},
        {"Cmd+Space", w::Accelerator{m::command, w::key::space}, ""},
        {"Command+Escape", w::Accelerator{m::command, w::key::escape}, ""},
        {"Control+ArrowUp", w::Accelerator{m::control, key("Up")}, ""},
        {"7", w::Accelerator{0, key("7")}, ""},
        {"", std::nullopt, "invalid accelerator ``: it is empty"},
        {"Control+", std::nullopt,
         "invalid accelerator `Control+`: it has an empty name (a \"+\" at the start, at the end or twice)"},
        {"Control+Shift", std::nullopt, "invalid accelerator `Control+Shift`: it has no key, only modifiers"},
        {"K+Control", std::nullopt,
         "invalid accelerator `K+Control`: `Control` follows the key `K`; the key comes last"},
        {"Hyper+K", std::nullopt, "invalid accelerator `Hyper+K`: unknown modifier or key `Hyper`"},
        {"Shift+shift+K", std::nullopt,
         "invalid accelerator `Shift+shift+K`: modifier `shift` repeats a modifier named before"},
        {"F25", std::nullopt, "invalid accelerator `F25`: unknown modifier or key `F25`"},
    };
    std::size_t registered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto done =
            m_facility->register_shortcut(c.text, [](const AppHandle&, const w::Accelerator&, ShortcutState) {});
        // Success is turned into an empty text, so one comparison covers both kinds of row.
        EXPECT_EQ(done ? std::string() : done.error().to_string(), c.error);
        if (c.combination) {
            ++registered;
            EXPECT_TRUE(server().hot_keys().is_registered(*c.combination));
        }
        // Checked after refused rows too, so a refusal that left an entry behind would show. The
        // count is 5 after `Alt+Enter`, still 5 after the refused `Option+Return`, and 10 after
        // `7`.
        EXPECT_EQ(m_facility->registered_count(), registered);
    }
    ASSERT_TRUE(m_facility->unregister_all());
    EXPECT_EQ(m_facility->registered_count(), 0u);
    // A count of zero shows only that the plugin's tables are empty; this asks the registry
    // whether the combinations were really given back.
    for (const auto& c : cases) {
        if (c.combination) {
            EXPECT_FALSE(server().hot_keys().is_registered(*c.combination)) << c.text;
        }
    }
}

TEST_F(GlobalShortcutTest, AHandlerThatCallsTheFacilityDoesNotDeadlock) {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::promise<void> finished;
    ASSERT_TRUE(m_facility->register_shortcut("Control+K", [&](const AppHandle& app, const w::Accelerator& keys,
                                                               ShortcutState state) {
        std::string line = w::accelerator_text(keys) + (state == ShortcutState::Pressed ? " pressed" : " released");
        // From inside the delivery: give every combination back, then
        // take another one.
        auto* facility = GlobalShortcutPlugin::of(app);
        auto gone = facility->unregister_all();
        auto again =
            facility->register_shortcut("Control+J", [](const AppHandle&, const w::Accelerator&, ShortcutState) {});
        // Both calls must succeed for the line to end in ok, so a timed-out post to the main
        // thread shows up in the text compared below.
        line += gone && again ? " ok" : " failed";
        std::lock_guard lock(mutex);
        seen.push_back(line);
        // Set last, so the test thread looks at `seen` only after the line is in it. A promise
        // takes one value, so the handler must run once only: Control+K is given back above, and
        // its release must not arrive here.
        finished.set_value();
    }));
    const auto k = *w::key_by_name("K");
    auto delivered = finished.get_future();
    // Pressed off the main thread: the handler's calls post to the main
    // thread and wait there, with no lock of the facility held.
    std::thread presser([&] {
        (void)server().keyboard().key_down(w::key::control);
        (void)server().keyboard().key_down(k);
    });
    // The handler makes two calls that wait at most 2000 ms each, about 4 seconds together. Ten
    // seconds therefore leaves room for both limits to expire and be reported as failed before the
    // test speaks of a deadlock.
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlocked";
    presser.join();
    (void)server().keyboard().key_up(k);
    (void)server().keyboard().key_up(w::key::control);
    // One line only: the key_up calls above must add no released entry, since the combination was
    // given back during the press.
    EXPECT_EQ(seen, std::vector<std::string>{"Control+K pressed ok"});
    // The one left is Control+J, taken from inside the handler.
    EXPECT_EQ(m_facility->registered_count(), 1u);
    EXPECT_FALSE(server().hot_keys().is_registered(w::Accelerator{w::modifier::control, k}));
    EXPECT_TRUE(server().hot_keys().is_registered(w::Accelerator{w::modifier::control, *w::key_by_name("J")}));
}

}  // namespace
}  // namespace bc::platform::shell
