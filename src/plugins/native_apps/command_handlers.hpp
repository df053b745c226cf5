#pragma once

// The front-end commands of the native applications, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_os_application_list
//   enumerate_os_windows
//   launch_native_app
//   show_native_window
//   hide_native_window
//   focus_native_window
//   set_native_window_bounds
//   close_native_window
//   show_native_app
//   hide_native_app
//   close_native_app
//   list_native_apps
//   list_attachable_native_windows
//   attach_native_window
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::native_apps::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::native_apps::commands
