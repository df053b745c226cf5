#pragma once

// Names of the entries that copy and move jobs create beside a destination.
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace bc::plugins::files::temporary {

// ".brindlecourt-copy-{id}.partial"
std::string copy_staging_name(std::string_view job_id);
// ".brindlecourt-copy-{id}.backup"
std::string copy_backup_name(std::string_view job_id);
// ".brindlecourt-move-{id}.backup"
std::string move_backup_name(std::string_view id);

// `folder` joined with a single name.
std::string join_path(std::string_view folder, std::string_view name);

// The folder joined with ".brindlecourt-move-{id}.backup".
std::string move_backup_path(std::string_view folder, std::string_view id);

}  // namespace bc::plugins::files::temporary
