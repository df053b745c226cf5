#pragma once

// The front-end commands of notifications, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   list_notifications
//   dismiss_notifications
//   set_notification_templates (the texts bounded to 1,024 characters each)
//   take_launch_notification_route (the notification that started the application, once)
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::notifications::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The notifications' public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::notifications::commands
