#pragma once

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
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               unsigned mode = 0644);

}  // namespace bc
