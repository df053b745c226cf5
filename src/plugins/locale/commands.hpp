#pragma once

// The front-end command of the locale: get_app_locale (the application's
// language and region as the system gives them). Runs on the web-view
// message thread.

#include "bindings/commands/command_call.hpp"

namespace bc::plugins::locale::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::locale::commands
