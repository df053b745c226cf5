#pragma once

// The sign-in commands that reach other subsystems: auth_init, auth_refresh,
// auth_logout and auth_start_login run the session flows and finalise the
// session change through the database state, the canvas clipboard and the
// event; the rest go to plugins/auth. Asynchronous rows run on a runtime
// task, where the flows may block.

#include "bindings/commands/command_call.hpp"
#include "plugins/auth/finalize.hpp"
#include "platform/shell/app.hpp"

namespace bc::dispatch::auth_commands {

Reply handle_command(CommandCall& call);

// The effects of a session change other than the claim and sync, which the
// database state adds: canvas clipboard owner, analytics, the event.
plugins::auth::SessionSideEffects session_side_effects(const platform::shell::AppHandle& app);

}  // namespace bc::dispatch::auth_commands
