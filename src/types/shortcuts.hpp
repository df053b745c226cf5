#pragma once

// The records of a global shortcut's trigger, sent to the front end (the
// payload of "global-shortcut-triggered-event"). Written only, never read.

#include <string_view>

#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::types::shortcuts {

enum class ShortcutAction {
    SwitchApp,
    SwitchAppForward,
    ToggleSearch,
    ReopenClosedWindow,
    ToggleWindowMode,
};

// The documentation text the typed front-end declarations carry.
inline constexpr std::string_view shortcut_action_doc =
    "Действия глобальных сочетаний клавиш. Значения повторяют включённые записи "
    "собственной таблицы сочетаний фронтенда, и ровно эти записи модуль "
    "регистрирует в операционной системе";

// "switch-app", "switch-app-forward", "toggle-search", "reopen-closed-window",
// "toggle-window-mode".
std::string_view action_name(ShortcutAction action);

// Written as the variant names, capitalised: "Pressed", "Released".
enum class ShortcutTriggerState { Pressed, Released };

std::string_view state_name(ShortcutTriggerState state);

struct GlobalShortcutTriggeredEvent {
    ShortcutAction action;
    ShortcutTriggerState state;
};

// {"action": ..., "state": ...}, in this order.
Json write_json(const GlobalShortcutTriggeredEvent& event);
constexpr std::string_view json_type_name(json::Tag<GlobalShortcutTriggeredEvent>) {
    return "GlobalShortcutTriggeredEvent";
}
json::NamedDefinition describe_json(json::Tag<GlobalShortcutTriggeredEvent>, json::TypeCollection& types);
// Every action, pressed and released.
std::vector<GlobalShortcutTriggeredEvent> json_samples(json::Tag<GlobalShortcutTriggeredEvent>);

}  // namespace bc::types::shortcuts
