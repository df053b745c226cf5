#pragma once

// The database thread's side of the two search requests (GlobalSearch,
// LastSearchHistoryEntries) and the callers' side that sends them.
//
// The handlers run on the database thread after it has opened the database;
// the request functions block the calling task until the reply comes (with
// the queue's warning after 120 s).

#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/worker.hpp"

namespace bc::plugins::db::queries::search {

// Installs both handlers; `app` is not needed by them today.
void install_search_handlers(worker::DbWorkerHandlers& handlers, const platform::shell::AppHandle& app);

// Label "global search query"; the input goes over unchanged (it is
// checked on the database thread).
Result<types::search::DbGlobalSearchOutput> request_global_search(worker::DbWorkerSender& sender,
                                                                  types::search::DbGlobalSearchInput input);

// Label "last search history entries query"; the id is not checked here.
Result<std::vector<search_history::SearchHistoryEntry>> request_last_search_history_entries(
    worker::DbWorkerSender& sender, std::string context_id);

}  // namespace bc::plugins::db::queries::search
