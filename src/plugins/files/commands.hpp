#pragma once

// The front-end commands of file operations, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_link_target
//   get_icon_for_file
//   get_icon_for_app
//   get_app_for_path
//   search_file_browser
//   stop_search_file_browser
//   get_files_metadata
//   list_folder_entries
//   get_named_files_metadata
//   get_folder_size
//   list_tree_children
//   path_entry_exists
//   get_context_folder
//   convert_office_to_pdf
// (The copy and move commands are entered through lib/dispatch, which
// gives them the exit's gate.)
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::files::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The files' public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::files::commands
