#pragma once

// Launch links acting on the running application: the shell's main window,
// the open-tab queue, notification activation and the exit flow.

#include <memory>

#include "lib/relaunch/launch_actions.hpp"
#include "platform/shell/app.hpp"

namespace bc::lib {

std::unique_ptr<relaunch::LaunchActions> shell_launch_actions(platform::shell::AppHandle app);

}  // namespace bc::lib
