/*
 * Changes what a context shows and whether its notifications are muted. The handlers work in a
 * fixed order: they refuse empty ids, test that the target is visible to the current owner, and
 * only then write, so a refused call leaves the row as it was. The two activations write through
 * upsert_context_runtime_active and then stamp the apps involved. The view and the mute flag share
 * a row but have separate upserts, so neither write disturbs the other. No transaction is opened
 * here, so undoing a write after a later step fails is up to the caller's transaction.
 */
#include "plugins/db/mutations/context_runtime.hpp"

#include <string>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::mutations::context_runtime {

namespace {

namespace mt = types::mutation;

// excluded is the row that the INSERT proposed, so a NULL argument overwrites the stored value
// instead of keeping it. Activating a solo app passes NULL for the split and so removes the split
// shown before.
constexpr std::string_view upsert_active_sql =
    R"(INSERT INTO context_runtime (id, active_split_id, active_solo_app_id, active_solo_side)
         VALUES ($1::uuid, $2::uuid, $3::uuid, $4)
         ON CONFLICT (id) DO UPDATE SET
           active_split_id = excluded.active_split_id,
           active_solo_app_id = excluded.active_solo_app_id,
           active_solo_side = excluded.active_solo_side)";

// The three NULLs count only when the row is new. On a conflict just the flag is updated, and a
// shown split or solo app stays.
constexpr std::string_view set_muted_sql =
    R"(INSERT INTO context_runtime (id, active_split_id, active_solo_app_id, active_solo_side, notifications_muted)
         VALUES ($1::uuid, NULL, NULL, NULL, $2)
         ON CONFLICT (id) DO UPDATE SET
           notifications_muted = excluded.notifications_muted)";

// now() is the transaction's start, so every step of one mutation judges the
// lapse against the same instant.
constexpr std::string_view reset_mute_sql = R"(UPDATE context_runtime
         SET notifications_muted = false
         FROM context
         WHERE context_runtime.id = $1::uuid
           AND context.id = context_runtime.id
           AND context_runtime.notifications_muted = true
           AND context.last_visit_at < now() - INTERVAL '8 hours')";

// The sides must match as named: a split shown the other way round is
// another view than the caller expects.
constexpr std::string_view split_in_visible_context_sql = R"(SELECT EXISTS (
           SELECT 1
           FROM canvas_split
           INNER JOIN context ON context.id = canvas_split.context_id
           WHERE canvas_split.id = $2::uuid
             AND canvas_split.context_id = $1::uuid
             AND canvas_split.left_app_id = $3::uuid
             AND canvas_split.right_app_id = $4::uuid
             AND canvas_split.deleted = false
             AND context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         ) AS exists)";

// An absent value has to travel as null: an empty string would fail at the ::uuid cast.
Json optional_text(std::optional<std::string_view> value) { return value ? Json(*value) : Json(nullptr); }

// One text for every reason, so the caller does not learn which condition failed.
std::unexpected<Failure> split_unavailable(std::string_view split_id) {
    return fail("canvasSplit {} is missing, unavailable, or its members changed", split_id);
}

}  // namespace

Result<void> upsert_context_runtime_active(DbExecutor& executor, std::string_view context_id,
                                           std::optional<std::string_view> split_id,
                                           std::optional<std::string_view> solo_app_id,
                                           std::optional<std::string_view> solo_side) {
    return common::execute_sql(executor, upsert_active_sql,
                               {Json(context_id), optional_text(split_id), optional_text(solo_app_id),
                                optional_text(solo_side)});
}

// Makes no owner test, so the caller must have settled that the context is the owner's. A NULL
// last_visit_at would keep the mute, because the comparison is then not true.
Result<void> reset_expired_notifications_mute(DbExecutor& executor, std::string_view context_id) {
    return common::execute_sql(executor, reset_mute_sql, {Json(context_id)});
}

Result<void> activate_context_split(DbExecutor& executor, const mt::ContextRuntimeActivateSplitArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("splitId", args.split_id));
    BC_TRY(args::require_non_empty("leftAppId", args.left_app_id));
    BC_TRY(args::require_non_empty("rightAppId", args.right_app_id));
    // Answered without a query, with the same failure as a split that is not found.
    if (args.left_app_id == args.right_app_id) return split_unavailable(args.split_id);
    // The argument order follows $1 to $4: context, split, left, right. For a split stored with A
    // on the left and B on the right, a request for B and A finds nothing and fails.
    const bool found =
        BC_TRY(executor
                   .query_bool(split_in_visible_context_sql, {Json(args.context_id), Json(args.split_id),
                                                              Json(args.left_app_id), Json(args.right_app_id)})
                   .context(std::string(common::existence_query_context)));
    if (!found) return split_unavailable(args.split_id);
    // The solo app and its side are cleared in the same write, since the schema refuses a row that
    // holds both a split and a solo app.
    BC_TRY(upsert_context_runtime_active(executor, args.context_id, args.split_id, std::nullopt, std::nullopt));
    BC_TRY(common::activate_canvas_app(executor, args.left_app_id));
    return common::activate_canvas_app(executor, args.right_app_id);
}

Result<void> activate_context_solo(DbExecutor& executor, const mt::ContextRuntimeActivateSoloArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("appId", args.app_id));
    // Ties the app to this very context. A plain visibility test would also accept an app from
    // another of the owner's contexts.
    const bool found = BC_TRY(common::is_canvas_app_in_visible_context(executor, args.context_id, args.app_id));
    if (!found) return fail("canvasApp {} is missing or unavailable in context {}", args.app_id, args.context_id);
    BC_TRY(upsert_context_runtime_active(executor, args.context_id, std::nullopt, args.app_id,
                                         json::enum_name(args.side)));
    return common::activate_canvas_app(executor, args.app_id);
}

// Clears by writing NULLs and not by deleting the row, which would lose the mute flag. Without a
// row yet, an empty one is made. The context is tested on its own here because no split or app
// lookup covers it.
Result<void> clear_context_runtime_active(DbExecutor& executor, const mt::ContextIdMutationArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(common::assert_visible_context(executor, args.context_id));
    return upsert_context_runtime_active(executor, args.context_id, std::nullopt, std::nullopt, std::nullopt);
}

// The value is set, not toggled, so repeating a call changes nothing further. Unmuting a context
// that has no row still creates one.
Result<void> set_context_notifications_muted(DbExecutor& executor,
                                             const mt::ContextRuntimeSetNotificationsMutedArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(common::assert_visible_context(executor, args.context_id));
    return common::execute_sql(executor, set_muted_sql, {Json(args.context_id), Json(args.muted)});
}

}  // namespace bc::plugins::db::mutations::context_runtime
