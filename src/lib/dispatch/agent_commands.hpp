#pragma once

// The agent's commands, entered here rather than in the agent plugin because
// the requests ask the exit whether new work is refused and sit above the
// browser. Asynchronous rows run on a runtime task; the rows not built yet
// answer "not available" through the plugin's own entry.

#include "bindings/commands/command_call.hpp"

namespace bc::dispatch::agent_commands {

Reply handle_command(CommandCall& call);

}  // namespace bc::dispatch::agent_commands
