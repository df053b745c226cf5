/*
 * Passes sync's statements to the executor and labels whatever fails, leaving successful results
 * as they are. Nothing here opens a transaction, so the statements run in whatever the caller has
 * open on that executor.
 */
#include "plugins/sync/db.hpp"

#include <algorithm>

#include "util/failure.hpp"

namespace bc::plugins::db::sync {

namespace {
constexpr std::string_view sync_query_context = "failed to query sync SQL";
}  // namespace

Result<Rows> query_rows(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.query_rows(sql, params).context(std::string(sync_query_context));
}

Result<void> query_cells(DbExecutor& executor, std::string_view sql, const Params& params,
                         const connection::CellReader& read) {
    return executor.query_cells(sql, params, read).context(std::string(sync_query_context));
}

Result<std::optional<Json>> query_one(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.query_one(sql, params).context(std::string(sync_query_context));
}

Result<bool> query_bool(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.query_bool(sql, params).context(std::string(sync_query_context));
}

Result<void> exec(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.execute_statement(sql, params).context("failed to execute sync SQL");
}

Result<void> exec_together(DbExecutor& executor, std::span<const Statement> statements) {
    // Outcomes are checked in statement order and the first failure is returned; rows of the
    // successful ones are dropped.
    for (auto& outcome : executor.query_rows_together(statements)) {
        if (!outcome) return std::unexpected(std::move(outcome).error().context("failed to execute sync SQL"));
    }
    return {};
}

Result<void> set_local(DbExecutor& executor, std::string_view name, std::string_view value) {
    return executor.set_local(name, value).context("failed to set sync SQL local");
}

Result<void> ensure_sync_user_current(DbExecutor& executor, std::string_view user_id) {
    auto current = BC_TRY(
        executor.query_optional_string("SELECT last_authenticated_user_id::text AS user_id FROM app_state WHERE id = 1")
            .context(std::string(sync_query_context)));
    // A missing row or a null id, as after a sign-out, fails just like a different user. The
    // comparison is by text, so the same id in upper case would count as another user.
    if (!current || *current != user_id) {
        return fail(Failure("sync user changed before apply").with_code(std::string(sync_user_changed_code)));
    }
    return {};
}

Result<std::string_view> sql_identifier(std::string_view name) {
    // all_of is true for an empty range, hence the separate test for an empty name. "canvas_split"
    // passes, while "Canvas" and "a.b" fail on the capital and the dot. The result views the
    // caller's own characters.
    const bool safe = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!safe) return fail("unsafe SQL identifier {}", name);
    return name;
}

}  // namespace bc::plugins::db::sync
