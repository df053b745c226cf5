#pragma once

// The live-pool catalogue and the two subscription reads. A pool is a named
// cut of one table (a fixed list of public columns) that the front end
// mirrors: it reads the pool once here, then follows the pool events that the
// database thread sends after each commit. The catalogue is the same as the
// pools the schema's capture triggers declare, so a read returns exactly the
// columns that later change entries carry.
//
// Threads: the reads run on the database thread's connection, outside any
// transaction, one statement each; they keep no state.
//
// Errors: "unknown DB pool snapshot subscription: {name}", "unknown DB pool
// changes subscription: {name}", "contextId is required for scoped DB
// subscription", "contextId must not be empty for owner-scoped DB
// subscription", and "failed to query embedded DB live snapshot" over the
// engine's error (for example a contextId that is no UUID).

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/live/live_value.hpp"
#include "plugins/db/types/pool/pool_records.hpp"
#include "plugins/db/worker/worker.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"

namespace bc::plugins::db::queries::live {

using types::live::DbLiveRow;

// How a change pool is scoped.
enum class PoolScope {
    Global,     // no argument; the statement may still filter by the current owner
    Owner,      // the rows of one user, whose id travels as contextId
    ByContext,  // the rows of one context of the current owner
};

// Whether a by-context pool hides soft-deleted rows (its table has `deleted`).
enum class PoolDeletedFilter { None, NotDeleted };

struct ChangePool {
    std::string_view name;
    std::string_view table;
    // The column the capture records as a change set's contextId; empty for
    // global pools.
    std::string_view scope_column;
    // The public columns in SELECT order, joined with ", ".
    std::string_view columns;
    PoolScope scope;
    PoolDeletedFilter filter = PoolDeletedFilter::None;
    // The fixed statement of a global or owner-scoped pool; empty for
    // by-context pools, whose statement by_context_query builds.
    std::string_view sql;
    // The timestamptz columns among the public ones (see subscribe_pool_changes).
    std::span<const std::string_view> timestamp_columns;
    // A canvas card pool: its rows are placed (position_x, position_y,
    // scale), so a read may ask for those near a part of the canvas.
    bool placed = false;
};

inline constexpr std::string_view snapshot_pool_name = "pool.appState";
inline constexpr std::string_view snapshot_pool_sql =
    "SELECT active_context_id, last_authenticated_user_id FROM app_state WHERE id = 1";

// The 21 change pools, in no particular order.
std::span<const ChangePool> change_pools();

// The pool of exactly this name (byte for byte), or null; allocates nothing.
const ChangePool* find_change_pool(std::string_view name);

struct PoolStatement {
    std::string sql;
    connection::Params params;
};

// The statement of a by-context pool: its rows of the context given as
// contextId ($1), only while that context is not deleted and belongs to the
// current owner. Fails with "contextId is required for scoped DB
// subscription" when contextId is absent, null or empty; the text is not
// checked further (a text that is no UUID fails at the cast).
Result<PoolStatement> by_context_query(const types::SubscribePoolChangesInput& input, std::string_view scope_column,
                                       std::string_view table, std::string_view columns, PoolDeletedFilter filter);

// How the rows of a result become live rows.
struct LiveRowForm {
    // "__op__" = "INSERT" in every row, replacing a column of that name.
    bool insert_marker = false;
    // Of these columns, texts ending in "Z" end in "+00:00" instead.
    std::span<const std::string_view> timestamp_columns;
};

// The rows of one statement as live rows, read from the engine's result in
// place: each row is what row_to_live_row (with the form's marker and
// timestamps) makes of the executor's JSON row, without building that row.
// Fails with the engine's error.
Result<std::vector<DbLiveRow>> query_live_rows(connection::DbExecutor& executor, std::string_view sql,
                                               const connection::Params& params, const LiveRowForm& form);

// One executor row as a live row (the conversion of the live types).
using types::live::row_to_live_row;

// row_to_live_row plus "__op__" = "INSERT" (replacing a column of that name).
DbLiveRow insert_change_from_row(Json row);

// The rows of "pool.appState" (the only snapshot pool), without markers.
Result<types::SubscribePoolSnapshotOutput> subscribe_pool_snapshot(connection::DbExecutor& executor,
                                                                   const types::SubscribePoolSnapshotInput& input);

// The rows of a change pool as insert entries, in the engine's row order
// (ordered only where the catalogue orders). Timestamps are written the way
// the change entries of the pool events write them ("...+00:00"), so a row
// read here equals the same row arriving in an event. In the columns shape
// (input.shape) the same rows come as "columns" and "rows" instead, without
// the marker, and "initialChanges" is empty; a column whose value is the same
// in every row of two or more comes once under "same" and is left out of
// each row (a null, a text, a flag or a number alike to the bit).
Result<types::SubscribePoolChangesOutput> subscribe_pool_changes(connection::DbExecutor& executor,
                                                                 const types::SubscribePoolChangesInput& input);

// subscribe_pool_changes' reply as its JSON text, written from the engine's
// result in place: the bytes json::write of that reply dumps, with the same
// refusals and errors, without building its rows or a tree. A large pool is
// answered this way so that it is written once, on the database thread.
Result<JsonText> subscribe_pool_changes_text(connection::DbExecutor& executor,
                                             const types::SubscribePoolChangesInput& input);

// Installs the SubscribePoolSnapshot and SubscribePoolChanges handlers.
void install_pool_handlers(worker::DbWorkerHandlers& handlers);

}  // namespace bc::plugins::db::queries::live
