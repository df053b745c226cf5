#pragma once

// "imageCache.upsert" and "imageCache.remove": the local cache of picture
// URLs, one row per kind and reference (today only a messenger chat's avatar).
//
// Runs on the database thread inside the mutation's transaction. The rows
// belong to no owner and are never synced, so nothing here checks an owner.

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::image_cache {

using connection::DbExecutor;

// Inserts the row, or gives a row of the same id the new URL when it holds
// the same kind and reference. Failures, in this order: "id", "ref" and
// "url must be a non-empty string"; "imageCache {} belongs to another
// reference" (the id as sent) when the id's row holds another picture; the
// statement's "failed to execute embedded DB mutation SQL" (a bad UUID, or
// the kind and reference already held under another id).
Result<void> upsert_image_cache(DbExecutor& executor, const types::mutation::ImageCacheUpsertArgs& args);

// Deletes the row; an unknown id is no error. "id must be a non-empty
// string" for an empty id.
Result<void> remove_image_cache(DbExecutor& executor, const types::mutation::IdMutationArgs& args);

}  // namespace bc::plugins::db::mutations::image_cache
