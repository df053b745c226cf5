#pragma once

// The commands of the shell that the dispatcher answers from what is already
// built: is_performance_overlay_enabled, get_app_locale (the locale),
// take_launch_notification_route (notifications) and frontend_ready (the
// event queue). Synchronous; on the web-view message thread.

#include "bindings/commands/command_call.hpp"

namespace bc::dispatch::wired {

Reply handle_command(CommandCall& call);

}  // namespace bc::dispatch::wired
