#pragma once

// The worker side of shape reads: one shape response applied in one
// transaction as a live batch of source "server-echo" (rows, echoes, the
// membership and the new position together, or nothing), the effects of the
// commit after it, and the record of a failed read on the shape's row.
//
// Threads: the database thread, one request at a time. Pool events leave
// only after the commit; a failed apply sends none.
//
// Errors: a failed apply is rolled back whole and then recorded on the
// shape's row as status "error" with the text (outside the transaction, so
// the record survives the rollback), except "sync user changed before apply"
// (sync_user_changed_code), which touches nothing; the reply is the
// text with the cause's code.

#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/sync/shape.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::sync {

inline constexpr std::string_view must_refetch_requested_text = "Shape response requested must-refetch";
inline constexpr std::string_view missing_cursor_headers_text = "shape response is missing Electric cursor headers";

// A shape response applied on the database thread.
Result<AppliedShapeResponse> apply_sync_shape_response_frame(
    const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn, const ApplyShapeResponseInput& input,
    const worker::WriteEffects& effects = worker::WriteEffects::standard());

// A failed read recorded: mark_shape_state on the connection, outside
// any transaction.
Result<std::monostate> mark_sync_shape_state_frame(connection::EmbeddedDbConnection& conn,
                                                   const MarkShapeStateInput& input);

// The named points at which a test may stop the process: of a shape apply
// ("inside shape apply": after the rows, before COMMIT; "after shape
// commit"), and of the outbox requests (the step_* points: after a new
// batch is stored, after it is marked sending, inside the reply apply before
// COMMIT, after its COMMIT). Null in production.
using SyncCrashHook = void (*)(std::string_view point);
inline SyncCrashHook sync_crash_hook = nullptr;

}  // namespace bc::plugins::db::sync
