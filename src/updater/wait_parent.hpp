#pragma once

// Start-up entry points of the self-updater.

namespace bc::updater::macos {

// Not built yet: records the call for the start-up order and does nothing.
void wait_for_previous_process();

}  // namespace bc::updater::macos
