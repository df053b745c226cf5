#pragma once

// The front-end commands of the canvas clipboard, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   clipboard_write
//   canvas_clipboard_write
//   canvas_pending_cut_get
//   canvas_clipboard_paste
//   canvas_clipboard_read
//   canvas_pending_cut_cancel
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::canvas_clipboard::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The canvas clipboard's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::canvas_clipboard::commands
