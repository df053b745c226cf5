#pragma once

// The user-visible disk list and the change test behind "disk-change-event".
// get_disks_internal keeps no state and runs on any thread; the last list
// sent (LAST_DISK_STATE) is held under its own lock only for the compare and
// store.

#include <expected>
#include <optional>
#include <string_view>

#include "platform/os/disks/disks.hpp"
#include "platform/shell/app_handle.hpp"
#include "types/disk.hpp"
#include "types/error.hpp"

namespace bc::plugins::disk::common {

// The mounted disks, without system volumes (mount points under /boot, /snap
// and /var/snap), disk images, and entries whose mount point or name is not
// UTF-8 (each skipped with a warning); sorted by mount path then name. With
// sysfs unreadable the disk-image filter is off (a warning). Fails only when
// the mount table cannot be read (500 with the reason).
std::expected<types::disk::DiskList, types::error::Error> get_disks_internal();

// Builds the list and, when it differs from the last one recorded, records
// it and returns it. A failed build is logged and gives nothing.
std::optional<types::disk::DiskList> detect_disk_change();

// detect_disk_change, then "disk-change-event" to all windows of `app` (the
// list stays recorded when the application is gone, or for none).
void emit_disk_if_needed(const platform::shell::WeakAppHandle& app);

// The roots that the disk list reads (the machine's own until changed).
platform::os::disks::Roots roots();

namespace testing {
void set_roots(platform::os::disks::Roots roots);
// Forgets the last list recorded.
void reset_last_state();
}  // namespace testing

}  // namespace bc::plugins::disk::common
