#pragma once

// The front-end commands of crash dumps, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_crash_dumps_enabled
//   set_crash_dumps_enabled
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::crash_dumps::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::crash_dumps::commands
