#pragma once

// The front-end commands of the system clipboard, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   clipboard_read: the clipboard as a ClipboardPayload, or 601 / 603.
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::clipboard::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The clipboard's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::clipboard::commands
