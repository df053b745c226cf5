/*
 * Turns the path text given to a file tool into pinned file descriptors, and creates files so that
 * the target's name appears only on finished content. Existing paths are home-expanded,
 * canonicalised and compared with the context root, then opened again component by component
 * beneath a pinned folder. Targets are normalised as text, and their absent folders are made one
 * by one. FileScope::resolve also asks the user about outside paths. Writes and copies share
 * write_beside, which fills, syncs and then names a file. The test settings are globals behind a
 * mutex or an atomic.
 */
#include "plugins/agent/tools/fs_tools/fs_utils.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os/fs/open_at.hpp"
#include "platform/shell/paths/app_folders.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::fs_tools {

namespace fs = platform::os::fs;

namespace {

constexpr std::string_view no_context_text = "There is no active application context to use as filesystem root";
// random_name adds six letters or digits to this, as in ".brindlecourt-tmp-a8Kz0Q".
constexpr std::string_view temp_prefix = ".brindlecourt-tmp-";
// Goes with each open below a pinned folder in open_beneath. names_folder has its own flags,
// because it has to follow links that stay inside.
constexpr std::uint64_t beneath = fs::resolve_beneath_no_links;

// Guards the two settings below it. g_tmpfile_refused is atomic and is read without this lock.
std::mutex g_testing_mutex;
std::optional<browser::paths::PathsQuery> g_paths_query;
std::function<void()> g_before_pin;
std::atomic<bool> g_tmpfile_refused{false};

AgentToolError tool_error(std::string text) { return AgentToolError{std::move(text)}; }

// Gives a copy, so the lock is held only while copying. A test setting is returned as it stands;
// otherwise the query is built afresh from the process at each call.
browser::paths::PathsQuery paths_query() {
    {
        std::lock_guard lock(g_testing_mutex);
        if (g_paths_query) return *g_paths_query;
    }
    auto query = browser::paths::process_paths_query();
    query.app_handle_set = true;  // the tools run inside the application
    return query;
}

// Runs between the checks on a path and its pinning, where a test can change the tree. The hook is
// copied under the lock and called after its release: the mutex is not recursive, so a hook that
// used one of the setters would otherwise deadlock.
void before_pin() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_testing_mutex);
        hook = g_before_pin;
    }
    if (hook) hook();
}

// An empty relative path opens the folder itself, by way of ".". That is how the root, or a parent
// that is the root, is reached without a special case in the callers.
ToolResult<util::UniqueFd> open_beneath(int dir_fd, const std::string& relative, std::uint64_t flags) {
    const int fd = fs::open_at(dir_fd, relative.empty() ? "." : relative.c_str(), {flags | O_CLOEXEC, 0, beneath});
    if (fd < 0) return std::unexpected(to_tool_error(errno));
    return util::UniqueFd(fd);
}

// An absolute canonical folder, no link anywhere on the way.
ToolResult<util::UniqueFd> pin_root(const path& root) {
    // The root was canonical when it was computed. If one of its folders has been exchanged for a
    // link since, this open fails instead of following it.
    const int fd = fs::open_at(AT_FDCWD, root.c_str(),
                               {O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS});
    if (fd < 0) return std::unexpected(to_tool_error(errno));
    return util::UniqueFd(fd);
}

// Has to run before a path is handed to a system call, and runs again after expansion has made it
// longer.
ToolResult<void> check_text(const path& p) {
    // A system call stops reading at the NUL: "a.md\0.pdf" would open "a.md" while the checks had
    // seen a name ending in ".pdf".
    if (p.native().find('\0') != std::string::npos)
        return std::unexpected(tool_error("Path must not contain a NUL character"));
    // Longer than any path a system call takes: no walk over it at all.
    if (p.native().size() >= PATH_MAX) return std::unexpected(to_tool_error(ENAMETOOLONG));
    return {};
}

// The part of `p` below `root` (both canonical or normalised, p inside).
std::string relative_below(const path& p, const path& root) {
    std::string out;
    // Steps over as many components as the root has and joins the rest. For "/data/ab/x/y" below
    // "/data/ab" it skips "/", "data" and "ab" and gives "x/y". The names are not compared, so p
    // must already be known to be inside; equal paths give an empty string.
    auto at = p.begin();
    for (const auto& component : root) {
        if (component.empty()) continue;
        ++at;
    }
    for (; at != p.end(); ++at) {
        if (at->empty()) continue;
        if (!out.empty()) out.push_back('/');
        out += at->native();
    }
    return out;
}

std::string log_text(const std::optional<path>& p) {
    return p ? util::text::debug_quoted(p->native()) : std::string("None");
}

std::string_view operation_name(AgentFsOperation operation) {
    switch (operation) {
        case AgentFsOperation::Search: return "Search";
        case AgentFsOperation::Read: return "Read";
        case AgentFsOperation::Write: return "Write";
        case AgentFsOperation::Copy: return "Copy";
        case AgentFsOperation::Move: return "Move";
        case AgentFsOperation::Delete: return "Delete";
    }
    // Reached only by a value outside the enumeration.
    return "Read";
}

// Walks the canonical path a second time through descriptors: root, parent, entry, each opened
// beneath the one before and without links. A folder swapped for a link after canonicalising
// therefore gives an error. With in_context true, context_root must hold a value; otherwise the
// walk starts at "/".
ToolResult<PinnedEntry> pin_entry(const path& canonical, const std::optional<path>& context_root, bool in_context) {
    before_pin();
    PinnedEntry entry;
    entry.canonical = canonical;
    entry.in_context = in_context;
    const path root = in_context ? *context_root : path("/");
    entry.root_fd = BC_TRY(pin_root(root));
    const std::string relative = relative_below(canonical, root);
    // The path is the root itself. It has no name and no parent below the root, so both stay
    // empty, and open_for_reading relies on that.
    if (relative.empty()) {
        entry.entry_fd = BC_TRY(open_beneath(entry.root_fd.get(), "", O_PATH));
        return entry;
    }
    // "notes/a.md" splits into the parent "notes" and the name "a.md". A bare "a.md" has the
    // parent "", which opens the root.
    const auto slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    entry.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    entry.parent_fd = BC_TRY(open_beneath(entry.root_fd.get(), parent, O_PATH | O_DIRECTORY));
    // O_PATH gives a handle on the entry without opening it for reading, so a FIFO does not block
    // here and a device is not started.
    entry.entry_fd = BC_TRY(open_beneath(entry.parent_fd.get(), entry.name, O_PATH));
    return entry;
}

// The candidate of a relative or absolute model path, home expanded.
ToolResult<path> candidate_in(const AgentToolContext& context, const path& requested, const path& root) {
    path expanded = BC_TRY(resolve_user_home_path(context, requested));
    if (expanded.is_relative()) expanded = root / expanded;
    // Checked although the callers checked the requested path: the home folder or the root in
    // front can push it over the length limit.
    BC_TRY(check_text(expanded));
    return expanded;
}

// The engine belongs to the thread, so concurrent writes need no lock. 62 characters in six places
// give about 57 billion names; a clash is still possible, and the callers handle it by trying
// another.
std::string random_name() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string name(temp_prefix);
    for (int i = 0; i < 6; ++i) name.push_back(letters[pick(engine)]);
    return name;
}

// Says what happens when the target's name exists at the moment the finished file is named: it is
// replaced, or the commit fails and leaves it alone.
enum class Commit : std::uint8_t { Replace, NoReplace };

// A new file in the target's folder: unnamed (O_TMPFILE) where the file
// system allows it, else under a fresh temporary name (`named` then set).
ToolResult<util::UniqueFd> open_beside(const PinnedTarget& target, const std::string& shown, std::string& temp,
                                       bool& named) {
    const int parent = target.parent_fd.get();
    util::UniqueFd fd;
    if (!g_tmpfile_refused.load()) {
        fd = util::UniqueFd(::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        // These three codes can mean that the kernel or the file system has no unnamed files, so
        // the named way is tried. Anything else, such as denied permission or a full disk, is
        // reported at once.
        if (fd.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return std::unexpected(tool_error(
                fmt::format("Failed to create temporary file for {}: {}", shown, OsError::from_errno(errno).message)));
        }
    }
    if (fd.get() < 0) {
        // The named exclusive creation, a fresh name on a clash.
        for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
            if (attempt > 0) temp = random_name();
            fs::before_mutation("mkstemp", display(target.target.parent_path() / temp));
            // O_EXCL refuses any existing entry, a link included, so the descriptor belongs to a
            // file made by this call.
            fd = util::UniqueFd(
                ::openat(parent, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
            // Only a name clash is worth another attempt.
            if (fd.get() < 0 && errno != EEXIST) break;
        }
        if (fd.get() < 0) {
            return std::unexpected(tool_error(
                fmt::format("Failed to create temporary file for {}: {}", shown, OsError::from_errno(errno).message)));
        }
        // From here on a failure leaves a name in the folder, and drop_name in write_beside goes
        // by this flag to remove it.
        named = true;
    }
    return fd;
}

// Gives the written file the target's name. An unnamed file that may not
// replace anything is linked in at once; otherwise it gets a temporary
// name first and is renamed over the target.
ToolResult<void> commit_beside(const PinnedTarget& target, Commit commit, int fd, const std::string& shown,
                               std::string& temp, bool& named, const std::function<void()>& drop_name) {
    const int parent = target.parent_fd.get();
    // With AT_SYMLINK_FOLLOW, linkat follows this entry to the open file and so gives a name to a
    // file that has none.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (!named && commit == Commit::NoReplace) {
        // linkat refuses an existing name: nothing made meanwhile is replaced.
        fs::before_mutation("link", shown);
        if (::linkat(AT_FDCWD, proc.c_str(), parent, target.name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return std::unexpected(destination_exists(target.target));
            return std::unexpected(
                tool_error(fmt::format("Failed to replace {}: {}", shown, OsError::from_errno(errno).message)));
        }
        return {};
    }
    // linkat cannot replace an existing name, so a replacement takes two steps: link under a
    // temporary name, then rename. If every link attempt fails, the file is still unnamed and
    // disappears when its descriptor is closed.
    if (!named) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            if (attempt > 0) temp = random_name();
            fs::before_mutation("link", display(target.target.parent_path() / temp));
            if (::linkat(AT_FDCWD, proc.c_str(), parent, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named = true;
                break;
            }
            if (errno != EEXIST) break;
        }
        if (!named) {
            return std::unexpected(tool_error(
                fmt::format("Failed to create temporary file for {}: {}", shown, OsError::from_errno(errno).message)));
        }
    }
    fs::before_mutation("rename", shown);
    // RENAME_NOREPLACE makes the kernel check and rename in one step, so of two copies to a new
    // name one gets EEXIST. A plain rename would let the later one win.
    const unsigned flags = commit == Commit::NoReplace ? RENAME_NOREPLACE : 0;
    if (::renameat2(parent, temp.c_str(), parent, target.name.c_str(), flags) != 0) {
        // Kept aside because the unlink in drop_name can change errno.
        const int code = errno;
        drop_name();
        if (code == EEXIST && commit == Commit::NoReplace) return std::unexpected(destination_exists(target.target));
        return std::unexpected(
            tool_error(fmt::format("Failed to replace {}: {}", shown, OsError::from_errno(code).message)));
    }
    return {};
}

// Writes a new file beside the target with `fill`, then gives it the
// target's name. Leaves no temporary name behind on any failure.
ToolResult<std::uint64_t> write_beside(
    const PinnedTarget& target, Commit commit,
    const std::function<ToolResult<std::uint64_t>(int fd, const std::string& temp)>& fill) {
    const int parent = target.parent_fd.get();
    const std::string shown = display(target.target);
    // A new file is private to its owner. Over a regular file the old permission bits are taken
    // on: 0100644 & 07777 gives 0644. A link in the target's place is not followed, so the mode of
    // the file behind it plays no part.
    mode_t mode = 0600;
    struct stat old {};
    if (::fstatat(parent, target.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }

    // Chosen even when the file starts out unnamed, because commit_beside uses it as its first
    // temporary name.
    std::string temp = random_name();
    const path temp_path = target.target.parent_path() / temp;
    bool named = false;
    util::UniqueFd fd = BC_TRY(open_beside(target, shown, temp, named));
    // Captures by reference, so it sees the flag and the name as they are when it runs, after any
    // retries. It does nothing for an unnamed file.
    auto drop_name = [&] {
        if (named) {
            fs::before_mutation("unlink", display(target.target.parent_path() / temp));
            (void)::unlinkat(parent, temp.c_str(), 0);
        }
    };
    // The mode passed at creation is 0600 and is cut by the umask. fchmod sets the exact bits,
    // before the file can be seen under the target's name.
    if (::fchmod(fd.get(), mode) != 0) {
        const OsError error = OsError::from_errno(errno);
        drop_name();
        return std::unexpected(
            tool_error(fmt::format("Failed to apply permissions to temporary file for {}: {}", shown, error.message)));
    }
    // The path is there for the error texts of `fill`, which writes through the descriptor. An
    // unnamed file has no path, so the name chosen above is shown.
    auto written = fill(fd.get(), display(named ? target.target.parent_path() / temp : temp_path));
    if (!written) {
        drop_name();
        return std::unexpected(written.error());
    }
    fs::before_mutation("fsync", shown);
    // Must come before the rename: after a crash the target's name could otherwise lead to a file
    // whose data had not reached the disk. A failed sync leaves the old target untouched.
    if (::fsync(fd.get()) != 0) {
        const OsError error = OsError::from_errno(errno);
        drop_name();
        return std::unexpected(
            tool_error(fmt::format("Failed to sync temporary file for {}: {}", shown, error.message)));
    }
    BC_TRY(commit_beside(target, commit, fd.get(), shown, temp, named, drop_name));
    return *written;
}

// Writes until nothing is left, since one write may take less than it was given. Empty input makes
// no call and leaves an empty file, which is a valid result.
ToolResult<void> write_all(int fd, std::string_view bytes, const std::string& shown, const std::string& temp) {
    while (!bytes.empty()) {
        fs::before_mutation("write", shown);
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno and would loop for ever, so it is reported
            // as an input/output error.
            const int code = n < 0 ? errno : EIO;
            return std::unexpected(tool_error(fmt::format("Failed to write temporary file for {}: {} at path \"{}\"",
                                                          shown, OsError::from_errno(code).message, temp)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Starts writing `fd`'s pieces to the device as the copy goes, and waits
// for the piece before the last: the sync before the rename then finds
// little left to write, and the dirty pages stay within two pieces. Only a
// hint; the fsync that follows is what makes the file durable.
class WriteBehind {
public:
    // Borrows the descriptor; it is neither duplicated nor closed here.
    explicit WriteBehind(int fd) : m_fd(fd) {}
    // Takes the ranges in the order they were copied and joins neighbours into one run. With reads
    // of 1 MiB, eight calls fill a piece and trigger a flush.
    void written(off_t offset, off_t length) {
        // The copy jumped over a hole. One start and one length cannot describe two separate
        // ranges, so the run so far goes out first.
        if (m_length > 0 && offset != m_start + m_length) flush();
        if (m_length == 0) m_start = offset;
        m_length += length;
        if (m_length >= piece) flush();
    }

private:
    // Starts writing the current run, then waits for the one before it, so the copy goes on while
    // the newest piece is under way. The last run is not waited for here; that is left to fsync.
    void flush() {
        (void)::sync_file_range(m_fd, m_start, m_length, SYNC_FILE_RANGE_WRITE);
        if (m_last_length > 0) {
            (void)::sync_file_range(m_fd, m_last_start, m_last_length,
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        m_last_start = m_start;
        m_last_length = m_length;
        // Zero means that no run is open; the next call to written sets the new start.
        m_length = 0;
    }

    // 8 MiB, the same as the step in copy_range, so one full copy_file_range call makes up one
    // piece.
    static constexpr off_t piece = off_t{8} << 20;
    int m_fd;
    // The first pair is the run still being collected, the second the run whose writing was
    // started and not yet waited for. A last length of 0 means there is none.
    off_t m_start = 0;
    off_t m_length = 0;
    off_t m_last_start = 0;
    off_t m_last_length = 0;
};

// [offset, end) of the source to the same offsets of `fd`: copy_file_range,
// else reads and writes. Gives where it stopped (the source may have shrunk).
ToolResult<off_t> copy_range(int source_fd, int fd, off_t offset, off_t end, WriteBehind& behind,
                             const std::string& shown, const std::string& temp) {
    const auto write_error = [&](int code) {
        return tool_error(fmt::format("Failed to write temporary file for {}: {} at path \"{}\"", shown,
                                      OsError::from_errno(code).message, temp));
    };
    constexpr off_t step = off_t{8} << 20;
    // Once off, it stays off for the rest of this range. The next extent is a new call and tries
    // copy_file_range again.
    bool ranged = true;
    std::vector<char> buffer;
    while (offset < end) {
        const auto want = static_cast<std::size_t>(std::min(step, end - offset));
        fs::before_mutation("write", shown);
        ssize_t n = -1;
        if (ranged) {
            // The kernel advances the offsets it is given, so it gets copies. Because offsets are
            // passed, the file positions do not move, and equal offsets on both sides keep the
            // layout of the source.
            loff_t in = offset;
            loff_t out = offset;
            n = ::copy_file_range(source_fd, &in, fd, &out, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)) {
                // Not between these two files: plain reads and writes, from here on.
                ranged = false;
                // The offset has not moved, so the range that was refused is done again with reads
                // and writes.
                continue;
            }
            if (n < 0) return std::unexpected(write_error(errno));
        } else {
            // Allocated on first use, so a copy that stays in the kernel does not pay for the 1
            // MiB buffer.
            if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
            n = ::pread(source_fd, buffer.data(), std::min(want, buffer.size()), offset);
            if (n < 0 && errno == EINTR) continue;
            // A failure of the source, so it does not get the text about writing the temporary
            // file.
            if (n < 0) return std::unexpected(to_tool_error(errno));
            // pwrite may take only part of the buffer; the rest goes to the matching later offset.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(fd, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return std::unexpected(write_error(w < 0 ? errno : EIO));
                done += w;
            }
        }
        // The source ended before `end`. The short offset tells the caller so.
        if (n == 0) return offset;
        behind.written(offset, n);
        offset += n;
    }
    return offset;
}

// The source's data extents only: a hole is skipped rather than read as
// zeros and written out, and stays a hole where the file system keeps them.
// Gives the copy's length.
ToolResult<std::uint64_t> copy_extents(int source_fd, int fd, const std::string& shown, const std::string& temp) {
    struct stat st {};
    if (::fstat(source_fd, &st) != 0) return std::unexpected(to_tool_error(errno));
    WriteBehind behind(fd);
    off_t at = 0;
    off_t length = 0;
    // Each round finds the next data and the hole behind it. With 4096 bytes of data and a hole up
    // to 1 MiB, the first round copies 0 to 4096, the second gets ENXIO and leaves, and the length
    // is then raised to 1048576 below.
    for (;;) {
        off_t data = ::lseek(source_fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole, or nothing, from here
        if (data < 0) data = at;                // no extents known: all of it is data
        off_t hole = ::lseek(source_fd, data, SEEK_HOLE);
        // Without a usable hole the extent runs to the end of the file, and to data + 1 at least,
        // so that a read is tried. For an empty file on a system without extents that is [0, 1):
        // the read gives 0 bytes, the copy stops at 0, and the loop ends.
        if (hole < 0 || hole <= data) hole = std::max<off_t>(data + 1, st.st_size);
        const off_t stopped = BC_TRY(copy_range(source_fd, fd, data, hole, behind, shown, temp));
        length = std::max(length, stopped);
        if (stopped < hole) break;  // the end came early
        at = hole;
    }
    // The size as it is now: a trailing hole, or a file that shrank meanwhile.
    if (::fstat(source_fd, &st) == 0 && st.st_size > length) length = st.st_size;
    // Also lengthens the file, which sets the end behind a trailing hole without writing zeros.
    if (::ftruncate(fd, length) != 0) {
        return std::unexpected(tool_error(fmt::format("Failed to write temporary file for {}: {} at path \"{}\"", shown,
                                                      OsError::from_errno(errno).message, temp)));
    }
    return static_cast<std::uint64_t>(length);
}

}  // namespace

// Passes the system's text on unchanged, as in "No such file or directory (os error 2)", without
// naming the path. Callers that want the path in the message format it themselves.
AgentToolError to_tool_error(const OsError& error) { return AgentToolError{error.message}; }
AgentToolError to_tool_error(int code) { return to_tool_error(OsError::from_errno(code)); }

// File names are bytes and need not be valid text. The result is for messages and questions;
// system calls must get the native path, since a replaced byte would name another file.
std::string display(const path& p) { return fs::lossy_text(p.native()); }

// Both ways of committing use this, so losing the race for a name reads the same whether linkat or
// renameat2 noticed it.
AgentToolError destination_exists(const path& target) {
    return tool_error(
        fmt::format("Destination already exists: {}. Pass overwrite=true to replace it.", display(target)));
}

// No active context is an empty result and not an error, because a read by absolute path can go on
// without one. A context whose folder cannot be resolved is an error.
ToolResult<std::optional<path>> active_context_root(const AgentToolContext& context) {
    // Asked every time: a context switch takes effect at the next resolution.
    const auto id = BC_TRY(context.active_context_id());
    if (!id) return std::optional<path>{};
    auto local = browser::paths::app_local_data_path(paths_query());
    if (!local) return std::unexpected(tool_error(local.error().detail()));
    path joined = *local / *id;
    // Canonical because it is compared with canonical paths. If the data folder lay behind a link,
    // the plain joined path would match nothing and every file would count as outside.
    return std::optional<path>(BC_TRY(canonicalize_existing(joined)));
}

// For operations that cannot work without a context; the empty result becomes an error here.
ToolResult<path> require_context_root(const AgentToolContext& context) {
    auto root = BC_TRY(active_context_root(context));
    if (!root) return std::unexpected(tool_error(std::string(no_context_text)));
    return *root;
}

ToolResult<path> resolve_user_home_path(const AgentToolContext& context, const path& p) {
    (void)context;  // the caller's application: its folders are the process's
    auto at = p.begin();
    // Only a first component that is exactly "~" is expanded. An empty path is returned as it
    // came, and later stands for the root.
    if (at == p.end() || at->native() != "~") return p;
    ++at;
    const auto query = paths_query();
    // Folds ASCII letters only, independent of the locale. The form of std::equal with both ends
    // also compares the lengths, so "Documentsx" does not match "Documents".
    const auto equals = [](const path& component, std::string_view name) {
        const std::string& text = component.native();
        return std::equal(text.begin(), text.end(), name.begin(), name.end(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        });
    };
    std::optional<path> base;
    if (at != p.end() && equals(*at, "Documents")) {
        base = browser::paths::documents_folder(query.environment);
        ++at;
    } else if (at != p.end() && equals(*at, "Downloads")) {
        base = browser::paths::downloads_folder(query.environment);
        ++at;
    } else {
        base = browser::paths::home_folder(query.environment);
    }
    if (!base) return std::unexpected(tool_error("unknown path"));
    path out = *base;
    for (; at != p.end(); ++at) {
        // A trailing slash yields an empty component, and appending that would leave a separator
        // at the end. A ".." is kept for the steps that follow.
        if (!at->empty()) out /= *at;
    }
    log::info(fs_utils_log_target, "[agent::fs_utils] resolved user-home path input={}, path={}",
              util::text::debug_quoted(p.native()), util::text::debug_quoted(out.native()));
    return out;
}

// Works on the text alone, so the path need not exist. A link is taken for an ordinary folder,
// which is why resolve_context_target checks the real parent again. "/a/./b/../c" grows to "/a",
// skips ".", grows to "/a/b", falls back to "/a" and ends as "/a/c".
ToolResult<path> normalize_lexically(const path& p) {
    path out;
    for (const auto& component : p) {
        const std::string& text = component.native();
        if (component.has_root_directory() || text == "/") {
            out /= component;
        } else if (text.empty() || text == ".") {
            continue;
        } else if (text == "..") {
            // Nothing is left to remove. The system would treat "/.." as "/"; here it is an error,
            // so a path with too many ".." is not quietly changed into another.
            if (out.empty() || out == out.root_path()) {
                return std::unexpected(tool_error(fmt::format("Path escapes its root: {}", display(p))));
            }
            out = out.parent_path();
        } else {
            out /= component;
        }
    }
    return out;
}

// Every component has to exist. The result has no links, "." or "..", which is what is_inside and
// pin_entry need.
ToolResult<path> canonicalize_existing(const path& p) {
    BC_TRY(check_text(p));
    // With a null buffer realpath allocates the result, which has to be freed once the path object
    // has its copy.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(tool_error(
            fmt::format("Failed to resolve filesystem path {}: {}", display(p), OsError::from_errno(errno).message)));
    }
    path out(resolved);
    ::free(resolved);
    return out;
}

// Compares component by component and is true for the root itself. It looks at text only and gives
// ".." no meaning, so both paths must be canonical or normalised beforehand.
bool is_inside(const path& p, const path& root) {
    auto at = p.begin();
    const auto skip_empty = [&] {
        while (at != p.end() && at->empty()) ++at;
    };
    for (const auto& component : root) {
        if (component.empty()) continue;
        skip_empty();
        if (at == p.end() || at->native() != component.native()) return false;
        ++at;
    }
    return true;
}

std::string mime_type_for_path(const path& p) {
    // Keys must be lower case without the dot, because the extension is folded before the search.
    // Extensions that are not listed come out as text/plain.
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"md", "text/markdown"},
        {"rs", "text/rust"},
        {"py", "text/x-python"},
        {"ts", "text/typescript"},
        {"tsx", "text/typescript"},
        {"js", "text/javascript"},
        {"jsx", "text/javascript"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"rtf", "text/rtf"},
        {"vue", "text/vue"},
        {"xml", "application/xml"},
        {"yml", "application/yaml"},
        {"yaml", "application/yaml"},
        {"toml", "application/toml"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"aac", "audio/aac"},
        {"aif", "audio/aiff"},
        {"aiff", "audio/aiff"},
        {"flac", "audio/flac"},
        {"m4a", "audio/mp4"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"wav", "audio/wav"},
        {"gif", "image/gif"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"heif", "image/heif"},
        {"svg", "image/svg+xml"},
    };
    const std::string name = p.filename().native();
    const auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension. A name ending in a dot gives an
    // empty extension, which matches no entry.
    if (dot == std::string::npos || dot == 0) return "text/plain";
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [known, type] : table) {
        if (known == extension) return std::string(type);
    }
    return "text/plain";
}

ToolResult<platform::os::fs::Status> status_of(const util::UniqueFd& fd) {
    auto st = fs::status_of(fd.get());
    if (!st) return std::unexpected(to_tool_error(st.error()));
    return *st;
}

// Resolved from the same query as the context root, so a test's folders apply to both.
ToolResult<files::own_data::OwnData> own_data() {
    auto own = files::own_data::OwnData::resolve(paths_query());
    if (!own) return std::unexpected(tool_error(own.error().to_string()));
    return std::move(*own);
}

// Phrased as "not Free", so any other kind of reach, including one added later, is refused.
bool refuses_outside(files::own_data::Reach reach) { return reach != files::own_data::Reach::Free; }

// Resolves a path that must exist and gives pinned descriptors for it. Inside the context no
// question is asked. Outside, the application's own data is refused first, then the user decides,
// and the pinned entry is judged once more. The order matters, since the user may take long to
// answer and the tree can change meanwhile.
ToolResult<PinnedEntry> FileScope::resolve(AgentFsOperation operation, const std::optional<path>& requested_path,
                                           std::string_view reason) const {
    if (requested_path) {
        BC_TRY(check_text(*requested_path));
    }
    const auto root = BC_TRY(active_context_root(m_context));
    log::info(fs_utils_log_target,
              "[agent::fs_utils] resolve start operation={}, requested_path={}, context_root={}, reason={}",
              operation_name(operation), log_text(requested_path), log_text(root), util::text::debug_quoted(reason));
    path candidate;
    // No path at all means the context root, which needs an active context.
    if (!requested_path) {
        if (!root) return std::unexpected(tool_error(std::string(no_context_text)));
        candidate = *root;
    } else {
        candidate = BC_TRY(resolve_user_home_path(m_context, *requested_path));
        if (candidate.is_relative()) {
            if (!root) {
                return std::unexpected(
                    tool_error("There is no active application context. Use an absolute path and approve access."));
            }
            candidate = *root / candidate;
        }
    }
    log::info(fs_utils_log_target, "[agent::fs_utils] resolve candidate operation={}, path={}",
              operation_name(operation), util::text::debug_quoted(candidate.native()));
    const path canonical = BC_TRY(canonicalize_existing(candidate));
    // Without an active context this is false, so every path then takes the way through the user.
    const bool in_context = root && is_inside(canonical, *root);
    log::info(fs_utils_log_target, "[agent::fs_utils] resolve canonical operation={}, path={}, is_in_context={}",
              operation_name(operation), util::text::debug_quoted(canonical.native()), in_context);
    if (in_context) return pin_entry(canonical, root, in_context);
    // Not even the user may hand the model the application's cookies, logins or other contexts.
    const auto own = BC_TRY(own_data());
    const auto refusal = [&] {
        return std::unexpected(tool_error(fmt::format("{} belongs to the application's own data", display(canonical))));
    };
    // Comes before the question, so the user is not asked for an approval that could not be
    // honoured.
    const auto reach = own.reach_of_path(canonical.native());
    if (!reach) return std::unexpected(to_tool_error(reach.error()));
    if (refuses_outside(*reach)) return refusal();
    // The user is shown the canonical path, with links and "~" resolved. The nullopt is the place
    // for a path below the context, which an outside file does not have.
    auto answer = m_context.bridge().request_fs_approval(m_context.app(), m_context.chat_id(), operation,
                                                         display(canonical), std::nullopt, std::string(reason));
    if (!answer) return std::unexpected(tool_error(answer.error().message));
    if (!answer->approved) {
        return std::unexpected(tool_error(fmt::format("User rejected filesystem access: {}", display(canonical))));
    }
    // Pinned after the answer. The walk starts at "/" and follows no links, so if a folder on the
    // way became a link during the question, it fails.
    auto entry = BC_TRY(pin_entry(canonical, root, in_context));
    // Judged again on what was pinned, which is what the tool then reads.
    const auto pinned = own.reach_of(entry.entry_fd.get());
    if (!pinned) return std::unexpected(to_tool_error(pinned.error()));
    if (refuses_outside(*pinned)) return refusal();
    return entry;
}

// For operations on files that must already be in the context; the user is not asked here. The
// canonical path is compared, so a link inside the context that leads out is refused.
ToolResult<PinnedEntry> resolve_existing_in_context(const AgentToolContext& context, const path& p) {
    BC_TRY(check_text(p));
    const path root = BC_TRY(require_context_root(context));
    const path candidate = BC_TRY(candidate_in(context, p, root));
    const path canonical = BC_TRY(canonicalize_existing(candidate));
    if (!is_inside(canonical, root)) {
        return std::unexpected(tool_error(fmt::format(
            "{} is outside the active context. Copy it into the context first with fs_copy_file, then retry.",
            display(canonical))));
    }
    return pin_entry(canonical, root, true);
}

// Prepares a target that may not exist yet. It makes the absent folders and gives the pinned
// parent with the final name, but does not look at what that name holds. Folders made before a
// later failure stay.
ToolResult<PinnedTarget> resolve_context_target(const AgentToolContext& context, const path& p) {
    BC_TRY(check_text(p));
    const path root = BC_TRY(require_context_root(context));
    const path candidate = BC_TRY(candidate_in(context, p, root));
    // Done on the text because realpath would fail for a new file.
    const path normalised = BC_TRY(normalize_lexically(candidate));
    if (!is_inside(normalised, root)) {
        return std::unexpected(tool_error(fmt::format(
            "{} is outside the active context. This tool can only write inside the active context; copy external "
            "files in first with fs_copy_file.",
            display(normalised))));
    }
    // True for "/" alone, which has no parent to create a file in.
    if (!normalised.has_relative_path()) {
        return std::unexpected(tool_error(fmt::format("Path has no parent directory: {}", display(normalised))));
    }
    const path parent = normalised.parent_path();
    const path name = normalised.filename();
    if (name.empty()) return std::unexpected(tool_error(fmt::format("Path has no file name: {}", display(normalised))));

    // The nearest folder that exists, and the components to make below it.
    path existing = parent;
    std::vector<std::string> missing;
    struct stat st {};
    // For "a/b/c.txt" in an empty context this collects "b", then "a", and stops at the root; the
    // reversal gives the order for making them. The second condition ends the walk at "/". A
    // dangling link counts as absent here; mkdirat then finds the name taken, and open_beneath
    // refuses the link.
    while (::stat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
        missing.push_back(existing.filename().native());
        existing = existing.parent_path();
    }
    std::reverse(missing.begin(), missing.end());
    const path canonical = BC_TRY(canonicalize_existing(existing));
    // The check on the text took links for folders, so the real location is compared again before
    // anything is made. It also stops a path that names the context root itself, whose parent lies
    // above the root.
    if (!is_inside(canonical, root)) {
        return std::unexpected(tool_error(fmt::format("{} resolves outside the active context", display(canonical))));
    }

    before_pin();
    PinnedTarget target;
    target.root_fd = BC_TRY(pin_root(root));
    util::UniqueFd folder =
        BC_TRY(open_beneath(target.root_fd.get(), relative_below(canonical, root), O_PATH | O_DIRECTORY));
    // Starts from the canonical folder, so the final target path shows where the file really goes
    // even when the request passed through a link.
    path made = canonical;
    for (const auto& component : missing) {
        made /= component;
        fs::before_mutation("mkdir", display(made));
        // An existing name is accepted, since another call may have made the folder in the
        // meantime. The open below then requires that it really is a folder. The mode is cut by
        // the umask.
        if (::mkdirat(folder.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(to_tool_error(errno));
        }
        // Opened beneath its parent before the next: a link put there ends the walk.
        folder = BC_TRY(open_beneath(folder.get(), component, O_PATH | O_DIRECTORY));
    }
    // The parent is handed on as a descriptor, so renaming or replacing folders on the path later
    // does not send the write elsewhere.
    target.parent_fd = std::move(folder);
    target.name = name.native();
    target.target = made / name;
    target.relative = relative_below(target.target, root);
    return target;
}

// Unlike open_beneath this follows links, as long as they stay below the root: a relative link to
// an inner folder counts as a folder. A link that leads out makes the open fail and gives false,
// so a writer treats it as a name to replace. Any other failure also reads as false.
bool names_folder(const PinnedTarget& target) {
    const int fd = fs::open_at(target.root_fd.get(), target.relative.c_str(),
                               {O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS});
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Replaces whatever file or link has the name, and keeps the mode of a regular file. Readers see
// the old content or the new, not a part of it.
ToolResult<void> atomic_write(const PinnedTarget& target, std::string_view bytes) {
    const std::string shown = display(target.target);
    auto written =
        write_beside(target, Commit::Replace, [&](int fd, const std::string& temp) -> ToolResult<std::uint64_t> {
            if (auto ok = write_all(fd, bytes, shown, temp); !ok) {
                return std::unexpected(ok.error());
            }
            return bytes.size();
        });
    if (!written) return std::unexpected(written.error());
    return {};
}

// Borrows the source descriptor. Copying a file onto itself works, because the descriptor stays on
// the old file until the new one has been filled and named. Without overwrite an existing target
// gives the "already exists" error at the commit.
ToolResult<std::uint64_t> atomic_copy(const PinnedTarget& target, int source_fd, bool overwrite) {
    const std::string shown = display(target.target);
    return write_beside(target, overwrite ? Commit::Replace : Commit::NoReplace,
                        [&](int fd, const std::string& temp) -> ToolResult<std::uint64_t> {
                            return copy_extents(source_fd, fd, shown, temp);
                        });
}

// The pinned entry was opened with O_PATH and cannot be read from, so the file is opened a second
// time by name beneath its pinned parent.
ToolResult<util::UniqueFd> open_for_reading(const PinnedEntry& entry) {
    // An entry for the root itself has neither parent nor name, so the root's own descriptor and
    // "." are used.
    const int dir = entry.parent_fd.get() >= 0 ? entry.parent_fd.get() : entry.root_fd.get();
    auto opened = fs::open_file_beneath(dir, entry.name.empty() ? std::string_view(".") : std::string_view(entry.name));
    if (!opened) return std::unexpected(to_tool_error(opened.error()));
    // The same file that was checked, not one renamed over it since.
    const auto now = BC_TRY(status_of(*opened));
    const auto seen = BC_TRY(status_of(entry.entry_fd));
    // Device and inode together identify a file while it is held open, and entry_fd holds the
    // checked one, so its inode number cannot be reused.
    if (now.device != seen.device || now.inode != seen.inode) {
        return std::unexpected(tool_error(fmt::format("{} changed while it was opened", display(entry.canonical))));
    }
    return std::move(*opened);
}

namespace testing {
// Passing nullopt goes back to the paths of the running process.
void set_paths_query(std::optional<browser::paths::PathsQuery> query) {
    std::lock_guard lock(g_testing_mutex);
    g_paths_query = std::move(query);
}
// An empty function removes the hook. The hook applies to pin_entry and resolve_context_target
// alike.
void set_before_pin_hook(std::function<void()> hook) {
    std::lock_guard lock(g_testing_mutex);
    g_before_pin = std::move(hook);
}
// Makes open_beside go straight to the named creation, so that way can be tested on a file system
// that has unnamed files. It stays set until it is turned off.
void set_tmpfile_refused(bool refused) { g_tmpfile_refused.store(refused); }
}  // namespace testing

}  // namespace bc::plugins::agent::tools::fs_tools
