/*
 * Copies a file, link or folder tree to a staging name beside its destination and publishes it by
 * rename, or moves an entry over an existing one with a backup to fall back on. run_copy_job
 * drives a CopyRun through checks, a journal record, an iterative walk, a flush and the final
 * rename. The walk works on pinned folder descriptors and compares device and inode again after
 * opening an entry. Order matters: the journal is written before names change, staged data is
 * flushed before it is published, and the backup goes last. Failures travel up as CopyFailure
 * values with the paths left behind.
 */
#include "plugins/files/copy_job/worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "plugins/files/copy_job/journal.hpp"
#include "plugins/files/copy_job/steps.hpp"
#include "plugins/files/copy_job/temporary.hpp"
#include "plugins/files/own_data/own_data.hpp"
#include "runtime/runtime.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::copy_job {

namespace fs = platform::os::fs;
using own_data::OwnData;
using own_data::Reach;
using util::UniqueFd;

namespace {

constexpr std::string_view copy_log_target = "bc::plugins::files::copy_job::worker";
constexpr std::string_view changed_text = "source entry changed during the copy";

std::string copy_os_text(int code) { return fs::OsError::from_errno(code).message; }
std::string copy_quoted(std::string_view path) { return fs::quoted_path(path); }
std::string copy_nul_text(std::string_view path) { return "path contains a NUL byte: " + copy_quoted(path); }
// A string_view can carry a NUL in its middle, but the system calls here take C strings and stop
// at it: "/a\0b" would reach the kernel as "/a".
bool copy_has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Splits on '/' and drops empty and "." parts, so "/a//./b/" gives {"a", "b"}. A ".." part is
// kept, since resolving it as text would be wrong behind a link. The views point into `path`,
// which must outlive the result.
std::vector<std::string_view> copy_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".") out.push_back(part);
        // After the last part `end` equals the size, so `at` becomes size + 1 and the loop ends.
        at = end + 1;
    }
    return out;
}

bool copy_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// statx without following a final link, relative to `dir`.
fs::FsResult<fs::Status> copy_lstat_at(int dir, std::string_view name) { return fs::status_at(dir, name, false); }

// A rename keeps all three values, so an entry can be recognised under a new name, while a file
// swapped in under the old name shows up by its inode. The status taken by name is compared this
// way with the status of the descriptor opened afterwards.
bool copy_same_entry(const fs::Status& a, const fs::Status& b) {
    return a.type == b.type && a.device == b.device && a.inode == b.inode;
}

journal::EntryId copy_id_of(const fs::Status& st) { return journal::EntryId{st.device, st.inode}; }

// Opens a folder to work in. Read access is not needed for creating and
// renaming entries, so a folder that refuses it is pinned as a path.
fs::FsResult<UniqueFd> copy_open_folder(std::string_view path) {
    // A string_view need not end in a NUL, so the path is copied before it goes to open.
    const std::string c_path(path);
    UniqueFd fd(::open(c_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An O_PATH descriptor serves the *at calls as their base folder, but syncfs on it fails with
    // EBADF; flush_staging handles that case.
    if (fd.get() < 0 && errno == EACCES) fd = UniqueFd(::open(c_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(fs::OsError::from_errno(errno));
    return fd;
}

// Returns 0 or the errno value, so callers can pick out single codes such as EEXIST or EINVAL
// without reading errno after other calls have run.
int copy_renameat2(int from_dir, std::string_view from, int to_dir, std::string_view to, unsigned flags) {
    const std::string a(from);
    const std::string b(to);
    return ::renameat2(from_dir, a.c_str(), to_dir, b.c_str(), flags) == 0 ? 0 : errno;
}

// One folder's listing, read through a duplicate of its descriptor.
struct CopyDirListing {
    std::vector<std::string> names;
    int error = 0;
};

CopyDirListing copy_list(int dir_fd) {
    CopyDirListing out;
    // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate is spent
    // on that, and the caller's descriptor stays open for the *at calls on the folder's children.
    // Both share one read position, so the caller passes a freshly opened folder.
    const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        out.error = errno;
        return out;
    }
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        out.error = errno;
        ::close(dup);
        return out;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it first makes 0 mean the end of the folder.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            out.error = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        out.names.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

// Extended attributes, POSIX ACLs among them; a refused one does not fail
// the copy (another file system, another owner).
int copy_xattrs(int in, int out) {
    // 64 KiB is the Linux limit for both the name list and a single value, so one call for each is
    // enough and no size query is needed.
    std::string names(64 * 1024, '\0');
    const ssize_t listed = ::flistxattr(in, names.data(), names.size());
    // A file system without extended attributes, or a refusal to list them, counts as nothing to
    // copy.
    if (listed < 0) return (errno == ENOTSUP || errno == EPERM) ? 0 : errno;
    std::string value(64 * 1024, '\0');
    for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
        const char* name = names.data() + at;
        // The list is a run of NUL-terminated names. For "user.a" and "user.bc" `listed` is 7 + 8
        // = 15 and `at` goes 0, 7, 15. It moves on before the value is read, so the `continue`
        // branches below still make progress.
        at += std::char_traits<char>::length(name) + 1;
        const ssize_t size = ::fgetxattr(in, name, value.data(), value.size());
        if (size < 0) {
            // ENODATA means the attribute was removed between listing and reading it.
            if (errno == ENOTSUP || errno == EPERM || errno == ENODATA) continue;
            return errno;
        }
        if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
            if (errno == ENOTSUP || errno == EPERM || errno == EACCES) continue;
            return errno;
        }
    }
    return 0;
}

// Copies the bytes of [from, to) with copy_file_range, falling back to
// reads and writes where the kernel cannot.
int copy_range(int in, int out, off_t from, off_t to, bool& use_range) {
    while (from < to) {
        // At most 1 GiB is asked for in one call. If the kernel takes each request whole, a range
        // of 2.5 GiB needs three rounds: 1, 1 and 0.5 GiB.
        const auto want = static_cast<std::size_t>(std::min<off_t>(to - from, off_t{1} << 30));
        if (use_range) {
            // Explicit offsets leave the position of both descriptors alone, which copy_content
            // moves with lseek. The same offset on both sides keeps the data where it was in the
            // file.
            loff_t in_off = from;
            loff_t out_off = from;
            const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
            if (n > 0) {
                from += n;
                continue;
            }
            if (n == 0) return 0;  // the file shrank while being copied
            if (errno == EINTR) continue;
            // These four codes say that the kernel or the file systems cannot do this kind of
            // copy. Others, such as ENOSPC or EIO, would hit plain writes as well and end the
            // copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
            use_range = false;
        }
        // One buffer for each thread, kept between calls, so a tree of small files does not
        // allocate 256 KiB again for each of them.
        static thread_local std::vector<char> buffer(256 * 1024);
        const ssize_t n = ::pread(in, buffer.data(), std::min(want, buffer.size()), from);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // pwrite may take less than it was given. `from` moves on only after the whole block is
        // out, so the offset written to is `from + done`.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), from + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        from += n;
    }
    return 0;
}

// The content of `in` into the new, empty `out`: a clone where the file
// system shares blocks, else the data ranges only, so holes stay holes.
int copy_content(int in, int out, off_t size) {
    // A clone takes over the whole content at once, so neither the ranges nor the final length
    // need handling. A failure for whatever reason just leads to the ordinary copy.
    if (::ioctl(out, FICLONE, in) == 0) return 0;
    bool use_range = true;
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL) return errno;
            data = at;  // no hole support: copy everything
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        // Without hole support this call fails as well, and the range then runs to the end of the
        // file in one piece.
        if (hole < 0) hole = size;
        // `hole` may lie past `size` when the file grew in the meantime; the added part is not
        // copied.
        if (const int e = copy_range(in, out, data, std::min(hole, size), use_range); e != 0) return e;
        at = hole;
    }
    // Sets the length when the file ends in a hole, which the loop leaves unwritten.
    return ::ftruncate(out, size) == 0 ? 0 : errno;
}

// The canonical form of an entry: its folder resolved, its final name kept,
// since a final link is itself the entry a copy or move replaces.
std::optional<std::string> copy_canonical_entry(std::string_view path) {
    const auto parent = parent_path(path);
    const auto name = file_name(path);
    if (!parent || !name) return std::nullopt;
    char* resolved = ::realpath(parent->c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out = temporary::join_path(resolved, *name);
    // realpath allocates its result when the buffer is null, and it has to go back through free.
    std::free(resolved);
    return out;
}

// A folder the walk has entered, linked to the folder above it up to the source, whose `parent` is
// null. Pending children share the node, so a chain lives as long as an entry below it waits.
// Nodes are const once made, which lets siblings use one without affecting each other.
struct CopyAncestor {
    std::string canonical;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::shared_ptr<const CopyAncestor> parent;
    // Where the folder stands under the own-data rule, and its mount.
    Reach reach = Reach::Free;
    std::uint64_t mount_id = 0;
};

std::string copy_refusal() { return std::string(own_data::refusal_text); }

// What the own-data rule says of the entry `name` in `dir`, not followed:
// true when it is refused, or the system's text when that cannot be told. A
// folder that holds the application's folders is refused too (copying,
// moving or replacing it would take them along), and a link by where it
// leads. `status` and `reach` get what was seen of the entry.
std::expected<bool, std::string> copy_entry_refused(const OwnData& own, int dir, std::string_view name,
                                                    std::optional<fs::Status>* status = nullptr,
                                                    Reach* reach_out = nullptr) {
    const std::string c_name(name);
    // O_PATH with O_NOFOLLOW pins the entry itself, link or not, and needs no read permission on
    // it. The status and the reach are then taken from one descriptor and so describe the same
    // entry.
    UniqueFd entry(::openat(dir, c_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) return std::unexpected(copy_os_text(errno));
    auto st = fs::status_of(entry.get());
    if (!st) return std::unexpected(st.error().message);
    // Filled before the verdict, so a caller that gets a value back, true or false, can
    // dereference the status. On an error it may still be empty.
    if (status != nullptr) *status = *st;
    auto reach = own.reach_of(entry.get());
    if (!reach) return std::unexpected(reach.error().message);
    if (reach_out != nullptr) *reach_out = *reach;
    if (own_data::refused(*reach)) return true;
    if (own.holds_own_folder(*st)) return true;
    if (st->type == fs::EntryType::Symlink) {
        // Opened without O_NOFOLLOW this time, to judge the place the link leads to. A dangling
        // link cannot be opened and is not refused for that.
        UniqueFd target(::openat(dir, c_name.c_str(), O_PATH | O_CLOEXEC));
        if (target.get() >= 0) {
            auto leads = own.reach_of(target.get());
            if (leads && own_data::refused(*leads)) return true;
        }
    }
    return false;
}

// Whether a folder the job writes or renames in lies in the data.
std::expected<bool, std::string> copy_folder_refused(const OwnData& own, int dir) {
    auto reach = own.reach_of(dir);
    if (!reach) return std::unexpected(reach.error().message);
    return own_data::refused(*reach);
}

using SharedFd = std::shared_ptr<UniqueFd>;

// One step still to do. The system calls use the folder descriptors with the bare names; the full
// paths serve messages, before_step and the paths of children. `node` is the folder the entry was
// found in and is null for the source itself. `target_dir` is null when the destination's folder
// could not be opened.
struct PendingCopyEntry {
    SharedFd source_dir;
    std::string source_name;
    std::string source;
    SharedFd target_dir;
    std::string target_name;
    std::string target;
    std::shared_ptr<const CopyAncestor> node;
};

// A cancelled walk is a normal ending and so not an error; run answers it with another update than
// a failure.
enum class WalkEnd : std::uint8_t { Done, Cancelled };

// The state of one copy job. checks fills the source, destination and own-data members, walk and
// finalize rely on them, and run holds the order. The steps below run return failures as values
// instead of reporting them, so the job's ending is announced in one place.
class CopyRun {
public:
    CopyRun(const std::string& job_id, const CopyJobRequest& request, CopyJobControl& control,
            const UpdateChannel& channel)
        : m_job_id(job_id), m_request(request), m_control(control),
          m_progress(job_id, channel, runtime::Runtime::current().clock()) {}

    std::optional<std::string> run();

private:
    bool cancelled() const { return m_control.state() == JobState::CancelRequested; }
    std::optional<std::string> fail(CopyFailure failure);
    std::expected<void, CopyFailure> checks();
    std::expected<void, CopyFailure> check_paths() const;
    std::expected<void, CopyFailure> pin_source();
    std::expected<void, CopyFailure> check_folder_destination(const std::optional<std::string>& dest_parent,
                                                              const std::optional<std::string>& dest_name);
    std::expected<void, CopyFailure> pin_destination();
    std::expected<WalkEnd, CopyFailure> walk();
    std::expected<void, CopyFailure> copy_entry(PendingCopyEntry& entry, std::vector<PendingCopyEntry>& stack,
                                                bool& stop);
    std::expected<void, CopyFailure> copy_symlink(const PendingCopyEntry& entry, const fs::Status& seen,
                                                  int target_dir);
    std::expected<void, CopyFailure> copy_file(const PendingCopyEntry& entry, const fs::Status& seen, int target_dir,
                                               bool& stop);
    std::expected<void, CopyFailure> copy_folder(const PendingCopyEntry& entry, const fs::Status& seen, int target_dir,
                                                 std::vector<PendingCopyEntry>& stack, bool& stop);
    std::expected<std::shared_ptr<const CopyAncestor>, CopyFailure> enter_folder(const PendingCopyEntry& entry,
                                                                                 int folder, const fs::Status& now);
    std::optional<CopyFailure> refused_on_its_mount(const PendingCopyEntry& entry, int fd, const fs::Status& now) const;
    std::expected<std::vector<std::string>, CopyFailure> finalize();
    std::expected<std::vector<std::string>, CopyFailure> replace_destination(const fs::Status& existing);
    CopyFailure publish_failure(int code) const;
    std::unexpected<CopyFailure> unstaged(CopyFailure failure);
    void mark_published();
    int rename_in_destination(std::string_view step, std::string_view from, std::string_view to, std::string_view path,
                              unsigned flags);
    std::vector<std::string> remove_staging();
    bool flush_staging() const;
    Result<void> write_journal();

    // Held by reference, so the caller's id, request and control must outlive the run.
    const std::string& m_job_id;
    const CopyJobRequest& m_request;
    CopyJobControl& m_control;
    CopyProgress m_progress;

    std::string m_source_parent;
    std::string m_source_name;
    // Set for a folder source only, by check_folder_destination; enter_folder starts the canonical
    // paths of the tree from it.
    std::optional<std::string> m_source_canonical;
    // The source as the checks saw it. The walk's first entry must still match it.
    std::optional<fs::Status> m_source_status;
    std::optional<OwnData> m_own;
    // The folder holding the source, pinned where the rule was checked.
    SharedFd m_source_dir;
    // What pin_source learned about the source; the folders below inherit their reach from it
    // through enter_folder.
    Reach m_source_reach = Reach::Free;
    std::string m_dest_parent;
    std::string m_dest_name;
    // The backup and staging names contain the job's id and lie in the destination's folder, so
    // putting the copy in place takes renames within one folder and no second copy of the data.
    std::string m_staging_name;
    std::string m_staging;
    std::string m_backup_name;
    std::string m_backup;
    std::optional<std::string> m_staging_canonical;
    SharedFd m_dest_dir;
    // Why m_dest_dir is empty. It is kept so that the first create, mkdir or symlink can fail with
    // the code that opening the folder gave.
    int m_dest_dir_error = 0;
    // Device and inode of the folders made in staging, to recognise one if the walk reaches it by
    // a different path.
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_created_dirs;
    journal::JobJournal m_journal;
    // False until the first write succeeds, so a job that fails in its checks has no record to
    // remove.
    bool m_journal_written = false;
};

// Ends the job as failed: announces the message with the bytes copied and the paths left behind,
// and then drops the journal record. Staging is not touched here, so callers clean it up first and
// put what stayed into cleanup_paths.
std::optional<std::string> CopyRun::fail(CopyFailure failure) {
    emit_copy_job_update(m_progress.channel(), m_job_id, CopyJobStatus::Failed, m_progress.copied_bytes(),
                         failure.message, failure.cleanup_paths);
    if (m_journal_written) journal::remove(m_job_id);
    return failure.message;
}

Result<void> CopyRun::write_journal() {
    BC_TRY(journal::write(m_journal));
    m_journal_written = true;
    return {};
}

// What the two paths alone tell, before anything on disk is looked at.
std::expected<void, CopyFailure> CopyRun::check_paths() const {
    const auto& source = m_request.source_path;
    const auto& destination = m_request.destination_path;
    if (!copy_is_absolute(source) || !copy_is_absolute(destination)) {
        return std::unexpected(CopyFailure{"copy paths must be absolute", {}});
    }
    if (same_path(source, destination)) {
        return std::unexpected(CopyFailure{"source and destination paths are equal: " + copy_quoted(source), {}});
    }
    if (path_inside(destination, source)) {
        return std::unexpected(CopyFailure{fmt::format("destination {} cannot be inside source {}",
                                                       copy_quoted(destination), copy_quoted(source)),
                                           {}});
    }
    // A NUL would end the C string early and name another entry.
    if (copy_has_nul(source)) {
        return std::unexpected(CopyFailure::at("failed to inspect source", source, copy_nul_text(source)));
    }
    if (copy_has_nul(destination)) {
        return std::unexpected(
            CopyFailure::at("failed to resolve destination", destination, copy_nul_text(destination)));
    }
    return {};
}

// The source, judged by name and then on the descriptor of its pinned folder.
std::expected<void, CopyFailure> CopyRun::pin_source() {
    const auto& source = m_request.source_path;
    const auto& destination = m_request.destination_path;
    auto own = OwnData::current();
    if (!own) return std::unexpected(CopyFailure::at("failed to inspect source", source, own.error().to_string()));
    m_own = std::move(*own);
    // By name first, so that nothing below tells what is or is not there.
    if (m_own->refuses_path(source) || m_own->refuses_path(destination)) {
        return std::unexpected(CopyFailure{copy_refusal(), {}});
    }
    auto status = fs::status(source, false);
    if (!status) return std::unexpected(CopyFailure::at("failed to inspect source", source, status.error().message));
    m_source_status = *status;
    // Then on the descriptors the walk reads from.
    m_source_parent = parent_path(source).value_or("/");
    m_source_name = file_name(source).value_or(".");
    if (auto dir = copy_open_folder(m_source_parent); !dir) {
        return std::unexpected(CopyFailure::at("failed to inspect source", source, dir.error().message));
    } else {
        m_source_dir = std::make_shared<UniqueFd>(std::move(*dir));
    }
    std::optional<fs::Status> pinned;
    auto refused = copy_entry_refused(*m_own, m_source_dir->get(), m_source_name, &pinned, &m_source_reach);
    if (!refused) return std::unexpected(CopyFailure::at("failed to inspect source", source, refused.error()));
    if (*refused) return std::unexpected(CopyFailure{copy_refusal(), {}});
    // The status by path and the status on the pinned folder were taken at two moments. If they
    // differ, something was swapped between them, and the verdict might concern another entry than
    // the one copied.
    if (!copy_same_entry(*pinned, *status)) {
        return std::unexpected(CopyFailure::at("failed to inspect source entry", source, changed_text));
    }
    // Comes after the refusals, because this message tells something about what lies on the disk.
    if (destination_contains_source(source, destination)) {
        return std::unexpected(CopyFailure{
            fmt::format("destination {} contains source {}", copy_quoted(destination), copy_quoted(source)), {}});
    }
    return {};
}

// A folder is copied into a staging folder beside its destination: neither
// may resolve inside the source, by path or through a bind mount.
std::expected<void, CopyFailure> CopyRun::check_folder_destination(const std::optional<std::string>& dest_parent,
                                                                   const std::optional<std::string>& dest_name) {
    const auto& source = m_request.source_path;
    const auto& destination = m_request.destination_path;
    char* resolved = ::realpath(source.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(CopyFailure::at("failed to resolve source", source, copy_os_text(errno)));
    }
    m_source_canonical = std::string(resolved);
    std::free(resolved);
    if (!dest_parent) {
        return std::unexpected(CopyFailure::at("failed to resolve destination", destination,
                                               "destination has no parent: " + copy_quoted(destination)));
    }
    if (!dest_name) {
        return std::unexpected(CopyFailure::at("failed to resolve destination", destination,
                                               "destination has no filename: " + copy_quoted(destination)));
    }
    char* parent = ::realpath(dest_parent->c_str(), nullptr);
    if (parent == nullptr) {
        return std::unexpected(CopyFailure::at("failed to resolve destination", destination, copy_os_text(errno)));
    }
    const std::string canonical_parent(parent);
    std::free(parent);
    // The parent alone is resolved, because the destination itself may not exist yet.
    const std::string resolved_dest = temporary::join_path(canonical_parent, *dest_name);
    bool inside = same_path(resolved_dest, *m_source_canonical) || path_inside(resolved_dest, *m_source_canonical);
    // A bind mount of the source below itself has another path but the
    // same folder: compare the folders above the destination by identity.
    for (auto at = std::optional<std::string>(canonical_parent); !inside && at; at = parent_path(*at)) {
        if (auto st = fs::status(*at, false); st && copy_same_entry(*st, *m_source_status)) inside = true;
        if (*at == "/") break;
    }
    if (inside) {
        return std::unexpected(CopyFailure{fmt::format("destination {} resolves inside source {}",
                                                       copy_quoted(destination), copy_quoted(source)),
                                           {}});
    }
    m_staging_canonical = temporary::join_path(canonical_parent, temporary::copy_staging_name(m_job_id));
    return {};
}

// The order is fixed: text checks first, then pin_source, whose status and own-data rule the two
// destination checks need. Apart from a leftover staging entry removed at the end, nothing on disk
// is changed.
std::expected<void, CopyFailure> CopyRun::checks() {
    BC_TRY(check_paths());
    BC_TRY(pin_source());
    const auto& destination = m_request.destination_path;
    auto dest_parent = parent_path(destination);
    auto dest_name = file_name(destination);
    if (m_source_status->type == fs::EntryType::Directory) BC_TRY(check_folder_destination(dest_parent, dest_name));
    if (!dest_parent) {
        return std::unexpected(CopyFailure{"destination has no parent: " + copy_quoted(destination), {}});
    }
    if (!dest_name) {
        return std::unexpected(CopyFailure::at("failed to resolve destination", destination,
                                               "destination has no filename: " + copy_quoted(destination)));
    }
    m_dest_parent = *dest_parent;
    m_dest_name = *dest_name;
    return pin_destination();
}

// The job's own names beside the destination, and the folder they are made in.
std::expected<void, CopyFailure> CopyRun::pin_destination() {
    const auto& destination = m_request.destination_path;
    m_staging_name = temporary::copy_staging_name(m_job_id);
    m_staging = temporary::join_path(m_dest_parent, m_staging_name);
    m_backup_name = temporary::copy_backup_name(m_job_id);
    m_backup = temporary::join_path(m_dest_parent, m_backup_name);

    // The destination's folder is pinned once; every later step goes
    // through it. A missing folder fails where the first entry is made.
    if (auto dir = copy_open_folder(m_dest_parent)) {
        m_dest_dir = std::make_shared<UniqueFd>(std::move(*dir));
    } else {
        // Not a failure yet: the code is kept, and the block at the end of this method decides
        // which codes may wait for the first create.
        m_dest_dir_error = dir.error().code;
    }
    if (m_dest_dir) {
        auto refused_dir = copy_folder_refused(*m_own, m_dest_dir->get());
        if (!refused_dir) {
            return std::unexpected(CopyFailure::at("failed to resolve destination", destination, refused_dir.error()));
        }
        // An entry there already is what "replaceExisting" would replace.
        auto refused_entry = copy_entry_refused(*m_own, m_dest_dir->get(), m_dest_name);
        if (*refused_dir || (refused_entry && *refused_entry)) return std::unexpected(CopyFailure{copy_refusal(), {}});
    }
    if (m_dest_dir) {
        // An entry already under this job's staging name would make the first create, mkdir or
        // symlink fail with EEXIST, since none of them accepts an existing name.
        if (auto removed = remove_job_owned_at(m_dest_dir->get(), m_staging_name, m_staging); !removed) {
            return std::unexpected(std::move(removed).error());
        }
    } else if (m_dest_dir_error != ENOENT && m_dest_dir_error != ENOTDIR) {
        return std::unexpected(
            CopyFailure::at("failed to inspect job-owned path", m_staging, copy_os_text(m_dest_dir_error)));
    }
    return {};
}

std::unexpected<CopyFailure> copy_entry_changed(const PendingCopyEntry& entry) {
    return std::unexpected(CopyFailure::at("failed to inspect source entry", entry.source, changed_text));
}

// Looks at the entry without following it and hands it on by type. The copy_* methods open the
// entry themselves and compare it with `seen`, so a swap between this look and the open is
// reported as a change. `stop` is set when a cancel was noticed after or during the work.
std::expected<void, CopyFailure> CopyRun::copy_entry(PendingCopyEntry& entry, std::vector<PendingCopyEntry>& stack,
                                                     bool& stop) {
    auto seen = copy_lstat_at(entry.source_dir->get(), entry.source_name);
    if (!seen)
        return std::unexpected(CopyFailure::at("failed to inspect source entry", entry.source, seen.error().message));
    // -1 stands for a destination folder that could not be opened; the copy_* methods turn it into
    // a failure with m_dest_dir_error.
    const int target_dir = entry.target_dir ? entry.target_dir->get() : -1;
    // The source itself is still the entry the checks judged.
    if (!entry.node && m_source_status && !copy_same_entry(*seen, *m_source_status)) return copy_entry_changed(entry);

    switch (seen->type) {
        case fs::EntryType::Symlink: return copy_symlink(entry, *seen, target_dir);
        case fs::EntryType::File: return copy_file(entry, *seen, target_dir, stop);
        case fs::EntryType::Directory: return copy_folder(entry, *seen, target_dir, stack, stop);
        case fs::EntryType::Other:
            return std::unexpected(CopyFailure::at("failed to inspect source entry", entry.source,
                                                   "unsupported source type: " + copy_quoted(entry.source)));
    }
    return {};
}

// An entry on another mount than its folder (a bind mount inside the tree)
// is judged where it really lies.
std::optional<CopyFailure> CopyRun::refused_on_its_mount(const PendingCopyEntry& entry, int fd,
                                                         const fs::Status& now) const {
    // On the mount of its folder an entry is covered by the verdict enter_folder gave on that
    // folder, so the lookup is spared for ordinary files. The source itself has no node and was
    // judged in pin_source.
    if (!entry.node || now.mount_id == entry.node->mount_id) return std::nullopt;
    auto reach = m_own->reach_of(fd);
    if (!reach) return CopyFailure::at("failed to inspect source entry", entry.source, reach.error().message);
    if (own_data::refused(*reach)) return CopyFailure{copy_refusal(), {}};
    return std::nullopt;
}

std::expected<void, CopyFailure> CopyRun::copy_symlink(const PendingCopyEntry& entry, const fs::Status& seen,
                                                       int target_dir) {
    // Only builds the error value, unlike CopyRun::fail, whose name it hides here; the job is
    // ended in run.
    auto fail = [&](int code) {
        return std::unexpected(CopyFailure{fmt::format("failed to copy symlink {} to {}: {}", copy_quoted(entry.source),
                                                       copy_quoted(entry.target), copy_os_text(code)),
                                           {}});
    };
    const std::string source_name(entry.source_name);
    const std::string target_name(entry.target_name);
    // With O_PATH and O_NOFOLLOW the descriptor stands for the link itself. The empty name given
    // to readlinkat then reads that very link, so the text comes from the entry just compared with
    // `seen`.
    UniqueFd link(::openat(entry.source_dir->get(), source_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.get() < 0) return fail(errno);
    auto now = fs::status_of(link.get());
    if (!now || !copy_same_entry(*now, seen)) return copy_entry_changed(entry);
    // One byte more than the 4096 of PATH_MAX. readlinkat cuts long text without an error, so a
    // completely filled buffer may be incomplete and is turned down, while 4096 bytes still pass.
    std::string text(4097, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", text.data(), text.size());
    if (n < 0) return fail(errno);
    if (static_cast<std::size_t>(n) >= text.size()) return fail(ENAMETOOLONG);
    text.resize(static_cast<std::size_t>(n));
    if (target_dir < 0) return fail(m_dest_dir_error);
    if (const int e = before_step("symlink", entry.target); e != 0) return fail(e);
    // The text is written as it was read, so a relative link keeps its relative form and is
    // resolved from its new place once published.
    if (::symlinkat(text.c_str(), target_dir, target_name.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<void, CopyFailure> CopyRun::copy_file(const PendingCopyEntry& entry, const fs::Status& seen,
                                                    int target_dir, bool& stop) {
    auto fail = [&](int code) {
        return std::unexpected(CopyFailure{fmt::format("failed to copy file {} to {}: {}", copy_quoted(entry.source),
                                                       copy_quoted(entry.target), copy_os_text(code)),
                                           {}});
    };
    const std::string source_name(entry.source_name);
    const std::string target_name(entry.target_name);
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since it was looked at,
    // and O_NOCTTY keeps a terminal from becoming the controlling one. The comparison with `seen`
    // then rejects either.
    UniqueFd in(::openat(entry.source_dir->get(), source_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) {
        // With O_NOFOLLOW this code means that the final name is now a link, so the entry was
        // swapped.
        if (errno == ELOOP) return copy_entry_changed(entry);
        return fail(errno);
    }
    // Two views of one descriptor: this one supplies size, mode and times, the fs::Status below
    // identity and mount.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(errno);
    auto now = fs::status_of(in.get());
    if (!now || !copy_same_entry(*now, seen)) return copy_entry_changed(entry);
    if (auto refused = refused_on_its_mount(entry, in.get(), *now)) return std::unexpected(std::move(*refused));
    if (target_dir < 0) return fail(m_dest_dir_error);
    if (const int e = before_step("create", entry.target); e != 0) return fail(e);
    // O_EXCL insists on a new file, so nothing already there is written into. Mode 0600 keeps the
    // content from other users while it is incomplete; the real mode follows once the data is in.
    UniqueFd out(::openat(target_dir, target_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(errno);
    if (const int e = copy_content(in.get(), out.get(), st.st_size); e != 0) return fail(e);
    // Setuid and setgid are not carried: the copy belongs to whoever
    // runs the application, possibly root.
    if (::fchmod(out.get(), st.st_mode & 01777) != 0) return fail(errno);
    if (const int e = copy_xattrs(in.get(), out.get()); e != 0) return fail(e);
    // Set after the content, because writing would move the modification time forward again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(errno);
    // Some file systems report a failed write as late as close. release hands the descriptor over,
    // so the destructor does not close it a second time and the result can be checked.
    if (::close(out.release()) != 0) return fail(errno);
    m_progress.add_file(static_cast<std::uint64_t>(st.st_size));
    // A cancel is looked at between files and not inside copy_content, so a large file is finished
    // and counted before the walk stops.
    if (cancelled()) stop = true;
    return {};
}

// The folder's place in the walk: its canonical path, checked against the
// staging tree and its own ancestors, and how far it reaches into the
// application's folders.
std::expected<std::shared_ptr<const CopyAncestor>, CopyFailure> CopyRun::enter_folder(const PendingCopyEntry& entry,
                                                                                      int folder,
                                                                                      const fs::Status& now) {
    // Opened without following links, so the canonical path of a child
    // is its parent's joined with its name.
    std::string canonical;
    // The source has no node, so its canonical path comes from check_folder_destination. Below it
    // no further realpath is needed.
    if (entry.node) {
        canonical = temporary::join_path(entry.node->canonical, entry.source_name);
    } else if (m_source_canonical) {
        canonical = *m_source_canonical;
    } else {
        return std::unexpected(CopyFailure::at("failed to resolve directory", entry.source, copy_os_text(ENOENT)));
    }
    // Tested by path and by identity: the path catches the staging tree where it was expected, the
    // set catches a folder of it that a bind mount shows elsewhere. Without this the walk could
    // keep copying what it has just made.
    const bool into_staging = (m_staging_canonical && (same_path(canonical, *m_staging_canonical) ||
                                                       path_inside(canonical, *m_staging_canonical))) ||
                              m_created_dirs.contains({now.device, now.inode});
    if (into_staging) {
        return std::unexpected(CopyFailure{"source resolves into copy staging at " + copy_quoted(entry.source), {}});
    }
    // Goes up the chain to the source. Links are copied and not entered, so a folder that turns up
    // again below itself comes from a mount: with "/a" mounted on "/a/b", "b" has the device and
    // inode of "/a".
    for (auto at = entry.node; at; at = at->parent) {
        if (at->canonical == canonical || (at->device == now.device && at->inode == now.inode)) {
            return std::unexpected(CopyFailure{"symbolic link cycle detected at " + copy_quoted(entry.source), {}});
        }
    }
    // The application's folders met below the source (the source
    // itself was judged before the walk) end the copy.
    Reach reach = m_source_reach;
    if (entry.node) {
        const bool crosses = now.mount_id != entry.node->mount_id;
        // The reach is carried down from the folder above instead of being worked out from the
        // root again; `crosses` tells that the folder lies on another mount. A reach that cannot
        // be told is treated as a refusal.
        auto entered = m_own->entering(entry.node->reach, entry.source_name, folder, now, crosses);
        if (!entered || own_data::refused(*entered)) return std::unexpected(CopyFailure{copy_refusal(), {}});
        reach = *entered;
    }
    return std::make_shared<const CopyAncestor>(
        CopyAncestor{canonical, now.device, now.inode, entry.node, reach, now.mount_id});
}

// Opens and verifies the folder, has enter_folder judge it, makes its counterpart in staging and
// queues its children. Judging comes before mkdirat, so a refused or cyclic folder leaves nothing
// new behind.
std::expected<void, CopyFailure> CopyRun::copy_folder(const PendingCopyEntry& entry, const fs::Status& seen,
                                                      int target_dir, std::vector<PendingCopyEntry>& stack,
                                                      bool& stop) {
    const std::string source_name(entry.source_name);
    const std::string target_name(entry.target_name);
    UniqueFd folder(::openat(entry.source_dir->get(), source_name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (folder.get() < 0) {
        // ELOOP or ENOTDIR here means that the name no longer stands for a folder, so it is
        // reported as a change and not as a read error.
        if (errno == ELOOP || errno == ENOTDIR) return copy_entry_changed(entry);
        return std::unexpected(CopyFailure::at("failed to read directory", entry.source, copy_os_text(errno)));
    }
    auto now = fs::status_of(folder.get());
    if (!now || !copy_same_entry(*now, seen)) return copy_entry_changed(entry);
    auto node = enter_folder(entry, folder.get(), *now);
    if (!node) return std::unexpected(std::move(node).error());
    auto create_fail = [&](int code) {
        return std::unexpected(CopyFailure::at("failed to create staging directory", entry.target, copy_os_text(code)));
    };
    if (target_dir < 0) return create_fail(m_dest_dir_error);
    if (const int e = before_step("mkdir", entry.target); e != 0) return create_fail(e);
    // The new folder gets 0777 less the umask and does not take the mode of the source folder, so
    // one without write permission can still be filled.
    if (::mkdirat(target_dir, target_name.c_str(), 0777) != 0) return create_fail(errno);
    auto made = std::make_shared<UniqueFd>(
        ::openat(target_dir, target_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made->get() < 0) return create_fail(errno);
    // Recorded before the children are queued, so the set already knows this folder when the first
    // of them is entered.
    if (auto st = fs::status_of(made->get())) m_created_dirs.insert({st->device, st->inode});
    const auto listing = copy_list(folder.get());
    // Moved into shared ownership only after listing; from here on the queued children keep the
    // source folder open.
    auto source_fd = std::make_shared<UniqueFd>(std::move(folder));
    for (const auto& name : listing.names) {
        // Children queued so far need no undoing, since walk drops its whole stack when it stops.
        if (cancelled()) {
            stop = true;
            return {};
        }
        stack.push_back(PendingCopyEntry{source_fd, name, temporary::join_path(entry.source, name), made, name,
                                         temporary::join_path(entry.target, name), *node});
    }
    // Reported after the names that could be read were queued; the error ends the walk before any
    // of them is copied.
    if (listing.error != 0) {
        return std::unexpected(
            CopyFailure::at("failed to read directory entry", entry.source, copy_os_text(listing.error)));
    }
    return {};
}

// Depth first with a stack of its own, so a deep tree does not use up the call stack. The last
// child queued is copied first. Children are queued once their folder exists in staging, so a
// parent is made before its contents.
std::expected<WalkEnd, CopyFailure> CopyRun::walk() {
    // The folder the checks pinned: a folder on the source's path swapped
    // for a link since then changes nothing here.
    std::vector<PendingCopyEntry> stack;
    stack.push_back(PendingCopyEntry{m_source_dir, m_source_name, m_request.source_path, m_dest_dir, m_staging_name,
                                     m_staging, nullptr});
    while (!stack.empty()) {
        if (cancelled()) return WalkEnd::Cancelled;
        // Moved out and popped first: copy_folder pushes onto the same vector, which may
        // reallocate and would leave a reference to its back dangling.
        PendingCopyEntry entry = std::move(stack.back());
        stack.pop_back();
        bool stop = false;
        BC_TRY(copy_entry(entry, stack, stop));
        if (stop) return WalkEnd::Cancelled;
    }
    return WalkEnd::Done;
}

// The whole file system of the staging tree in one call; a destination
// folder pinned without read access is reached through the staging root.
bool CopyRun::flush_staging() const {
    if (::syncfs(m_dest_dir->get()) == 0) return true;
    // EBADF is what an O_PATH descriptor gives; other codes are real sync errors. The staging root
    // lies in the same folder and is opened readable for a second try.
    if (errno != EBADF) return false;
    UniqueFd root(::openat(m_dest_dir->get(), m_staging_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return root.get() >= 0 && ::syncfs(root.get()) == 0;
}

// Returns the paths that could not be removed, so an empty list means that nothing is left.
// Without a pinned destination folder no staging entry was made.
std::vector<std::string> CopyRun::remove_staging() {
    if (!m_dest_dir) return {};
    if (remove_job_owned_at(m_dest_dir->get(), m_staging_name, m_staging)) return {};
    return {fs::lossy_text(m_staging)};
}

CopyFailure CopyRun::publish_failure(int code) const {
    return CopyFailure{fmt::format("failed to publish staging {} to destination {}: {}", copy_quoted(m_staging),
                                   copy_quoted(m_request.destination_path), copy_os_text(code)),
                       {}};
}

// A failure once the staging tree is complete: the tree goes, and what
// could not be removed is named beside what the failure already names.
std::unexpected<CopyFailure> CopyRun::unstaged(CopyFailure failure) {
    for (auto& left : remove_staging()) {
        if (std::find(failure.cleanup_paths.begin(), failure.cleanup_paths.end(), left) ==
            failure.cleanup_paths.end()) {
            failure.cleanup_paths.push_back(std::move(left));
        }
    }
    return std::unexpected(std::move(failure));
}

// Called as soon as the copy stands under the destination's name. The fsync on the folder asks for
// the rename itself to reach the disk, and in replace_destination this comes before the old entry
// is deleted.
void CopyRun::mark_published() {
    m_journal.phase = journal::Phase::Published;
    (void)write_journal();  // the published entry is in place; recovery tells it by identity
    (void)::fsync(m_dest_dir->get());
}

// `path` goes to before_step only; the rename works on the two names in the pinned folder. A code
// from before_step is returned just as if the rename had failed with it.
int CopyRun::rename_in_destination(std::string_view step, std::string_view from, std::string_view to,
                                   std::string_view path, unsigned flags) {
    if (const int e = before_step(step, path); e != 0) return e;
    return copy_renameat2(m_dest_dir->get(), from, m_dest_dir->get(), to, flags);
}

// Publishes the staging entry and returns the paths left to clean up, usually none. A free
// destination name takes a plain rename, an occupied one needs replace_existing and goes to
// replace_destination. The failures here pass through unstaged, so run does not remove staging
// again.
std::expected<std::vector<std::string>, CopyFailure> CopyRun::finalize() {
    const int dir = m_dest_dir->get();
    const auto& destination = m_request.destination_path;
    auto existing = copy_lstat_at(dir, m_dest_name);
    if (!existing && existing.error().not_found()) {
        // RENAME_NOREPLACE makes the test and the rename one step. An entry that appeared after
        // the look above gives EEXIST and is left alone, even when replacing was allowed.
        if (const int e = rename_in_destination("rename", m_staging_name, m_dest_name, destination, RENAME_NOREPLACE);
            e != 0) {
            if (e == EEXIST)
                return unstaged(CopyFailure{"copy destination already exists: " + copy_quoted(destination), {}});
            return unstaged(publish_failure(e));
        }
        mark_published();
        return std::vector<std::string>{};
    }
    if (!existing) {
        return unstaged(CopyFailure::at("failed to inspect destination", destination, existing.error().message));
    }
    if (!m_request.replace_existing) {
        return unstaged(CopyFailure{"copy destination already exists: " + copy_quoted(destination), {}});
    }
    // What is replaced now, which may have come since the checks.
    if (auto refused = copy_entry_refused(*m_own, dir, m_dest_name); refused && *refused) {
        return unstaged(CopyFailure{copy_refusal(), {}});
    }
    return replace_destination(*existing);
}

// Puts the staging entry in the place of an existing one, by exchange where the file system can do
// it, else by way of the backup name. Once the copy is published, trouble with the old entry no
// longer fails the job; its path is returned for cleanup.
std::expected<std::vector<std::string>, CopyFailure> CopyRun::replace_destination(const fs::Status& existing) {
    const int dir = m_dest_dir->get();
    const auto& destination = m_request.destination_path;
    m_journal.phase = journal::Phase::Replacing;
    // On disk before the first rename: after an exchange the staging name holds the old entry, and
    // the names alone no longer tell the two apart.
    m_journal.destination_id = copy_id_of(existing);
    if (auto wrote = write_journal(); !wrote) return unstaged(CopyFailure{wrote.error().to_string(), {}});

    std::vector<std::string> left;
    auto remove_backup = [&] {
        if (!remove_job_owned_at(dir, m_backup_name, m_backup)) left.push_back(fs::lossy_text(m_backup));
    };
    // The exchange swaps both names in one step: the destination is never
    // missing. The replaced entry then goes to the backup name and away.
    const int exchanged = rename_in_destination("exchange", m_staging_name, m_dest_name, destination, RENAME_EXCHANGE);
    if (exchanged == 0) {
        mark_published();
        // The staging name now holds the replaced entry. If it cannot take the backup name, it is
        // removed from where it is.
        if (rename_in_destination("rename", m_staging_name, m_backup_name, m_backup, RENAME_NOREPLACE) == 0) {
            remove_backup();
        } else if (!remove_job_owned_at(dir, m_staging_name, m_staging)) {
            left.push_back(fs::lossy_text(m_staging));
        }
        return left;
    }
    // These three codes mean that the exchange is not supported. With others nothing has been
    // renamed and the destination is untouched, so removing staging is enough.
    if (exchanged != EINVAL && exchanged != ENOSYS && exchanged != EOPNOTSUPP) {
        return unstaged(publish_failure(exchanged));
    }
    // From here until the next rename succeeds there is no entry under the destination's name,
    // which is why a failure below tries to bring the old one back.
    if (const int e = rename_in_destination("rename", m_dest_name, m_backup_name, m_backup, RENAME_NOREPLACE); e != 0) {
        return unstaged(CopyFailure{fmt::format("failed to preserve destination {} as backup {}: {}",
                                                copy_quoted(destination), copy_quoted(m_backup), copy_os_text(e)),
                                    {}});
    }
    if (const int e = rename_in_destination("rename", m_staging_name, m_dest_name, destination, RENAME_NOREPLACE);
        e != 0) {
        auto failure = publish_failure(e);
        // NOREPLACE here too: an entry that took the name in the meantime is not overwritten. If
        // the old one cannot return, it exists under the backup name alone, and that path is
        // passed on with the failure.
        if (rename_in_destination("rename", m_backup_name, m_dest_name, destination, RENAME_NOREPLACE) != 0) {
            failure.cleanup_paths.push_back(fs::lossy_text(m_backup));
        }
        return unstaged(std::move(failure));
    }
    mark_published();
    remove_backup();
    return left;
}

// Gives the failure text, or nothing when the job completed or was cancelled; the update sent
// tells these two apart. The branches that end the job after the journal is written remove its
// record as their last step.
std::optional<std::string> CopyRun::run() {
    if (cancelled()) {
        emit_copy_job_update(m_progress.channel(), m_job_id, CopyJobStatus::Cancelled, 0, std::nullopt, {});
        return std::nullopt;
    }
    if (auto checked = checks(); !checked) return fail(std::move(checked).error());

    // Written before the walk, so the paths of staging and backup are on record before the first
    // staging entry is made.
    m_journal.kind = journal::JobKind::Copy;
    m_journal.job_id = m_job_id;
    m_journal.source = m_request.source_path;
    m_journal.destination = m_request.destination_path;
    m_journal.staging = m_staging;
    m_journal.backup = m_backup;
    if (auto wrote = write_journal(); !wrote) return fail(CopyFailure{wrote.error().to_string(), {}});

    auto walked = walk();
    if (!walked) {
        auto failure = std::move(walked).error();
        for (auto& left : remove_staging()) failure.cleanup_paths.push_back(std::move(left));
        return fail(std::move(failure));
    }
    // The exchange from Copying to Finalizing decides a race with a cancel: a request made before
    // it makes it fail and the copy is undone, and a later one no longer stops the job, since
    // cancelled() is not asked again. A walk that ended as Done also guarantees m_dest_dir,
    // because the first entry fails without it.
    if (*walked == WalkEnd::Cancelled || cancelled() ||
        !m_control.compare_exchange(JobState::Copying, JobState::Finalizing)) {
        auto left = remove_staging();
        emit_copy_job_update(m_progress.channel(), m_job_id, CopyJobStatus::Cancelled, m_progress.copied_bytes(),
                             std::nullopt, std::move(left));
        journal::remove(m_job_id);
        return std::nullopt;
    }
    m_progress.emit();
    // Flushed before publishing: after a power loss a published copy must
    // not hold empty files.
    if (const int e = before_step("sync", m_staging); e != 0 || !flush_staging()) {
        const int code = e != 0 ? e : errno;
        CopyFailure failure{fmt::format("failed to flush staging {}: {}", copy_quoted(m_staging), copy_os_text(code)),
                            {}};
        for (auto& left : remove_staging()) failure.cleanup_paths.push_back(std::move(left));
        return fail(std::move(failure));
    }
    // A rename keeps device and inode, so this id still identifies the copy once it stands under
    // the destination's name.
    if (auto st = copy_lstat_at(m_dest_dir->get(), m_staging_name)) m_journal.staging_id = copy_id_of(*st);
    m_journal.phase = journal::Phase::Staged;
    if (auto wrote = write_journal(); !wrote) {
        CopyFailure failure{wrote.error().to_string(), {}};
        for (auto& left : remove_staging()) failure.cleanup_paths.push_back(std::move(left));
        return fail(std::move(failure));
    }
    auto finalized = finalize();
    if (!finalized) return fail(std::move(finalized).error());
    // A completed job may still name paths: the replaced entry, when it could not be removed.
    emit_copy_job_update(m_progress.channel(), m_job_id, CopyJobStatus::Completed, m_progress.copied_bytes(),
                         std::nullopt, std::move(*finalized));
    journal::remove(m_job_id);
    return std::nullopt;
}

}  // namespace

// Builds texts of the form "failed to resolve source <quoted path>: <error>" and leaves the
// cleanup list empty.
CopyFailure CopyFailure::at(std::string_view context, std::string_view path, std::string_view error) {
    return CopyFailure{fmt::format("{} {}: {}", context, copy_quoted(path), error), {}};
}

std::optional<std::string> run_copy_job(const std::string& job_id, const CopyJobRequest& request,
                                        CopyJobControl& control, const UpdateChannel& channel) {
    CopyRun run(job_id, request, control, channel);
    return run.run();
}

// Reports an embedded NUL instead of passing on a string that a C call would cut short.
std::expected<std::string, std::string> path_to_c_string(std::string_view path) {
    if (copy_has_nul(path)) return std::unexpected(copy_nul_text(path));
    return std::string(path);
}

// The kernel tests the target name and renames in one step, so an existing target comes back as an
// EEXIST error and is not overwritten.
fs::FsResult<void> publish_at_no_replace(int from_dir, std::string_view from_name, int to_dir,
                                         std::string_view to_name) {
    if (copy_has_nul(from_name) || copy_has_nul(to_name)) return std::unexpected(fs::OsError::nul_in_path());
    if (const int e = copy_renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE); e != 0) {
        return std::unexpected(fs::OsError::from_errno(e));
    }
    return {};
}

// Removes the entry `name` in `dir`, folders with their whole content. A missing entry counts as
// removed, so a repeated call does no harm. The first error ends the work and leaves the rest in
// place. `path` serves messages and before_step and does not steer what is removed.
std::expected<void, CopyFailure> remove_job_owned_at(int dir, std::string_view name, std::string_view path) {
    auto st = copy_lstat_at(dir, name);
    if (!st) {
        if (st.error().not_found()) return {};
        return std::unexpected(CopyFailure::at("failed to inspect job-owned path", path, st.error().message));
    }
    const std::string c_name(name);
    if (st->type != fs::EntryType::Directory) {
        if (const int e = before_step("unlink", path); e != 0) {
            return std::unexpected(CopyFailure::at("failed to remove job-owned file", path, copy_os_text(e)));
        }
        if (::unlinkat(dir, c_name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(CopyFailure::at("failed to remove job-owned file", path, copy_os_text(errno)));
        }
        return {};
    }
    auto fail = [&](int code) {
        return std::unexpected(CopyFailure::at("failed to remove job-owned directory", path, copy_os_text(code)));
    };
    // Iterative and by descriptor: a link inside is removed, never entered,
    // and the depth of the tree is not limited by PATH_MAX.
    struct Level {
        fs::DirReader reader;
        std::string name;
        std::string path;
    };
    std::vector<Level> levels;
    auto top = fs::DirReader::open_at(dir, name);
    if (!top) return fail(top.error().code);
    levels.push_back(Level{std::move(*top), c_name, std::string(path)});
    while (!levels.empty()) {
        auto next = levels.back().reader.next();
        if (!next) return fail(next.error().code);
        // The reader is at its end, so the folder has been emptied and can go. For a top folder
        // "t" with a file "f" and an empty folder "s": "f" is unlinked when met, "s" goes through
        // the descriptor of "t", and "t" at last through `dir`.
        if (!*next) {
            Level done = std::move(levels.back());
            levels.pop_back();
            const int parent = levels.empty() ? dir : levels.back().reader.fd();
            if (const int e = before_step("rmdir", done.path); e != 0) return fail(e);
            // ENOENT is accepted here and at the unlinks: the entry is gone, which is what was
            // wanted.
            if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno);
            continue;
        }
        const auto& entry = **next;
        const int here = levels.back().reader.fd();
        const std::string child_path = temporary::join_path(levels.back().path, entry.name);
        auto type = levels.back().reader.type_of(entry);
        if (!type) {
            // The entry vanished between being read and being looked at.
            if (type.error().not_found()) continue;
            return fail(type.error().code);
        }
        if (*type == fs::EntryType::Directory) {
            auto child = fs::DirReader::open_at(here, entry.name);
            if (!child) return fail(child.error().code);
            levels.push_back(Level{std::move(*child), entry.name, child_path});
            continue;
        }
        if (const int e = before_step("unlink", child_path); e != 0) return fail(e);
        if (::unlinkat(here, entry.name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
    }
    return {};
}

// The variant for a full path: opens the parent folder and goes on by descriptor. A missing parent
// means that the entry is gone too and counts as success. Paths such as "/" or "/a/.." have no
// final name to remove and give EINVAL.
std::expected<void, CopyFailure> remove_job_owned_path(std::string_view path) {
    const auto parent = parent_path(path);
    const auto name = file_name(path);
    if (!parent || !name)
        return std::unexpected(CopyFailure::at("failed to inspect job-owned path", path, copy_os_text(EINVAL)));
    auto dir = copy_open_folder(*parent);
    if (!dir) {
        if (dir.error().not_found()) return {};
        return std::unexpected(CopyFailure::at("failed to inspect job-owned path", path, dir.error().message));
    }
    return remove_job_owned_at(dir->get(), *name, path);
}

// Turns the result round for cleanup lists: nothing when the path is gone, its text when it is
// still there.
std::optional<std::string> cleanup_path(std::string_view path) {
    if (remove_job_owned_path(path)) return std::nullopt;
    return fs::lossy_text(path);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives ".", and "/" gives
// nothing. A final ".." is dropped like a name, so "/a/.." gives "/a".
std::optional<std::string> parent_path(std::string_view path) {
    auto parts = copy_components(path);
    if (parts.empty()) return std::nullopt;
    parts.pop_back();
    std::string out = copy_is_absolute(path) ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

// "/a/b/" gives "b". The root, an empty path and a path ending in ".." give nothing, as they carry
// no name to create or rename.
std::optional<std::string> file_name(std::string_view path) {
    auto parts = copy_components(path);
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

// "/a/./b" and "/a//b/" are the same, "/a" and "a" are not. Links are not resolved, so two
// different texts may still lead to one entry.
bool same_path(std::string_view a, std::string_view b) {
    return copy_is_absolute(a) == copy_is_absolute(b) && copy_components(a) == copy_components(b);
}

// True only for a path strictly below `outer`. Comparing components keeps "/a/bc" from counting as
// inside "/a/b", and equal paths are not inside each other.
bool path_inside(std::string_view inner, std::string_view outer) {
    if (copy_is_absolute(inner) != copy_is_absolute(outer)) return false;
    const auto in = copy_components(inner);
    const auto out = copy_components(outer);
    return in.size() > out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// Replacing a folder that holds the source would take the source away with it. Three tests follow,
// from cheap to thorough: the text, the canonical forms, and the identity of the folders above the
// source. Paths that cannot be resolved give false.
bool destination_contains_source(std::string_view source, std::string_view destination) {
    if (path_inside(source, destination)) return true;
    const auto canonical_source = copy_canonical_entry(source);
    const auto canonical_destination = copy_canonical_entry(destination);
    if (!canonical_source || !canonical_destination) return false;
    if (path_inside(*canonical_source, *canonical_destination)) return true;
    // A folder mounted a second time has another path: compare the folders
    // above the source with the destination by identity.
    auto dest = fs::status(*canonical_destination, false);
    if (!dest || dest->type != fs::EntryType::Directory) return false;
    // With "/data" also mounted on "/mnt", the source "/mnt/x/f" and the destination "/data" share
    // no path. Going up, "/mnt/x" differs but "/mnt" has the identity of "/data", so the answer is
    // true.
    for (auto at = parent_path(*canonical_source); at; at = parent_path(*at)) {
        if (auto st = fs::status(*at, false); st && copy_same_entry(*st, *dest)) return true;
        if (*at == "/") break;
    }
    return false;
}

// The move ------------------------------------------------------------------

namespace {

// Judges one side of the move on its pinned folder and returns the failure, or nothing when the
// side may go on. Refusal is answered before the identity check, so a refused entry does not
// reveal that it changed. `seen` is the status taken by path earlier.
std::optional<ReplaceMovePathResult> move_side_refused(const OwnData& own, int folder, std::string_view name,
                                                       const fs::Status& seen, std::string_view side) {
    using Result = ReplaceMovePathResult;
    auto folder_refused = copy_folder_refused(own, folder);
    if (!folder_refused) return Result::failed(fmt::format("move {} is unavailable: {}", side, folder_refused.error()));
    std::optional<fs::Status> now;
    auto entry_refused = copy_entry_refused(own, folder, name, &now);
    if (!entry_refused) return Result::failed(fmt::format("move {} is unavailable: {}", side, entry_refused.error()));
    if (*folder_refused || *entry_refused) return Result::failed(copy_refusal());
    if (!copy_same_entry(*now, seen)) {
        return Result::failed(fmt::format("move {} is unavailable: it changed while it was checked", side));
    }
    return std::nullopt;
}

// The destination goes to its backup name, the source takes its place and
// the backup goes; when the source cannot move, the destination comes back.
ReplaceMovePathResult move_over_backup(journal::JobJournal& record, int dir, int source_dir,
                                       const std::string& dest_name, const std::string& source_name,
                                       const std::string& destination, const std::string& backup,
                                       const std::string& backup_name) {
    using Result = ReplaceMovePathResult;
    // Both names end up in `dir`; only the folder renamed from differs. NOREPLACE guards the
    // backup name, the destination and the way back alike against overwriting.
    auto rename = [&](int from_dir, std::string_view from, std::string_view to, std::string_view path) -> int {
        if (const int e = before_step("rename", path); e != 0) return e;
        return copy_renameat2(from_dir, from, dir, to, RENAME_NOREPLACE);
    };
    Result result;
    // If this first rename fails, both entries are still where they were.
    if (const int e = rename(dir, dest_name, backup_name, backup); e != 0) {
        // A source on another file system fails in the second rename with EXDEV; the destination
        // is then put back and the move reported as failed, without a copy being tried.
        result = Result::failed("failed to preserve move destination: " + copy_os_text(e));
    } else if (const int e1 = rename(source_dir, source_name, dest_name, destination); e1 != 0) {
        if (const int e2 = rename(dir, backup_name, dest_name, destination); e2 != 0) {
            result = Result::failed(fmt::format("failed to move source: {}; failed to restore destination: {}",
                                                copy_os_text(e1), copy_os_text(e2)));
            // The old destination now exists under the backup name alone, so the path is listed
            // for recovery. The list used below is for a finished move whose backup is merely left
            // over.
            result.recovery_required_paths.push_back(fs::lossy_text(backup));
        } else {
            result = Result::failed("failed to move source: " + copy_os_text(e1));
        }
    } else {
        record.phase = journal::Phase::Published;
        (void)journal::write(record);  // recovery tells a published move by identity
        (void)::fsync(dir);
        // The move changes two folders, so both are synced before the backup, the last trace of
        // the old destination, is removed.
        if (source_dir != dir) (void)::fsync(source_dir);
        if (!remove_job_owned_at(dir, backup_name, backup)) {
            result.cleanup_required_paths.push_back(fs::lossy_text(backup));
        }
    }
    return result;
}

}  // namespace

// Moves the source over a destination that must already exist. The checks follow the order of the
// copy job: text, own-data rule by name, status, containment, and then the pinned folders. The
// journal is written after the last check and before the first rename.
ReplaceMovePathResult run_replace_move_path(const std::string& id, const ReplaceMovePathRequest& request) {
    using Result = ReplaceMovePathResult;
    const auto& source = request.source_path;
    const auto& destination = request.destination_path;
    if (!copy_is_absolute(source) || !copy_is_absolute(destination))
        return Result::failed("move paths must be absolute");
    if (same_path(source, destination)) return Result::failed("source and destination paths are equal");
    if (copy_has_nul(source)) return Result::failed("move source is unavailable: " + copy_nul_text(source));
    if (copy_has_nul(destination)) {
        return Result::failed("move destination is unavailable: " + copy_nul_text(destination));
    }
    auto own = OwnData::current();
    if (!own) return Result::failed("move source is unavailable: " + own.error().to_string());
    // By name first, so that nothing below tells what is or is not there.
    if (own->refuses_path(source) || own->refuses_path(destination)) return Result::failed(copy_refusal());
    auto source_status = fs::status(source, false);
    if (!source_status) return Result::failed("move source is unavailable: " + source_status.error().message);
    // A missing destination ends the move here, since there would be nothing to set aside as a
    // backup.
    auto dest_status = fs::status(destination, false);
    if (!dest_status) return Result::failed("move destination is unavailable: " + dest_status.error().message);
    if (destination_contains_source(source, destination)) {
        return Result::failed(
            fmt::format("destination {} contains source {}", copy_quoted(destination), copy_quoted(source)));
    }
    const auto parent = parent_path(destination);
    const auto dest_name = file_name(destination);
    if (!parent || !dest_name) return Result::failed("destination has no parent: " + copy_quoted(destination));
    const std::string backup = temporary::move_backup_path(*parent, id);
    const std::string backup_name = temporary::move_backup_name(id);
    const auto source_name = file_name(source);
    const auto source_parent = parent_path(source);
    if (!source_name || !source_parent) return Result::failed("move source is unavailable: " + copy_os_text(EINVAL));

    // The renames go through these two descriptors, so a folder on either path swapped for a link
    // afterwards does not redirect them.
    auto dir = copy_open_folder(*parent);
    if (!dir) return Result::failed("move destination is unavailable: " + dir.error().message);
    auto source_dir = copy_open_folder(*source_parent);
    if (!source_dir) return Result::failed("move source is unavailable: " + source_dir.error().message);
    // Then on the folders the renames go through, and the entries in them:
    // a folder that holds the application's folders moves them too.
    if (auto refused = move_side_refused(*own, source_dir->get(), *source_name, *source_status, "source")) {
        return std::move(*refused);
    }
    if (auto refused = move_side_refused(*own, dir->get(), *dest_name, *dest_status, "destination")) {
        return std::move(*refused);
    }

    journal::JobJournal record;
    record.kind = journal::JobKind::Move;
    record.job_id = id;
    record.source = source;
    record.destination = destination;
    record.backup = backup;
    // Taken from the statuses by path, which move_side_refused has just found equal to the entries
    // in the pinned folders.
    record.source_id = copy_id_of(*source_status);
    record.destination_id = copy_id_of(*dest_status);
    if (auto wrote = journal::write(record); !wrote) return Result::failed(wrote.error().to_string());

    ReplaceMovePathResult result = move_over_backup(record, dir->get(), source_dir->get(), *dest_name, *source_name,
                                                    destination, backup, backup_name);
    journal::remove(id);
    return result;
}

}  // namespace bc::plugins::files::copy_job
