/*
 * Applies one sync response to the local database in a single transaction and runs its outside
 * effects only once that transaction has committed. The body applies the rows and, while the
 * transaction is still open, reads what the effects will need into one struct. The wrapper around
 * it decides between commit and rollback. On failure the entry point records an error state for
 * the shape in a separate write, then returns the failure to its caller.
 */
#include "plugins/sync/read_frame.hpp"

#include <string>
#include <utility>

#include "plugins/db/active_context/active_context.hpp"
#include "plugins/db/live/live_events.hpp"
#include "plugins/db/mutations/agent_resource_embedding.hpp"
#include "plugins/sync/db.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::sync {
namespace {

namespace are = mutations::agent_resource_embedding;

// What the effects after COMMIT need, read inside the transaction.
struct SyncReadReads {
    AppliedShapeResponse outcome;
    live::MutationLiveEvents events;
    are::EmbeddingJobs embedding_jobs;
    std::vector<active_context::ProfileBinding> bindings;
    std::uint8_t consent = 0;
};

// Does nothing unless a hook is installed. The two calls sit on either side of the commit:
// stopping at the first leaves the apply uncommitted, stopping at the second leaves committed rows
// whose effects have not run.
void sync_read_crash_point(std::string_view point) {
    if (sync_crash_hook != nullptr) sync_crash_hook(point);
}

Result<SyncReadReads> sync_read_body(connection::DbExecutor& tx, const ApplyShapeResponseInput& input) {
    BC_TRY(ensure_sync_user_current(tx, input.user_id));
    // The batch must begin before the apply and be collected after it, so that it spans the writes
    // made in between.
    auto batch = BC_TRY(live::MutationLiveBatch::begin_with_source(tx, live::LiveSource::ServerEcho));
    const SyncTable* table = table_by_key(input.table_key);
    if (table == nullptr) return fail("unknown sync table {}", input.table_key);
    SyncReadReads reads{.outcome = BC_TRY(apply_shape_response(tx, input.user_id, *table, input.response)),
                        .events = {},
                        .embedding_jobs = {},
                        .bindings = {},
                        .consent = 0};
    sync_read_crash_point("inside shape apply");
    // Collecting consumes the batch. The touched set it yields drives the next two reads, so this
    // has to come first.
    reads.events = BC_TRY(std::move(batch).collect(tx));
    reads.embedding_jobs = BC_TRY(are::detect_embedding_jobs(tx, reads.events.touched, are::GeometryOnlyRows{}));
    reads.bindings = BC_TRY(active_context::read_profile_binding_updates(tx, reads.events.touched));
    reads.consent = BC_TRY(active_context::read_statistics_consent(tx));
    return reads;
}

// BEGIN to COMMIT, then the effects; any failure before or at COMMIT is
// returned with the transaction rolled back and nothing emitted.
Result<AppliedShapeResponse> sync_read_apply(const platform::shell::AppHandle& app,
                                             connection::EmbeddedDbConnection& conn,
                                             const ApplyShapeResponseInput& input,
                                             const worker::WriteEffects& effects) {
    auto tx = BC_TRY(conn.begin());
    // The result is held rather than passed through BC_TRY, because an early return here would
    // skip the explicit rollback below.
    auto read = sync_read_body(tx, input);
    if (!read) {
        if (!tx.is_finished()) {
            // If the rollback itself fails, its error is returned in place of the one from the
            // body.
            BC_TRY(tx.rollback());
        }
        return std::unexpected(std::move(read).error());
    }
    BC_TRY(tx.commit());
    sync_read_crash_point("after shape commit");

    SyncReadReads reads = std::move(*read);
    worker::cleanup_stale_live_batches(conn);
    effects.apply_profile_binding_updates(std::move(reads.bindings));
    effects.update_consent(app, reads.consent);
    effects.emit_live_events(app, std::move(reads.events));
    effects.spawn_embedding_jobs(app, std::move(reads.embedding_jobs.start));
    effects.cancel_embedding_jobs(app, std::move(reads.embedding_jobs.cancel));
    return std::move(reads.outcome);
}

}  // namespace

Result<AppliedShapeResponse> apply_sync_shape_response_frame(const platform::shell::AppHandle& app,
                                                             connection::EmbeddedDbConnection& conn,
                                                             const ApplyShapeResponseInput& input,
                                                             const worker::WriteEffects& effects) {
    auto applied = sync_read_apply(app, conn, input, effects);
    if (applied) return applied;
    std::string text = applied.error().to_string();
    std::string code = applied.error().code();
    // With table_key "foo", the body fails with "unknown sync table foo", and that text is stored
    // under "foo". A changed user skips this write.
    if (code != sync_user_changed_code) {
        // After the rollback, so that the record is not undone with it.
        auto marked = mark_shape_state(conn, input.user_id, input.table_key, "error", text);
        if (!marked) {
            log::warn(worker::log_target, "[db-sync] failed to persist shape apply error after rollback: {}",
                      marked.error().to_string());
        }
    }
    // The failure is rebuilt from text and code, so callers can still branch on the code.
    return std::unexpected(Failure(std::move(text)).with_code(std::move(code)));
}

Result<std::monostate> mark_sync_shape_state_frame(connection::EmbeddedDbConnection& conn,
                                                   const MarkShapeStateInput& input) {
    BC_TRY(mark_shape_state(conn, input.user_id, input.shape_key, input.status, input.last_error));
    return std::monostate{};
}

}  // namespace bc::plugins::db::sync
