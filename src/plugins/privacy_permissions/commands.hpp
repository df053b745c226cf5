#pragma once

// The front-end commands of privacy permissions, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   list_privacy_permissions
//   open_privacy_settings
//   privacy_permission_for_path
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::privacy_permissions::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::privacy_permissions::commands
