#pragma once

// The Linux file-system layer: paths as bytes, system errors as values,
// status reads with birth time, descriptor-relative listing, a tree walker
// that never leaves its root, and an open that stays beneath a pinned root.
//
// Every function is blocking and thread-safe (the mutation hook excepted,
// which tests set before any work). Nothing here throws.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace bc::platform::os::fs {

// A failed system call: its errno (0 for failures without one) and the text
// "{description} (os error N)". A path holding a NUL is EINVAL with the text
// "path contains a NUL byte".
struct OsError {
    int code = 0;
    std::string message;

    static OsError from_errno(int code);
    static OsError nul_in_path();
    bool is_nul_in_path() const;
    bool not_found() const { return code == ENOENT; }

    friend bool operator==(const OsError&, const OsError&) = default;
};

template <class T>
using FsResult = std::expected<T, OsError>;

// Refuses a path with a NUL byte before it reaches any system call (a C
// string would silently end there and name another entry).
FsResult<void> check_path(std::string_view path);

// The quoted form of a path for messages and logs (bytes that are not UTF-8
// as \xNN).
std::string quoted_path(std::string_view path);

// A name's text for records: valid UTF-8 as is, else with replacement
// characters.
std::string lossy_text(std::string_view bytes);

enum class EntryType : std::uint8_t { File, Directory, Symlink, Other };

struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

struct Status {
    EntryType type = EntryType::Other;
    std::uint32_t mode = 0;  // st_mode bits
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The mount the entry was reached through (0 when the kernel does not
    // say): two entries of one mount have the same id, a bind mount has its own.
    std::uint64_t mount_id = 0;
    Timestamp modified;
    // The status change time, which no one can set: any change of a folder's
    // entries moves it.
    Timestamp changed;
    // Absent when the file system keeps no birth time.
    std::optional<Timestamp> birth;
};

// statx of `path` relative to `dir_fd` (AT_FDCWD for a plain path);
// `follow` follows a final link.
FsResult<Status> status_at(int dir_fd, std::string_view path, bool follow);
FsResult<Status> status(std::string_view path, bool follow);
FsResult<Status> status_of(int fd);

// An open folder listed entry by entry in the order the file system returns
// them. Owned by one thread at a time.
class DirReader {
public:
    struct Entry {
        std::string name;
        // From d_type; nullopt when the file system did not say.
        std::optional<EntryType> type;
    };

    // Opens `path` (a final link is followed, as for any folder path).
    static FsResult<DirReader> open(std::string_view path);
    // Opens `name` below `dir_fd` without following a link at `name`.
    static FsResult<DirReader> open_at(int dir_fd, std::string_view name);
    // Takes over an open folder descriptor.
    static FsResult<DirReader> adopt(util::UniqueFd fd);

    DirReader(DirReader&& other) noexcept;
    DirReader& operator=(DirReader&& other) noexcept;
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    ~DirReader();

    // An entry without its own copy of the name: the name stays valid until
    // the reader's next read.
    struct EntryView {
        std::string_view name;
        std::optional<EntryType> type;
    };

    // The next entry ("." and ".." left out), nullopt at the end, or the
    // read's error.
    FsResult<std::optional<Entry>> next();
    // As next(), for a listing of many entries that copies no name.
    FsResult<std::optional<EntryView>> next_view();
    // The folder's descriptor, owned by the reader.
    int fd() const;
    // The entry's type: d_type when known, else its own status.
    FsResult<EntryType> type_of(const Entry& entry) const;
    FsResult<EntryType> type_of(const EntryView& entry) const;

private:
    explicit DirReader(void* dir) : m_dir(dir) {}
    void* m_dir = nullptr;  // DIR*
};

// The tree walker. It pins the root (a root that is itself a link is
// followed once), enters every folder by descriptor relative to its parent
// with O_NOFOLLOW, never follows a link below the root, and never enters a
// folder that is one of its own ancestors (a bind mount below itself). Open
// descriptors grow with the depth, not the width, of the tree.
struct WalkEntry {
    // The root text joined with the names below it, as bytes.
    std::string_view path;
    // Relative to the root ("" for the root itself).
    std::string_view relative;
    std::string_view name;
    EntryType type;
    // 0 for the root.
    std::size_t depth;
    // The folder holding the entry (the root's own descriptor for the root).
    int parent_fd;
};

enum class WalkStep : std::uint8_t { Continue, SkipChildren, Stop };

// What a walk may reach below its root, for callers that keep some folders
// out of every walk. Each folder carries a mark of the caller's (the root
// `root_mark`). `enter` is asked for every folder below the root once it is
// open, about the descriptor the walk would read (so a folder swapped since
// its listing is judged as what it is now); it gives the folder's mark, or
// nullopt to leave it unread. `keep` is asked before an entry of a folder is
// visited, with that folder's mark; false hides the entry and all below it.
// Either may be empty.
struct WalkGuard {
    using Enter = std::function<std::optional<std::uint32_t>(std::uint32_t parent_mark, std::string_view name, int fd,
                                                             const Status& status, bool crosses_mount)>;
    using Keep = std::function<bool(std::uint32_t mark, std::string_view name, EntryType type)>;
    std::uint32_t root_mark = 0;
    Enter enter;
    Keep keep;
};

struct WalkOptions {
    // Entries deeper than this are not visited; nullopt for no limit.
    std::optional<std::size_t> max_depth;
    // Whether the root itself is visited (at depth 0).
    bool visit_root = true;
    // Not owned; null: everything below the root is reached.
    const WalkGuard* guard = nullptr;
};

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;
// Told of every folder below the root that could not be opened or read.
using WalkErrorSink = std::function<void(std::string_view path, const OsError&)>;

// Walks the tree under `root`, depth first, each folder's entries in listing
// order and a folder's children right after the folder. Fails only when the
// root itself cannot be read; everything below that fails goes to `errors`.
FsResult<void> walk(std::string_view root, const WalkOptions& options, const WalkVisitor& visit,
                    const WalkErrorSink& errors = {});
// The same from a root already pinned as `root_fd` (kept open by the
// caller, e.g. for open_file_beneath afterwards); `root` is its text.
FsResult<void> walk_pinned(int root_fd, std::string_view root, const WalkOptions& options, const WalkVisitor& visit,
                           const WalkErrorSink& errors = {});

// The root of a walk opened as a folder descriptor (a final link followed).
FsResult<util::UniqueFd> open_root(std::string_view root);

// Opens the regular file `relative` beneath `root_fd` for reading: no link
// anywhere on the way, no "..", no escape (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), O_NONBLOCK so that a FIFO swapped in never blocks.
// A link fails with ELOOP (or EXDEV for an escape), anything else that is
// not a regular file with EINVAL.
FsResult<util::UniqueFd> open_file_beneath(int root_fd, std::string_view relative);

// Opens the folder `relative` beneath `root_fd` under the same rules ("" is
// the root itself, as a descriptor of its own).
FsResult<util::UniqueFd> open_folder_beneath(int root_fd, std::string_view relative);

// Reads up to `limit` bytes from `fd`; EINTR retried.
FsResult<std::string> read_up_to(int fd, std::size_t limit);
// The same into `out`, whose capacity is reused (a scan of many files
// allocates once); `expected` is the size the file's status gave.
FsResult<void> read_up_to(int fd, std::size_t limit, std::string& out, std::size_t expected);

// Tests step through mutating calls: the hook runs before each one with the
// call's name ("write", "fsync", "rename", "unlink", "mkdir", "mkdtemp",
// "rmdir") and its path. Set it before any work runs; null removes it.
using MutationHook = std::function<void(std::string_view call, std::string_view path)>;
void set_mutation_hook(MutationHook hook);
void before_mutation(std::string_view call, std::string_view path);

}  // namespace bc::platform::os::fs
