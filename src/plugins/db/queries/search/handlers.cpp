/*
 * Ties the two search requests to the functions that answer them and gives callers the functions
 * that send them. A request function moves its argument into a request and passes it to
 * request_kind; the handler set for that request type then runs with the worker's connection, and
 * its Result becomes the caller's.
 */
#include "plugins/db/queries/search/handlers.hpp"

#include <utility>

#include "plugins/db/queries/search/run.hpp"
#include "plugins/db/queries/search/search_history.hpp"

namespace bc::plugins::db::queries::search {

void install_search_handlers(worker::DbWorkerHandlers& handlers, const platform::shell::AppHandle&) {
    // Neither handler captures anything, so both may outlive this call; the connection arrives
    // with the worker's context on each request.
    handlers.set<worker::GlobalSearch>([](worker::DbWorkerContext& context, worker::GlobalSearch& request) {
        return global_search(context.connection, request.input);
    });
    handlers.set<worker::LastSearchHistoryEntries>(
        [](worker::DbWorkerContext& context, worker::LastSearchHistoryEntries& request) {
            return search_history::last_search_history_entries(context.connection, request.context_id);
        });
}

Result<types::search::DbGlobalSearchOutput> request_global_search(worker::DbWorkerSender& sender,
                                                                  types::search::DbGlobalSearchInput input) {
    return worker::request_kind(sender, worker::GlobalSearch{.input = std::move(input), .reply = {}});
}

Result<std::vector<search_history::SearchHistoryEntry>> request_last_search_history_entries(
    worker::DbWorkerSender& sender, std::string context_id) {
    return worker::request_kind(sender,
                                worker::LastSearchHistoryEntries{.context_id = std::move(context_id), .reply = {}});
}

}  // namespace bc::plugins::db::queries::search
