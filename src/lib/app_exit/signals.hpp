#pragma once

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::app_exit::signals {

// Not built yet (termination signals enter the exit flow with the exit
// sequence): recorded; SIGINT and SIGTERM keep their default action.
void install_termination_handler(const platform::shell::AppHandle& app);

}  // namespace bc::app_exit::signals
