/*
 * Passes the display-mode command on to the controller and describes the mode type by name. A mode
 * that cannot be read is answered with an argument error before the controller is touched.
 */
#include "plugins/set_do_not_disturb/commands.hpp"

#include "plugins/set_do_not_disturb/controller.hpp"

namespace bc::plugins::set_do_not_disturb::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::set_display_mode: {
            auto mode = call.read<controller::AppDisplayMode>("mode");
            if (!mode) return dispatch::Reply::argument_error(mode.error());
            controller::on_display_changed(controller::DisplayChange::of(**mode));
            // Sent without waiting for the platform switch, whose failure is only logged.
            return dispatch::Reply::null();
        }
        default: return dispatch::Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<controller::AppDisplayMode>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::set_do_not_disturb::commands
