/*
 * Checks and writes split cards, and reads a split's members or an app's attached state for
 * callers that work on the split screen. Creating and restoring share one path: argument checks,
 * one parameter list and the member check; a restore then looks at the row it would take over
 * before it runs the same INSERT with a conflict clause. Every function works through the caller's
 * executor and hands the first failure back at once, so a refusal found after an earlier write,
 * such as the group fallout, relies on the caller's rollback.
 */
#include "plugins/db/mutations/splits.hpp"

#include <string>
#include <utility>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/canvas_group_fallout.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/update.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::splits {

namespace {

namespace mt = types::mutation;

// The casts to text give lower-case ids whatever case the caller sent, and a removed split yields
// no row.
constexpr std::string_view split_members_sql = R"(SELECT context_id::text AS context_id,
                    left_app_id::text AS left_app_id,
                    right_app_id::text AS right_app_id
             FROM canvas_split
             WHERE id = $1::uuid AND deleted = false)";

// $1 is the context and $2 the app, although $2 comes first in the text. IS NOT DISTINCT FROM
// treats two NULLs as equal, so with nobody signed in the contexts without an owner match; a plain
// = would match none.
constexpr std::string_view app_for_split_close_sql = R"(SELECT canvas_app.is_attached
             FROM canvas_app
             INNER JOIN context ON context.id = canvas_app.context_id
             WHERE canvas_app.id = $2::uuid
               AND canvas_app.context_id = $1::uuid
               AND canvas_app.deleted = false
               AND context.deleted = false
               AND context.user_id IS NOT DISTINCT FROM (
                 SELECT last_authenticated_user_id FROM app_state WHERE id = 1
               ))";

constexpr std::string_view create_split_sql = R"(INSERT INTO canvas_split (
           id, context_id, position_x, position_y, scale, left_app_id, right_app_id
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::uuid, $7::uuid))";

// Appended to the INSERT, so a restore of an unknown id simply inserts. On a conflict every sent
// column is overwritten, and clearing group_id and deleted brings the row back outside any group.
constexpr std::string_view restore_split_conflict_sql = R"(
         ON CONFLICT (id) DO UPDATE SET
           context_id = excluded.context_id,
           position_x = excluded.position_x,
           position_y = excluded.position_y,
           scale = excluded.scale,
           left_app_id = excluded.left_app_id,
           right_app_id = excluded.right_app_id,
           group_id = NULL,
           deleted = false)";

// Joined on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& restore_split_sql() {
    static const std::string sql = std::string(create_split_sql) + std::string(restore_split_conflict_sql);
    return sql;
}

// The row a restore would take over, whatever its state ($1 the split, $2
// the requested context).
constexpr std::string_view restore_split_target_sql = R"(SELECT canvas_split.deleted,
           canvas_split.context_id = $2::uuid AS same_context,
           canvas_split.group_id IS NOT NULL AS grouped,
           (context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )) AS visible
         FROM canvas_split
         INNER JOIN context ON context.id = canvas_split.context_id
         WHERE canvas_split.id = $1::uuid)";

// A column that is absent, null or not text reads as an empty string, not as a failure.
std::string text_column(const Json& row, const char* column) {
    const auto it = row.find(column);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a restore finds under the split's id.
struct RestoreTarget {
    bool live = false;
    // Compared as uuid values in SQL, so a context id sent in upper case still counts as the same
    // one.
    bool same_context = false;
    bool grouped = false;
    // Judged by the context the row is in now, not by the one requested; the member check has
    // already covered that one.
    bool visible = false;
};

Result<std::optional<RestoreTarget>> restore_target(DbExecutor& executor, std::string_view id,
                                                    std::string_view context_id) {
    const auto row = BC_TRY(executor.query_one(restore_split_target_sql, {Json(id), Json(context_id)})
                                .context(std::string(common::existence_query_context)));
    if (!row) return std::optional<RestoreTarget>();
    // Unlike text_column, this refuses a missing or non-boolean column, because a wrong default
    // here could let a restore take over a row it must refuse.
    const auto flag = [&](const char* column) -> Result<bool> {
        const auto it = row->find(column);
        if (it == row->end() || !it->is_boolean()) return fail("canvas split restore column {} is invalid", column);
        return it->get<bool>();
    };
    RestoreTarget target;
    target.live = !BC_TRY(flag("deleted"));
    target.same_context = BC_TRY(flag("same_context"));
    target.grouped = BC_TRY(flag("grouped"));
    target.visible = BC_TRY(flag("visible"));
    return std::optional<RestoreTarget>(target);
}

}  // namespace

Result<void> ensure_canvas_split_members(DbExecutor& executor, std::string_view context_id,
                                         std::string_view left_app_id, std::string_view right_app_id) {
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, context_id));
    if (!visible) return fail("context {} is missing or unavailable", context_id);
    // Left before right: when both apps are unfit, the failure names the left one.
    for (const std::string_view app_id : {left_app_id, right_app_id}) {
        const bool member = BC_TRY(common::is_canvas_app_in_visible_context(executor, context_id, app_id));
        if (!member) return fail("canvasApp {} is missing or belongs to another context", app_id);
    }
    return {};
}

Result<std::optional<SplitMembers>> split_members(DbExecutor& executor, std::string_view split_id) {
    const auto rows =
        BC_TRY(executor.query_rows(split_members_sql, {Json(split_id)}).context("failed to query split members"));
    if (rows.empty()) return std::optional<SplitMembers>();
    const Json& row = rows.front();
    return std::optional<SplitMembers>(SplitMembers{text_column(row, "context_id"), text_column(row, "left_app_id"),
                                                    text_column(row, "right_app_id")});
}

Result<std::optional<bool>> canvas_app_for_split_close(DbExecutor& executor, std::string_view context_id,
                                                       std::string_view app_id) {
    const auto rows = BC_TRY(executor.query_rows(app_for_split_close_sql, {Json(context_id), Json(app_id)})
                                 .context("failed to query canvas app for split close"));
    if (rows.empty()) return std::optional<bool>();
    const auto it = rows.front().find("is_attached");
    // An unreadable column gives none, the same answer as an app that was not found; false is kept
    // for a free app.
    if (it == rows.front().end() || !it->is_boolean()) return std::optional<bool>();
    return std::optional<bool>(it->get<bool>());
}

Result<void> create_canvas_split(DbExecutor& executor, const mt::CanvasSplitCreateArgs& args, CreateMode mode) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("leftAppId", args.left_app_id));
    BC_TRY(args::require_non_empty("rightAppId", args.right_app_id));
    // The order follows $1 to $7 of create_split_sql. The conflict clause adds no parameters, so
    // both statements take this list. A scale left out becomes 1.0, also when a restore overwrites
    // a row that had another scale.
    const connection::Params params = {
        Json(args.id),
        Json(args.context_id),
        Json(args.position_x),
        Json(args.position_y),
        Json(args.scale.has_value() ? args.scale.value() : 1.0),
        Json(args.left_app_id),
        Json(args.right_app_id),
    };
    BC_TRY(ensure_canvas_split_members(executor, args.context_id, args.left_app_id, args.right_app_id));
    if (mode == CreateMode::Create) return common::execute_sql(executor, create_split_sql, params);
    // A restore never takes a split the owner cannot see. A live split stays
    // in its context, whose runtime may show it; a removed one follows the
    // request (the member check holds its apps to that context).
    const auto existing = BC_TRY(restore_target(executor, args.id, args.context_id));
    if (existing) {
        // Tested before the context comparison, so a split in a hidden context is reported as
        // missing and not as belonging elsewhere.
        if (!existing->visible) return fail("canvasSplit {} is missing or unavailable", args.id);
        if (existing->live && !existing->same_context) {
            return fail("canvasSplit {} belongs to another context", args.id);
        }
        // Leaving as every departure does, so no group of one stays behind.
        if (existing->live && existing->grouped) {
            // Has to run while the row still carries its group_id, which the upsert below clears.
            // A removed row skips this step and only loses its group_id there.
            BC_TRY(canvas_group_fallout::apply_group_fallout(
                executor, {mt::CanvasGroupMemberRef{mt::CanvasGroupMemberKind::Split, args.id}}, std::nullopt));
        }
    }
    return common::execute_sql(executor, restore_split_sql(), params);
}

Result<void> update_canvas_split_rect(DbExecutor& executor, const mt::RectUpdateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    // Comes before the update is built, so even a request without geometry fails for a split that
    // is removed or out of scope.
    const bool visible = BC_TRY(common::is_canvas_split_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("canvasSplit {} is missing or unavailable", args.id);
    update::PartialUpdate update;
    canvas_entities::append_rect_update(update, args.position_x.as_optional(), args.position_y.as_optional(),
                                        args.scale.as_optional());
    return update::execute_update(executor, "canvas_split", std::move(update), args.id);
}

}  // namespace bc::plugins::db::mutations::splits
