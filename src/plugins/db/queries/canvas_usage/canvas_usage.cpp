/*
 * Works out how much each app of a context is used, in two stages: one SQL statement gathers the
 * facts per app, and a formula without any database access turns them into an average, relative
 * usage and staleness. The full read first makes the id canonical and checks that the current
 * owner may see the context, then gives both stages the same time so that the counting window and
 * the age limits agree. The handlers at the end connect this read and the previews read to the
 * database thread's requests.
 */
#include "plugins/db/queries/canvas_usage/canvas_usage.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/mutations/common.hpp"
#include "plugins/db/queries/canvas_app/canvas_app_previews.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::queries::canvas_usage {
namespace {

using types::canvas_usage::CanvasAppUsageStats;
// Wide enough for sums and products of 64-bit counts. The __extension__ marker keeps pedantic
// builds from complaining about the non-standard type.
__extension__ typedef __int128 Wide;

// $1 context, $2 now, $3 now - 120 h, $4 the entry window. LEAST ignores a
// NULL start, so with fewer entries than the window the counts start at $3.
constexpr std::string_view canvas_usage_stats_sql = R"(WITH entries AS (
    SELECT occurred_at FROM usage_event
    WHERE context_id = $1::uuid AND entity_type = 'context' AND event_type = 'open' AND deleted = false
      AND occurred_at <= $2::timestamptz
), context_history AS (
    SELECT COUNT(*)::int8 AS context_entry_count, MIN(occurred_at) AS first_context_entry_at,
           (SELECT occurred_at FROM entries ORDER BY occurred_at DESC OFFSET $4::int8 - 1 LIMIT 1)
               AS entry_period_start
    FROM entries
), recent_counts AS (
    SELECT e.canvas_app_ref_id, COUNT(*)::int8 AS call_count
    FROM usage_event e CROSS JOIN context_history h
    WHERE e.context_id = $1::uuid AND e.entity_type = 'canvas_app' AND e.event_type = 'open' AND e.deleted = false
      AND e.occurred_at >= LEAST($3::timestamptz, h.entry_period_start) AND e.occurred_at <= $2::timestamptz
    GROUP BY e.canvas_app_ref_id
)
SELECT h.context_entry_count, to_json(h.first_context_entry_at) AS first_context_entry_at, a.id::text AS app_id,
       COALESCE(r.call_count, 0)::int8 AS call_count, to_json(a.created_at) AS created_at,
       to_json(latest.occurred_at) AS last_called_at, latest.occurred_at::text AS last_called_at_text
FROM canvas_app a
CROSS JOIN context_history h
LEFT JOIN recent_counts r ON r.canvas_app_ref_id = a.id
LEFT JOIN LATERAL (
    SELECT e.occurred_at FROM usage_event e
    WHERE e.context_id = a.context_id AND e.canvas_app_ref_id = a.id AND e.entity_type = 'canvas_app'
      AND e.event_type = 'open' AND e.deleted = false AND e.occurred_at <= $2::timestamptz
    ORDER BY e.occurred_at DESC LIMIT 1
) latest ON true
WHERE a.context_id = $1::uuid AND a.deleted = false AND a.visible_on_canvas = true
ORDER BY a.id)";

// The only step that leaves whole numbers, so sums and products stay exact until the division. The
// denominator must not be zero: callers pass the number of apps of a non-empty list, or a total
// already known to be at least 1.
double canvas_usage_ratio(Wide numerator, Wide denominator) {
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

// Calls are counted from the earlier of two starts: 120 h ago or the fifth latest entry. If that
// entry was nine days ago, nine days of calls count; if it was yesterday, the full 120 h do. The
// statement filters by context id alone, so whether the owner may see the context has to be
// settled before this is called.
Result<std::vector<AppUsageFacts>> canvas_app_usage_stats(connection::DbExecutor& executor, std::string_view context_id,
                                                          UtcTime now) {
    // The order of the list is the numbering $1 to $4. Times go over as text and are cast in the
    // SQL.
    auto rows =
        BC_TRY(executor
                   .query_rows(canvas_usage_stats_sql, {Json(std::string(context_id)), Json(format_rfc3339(now)),
                                                        Json(format_rfc3339(now - history_span)), Json(entry_window)})
                   .context(std::string(usage_stats_query_context)));
    std::vector<AppUsageFacts> facts;
    facts.reserve(rows.size());
    for (const Json& row : rows) {
        // The first row that does not decode ends the read, and the rows before it are dropped
        // with it.
        facts.push_back(BC_TRY(json::read<AppUsageFacts>(row).context(std::string(usage_stats_row_context))));
    }
    return facts;
}

CanvasAppUsageStatsResult calculate_stats(std::string_view context_id, const std::vector<AppUsageFacts>& facts,
                                          UtcTime now) {
    CanvasAppUsageStatsResult result;
    result.context_id = std::string(context_id);
    // Both the front row and the division by the number of apps below need at least one row.
    if (facts.empty()) return result;

    const Wide n = static_cast<Wide>(facts.size());
    Wide total = 0;
    for (const auto& app : facts) total += app.call_count;

    // Each row carries the same context history, so the first one speaks for all.
    const AppUsageFacts& first = facts.front();
    // Exactly 120 h is old enough. The test for a first time has to stand before the line that
    // reads its value.
    const bool ready = first.context_entry_count >= entry_window && first.first_context_entry_at &&
                       first.first_context_entry_at->value <= now - history_span;
    // A ready context without calls gets an average of 0, while one that is not ready keeps an
    // empty average.
    if (ready) result.average_call_count = canvas_usage_ratio(total, n);

    result.apps.reserve(facts.size());
    for (const auto& app : facts) {
        const Wide calls = app.call_count;
        CanvasAppUsageStats stats;
        stats.app_id = app.app_id;
        stats.call_count = app.call_count;
        stats.last_called_at = app.last_called_at_text;
        // Calls divided by the average, rearranged to divide only once: 8 of 10 calls between two
        // apps is 8*2/10 = 1.6. Without any calls there is nothing to compare with, and the total
        // would be a zero divisor.
        if (ready && total >= 1) stats.relative_usage = canvas_usage_ratio(calls * n, total);
        const bool old = app.created_at.value <= now - history_span;
        // Inclusive, so a call exactly 72 h ago still protects the app.
        const bool called_recently = app.last_called_at && app.last_called_at->value >= now - recent_call_span;
        // The last term asks whether the app has at most half the average, in whole numbers: calls
        // <= total/n/2 becomes 2*calls*n <= total. With 1 and 3 calls the first app gives 4 <= 4
        // and is stale. A lone app has no others to fall behind, hence n >= 2.
        stats.is_stale = ready && n >= 2 && total >= 1 && old && !called_recently && 2 * calls * n <= total;
        result.apps.push_back(std::move(stats));
    }
    return result;
}

Result<CanvasAppUsageStatsResult> usage_stats_for_context(connection::DbExecutor& executor, std::string_view context_id,
                                                          UtcTime now) {
    // The canonical form is used from here on, so the reply and the refusal show it even when the
    // id came in upper case.
    const std::string canonical = BC_TRY(uuid::parse_canonical(context_id));
    // Must precede the query, which looks at neither the owner nor the context's deleted flag.
    const bool visible = BC_TRY(mutations::common::is_context_visible_for_current_owner(executor, canonical));
    if (!visible) return fail("context {} is missing or unavailable", canonical);
    auto facts = BC_TRY(canvas_app_usage_stats(executor, canonical, now));
    return calculate_stats(canonical, facts, now);
}

// Flooring cannot give a time after the clock's, and it leaves no finer digits than PostgreSQL's
// timestamps hold.
UtcTime usage_stats_now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

void install_canvas_app_read_handlers(worker::DbWorkerHandlers& handlers) {
    handlers.set<worker::CanvasAppPreviewsByContext>(
        [](worker::DbWorkerContext& context,
           worker::CanvasAppPreviewsByContext& request) -> Result<types::CanvasAppPreviewsByContextOutput> {
            // The id goes on as it was sent; unlike the usage read, a malformed one fails only at
            // the cast in the SQL.
            auto previews = BC_TRY(canvas_app::canvas_app_previews_by_context(context.connection, request.input));
            return types::CanvasAppPreviewsByContextOutput{std::move(previews)};
        });
    handlers.set<worker::CanvasAppUsageStats>(
        [](worker::DbWorkerContext& context, worker::CanvasAppUsageStats& request) {
            // The clock is read when the request is handled, so time spent waiting in a queue does
            // not age the figures.
            return usage_stats_for_context(context.connection, request.context_id, usage_stats_now());
        });
}

}  // namespace bc::plugins::db::queries::canvas_usage
