#pragma once

// The commands of the shell that the dispatcher answers from what is already
// built: is_performance_overlay_enabled, get_app_locale (the locale),
// take_launch_notification_route (notifications), frontend_ready (the
// event queue) and the attached-window, raise and show commands
// (plugins/window). On the thread of the row's arm: the web-view message
// thread for synchronous rows, a runtime task for asynchronous ones.

#include "bindings/commands/command_call.hpp"

namespace bc::dispatch::wired {

Reply handle_command(CommandCall& call);

// True for the asynchronous rows whose handler only reads its arguments and
// hands the work to the main or the browser's UI thread, answering from there: the dispatcher
// runs them on the calling thread, which saves the runtime task's hand-off
// (the call neither blocks nor waits there).
bool answers_from_main(CommandId id);

// The browser group: "format_browser_urls" (null while the exit blocks new
// work) and "switch_context_cef_profile" (which stores the binding through
// the database state first); everything else by the browser's own commands.
Reply handle_browser_command(CommandCall& call);

}  // namespace bc::dispatch::wired
