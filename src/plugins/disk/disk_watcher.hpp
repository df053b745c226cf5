#pragma once

// Start-up entry points of the disk integration.

namespace bc::plugins::disk::disk_watcher {

// Not built yet: records the call for the start-up order and does nothing.
void start_disk_watcher();

}  // namespace bc::plugins::disk::disk_watcher
