#pragma once

// Launch links acting on the running application: the shell's main window,
// the open-tab queue, notification activation and the exit flow.

#include <functional>
#include <memory>

#include "lib/relaunch/launch_actions.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::lib {

// `raise_app_window` brings the application window (when one is open) to
// the front once the main window has the focus; none: nothing more to raise.
std::unique_ptr<relaunch::LaunchActions> shell_launch_actions(platform::shell::AppHandle app,
                                                              std::function<Result<void>()> raise_app_window = {});

}  // namespace bc::lib
