#pragma once

// The front-end commands of the battery and power source, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_battery_status
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::energy_source::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::energy_source::commands
