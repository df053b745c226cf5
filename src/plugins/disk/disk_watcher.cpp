#include "plugins/disk/disk_watcher.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::disk::disk_watcher {

void start_disk_watcher() {
    startup_journal::record("plugins::disk::disk_watcher::start_disk_watcher");
}

}  // namespace bc::plugins::disk::disk_watcher
