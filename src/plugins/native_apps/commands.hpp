#pragma once

// Start-up entry points of the native-apps integration.

namespace bc::plugins::native_apps::commands {

// Not built yet: records the call for the start-up order and does nothing.
void init_icon_for_app();

}  // namespace bc::plugins::native_apps::commands
