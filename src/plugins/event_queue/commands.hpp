#pragma once

// The front-end command of the event queue: frontend_ready (a page says it
// listens, and whether its start-up succeeded). Runs on the web-view message
// thread.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::event_queue::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::event_queue::commands
