#pragma once

// The helpers through which every sync statement runs: each calls one
// executor operation and puts its fixed context on a failure ("failed to
// query sync SQL", "failed to execute sync SQL", "failed to set sync SQL
// local", "failed to run sync transaction"), the executor's error kept as the
// cause. Sync SQL is built from fixed templates; the only names spliced into
// it are registry names, passed through sql_identifier. Runs on the thread
// that owns the executor (the database worker).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/executor.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

using connection::DbExecutor;
using connection::Params;
using connection::Rows;
using connection::Statement;

Result<Rows> query_rows(DbExecutor& executor, std::string_view sql, const Params& params = {});
Result<void> query_cells(DbExecutor& executor, std::string_view sql, const Params& params,
                         const connection::CellReader& read);
Result<std::optional<Json>> query_one(DbExecutor& executor, std::string_view sql, const Params& params = {});
Result<bool> query_bool(DbExecutor& executor, std::string_view sql, const Params& params = {});
Result<void> exec(DbExecutor& executor, std::string_view sql, const Params& params = {});
// The statements in order, in one round trip where the executor can (inside
// a transaction, once each is prepared); the first failure, as exec's.
Result<void> exec_together(DbExecutor& executor, std::span<const Statement> statements);
Result<void> set_local(DbExecutor& executor, std::string_view name, std::string_view value);

// `name` when it is a non-empty run of [a-z0-9_], else "unsafe SQL
// identifier {}".
Result<std::string_view> sql_identifier(std::string_view name);

// The code of the failure below, for the ticks that abort on it.
inline constexpr std::string_view sync_user_changed_code = "sync user changed";

// Succeeds only when app_state's last_authenticated_user_id is `user_id`;
// else "sync user changed before apply", coded sync_user_changed_code (a
// sign-out or another user's data arrived between the HTTP request and its
// apply).
Result<void> ensure_sync_user_current(DbExecutor& executor, std::string_view user_id);

// Runs `body(transaction)` in one transaction of `connection` (rolled back
// when it fails); a failure gets "failed to run sync transaction".
template <class F>
auto with_transaction(connection::EmbeddedDbConnection& connection, F&& body)
    -> std::invoke_result_t<F&, connection::EmbeddedDbTransaction&> {
    return connection.transaction(std::forward<F>(body)).context("failed to run sync transaction");
}

}  // namespace bc::plugins::db::sync
