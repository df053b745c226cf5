#pragma once

// The intent journal of copy and move jobs: one small file per job in
// "<data root>/file-jobs", written atomically before the job creates its
// first entry and again at each phase, so that a start after a crash can
// finish or roll back what the job left beside its destination. Paths are
// kept as their bytes (hex), entries as (device, inode), so recovery never
// trusts a name alone.
//
// Blocking; any thread. The folder is configured once at start-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::plugins::files::copy_job::journal {

struct EntryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const EntryId&, const EntryId&) = default;
};

enum class JobKind : std::uint8_t { Copy, Move };

// In the order a job goes through them.
enum class Phase : std::uint8_t {
    Started,    // nothing published; the staging tree may be partial
    Staged,     // the staging tree is complete and flushed (copy)
    Replacing,  // the destination is about to be moved aside or exchanged
    Published,  // the new entry is under the destination name
};

struct JobJournal {
    JobKind kind = JobKind::Copy;
    std::string job_id;
    Phase phase = Phase::Started;
    std::string source;
    std::string destination;
    // The copy's staging path (empty for a move).
    std::string staging;
    std::string backup;
    std::optional<EntryId> staging_id;
    // The entry that was at the destination before (when one is replaced).
    std::optional<EntryId> destination_id;
    // The moved entry (move only).
    std::optional<EntryId> source_id;
};

// Where journals live; unset until configure(). A process that never
// configures it (tools, other libraries' tests) runs jobs without one.
void configure(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> folder();

std::string encode(const JobJournal& journal);
Result<JobJournal> decode(std::string_view text);

// Writes the journal of a job (atomically, flushed); no-op without a
// folder. Fails with "failed to write copy journal {path}: {cause}".
Result<void> write(const JobJournal& journal);
// Removes a job's journal (best effort: a left-over journal only makes the
// next start check entries that are already fine).
void remove(std::string_view job_id);

// Finishes or rolls back every job whose journal is in `folder`. Each
// action is logged as a warning with its paths; a failed action is logged as
// an error and keeps its journal for the next start.
void recover_all(const std::filesystem::path& folder);

// At start-up: configures `folder` and runs recover_all on the blocking pool;
// copy and move work waits for it (the recovery gate).
void start_recovery(std::filesystem::path folder);

}  // namespace bc::plugins::files::copy_job::journal
