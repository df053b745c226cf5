#pragma once

// CONTEXT.md in a context's folder: "last_sync: <cut-off>", an empty line,
// the overview. Its first line is the summary tool's whole sync state.
//
// Blocking file calls, any thread; the summary lock keeps two writers apart.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/data_root/paths.hpp"
#include "util/rfc3339.hpp"

namespace bc::plugins::agent::tools::sync_context_summary {

template <class T>
using SummaryResult = std::expected<T, std::string>;

inline constexpr std::string_view marker_prefix = "last_sync: ";
inline constexpr std::string_view summary_file_name = "CONTEXT.md";
inline constexpr std::string_view temporary_prefix = ".brindlecourt-tmp-";
// A larger CONTEXT.md is no summary of ours; it is neither read nor replaced.
inline constexpr std::uintmax_t max_summary_bytes = 16u * 1024 * 1024;
// Temporaries older than this are a crashed write's leftovers.
inline constexpr std::chrono::seconds stale_temporary_age{60};

struct ExistingSummary {
    std::string overview;
    util::rfc3339::Instant marker;
};

// The context's folder (made with its parents, 0700) joined with CONTEXT.md.
// "Failed to resolve app data directory: {}", "Failed to create active
// context directory {}: {}".
SummaryResult<std::filesystem::path> summary_path(std::string_view context_id);
SummaryResult<std::filesystem::path> summary_path(const browser::paths::PathsQuery& query, std::string_view context_id);

// None when nothing is at the path or its first line is no valid marker;
// "Failed to read {}: {}" when something is there but cannot be read
// (a folder, no permission, more than max_summary_bytes).
SummaryResult<std::optional<ExistingSummary>> read_existing_summary(const std::filesystem::path& path);

// Replaces the file in one rename of a complete, synced temporary (0600),
// then syncs the folder; a failed write removes its temporary and leaves the
// old file. Stale temporaries of the folder go first.
SummaryResult<void> write_summary(const std::filesystem::path& path, std::string_view last_sync,
                                  std::string_view overview);

// Whether a folder entry's name is one of write_summary's temporaries.
bool is_temporary_name(std::string_view name);

namespace testing {
// Runs in write_summary after the temporary is synced and closed and before
// the rename, so a test can stop the writer at its most fragile moment.
using BeforeRename = void (*)(const std::filesystem::path& temporary);
void set_before_rename(BeforeRename hook);
}  // namespace testing

}  // namespace bc::plugins::agent::tools::sync_context_summary
