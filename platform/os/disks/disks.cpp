/*
 * Lists the mounted disk volumes by joining the kernel's mount table with sysfs and udev's label
 * links, tells which of them are loop-mounted images, and watches the table for changes. A listing
 * filters the table line by line, then follows a device number to its sysfs folder, which gives
 * the device, its disk and whether it is removable, and looks the device up among the labels. The
 * roots are parameters, so the lookups can run on a copied tree. The watcher only signals that
 * something changed; it passes on no volumes.
 */
#include "platform/os/disks/disks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "util/unique_fd.hpp"

namespace bc::platform::os::disks {

namespace {

// Only mounts of these types are listed. "fuseblk" is what the kernel reports for a FUSE file
// system on a block device, whatever its real format.
constexpr std::array<std::string_view, 14> disk_file_systems = {
    "ext2",  "ext3", "ext4",  "xfs",     "btrfs",   "f2fs",    "vfat",
    "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus", "iso9660", "udf",
};

// udev keeps one link per label; more than this is not a real machine.
constexpr std::size_t max_label_links = 4096;
// Bounds the scan of <sys>/block. It counts every directory entry, not just the loop devices.
constexpr std::size_t max_block_entries = 4096;

// Reads at most `limit` bytes of a file (proc and sysfs files report no size).
Result<std::string> read_bounded(const std::string& path, std::size_t limit) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("{}: {}", path, std::strerror(errno));
    std::string text;
    std::array<char, 64 * 1024> buffer;
    while (text.size() < limit) {
        // Never asks for more than what is left, so the text cannot exceed `limit`. A result of
        // exactly `limit` bytes may therefore be a cut file, which list_volumes relies on.
        const ssize_t got = ::read(fd.get(), buffer.data(), std::min(buffer.size(), limit - text.size()));
        if (got < 0) {
            // A signal before any data arrived is no error; the read is made again.
            if (errno == EINTR) continue;
            return fail("{}: {}", path, std::strerror(errno));
        }
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<std::string> read_link(const std::string& path) {
    std::array<char, PATH_MAX> buffer;
    const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
    // may be such a cut, so it is refused.
    if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::string_view last_component(std::string_view path) {
    // A path that ends in a slash gives an empty component; list_volumes handles "/" on its own
    // for that reason.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// Space-separated fields of one mountinfo line.
std::vector<std::string_view> split_fields(std::string_view line) {
    // Each single space separates, so "a  b" gives "a", "" and "b", and an empty line gives one
    // empty field. The positions of the mountinfo fields depend on no field being dropped.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at <= line.size()) {
        const auto space = line.find(' ', at);
        const auto end = space == std::string_view::npos ? line.size() : space;
        fields.push_back(line.substr(at, end - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return fields;
}

// The views point into the table's text and must not outlive it. The mount point is still escaped;
// decode_mount_field undoes that.
struct MountEntry {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string_view root;
    std::string_view mount_point;
    std::string_view file_system;
};

std::optional<std::uint32_t> parse_number(std::string_view text) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
std::optional<MountEntry> parse_mount_line(std::string_view line) {
    const auto fields = split_fields(line);
    // Six fixed fields, the "-" and the three after it make ten; the optional fields before the
    // "-" may be absent.
    if (fields.size() < 10) return std::nullopt;
    // The number of optional fields varies, so the type is found from the separator. The search
    // starts after the fixed fields, where a lone "-" could be a value. In the example above "-"
    // is field 7 and "ext3" field 8.
    const auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || fields.end() - separator < 3) return std::nullopt;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto major = parse_number(fields[2].substr(0, colon));
    auto minor = parse_number(fields[2].substr(colon + 1));
    if (!major || !minor) return std::nullopt;
    return MountEntry{*major, *minor, fields[3], fields[4], *(separator + 1)};
}

// The device's kernel name and its disk's name, and its sysfs folder.
struct DeviceInfo {
    // For a partition: "sda1", "sda", ".../block/sda/sda1" and ".../block/sda". For a whole disk
    // the device and disk values are equal.
    std::string device;
    std::string disk;
    std::string folder;
    std::string disk_folder;
};

// `base` + "/" + `relative`, with "." and ".." taken out by text.
std::string join_relative(std::string_view base, std::string_view relative) {
    // "/sys/dev/block" with "../../devices/x/block/sda" gives "/sys/devices/x/block/sda": the two
    // ".." take out "block" and "dev". Links on the way are not followed, so the result is right
    // only where the base holds none.
    std::vector<std::string_view> parts;
    const auto add = [&parts](std::string_view path) {
        std::size_t at = 0;
        while (at <= path.size()) {
            auto slash = path.find('/', at);
            if (slash == std::string_view::npos) slash = path.size();
            const auto part = path.substr(at, slash - at);
            if (part == "..") {
                // A ".." with nothing left to take out is dropped, so "/.." stays "/".
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            at = slash + 1;
        }
    };
    // An absolute link target replaces the base, as it does in the kernel.
    if (relative.starts_with('/')) {
        add(relative);
    } else {
        add(base);
        add(relative);
    }
    std::string out;
    // Two relative paths that cancel out name the current folder; the "/" at the end is for
    // absolute ones.
    if (!base.starts_with('/') && !relative.starts_with('/') && parts.empty()) return ".";
    for (const auto part : parts) {
        if (!out.empty() || base.starts_with('/') || relative.starts_with('/')) out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

std::optional<DeviceInfo> device_info(const Roots& roots, std::uint32_t major, std::uint32_t minor) {
    // One readlink, resolved by text: sysfs links are relative and never
    // pass through other links.
    const std::string folder = roots.sys + "/dev/block";
    // For 8:1 this reads <sys>/dev/block/8:1, whose target may end in "block/sda/sda1". The parent
    // "sda" is not "block", so the device is sda1 and the disk sda.
    auto target = read_link(folder + "/" + std::to_string(major) + ":" + std::to_string(minor));
    if (!target) return std::nullopt;
    DeviceInfo info;
    info.folder = join_relative(folder, *target);
    info.device = std::string(last_component(info.folder));
    info.disk = info.device;
    info.disk_folder = info.folder;
    // A whole disk sits right in a "block" folder; a partition inside its disk's.
    const std::string parent = info.folder.substr(0, info.folder.rfind('/'));
    if (last_component(parent) != "block") {
        info.disk_folder = parent;
        info.disk = std::string(last_component(parent));
    }
    return info;
}

// A component like "usb1", "1-2" under a USB host, "mmc0" or "fw0" on the
// device's sysfs path marks a bus whose disks come and go.
bool on_removable_bus(std::string_view path) {
    std::size_t at = 0;
    while (at < path.size()) {
        auto slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        const auto component = path.substr(at, slash - at);
        for (std::string_view bus : {"usb", "mmc", "fw"}) {
            // The digit after the prefix separates a numbered bus such as "usb1" from a name that
            // merely starts alike, such as "usbcore". The size test comes first, so the index
            // stays within the component.
            if (component.size() > bus.size() && component.starts_with(bus) && component[bus.size()] >= '0' &&
                component[bus.size()] <= '9') {
                return true;
            }
        }
        at = slash + 1;
    }
    return false;
}

// `sys`: the sysfs root as device folders spell it.
bool is_removable(std::string_view sys, const DeviceInfo& info) {
    std::string_view path = info.folder;
    // Only the path below the sysfs root is searched; a root kept in a folder such as "/tmp/usb1"
    // would otherwise make every disk removable.
    if (path.starts_with(sys)) path.remove_prefix(sys.size());
    // The bus decides before the flag, because an external USB hard disk usually reports 0 in
    // `removable`.
    if (on_removable_bus(path)) return true;
    // The attribute belongs to the disk, not to its partitions, hence the disk's folder. An
    // unreadable flag counts as not removable.
    auto flag = read_bounded(info.disk_folder + "/removable", max_sysfs_file);
    return flag && trim_line_end(*flag) == "1";
}

// Device name -> label, from the links of <dev>/disk/by-label.
std::map<std::string, std::string> read_labels(const Roots& roots) {
    std::map<std::string, std::string> labels;
    const std::string folder = roots.dev + "/disk/by-label";
    DIR* dir = ::opendir(folder.c_str());
    // Without the folder there are no labels, which is no failure: the volumes are then named by
    // their mount points.
    if (dir == nullptr) return labels;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() >= max_label_links) break;
        names.emplace_back(name);
    }
    ::closedir(dir);
    // Sorted, so that two labels of one device resolve the same way each time.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto target = read_link(folder + "/" + name);
        if (!target) continue;
        // emplace keeps the first entry: of the links "BACKUP" and "DATA" to one device, "BACKUP"
        // wins. A target such as "../../sdb1" is reduced to "sdb1", the spelling of
        // DeviceInfo::device.
        labels.emplace(std::string(last_component(*target)), decode_udev_name(name));
    }
    return labels;
}

}  // namespace

// The kernel writes a space in a mount path as "\040", since spaces separate the fields. That is
// (0 << 6) | (4 << 3) | 0 = 32. This must run after the line is split, or a decoded space would
// split the path.
std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of at most 3 keeps the value within one byte (\377 is 255). Anything
            // else leaves the backslash as it stands.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// udev writes bytes it does not allow in a link name as "\x" and two hex digits: "My\x20Disk"
// becomes "My Disk". Each byte is decoded by itself, so a multi-byte character comes back from its
// several escapes. Decoded output is not scanned again, and an incomplete escape is kept as text.
std::string decode_udev_name(std::string_view name) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && name.size() - i >= 4 && name[i + 1] == 'x') {
            const int high = hex(name[i + 2]), low = hex(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>((high << 4) | low));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

Result<VolumeListing> list_volumes(const Roots& roots) {
    auto table = read_bounded(roots.mountinfo, max_mount_table);
    if (!table) return std::unexpected(std::move(table).error().context("failed to read the mount table"));
    const std::string_view text = *table;
    // A table that ends exactly at the bound cannot be told from a longer one, so it counts as
    // cut.
    const bool cut = text.size() >= max_mount_table;
    VolumeListing listing;
    // The device numbers already listed, so that a device mounted in several places appears once.
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    // Read at most once for a listing, and not before the first volume with a sysfs entry needs
    // it.
    std::optional<std::map<std::string, std::string>> labels;
    // Spelled by the same function as the device folders, so that is_removable finds it as their
    // prefix even if the root was given as "/sys/".
    const std::string sys = join_relative(roots.sys, ".");
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        // The last line of a table cut at its bound is incomplete.
        if (end == std::string_view::npos) {
            if (cut) break;
            end = text.size();
        }
        const auto line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > max_mount_line) {
            // Counted for the caller instead of being dropped silently; the line is not parsed.
            ++listing.oversized_lines;
            continue;
        }
        // Most of a desktop's table is virtual file systems (major 0): passed
        // over before the line is split.
        if (const auto third = line.find(' ', line.find(' ') + 1);
            third != std::string_view::npos && line.substr(third + 1).starts_with("0:")) {
            continue;
        }
        auto entry = parse_mount_line(line);
        // A root other than "/" is a mount of just a folder of the file system, such as a bind
        // mount, and is not a volume of its own.
        if (!entry || entry->major == 0 || entry->root != "/") continue;
        if (std::find(disk_file_systems.begin(), disk_file_systems.end(), entry->file_system) ==
            disk_file_systems.end()) {
            continue;
        }
        // The first mount in table order wins. The number is recorded only after the filters
        // above, so a passed-over bind mount cannot hide the device's full mount.
        if (!seen.emplace(entry->major, entry->minor).second) continue;
        Volume volume;
        volume.mount_path = decode_mount_field(entry->mount_point);
        // A device without a sysfs entry is still listed, but gets no device, disk or label here.
        if (auto info = device_info(roots, entry->major, entry->minor)) {
            volume.removable = is_removable(sys, *info);
            volume.device = info->device;
            volume.disk = info->disk;
            if (!labels) labels = read_labels(roots);
            if (auto label = labels->find(info->device); label != labels->end()) volume.name = label->second;
        }
        if (volume.name.empty()) {
            // "/media/stick" gives "stick"; the root has no last component and keeps "/".
            volume.name = volume.mount_path == "/" ? "/" : std::string(last_component(volume.mount_path));
        }
        listing.volumes.push_back(std::move(volume));
    }
    return listing;
}

// Maps loop devices with a backing file to the mount points of the given volumes. Only a
// <sys>/block that cannot be opened is a failure; a volume without a disk name is left out.
Result<std::set<std::string>> disk_image_mount_points(const Roots& roots, const std::vector<Volume>& volumes) {
    const std::string folder = roots.sys + "/block";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return fail("{}: {}", folder, std::strerror(errno));
    std::set<std::string> images;
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (++entries > max_block_entries) break;
        const std::string_view name = entry->d_name;
        if (!name.starts_with("loop")) continue;
        // The attribute exists only while a file is attached, so a failed read means an idle loop
        // device and is passed over.
        auto backing = read_bounded(folder + "/" + std::string(name) + "/loop/backing_file", max_sysfs_file);
        if (backing && !trim_line_end(*backing).empty()) images.emplace(name);
    }
    ::closedir(dir);
    std::set<std::string> mount_points;
    for (const auto& volume : volumes) {
        // Compared by disk, so a volume on the partition loop0p1 is found through loop0.
        if (!volume.disk.empty() && images.contains(volume.disk)) mount_points.insert(volume.mount_path);
    }
    return mount_points;
}

// What the Watcher and its thread share. The descriptors and the callback are set before the
// thread starts and are not replaced afterwards, so they need no lock.
struct Watcher::State {
    util::UniqueFd table;
    util::UniqueFd stop;
    std::function<void(bool)> on_change;
    std::thread thread;
};

namespace {

// Calls on_change with true once at the start and with false after each change, all on the
// watcher's thread. The callback must therefore not destroy the Watcher, whose destructor joins
// this thread.
void watch_table(Watcher::State& state) {
    state.on_change(true);
    // The kernel marks a changed mount table with POLLPRI and POLLERR. The file is readable at any
    // time, so waiting for POLLIN on it would spin.
    pollfd fds[2] = {{state.table.get(), POLLPRI, 0}, {state.stop.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the table, so a change that arrives together with the stop does not start
        // another callback.
        if (fds[1].revents != 0) return;
        // A descriptor that is not open would make poll return at once every time.
        if (fds[0].revents & POLLNVAL) return;
        if (fds[0].revents & (POLLPRI | POLLERR)) state.on_change(false);
    }
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::start(const std::string& mountinfo, std::function<void(bool)> on_change) {
    auto state = std::make_shared<State>();
    // Opened before the first scan, so a change during it is seen.
    state->table = util::UniqueFd(::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
    if (state->table.get() < 0) return fail("{}: {}", mountinfo, std::strerror(errno));
    state->stop = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->stop.get() < 0) return fail("eventfd: {}", std::strerror(errno));
    state->on_change = std::move(on_change);
    // The thread gets a plain pointer: the Watcher holds the state and joins the thread before
    // releasing it. It is started last, after the steps that return a failure.
    state->thread = std::thread([state = state.get()] {
        ::pthread_setname_np(::pthread_self(), "disk-watcher");
        watch_table(*state);
    });
    return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Watcher::~Watcher() {
    // An eventfd takes writes of eight bytes. The count of 1 makes it readable and wakes the poll,
    // which has no timeout.
    const std::uint64_t one = 1;
    (void)!::write(m_state->stop.get(), &one, sizeof one);
    // Waits for a callback that is still running, so none runs once the destructor has returned.
    if (m_state->thread.joinable()) m_state->thread.join();
}

}  // namespace bc::platform::os::disks
