#pragma once

// The usage statistics of a context's canvas apps: one query over the opens
// recorded in usage_event, then the formula that turns its rows into the
// reply; and the database thread's handlers for this read and the previews.
//
// Everything here runs on the database thread, outside any transaction, and
// never writes. Nothing is cached: each request computes afresh.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/queries/canvas_usage/usage_facts.hpp"
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"
#include "plugins/db/worker/worker.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::queries::canvas_usage {

using types::canvas_usage::CanvasAppUsageStatsResult;

// The counting window covers at least this many of the context's latest
// entries, and the history is ready only with at least this many.
inline constexpr std::int64_t entry_window = 5;
// The history's minimum age, a stale app's minimum age and the counting
// window's minimum length.
inline constexpr std::chrono::seconds history_span{432000};
// An open this recent keeps an app from being stale.
inline constexpr std::chrono::seconds recent_call_span{259200};

inline constexpr std::string_view usage_stats_query_context = "failed to query canvas app usage stats";
inline constexpr std::string_view usage_stats_row_context = "invalid usage stats row";

// One row per visible, live app of the context (which must already be a
// canonical id), in app id order. Fails with "failed to query canvas app
// usage stats" over the executor's error, or with "invalid usage stats row"
// over the first row that does not decode.
Result<std::vector<AppUsageFacts>> canvas_app_usage_stats(connection::DbExecutor& executor, std::string_view context_id,
                                                          UtcTime now);

// The figures for the rows, in their order. Counts are summed and multiplied
// in 128 bits, so no count overflows.
CanvasAppUsageStatsResult calculate_stats(std::string_view context_id, const std::vector<AppUsageFacts>& facts,
                                          UtcTime now);

// The whole read for a context id as the front end sent it: the id is parsed
// (the parser's error) and made canonical, the context must be visible to the
// current owner ("context {} is missing or unavailable"), then the query and
// the formula at `now`.
Result<CanvasAppUsageStatsResult> usage_stats_for_context(connection::DbExecutor& executor, std::string_view context_id,
                                                          UtcTime now);

// The current UTC time, cut to whole microseconds.
UtcTime usage_stats_now();

// Installs the handlers of CanvasAppPreviewsByContext and CanvasAppUsageStats.
void install_canvas_app_read_handlers(worker::DbWorkerHandlers& handlers);

}  // namespace bc::plugins::db::queries::canvas_usage
