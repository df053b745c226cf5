/*
 * Turns an open descriptor or a path into a device number and a path within that device's own file
 * system, independent of where it is mounted. The descriptor's mount id selects a row of the mount
 * table, the kernel's text for the descriptor is cut at that row's mount point, and the rest is
 * joined to the row's root. Two bind mounts of one folder therefore lead to the same location.
 * Paths that do not fully exist are located through their nearest ancestor that opens. A table is
 * a snapshot: when an id is absent, a fresh one is read for that lookup and not kept.
 */
#include "platform/os/fs/location.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "util/failure.hpp"

namespace bc::platform::os::fs {

namespace {

// More than any machine's mount table: a larger one is refused, not cut.
constexpr std::size_t location_table_limit = std::size_t{16} << 20;
// Linux adds this to the /proc/self/fd link text of an entry that has been unlinked.
constexpr std::string_view location_deleted_suffix = " (deleted)";

FsResult<util::UniqueFd> location_open(const char* path, int flags) {
    util::UniqueFd fd(::open(path, flags | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::from_errno(errno));
    return fd;
}

// The mount table's escapes: a space, tab, newline or backslash is written
// as three octal digits after a backslash.
std::string location_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound keeps all three digits inside the text; a backslash without three octal digits
        // after it is copied as it is. For \040 the digits give (0 << 6) | (4 << 3) | 0 = 32, a
        // space.
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(
                static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
            // Together with the loop's own step this passes all four characters, so a decoded
            // backslash is not read again: \134040 becomes the text \040, not a space.
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// True only when the whole text is one decimal number that fits: empty text, a sign, "12x" and an
// overflow all fail.
bool location_number(std::string_view text, std::uint64_t& out) {
    const auto end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && at == end;
}

// One line: "id parent major:minor root mount-point options ...".
std::optional<MountTable::Mount> location_parse_line(std::string_view line) {
    std::string_view fields[5];
    for (auto& field : fields) {
        const auto space = line.find(' ');
        // Only the fifth field may end the line; a line with fewer fields is rejected. Splitting
        // at plain spaces works because spaces inside paths are escaped, so unescaping has to wait
        // until the fields are apart.
        if (space == std::string_view::npos && &field != &fields[4]) return std::nullopt;
        field = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    MountTable::Mount mount;
    std::uint64_t parent = 0;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos || !location_number(fields[0], mount.id) ||
        !location_number(fields[1], parent) || !location_number(fields[2].substr(0, colon), major) ||
        !location_number(fields[2].substr(colon + 1), minor)) {
        return std::nullopt;
    }
    // Major in the high half, minor in the low: 8:1 becomes 34359738369. This differs from the
    // encoding of st_dev, where 8:1 is 2049.
    mount.device = (major << 32) | minor;
    mount.root = location_unescape(fields[3]);
    mount.mount_point = location_unescape(fields[4]);
    // Some rows have a root that is no path, such as the "net:[...]" of a namespace mount; they
    // are dropped.
    if (!mount.root.starts_with('/') || !mount.mount_point.starts_with('/')) return std::nullopt;
    return mount;
}

// The mount id of `fd`: statx, else the descriptor's fdinfo.
FsResult<std::uint64_t> location_mount_id(int fd, const Status& status) {
    if (status.mount_id != 0) return status.mount_id;
    auto info = BC_TRY(location_open(fmt::format("/proc/self/fdinfo/{}", fd).c_str(), O_RDONLY));
    auto text = BC_TRY(read_up_to(info.get(), 64 * 1024));
    const auto at = text.find("mnt_id:");
    if (at == std::string::npos) return std::unexpected(OsError::from_errno(ENOENT));
    std::size_t begin = at + 7;
    while (begin < text.size() && ((text)[begin] == ' ' || (text)[begin] == '\t')) ++begin;
    std::size_t end = begin;
    while (end < text.size() && (text)[end] >= '0' && (text)[end] <= '9') ++end;
    std::uint64_t id = 0;
    // A label with no digits after it leaves an empty range, which location_number rejects.
    if (!location_number(std::string_view(text).substr(begin, end - begin), id)) {
        return std::unexpected(OsError::from_errno(ENOENT));
    }
    return id;
}

// The result points into `mounts`, so it is valid only while that vector lives unchanged.
const MountTable::Mount* location_find(const std::vector<MountTable::Mount>& mounts, std::uint64_t id) {
    for (const auto& mount : mounts) {
        if (mount.id == id) return &mount;
    }
    return nullptr;
}

// Joins by text alone, without asking the file system. Empty and "." components vanish, and ".."
// removes the last name: "/a/b" becomes "/a", "/a" becomes "/", and "/" stays.
void location_append(std::string& path, std::string_view component) {
    if (component.empty() || component == ".") return;
    if (component == "..") {
        const auto slash = path.rfind('/');
        path.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
        return;
    }
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += component;
}

}  // namespace

FsResult<std::string> kernel_path_of(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string buffer(PATH_MAX + 1, '\0');
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(OsError::from_errno(errno));
    // readlink neither reports a cut nor adds a terminator, so a completely filled buffer is taken
    // as a cut path.
    if (static_cast<std::size_t>(got) >= buffer.size()) return std::unexpected(OsError::from_errno(ENAMETOOLONG));
    buffer.resize(static_cast<std::size_t>(got));
    // Pipes and sockets have link texts such as "pipe:[...]", which name no place in a file
    // system.
    if (!buffer.starts_with('/')) return std::unexpected(OsError::from_errno(ENOENT));
    if (buffer.ends_with(location_deleted_suffix)) {
        // A living file may really have a name that ends this way, so the suffix is cut only when
        // no link to the file is left.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink == 0) buffer.resize(buffer.size() - location_deleted_suffix.size());
    }
    return buffer;
}

// Compares whole components: "/mnt/ab" is not within "/mnt/a", while a path is within itself. "/"
// is handled apart because it already ends in the slash looked for after the prefix. Any other
// `outer` must come without a trailing slash.
bool path_within(std::string_view inner, std::string_view outer) {
    if (outer == "/") return inner.starts_with('/');
    if (!inner.starts_with(outer)) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

FsResult<MountTable> MountTable::read() {
    auto fd = BC_TRY(location_open("/proc/self/mountinfo", O_RDONLY));
    // The one extra byte tells a table of exactly the limit, which is accepted, from a larger one.
    auto text = BC_TRY(read_up_to(fd.get(), location_table_limit + 1));
    if (text.size() > location_table_limit) return std::unexpected(OsError::from_errno(EFBIG));
    MountTable table;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A line that does not parse is skipped and does not fail the whole table.
        if (auto mount = location_parse_line(line)) table.m_mounts.push_back(std::move(*mount));
    }
    return table;
}

// Builds a table from given rows. locate still falls back to the system's table for an id that is
// not among them.
MountTable MountTable::of(std::vector<Mount> mounts) {
    MountTable table;
    table.m_mounts = std::move(mounts);
    return table;
}

FsResult<Location> location_in(const MountTable::Mount& mount, std::string_view kernel_path) {
    if (!path_within(kernel_path, mount.mount_point)) return std::unexpected(OsError::from_errno(ENOENT));
    // With mount point "/mnt/x", root "/data" and kernel path "/mnt/x/a/b", the rest is "/a/b" and
    // the result "/data/a/b". The empty component before the first slash is dropped by
    // location_append, and the mount point itself leaves an empty rest, so the result is the root.
    std::string_view rest = kernel_path.substr(mount.mount_point == "/" ? 0 : mount.mount_point.size());
    Location out{mount.device, mount.root};
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        location_append(out.path, rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return out;
}

FsResult<Location> MountTable::locate(int fd) const {
    auto status = BC_TRY(status_of(fd));
    auto id = BC_TRY(location_mount_id(fd, status));
    auto kernel_path = BC_TRY(kernel_path_of(fd));
    // The row is chosen by id and not by the longest matching mount point, since several mounts
    // can be stacked on one point.
    if (const Mount* mount = location_find(m_mounts, id)) return location_in(*mount, kernel_path);
    // Mounted since the table was read.
    auto fresh = BC_TRY(read());
    if (const Mount* mount = location_find(fresh.m_mounts, id)) return location_in(*mount, kernel_path);
    return std::unexpected(OsError::from_errno(ENOENT));
}

FsResult<Location> MountTable::locate_path(std::string_view path) const {
    BC_TRY(check_path(path));
    // PATH_MAX counts the terminating NUL, so the longest path accepted is 4095 bytes.
    if (path.size() >= PATH_MAX) return std::unexpected(OsError::from_errno(ENAMETOOLONG));
    if (path.empty()) return std::unexpected(OsError::from_errno(ENOENT));
    // The components that did not open, last first; the head is
    // path[0, end), or the working folder once end is 0.
    std::vector<std::string_view> missing;
    std::size_t end = path.size();
    for (;;) {
        const std::string head = end == 0 ? std::string(".") : std::string(path.substr(0, end));
        // O_PATH needs no read permission on the entry itself. Any failure to open, not just a
        // missing entry, moves the search on to the parent.
        if (auto fd = location_open(head.c_str(), O_PATH)) {
            auto located = locate(fd->get());
            if (!located) return std::unexpected(located.error());
            // If only "/a" of "/a/b/c" opens, `missing` holds "c", "b"; going backwards appends
            // "b" and then "c".
            for (auto at = missing.rbegin(); at != missing.rend(); ++at) location_append(located->path, *at);
            return located;
        }
        if (end == 0) return std::unexpected(OsError::from_errno(ENOENT));
        while (end > 1 && path[end - 1] == '/') --end;
        // Not even "/" opened, and nothing is left above it to try.
        if (end == 1 && path[0] == '/') return std::unexpected(OsError::from_errno(ENOENT));
        const auto slash = path.rfind('/', end - 1);
        const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
        missing.push_back(path.substr(name_at, end - name_at));
        // A slash at 0 keeps "/" as the next head, because 0 would mean the working folder. For
        // "x/y" the end goes from 3 to 1, leaving "x", and then to 0, leaving ".".
        end = slash == std::string_view::npos ? 0 : (slash == 0 ? 1 : slash);
    }
}

}  // namespace bc::platform::os::fs
