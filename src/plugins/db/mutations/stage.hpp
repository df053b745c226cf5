#pragma once

// "stage.upsert": where a context's canvas view was left (two relative
// coordinates and a scale), one row per context in `stage`, kept on this
// device only. The row goes with its context (the schema removes it on a soft
// deletion and the foreign key on a real one).
//
// Runs only on the database thread, inside the mutation's transaction.

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/canvas_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::stage {

using connection::DbExecutor;

// Inserts the row or overwrites all three numbers, stored as sent (no range
// is enforced). An empty id: "id must be a non-empty string"; a context the
// current owner cannot see: "context {} is missing or unavailable" (the id
// as sent); a failing owner test is returned unchanged.
Result<void> upsert_stage(DbExecutor& executor, const types::mutation::StageUpsertArgs& args);

}  // namespace bc::plugins::db::mutations::stage
