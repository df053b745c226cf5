/*
 * Writes one stage row per context, passing the id through an emptiness check and then an owner
 * visibility check before any SQL that writes runs.
 */
#include "plugins/db/mutations/stage.hpp"

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::stage {

namespace {

// A repeated id replaces all three values instead of raising a key conflict; $1 arrives as text,
// hence the uuid cast.
constexpr std::string_view upsert_stage_sql = R"(INSERT INTO stage (id, relative_x, relative_y, scale)
         VALUES ($1::uuid, $2, $3, $4)
         ON CONFLICT (id) DO UPDATE SET
           relative_x = excluded.relative_x,
           relative_y = excluded.relative_y,
           scale = excluded.scale)";

}  // namespace

Result<void> upsert_stage(DbExecutor& executor, const types::mutation::StageUpsertArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    // The statement itself has no owner condition, so this check must stay ahead of it.
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("context {} is missing or unavailable", args.id);
    return common::execute_sql(executor, upsert_stage_sql,
                               {Json(args.id), Json(args.relative_x), Json(args.relative_y), Json(args.scale)});
}

}  // namespace bc::plugins::db::mutations::stage
