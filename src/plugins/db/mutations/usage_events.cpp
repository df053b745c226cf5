/*
 * Records the opening of a canvas app as one row. The id is brought to its standard form, a lookup
 * finds the app's context for the current owner, and the insert comes last, so a failure in an
 * earlier step returns before anything is written.
 */
#include "plugins/db/mutations/usage_events.hpp"

#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "plugins/db/mutations/common.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::usage_events {

namespace {

// With nobody signed in the stored user id is NULL, and IS NOT DISTINCT FROM lets it match
// contexts without an owner, which "=" would not. A deleted app or context gives no row.
constexpr std::string_view usage_app_context_sql = R"(SELECT canvas_app.context_id::text
         FROM canvas_app
         INNER JOIN context ON context.id = canvas_app.context_id
         WHERE canvas_app.id = $1::uuid
           AND canvas_app.deleted = false
           AND context.deleted = false
           AND context.user_id IS NOT DISTINCT FROM (
             SELECT last_authenticated_user_id FROM app_state WHERE id = 1
           ))";

constexpr std::string_view usage_insert_sql =
    R"(INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)
         VALUES ($1::uuid, $2::uuid, 'canvas_app', $3::uuid, 'open', $4::timestamptz))";

// "2026-12-15T20:52:04.123456Z": UTC, always six fractional digits.
std::string usage_time_text(std::chrono::system_clock::time_point now) {
    // Flooring twice keeps the remainder between 0 and 999999. A time of 4.000005 seconds splits
    // into 4 and 5, and the padding writes "04.000005".
    const auto micros = std::chrono::floor<std::chrono::microseconds>(now);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(
                           std::chrono::time_point_cast<std::chrono::system_clock::duration>(seconds))),
                       (micros - seconds).count());
}

}  // namespace

Result<void> record_app_call(DbExecutor& executor, const types::mutation::CanvasAppUsageRecordArgs& args) {
    const std::string app_id = BC_TRY(uuid::parse_canonical(args.canvas_app_id));
    const auto context_id = BC_TRY(executor.query_optional_string(usage_app_context_sql, {Json(app_id)})
                                       .context(std::string(common::string_value_context)));
    if (!context_id) return fail("app {} is missing or unavailable", app_id);
    const std::string occurred_at = usage_time_text(std::chrono::system_clock::now());
    // A fresh id per call makes repeated openings of one app separate rows.
    return common::execute_sql(executor, usage_insert_sql,
                               {Json(uuid::new_v4()), Json(*context_id), Json(app_id), Json(occurred_at)});
}

}  // namespace bc::plugins::db::mutations::usage_events
