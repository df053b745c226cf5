#include "bindings/commands/command_call.hpp"

#include <fmt/format.h>

#include "platform/shell/app.hpp"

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
        if (const auto* state = std::get_if<StateRef>(&value); state && *state->type == type) {
            return state->address;
        }
    }
    assert(false && "state not in the command's row");
    return nullptr;
}

std::string not_available_text(std::string_view command) {
    return fmt::format("{} is not available in this build", command);
}

}  // namespace bc::dispatch
