#include "plugins/auth/commands.hpp"

#include "platform/shell/typed_event.hpp"
#include "plugins/auth/events.hpp"
#include "plugins/auth/state.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::auth::commands {

// auth_get_session and auth_cancel_login are wired; the four that need the
// sign-in flows answer "not available" until those are.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.name() == "auth_get_session") {
        const auto& state = call.state<AuthState>();
        return dispatch::Reply::value(json::write(AuthCommandOutput{state.session()}));
    }
    if (call.name() == "auth_cancel_login") {
        auto input = call.read<AuthCancelLoginInput>("input");
        if (!input) return dispatch::Reply::argument_error(input.error());
        auto& state = call.state<AuthState>();
        if (auto cancelled = state.cancel_login((*input)->login_id)) {
            // No listener runs without a started login; an emit failure is
            // dropped as the senders of this event do.
            (void)platform::shell::emit_record(call.app(), AuthLoginFlowEvent::cancelled(cancelled->login_id));
        }
        return dispatch::Reply::value(json::write(AuthCommandOutput{state.session()}));
    }
    return dispatch::Reply::not_available();
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<AuthCancelLoginInput>(),
        json::named_entry<AuthCommandOutput>(),
        json::named_entry<AuthStartLoginOutput>(),
        json::named_entry<AuthSession>(),
        // What the sign-in's events carry.
        json::named_entry<AuthLoginFlowEvent>(),
        json::named_entry<AuthSessionChangedEvent>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::auth::commands
