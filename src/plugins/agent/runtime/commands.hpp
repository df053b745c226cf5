#pragma once

// The agent's commands, entered here rather than in the agent plugin because
// the requests ask the exit whether new work is refused and sit above the
// browser. Asynchronous rows run on a runtime task; the rows not built yet
// answer "not available" through the plugin's own entry.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::dispatch::agent_commands {

Reply handle_command(CommandCall& call);

// The agent's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::dispatch::agent_commands
