/*
 * Serves the front end's file calls: invoke() finds the command's handler by name and runs it on a
 * blocking thread, and the handler's value or error goes back through the call's resolver. Paths
 * are first admitted by the call's scope and then worked on without following links. Open files,
 * line readers and watches stay in the application's resource table between calls, under the
 * calling web view, and are reached by the id that opening them returned. The calls share one
 * FsShared, whose mutex guards the scope cache and the list of watches.
 */
#include "platform/shell/plugins/fs/fs_plugin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/paths/canonical.hpp"
#include "platform/shell/plugins/fs/base64.hpp"
#include "platform/shell/plugins/fs/folder_listing.hpp"
#include "platform/shell/plugins/fs/watch.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::fs {

namespace {

using paths::AdmittedPath;
using paths::UniqueFd;

std::string error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// File names can hold any bytes, while error text goes to the front end as text, so it is made
// valid UTF-8 first.
std::string shown(const std::filesystem::path& path) { return util::text::to_valid_utf8(path.native()); }

// Scopes built for distinct value lists; the lists come from a fixed table,
// so a handful of entries serve every call.
constexpr std::size_t max_cached_scopes = 32;

// State shared by the plugin and its running calls. Both hold it by shared_ptr, so it outlives a
// plugin destroyed while a call is still at work. `folders` and `after_admit` are set in the
// plugin's constructor and only read afterwards, so they need no lock; `scopes` and `watches` are
// touched only under `mutex`.
struct FsShared {
    paths::FolderQuery folders;
    std::function<void(const AdmittedPath&)> after_admit;

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const paths::PathScope>, std::less<>> scopes;
    // Weak, so that this list keeps no watch alive; expired entries stay until live_watches()
    // drops them.
    std::vector<std::weak_ptr<WatchCore>> watches;

    ~FsShared() {
        // Watches left in a resource table would keep the shell alive through
        // their channel; the plugin going is the last chance to stop them.
        std::vector<std::weak_ptr<WatchCore>> left;
        {
            std::lock_guard lock(mutex);
            // Swapped out so that stop_watch() below runs without the mutex held.
            left.swap(watches);
        }
        for (auto& weak : left) {
            if (auto core = weak.lock()) stop_watch(*core);
        }
    }

    // Looks the scope up by its exact value lists and builds it on a miss, so calls under the same
    // grants share one PathScope. A failed build is returned and not cached.
    Result<std::shared_ptr<const paths::PathScope>> scope_for(const CallScopes& call_scopes) {
        const auto allow = call_scopes.allow("path");
        const auto deny = call_scopes.deny("path");
        std::string key;
        // Each value ends in a zero byte and a byte of 1 parts the two lists: allow {a, b} with
        // deny {c} makes a 0 b 0 1 c 0. Without them {ab} and {a, b} would share a key, and so
        // would a value allowed and the same value denied.
        for (const auto v : allow) key.append(v).push_back('\0');
        key.push_back('\1');
        for (const auto v : deny) key.append(v).push_back('\0');
        {
            std::lock_guard lock(mutex);
            if (const auto it = scopes.find(key); it != scopes.end()) return it->second;
        }
        // Built with the mutex free, so other calls go on meanwhile. Two threads may build the
        // same scope at once; emplace() then keeps the first, and the second caller uses its own
        // equal one.
        auto made = BC_TRY(paths::PathScope::make(std::span<const std::string_view>(allow),
                                                  std::span<const std::string_view>(deny), folders));
        auto scope = std::make_shared<const paths::PathScope>(std::move(made));
        std::lock_guard lock(mutex);
        // The 33rd distinct pair of lists empties the cache, which starts again with one entry.
        // Scopes still in use live on through their callers' shared_ptr.
        if (scopes.size() >= max_cached_scopes) scopes.clear();
        scopes.emplace(std::move(key), scope);
        return scope;
    }

    // Drops expired watches before counting, which also keeps the list from growing with each
    // watch ever started.
    std::size_t live_watches() {
        std::lock_guard lock(mutex);
        std::erase_if(watches, [](const auto& w) { return w.expired(); });
        return watches.size();
    }
};

// One call being served on a blocking thread.
struct FsCall {
    // Both members refer into the task that runs the handler, so an FsCall must not be kept after
    // the handler returns.
    FsShared& shared;
    Invoke& call;

    Result<std::shared_ptr<const paths::PathScope>> scope() const { return shared.scope_for(call.scopes); }

    // The named path, admitted by the call's scope.
    Result<AdmittedPath> admit(std::string_view key) const {
        const std::string path = BC_TRY(call.arg<std::string>(key));
        auto admitted = BC_TRY(BC_TRY(scope())->admit(path));
        // The hook runs between the scope's answer and this command's first use of the path. It is
        // optional, and calling an empty std::function would throw.
        if (shared.after_admit) shared.after_admit(admitted);
        return admitted;
    }

    template <class T>
    Result<T> arg(std::string_view key) const {
        return call.arg<T>(key);
    }

    // An absent switch gives `fallback`. A bad value goes into `error` instead of being returned,
    // so a command can read several flags in a row and test once. Success leaves `error` alone, so
    // an earlier failure is not lost; of two bad flags the later one is reported.
    bool flag(std::string_view key, bool fallback, Result<void>& error) const {
        auto value = call.arg<std::optional<bool>>(key);
        if (!value) {
            error = std::unexpected(value.error());
            return fallback;
        }
        return value->value_or(fallback);
    }

    // The number is the plain value of the bits: rw-r--r-- arrives as 420, which is octal 644. Up
    // to 4095 (octal 7777) passes; a larger value would reach into the file-type bits. When a file
    // or folder is made, the kernel still takes off the process's umask.
    Result<mode_t> mode(mode_t fallback) const {
        const auto value = BC_TRY(call.arg<std::optional<std::uint32_t>>("mode"));
        if (!value) return fallback;
        if (*value > 07777) return fail("mode {:o} is not a permission mode", *value);
        return static_cast<mode_t>(*value);
    }

    // The returned shared_ptr keeps the resource alive for the rest of the call, even if another
    // call closes its id meanwhile.
    template <class T>
    Result<std::shared_ptr<T>> resource(std::string_view key = "rid") const {
        const auto rid = BC_TRY(call.arg<ResourceId>(key));
        return call.app().resources().get<T>(call.webview(), rid);
    }

    // The id in the answer is what the page sends back, as "rid" for files and line readers.
    Result<Json> add_resource(std::shared_ptr<Resource> resource) const {
        const ResourceId rid = BC_TRY(call.app().resources().add(call.webview(), std::move(resource)));
        return Json(rid);
    }
};

// An entry itself, as it stands in its canonical parent folder: what lstat,
// remove and rename act on, so that a link is acted on and not its target.
struct Entry {
    // Opened with O_PATH, so it serves as the base of the *at calls but not for reading the
    // folder.
    UniqueFd parent;
    std::string name;
    std::filesystem::path path;
};

// Resolves the parent folder but not the last name. With /a/link pointing at /b, the path
// /a/link/x gives parent /b, name x and path /b/x; if x is itself a link, the entry is that link.
// `named` is the path as the caller wrote it, for the refusal text.
Result<Entry> open_entry(const FsCall& c, const AdmittedPath& admitted, std::string_view named) {
    const std::string name = admitted.lexical.filename().native();
    // The root has an empty filename(), so there is no name to act on within a parent.
    if (name.empty()) return fail("{} has no parent folder", shown(admitted.lexical));
    auto parent = BC_TRY(paths::canonical_path(admitted.lexical.parent_path().native()));
    std::filesystem::path path = parent / name;
    // The canonical path from admit() is not used here, so the entry's own place has to be put to
    // the scope separately.
    if (!BC_TRY(c.scope())->matches(path.native())) return fail("forbidden path: {}", named);
    // The *at calls that follow start from this descriptor, so replacing the parent's path later
    // does not send them to another folder.
    auto fd = BC_TRY(paths::open_no_follow(parent, O_PATH | O_DIRECTORY));
    return Entry{std::move(fd), name, std::move(path)};
}

// ---- metadata ---------------------------------------------------------------

Json time_ms(const statx_timestamp& t) {
    // Milliseconds since the epoch, with the rest cut off: 1 s and 234567890 ns give 1234. Times
    // before 1970 work too, because tv_nsec counts forward from tv_sec: -1 s and 500000000 ns give
    // -500.
    return Json(static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1000000);
}

// Describes the entry `name` within `dirfd` or, given an empty name and AT_EMPTY_PATH, the open
// descriptor itself. `shown_path` serves the error text alone.
Result<Json> stat_json(int dirfd, const char* name, int flags, const std::filesystem::path& shown_path) {
    struct statx st {};
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return fail("failed to stat {}: {}", shown(shown_path), error_text(errno));
    }
    Json out = Json::object();
    out["isFile"] = S_ISREG(st.stx_mode);
    out["isDirectory"] = S_ISDIR(st.stx_mode);
    out["isSymlink"] = S_ISLNK(st.stx_mode);
    out["size"] = st.stx_size;
    out["mtime"] = time_ms(st.stx_mtime);
    out["atime"] = time_ms(st.stx_atime);
    out["ctime"] = time_ms(st.stx_ctime);
    // Not every file system records a creation time. The bit is then missing from stx_mask, and
    // null keeps the page from taking a zero for a date.
    out["birthtime"] = (st.stx_mask & STATX_BTIME) != 0 ? time_ms(st.stx_btime) : Json(nullptr);
    // The full mode, file-type bits included: a regular file with octal 644 gives 33188, which is
    // octal 100644.
    out["mode"] = st.stx_mode;
    out["uid"] = st.stx_uid;
    out["gid"] = st.stx_gid;
    out["nlink"] = st.stx_nlink;
    // Major number in the upper 32 bits, minor in the lower: device 8:1 gives 34359738369.
    out["dev"] = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    out["ino"] = st.stx_ino;
    out["blksize"] = st.stx_blksize;
    out["blocks"] = st.stx_blocks;
    return out;
}

// ---- open files ---------------------------------------------------------------

struct FsFile final : Resource {
    FsFile(UniqueFd f, std::filesystem::path p) : fd(std::move(f)), path(std::move(p)) {}
    // Calls on one file take turns, so a read sees the position the last
    // seek left.
    std::mutex mutex;
    UniqueFd fd;
    // For messages only; the calls work on `fd`, so this text stays as it was when the file is
    // renamed.
    std::filesystem::path path;
};

// Repeats read() until `len` bytes or the end, so a result shorter than `len` means the end was
// reached. The full `len` is allocated up front, which is why callers bound it beforehand.
Result<std::string> read_up_to(int fd, std::uint64_t len, const std::filesystem::path& path) {
    std::string out;
    out.resize(static_cast<std::size_t>(len));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            // A signal came before any byte was moved, which is no failure.
            if (errno == EINTR) continue;
            return fail("failed to read {}: {}", shown(path), error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes that the first resize() left behind the data.
    out.resize(got);
    return out;
}

// write() may take only part of the bytes, so the rest is offered again until none is left. After
// a failure, what was already written stays in the file. Empty input makes no system call.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("failed to write {}: {}", shown(path), error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

struct OpenFlags {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool create_new = false;
};

// Append counts as writing by itself: read with append gives O_RDWR | O_APPEND, append alone
// O_WRONLY | O_APPEND.
Result<int> open_flags(const OpenFlags& f) {
    // These need a writable descriptor to make sense; POSIX leaves O_TRUNC together with O_RDONLY
    // undefined.
    if ((f.truncate || f.create || f.create_new) && !f.write && !f.append) {
        return fail("create, createNew and truncate need write or append");
    }
    const bool writes = f.write || f.append;
    int flags = f.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (f.append) flags |= O_APPEND;
    if (f.truncate) flags |= O_TRUNC;
    // createNew wins over create: O_EXCL makes the open fail when the name already exists, even as
    // a link.
    if (f.create_new) {
        flags |= O_CREAT | O_EXCL;
    } else if (f.create) {
        flags |= O_CREAT;
    }
    return flags;
}

Result<Json> add_file(const FsCall& c, const AdmittedPath& admitted, int flags, mode_t mode) {
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, flags, mode));
    return c.add_resource(std::make_shared<FsFile>(std::move(fd), admitted.canonical));
}

Result<Json> cmd_open(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    Result<void> bad;
    OpenFlags f;
    f.read = c.flag("read", false, bad);
    f.write = c.flag("write", false, bad);
    f.append = c.flag("append", false, bad);
    f.truncate = c.flag("truncate", false, bad);
    f.create = c.flag("create", false, bad);
    f.create_new = c.flag("createNew", false, bad);
    BC_TRY(bad);
    // No access asked for means reading. With only truncate, create or createNew set, open_flags()
    // still refuses, since reading is not writing.
    if (!f.read && !f.write && !f.append) f.read = true;
    const int flags = BC_TRY(open_flags(f));
    const mode_t mode = BC_TRY(c.mode(0666));
    return add_file(c, admitted, flags, mode);
}

Result<Json> cmd_create(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    // Write-only, and an existing file is emptied, so the returned id serves writing and seeking
    // but not reading.
    return add_file(c, admitted, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

// Checked before any buffer exists, because read_up_to() allocates the whole length at once.
Result<std::uint64_t> io_length(const FsCall& c, std::string_view key) {
    const auto len = BC_TRY(c.arg<std::uint64_t>(key));
    if (len > max_io_bytes) return fail("length {} is over the limit of {} bytes", len, max_io_bytes);
    return len;
}

Result<Json> cmd_read(const FsCall& c) {
    auto file = BC_TRY(c.resource<FsFile>());
    const auto len = BC_TRY(io_length(c, "len"));
    std::lock_guard lock(file->mutex);
    const std::string bytes = BC_TRY(read_up_to(file->fd.get(), len, file->path));
    // Null marks the end of the file. A read of 0 bytes gives an empty string instead, since it
    // says nothing about the end.
    if (bytes.empty() && len > 0) return Json(nullptr);
    return Json(base64_encode(bytes));
}

Result<std::string> data_bytes(const FsCall& c, std::uint64_t limit) {
    const Json* value = BC_TRY(c.call.argument_value("data"));
    if (value == nullptr) return std::unexpected(c.call.missing_key("data"));
    if (!value->is_string()) return fail("data must be base64 text");
    // A reference into the call's arguments, so large data is not copied before it is decoded.
    const auto& text = value->get_ref<const std::string&>();
    // Judged from the length of the text, so oversized data is refused before a buffer for it is
    // made: 8 characters stand for at most 6 bytes.
    if (base64_decoded_bound(text.size()) > limit) return fail("data is over the limit of {} bytes", limit);
    return base64_decode(text);
}

Result<Json> cmd_write(const FsCall& c) {
    auto file = BC_TRY(c.resource<FsFile>());
    // Decoded before the lock is taken, so other calls on this file wait only for the write
    // itself.
    const std::string bytes = BC_TRY(data_bytes(c, max_io_bytes));
    std::lock_guard lock(file->mutex);
    BC_TRY(write_all(file->fd.get(), bytes, file->path));
    return Json(bytes.size());
}

Result<Json> cmd_seek(const FsCall& c) {
    auto file = BC_TRY(c.resource<FsFile>());
    const auto offset = BC_TRY(c.arg<std::int64_t>("offset"));
    const auto whence_text = BC_TRY(c.arg<std::string>("whence"));
    int whence = SEEK_SET;
    if (whence_text == "current") {
        whence = SEEK_CUR;
    } else if (whence_text == "end") {
        whence = SEEK_END;
    } else if (whence_text != "start") {
        return fail("whence {} is not start, current or end", whence_text);
    }
    std::lock_guard lock(file->mutex);
    // Offsets may be negative: -10 from the end of a 100-byte file lands on 90. A place before the
    // start fails with the system's error, while one past the end is accepted. A file opened with
    // append still writes at its end, whatever the position.
    const off_t at = ::lseek(file->fd.get(), static_cast<off_t>(offset), whence);
    if (at < 0) return fail("failed to seek in {}: {}", shown(file->path), error_text(errno));
    return Json(static_cast<std::uint64_t>(at));
}

Result<off_t> truncate_length(const FsCall& c) {
    // Without a length the file is emptied.
    const auto len = BC_TRY(c.arg<std::optional<std::uint64_t>>("len")).value_or(0);
    // off_t is signed, so a larger value would turn negative in the cast below.
    if (len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("length {} is too large", len);
    return static_cast<off_t>(len);
}

Result<Json> cmd_ftruncate(const FsCall& c) {
    auto file = BC_TRY(c.resource<FsFile>());
    const off_t len = BC_TRY(truncate_length(c));
    std::lock_guard lock(file->mutex);
    // Shortens the file or extends it with zeros. The position does not move, so a write after
    // shortening can leave a gap that reads as zeros.
    if (::ftruncate(file->fd.get(), len) != 0) {
        return fail("failed to truncate {}: {}", shown(file->path), error_text(errno));
    }
    return Json(nullptr);
}

Result<Json> cmd_truncate(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    const off_t len = BC_TRY(truncate_length(c));
    // No O_CREAT: truncating a missing file fails and creates nothing.
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_WRONLY));
    if (::ftruncate(fd.get(), len) != 0) {
        return fail("failed to truncate {}: {}", shown(admitted.canonical), error_text(errno));
    }
    return Json(nullptr);
}

Result<Json> cmd_fstat(const FsCall& c) {
    auto file = BC_TRY(c.resource<FsFile>());
    // Needs no lock, because reading metadata neither uses nor moves the file's position.
    return stat_json(file->fd.get(), "", AT_EMPTY_PATH, file->path);
}

// ---- paths --------------------------------------------------------------------

Result<Json> cmd_exists(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    // O_PATH asks for no read permission on the file, so an unreadable file still counts as
    // existing.
    auto opened = paths::open_no_follow(admitted.canonical, O_PATH);
    if (opened) return Json(true);
    // Missing is an answer; anything else (a link swapped in on the way) is
    // the open's failure.
    struct stat st {};
    // ENOTDIR comes when something on the way is a file and not a folder, so nothing can exist
    // below it.
    if (::fstatat(AT_FDCWD, admitted.canonical.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
        return Json(false);
    }
    return std::unexpected(std::move(opened.error()));
}

Result<Json> cmd_stat(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_PATH));
    return stat_json(fd.get(), "", AT_EMPTY_PATH, admitted.canonical);
}

Result<Json> cmd_lstat(const FsCall& c) {
    const auto named = BC_TRY(c.arg<std::string>("path"));
    const auto admitted = BC_TRY(c.admit("path"));
    // Where cmd_stat opens the canonical path, this goes through the parent folder, so a link is
    // described itself and not what it points to.
    const auto entry = BC_TRY(open_entry(c, admitted, named));
    return stat_json(entry.parent.get(), entry.name.c_str(), AT_SYMLINK_NOFOLLOW, entry.path);
}

// O_NOFOLLOW makes the open fail when the name has become a link since it was listed, so a tree
// walk does not leave through it.
Result<UniqueFd> open_child_folder(int parent, const std::string& name, const std::filesystem::path& path) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("failed to open {}: {}", shown(path), error_text(errno));
    return UniqueFd(fd);
}

// Sizes of everything below a folder, links not followed.
Result<void> add_tree_size(int dir, const std::filesystem::path& path, std::size_t depth, std::uint64_t& total,
                           std::size_t& entries, const std::filesystem::path& root) {
    // Each level holds an open descriptor and a stack frame, and this bounds both.
    if (depth > max_tree_depth) return fail("folder tree deeper than {} levels", max_tree_depth);
    // The limit is for the whole tree: `entries` counts up across all levels and each listing gets
    // only what remains. The subtraction cannot wrap, because list_folder() returns no more than
    // the limit it was given.
    auto listed = BC_TRY(list_folder(dir, path, max_size_entries - entries));
    if (!listed) return fail("folder {} holds more than {} entries", shown(root), max_size_entries);
    entries += listed->size();
    std::vector<std::string> folders;
    for (auto& e : *listed) {
        struct stat st {};
        if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(std::move(e.name));
        } else {
            // The length, not the disk blocks in use. A link adds its own size, and a file with
            // two names below the root is counted twice.
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    for (const auto& name : folders) {
        auto child = open_child_folder(dir, name, path / name);
        // A subfolder that cannot be opened adds nothing and the walk goes on; a failure from
        // further down, such as too many entries, ends the whole call.
        if (!child) continue;
        BC_TRY(add_tree_size(child->get(), path / name, depth + 1, total, entries, root));
    }
    return {};
}

Result<Json> cmd_size(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("failed to stat {}: {}", shown(admitted.canonical), error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Json(static_cast<std::uint64_t>(st.st_size));
    std::uint64_t total = 0;
    std::size_t entries = 0;
    BC_TRY(add_tree_size(fd.get(), admitted.canonical, 0, total, entries, admitted.canonical));
    return Json(total);
}

Result<Json> cmd_mkdir(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    Result<void> bad;
    const bool recursive = c.flag("recursive", false, bad);
    BC_TRY(bad);
    const mode_t mode = BC_TRY(c.mode(0777));
    const auto& target = admitted.canonical;
    // Only the last folder is made here: the parent has to exist already, and an existing target
    // is a failure.
    if (!recursive) {
        auto parent = BC_TRY(paths::open_no_follow(target.parent_path(), O_PATH | O_DIRECTORY));
        if (::mkdirat(parent.get(), target.filename().c_str(), mode) != 0) {
            return fail("failed to create folder {}: {}", shown(target), error_text(errno));
        }
        return Json(nullptr);
    }
    // Down from the root one folder at a time, never through a link.
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("failed to create folder {}: {}", shown(target), error_text(errno));
    for (const auto name : paths::path_components(target.native())) {
        const std::string part(name);
        // A name that exists is accepted, whether it was there before or another process has just
        // made it. If it is not a folder, O_DIRECTORY makes the openat() below fail. The mode
        // applies to each folder made on the way, not just the last.
        if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
            return fail("failed to create folder {}: {}", shown(target), error_text(errno));
        }
        const int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail("failed to create folder {}: {}", shown(target), error_text(errno));
        // Goes one level down; the next name is looked up in the folder just opened, not by path
        // again.
        dir = UniqueFd(next);
    }
    return Json(nullptr);
}

Result<Json> cmd_read_dir(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_RDONLY | O_DIRECTORY));
    auto listed = BC_TRY(list_folder(fd.get(), admitted.canonical, max_dir_entries));
    if (!listed) return fail("folder {} has more than {} entries", shown(admitted.canonical), max_dir_entries);
    std::vector<std::pair<std::string, Json>> entries;
    for (auto& e : *listed) {
        Json entry = Json::object();
        // Only the shown name is converted; e.name keeps its raw bytes for the sort below.
        entry["name"] = util::text::to_valid_utf8(e.name);
        // The type is the entry's own: a link to a folder has only isSymlink set, and a socket or
        // pipe has none of the three.
        entry["isFile"] = e.type == DT_REG;
        entry["isDirectory"] = e.type == DT_DIR;
        entry["isSymlink"] = e.type == DT_LNK;
        entries.emplace_back(std::move(e.name), std::move(entry));
    }
    // The file system promises no order, so names are sorted by their raw bytes, which puts "B"
    // before "a".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& [name, entry] : entries) out.push_back(std::move(entry));
    return out;
}

Result<std::string> read_whole(const AdmittedPath& admitted) {
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("failed to stat {}: {}", shown(admitted.canonical), error_text(errno));
    // A folder can be opened for reading, so it is turned away here with the error that read()
    // would give.
    if (S_ISDIR(st.st_mode)) return fail("failed to read {}: {}", shown(admitted.canonical), error_text(EISDIR));
    const auto too_large = [&] {
        return fail("file {} is larger than 64 MiB; open it and read it in parts", shown(admitted.canonical));
    };
    // An early refusal that spares the read. The size only rules files out, so one that reports 0,
    // as many under /proc do, is still read up to the bound.
    if (static_cast<std::uint64_t>(st.st_size) > max_whole_file_bytes) return too_large();
    // One byte past the bound tells a file that grew meanwhile.
    auto bytes = BC_TRY(read_up_to(fd.get(), max_whole_file_bytes + 1, admitted.canonical));
    if (bytes.size() > max_whole_file_bytes) return too_large();
    return bytes;
}

Result<Json> cmd_read_file(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    return Json(base64_encode(BC_TRY(read_whole(admitted))));
}

Result<Json> cmd_read_text_file(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    auto text = BC_TRY(read_whole(admitted));
    // A JSON string has to be UTF-8; other content goes through read_file, which sends base64.
    if (!util::text::is_valid_utf8(text)) return fail("file {} is not valid UTF-8", shown(admitted.canonical));
    return Json(std::move(text));
}

// ---- line readers ---------------------------------------------------------------

struct FsLines final : Resource {
    FsLines(UniqueFd f, std::filesystem::path p) : fd(std::move(f)), path(std::move(p)) {}
    // Held for a whole batch, so two calls on one reader get successive lines and never the same
    // one.
    std::mutex mutex;
    UniqueFd fd;
    std::filesystem::path path;
    std::string buffer;  // read, not yet handed out
    // Set once a read returns nothing; after that the file is not read again.
    bool at_end = false;
    std::uint64_t line = 0;  // lines handed out so far
};

Result<Json> cmd_read_text_file_lines(const FsCall& c) {
    const auto admitted = BC_TRY(c.admit("path"));
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("failed to stat {}: {}", shown(admitted.canonical), error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail("failed to read {}: {}", shown(admitted.canonical), error_text(EISDIR));
    return c.add_resource(std::make_shared<FsLines>(std::move(fd), admitted.canonical));
}

Result<Json> cmd_read_text_file_lines_next(const FsCall& c) {
    // Fetched here and not through resource(), because the id is needed again to close the reader.
    const auto rid = BC_TRY(c.arg<ResourceId>("rid"));
    auto reader = BC_TRY(c.call.app().resources().get<FsLines>(c.call.webview(), rid));
    const auto max = BC_TRY(c.arg<std::optional<std::uint64_t>>("max")).value_or(default_batch_lines);
    if (max == 0 || max > max_batch_lines) return fail("max {} is not between 1 and {}", max, max_batch_lines);
    std::lock_guard lock(reader->mutex);
    Json lines = Json::array();
    std::size_t batch_bytes = 0;
    constexpr std::size_t chunk = 64 * 1024;
    // Each turn either takes one line off the front of the buffer or, when it holds no newline,
    // reads up to 64 KiB more. The text "a\nb" gives a and then b, which needs no newline at the
    // end; a final newline adds no empty line. The byte bound is tested between lines, so the last
    // one may go past it.
    while (lines.size() < max && batch_bytes < max_io_bytes) {
        const std::size_t newline = reader->buffer.find('\n');
        if (newline == std::string::npos && !reader->at_end) {
            // Stops the buffer from growing with the whole file when no newline comes.
            if (reader->buffer.size() > max_line_bytes) {
                return fail("line {} of {} is longer than {} bytes", reader->line + 1, shown(reader->path),
                            max_line_bytes);
            }
            const std::string more = BC_TRY(read_up_to(reader->fd.get(), chunk, reader->path));
            // An empty read means the end. The loop goes round once more, as the buffer may still
            // hold a last line without its newline.
            if (more.empty()) reader->at_end = true;
            reader->buffer += more;
            continue;
        }
        if (newline == std::string::npos && reader->buffer.empty()) break;  // the end
        const std::size_t end = newline == std::string::npos ? reader->buffer.size() : newline;
        std::string_view line(reader->buffer.data(), end);
        // The test above saw only the text without a newline; a piece read after it can bring the
        // newline and still take the line over the limit. A carriage return counts towards the
        // length.
        if (line.size() > max_line_bytes) {
            return fail("line {} of {} is longer than {} bytes", reader->line + 1, shown(reader->path), max_line_bytes);
        }
        // Lines ending in CRLF come out like those ending in LF.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!util::text::is_valid_utf8(line)) {
            return fail("line {} of {} is not valid UTF-8", reader->line + 1, shown(reader->path));
        }
        lines.push_back(std::string(line));
        batch_bytes += line.size();
        ++reader->line;
        // Comes after the checks, so a line that fails them stays at the front and the next call
        // reports it again. It must also be the last step, since `line` is a view into this
        // buffer.
        reader->buffer.erase(0, newline == std::string::npos ? end : end + 1);
    }
    // True only if the end was met during this batch. When the last line is also the one that
    // fills the batch, this is false, and the next call returns no lines and true.
    const bool done = reader->at_end && reader->buffer.empty();
    Json out = Json::object();
    out["lines"] = std::move(lines);
    out["done"] = done;
    // A finished reader gives up its id by itself. `reader` still holds the object, so the mutex
    // outlives the lock on it.
    if (done) (void)c.call.app().resources().close(c.call.webview(), rid);
    return out;
}

// ---- changes --------------------------------------------------------------------

Result<void> remove_tree(int parent, const std::string& name, const std::filesystem::path& path, std::size_t depth) {
    // Empties the folder, deepest entries first, and then removes it by name from `parent`, since
    // the system removes only empty folders. A failure part of the way leaves the rest in place
    // and does not bring back what is gone.
    if (depth > max_tree_depth) return fail("folder tree deeper than {} levels", max_tree_depth);
    {
        auto dir = BC_TRY(open_child_folder(parent, name, path));
        // The entry limit is for each folder here, while cmd_size applies it to the tree as a
        // whole.
        auto listed = BC_TRY(list_folder(dir.get(), path, max_size_entries));
        if (!listed) return fail("folder {} holds more than {} entries", shown(path), max_size_entries);
        for (const auto& e : *listed) {
            // Links are listed as links, so they are unlinked and their targets stay. An entry
            // that has vanished meanwhile (ENOENT) counts as removed.
            if (e.type == DT_DIR) {
                BC_TRY(remove_tree(dir.get(), e.name, path / e.name, depth + 1));
            } else if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
                return fail("failed to remove {}: {}", shown(path / e.name), error_text(errno));
            }
        }
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        return fail("failed to remove {}: {}", shown(path), error_text(errno));
    }
    return {};
}

Result<Json> cmd_remove(const FsCall& c) {
    const auto named = BC_TRY(c.arg<std::string>("path"));
    const auto admitted = BC_TRY(c.admit("path"));
    Result<void> bad;
    const bool recursive = c.flag("recursive", false, bad);
    BC_TRY(bad);
    const auto entry = BC_TRY(open_entry(c, admitted, named));
    struct stat st {};
    // Looks at the entry without following it: a link to a folder takes the unlink branch below,
    // even with recursive set, and the folder it points to is untouched.
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("failed to remove {}: {}", shown(entry.path), error_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            // Without recursive, the branch below fails on a folder that still has entries.
            BC_TRY(remove_tree(entry.parent.get(), entry.name, entry.path, 0));
        } else if (::unlinkat(entry.parent.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) {
            return fail("failed to remove {}: {}", shown(entry.path), error_text(errno));
        }
    } else if (::unlinkat(entry.parent.get(), entry.name.c_str(), 0) != 0) {
        return fail("failed to remove {}: {}", shown(entry.path), error_text(errno));
    }
    return Json(nullptr);
}

Result<Json> cmd_rename(const FsCall& c) {
    const auto old_named = BC_TRY(c.arg<std::string>("oldPath"));
    const auto new_named = BC_TRY(c.arg<std::string>("newPath"));
    // Both paths have to pass the scope before either folder is opened, and open_entry() then
    // checks the place of each entry as well.
    const auto old_admitted = BC_TRY(c.admit("oldPath"));
    const auto new_admitted = BC_TRY(c.admit("newPath"));
    const auto from = BC_TRY(open_entry(c, old_admitted, old_named));
    const auto to = BC_TRY(open_entry(c, new_admitted, new_named));
    // Replaces an existing file at the new name in one step. Between two file systems the call
    // fails, and no copy is tried in its place.
    if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0) {
        return fail("failed to rename {} to {}: {}", shown(from.path), shown(to.path), error_text(errno));
    }
    return Json(nullptr);
}

Result<Json> cmd_copy_file(const FsCall& c) {
    const auto from = BC_TRY(c.admit("fromPath"));
    const auto to = BC_TRY(c.admit("toPath"));
    auto source = BC_TRY(paths::open_no_follow(from.canonical, O_RDONLY));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fail("failed to stat {}: {}", shown(from.canonical), error_text(errno));
    // Folders, pipes and devices are refused before the target is opened, so no empty target is
    // left behind.
    if (!S_ISREG(st.st_mode)) return fail("{} is not a file", shown(from.canonical));
    // Opened without O_TRUNC, because it may turn out to be the source. A new file gets the
    // source's permission bits less the umask; an existing one keeps its own.
    auto target = BC_TRY(paths::open_no_follow(to.canonical, O_WRONLY | O_CREAT, st.st_mode & 0777));
    struct stat target_st {};
    if (::fstat(target.get(), &target_st) != 0) {
        return fail("failed to stat {}: {}", shown(to.canonical), error_text(errno));
    }
    // Truncating first would empty the source when both name one file.
    if (target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino) {
        return fail("failed to copy {} to {}: they are the same file", shown(from.canonical), shown(to.canonical));
    }
    if (::ftruncate(target.get(), 0) != 0) {
        return fail("failed to truncate {}: {}", shown(to.canonical), error_text(errno));
    }
    for (;;) {
        // Null offsets make the kernel use and advance the positions of both descriptors, so each
        // round, and the copy by hand below, goes on where the last one stopped. One round moves
        // at most 1 GiB, and 0 means the end.
        const ssize_t n = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, 1 << 30, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
            // Not between these file systems: by hand, in bounded pieces.
            for (;;) {
                const std::string piece = BC_TRY(read_up_to(source.get(), 1 << 20, from.canonical));
                if (piece.empty()) break;
                BC_TRY(write_all(target.get(), piece, to.canonical));
            }
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("failed to copy {} to {}: {}", shown(from.canonical), shown(to.canonical), error_text(errno));
        }
        if (n == 0) break;
    }
    return Json(nullptr);
}

Result<Json> write_whole(const FsCall& c, const std::string& bytes) {
    const auto admitted = BC_TRY(c.admit("path"));
    Result<void> bad;
    OpenFlags f;
    f.write = true;
    f.append = c.flag("append", false, bad);
    // Unlike cmd_open, this creates a missing file unless told otherwise. With append set and
    // nothing else, the flags become O_WRONLY | O_APPEND | O_CREAT.
    f.create = c.flag("create", true, bad);
    f.create_new = c.flag("createNew", false, bad);
    // Old content is replaced unless the call appends, so the two are never set together.
    f.truncate = !f.append;
    BC_TRY(bad);
    const int flags = BC_TRY(open_flags(f));
    const mode_t mode = BC_TRY(c.mode(0666));
    auto fd = BC_TRY(paths::open_no_follow(admitted.canonical, flags, mode));
    BC_TRY(write_all(fd.get(), bytes, admitted.canonical));
    return Json(nullptr);
}

Result<Json> cmd_write_file(const FsCall& c) {
    const std::string bytes = BC_TRY(data_bytes(c, max_whole_file_bytes));
    return write_whole(c, bytes);
}

Result<Json> cmd_write_text_file(const FsCall& c) {
    const Json* value = BC_TRY(c.call.argument_value("data"));
    if (value == nullptr) return std::unexpected(c.call.missing_key("data"));
    if (!value->is_string()) return fail("data must be text");
    const auto& text = value->get_ref<const std::string&>();
    // Counted in bytes of UTF-8, not in characters.
    if (text.size() > max_whole_file_bytes) return fail("data is over the limit of {} bytes", max_whole_file_bytes);
    return write_whole(c, text);
}

Result<Json> cmd_watch(const FsCall& c) {
    const auto named = BC_TRY(c.arg<std::vector<std::string>>("paths"));
    if (named.empty()) return fail("watch needs at least one path");
    if (named.size() > max_watch_paths) return fail("watch names more than {} paths", max_watch_paths);
    WatchOptions options;
    const Json* given = BC_TRY(c.call.argument_value("options"));
    // The options, and either value within them, may be absent or null, and WatchOptions' defaults
    // then stand. A value of the wrong type fails the call and is not ignored.
    if (given != nullptr && !given->is_null()) {
        if (!given->is_object()) return fail("watch options must be an object");
        if (const auto it = given->find("recursive"); it != given->end() && !it->is_null()) {
            if (!it->is_boolean()) return fail("watch option recursive must be true or false");
            options.recursive = it->get<bool>();
        }
        if (const auto it = given->find("delayMs"); it != given->end() && !it->is_null()) {
            // Fractions are refused as well: 100 passes, 100.5 does not.
            if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
                static_cast<std::uint64_t>(it->get<std::int64_t>()) > max_watch_delay_ms) {
                return fail("watch option delayMs must be a whole number of milliseconds up to {}", max_watch_delay_ms);
            }
            options.delay = std::chrono::milliseconds(it->get<std::int64_t>());
        }
    }
    auto channel = BC_TRY(c.call.channel("onEvent"));
    auto scope = BC_TRY(c.scope());
    std::vector<std::filesystem::path> roots;
    for (const auto& path : named) {
        // All paths are admitted before the watch starts, so one refused path fails the call with
        // nothing running.
        auto admitted = BC_TRY(scope->admit(path));
        if (c.shared.after_admit) c.shared.after_admit(admitted);
        roots.push_back(std::move(admitted.canonical));
    }
    // Expired watches are dropped before counting, so one that has gone makes room for another.
    if (c.shared.live_watches() >= max_live_watches) return fail("too many watches: at most {}", max_live_watches);
    auto core = BC_TRY(start_watch(roots, options, std::move(scope), std::move(channel)));
    {
        std::lock_guard lock(c.shared.mutex);
        // Listed so that ~FsShared can stop it. This has to come before the next step moves `core`
        // into the resource.
        c.shared.watches.push_back(core);
    }
    return c.add_resource(std::make_shared<FsWatch>(std::move(core)));
}

using Handler = Result<Json> (*)(const FsCall&);

// The command names and their handlers. Names are compared one after another, so their order has
// no meaning; a command takes effect only once it is listed here.
constexpr std::pair<std::string_view, Handler> handlers[] = {
    {"copy_file", cmd_copy_file},
    {"create", cmd_create},
    {"exists", cmd_exists},
    {"fstat", cmd_fstat},
    {"ftruncate", cmd_ftruncate},
    {"lstat", cmd_lstat},
    {"mkdir", cmd_mkdir},
    {"open", cmd_open},
    {"read", cmd_read},
    {"read_dir", cmd_read_dir},
    {"read_file", cmd_read_file},
    {"read_text_file", cmd_read_text_file},
    {"read_text_file_lines", cmd_read_text_file_lines},
    {"read_text_file_lines_next", cmd_read_text_file_lines_next},
    {"remove", cmd_remove},
    {"rename", cmd_rename},
    {"seek", cmd_seek},
    {"size", cmd_size},
    {"stat", cmd_stat},
    {"truncate", cmd_truncate},
    {"watch", cmd_watch},
    {"write", cmd_write},
    {"write_file", cmd_write_file},
    {"write_text_file", cmd_write_text_file},
};

class FsPlugin final : public Plugin {
public:
    explicit FsPlugin(FsSettings settings) : m_shared(std::make_shared<FsShared>()) {
        // Settings may bring their own folder query; otherwise one is made from the identifier.
        m_shared->folders = settings.folders ? std::move(*settings.folders)
                                             : paths::process_folder_query(std::move(settings.identifier));
        m_shared->after_admit = std::move(settings.after_admit);
    }

    std::string_view name() const override { return "fs"; }

    bool invoke(Invoke call) override {
        const auto found = std::find_if(std::begin(handlers), std::end(handlers),
                                        [&](const auto& h) { return h.first == call.command(); });
        if (found == std::end(handlers)) return false;
        // File work blocks; it never runs on the caller's (bridge or main) thread.
        (void)runtime::spawn_blocking([shared = m_shared, handler = found->second, call = std::move(call)]() mutable {
            // FsCall refers to the captured `shared` and `call`, which live as long as this task.
            // The resolver is used up only after the handler has returned, since the handler still
            // reads the call.
            auto result = handler(FsCall{*shared, call});
            std::move(call.resolver).respond(std::move(result));
        });
        // The command was taken on; whether it worked is told later through the resolver.
        return true;
    }

private:
    // Each running call holds it too, so ~FsShared, which stops the remaining watches, runs once
    // the plugin and the last such call are gone.
    std::shared_ptr<FsShared> m_shared;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin(FsSettings settings) { return std::make_unique<FsPlugin>(std::move(settings)); }

}  // namespace bc::platform::shell::fs
