#pragma once

// Start-up entry points of the native-apps integration.

#include "util/failure.hpp"

namespace bc::plugins::native_apps::commands {

// Starts the icon cache's warm-up with the installed applications on a
// thread of its own and returns at once; fails only when the thread cannot
// start. This platform lists no applications yet, so the warm-up only loads
// the icon manifest.
Result<void> init_icon_for_app();

}  // namespace bc::plugins::native_apps::commands
