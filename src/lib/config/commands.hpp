#pragma once

// The front-end command of the build's settings: is_performance_overlay_enabled.
// Runs on the web-view message thread.

#include "bindings/commands/command_call.hpp"

namespace bc::config::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::config::commands
