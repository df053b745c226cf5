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
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::agent::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::agent::commands
