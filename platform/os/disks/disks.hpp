#pragma once

// The user's mounted disks on Linux, read from the kernel's mount table
// (mountinfo), sysfs and udev's label links, and a watcher of the mount table.
// The roots are options so that tests can point them at fixtures. Reads are
// bounded: a mount-table line of at most 64 KiB (longer ones are skipped and
// counted), the whole table up to 16 MiB, each sysfs file up to 4 KiB.
// Functions keep no state and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::os::disks {

struct Roots {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sys = "/sys";
    std::string dev = "/dev";
};

inline constexpr std::size_t max_mount_line = 64 * 1024;
inline constexpr std::size_t max_mount_table = 16 * 1024 * 1024;
inline constexpr std::size_t max_sysfs_file = 4 * 1024;

// One mounted file system of a block device. Texts are the system's bytes and
// need not be UTF-8.
struct Volume {
    std::string mount_path;
    // The file-system label, else the mount point's last component ("/" for
    // the root).
    std::string name;
    bool removable = false;
    // The kernel's names of the device and of the disk it belongs to (the
    // same for a whole-disk file system); empty when sysfs does not know it.
    std::string device;
    std::string disk;
};

struct VolumeListing {
    // In mount-table order: one per device, its first mount of the file
    // system's root (bind mounts of folders are left out), only block devices
    // (major not 0) with a disk file system (ext2-4, xfs, btrfs, f2fs, vfat,
    // exfat, ntfs, ntfs3, fuseblk, hfsplus, iso9660, udf).
    std::vector<Volume> volumes;
    std::size_t oversized_lines = 0;
};

// Fails only when the mount table cannot be read.
Result<VolumeListing> list_volumes(const Roots& roots);

// The mount points of `volumes` that live on a disk image: a loop device with
// a backing file. Fails when <sys>/block cannot be read.
Result<std::set<std::string>> disk_image_mount_points(const Roots& roots, const std::vector<Volume>& volumes);

// A mount-table field with its octal escapes (\040, \011, \012, \134, ...)
// decoded.
std::string decode_mount_field(std::string_view field);
// A udev link name with its \xNN escapes decoded.
std::string decode_udev_name(std::string_view name);

// A thread "disk-watcher" that calls `on_change(true)` once at start and
// `on_change(false)` after every change of the mount table (the kernel marks
// the table with POLLPRI). The table is re-read by the callback, so a change
// made while it runs wakes it again: the last state is never missed.
class Watcher {
public:
    static Result<std::unique_ptr<Watcher>> start(const std::string& mountinfo,
                                                  std::function<void(bool first)> on_change);
    // Stops and joins the thread.
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    struct State;

private:
    explicit Watcher(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace bc::platform::os::disks
