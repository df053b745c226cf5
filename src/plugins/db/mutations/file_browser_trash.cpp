/*
 * Keeps the database record of a file on its way into the trash: an entry starts as 'moving',
 * becomes 'trashed', can be renamed in either state, and is deleted only in the state the caller
 * expects. Every mutation first runs the same prologue on the ids and the context. Mark, rename
 * and remove then run one conditional statement whose returned row shows whether it took effect.
 * When mark or remove gets no row, a second read of the state tells finished work from a real
 * failure.
 */
#include <string>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/file_browser.hpp"

namespace bc::plugins::db::mutations::file_browser {

namespace {

namespace mt = types::mutation;

// The state is written as a constant, so an entry begun here cannot start as trashed. A used id,
// or a name the context already holds, fails in the statement itself.
constexpr std::string_view file_browser_trash_insert_sql =
    "INSERT INTO file_browser_trash_entry ( id, context_id, trash_name, original_relative_path, state ) "
    "VALUES ($1::uuid, $2::uuid, $3, $4, 'moving')";

// The state condition makes a second mark match nothing, so the caller has to read the state to
// tell that from a missing entry.
constexpr std::string_view file_browser_trash_mark_sql =
    "UPDATE file_browser_trash_entry SET state = 'trashed' WHERE id = $1::uuid AND context_id = $2::uuid "
    "AND state = 'moving' RETURNING state::text";

// Matches the expected name and the new one, so a repeated rename succeeds
// without a change.
constexpr std::string_view file_browser_trash_rename_sql =
    "UPDATE file_browser_trash_entry SET trash_name = $4 WHERE id = $1::uuid AND context_id = $2::uuid "
    "AND trash_name IN ($3, $4) RETURNING id::text";

// The expected state is part of the condition, so a caller with an outdated view cannot delete an
// entry that has changed state since.
constexpr std::string_view file_browser_trash_remove_sql =
    "DELETE FROM file_browser_trash_entry WHERE id = $1::uuid AND context_id = $2::uuid "
    "AND state = $3::file_browser_trash_state RETURNING state::text";

constexpr std::string_view file_browser_trash_state_sql =
    "SELECT state::text FROM file_browser_trash_entry WHERE id = $1::uuid AND context_id = $2::uuid";

// Empty ids are refused before any query, so they are reported by argument name and not as a
// failed uuid cast.
Result<void> file_browser_trash_prologue(DbExecutor& executor, std::string_view id, std::string_view context_id) {
    BC_TRY(args::require_non_empty("id", id));
    BC_TRY(args::require_non_empty("contextId", context_id));
    return require_visible_context(executor, context_id);
}

// No matching row is an empty optional, not a failure; the context text is added only when the
// query itself fails.
Result<std::optional<std::string>> file_browser_trash_string(DbExecutor& executor, std::string_view sql,
                                                             const connection::Params& params) {
    return executor.query_optional_string(sql, params).context(std::string(common::string_value_context));
}

}  // namespace

// The context id is part of the lookup, so an entry of another context reads as missing.
Result<std::optional<std::string>> trash_entry_state(DbExecutor& executor, std::string_view id,
                                                     std::string_view context_id) {
    return file_browser_trash_string(executor, file_browser_trash_state_sql, {Json(id), Json(context_id)});
}

Result<void> begin_trash_move(DbExecutor& executor, const mt::FileBrowserTrashBeginMoveArgs& args) {
    BC_TRY(file_browser_trash_prologue(executor, args.id, args.context_id));
    BC_TRY(validate_trash_name(args.trash_name, "trashName"));
    BC_TRY(validate_portable_relative_path(args.original_relative_path, "originalRelativePath", false));
    return common::execute_sql(executor, file_browser_trash_insert_sql,
                               {Json(args.id), Json(args.context_id), Json(args.trash_name),
                                Json(args.original_relative_path)});
}

Result<void> mark_trash_entry_trashed(DbExecutor& executor, const mt::FileBrowserEntityMutationArgs& args) {
    BC_TRY(file_browser_trash_prologue(executor, args.id, args.context_id));
    const auto marked = BC_TRY(
        file_browser_trash_string(executor, file_browser_trash_mark_sql, {Json(args.id), Json(args.context_id)}));
    // An empty optional never equals the text, so an entry that was not moving goes on to the
    // state read.
    if (marked == "trashed") return {};
    const auto state = BC_TRY(trash_entry_state(executor, args.id, args.context_id));
    if (!state) return fail("fileBrowser trash entry {} is missing", args.id);
    if (*state == "trashed") return {};
    // The conditional update above took every entry that was moving.
    return fail("internal error: entered unreachable code: fileBrowser trash entry {} stayed {} after being marked",
                args.id, *state);
}

Result<void> rename_trash_entry(DbExecutor& executor, const mt::FileBrowserTrashRenameArgs& args) {
    BC_TRY(file_browser_trash_prologue(executor, args.id, args.context_id));
    BC_TRY(validate_trash_name(args.expected_trash_name, "expectedTrashName"));
    BC_TRY(validate_trash_name(args.trash_name, "trashName"));
    const auto renamed = BC_TRY(file_browser_trash_string(executor, file_browser_trash_rename_sql,
                                                          {Json(args.id), Json(args.context_id),
                                                           Json(args.expected_trash_name), Json(args.trash_name)}));
    if (renamed) return {};
    // A missing entry, one of another context and one with a third name all end here, because no
    // state is read to tell them apart.
    return fail("fileBrowser trash entry {} no longer matches expected name {}", args.id, args.expected_trash_name);
}

Result<void> remove_trash_entry(DbExecutor& executor, const mt::FileBrowserTrashRemoveArgs& args) {
    BC_TRY(file_browser_trash_prologue(executor, args.id, args.context_id));
    const std::string expected(json::enum_name(args.expected_state));
    const auto removed = BC_TRY(file_browser_trash_string(executor, file_browser_trash_remove_sql,
                                                          {Json(args.id), Json(args.context_id), Json(expected)}));
    if (removed == expected) return {};
    const auto state = BC_TRY(trash_entry_state(executor, args.id, args.context_id));
    // An entry that is gone is removed already.
    if (!state) return {};
    if (*state == expected) {
        // The conditional delete above took every entry in that state.
        return fail("internal error: entered unreachable code: fileBrowser trash entry {} kept state {}", args.id,
                    *state);
    }
    // Example: the entry is trashed and "moving" is expected. The delete returns nothing, the read
    // gives "trashed", and the message names both states.
    return fail("fileBrowser trash entry {} has state {}, expected {}", args.id, *state, expected);
}

}  // namespace bc::plugins::db::mutations::file_browser
