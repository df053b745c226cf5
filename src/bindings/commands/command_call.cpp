/*
 * Finds a call's arguments by key and its managed states by type, and overwrites secret arguments
 * in place. Key lookup and wiping both rely on slot i holding the value of parameter i in the row.
 * A secret can exist twice, as a read value in its slot and in the payload, so the wipe visits
 * both.
 */
#include "bindings/commands/command_call.hpp"

#include <fmt/format.h>

#include "platform/shell/app_handle.hpp"

namespace bc::dispatch {

platform::shell::AppHandle CommandCall::app() const { return m_invoke->app(); }

std::optional<platform::shell::Window> CommandCall::window() const { return m_invoke->webview().window(); }

std::size_t CommandCall::index_of(std::string_view key) const {
    const auto params = m_spec->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].key() == key) {
            return i;
        }
    }
    assert(false && "parameter not in the command's row");
    return 0;
}

void* CommandCall::state_address(const std::type_info& type) const {
    for (const ArgValue& value : m_values) {
        // Compares the type_info objects, not their addresses, since one type may have several.
        if (const auto* state = std::get_if<StateRef>(&value); state && *state->type == type) {
            return state->address;
        }
    }
    assert(false && "state not in the command's row");
    return nullptr;
}

namespace {

void command_call_zero(std::string& text) {
    // Volatile keeps the compiler from dropping these writes as dead stores.
    volatile char* data = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) data[i] = 0;
}

void command_call_zero(Json& value) {
    if (value.is_string()) {
        command_call_zero(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (Json& element : value) {
            if (element.is_string()) {
                command_call_zero(element.get_ref<std::string&>());
            } else {
                element = 0;
            }
        }
    }
}

}  // namespace

void wipe_secret_arguments(const CommandSpec& spec, std::span<ArgValue> slots, platform::shell::InvokeBody& payload) {
    Json* object = std::get_if<Json>(&payload);
    // A payload that is not an object has no keys to search, so only the slots are wiped.
    if (object != nullptr && !object->is_object()) object = nullptr;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const ParamSpec& param = spec.params[i];
        if (param.sensitivity != Sensitivity::Secret) continue;
        if (i < slots.size()) {
            // A borrowed JSON argument matches neither alternative; its text is reached through
            // the payload below.
            if (auto* text = std::get_if<std::string>(&slots[i])) command_call_zero(*text);
            if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&slots[i])) {
                volatile std::uint8_t* data = bytes->data();
                for (std::size_t j = 0; j < bytes->size(); ++j) data[j] = 0;
            }
        }
        if (object == nullptr) continue;
        // Looks under the camelCase key, so "context_id" is found as "contextId"; an absent
        // optional is skipped.
        if (auto found = object->find(param.key()); found != object->end()) command_call_zero(*found);
    }
}

std::string not_available_text(std::string_view command) {
    return fmt::format("{} is not available in this build", command);
}

}  // namespace bc::dispatch
