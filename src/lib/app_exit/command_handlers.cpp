/*
 * Unpacks a front-end exit command and passes it on to the exit flow. handle_command picks the
 * handler by command id and reads the arguments by their JSON names; the handler packs them into
 * an argument struct and wraps the JSON null that comes back in a Reply. describe_type stands
 * apart from that path and looks event types up by name.
 */
#include "lib/app_exit/command_handlers.hpp"

#include "lib/app_exit/commands.hpp"
#include "lib/app_exit/events.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::app_exit::command_handlers {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;

Reply request_app_exit(const platform::shell::AppHandle& app, std::string_view caller, bool confirm,
                       std::optional<std::int32_t> exit_code) {
    return Reply::value(commands::request_app_exit(app, caller, commands::RequestAppExitArgs{confirm, exit_code}));
}

Reply confirm_app_exit(const platform::shell::AppHandle& app, std::string_view caller, bool confirmed) {
    return Reply::value(commands::confirm_app_exit(app, caller, commands::ConfirmAppExitArgs{confirmed}));
}

// Takes the web view itself, because both the app and the label that the "main" check compares
// come from it.
Reply confirm_app_exit_prepared(const platform::shell::Webview& caller, std::uint64_t request_id, bool succeeded) {
    return Reply::value(commands::confirm_app_exit_prepared(
        caller.app(), caller.label(), commands::ConfirmAppExitPreparedArgs{request_id, succeeded}));
}

Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::request_app_exit: {
            // A null pointer from get becomes nullopt here, and value_or(0) in
            // commands::request_app_exit turns that into exit code 0.
            const std::int32_t* code = call.get<std::int32_t>("exitCode");
            return request_app_exit(call.app(), call.webview().label(), call.required<bool>("confirm"),
                                    code ? std::optional<std::int32_t>(*code) : std::nullopt);
        }
        case CommandId::confirm_app_exit:
            return confirm_app_exit(call.app(), call.webview().label(), call.required<bool>("confirmed"));
        case CommandId::confirm_app_exit_prepared:
            return confirm_app_exit_prepared(call.webview(), call.required<std::uint64_t>("requestId"),
                                             call.required<bool>("succeeded"));
        // An id without a case here never reaches the exit flow.
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<events::AppExitPrepareRequested>(),
        json::named_entry<events::AppExitConfirmRequested>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::app_exit::command_handlers
