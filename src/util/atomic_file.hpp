#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "util/failure.hpp"

namespace bc {

// Writes `bytes` to `target` so that readers see either the old file or the
// complete new one: a temporary ".brindlecourt-tmp-..." file in the target's
// folder is written, flushed and fsynced, renamed over the target, and the
// folder is fsynced. On any failure the temporary file is removed and the
// target is left as it was. `mode` is the new file's permission bits
// (before umask).
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// Removes what writes killed midway left in `folder`: regular files named
// `prefix`... (".brindlecourt-tmp-" by default) whose writer has exited, as
// the process id in write_file_atomic's names tells, or that are older than
// any write takes (60 s). At most 1024 entries are looked at; links are never
// followed. Call it where a store is opened, before its first write.
void sweep_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix = ".brindlecourt-tmp-");

// The steps of such a write, for writers with their own names and texts.
// Every byte of `bytes` to `fd`, again after EINTR; a failure is its errno.
std::expected<void, int> write_all_bytes(int fd, std::string_view bytes);
// Puts a folder's entries (a rename into it) on disk; a failure is its errno.
std::expected<void, int> sync_folder_entries(const std::filesystem::path& folder);

}  // namespace bc
