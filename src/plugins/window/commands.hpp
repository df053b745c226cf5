#pragma once

// The front-end commands of window management, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_modifier_state
//   set_current_window_focus
//   set_current_webview_focus
//   set_window_focus
//   disable_window_transitions
//   raise_window_level
//   reveal_main_window
//   show_window_without_focus
//   attach_window_to_parent
//   detach_window_from_parent
//   present_attached_window
//   conceal_attached_window
//   get_active_window_label
//   get_panel_address
//   get_dropped_file_paths
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::window::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The windows' public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::window::commands
