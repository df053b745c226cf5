// get_modifier_state through the dispatcher, reading the window server's
// keyboard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windowing/keyboard.hpp"
#include "plugins/window/testing/activity_app_testing.hpp"

namespace bc::plugins::window {
namespace {

using platform::shell::InvokeOutcome;
using platform::shell::testing::expect_ok;
using platform::shell::testing::RunningApp;
using window::testing::activity_app_options;
namespace key = platform::windowing::key;

// One application serves every row: the row's keys go down on the server's own keyboard, all four
// names are asked through the dispatcher, and the keys come up again. A modifier answers pressed
// when its left or its right key is held, and Caps Lock alone presses none of the four.
TEST(GetModifierState, AnswersFromTheHeldKeysWhateverCapsLockSays) {
    RunningApp app(activity_app_options());
    auto& keyboard = app.server().keyboard();
    struct Case {
        std::string name;
        std::vector<platform::windowing::KeyCode> held;
        // control, meta, shift, alt
        std::vector<std::string> answers;
    };
    // Right Shift with left Control must answer pressed for control and shift and released for
    // meta and alt, so a mix-up of sides or of modifiers shows in that row.
    const std::vector<Case> cases = {
        {"nothing held", {}, {"released", "released", "released", "released"}},
        {"the right Command key", {key::right_command}, {"released", "pressed", "released", "released"}},
        {"the left Command key", {key::command}, {"released", "pressed", "released", "released"}},
        {"Caps Lock on", {key::caps_lock}, {"released", "released", "released", "released"}},
        {"right Shift and left Control",
         {key::right_shift, key::control},
         {"pressed", "released", "pressed", "released"}},
        {"both Option keys", {key::option, key::right_option}, {"released", "released", "released", "pressed"}},
        {"right Control", {key::right_control}, {"pressed", "released", "released", "released"}},
    };
    const std::vector<std::string> names = {"control", "meta", "shift", "alt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto code : c.held) expect_ok(keyboard.key_down(code));
        // The index ties names[i] to answers[i], so the order of `names` has to stay control,
        // meta, shift, alt, as in the rows.
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const auto outcome = app.invoke("get_modifier_state", Json{{"key", names[i]}});
            EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved);
            EXPECT_EQ(outcome.value, c.answers[i]);
        }
        // The keyboard is shared by the rows, so a key left down would leak: right Command still
        // held would turn the Caps Lock row's meta answer into pressed.
        for (auto code : c.held) expect_ok(keyboard.key_up(code));
    }
}

// Names match exactly, so `Control` is refused although `control` is accepted, and a payload
// without the key is rejected with a text of its own.
TEST(GetModifierState, RefusesNamesOutsideTheFourWithTheReadersMessage) {
    RunningApp app(activity_app_options());
    struct Case {
        Json payload;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json{{"key", "Control"}},
         "invalid args `key` for command `get_modifier_state`: unknown variant `Control`, expected one of `control`, "
         "`meta`, `shift`, `alt`"},
        {Json{{"key", "cmd"}},
         "invalid args `key` for command `get_modifier_state`: unknown variant `cmd`, expected one of `control`, "
         "`meta`, `shift`, `alt`"},
        {Json::object(),
         "invalid args `key` for command `get_modifier_state`: command get_modifier_state missing required key key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto outcome = app.invoke("get_modifier_state", c.payload);
        EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Rejected);
        EXPECT_EQ(outcome.value, c.text);
    }
}

}  // namespace
}  // namespace bc::plugins::window
