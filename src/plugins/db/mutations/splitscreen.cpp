// The split-screen operations of module splits.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/canvas_group_fallout.hpp"
#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/canvas_removal.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/context_runtime.hpp"
#include "plugins/db/mutations/splits.hpp"
#include "plugins/db/mutations/update.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::splits {

namespace {

namespace mt = types::mutation;

using mt::CanvasGroupMemberKind;
using mt::CanvasGroupMemberRef;

// Every parameter travels as a Json value, so the uuid columns need casts. The last one may be
// JSON null, which stores the split without a group.
constexpr std::string_view insert_grouped_split_sql = R"(INSERT INTO canvas_split (
           id, context_id, position_x, position_y, scale, left_app_id, right_app_id, group_id
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::uuid, $7::uuid, $8::uuid))";

constexpr std::string_view active_split_sql = "SELECT active_split_id::text FROM context_runtime WHERE id = $1::uuid";

// Removed splits do not count, so an app left behind in one can be taken again. The split being
// edited is excluded by its id.
constexpr std::string_view app_in_other_split_sql = R"(SELECT EXISTS (
           SELECT 1
           FROM canvas_split
           WHERE context_id = $1::uuid
             AND id <> $2::uuid
             AND deleted = false
             AND (left_app_id = $3::uuid OR right_app_id = $3::uuid)
         ) AS exists)";

// The tests see a split that the server already knows stay in the table after this DELETE, with
// deleted set to true.
constexpr std::string_view delete_split_sql = "DELETE FROM canvas_split WHERE id = $1::uuid";

// Hiding keeps the app's row and its other splits; close_split_member uses it for attached apps
// only.
constexpr std::string_view hide_app_sql = R"(UPDATE canvas_app
             SET visible_on_canvas = false
             WHERE id = $1::uuid AND deleted = false)";

CanvasGroupMemberRef app_ref(std::string_view id) { return {CanvasGroupMemberKind::App, std::string(id)}; }
CanvasGroupMemberRef split_ref(std::string_view id) { return {CanvasGroupMemberKind::Split, std::string(id)}; }

// Replace, close and destroy call this before they read the split, so an unavailable context is
// reported ahead of any fault in the split.
Result<void> require_visible_context(DbExecutor& executor, std::string_view context_id) {
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, context_id));
    if (!visible) return fail("context {} is missing or unavailable", context_id);
    return {};
}

// For operations that cannot go on without the split. Destroy calls split_members directly,
// because a missing split is no error there.
Result<SplitMembers> require_split(DbExecutor& executor, std::string_view split_id) {
    auto members = BC_TRY(split_members(executor, split_id));
    if (!members) return fail("canvasSplit {} is missing", split_id);
    return std::move(*members);
}

// A context without a runtime row and one whose column is null both end as "not active" in
// replace_active_member.
Result<std::optional<std::string>> active_split(DbExecutor& executor, std::string_view context_id) {
    return executor.query_optional_string(active_split_sql, {Json(context_id)})
        .context(std::string(common::string_value_context));
}

}  // namespace

Result<void> create_and_activate_split(DbExecutor& executor, const mt::SplitscreenCreateAndActivateArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("splitId", args.split_id));
    BC_TRY(args::require_non_empty("leftAppId", args.left_app_id));
    BC_TRY(args::require_non_empty("rightAppId", args.right_app_id));
    BC_TRY(args::require_non_empty("sourceAppId", args.source_app_id));
    // Ids are compared as text before any query runs. For the pair P5 | P6, source P1 is refused,
    // and so is P5 written in upper case.
    if (args.left_app_id == args.right_app_id ||
        (args.source_app_id != args.left_app_id && args.source_app_id != args.right_app_id)) {
        return fail("invalid split source or members");
    }
    // This call also refuses an unavailable context, which is why create has no such check of its
    // own. It has to pass before the first write.
    BC_TRY(ensure_canvas_split_members(executor, args.context_id, args.left_app_id, args.right_app_id));
    // The group must be read before the fallout below, which takes both apps out of their groups.
    // A source without a group yields null.
    const auto source = BC_TRY(canvas_groups::member_state(executor, app_ref(args.source_app_id)));
    const Json group = source && source->group_id ? Json(*source->group_id) : Json(nullptr);
    BC_TRY(
        common::execute_sql(executor, insert_grouped_split_sql,
                            {Json(args.split_id), Json(args.context_id), Json(args.placement.x), Json(args.placement.y),
                             Json(args.placement.scale), Json(args.left_app_id), Json(args.right_app_id), group}));
    // Both apps leave their groups here, and the split inserted above is named as the member that
    // stands in for them.
    BC_TRY(canvas_group_fallout::apply_group_fallout(executor, {app_ref(args.left_app_id), app_ref(args.right_app_id)},
                                                     split_ref(args.split_id)));
    // The two empty values clear a solo app and its side, so the context shows the split alone. A
    // missing runtime row is created.
    BC_TRY(context_runtime::upsert_context_runtime_active(executor, args.context_id, args.split_id, std::nullopt,
                                                          std::nullopt));
    BC_TRY(common::activate_canvas_app(executor, args.left_app_id));
    return common::activate_canvas_app(executor, args.right_app_id);
}

Result<void> replace_active_member(DbExecutor& executor, const mt::SplitscreenReplaceActiveMemberArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("splitId", args.split_id));
    BC_TRY(args::require_non_empty("expectedLeftAppId", args.expected_left_app_id));
    BC_TRY(args::require_non_empty("expectedRightAppId", args.expected_right_app_id));
    BC_TRY(args::require_non_empty("outgoingAppId", args.outgoing_app_id));
    BC_TRY(args::require_non_empty("incomingAppId", args.incoming_app_id));
    if (args.expected_left_app_id == args.expected_right_app_id || args.incoming_app_id == args.expected_left_app_id ||
        args.incoming_app_id == args.expected_right_app_id) {
        return fail("split replacement members must be distinct");
    }
    // Names the column to overwrite. It can only hold one of the two literals below, so no text
    // from the arguments becomes a column name.
    std::string_view side;
    if (args.outgoing_app_id == args.expected_left_app_id) {
        side = "left_app_id";
    } else if (args.outgoing_app_id == args.expected_right_app_id) {
        side = "right_app_id";
    } else {
        return fail("outgoing app is not a member of the expected split");
    }
    BC_TRY(require_visible_context(executor, args.context_id));
    const SplitMembers members = BC_TRY(require_split(executor, args.split_id));
    // The caller states which members it last saw, side by side. If S1 holds P1 | P2, then P1 | P5
    // is refused and so is P2 | P1. A split of another context gets the same text.
    if (members.context_id != args.context_id || members.left_app_id != args.expected_left_app_id ||
        members.right_app_id != args.expected_right_app_id) {
        return fail("canvasSplit {} members changed", args.split_id);
    }
    // Only the split the context shows at this moment may be edited.
    const auto shown = BC_TRY(active_split(executor, args.context_id));
    if (!shown || *shown != args.split_id) return fail("canvasSplit {} is not active", args.split_id);
    const bool incoming_here =
        BC_TRY(common::is_canvas_app_in_visible_context(executor, args.context_id, args.incoming_app_id));
    if (!incoming_here) return fail("canvasApp {} is missing or belongs to another context", args.incoming_app_id);
    const bool taken = BC_TRY(executor
                                  .query_bool(app_in_other_split_sql,
                                              {Json(args.context_id), Json(args.split_id), Json(args.incoming_app_id)})
                                  .context(std::string(common::existence_query_context)));
    if (taken) return fail("canvasApp {} already belongs to another split", args.incoming_app_id);
    // The incoming app leaves its group with nothing put in its place. The outgoing app is not
    // touched by any step of this method.
    BC_TRY(canvas_group_fallout::apply_group_fallout(executor, {app_ref(args.incoming_app_id)}, std::nullopt));
    update::PartialUpdate update;
    update::append_set(update, side, Json(args.incoming_app_id));
    BC_TRY(update::execute_update(executor, "canvas_split", std::move(update), args.split_id));
    return common::activate_canvas_app(executor, args.incoming_app_id);
}

Result<void> close_split_member(DbExecutor& executor, const mt::SplitscreenCloseMemberArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("splitId", args.split_id));
    BC_TRY(args::require_non_empty("closingAppId", args.closing_app_id));
    BC_TRY(args::require_non_empty("remainingAppId", args.remaining_app_id));
    BC_TRY(require_visible_context(executor, args.context_id));
    const SplitMembers members = BC_TRY(require_split(executor, args.split_id));
    if (members.context_id != args.context_id) return fail("canvasSplit {} belongs to another context", args.split_id);
    const auto is_member = [&](const std::string& app) {
        return app == members.left_app_id || app == members.right_app_id;
    };
    // Equal ids need their own test, because one member named twice would pass both membership
    // checks.
    if (args.closing_app_id == args.remaining_app_id || !is_member(args.closing_app_id) ||
        !is_member(args.remaining_app_id)) {
        return fail("canvasSplit {} does not contain requested members", args.split_id);
    }
    // The result has two layers: empty means the app cannot be used, and the bool inside tells
    // whether closing it hides the app (true) or removes it (false).
    const auto closing = BC_TRY(canvas_app_for_split_close(executor, args.context_id, args.closing_app_id));
    if (!closing) return fail("canvasApp {} is missing or invalid", args.closing_app_id);
    const auto remaining = BC_TRY(canvas_app_for_split_close(executor, args.context_id, args.remaining_app_id));
    if (!remaining) return fail("canvasApp {} is missing or invalid", args.remaining_app_id);
    if (*closing) {
        // The fallout runs while the split is still live, and only then is the split deleted.
        // Other splits that hold the hidden app stay.
        BC_TRY(canvas_group_fallout::apply_group_fallout(
            executor, {split_ref(args.split_id), app_ref(args.closing_app_id)}, std::nullopt));
        BC_TRY(common::execute_sql(executor, delete_split_sql, {Json(args.split_id)}));
        BC_TRY(common::execute_sql(executor, hide_app_sql, {Json(args.closing_app_id)}));
    } else {
        // A free app is removed together with this split, and the tests see every other split
        // holding it go too. Closing P2 removes both S1 and S25.
        BC_TRY(canvas_removal::remove_members(executor, {split_ref(args.split_id), app_ref(args.closing_app_id)}));
    }
    // The side comes from the members read before the removal: closing P2 of P1 | P2 leaves P1 on
    // the "left".
    const std::string_view side = args.remaining_app_id == members.left_app_id ? "left" : "right";
    // This runs whether or not the split was on view, so closing a member of a hidden split also
    // brings the remaining app to the front.
    BC_TRY(context_runtime::upsert_context_runtime_active(executor, args.context_id, std::nullopt,
                                                          args.remaining_app_id, side));
    return common::activate_canvas_app(executor, args.remaining_app_id);
}

Result<void> destroy_split_relation(DbExecutor& executor, const mt::SplitscreenDestroyRelationArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("splitId", args.split_id));
    BC_TRY(require_visible_context(executor, args.context_id));
    // A split that is gone gives an empty value and the method still succeeds, so a repeated
    // destroy does no harm.
    const auto members = BC_TRY(split_members(executor, args.split_id));
    if (members && members->context_id != args.context_id) {
        return fail("canvasSplit {} belongs to another context", args.split_id);
    }
    // The view is cleared only if it shows this very split. A solo app or another split stays
    // shown, and a context without a runtime row gets none.
    const auto shown = BC_TRY(active_split(executor, args.context_id));
    if (shown && *shown == args.split_id) {
        BC_TRY(context_runtime::upsert_context_runtime_active(executor, args.context_id, std::nullopt, std::nullopt,
                                                              std::nullopt));
    }
    // Only the split is named, so both of its apps stay on the canvas.
    if (members) BC_TRY(canvas_removal::remove_members(executor, {split_ref(args.split_id)}));
    return {};
}

}  // namespace bc::plugins::db::mutations::splits
