/*
 * Checks the accelerator parser through tables of texts: accepted ones with their modifiers, key
 * and canonical spelling, the reading of "CommandOrControl" on a display, and refused ones with
 * their exact messages. Each row runs under a trace of its text, so a failure names the row. The
 * messages are compared whole, so a change of wording in the parser has to be made here as well.
 */
#include "platform/windowing/accelerator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bc::platform::windowing {
namespace {

using namespace modifier;

TEST(WindowingAccelerator, ParsesModifiersAndOneKey) {
    struct Case {
        std::string text;
        ModifierFlags modifiers;
        std::string key;
        std::string canonical;
    };
    // The canonical column differs from the input where names are aliases, where case differs and
    // where the order is not the canonical one: "Cmd+Shift+Escape" comes back as
    // "Shift+Command+Escape". "F1" and "7" show that a key needs no modifier.
    const Case cases[] = {
        {"Control+Tab", control, "Tab", "Control+Tab"},
        {"Control+Shift+Tab", control | shift, "Tab", "Control+Shift+Tab"},
        {"CommandOrControl+K", command, "K", "Command+K"},
        {"CommandOrControl+Shift+T", command | shift, "T", "Shift+Command+T"},
        {"Alt+Enter", option, "Enter", "Alt+Enter"},
        {"cmdorctrl+k", command, "K", "Command+K"},
        {"CTRL+ALT+DELETE", control | option, "Delete", "Control+Alt+Delete"},
        {"Option+Return", option, "Enter", "Alt+Enter"},
        {"Super+Space", command, "Space", "Command+Space"},
        {"Cmd+Shift+Escape", command | shift, "Escape", "Shift+Command+Escape"},
        {"Shift+F24", shift, "F24", "Shift+F24"},
        {"F1", 0, "F1", "F1"},
        {"7", 0, "7", "7"},
        {"Control+Left", control, "Left", "Control+Left"},
        {"Command+,", command, ",", "Command+,"},
        {"Ctrl+PageUp", control, "PageUp", "Control+PageUp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        // An assertion rather than an expectation, because the lines below dereference the result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        // Keys are compared by code, so "Option+Return" matches the row's "Enter".
        EXPECT_EQ(parsed->key, *key_by_name(c.key));
        EXPECT_EQ(accelerator_text(*parsed), c.canonical);
        // The canonical text reads back as the same combination.
        auto again = parse_accelerator(accelerator_text(*parsed));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *parsed);
    }
}

// Passes `CommandOrControl::control` explicitly, since the parser's default is the Command
// reading. Only the two combined names change their meaning; "Super" and "Command" keep the
// command flag, so "Command+Control+K" still yields two separate modifiers.
TEST(WindowingAccelerator, OnADisplayCommandOrControlIsControlAndCommandStaysSuper) {
    struct Case {
        std::string text;
        ModifierFlags modifiers;
    };
    const Case cases[] = {
        {"CommandOrControl+K", control},
        {"cmdorctrl+Shift+T", control | shift},
        {"Super+K", command},
        {"Command+Control+K", command | control},
        {"Control+Tab", control},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text, CommandOrControl::control);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
    }
    // Named twice once it means Control.
    EXPECT_EQ(parse_accelerator("Control+CommandOrControl+K", CommandOrControl::control).error().to_string(),
              "invalid accelerator `Control+CommandOrControl+K`: modifier `CommandOrControl` repeats a modifier named "
              "before");
}

TEST(WindowingAccelerator, RefusesBadTextsWithTheReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Blanks are not trimmed, so "Control + K" fails on the name "Control " with its trailing
    // blank. "Shift+shift+K" is a repeat because names match without regard to case, and the
    // message quotes the part as it was typed. The 129 letters are one byte over the limit, and
    // the message shows the first 32 of them.
    const Case cases[] = {
        {"", "invalid accelerator ``: it is empty"},
        {"Control+Shift", "invalid accelerator `Control+Shift`: it has no key, only modifiers"},
        {"Control+",
         "invalid accelerator `Control+`: it has an empty name (a \"+\" at the start, at the end or twice)"},
        {"+K", "invalid accelerator `+K`: it has an empty name (a \"+\" at the start, at the end or twice)"},
        {"Control++K",
         "invalid accelerator `Control++K`: it has an empty name (a \"+\" at the start, at the end or twice)"},
        {"Control+K+J", "invalid accelerator `Control+K+J`: `J` follows the key `K`; the key comes last"},
        {"K+Control", "invalid accelerator `K+Control`: `Control` follows the key `K`; the key comes last"},
        {"Hyper+K", "invalid accelerator `Hyper+K`: unknown modifier or key `Hyper`"},
        {"Control+F25", "invalid accelerator `Control+F25`: unknown modifier or key `F25`"},
        {"Control + K", "invalid accelerator `Control + K`: unknown modifier or key `Control `"},
        {"Cmd+CommandOrControl+K",
         "invalid accelerator `Cmd+CommandOrControl+K`: modifier `CommandOrControl` repeats a modifier named before"},
        {"Shift+shift+K", "invalid accelerator `Shift+shift+K`: modifier `shift` repeats a modifier named before"},
        {std::string(129, 'A'), "invalid accelerator `" + std::string(32, 'A') + "...`: longer than 128 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        // Stops the test if a text was accepted, as there would be no error to read below.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().to_string(), c.error);
    }
    // At the limit the text is read, not refused for its length.
    const std::string at_limit = std::string(128 - 2, 'X') + "+K";
    // 126 letters and the two bytes of "+K" make exactly 128, which the length test lets through;
    // the failure is then about the unknown name, and the text is quoted in full.
    EXPECT_EQ(parse_accelerator(at_limit).error().to_string(),
              "invalid accelerator `" + at_limit + "`: unknown modifier or key `" + std::string(126, 'X') + "`");
}

}  // namespace
}  // namespace bc::platform::windowing
