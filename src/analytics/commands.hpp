#pragma once

// The front-end commands of product analytics, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   analytics_capture
//   analytics_set_telegram_status
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::analytics::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The analytics' public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::analytics::commands
