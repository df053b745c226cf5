/*
 * Reads the sort preferences visible to the current owner and serves them on the database worker.
 * One statement does all the filtering; the rows are then decoded in order, and a failed query or
 * row ends the read with its own context. The installed handler runs this read on the worker's
 * connection.
 */
#include "plugins/db/queries/file_browser/sort_preferences.hpp"

#include <string_view>
#include <utility>

namespace bc::plugins::db::queries::file_browser {

namespace {

// The LEFT JOIN keeps preferences without a context. IS NOT DISTINCT FROM matches ownerless
// contexts while app_state names no user; with = the comparison would be NULL and they would
// vanish.
constexpr std::string_view file_browser_sort_preferences_sql =
    "SELECT preference.folder_key AS \"folderKey\", preference.sort_column AS column, preference.sort_direction "
    "AS direction FROM file_browser_sort_preference AS preference LEFT JOIN context ON context.id = "
    "preference.context_id WHERE preference.context_id IS NULL OR ( context.deleted = false AND context.user_id "
    "IS NOT DISTINCT FROM ( SELECT last_authenticated_user_id FROM app_state WHERE id = 1 ) )";

}  // namespace

Result<std::vector<FileBrowserSortPreference>> file_browser_sort_preferences(connection::DbExecutor& executor) {
    const connection::Rows rows = BC_TRY(executor.query_rows(file_browser_sort_preferences_sql)
                                             .context("failed to query file browser sort preferences"));
    std::vector<FileBrowserSortPreference> out;
    out.reserve(rows.size());
    for (const Json& row : rows) {
        out.push_back(BC_TRY(
            json::read<FileBrowserSortPreference>(row).context("failed to decode file browser sort preference")));
    }
    return out;
}

void install_file_browser_handlers(worker::DbWorkerHandlers& handlers, const platform::shell::AppHandle&) {
    handlers.set<worker::FileBrowserSortPreferences>(
        [](worker::DbWorkerContext& context,
           worker::FileBrowserSortPreferences&) -> Result<std::vector<FileBrowserSortPreference>> {
            return file_browser_sort_preferences(context.connection);
        });
}

}  // namespace bc::plugins::db::queries::file_browser
