// get_modifier_state with the application on a display: the keys held on
// that display's keyboard, not the window server's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/x11_display/x11_display.hpp"
#include "plugins/window/testing/activity_app_testing.hpp"
#include "platform/os/x11_display/testing_xtest.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window {
namespace {

namespace x11 = platform::os::x11_display;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;
using window::testing::activity_app_options;

// Presses real keys on a virtual display and asks for each modifier through the command, so the
// whole path from keyboard to reply is covered.
TEST(GetModifierStateOnADisplay, AnswersFromTheKeysHeldOnTheDisplay) {
    x11::testing::IgnoreSigpipe sigpipe;
    // Locals are destroyed in reverse order, so the application and the key presser are gone
    // before the display server stops, and the SIGPIPE guard outlasts them all.
    x11::testing::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    RunningApp app(activity_app_options());
    auto display = x11::open(xvfb.display());
    ASSERT_TRUE(display) << display.error().to_string();
    // From here the window server has a display, which makes the command read the display's keys
    // and not the server's own flags.
    app.server().attach_display(std::move(*display));
    x11::testing::XPerson person(xvfb.display());
    ASSERT_TRUE(person.ready());
    // Held on the window server only: the display's keyboard is what counts.
    app.server().user_set_modifier_flags(platform::windowing::modifier::shift);

    // The answers stand in the same order as names below and are matched by index.
    struct Case {
        std::string name;
        std::vector<KeySym> held;
        // control, meta, shift, alt
        std::vector<std::string> answers;
    };
    // The first row proves the source: shift is set on the window server, yet "released" is
    // expected for it.
    const std::vector<Case> cases = {
        {"nothing held", {}, {"released", "released", "released", "released"}},
        {"right Control", {XK_Control_R}, {"pressed", "released", "released", "released"}},
        {"left Super", {XK_Super_L}, {"released", "pressed", "released", "released"}},
        {"left Shift and Alt", {XK_Shift_L, XK_Alt_L}, {"released", "released", "pressed", "pressed"}},
    };
    const std::vector<std::string> names = {"control", "meta", "shift", "alt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto keysym : c.held) person.key(keysym, true);
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const auto outcome = app.invoke("get_modifier_state", Json{{"key", names[i]}});
            EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved);
            EXPECT_EQ(outcome.value, c.answers[i]);
        }
        // Keys left down would leak into the next row: right Control would still read "pressed" in
        // the left Super row, which expects "released".
        for (auto keysym : c.held) person.key(keysym, false);
    }
}

}  // namespace
}  // namespace bc::plugins::window
