#pragma once

// SQL helpers that the mutation handlers share: one statement with its fixed
// context text, the owner-scope tests and the activation stamp of an app.
//
// Runs only on the database thread, inside the transaction of the current
// mutation, through the executor the handler received; keeps no state. Ids
// are not validated here: a text that is not a UUID fails at its ::uuid cast.
//
// Owner scope: the current owner is app_state.last_authenticated_user_id of
// row 1 (NULL, or no row, is the anonymous owner). A context is visible when
// it is not deleted and its user_id IS NOT DISTINCT FROM the current owner; a
// canvas row when it is not deleted and its context is visible. Callers
// report an invisible row as missing, never as forbidden.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::common {

using connection::DbExecutor;
using connection::Params;

inline constexpr std::string_view mutation_sql_context = "failed to execute embedded DB mutation SQL";
inline constexpr std::string_view existence_query_context = "failed to query embedded DB existence";
inline constexpr std::string_view string_value_context = "failed to query embedded DB string value";

// The current owner as an SQL expression, for statements that scope by it.
inline constexpr std::string_view current_owner_sql = "(SELECT last_authenticated_user_id FROM app_state WHERE id = 1)";

// The four canvas tables, as the owner-scope tests name them.
enum class CanvasTable { App, File, Note, Split };

std::string_view table_name(CanvasTable table);

// One statement through execute_statement, rows discarded; a failure is
// wrapped in "failed to execute embedded DB mutation SQL".
Result<void> execute_sql(DbExecutor& executor, std::string_view sql, const Params& params);

// Rows of one statement; same context text as execute_sql.
Result<connection::Rows> query_sql(DbExecutor& executor, std::string_view sql, const Params& params);

// Stamps the app as activated at the transaction's start; never moves the
// stamp backwards. A missing or deleted app is left alone without error.
Result<void> activate_canvas_app(DbExecutor& executor, std::string_view app_id);

// The current owner's user id; none for the anonymous owner. Failure context
// "failed to query embedded DB string value".
Result<std::optional<std::string>> current_owner(DbExecutor& executor);

// Owner-scope tests. Failure context "failed to query embedded DB existence".
Result<bool> is_context_visible_for_current_owner(DbExecutor& executor, std::string_view context_id);
// The same context test as a statement to send with others, and the reading
// of its outcome.
connection::Statement context_visible_statement(std::string_view context_id);
Result<bool> context_visible_outcome(Result<connection::Rows> rows);
Result<bool> is_canvas_app_visible_for_current_owner(DbExecutor& executor, std::string_view app_id);
Result<bool> is_canvas_file_visible_for_current_owner(DbExecutor& executor, std::string_view file_id);
Result<bool> is_canvas_note_visible_for_current_owner(DbExecutor& executor, std::string_view note_id);
Result<bool> is_canvas_split_visible_for_current_owner(DbExecutor& executor, std::string_view split_id);
Result<bool> is_canvas_row_visible_for_current_owner(DbExecutor& executor, CanvasTable table, std::string_view id);
// The app is visible and lies in exactly that context ($1 context, $2 app).
Result<bool> is_canvas_app_in_visible_context(DbExecutor& executor, std::string_view context_id,
                                              std::string_view app_id);

// Success when the context is visible. Otherwise "context {} is missing or
// unavailable" (the id as passed), or, when the test itself fails, "failed
// to check context owner scope: {}" with that failure's whole text and no
// cause.
Result<void> assert_visible_context(DbExecutor& executor, std::string_view context_id);

// A list of ids as the one parameter of "= ANY($n::uuid[])": statements take
// a list as one array, never as a placeholder per id.
Json uuid_array(const std::vector<std::string>& ids);

// Those of `ids` that name visible rows of the table, in the order given
// (duplicates kept), as the database writes them (lower case). One
// statement; failure context "failed to query embedded DB existence".
Result<std::vector<std::string>> visible_canvas_ids(DbExecutor& executor, CanvasTable table,
                                                    const std::vector<std::string>& ids);

}  // namespace bc::plugins::db::mutations::common
