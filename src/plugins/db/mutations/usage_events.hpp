#pragma once

// App-usage recording: each opening of a canvas app becomes one 'open' event
// in usage_event, from which the worker computes the usage statistics.
//
// Runs on the database thread inside the mutation's transaction. The table's
// trigger tells the worker, at commit, which contexts' statistics went stale
// (one notice per context); the worker passes that on to the front end.

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/canvas_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::usage_events {

using connection::DbExecutor;

// "canvasAppUsage.record". The id is read as a UUID in any usual form (a bad
// one fails with the UUID reader's text, nothing run) and used in its
// standard form from then on: in the lookup, the message and the row. An app
// the current owner cannot see fails with "app {} is missing or unavailable".
// The event's time is the system clock's UTC time when the handler runs, to
// the microsecond, not the transaction's start.
Result<void> record_app_call(DbExecutor& executor, const types::mutation::CanvasAppUsageRecordArgs& args);

}  // namespace bc::plugins::db::mutations::usage_events
