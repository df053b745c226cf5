#pragma once

// Where an open entry really lies: its file system and its path inside that
// file system, whichever mount and whichever links it was reached through.
// A folder bind-mounted elsewhere, or reached through a link, has the same
// location as the folder itself, so a rule about folders can be checked on
// the descriptor that is used instead of on a name that may change meanwhile.
//
// Read from the kernel: the descriptor's mount (statx STATX_MNT_ID, else
// /proc/self/fdinfo), its path as the kernel names it (/proc/self/fd) and
// that mount's root and mount point (/proc/self/mountinfo, read once per
// MountTable and bounded).
//
// Blocking, thread-safe (a MountTable is immutable once read), nothing throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fs/fs.hpp"

namespace bc::platform::os::fs {

struct Location {
    // The file system's device as the mount table names it (major << 32 |
    // minor): the same for every mount of one file system.
    std::uint64_t device = 0;
    // Absolute, from the file system's own root, as bytes.
    std::string path;

    friend bool operator==(const Location&, const Location&) = default;
};

// Whether `inner` is `outer` or lies below it, component by component
// (both absolute and free of "." and ".." components).
bool path_within(std::string_view inner, std::string_view outer);

class MountTable {
public:
    struct Mount {
        std::uint64_t id = 0;
        std::uint64_t device = 0;
        std::string root;         // inside the file system
        std::string mount_point;  // as this process sees it
    };

    // /proc/self/mountinfo as it is now (at most 16 MiB of it).
    static FsResult<MountTable> read();
    // A table of the given mounts (tests).
    static MountTable of(std::vector<Mount> mounts);

    // The location of `fd` (any kind of entry, O_PATH descriptors too). A
    // mount made after the table was read is looked up in a fresh table.
    // Fails with the system's error, ENAMETOOLONG for a path the kernel cannot
    // name, or ENOENT for an entry outside every mount this process sees.
    FsResult<Location> locate(int fd) const;

    // The location of `path` (absolute or relative to the working folder)
    // for entries that may not exist: the nearest folder on the way that
    // opens, located, with the rest of the components added as written ("."
    // dropped, ".." taking one back). Links are followed, the final one too.
    // Paths of PATH_MAX bytes or more, holding a NUL, or empty fail
    // (ENAMETOOLONG, EINVAL, ENOENT) without a system call.
    FsResult<Location> locate_path(std::string_view path) const;

    const std::vector<Mount>& mounts() const { return m_mounts; }

private:
    std::vector<Mount> m_mounts;
};

// The kernel's name of `fd`'s entry as this process sees it (/proc/self/fd),
// a "(deleted)" mark taken off an entry that has no name any more: for an
// existing entry, its canonical path.
FsResult<std::string> kernel_path_of(int fd);

// The location of `fd`'s entry as `mount` gives it, from the kernel's name
// for it (a "(deleted)" suffix already removed). Pure.
FsResult<Location> location_in(const MountTable::Mount& mount, std::string_view kernel_path);

}  // namespace bc::platform::os::fs
