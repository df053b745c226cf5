#pragma once

// Removal of old log files from the logs folder, once per run.
//
// Candidates are regular files (symbolic links are never followed nor
// deleted) whose names begin with "brindlecourt_logs_", "cef_logs_" or
// "relaunch_". The 10 newest by modification time are always kept; of the
// rest, those modified more than 14 days (1,209,600 s) before now are
// deleted; a modification time in the future keeps a file. Touches nothing
// outside the folder; may run while this run's log file is written.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "util/failure.hpp"

namespace bc::logging {

inline constexpr std::size_t purge_keep_newest = 10;
inline constexpr std::chrono::seconds purge_max_age{1'209'600};

// Purges the logs folder; the number of files deleted, or the failure of
// finding or listing the folder. A failed deletion is logged (warn) and
// passed over.
Result<std::size_t> purge_old_logs_blocking();
// The same for `folder` with `now` as the current time. Fails with
// "\"<folder>\": <system error>" when the folder cannot be listed.
Result<std::size_t> purge_old_logs_blocking(const std::filesystem::path& folder,
                                            std::chrono::system_clock::time_point now);

// Runs purge_old_logs_blocking once on a new detached thread and returns at
// once; the thread logs the outcome. Fails with "failed to spawn thread" when
// the system refuses the thread.
Result<void> purge_old_logs();

}  // namespace bc::logging
