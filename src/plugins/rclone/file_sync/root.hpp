#pragma once

// What a sync root keeps on the local disk: its identity and locations, the
// state record that proves its bootstrap (root.json), the filter file and the
// protocol that changes it, the access marker, the checks on the bisync work
// folder, and the rules that decide whether a never-synced root may be
// bootstrapped by itself.
//
// Every small file is replaced through a temporary file, a data flush, a
// rename and a flush of its folder, so a crash leaves the old or the new
// content; files that never change once written are published with an
// exclusive rename, so racing first writers end with one file or a clear
// error. State files are read at most 64 KiB.
//
// Threads: no state, no lock; blocking file-system calls on the caller's
// thread (one cycle works on a root at a time).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/rclone/file_sync/listing.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::file_sync::root {

inline constexpr std::string_view remote_contexts_prefix = "brindlecourt/v1/contexts/";
inline constexpr std::string_view access_marker_path = ".brindlecourt-sync/RCLONE_TEST";
inline constexpr std::string_view access_marker_content = "brindlecourt-rclone-access-v1\n";
inline constexpr std::size_t max_state_file_bytes = 64 * 1024;

// Ids in their lower-case hyphenated form.
struct SyncRootIdentity {
    std::string owner_user_id;
    std::string library_id;
    std::string library_name;
    std::string context_id;
    std::string remote_root;

    // "rclone sync root UUID is invalid", "rclone sync library name is
    // invalid".
    static Result<SyncRootIdentity> context(std::string_view user_id, std::string_view library_id,
                                            std::string_view library_name, std::string_view context_id);
    std::filesystem::path local_root(const std::filesystem::path& base) const;
    // B/rclone/sync/v1/U/L/context-C
    std::filesystem::path state_dir(const std::filesystem::path& base) const;
};

Result<std::string> validate_library_name(std::string_view name);
Result<std::string> path_string(const std::filesystem::path& path);
std::string_view access_marker_directory();
std::string_view context_filters();

struct PersistedSyncRoot {
    std::uint8_t schema_version = 1;
    std::string kind = "context";
    std::string owner_user_id;
    std::string library_id;
    std::string library_name;
    std::string root_key;
    std::string remote_root;
    std::string compare = "size";
    bool bootstrapped = true;
    friend bool operator==(const PersistedSyncRoot&, const PersistedSyncRoot&) = default;
};

PersistedSyncRoot expected_record(const SyncRootIdentity& identity);
// Compact, keys in the record's order.
std::string encode_record(const PersistedSyncRoot& record);
// The reading rules: nine keys, none unknown or repeated; the array of the
// nine values in order is accepted too.
Result<PersistedSyncRoot> decode_record(std::string_view bytes);

// True when the stored record needs a rewrite (it carried `filterRevision`).
Result<bool> validate_state(std::string_view bytes, const PersistedSyncRoot& expected);

// Errors are the I/O error as is.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);
// Publishes `bytes` once; another content is `mismatch` exactly.
Result<void> validate_or_write_once(const std::filesystem::path& path, std::string_view bytes,
                                    std::string_view mismatch);

enum class Phase : std::uint8_t { New = 0, Ready = 1, FilterTransition = 2 };

struct PreparedSyncRoot {
    std::filesystem::path local_root;
    std::string remote_root;
    std::filesystem::path filter_file;
    std::filesystem::path work_dir;
    std::filesystem::path pending_filter_file;
    std::filesystem::path state_file;
    PersistedSyncRoot persisted;
    Phase phase = Phase::New;

    Result<void> commit_bootstrap();
    Result<void> begin_filter_resync(std::string_view filters);
    Result<void> commit_filter_resync();
    Result<void> clear_filter_resync_errors();
};

Result<PreparedSyncRoot> prepare_sync_root(const std::filesystem::path& base, const SyncRootIdentity& identity);

// Read only; an unreadable folder has no entries.
bool workdir_has_error_listing(const std::filesystem::path& work_dir);
bool normal_run_is_allowed(const std::filesystem::path& work_dir, const std::filesystem::path& filter_file);
bool workdir_is_healthy(const std::filesystem::path& work_dir, const std::filesystem::path& filter_file);

enum class BootstrapDecision : std::uint8_t {
    SameFileOnBothSides = 0,
    FileDirectoryConflict = 1,
    NameCollision = 2,
    InvalidPath = 3,
    ResyncPreferPath1 = 4,
    ResyncPreferPath2 = 5,
};

// A name with U+FFFD is invalid too: the daemon reports names that are not
// UTF-8 with replacement characters, and those names do not exist.
bool valid_relative_path(std::string_view path);
// NFC, U+0130 to "i", then full lower-casing.
std::string collision_key(std::string_view path);
std::vector<ListEntry> user_entries(const std::vector<ListEntry>& entries);
BootstrapDecision bootstrap_decision(const std::vector<ListEntry>& local, const std::vector<ListEntry>& remote);

}  // namespace bc::plugins::rclone::file_sync::root
