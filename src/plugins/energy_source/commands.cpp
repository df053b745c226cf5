/*
 * Answers get_battery_status with the current battery reading written as JSON; a call with a
 * different id gets the not-available reply.
 */
#include "plugins/energy_source/commands.hpp"

#include "plugins/energy_source/monitor.hpp"

namespace bc::plugins::energy_source::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::get_battery_status) return dispatch::Reply::not_available();
    return dispatch::Reply::value(types::energy_source::write_json(battery::fetch_battery_status()));
}

}  // namespace bc::plugins::energy_source::commands
