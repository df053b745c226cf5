#pragma once

// The front-end commands of the AI agent, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   agent_ask
//   agent_ask_for_chat
//   agent_list_provider_models
//   agent_pick_attachments
//   agent_register_attachment_paths
//   agent_bridge_resolve
//   agent_bridge_reject
//
// Asynchronous rows run on a runtime task. The requests ask `blocks_new_work`
// (the application's exit, above this plugin) whether new work is refused.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "plugins/agent/runtime/turn.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::agent::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call, BlocksNewWork blocks_new_work);

// The agent's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::agent::commands
