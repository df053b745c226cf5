#include "types/shortcuts.hpp"

#include <array>
#include <cstddef>

namespace bc::types::shortcuts {

std::string_view action_name(ShortcutAction action) {
    static constexpr std::array<std::string_view, 5> names{"switch-app", "switch-app-forward", "toggle-search",
                                                           "reopen-closed-window", "toggle-window-mode"};
    return names[static_cast<std::size_t>(action)];
}

std::string_view state_name(ShortcutTriggerState state) {
    return state == ShortcutTriggerState::Pressed ? "Pressed" : "Released";
}

namespace {
struct ShortcutActionNames {};
struct ShortcutTriggerStateNames {};
}  // namespace

json::NamedDefinition describe_json(json::Tag<GlobalShortcutTriggeredEvent>, json::TypeCollection& types) {
    using A = ShortcutAction;
    json::TypeDesc action = json::named<ShortcutActionNames>(types, "ShortcutAction", [](json::TypeCollection&) {
        std::vector<std::string_view> names;
        for (A a : {A::SwitchApp, A::SwitchAppForward, A::ToggleSearch, A::ReopenClosedWindow, A::ToggleWindowMode}) {
            names.push_back(action_name(a));
        }
        return json::enumeration_of(names);
    });
    json::TypeDesc state = json::named<ShortcutTriggerStateNames>(types, "ShortcutTriggerState", [](json::TypeCollection&) {
        return json::enumeration_of(std::array{state_name(ShortcutTriggerState::Pressed),
                                               state_name(ShortcutTriggerState::Released)});
    });
    return json::record_of({{"action", std::move(action)}, {"state", std::move(state)}});
}

Json write_json(const GlobalShortcutTriggeredEvent& event) {
    Json out = Json::object();
    out["action"] = action_name(event.action);
    out["state"] = state_name(event.state);
    return out;
}

}  // namespace bc::types::shortcuts
