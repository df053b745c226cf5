/*
 * Tests the keyboard through its public calls: key events go in with inject(), key_down() and
 * key_up(), and come out at a sink that appends them to a vector. A test then compares the
 * recorded events and flags() with expected values. The tables run in order on one keyboard, so a
 * row relies on the keys that earlier rows left down. The last two tests cover reading flags()
 * from a second thread and the name tables, which need no keyboard object.
 */
#include "platform/windowing/keyboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bc::platform::windowing {
namespace {

TEST(WindowingKeyboard, ModifierKeysSetDeviceIndependentFlags) {
    std::vector<KeyEvent> seen;
    Keyboard keyboard([&](const KeyEvent& e) { seen.push_back(e); });
    struct Step {
        KeyPhase phase;
        KeyCode code;
        ModifierFlags flags_after;
    };
    // The rows form one continuous session, so moving or removing one changes the flags expected
    // in the rows after it. Both Command keys go down before either goes up, which tells a per-key
    // record apart from a bit that any release would clear.
    const Step steps[] = {
        {KeyPhase::down, key::right_command, modifier::command},
        {KeyPhase::down, key::command, modifier::command},
        // Releasing one side keeps the bit while the other side is down.
        {KeyPhase::up, key::right_command, modifier::command},
        {KeyPhase::up, key::command, 0},
        {KeyPhase::down, key::shift, modifier::shift},
        {KeyPhase::down, key::right_control, modifier::shift | modifier::control},
        {KeyPhase::down, key::right_option, modifier::shift | modifier::control | modifier::option},
        {KeyPhase::up, key::shift, modifier::control | modifier::option},
        {KeyPhase::up, key::right_control, modifier::option},
        {KeyPhase::up, key::right_option, 0},
        // Caps Lock toggles on its key-down and is not a held modifier.
        {KeyPhase::down, key::caps_lock, modifier::caps_lock},
        {KeyPhase::up, key::caps_lock, modifier::caps_lock},
        {KeyPhase::down, key::right_shift, modifier::caps_lock | modifier::shift},
        {KeyPhase::up, key::right_shift, modifier::caps_lock},
        {KeyPhase::down, key::caps_lock, 0},
        {KeyPhase::up, key::caps_lock, 0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(keyboard.inject(steps[i].phase, steps[i].code).has_value());
        EXPECT_EQ(keyboard.flags(), steps[i].flags_after);
        // Exactly one event per injection: after step 0 the vector holds 1 entry, after step 1 it
        // holds 2. Stopping here on a mismatch also keeps seen[i] below within bounds.
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen[i], (KeyEvent{steps[i].phase, steps[i].code, "", steps[i].flags_after}));
    }
}

TEST(WindowingKeyboard, KeyEventsCarryCharactersAndCurrentFlags) {
    std::vector<KeyEvent> seen;
    Keyboard keyboard([&](const KeyEvent& e) { seen.push_back(e); });
    ASSERT_TRUE(keyboard.key_down(key::shift).has_value());
    ASSERT_TRUE(keyboard.key_down(*key_by_name("K"), "K").has_value());
    ASSERT_TRUE(keyboard.key_up(*key_by_name("K"), "K").has_value());
    ASSERT_TRUE(keyboard.key_up(key::shift).has_value());
    ASSERT_TRUE(keyboard.key_down(*key_by_name("E"), "é").has_value());
    // An event carries the flags that hold after it: Shift's own key-down already has the shift
    // bit and its key-up has 0. The literal codes 40 and 14 pin down what key_by_name() returned
    // for K and E.
    const std::vector<KeyEvent> expected{
        {KeyPhase::down, key::shift, "", modifier::shift},
        {KeyPhase::down, 40, "K", modifier::shift},
        {KeyPhase::up, 40, "K", modifier::shift},
        {KeyPhase::up, key::shift, "", 0},
        {KeyPhase::down, 14, "é", 0},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(keyboard.is_held(modifier::shift));
}

TEST(WindowingKeyboard, RefusedInjectionsLeaveStateAlone) {
    std::vector<KeyEvent> seen;
    Keyboard keyboard([&](const KeyEvent& e) { seen.push_back(e); });
    ASSERT_TRUE(keyboard.key_down(key::control).has_value());
    ASSERT_TRUE(keyboard.key_down(key::tab).has_value());
    // Drops the two setup events, so that an empty vector at the end proves no refused injection
    // reached the sink.
    seen.clear();
    struct Case {
        KeyPhase phase;
        KeyCode code;
        std::string characters;
        std::string error;
    };
    // The limits are probed one step outside: code 256 against a maximum of 255, and 65 bytes
    // against 64. Code 200 is in range but has no name, so its numbered form "key 200" follows the
    // message's own word "key".
    const Case cases[] = {
        {KeyPhase::down, key::tab, "", "key Tab is already down"},
        {KeyPhase::up, key::space, "", "key Space is not down"},
        {KeyPhase::up, 200, "", "key key 200 is not down"},
        {KeyPhase::down, 256, "", "key code 256 is out of range (0 to 255)"},
        {KeyPhase::down, 0, std::string(65, 'a'), "key characters are 65 bytes long, more than 64"},
        {KeyPhase::down, 0, "\xff", "key characters are not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = keyboard.inject(c.phase, c.code, c.characters);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(keyboard.flags(), modifier::control);
    // "A" was refused above, so it is not down and can go down now.
    EXPECT_TRUE(keyboard.key_down(0, "a").has_value());
}

TEST(WindowingKeyboard, FlagsAreReadableWhileAnotherThreadInjects) {
    Keyboard keyboard(nullptr);
    std::thread injector([&] {
        for (int i = 0; i < 2000; ++i) {
            (void)keyboard.key_down(key::option);  // cannot fail: the key alternates
            (void)keyboard.key_up(key::option);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const ModifierFlags f = keyboard.flags();
        ASSERT_TRUE(f == 0 || f == modifier::option) << f;
    }
    // The final check needs the injector's last key-up to have happened, so the join must come
    // first.
    injector.join();
    EXPECT_EQ(keyboard.flags(), 0u);
}

TEST(WindowingKeyboard, KeyNamesRoundTrip) {
    struct Case {
        std::string name;
        KeyCode code;
        std::string canonical;
    };
    // Several names may lead to one code, but a code gives back a single canonical name: "Return"
    // and "enter" both find 36, which reads "Enter".
    const Case cases[] = {
        {"a", 0, "A"},
        {"K", 40, "K"},
        {"0", 29, "0"},
        {"9", 25, "9"},
        {"f1", 122, "F1"},
        {"F24", 131, "F24"},
        {"Return", 36, "Enter"},
        {"enter", 36, "Enter"},
        {"esc", 53, "Escape"},
        {"ArrowUp", 126, "Up"},
        {"PAGEDOWN", 121, "PageDown"},
        {"minus", 27, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(key_by_name(c.name), c.code);
        EXPECT_EQ(key_name(c.code), c.canonical);
    }
    EXPECT_EQ(key_by_name("Shift"), std::nullopt);
    EXPECT_EQ(key_by_name("F25"), std::nullopt);
}

}  // namespace
}  // namespace bc::platform::windowing
