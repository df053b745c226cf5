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

Json write_json(const GlobalShortcutTriggeredEvent& event) {
    Json out = Json::object();
    out["action"] = action_name(event.action);
    out["state"] = state_name(event.state);
    return out;
}

}  // namespace bc::types::shortcuts
