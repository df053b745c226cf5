#pragma once

// Start-up entry points of the self-updater.

namespace bc::updater::common {

// Not built yet: records the call for the start-up order and does nothing.
void init();

// Not built yet: records the call for the start-up order and does nothing.
void finish_after_shutdown();

// Not built yet: recorded; runs when the main web view reports a successful start.
void frontend_ready();

}  // namespace bc::updater::common
