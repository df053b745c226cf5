/*
 * Keeps the on-disk state of a synced folder and judges from it and from both sides' listings how
 * the next sync may run. An identity is validated first, then `prepare_sync_root` turns it into
 * paths, reads the state files and sets the phase; `commit_bootstrap` later records the root as
 * known, and a filter change runs from `begin_filter_resync` to `commit_filter_resync`. State
 * files are written to a temporary file in the same folder, flushed, renamed into place and
 * followed by a flush of the folder, so a reader finds old or new content whole. The functions at
 * the end only inspect names and paths.
 */
#include "plugins/rclone/file_sync/root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <random>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <nlohmann/json.hpp>

#include "platform/os/fs/fs.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::rclone::file_sync::root {

namespace {

namespace fsys = std::filesystem;
namespace osfs = platform::os::fs;

// "Invalid" means the bytes are not a record at all; "incompatible" means a well-formed record
// that differs from the expected one.
constexpr std::string_view state_invalid = "rclone sync state is invalid";
constexpr std::string_view state_incompatible = "rclone sync state is incompatible";

// Takes the code as a value, so a caller can save `errno` before a cleanup call overwrites it.
Failure os_failure(int code) { return Failure(osfs::OsError::from_errno(code).message); }

// Covers 0x00 to 0x1F and 0x7F to 0x9F; the space at 0x20 and the no-break space at 0xA0 pass.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Six characters out of 62 give about 57 billion names, which makes a clash rare but not
// impossible; the exclusive create in `write_temporary` is what rules it out.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator for each thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(6, ' ');
    for (auto& c : out) c = alphabet[pick(generator)];
    return out;
}

// What a bounded read found.
struct ReadOutcome {
    // `NotFound` is kept apart from `Failed` because callers take an absent file as a state of its
    // own. `bytes` is filled only for `Read`, and `error` holds an OS code only for `NotFound` and
    // `Failed`.
    enum class Kind : std::uint8_t { Read, NotFound, TooLong, Failed };
    Kind kind = Kind::Failed;
    std::string bytes;
    int error = 0;
};

ReadOutcome read_bounded(const fsys::path& path, std::size_t limit) {
    // `O_NONBLOCK` keeps the open from hanging on a FIFO that has no writer, and `O_NOCTTY` keeps
    // a terminal from becoming the controlling one.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int code = errno;
        return {code == ENOENT ? ReadOutcome::Kind::NotFound : ReadOutcome::Kind::Failed, {}, code};
    }
    // Asks for one byte more than allowed, to tell a full file from a longer one: with a limit of
    // 10, ten bytes are `Read` and an eleventh makes it `TooLong`.
    auto bytes = osfs::read_up_to(fd.get(), limit + 1);
    if (!bytes) return {ReadOutcome::Kind::Failed, {}, bytes.error().code};
    if (bytes->size() > limit) return {ReadOutcome::Kind::TooLong, {}, 0};
    return {ReadOutcome::Kind::Read, std::move(*bytes), 0};
}

// Flushing a file does not make its name durable; a rename or unlink survives a power loss only
// once the folder itself is flushed. On failure the change already made in the folder stays.
Result<void> sync_folder(const fsys::path& folder) {
    osfs::before_mutation("fsync", folder.native());
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(os_failure(errno));
    return {};
}

// A new temporary file beside `path`, written and its data flushed. Each step
// gives its own failure (`texts`: create, write, flush; empty: the I/O error
// as is).
struct TempTexts {
    std::string_view create;
    std::string_view write;
    std::string_view flush;
};

// On success the caller owns the file and has to rename or unlink it; after a failed write or
// flush it is already removed.
Result<fsys::path> write_temporary(const fsys::path& folder, std::string_view prefix, std::string_view bytes,
                                   const TempTexts& texts) {
    const auto failed = [](int code, std::string_view text) {
        auto f = os_failure(code);
        if (!text.empty()) f = std::move(f).context(std::string(text));
        return std::unexpected(std::move(f));
    };
    fsys::path temp;
    util::UniqueFd fd;
    // Only a name that is taken leads to another try, sixteen at most; any other error ends the
    // loop at once. `O_EXCL` ensures that an existing file or symbolic link is never opened.
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temp = folder / (std::string(prefix) + random_suffix());
        osfs::before_mutation("write", temp.native());
        fd = util::UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) return failed(errno, texts.create);
    }
    if (fd.get() < 0) return failed(EEXIST, texts.create);
    // `errno` arrives as an argument, read before the `unlink` that may change it.
    const auto remove_and_fail = [&](int code, std::string_view text) {
        ::unlink(temp.c_str());
        return failed(code, text);
    };
    std::size_t at = 0;
    // A write may take fewer bytes than offered: of 10 bytes with 4 taken, `at` is 4 and the next
    // call offers 6. An interrupted call is repeated from the same place, and empty `bytes` leave
    // an empty file.
    while (at < bytes.size()) {
        const auto n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return remove_and_fail(errno, texts.write);
        at += static_cast<std::size_t>(n);
    }
    osfs::before_mutation("fsync", temp.native());
    // Must come before the rename, or a power loss could leave the final name on a file without
    // its content.
    if (::fdatasync(fd.get()) != 0) return remove_and_fail(errno, texts.flush);
    return temp;
}

// `Exists` is an outcome, not a failure: the callers go on to compare what is there.
enum class Publish : std::uint8_t { Done, Exists };

// The exclusive rename, then the folder's flush (a power loss must not lose
// a publication the caller reported as done).
Result<Publish> publish_exclusive(const fsys::path& temp, const fsys::path& path) {
    osfs::before_mutation("rename", path.native());
    // `RENAME_NOREPLACE` makes the check and the rename one step; a plain rename would overwrite a
    // file that another writer had just published.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        if (code == EEXIST) return Publish::Exists;
        return std::unexpected(os_failure(code).context("failed to publish rclone sync file"));
    }
    // If this flush fails, the file already stands under its final name although a failure is
    // reported; a repeated call finds it and compares.
    if (auto synced = sync_folder(path.parent_path()); !synced) {
        return std::unexpected(std::move(synced).error().context("failed to publish rclone sync file"));
    }
    return Publish::Done;
}

// Refuses a bare `root.json`, which names no folder to put the temporary file in, and `dir/`,
// which names no file.
bool has_parent(const fsys::path& path) { return path.has_parent_path() && path.has_filename(); }

// Folders that already exist are no error, so this can run on each preparation.
Result<void> create_folders(const fsys::path& path, std::string_view text) {
    std::error_code ec;
    osfs::before_mutation("mkdir", path.native());
    fsys::create_directories(path, ec);
    if (ec) return fail(Failure(ec.message()).context(std::string(text)));
    return {};
}

// Duplicate keys of the top-level object.
Result<nlohmann::json> parse_record_json(std::string_view bytes) {
    bool duplicate = false;
    std::vector<std::string> keys;
    // The parser would quietly keep one of two equal keys, so the names are collected as they are
    // read. Depth 1 is a key of the outermost object; repeats deeper down are not looked at. The
    // callback returns true so that no value is dropped.
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            auto name = parsed.get<std::string>();
            if (std::find(keys.begin(), keys.end(), name) != keys.end()) duplicate = true;
            keys.push_back(std::move(name));
        }
        return true;
    };
    // The parser reports malformed input by throwing; here it becomes the same failure as a
    // duplicate key, without the parser's own text.
    try {
        auto value = nlohmann::json::parse(bytes, cb);
        if (duplicate) return fail(std::string(state_invalid));
        return value;
    } catch (const std::exception&) {
        return fail(std::string(state_invalid));
    }
}

// The order is part of the format: `decode_value` finds its fields by these positions, and a
// record stored as an array must follow it. A new key means changing the sizes, the type checks
// and the copies there too.
constexpr std::array<std::string_view, 9> record_keys = {
    "schemaVersion", "kind",       "ownerUserId", "libraryId",    "libraryName",
    "rootKey",       "remoteRoot", "compare",     "bootstrapped",
};

// Accepts an object with exactly these keys in whatever order, or an array of nine values in the
// order of `record_keys`.
Result<PersistedSyncRoot> decode_value(const nlohmann::json& value) {
    // Points into `value` and copies nothing until all checks have passed; null marks a field that
    // was not seen.
    std::array<const nlohmann::json*, 9> fields{};
    if (value.is_array()) {
        if (value.size() != fields.size()) return fail(std::string(state_invalid));
        for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    } else if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
            // The key's position picks the slot, so `kind` lands in slot 1. An unknown key is
            // refused, not ignored.
            const auto at = std::find(record_keys.begin(), record_keys.end(), key);
            if (at == record_keys.end()) return fail(std::string(state_invalid));
            fields[static_cast<std::size_t>(at - record_keys.begin())] = &field;
        }
    } else {
        return fail(std::string(state_invalid));
    }
    for (const auto* field : fields) {
        if (field == nullptr) return fail(std::string(state_invalid));
    }
    const auto& version = *fields[0];
    // Checked before narrowing to eight bits: 255 passes, while 256 would otherwise turn into 0.
    // Negative and fractional numbers are not unsigned and fail as well.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) return fail(std::string(state_invalid));
    for (std::size_t i = 1; i < 8; ++i) {
        if (!fields[i]->is_string()) return fail(std::string(state_invalid));
    }
    if (!fields[8]->is_boolean()) return fail(std::string(state_invalid));
    PersistedSyncRoot out;
    out.schema_version = static_cast<std::uint8_t>(version.get<std::uint64_t>());
    out.kind = fields[1]->get<std::string>();
    out.owner_user_id = fields[2]->get<std::string>();
    out.library_id = fields[3]->get<std::string>();
    out.library_name = fields[4]->get<std::string>();
    out.root_key = fields[5]->get<std::string>();
    out.remote_root = fields[6]->get<std::string>();
    out.compare = fields[7]->get<std::string>();
    out.bootstrapped = fields[8]->get<bool>();
    return out;
}

// `x.path1.lst-err` counts, the plain listing `x.path1.lst` does not.
bool name_ends_with_error_listing(std::string_view name) {
    return name.ends_with(".lst-err") || name.ends_with(".lst-dry-err");
}

// The names of a folder's entries (lossy UTF-8); none when it cannot be read.
std::optional<std::vector<std::string>> entry_names(const fsys::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Lossy text is enough for testing endings, but it may differ from the real name and must
        // not be used to open or delete the file.
        names.push_back(osfs::lossy_text(name));
    }
    ::closedir(dir);
    return names;
}

}  // namespace

// Nothing is built until all three ids and the name have passed. The parsed ids, not the caller's
// text, go into the identity and so into its paths.
Result<SyncRootIdentity> SyncRootIdentity::context(std::string_view user_id, std::string_view library_id,
                                                   std::string_view library_name, std::string_view context_id) {
    auto context = uuid::parse_canonical(context_id);
    if (!context) return fail("rclone sync root UUID is invalid");
    auto user = uuid::parse_canonical(user_id);
    if (!user) return fail("rclone sync root UUID is invalid");
    auto library = uuid::parse_canonical(library_id);
    if (!library) return fail("rclone sync root UUID is invalid");
    auto name = BC_TRY(validate_library_name(library_name));
    SyncRootIdentity identity{*user, *library, std::move(name), *context, {}};
    identity.remote_root = std::string(remote_contexts_prefix) + identity.context_id;
    return identity;
}

fsys::path SyncRootIdentity::local_root(const fsys::path& base) const { return base / context_id; }

// Owner, library and context are all in the path, so roots that share a base but differ in one of
// them keep separate state. The local root above depends on the context alone.
fsys::path SyncRootIdentity::state_dir(const fsys::path& base) const {
    return base / "rclone" / "sync" / "v1" / owner_user_id / library_id / ("context-" + context_id);
}

// Control characters are looked for before trimming, so a leading tab is refused. A name of blanks
// only is refused after it.
Result<std::string> validate_library_name(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const auto c = util::text::next_code_point(name, at);
        if (is_control(c)) return fail("rclone sync library name is invalid");
    }
    const auto trimmed = util::text::trim(name);
    if (trimmed.empty()) return fail("rclone sync library name is invalid");
    return std::string(trimmed);
}

// Refuses instead of replacing bad bytes, because a changed path would name a different file.
Result<std::string> path_string(const fsys::path& path) {
    if (!util::text::is_valid_utf8(path.native())) return fail("rclone sync path is not valid UTF-8");
    return path.native();
}

std::string_view access_marker_directory() { return ".brindlecourt-sync"; }

// `prepare_sync_root` writes this text only for a new root without a filter file, so an edit here
// does not reach existing roots by itself. The rule for `.brindlecourt-tmp-` covers the temporary
// prefix used in `validate_or_write_once`.
std::string_view context_filters() {
    return "- /Trash/**\n"
           "- *.crdownload\n"
           "- *.tmp\n"
           "- *.partial\n"
           "- .brindlecourt-copy-**\n"
           "- .brindlecourt-move-**\n"
           "- .brindlecourt-tmp-**\n";
}

// Fields not set here keep the defaults of the struct, and `validate_state` compares those too;
// changing a default makes stored records incompatible.
PersistedSyncRoot expected_record(const SyncRootIdentity& identity) {
    PersistedSyncRoot record;
    record.owner_user_id = identity.owner_user_id;
    record.library_id = identity.library_id;
    record.library_name = identity.library_name;
    record.root_key = "context:" + identity.context_id;
    record.remote_root = identity.remote_root;
    return record;
}

std::string encode_record(const PersistedSyncRoot& record) {
    // The ordered variant writes the keys as inserted, which keeps the file's bytes the same for
    // the same record.
    nlohmann::ordered_json out;
    out["schemaVersion"] = record.schema_version;
    out["kind"] = record.kind;
    out["ownerUserId"] = record.owner_user_id;
    out["libraryId"] = record.library_id;
    out["libraryName"] = record.library_name;
    out["rootKey"] = record.root_key;
    out["remoteRoot"] = record.remote_root;
    out["compare"] = record.compare;
    out["bootstrapped"] = record.bootstrapped;
    // Bytes that are not UTF-8 are replaced; the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PersistedSyncRoot> decode_record(std::string_view bytes) {
    auto value = BC_TRY(parse_record_json(bytes));
    return decode_value(value);
}

// True means the record is acceptable but should be written again without its old key. The
// comparison covers all nine fields, so even a changed library name makes the state incompatible.
Result<bool> validate_state(std::string_view bytes, const PersistedSyncRoot& expected) {
    auto value = BC_TRY(parse_record_json(bytes));
    bool rewrite = false;
    // Removed before decoding, because `decode_value` would refuse the unknown key.
    if (value.is_object() && value.contains("filterRevision")) {
        value.erase("filterRevision");
        rewrite = true;
    }
    const auto stored = BC_TRY(decode_value(value));
    const bool compatible = stored.schema_version == expected.schema_version &&
                            stored.bootstrapped == expected.bootstrapped && stored.kind == expected.kind &&
                            stored.owner_user_id == expected.owner_user_id &&
                            stored.library_id == expected.library_id && stored.library_name == expected.library_name &&
                            stored.root_key == expected.root_key && stored.remote_root == expected.remote_root &&
                            stored.compare == expected.compare;
    if (!compatible) return fail(std::string(state_incompatible));
    return rewrite;
}

// Replaces whatever is at `path`, unlike `publish_exclusive`. The temporary file is in the same
// folder because a rename cannot cross file systems.
Result<void> replace_file(const fsys::path& path, std::string_view bytes) {
    if (!has_parent(path)) return fail("invalid rclone state path");
    const auto temp = BC_TRY(write_temporary(path.parent_path(), ".tmp", bytes, {}));
    osfs::before_mutation("rename", path.native());
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_failure(code));
    }
    return sync_folder(path.parent_path());
}

// Equal content counts as success, so a repeated call is harmless; different content is a mismatch
// and is left as it is.
Result<void> validate_or_write_once(const fsys::path& path, std::string_view bytes, std::string_view mismatch) {
    // A lost race comes back here once per winner; a few rounds are plenty.
    for (int round = 0; round < 8; ++round) {
        // The limit grows with `bytes`, so a file equal to a long expected text is still read
        // whole. What goes past it is longer than `bytes` and cannot be equal.
        auto read = read_bounded(path, std::max(max_state_file_bytes, bytes.size()));
        switch (read.kind) {
            case ReadOutcome::Kind::Read:
                if (read.bytes == bytes) return {};
                return fail(std::string(mismatch));
            case ReadOutcome::Kind::TooLong: return fail(std::string(mismatch));
            case ReadOutcome::Kind::Failed:
                return std::unexpected(os_failure(read.error).context("failed to read rclone sync file"));
            case ReadOutcome::Kind::NotFound: break;
        }
        if (!has_parent(path)) return fail("rclone sync state path is invalid");
        const auto temp =
            BC_TRY(write_temporary(path.parent_path(), ".brindlecourt-tmp-", bytes,
                                   {"failed to create rclone sync file", "failed to write rclone sync file",
                                    "failed to flush rclone sync file"}));
        // `Exists` means another writer came between the read and the rename; the next round reads
        // its file and compares.
        if (BC_TRY(publish_exclusive(temp, path)) == Publish::Done) return {};
    }
    // Reached when in all eight rounds the file was absent at the read but present at the rename.
    return fail("failed to publish rclone sync file");
}

// Creates `root.json`, after which `prepare_sync_root` no longer reports `New`; call it only once
// the first sync has left a baseline. It does not change `phase`, and a second call finds its own
// record and succeeds.
Result<void> PreparedSyncRoot::commit_bootstrap() {
    const auto encoded = encode_record(persisted);
    if (!has_parent(state_file)) return fail("rclone sync state path is invalid");
    const auto temp = BC_TRY(write_temporary(state_file.parent_path(), ".tmp", encoded,
                                             {"failed to create rclone sync file", "failed to write rclone sync file",
                                              "failed to flush rclone sync file"}));
    if (BC_TRY(publish_exclusive(temp, state_file)) == Publish::Done) return {};
    auto read = read_bounded(state_file, max_state_file_bytes);
    if (read.kind == ReadOutcome::Kind::TooLong) return fail(std::string(state_invalid));
    if (read.kind != ReadOutcome::Kind::Read) {
        return std::unexpected(os_failure(read.error).context("failed to read rclone sync state"));
    }
    // The answer about rewriting is dropped: an accepted record with the old key is rewritten by
    // the next preparation.
    BC_TRY(validate_state(read.bytes, persisted));
    return {};
}

// The pending file comes first, as the mark of an unfinished change. After a crash between the two
// steps `prepare_sync_root` finds it and repeats the second one; in the other order the filters
// would have changed with nothing to show for it. Until the commit, the same filters may be begun
// again, but other filters fail.
Result<void> PreparedSyncRoot::begin_filter_resync(std::string_view filters) {
    BC_TRY(validate_or_write_once(pending_filter_file, filters, "rclone filter transition changed"));
    BC_TRY(replace_file(filter_file, filters));
    phase = Phase::FilterTransition;
    return {};
}

// Removing the pending file is the commit, so it belongs after the resync. Without that file the
// call fails, and if only the folder's flush fails, `phase` stays `FilterTransition`.
Result<void> PreparedSyncRoot::commit_filter_resync() {
    osfs::before_mutation("unlink", pending_filter_file.native());
    if (::unlink(pending_filter_file.c_str()) != 0) {
        return std::unexpected(os_failure(errno).context("failed to commit rclone filters"));
    }
    if (auto synced = sync_folder(pending_filter_file.parent_path()); !synced) {
        return std::unexpected(std::move(synced).error().context("failed to commit rclone filters"));
    }
    phase = Phase::Ready;
    return {};
}

// Names are collected first and deleted after the folder is closed, since deleting during the walk
// may or may not affect what `readdir` returns. While one error listing remains,
// `normal_run_is_allowed` keeps answering false.
Result<void> PreparedSyncRoot::clear_filter_resync_errors() {
    DIR* dir = ::opendir(work_dir.c_str());
    if (dir == nullptr) return std::unexpected(os_failure(errno));
    std::vector<std::string> doomed;
    for (;;) {
        // `readdir` returns null both at the end and on an error; only an `errno` cleared
        // beforehand tells them apart.
        errno = 0;
        auto* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int code = errno;
            ::closedir(dir);
            if (code != 0) return std::unexpected(os_failure(code));
            break;
        }
        const std::string_view name = entry->d_name;
        // The lossy text serves the test alone; the raw name is kept so that the unlink reaches
        // the real file.
        if (name_ends_with_error_listing(osfs::lossy_text(name))) doomed.emplace_back(name);
    }
    for (const auto& name : doomed) {
        const auto path = work_dir / name;
        osfs::before_mutation("unlink", path.native());
        // A file that is already gone is as good as deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_failure(errno).context("failed to clear previous resync errors"));
        }
    }
    return {};
}

// Can be repeated after a crash at whatever step, because each step accepts what an earlier run
// left. The phase comes out as `New` without `root.json`, `FilterTransition` with a pending filter
// file, and `Ready` otherwise.
Result<PreparedSyncRoot> prepare_sync_root(const fsys::path& base, const SyncRootIdentity& identity) {
    const auto state_dir = identity.state_dir(base);
    BC_TRY(create_folders(state_dir, "failed to create rclone sync state directory"));
    PreparedSyncRoot root;
    root.local_root = identity.local_root(base);
    root.remote_root = identity.remote_root;
    root.filter_file = state_dir / "filters.txt";
    root.work_dir = state_dir / "bisync-work";
    root.pending_filter_file = state_dir / "filters.pending.txt";
    root.state_file = state_dir / "root.json";
    root.persisted = expected_record(identity);

    bool is_new = false;
    auto state = read_bounded(root.state_file, max_state_file_bytes);
    switch (state.kind) {
        case ReadOutcome::Kind::NotFound: is_new = true; break;
        case ReadOutcome::Kind::Failed:
            return std::unexpected(os_failure(state.error).context("failed to read rclone sync state"));
        case ReadOutcome::Kind::TooLong: return fail(std::string(state_invalid));
        case ReadOutcome::Kind::Read:
            if (BC_TRY(validate_state(state.bytes, root.persisted))) {
                BC_TRY(replace_file(root.state_file, encode_record(root.persisted)));
            }
            break;
    }

    auto filters = read_bounded(root.filter_file, max_state_file_bytes);
    // Only a new root gets the default filters, and a filter file it already has is kept. A known
    // root without one is an error, because its baseline was made under filters that can no longer
    // be read.
    if (filters.kind == ReadOutcome::Kind::NotFound && is_new) {
        BC_TRY(validate_or_write_once(root.filter_file, context_filters(), "rclone filters changed"));
    } else if (filters.kind == ReadOutcome::Kind::Failed || filters.kind == ReadOutcome::Kind::NotFound) {
        return std::unexpected(os_failure(filters.error).context("failed to read rclone sync filters"));
    } else if (filters.kind == ReadOutcome::Kind::TooLong) {
        return fail("failed to read rclone sync filters");
    }

    auto pending = read_bounded(root.pending_filter_file, max_state_file_bytes);
    switch (pending.kind) {
        case ReadOutcome::Kind::NotFound: root.phase = is_new ? Phase::New : Phase::Ready; break;
        case ReadOutcome::Kind::Failed:
            return std::unexpected(os_failure(pending.error).context("failed to read pending rclone filters"));
        case ReadOutcome::Kind::TooLong: return fail("failed to read pending rclone filters");
        case ReadOutcome::Kind::Read:
            // A filter change presumes an earlier sync, so a pending file without `root.json` is
            // refused.
            if (is_new) return fail("rclone filter transition has no baseline");
            // Repeats the second step of `begin_filter_resync`; if that had already been done, the
            // same content is written again.
            BC_TRY(replace_file(root.filter_file, pending.bytes));
            root.phase = Phase::FilterTransition;
            break;
    }

    BC_TRY(create_folders(root.work_dir, "failed to create rclone bisync work directory"));
    return root;
}

// A folder that cannot be read also gives false, so this answer alone does not prove a readable
// folder; `workdir_is_healthy` lists it once more for that.
bool workdir_has_error_listing(const fsys::path& work_dir) {
    const auto names = entry_names(work_dir);
    if (!names) return false;
    return std::any_of(names->begin(), names->end(), [](const auto& n) { return name_ends_with_error_listing(n); });
}

bool normal_run_is_allowed(const fsys::path& work_dir, const fsys::path& filter_file) {
    struct stat st {};
    auto md5 = filter_file;
    // Appends to the name itself, giving `filters.txt.md5`; the path operator `/=` would look for
    // a file inside `filters.txt`.
    md5 += ".md5";
    if (::stat(md5.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !workdir_has_error_listing(work_dir);
}

// Stricter than a permitted run: the listings of both sides must be there as well, and one without
// the other is not enough.
bool workdir_is_healthy(const fsys::path& work_dir, const fsys::path& filter_file) {
    if (!normal_run_is_allowed(work_dir, filter_file)) return false;
    const auto names = entry_names(work_dir);
    if (!names) return false;
    const auto any_ending = [&](std::string_view end) {
        return std::any_of(names->begin(), names->end(), [&](const auto& n) { return n.ends_with(end); });
    };
    return any_ending(".path1.lst") && any_ending(".path2.lst");
}

// Accepts `a/b` and `..a`; refuses `/a`, `a//b`, `a/`, `a/../b` and a backslash anywhere.
bool valid_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    for (std::size_t at = 0; at < path.size();) {
        const auto c = util::text::next_code_point(path, at);
        // Undecodable bytes come out as the replacement character, so they are refused together
        // with a genuine U+FFFD.
        if (is_control(c) || c == util::text::replacement_character) return false;
    }
    std::size_t start = 0;
    // For `a/b` the first part is `a` with the slash at 1, then `start` is 2 and the last part is
    // `b`. A trailing slash leaves an empty last part, which fails.
    for (;;) {
        const auto end = path.find('/', start);
        const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Two paths with the same key could fall together on a file system that ignores case or Unicode
// composition: `É` as one code point and `E` with a combining accent both give `é`. The key is for
// comparing only, never for use as a path.
std::string collision_key(std::string_view path) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())));
    icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(text, status) : text;
    // Without a working normalizer the key still ignores case, only not composition.
    if (U_FAILURE(status)) composed = text;
    // Replaced before lower-casing, or the root locale gives "i" + U+0307.
    composed.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x130)), icu::UnicodeString("i"));
    // The root locale keeps keys the same on each machine; under a Turkish one `I` would become a
    // dotless `ı`.
    composed.toLower(icu::Locale::getRoot());
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// Hides `Trash` with its content, the marker folder and the marker file. The match is exact, so
// `Trash2`, `docs/Trash` and other files in the marker folder stay.
std::vector<ListEntry> user_entries(const std::vector<ListEntry>& entries) {
    const auto marker_dir = access_marker_directory();
    std::vector<ListEntry> out;
    for (const auto& entry : entries) {
        if (entry.path == "Trash" || entry.path.starts_with("Trash/")) continue;
        if (entry.path == access_marker_path || entry.path == marker_dir) continue;
        out.push_back(entry);
    }
    return out;
}

BootstrapDecision bootstrap_decision(const std::vector<ListEntry>& local, const std::vector<ListEntry>& remote) {
    // Checked on the full listings, so a bad path below `Trash` stops the bootstrap too.
    for (const auto* side : {&local, &remote}) {
        for (const auto& entry : *side) {
            if (!valid_relative_path(entry.path)) return BootstrapDecision::InvalidPath;
        }
    }
    const auto local_user = user_entries(local);
    const auto remote_user = user_entries(remote);
    // Maps each key to the first path seen with it and whether that was a folder; the local side
    // goes first.
    std::map<std::string, std::pair<std::string, bool>> seen;
    for (const auto* side : {&local_user, &remote_user}) {
        for (const auto& entry : *side) {
            // `try_emplace` leaves the first entry in place. `Docs` and then `docs` share a key
            // but differ in spelling, which is a collision, also within one side. The same folder
            // twice is fine, a folder against a file is a conflict, and the same file twice stops
            // as well, since no baseline tells which copy should win.
            auto [it, inserted] = seen.try_emplace(collision_key(entry.path), entry.path, entry.is_dir);
            if (inserted) continue;
            const auto& [stored_path, stored_dir] = it->second;
            if (stored_path != entry.path) return BootstrapDecision::NameCollision;
            if (stored_dir && entry.is_dir) continue;
            if (stored_dir || entry.is_dir) return BootstrapDecision::FileDirectoryConflict;
            return BootstrapDecision::SameFileOnBothSides;
        }
    }
    // The second path is preferred only when the local side has nothing of the user's and the
    // remote side has something. Two empty sides, or a remote one holding only `Trash`, give the
    // first path.
    if (local_user.empty() && !remote_user.empty()) return BootstrapDecision::ResyncPreferPath2;
    return BootstrapDecision::ResyncPreferPath1;
}

}  // namespace bc::plugins::rclone::file_sync::root
