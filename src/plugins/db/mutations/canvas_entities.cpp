#include "plugins/db/mutations/canvas_entities.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"

namespace bc::plugins::db::mutations::canvas_entities {

namespace {

namespace mt = types::mutation;

constexpr std::string_view create_note_sql = R"(INSERT INTO canvas_note (
           id, context_id, position_x, position_y, scale, color, content
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7))";

// The conflict update only takes a row whose current context the owner can
// see: a restore must not pull another owner's note (or one of a deleted
// context) into this context. RETURNING tells such a skipped conflict apart
// from a write.
constexpr std::string_view restore_note_sql = R"(INSERT INTO canvas_note (
           id, context_id, position_x, position_y, scale, color, content
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7)
         ON CONFLICT (id) DO UPDATE SET
           context_id = excluded.context_id,
           position_x = excluded.position_x,
           position_y = excluded.position_y,
           scale = excluded.scale,
           color = excluded.color,
           content = excluded.content,
           group_id = NULL,
           deleted = false
         WHERE EXISTS (
           SELECT 1
           FROM context
           WHERE context.id = canvas_note.context_id
             AND context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         )
         RETURNING id)";

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

struct RectTarget {
    common::CanvasTable table;
    std::string_view kind;  // the word of the not-found message
};

Result<void> update_rect(DbExecutor& executor, const mt::RectUpdateArgs& args, RectTarget target) {
    BC_TRY(args::require_non_empty("id", args.id));
    const bool visible = BC_TRY(common::is_canvas_row_visible_for_current_owner(executor, target.table, args.id));
    if (!visible) return fail("{} {} is missing or unavailable", target.kind, args.id);
    update::PartialUpdate update;
    append_rect_update(update, args.position_x.as_optional(), args.position_y.as_optional(),
                       args.scale.as_optional());
    return update::execute_update(executor, common::table_name(target.table), std::move(update), args.id);
}

}  // namespace

void append_rect_update(update::PartialUpdate& update, std::optional<double> position_x,
                        std::optional<double> position_y, std::optional<double> scale) {
    if (position_x) update::append_set(update, "position_x", finite_or_null(*position_x));
    if (position_y) update::append_set(update, "position_y", finite_or_null(*position_y));
    if (scale) update::append_set(update, "scale", finite_or_null(*scale));
}

Result<void> update_canvas_app_rect(DbExecutor& executor, const mt::RectUpdateArgs& args) {
    return update_rect(executor, args, {common::CanvasTable::App, "canvasApp"});
}

Result<void> update_canvas_note_rect(DbExecutor& executor, const mt::RectUpdateArgs& args) {
    return update_rect(executor, args, {common::CanvasTable::Note, "canvasNote"});
}

Result<void> create_canvas_note(DbExecutor& executor, const mt::CanvasNoteCreateArgs& args, CreateMode mode) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    connection::Params params = {
        Json(args.id),
        Json(args.context_id),
        finite_or_null(args.position_x),
        finite_or_null(args.position_y),
        finite_or_null(args.scale),
        Json(args::normalize_canvas_note_color(args.color)),
        Json(args::normalize_canvas_note_content(args.content.as_optional())),
    };
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    if (mode == CreateMode::Create) return common::execute_sql(executor, create_note_sql, params);
    const auto rows = BC_TRY(common::query_sql(executor, restore_note_sql, params));
    if (rows.empty()) return fail("canvasNote {} is missing or unavailable", args.id);
    return {};
}

Result<void> update_canvas_note(DbExecutor& executor, const mt::CanvasNoteUpdateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    const bool visible = BC_TRY(common::is_canvas_note_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("canvasNote {} is missing or unavailable", args.id);
    update::PartialUpdate update;
    // Null resets the colour: the normaliser gives the default for no input.
    if (!args.color.is_missing()) {
        update::append_set(update, "color", Json(args::normalize_canvas_note_color(args.color.as_optional())));
    }
    if (args.content.has_value()) {
        update::append_set(update, "content", Json(args::normalize_canvas_note_content(args.content.value())));
    }
    return update::execute_update(executor, "canvas_note", std::move(update), args.id);
}

}  // namespace bc::plugins::db::mutations::canvas_entities
