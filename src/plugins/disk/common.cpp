/*
 * Builds the list of disks a user sees from the mounted volumes and sends it to the application
 * when it differs from the list last recorded. emit_disk_if_needed asks detect_disk_change for a
 * changed list, which in turn has get_disks_internal read, filter and sort the volumes. The roots
 * to read and the last list are process-wide, each behind a mutex of its own, and neither mutex is
 * held while volumes are read. A list is recorded before it is sent, so one that could not be sent
 * is not tried again while the disks stay the same.
 */
#include "plugins/disk/common.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/shell/app_handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::disk::common {

namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::disk::common";

namespace disks = platform::os::disks;
using types::disk::Disk;
using types::disk::DiskList;

struct Shared {
    std::mutex mutex;
    disks::Roots roots;
};
Shared& shared() {
    // Allocated once and never freed, so a thread still running at process exit does not meet a
    // destroyed mutex.
    static auto* state = new Shared();
    return *state;
}

struct LastDiskState {
    std::mutex mutex;
    std::optional<DiskList> list;
};
// LAST_DISK_STATE: the list last recorded; never cleared.
LastDiskState& last_disk_state() {
    static auto* state = new LastDiskState();
    return *state;
}

// The Linux places of what the system keeps for itself: boot partitions and
// the images of packaged applications.
bool is_system_volume(std::string_view mount_path) {
    for (std::string_view folder : {"/boot", "/snap", "/var/snap"}) {
        if (mount_path == folder) return true;
        // A folder matches only up to a path separator: /boot/efi has '/' at index 5 and is a
        // system volume, while /bootcamp has 'c' there and stays.
        if (mount_path.starts_with(folder) && mount_path.size() > folder.size() && mount_path[folder.size()] == '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

disks::Roots roots() {
    std::lock_guard lock(shared().mutex);
    return shared().roots;
}

std::expected<DiskList, types::error::Error> get_disks_internal() {
    const auto where = roots();
    auto listing = disks::list_volumes(where);
    if (!listing) return std::unexpected(types::error::Error{500, listing.error().to_string()});
    if (listing->oversized_lines > 0) log::warn(log_target, "[get_disks_internal] skipped oversized mount entry");
    // Must come before the loop below, which moves the strings out of the volumes that this call
    // reads.
    auto images = disks::disk_image_mount_points(where, listing->volumes);
    if (!images) {
        log::warn(log_target, "[dmg_mount_points] sysfs unavailable; dmg filtering disabled");
        images.emplace();
    }
    DiskList list;
    for (auto& volume : listing->volumes) {
        if (!util::text::is_valid_utf8(volume.mount_path)) {
            log::warn(log_target, "[get_disks_internal] skipped disk with non-utf8 mount path: {}",
                      util::text::debug_quoted(volume.mount_path));
            continue;
        }
        if (is_system_volume(volume.mount_path)) continue;
        if (images->contains(volume.mount_path)) continue;
        if (!util::text::is_valid_utf8(volume.name)) {
            log::warn(log_target, "[get_disks_internal] skipped disk with non-utf8 name: {}",
                      util::text::debug_quoted(volume.name));
            continue;
        }
        list.disks.push_back(Disk{std::move(volume.mount_path), std::move(volume.name), volume.removable});
    }
    // The order matters to detect_disk_change, which compares whole lists: the same disks in
    // another order would count as a change. Strings compare by bytes, so /Media/zip comes before
    // /media/Zip.
    std::stable_sort(list.disks.begin(), list.disks.end(), [](const Disk& a, const Disk& b) {
        if (a.mount_path != b.mount_path) return a.mount_path < b.mount_path;
        return a.name < b.name;
    });
    return list;
}

std::optional<DiskList> detect_disk_change() {
    auto list = get_disks_internal();
    if (!list) {
        log::error(log_target, "[emit_disk_if_needed] detect_disk_change failed: {}",
                   types::error::debug_string(list.error()));
        return std::nullopt;
    }
    std::lock_guard lock(last_disk_state().mutex);
    // An empty optional equals no list, so the first successful build counts as a change even when
    // it holds no disks.
    if (last_disk_state().list == *list) return std::nullopt;
    last_disk_state().list = *list;
    return std::move(*list);
}

void emit_disk_if_needed(const platform::shell::WeakAppHandle& owner) {
    auto changed = detect_disk_change();
    if (!changed) return;
    auto app = owner.lock();
    if (!app) {
        log::error(log_target, "[emit_disk_if_needed] APP_HANDLE not initialized");
        return;
    }
    const auto event = types::disk::DiskChangeEvent::ok(*changed);
    if (auto sent = app->emit_type("DiskChangeEvent", types::json_result::write_json(event)); !sent) {
        log::error(log_target, "[emit_disk_if_needed] emit failed: {}", sent.error());
    }
}

namespace testing {
void set_roots(disks::Roots roots) {
    std::lock_guard lock(shared().mutex);
    shared().roots = std::move(roots);
}
void reset_last_state() {
    std::lock_guard lock(last_disk_state().mutex);
    last_disk_state().list.reset();
}
}  // namespace testing

}  // namespace bc::plugins::disk::common
