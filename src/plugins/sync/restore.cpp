/*
 * Builds and runs the UPDATEs that flag local rows as new and unsent, and returns the ids of the
 * rows changed. One function takes a single row, the other the rows of a context. Ownership and
 * the deleted flag are tested in the UPDATE itself, so a row that fails either is left alone and
 * is missing from the result, without an error.
 */
#include "plugins/sync/restore.hpp"

#include <fmt/format.h>

#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"

namespace bc::plugins::db::sync {

std::string modified_columns_sql(const std::vector<std::string_view>& columns) {
    std::string list;
    for (const auto column : columns) {
        if (!list.empty()) list += ", ";
        list += '\'';
        for (const char c : column) {
            // Doubles a quote inside a name, so a'b becomes 'a''b'.
            if (c == '\'') list += '\'';
            list += c;
        }
        list += '\'';
    }
    // The cast also keeps an empty list valid: PostgreSQL cannot tell the type of a bare ARRAY[].
    return fmt::format("ARRAY[{}]::TEXT[]", list);
}

Result<std::vector<std::string>> mark_single_row_for_restore(DbExecutor& executor, std::string_view user_id,
                                                             const SyncTable& table, std::string_view row_id) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    // The 2 passed to owner_condition is the number of the user id's parameter and must match its
    // place in the list below.
    auto rows = BC_TRY(query_rows(
        executor,
        fmt::format("UPDATE {} AS target SET \"new\" = true, sent_to_server = false, modified_columns = {} "
                    "WHERE target.id = $1::uuid AND target.deleted = false AND {} RETURNING target.id::text AS id",
                    local, modified_columns_sql(table.update_columns), owner_condition(table, "target", 2)),
        {std::string(row_id), std::string(user_id)}));
    return row_ids(rows);
}

Result<std::vector<std::string>> mark_context_children_for_restore(DbExecutor& executor, std::string_view user_id,
                                                                   std::string_view context_id,
                                                                   const SyncTable& table) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    std::string extra;
    // A split refers to two apps, and one whose app is deleted or sits in another context stays
    // unmarked. The added text has no parameters, so $1 and $2 keep their meaning.
    if (table.key == "canvas_split") {
        extra =
            " AND EXISTS (SELECT 1 FROM canvas_app left_app WHERE left_app.id = target.left_app_id "
            "AND left_app.context_id = target.context_id AND left_app.deleted = false) "
            "AND EXISTS (SELECT 1 FROM canvas_app right_app WHERE right_app.id = target.right_app_id "
            "AND right_app.context_id = target.context_id AND right_app.deleted = false)";
    }
    auto rows = BC_TRY(query_rows(
        executor,
        fmt::format("UPDATE {} AS target SET \"new\" = true, sent_to_server = false, modified_columns = {} "
                    "WHERE target.context_id = $1::uuid AND target.deleted = false AND EXISTS (SELECT 1 FROM context "
                    "WHERE context.id = target.context_id AND context.user_id = $2::uuid AND context.deleted = false)"
                    "{} RETURNING target.id::text AS id",
                    local, modified_columns_sql(table.update_columns), extra),
        {std::string(context_id), std::string(user_id)}));
    return row_ids(rows);
}

}  // namespace bc::plugins::db::sync
