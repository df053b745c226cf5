#pragma once

// The front-end commands of sign-in, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   auth_init
//   auth_get_session
//   auth_start_login
//   auth_cancel_login
//   auth_refresh
//   auth_logout
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::auth::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::auth::commands
