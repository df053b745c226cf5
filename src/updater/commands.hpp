#pragma once

// The front-end commands of the self-updater, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_update_state
//   check_update
//   download_update
//   cancel_update_download
//   apply_update_and_restart
//   confirm_update_reboot
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::updater::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The updater's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::updater::commands
