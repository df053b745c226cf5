#pragma once

// The read side of the file browser's sort preferences, and the database
// thread's handler of the request kind FileBrowserSortPreferences.
//
// Runs on the database thread, on the connection itself (outside any
// transaction); only reads.

#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/file_browser/sort_preference_record.hpp"
#include "plugins/db/worker/worker.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::queries::file_browser {

// Every "os:" preference and those of the contexts that are not deleted and
// belong to the current owner, in the engine's order. Failure contexts:
// "failed to query file browser sort preferences", and "failed to decode file
// browser sort preference" for the first row that does not read (then no
// list at all).
Result<std::vector<FileBrowserSortPreference>> file_browser_sort_preferences(connection::DbExecutor& executor);

// Installs the handler of FileBrowserSortPreferences.
void install_file_browser_handlers(worker::DbWorkerHandlers& handlers, const platform::shell::AppHandle& app);

}  // namespace bc::plugins::db::queries::file_browser
