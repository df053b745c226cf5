/*
 * Stores and deletes cached picture URLs by id, where an id stays bound to the kind and reference
 * it was first stored with. The upsert checks its arguments and lets one statement decide between
 * inserting, replacing the URL and refusing.
 */
#include "plugins/db/mutations/image_cache.hpp"

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"

namespace bc::plugins::db::mutations::image_cache {

namespace {

// A row of the same id is updated only while it names the same picture:
// otherwise another chat would be pointed at this URL. No returned row is
// such a conflict.
constexpr std::string_view image_cache_upsert_sql = R"(INSERT INTO image_cache (id, kind, ref, url)
         VALUES ($1::uuid, $2::image_cache_kind, $3, $4)
         ON CONFLICT (id) DO UPDATE SET url = excluded.url
         WHERE image_cache.kind = excluded.kind AND image_cache.ref = excluded.ref
         RETURNING 1 AS upserted)";

constexpr std::string_view image_cache_remove_sql = "DELETE FROM image_cache WHERE id = $1::uuid";

std::string_view image_cache_kind_label(types::mutation::ImageCacheKind kind) {
    switch (kind) {
        case types::mutation::ImageCacheKind::MessengerAvatar: return "messenger-avatar";
    }
    // Reached only by a value outside the enumerators, since the switch returns for the one kind
    // there is.
    return "messenger-avatar";
}

}  // namespace

Result<void> upsert_image_cache(DbExecutor& executor, const types::mutation::ImageCacheUpsertArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("ref", args.reference));
    BC_TRY(args::require_non_empty("url", args.url));
    const auto rows = BC_TRY(common::query_sql(executor, image_cache_upsert_sql,
                                               {Json(args.id), Json(image_cache_kind_label(args.kind)),
                                                Json(args.reference), Json(args.url)}));
    // Example: the id holds chat 1 and arrives with chat 2. The conflict's WHERE is false, so
    // nothing is written or returned. The same picture under another id fails in the statement
    // instead, because only a conflict on id is handled.
    if (rows.empty()) return fail("imageCache {} belongs to another reference", args.id);
    return {};
}

Result<void> remove_image_cache(DbExecutor& executor, const types::mutation::IdMutationArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    return common::execute_sql(executor, image_cache_remove_sql, {Json(args.id)});
}

}  // namespace bc::plugins::db::mutations::image_cache
