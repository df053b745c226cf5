/*
 * Lists the live canvas apps of one context as small previews, most recently activated first. The
 * limit is bounded before it reaches the SQL, and each returned JSON row becomes one preview in
 * the same order. The query itself checks that the context is live and belongs to the last
 * authenticated user, so a foreign or deleted context yields an empty list, not an error.
 */
#include "plugins/db/queries/canvas_app/canvas_app_previews.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace bc::plugins::db::queries::canvas_app {
namespace {

using types::CanvasAppPreview;

// Matches the partial index on (context_id, last_activated_at DESC, id) of
// live apps, filter and order both.
constexpr std::string_view canvas_app_previews_sql =
    "SELECT canvas_app.context_id::text AS context_id, canvas_app.id::text AS app_id, "
    "COALESCE(canvas_app.icon, '') AS icon FROM canvas_app WHERE canvas_app.deleted = false AND "
    "canvas_app.context_id = $1::uuid AND EXISTS ( SELECT 1 FROM context WHERE context.id = canvas_app.context_id "
    "AND context.deleted = false AND context.user_id IS NOT DISTINCT FROM ( SELECT last_authenticated_user_id FROM "
    "app_state WHERE id = 1 ) ) ORDER BY canvas_app.last_activated_at DESC, canvas_app.id LIMIT $2::int8";

// A missing column, a null or a value that is not a string becomes an empty string, so a malformed
// row never fails the call.
std::string canvas_app_previews_text_column(const Json& row, std::string_view column) {
    if (!row.is_object()) return {};
    auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::int64_t effective_preview_limit(std::optional<std::int64_t> limit) {
    if (!limit) return default_preview_limit;
    // Zero and negative limits become 1, which also keeps a negative LIMIT, an error in
    // PostgreSQL, out of the query.
    return std::clamp<std::int64_t>(*limit, 1, max_preview_limit);
}

Result<std::vector<CanvasAppPreview>> canvas_app_previews_by_context(
    connection::DbExecutor& executor, const types::CanvasAppPreviewsByContextInput& input) {
    auto rows = BC_TRY(
        executor
            .query_rows(canvas_app_previews_sql, {Json(input.context_id), Json(effective_preview_limit(input.limit))})
            .context(std::string(previews_query_context)));
    std::vector<CanvasAppPreview> previews;
    previews.reserve(rows.size());
    for (const Json& row : rows) {
        previews.push_back(CanvasAppPreview{
            .context_id = canvas_app_previews_text_column(row, "context_id"),
            .app_id = canvas_app_previews_text_column(row, "app_id"),
            .icon = canvas_app_previews_text_column(row, "icon"),
        });
    }
    return previews;
}

}  // namespace bc::plugins::db::queries::canvas_app
