#pragma once

// The sign-in commands that reach other subsystems: auth_init, auth_refresh,
// auth_logout and auth_start_login run the session flows and finalise the
// session change through the database state, the canvas clipboard and the
// event; the rest go to plugins/auth. Asynchronous rows run on a runtime
// task, where the flows may block.

#include "bindings/commands/command_call.hpp"

namespace bc::dispatch::auth_commands {

Reply handle_command(CommandCall& call);

}  // namespace bc::dispatch::auth_commands
