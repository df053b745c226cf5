#pragma once

// The marks that keep local data through a remote delete so that the outbox
// sends it again as new rows: new, not sent, every client column modified.
// Marks are written with electric.bypass_triggers on by the caller. Runs on
// the database worker's thread, inside the shape apply's transaction.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/sync/db.hpp"
#include "plugins/sync/tables.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::sync {

// The ids marked: the row when it is alive and the user's, else none.
Result<std::vector<std::string>> mark_single_row_for_restore(DbExecutor& executor, std::string_view user_id,
                                                             const SyncTable& table, std::string_view row_id);
// The live rows of `table` in the user's live context (splits only with
// both their apps alive there).
Result<std::vector<std::string>> mark_context_children_for_restore(DbExecutor& executor, std::string_view user_id,
                                                                   std::string_view context_id, const SyncTable& table);
// "ARRAY['a', 'b']::TEXT[]", each name an SQL string literal.
std::string modified_columns_sql(const std::vector<std::string_view>& columns);

}  // namespace bc::plugins::db::sync
