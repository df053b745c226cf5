/*
 * Moves sync's database work from the calling thread to the database thread. Each request wraps
 * one function in a lambda, sends it under a fixed label and returns that function's result or
 * error. Inputs are taken by value and moved into the lambda, so the work never depends on the
 * caller's variables. The connection is not captured: it comes from the worker's context when the
 * lambda runs.
 */
#include "plugins/sync/db_thread.hpp"

#include <cstdint>

#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/read_frame.hpp"

namespace bc::plugins::db::sync {

Result<std::vector<std::vector<PreparedShapeRead>>> request_prepare_read_groups(worker::DbWorkerSender& sender,
                                                                                std::string user_id) {
    return worker::run_on_database_thread<std::vector<std::vector<PreparedShapeRead>>>(
        sender, read_preparation_name, [user_id = std::move(user_id)](worker::DbWorkerContext& context) {
            return prepare_read_groups(context.connection, user_id);
        });
}

Result<AppliedShapeResponse> request_apply_shape_response(worker::DbWorkerSender& sender,
                                                          platform::shell::AppHandle app, ApplyShapeResponseInput input,
                                                          worker::WriteEffects effects) {
    // The lambda is not mutable, so app, input and effects are const inside it, and the frame
    // function cannot move out of them.
    return worker::run_on_database_thread<AppliedShapeResponse>(
        sender, shape_apply_name,
        [app = std::move(app), input = std::move(input),
         effects = std::move(effects)](worker::DbWorkerContext& context) {
            return apply_sync_shape_response_frame(app, context.connection, input, effects);
        });
}

// A successful update has nothing to report, so the answer is a monostate and only the error side
// carries information.
Result<std::monostate> request_mark_shape_state(worker::DbWorkerSender& sender, MarkShapeStateInput input) {
    return worker::run_on_database_thread<std::monostate>(
        sender, shape_state_update_name, [input = std::move(input)](worker::DbWorkerContext& context) {
            return mark_sync_shape_state_frame(context.connection, input);
        });
}

Result<PreparedSyncWriteResult> request_prepare_write(worker::DbWorkerSender& sender, std::string user_id,
                                                      std::int64_t batch_limit) {
    return worker::run_on_database_thread<PreparedSyncWriteResult>(
        sender, write_preparation_name, [user_id = std::move(user_id), batch_limit](worker::DbWorkerContext& context) {
            // Of the requests here, only this one and the one applying the write response pass
            // sync_crash_hook on; the read requests run without it.
            return prepare_sync_write_batch(context.connection, user_id, batch_limit, sync_crash_hook);
        });
}

Result<SyncWriteCounts> request_apply_write_response(worker::DbWorkerSender& sender, ApplyWriteResponseInput input) {
    return worker::run_on_database_thread<SyncWriteCounts>(
        sender, write_response_apply_name, [input = std::move(input)](worker::DbWorkerContext& context) {
            return apply_sync_write_response(context.connection, input, sync_crash_hook);
        });
}

namespace {

// A batch's failure recorded by `mark` on the database thread.
Result<std::monostate> db_thread_mark_write(worker::DbWorkerSender& sender, std::string_view name,
                                            MarkWriteFailureInput input,
                                            Result<void> (*mark)(connection::EmbeddedDbConnection&,
                                                                 const MarkWriteFailureInput&)) {
    // The return type is spelled out because the body returns either an error, through BC_TRY, or
    // a monostate, and one type could not be deduced from the two.
    return worker::run_on_database_thread<std::monostate>(
        sender, name, [input = std::move(input), mark](worker::DbWorkerContext& context) -> Result<std::monostate> {
            BC_TRY(mark(context.connection, input));
            return std::monostate{};
        });
}

}  // namespace

// Differs from the terminal request only in its label and in the function that records the
// failure.
Result<std::monostate> request_mark_write_retryable(worker::DbWorkerSender& sender, MarkWriteFailureInput input) {
    return db_thread_mark_write(sender, retryable_write_update_name, std::move(input), &mark_write_retryable);
}

Result<std::monostate> request_mark_write_terminal(worker::DbWorkerSender& sender, MarkWriteFailureInput input) {
    return db_thread_mark_write(sender, terminal_write_update_name, std::move(input), &mark_write_terminal);
}

Result<Json> request_blocked_mutations_status(worker::DbWorkerSender& sender) {
    return worker::run_on_database_thread<Json>(sender, blocked_mutations_query_name,
                                                [](worker::DbWorkerContext& context) {
                                                    return blocked_mutations_status(context.connection);
                                                });
}

// Split from the request above so that code already on the database thread can call it directly
// with its connection.
Result<Json> blocked_mutations_status(connection::EmbeddedDbConnection& connection) {
    // With nobody signed in, last_authenticated_user_id is null, the comparison matches no
    // mutation, and the aggregate still gives one row of zeros. Two rejected mutations and one
    // failed_terminal give 2 and 1.
    auto row = connection.query_one(
        "SELECT count(*) FILTER (WHERE mutation.status = 'rejected')::int8 AS rejected, "
        "count(*) FILTER (WHERE mutation.status = 'failed_terminal')::int8 AS failed_terminal "
        "FROM sync_outbox_mutation mutation JOIN app_state ON app_state.id = 1 "
        "WHERE mutation.user_id = app_state.last_authenticated_user_id "
        "AND mutation.status IN ('rejected', 'failed_terminal')");
    if (!row) return std::unexpected(std::move(row).error().context("failed to query sync blocked mutation status"));
    // A missing row, a missing column or a value that is not an integer reads as 0, so only a
    // failed query becomes an error.
    auto count = [&](const char* name) -> std::int64_t {
        if (!*row || !(*row)->is_object()) return 0;
        auto it = (*row)->find(name);
        if (it == (*row)->end() || !it->is_number_integer()) return 0;
        return it->get<std::int64_t>();
    };
    // The column failed_terminal becomes the key failedTerminal here; the lookup name must match
    // the SQL alias, the key what the front end reads.
    return Json{{"rejected", count("rejected")}, {"failedTerminal", count("failed_terminal")}};
}

}  // namespace bc::plugins::db::sync
