#pragma once

#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace bc::lib {

// Runs once on the main thread when the event loop first reports Ready, after
// the context's windows exist: starts the background services and listeners
// in their fixed order, applies the display mode, restores and shows the main
// window and follows a launch link from the command line. Always succeeds.
Result<void> setup_hook(platform::shell::App& app, const std::vector<std::string>& process_args);

}  // namespace bc::lib
