#include <string>

#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/file_browser.hpp"

namespace bc::plugins::db::mutations::file_browser {

namespace {

namespace mt = types::mutation;

constexpr std::string_view file_browser_sort_upsert_sql =
    "INSERT INTO file_browser_sort_preference ( folder_key, context_id, sort_column, sort_direction ) "
    "VALUES ($1, $2::uuid, $3::file_browser_sort_column, $4::file_browser_sort_direction) "
    "ON CONFLICT (folder_key) DO UPDATE SET context_id = excluded.context_id, sort_column = excluded.sort_column, "
    "sort_direction = excluded.sort_direction";

constexpr std::string_view file_browser_sort_delete_sql =
    "DELETE FROM file_browser_sort_preference WHERE folder_key = $1";

// The key, and for a context key its context's visibility.
Result<SortFolderKey> file_browser_checked_folder_key(DbExecutor& executor, std::string_view key) {
    SortFolderKey folder = BC_TRY(validate_sort_folder_key(key));
    if (folder.context_id) BC_TRY(require_visible_context(executor, *folder.context_id));
    return folder;
}

}  // namespace

Result<void> upsert_sort_preference(DbExecutor& executor, const mt::FileBrowserSortPreferenceUpsertArgs& args) {
    const SortFolderKey folder = BC_TRY(file_browser_checked_folder_key(executor, args.folder_key));
    return common::execute_sql(executor, file_browser_sort_upsert_sql,
                               {Json(folder.key), folder.context_id ? Json(*folder.context_id) : Json(nullptr),
                                Json(std::string(json::enum_name(args.column))),
                                Json(std::string(json::enum_name(args.direction)))});
}

Result<void> remove_sort_preference(DbExecutor& executor, const mt::FileBrowserSortPreferenceRemoveArgs& args) {
    const SortFolderKey folder = BC_TRY(file_browser_checked_folder_key(executor, args.folder_key));
    return common::execute_sql(executor, file_browser_sort_delete_sql, {Json(folder.key)});
}

}  // namespace bc::plugins::db::mutations::file_browser
