#pragma once

// What a server delete of a row with local work on it (or on data hanging
// from it) does: apply (no conflict), wait until the local writes on their
// way have settled (deferred), or keep the local data and mark it for
// re-upload (restore, see restore.hpp). Runs on the database worker's
// thread, inside the shape apply's transaction.

#include <string_view>

#include "plugins/sync/db.hpp"
#include "plugins/sync/tables.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::sync {

enum class RemoteDeleteResolution { NoConflict, Deferred, RestorePrepared };

std::string_view remote_delete_resolution_name(RemoteDeleteResolution resolution);

// For a server delete of a row present and alive locally that is not the
// echo of our own delete; `local_unsynced` when the local row is not synced.
// A restore that finds nothing to mark fails with "remote delete restore
// target is missing or not owned: {key} {id}" ("remote delete restore
// context is missing or not owned: {id}" for a context).
Result<RemoteDeleteResolution> resolve_remote_delete_conflict(DbExecutor& executor, std::string_view user_id,
                                                              const SyncTable& table, std::string_view row_id,
                                                              bool local_unsynced);

}  // namespace bc::plugins::db::sync
