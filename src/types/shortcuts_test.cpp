/*
 * Checks the exact JSON text of the shortcut event for the five actions, written by write_json and
 * dumped.
 */
#include "types/shortcuts.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bc::types::shortcuts;

TEST(ShortcutRecords, EveryActionAndStateIsWrittenWithItsKeysInOrder) {
    struct Case {
        ShortcutAction action;
        ShortcutTriggerState state;
        const char* json;
    };
    // Each action appears once, with the two states spread over the rows instead of paired with
    // every action; the name of one does not depend on the other.
    const Case cases[] = {
        {ShortcutAction::SwitchApp, ShortcutTriggerState::Pressed, R"({"action":"switch-app","state":"Pressed"})"},
        {ShortcutAction::SwitchAppForward, ShortcutTriggerState::Released,
         R"({"action":"switch-app-forward","state":"Released"})"},
        {ShortcutAction::ToggleSearch, ShortcutTriggerState::Pressed,
         R"({"action":"toggle-search","state":"Pressed"})"},
        {ShortcutAction::ReopenClosedWindow, ShortcutTriggerState::Pressed,
         R"({"action":"reopen-closed-window","state":"Pressed"})"},
        {ShortcutAction::ToggleWindowMode, ShortcutTriggerState::Released,
         R"({"action":"toggle-window-mode","state":"Released"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Comparing the dumped text also fixes the key order, which a comparison of parsed objects
        // could miss.
        EXPECT_EQ(write_json(GlobalShortcutTriggeredEvent{c.action, c.state}).dump(), c.json);
    }
}

}  // namespace
