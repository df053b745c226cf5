/*
 * Turns the two front-end analytics calls into typed values and hands them to the AnalyticsState
 * taken from the call. Each branch reads one required JSON argument through the events reader; a
 * value that fails to read becomes an argument error naming the argument and the command, and the
 * state stays untouched. A separate lookup describes the two argument types by name for a JSON
 * type collection.
 */
#include "analytics/commands.hpp"

#include "analytics/events.hpp"
#include "analytics/state.hpp"
#include "platform/shell/invoke.hpp"

namespace bc::analytics::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    const auto& state = call.state<AnalyticsState>();
    switch (call.id()) {
        case dispatch::CommandId::analytics_capture: {
            // The row's Envelope kind hands the value over unchecked: the
            // reader's own messages are the answer.
            auto event = events::read_event(call.required<Json>("event"));
            if (!event) {
                return dispatch::Reply::argument_error(
                    platform::shell::invalid_args("event", call.name(), event.error().to_string()));
            }
            state.capture(std::move(*event));
            return dispatch::Reply::null();
        }
        case dispatch::CommandId::analytics_set_telegram_status: {
            auto status = events::read_messenger_auth_status(call.required<Json>("status"));
            if (!status) {
                return dispatch::Reply::argument_error(
                    platform::shell::invalid_args("status", call.name(), status.error().to_string()));
            }
            state.set_telegram_status(*status);
            return dispatch::Reply::null();
        }
        // An id other than the two above leaves the switch and gets the not-available reply below.
        default: break;
    }
    return dispatch::Reply::not_available();
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<events::AnalyticsEvent>(),
        json::named_entry<events::MessengerAuthStatus>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::analytics::commands
