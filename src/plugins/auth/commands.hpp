#pragma once

// The front-end commands of sign-in, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   auth_init
//   auth_get_session
//   auth_start_login
//   auth_cancel_login
//   auth_refresh
//   auth_logout
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::auth::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The sign-in's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::auth::commands
