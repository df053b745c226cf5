/*
 * Wraps Linux file calls so that failures come back as values holding errno and a text. Paths are
 * checked for NUL bytes and then turned into C strings before they reach the kernel. A walk goes
 * depth first with an explicit stack of open folders, and each child is opened from its parent's
 * descriptor rather than by its full path. The functions that open beneath a root work from a
 * descriptor too, cutting very long paths into steps. The mutation hook is process-wide state
 * behind a mutex.
 */
#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/open_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/failure.hpp"
#include "util/text.hpp"

namespace bc::platform::os::fs {

namespace {

// Also serves to recognise the error: is_nul_in_path compares the text, because EINVAL alone has
// other causes.
constexpr std::string_view fs_nul_text = "path contains a NUL byte";

EntryType fs_type_of_mode(std::uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return EntryType::File;
        case S_IFDIR: return EntryType::Directory;
        case S_IFLNK: return EntryType::Symlink;
        default: return EntryType::Other;
    }
}

// None means that the file system didn't report a type in its listing; type_of then asks for the
// status.
std::optional<EntryType> fs_type_of_dtype(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return EntryType::File;
        case DT_DIR: return EntryType::Directory;
        case DT_LNK: return EntryType::Symlink;
        case DT_UNKNOWN: return std::nullopt;
        default: return EntryType::Other;
    }
}

// 0 stands for an id that the kernel did not report.
std::uint64_t fs_mount_id(const struct statx& sx) { return (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0; }

Status fs_from_statx(const struct statx& sx) {
    Status st;
    st.mode = sx.stx_mode;
    st.type = fs_type_of_mode(sx.stx_mode);
    st.size = sx.stx_size;
    // Major number in the upper 32 bits, minor in the lower: device 8:1 becomes 0x800000001.
    st.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    st.inode = sx.stx_ino;
    st.mount_id = fs_mount_id(sx);
    st.modified = Timestamp{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.changed = Timestamp{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    // Not every file system records a birth time, so it is set only when the returned mask says
    // that it is there.
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        st.birth = Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    }
    return st;
}

std::mutex g_fs_hook_mutex;
MutationHook g_fs_hook;

}  // namespace

OsError OsError::from_errno(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, in `buffer` or a static string.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    // Code 2, for example, reads "No such file or directory (os error 2)".
    return OsError{code, fmt::format("{} (os error {})", text, code)};
}

OsError OsError::nul_in_path() { return OsError{EINVAL, std::string(fs_nul_text)}; }

bool OsError::is_nul_in_path() const { return code == EINVAL && message == fs_nul_text; }

FsResult<void> check_path(std::string_view path) {
    // A C call would stop at the NUL and act on a shorter path: "a", NUL, "b" would silently mean
    // "a".
    if (path.find('\0') != std::string_view::npos) return std::unexpected(OsError::nul_in_path());
    return {};
}

std::string quoted_path(std::string_view path) { return util::text::debug_quoted(path); }

std::string lossy_text(std::string_view bytes) { return util::text::to_valid_utf8(bytes); }

FsResult<Status> status_at(int dir_fd, std::string_view path, bool follow) {
    BC_TRY(check_path(path));
    // A string_view need not end in a NUL, so the call gets a copy that does.
    const std::string c_path(path);
    struct statx sx {};
    // An empty path asks for the status of `dir_fd` itself, which status_of relies on.
    const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (path.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dir_fd, c_path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return fs_from_statx(sx);
}

FsResult<Status> status(std::string_view path, bool follow) {
    // Without this check an empty path would give the status of the current folder, because
    // status_at lets it stand for the descriptor.
    if (path.empty()) return std::unexpected(OsError::from_errno(ENOENT));
    return status_at(AT_FDCWD, path, follow);
}

FsResult<Status> status_of(int fd) { return status_at(fd, "", false); }

// DirReader ---------------------------------------------------------------

FsResult<DirReader> DirReader::open(std::string_view path) {
    BC_TRY(check_path(path));
    const std::string c_path(path);
    util::UniqueFd fd(::open(c_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::from_errno(errno));
    return adopt(std::move(fd));
}

FsResult<DirReader> DirReader::open_at(int dir_fd, std::string_view name) {
    BC_TRY(check_path(name));
    const std::string c_name(name);
    // Unlike open, this refuses a symlink as the last part, so a folder swapped for a link after
    // it was listed is not followed.
    util::UniqueFd fd(::openat(dir_fd, c_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::from_errno(errno));
    return adopt(std::move(fd));
}

FsResult<DirReader> DirReader::adopt(util::UniqueFd fd) {
    DIR* dir = ::fdopendir(fd.get());
    // On failure `fd` still owns the descriptor and closes it; only a successful fdopendir takes
    // it over.
    if (dir == nullptr) return std::unexpected(OsError::from_errno(errno));
    (void)fd.release();  // owned by the DIR now
    return DirReader(dir);
}

DirReader::DirReader(DirReader&& other) noexcept : m_dir(std::exchange(other.m_dir, nullptr)) {}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
    if (this != &other) {
        // The folder held so far is closed first, or its descriptor would leak.
        if (m_dir != nullptr) ::closedir(static_cast<DIR*>(m_dir));
        m_dir = std::exchange(other.m_dir, nullptr);
    }
    return *this;
}

DirReader::~DirReader() {
    if (m_dir != nullptr) ::closedir(static_cast<DIR*>(m_dir));
}

// The name in the view lies in the buffer of the directory stream, so it is good only until the
// next read or until the reader closes. Use next for a name that has to last longer.
FsResult<std::optional<DirReader::EntryView>> DirReader::next_view() {
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(static_cast<DIR*>(m_dir));
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(OsError::from_errno(errno));
            return std::optional<EntryView>{};
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        return std::optional<EntryView>(EntryView{name, fs_type_of_dtype(entry->d_type)});
    }
}

FsResult<std::optional<DirReader::Entry>> DirReader::next() {
    auto view = BC_TRY(next_view());
    if (!view) return std::optional<Entry>{};
    return std::optional<Entry>(Entry{std::string(view->name), view->type});
}

int DirReader::fd() const { return ::dirfd(static_cast<DIR*>(m_dir)); }

FsResult<EntryType> DirReader::type_of(const EntryView& entry) const {
    if (entry.type) return *entry.type;
    // Doesn't follow links, so that a symlink counts as a symlink here just as it does when the
    // listing supplies the type.
    auto st = BC_TRY(status_at(fd(), entry.name, false));
    return st.type;
}

FsResult<EntryType> DirReader::type_of(const Entry& entry) const { return type_of(EntryView{entry.name, entry.type}); }

// Walker ------------------------------------------------------------------

FsResult<util::UniqueFd> open_root(std::string_view root) {
    BC_TRY(check_path(root));
    if (root.empty()) return std::unexpected(OsError::from_errno(ENOENT));
    const std::string c_root(root);
    util::UniqueFd fd(::open(c_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::from_errno(errno));
    return fd;
}

FsResult<void> walk(std::string_view root, const WalkOptions& options, const WalkVisitor& visit,
                    const WalkErrorSink& errors) {
    auto root_fd = BC_TRY(open_root(root));
    // From here on the walk works from the descriptor; `root` only serves as the text that paths
    // begin with.
    return walk_pinned(root_fd.get(), root, options, visit, errors);
}

namespace {

// One open folder of a walk, with what tells it apart from its ancestors.
struct WalkLevel {
    DirReader reader;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t mount_id;
    std::uint32_t mark;
    std::size_t path_size;      // length of the walk's path for this folder
    std::size_t relative_size;  // length of its relative path for this folder
};

// The folder `name` of `level` as the walk's next level (at `path`); none
// when it cannot be opened (told to `errors`), when it is an ancestor again,
// or when the guard keeps the walk out of it.
std::optional<WalkLevel> walk_child_level(const std::vector<WalkLevel>& stack, const WalkLevel& level,
                                          const std::string& name, const std::string& path, std::size_t relative_size,
                                          const WalkGuard* guard, const WalkErrorSink& errors) {
    auto child = DirReader::open_at(level.reader.fd(), name);
    if (!child) {
        if (errors) errors(path, child.error());
        return std::nullopt;
    }
    // Taken from the open descriptor, so the ids describe the folder that was really opened, even
    // if the name has since come to mean another.
    auto child_status = status_of(child->fd());
    if (!child_status) {
        if (errors) errors(path, child_status.error());
        return std::nullopt;
    }
    // The stack holds the whole chain from the root down to `level`, so device and inode are
    // compared with every ancestor, the direct parent included.
    for (const WalkLevel& up : stack) {
        // A bind mount of an ancestor: entering it would never end.
        if (up.device == child_status->device && up.inode == child_status->inode) return std::nullopt;
    }
    // A folder inherits its parent's mark unless the guard hands back another one.
    std::uint32_t mark = level.mark;
    if (guard != nullptr && guard->enter) {
        // A change of mount id shows a mount point even where the device stays the same, as with a
        // bind mount.
        const bool crosses = child_status->mount_id != level.mount_id;
        auto entered = guard->enter(level.mark, name, child->fd(), *child_status, crosses);
        if (!entered) return std::nullopt;
        mark = *entered;
    }
    return WalkLevel{std::move(*child), child_status->device, child_status->inode, child_status->mount_id, mark,
                     path.size(),       relative_size};
}

}  // namespace

FsResult<void> walk_pinned(int pinned_fd, std::string_view root, const WalkOptions& options, const WalkVisitor& visit,
                           const WalkErrorSink& errors) {
    // The listing gets a descriptor of its own: closing the reader must not
    // close the caller's.
    util::UniqueFd own(::openat(pinned_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.get() < 0) return std::unexpected(OsError::from_errno(errno));
    auto root_status = BC_TRY(status_of(own.get()));
    auto root_reader = BC_TRY(DirReader::adopt(std::move(own)));

    const WalkGuard* guard = options.guard;
    std::string path(root);
    std::string relative;
    if (options.visit_root) {
        const WalkEntry entry{path, relative, path, EntryType::Directory, 0, root_reader.fd()};
        const WalkStep step = visit(entry);
        // For the root, SkipChildren leaves nothing more to visit, so it ends the walk just as
        // Stop does.
        if (step != WalkStep::Continue) return {};
    }
    if (options.max_depth && *options.max_depth == 0) return {};

    std::vector<WalkLevel> stack;
    stack.push_back(WalkLevel{std::move(root_reader), root_status.device, root_status.inode, root_status.mount_id,
                              guard != nullptr ? guard->root_mark : 0, path.size(), 0});
    while (!stack.empty()) {
        WalkLevel& level = stack.back();
        // Cuts off what the last entry appended: with the root "/a", "/a/b/c" goes back to "/a/b"
        // while b is being read and to "/a" once b is done.
        path.resize(level.path_size);
        relative.resize(level.relative_size);
        auto next = level.reader.next();
        // A read error ends this folder only; the walk goes on with its parent.
        if (!next) {
            if (errors) errors(path, next.error());
            stack.pop_back();
            continue;
        }
        if (!next->has_value()) {
            stack.pop_back();
            continue;
        }
        const DirReader::Entry& found = **next;
        // The root alone is on the stack for its own entries, so they have depth 1, and those in
        // its subfolders depth 2.
        const std::size_t depth = stack.size();
        auto type = level.reader.type_of(found);
        if (!type) continue;  // gone since the listing
        // An entry turned down here is not visited, and if it is a folder, it is not entered
        // either.
        if (guard != nullptr && guard->keep && !guard->keep(level.mark, found.name, *type)) continue;
        // Avoids a double slash when the root itself ends in one: "/" and "etc" give "/etc".
        if (path.empty() || path.back() != '/') path.push_back('/');
        const std::size_t name_at = path.size();
        path += found.name;
        if (!relative.empty()) relative.push_back('/');
        relative += found.name;
        const WalkEntry entry{path, relative, std::string_view(path).substr(name_at), *type, depth, level.reader.fd()};
        const WalkStep step = visit(entry);
        if (step == WalkStep::Stop) return {};
        if (*type != EntryType::Directory || step == WalkStep::SkipChildren) continue;
        // The folder itself has been visited, only its content is left out: a maximum of 1 gives
        // the root's direct entries and no more.
        if (options.max_depth && depth >= *options.max_depth) continue;
        auto child = walk_child_level(stack, level, found.name, path, relative.size(), guard, errors);
        // Has to stay the last step of the round: growing the stack may move its elements and
        // leave `level` dangling.
        if (child) stack.push_back(std::move(*child));
    }
    return {};
}

// Scoped open --------------------------------------------------------------

namespace {

long fs_openat2(int dir_fd, const std::string& path, std::uint64_t flags) {
    return open_at(dir_fd, path.c_str(), OpenHow{flags, 0, resolve_beneath_no_links});
}

// Paths past PATH_MAX are opened in steps of folders, each beneath the last.
constexpr std::size_t fs_step_bytes = 2048;

}  // namespace

namespace {

// Returns a descriptor, or -1 with errno set. A path of 3000 bytes whose last slash within reach
// is at 2000 is opened as a folder of 2000 bytes and then, from that folder, the remaining 999.
// `root_fd` stays the caller's and is not closed.
long fs_open_beneath(int root_fd, std::string_view relative, std::uint64_t flags) {
    util::UniqueFd step_dir;
    int dir = root_fd;
    while (relative.size() > fs_step_bytes) {
        const auto cut = relative.rfind('/', fs_step_bytes);
        // No slash to cut at means a single name longer than a step, and a cut at 0 would leave an
        // empty folder name.
        if (cut == std::string_view::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const long fd =
            fs_openat2(dir, std::string(relative.substr(0, cut)), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        // Replacing the holder closes the folder of the step before, which is no longer needed now
        // that the next one is open.
        step_dir = util::UniqueFd(static_cast<int>(fd));
        dir = step_dir.get();
        relative.remove_prefix(cut + 1);
    }
    return fs_openat2(dir, std::string(relative), flags);
}

}  // namespace

FsResult<util::UniqueFd> open_file_beneath(int root_fd, std::string_view relative) {
    BC_TRY(check_path(relative));
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // turns away whatever is not a regular file.
    const long fd = fs_open_beneath(root_fd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    util::UniqueFd owned(static_cast<int>(fd));
    auto st = BC_TRY(status_of(owned.get()));
    if (st.type != EntryType::File) return std::unexpected(OsError::from_errno(EINVAL));
    return owned;
}

FsResult<util::UniqueFd> open_folder_beneath(int root_fd, std::string_view relative) {
    BC_TRY(check_path(relative));
    // Gives a new descriptor for the root itself, which the caller can close without touching
    // `root_fd`.
    if (relative.empty()) {
        util::UniqueFd own(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (own.get() < 0) return std::unexpected(OsError::from_errno(errno));
        return own;
    }
    const long fd = fs_open_beneath(root_fd, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return util::UniqueFd(static_cast<int>(fd));
}

FsResult<std::string> read_up_to(int fd, std::size_t limit) {
    std::string out;
    BC_TRY(read_up_to(fd, limit, out, 0));
    return out;
}

FsResult<void> read_up_to(int fd, std::size_t limit, std::string& out, std::size_t expected) {
    // One more byte than expected shows the end at once (or a file that grew).
    const std::size_t first =
        std::min(limit, std::max<std::size_t>(expected < limit ? expected + 1 : limit, 64 * 1024));
    std::size_t filled = 0;
    int failure = 0;
    bool at_end = false;
    out.clear();
    // Reaching the limit is not an error: `out` then holds exactly `limit` bytes, and nothing
    // tells whether more would follow. A limit of 0 reads nothing.
    while (filled < limit && !at_end && failure == 0) {
        // Later rounds double what has been read, 65536 to 131072 and so on, so a large file needs
        // few reallocations.
        const std::size_t size = filled == 0 ? first : std::min(limit, filled * 2);
        // Only the bytes read are kept: nothing is filled in first.
        out.resize_and_overwrite(size, [&](char* data, std::size_t capacity) {
            while (filled < capacity) {
                const ssize_t got = ::read(fd, data + filled, capacity - filled);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    // Kept in a variable because errno may change before the error is built after
                    // the loop. Bytes read before the failure stay in `out`.
                    failure = errno;
                    break;
                }
                if (got == 0) {
                    at_end = true;
                    break;
                }
                // A read may return less than asked for, so the inner loop goes on until the
                // buffer is full or the file ends.
                filled += static_cast<std::size_t>(got);
            }
            return filled;
        });
    }
    if (failure != 0) return std::unexpected(OsError::from_errno(failure));
    return {};
}

// Mutation hook ------------------------------------------------------------

void set_mutation_hook(MutationHook hook) {
    // Replaces the hook for the whole process; an empty one turns it off.
    std::lock_guard lock(g_fs_hook_mutex);
    g_fs_hook = std::move(hook);
}

void before_mutation(std::string_view call, std::string_view path) {
    MutationHook hook;
    {
        std::lock_guard lock(g_fs_hook_mutex);
        // The hook is copied under the lock and called without it, so it may itself call
        // set_mutation_hook or before_mutation without a deadlock. A hook that is replaced
        // meanwhile can therefore still run once more.
        hook = g_fs_hook;
    }
    if (hook) hook(call, path);
}

}  // namespace bc::platform::os::fs
