#pragma once

// Start-up entry points of the self-updater.

namespace bc::updater::common {

// Not built yet: records the call for the start-up order and does nothing.
void init();

// Not built yet: records the call for the start-up order and does nothing.
void finish_after_shutdown();

}  // namespace bc::updater::common
