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

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::canvas_clipboard::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::canvas_clipboard::commands
