/*
 * Writes the global shortcut event as JSON and describes that form. Both sides take their words
 * from action_name and state_name, so the declared enumerations and the written payload cannot
 * drift apart. The samples cover the listed actions in both states, and the enumerations' own
 * samples are cut from those events once written.
 */
#include "types/shortcuts.hpp"

#include <array>
#include <cstddef>

namespace bc::types::shortcuts {

std::string_view action_name(ShortcutAction action) {
    // Kept in the order of the ShortcutAction enumerators, since the value of the enumerator is
    // the index.
    static constexpr std::array<std::string_view, 5> names{"switch-app", "switch-app-forward", "toggle-search",
                                                           "reopen-closed-window", "toggle-window-mode"};
    // ToggleSearch, for instance, has the value 2 and gives "toggle-search". The index is not
    // checked, so action must be one of the declared enumerators.
    return names[static_cast<std::size_t>(action)];
}

std::string_view state_name(ShortcutTriggerState state) {
    return state == ShortcutTriggerState::Pressed ? "Pressed" : "Released";
}

namespace {
// This type and the next are never built; each serves only as the template argument that stands
// for one enumeration in describe_json.
struct ShortcutActionNames {};
struct ShortcutTriggerStateNames {};

// Feeds both the samples and the declared names. A new action has to be added here as well as to
// the table in action_name, or it would be missing from the description.
constexpr std::array all_actions{ShortcutAction::SwitchApp, ShortcutAction::SwitchAppForward,
                                 ShortcutAction::ToggleSearch, ShortcutAction::ReopenClosedWindow,
                                 ShortcutAction::ToggleWindowMode};

// The member `key` of what the event's writer writes for each sample.
std::vector<Json> member_samples(std::string_view key) {
    return json::members_of(json::samples_of<GlobalShortcutTriggeredEvent>(), key);
}
}  // namespace

std::vector<GlobalShortcutTriggeredEvent> json_samples(json::Tag<GlobalShortcutTriggeredEvent>) {
    std::vector<GlobalShortcutTriggeredEvent> out;
    // Five actions in two states give ten events.
    for (ShortcutAction a : all_actions) {
        out.push_back({a, ShortcutTriggerState::Pressed});
        out.push_back({a, ShortcutTriggerState::Released});
    }
    return out;
}

json::NamedDefinition describe_json(json::Tag<GlobalShortcutTriggeredEvent>, json::TypeCollection& types) {
    json::TypeDesc action = json::named<ShortcutActionNames>(
        types, "ShortcutAction",
        [](json::TypeCollection&) {
            // The views point to string literals, so they remain valid after this local vector is
            // gone.
            std::vector<std::string_view> names;
            for (ShortcutAction a : all_actions) names.push_back(action_name(a));
            return json::enumeration_of(names);
        },
        [](const json::TypeCollection&, const json::NamedType&) { return member_samples("action"); });
    json::TypeDesc state = json::named<ShortcutTriggerStateNames>(
        types, "ShortcutTriggerState",
        [](json::TypeCollection&) {
            return json::enumeration_of(
                std::array{state_name(ShortcutTriggerState::Pressed), state_name(ShortcutTriggerState::Released)});
        },
        [](const json::TypeCollection&, const json::NamedType&) { return member_samples("state"); });
    // The order matches write_json: action first, then state.
    return json::record_of({{"action", std::move(action)}, {"state", std::move(state)}});
}

Json write_json(const GlobalShortcutTriggeredEvent& event) {
    Json out = Json::object();
    out["action"] = action_name(event.action);
    out["state"] = state_name(event.state);
    return out;
}

}  // namespace bc::types::shortcuts
