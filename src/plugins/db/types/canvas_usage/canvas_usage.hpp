#pragma once

// The records of the canvas app usage statistics: the reply for one context,
// one entry per app, and the event that tells the main window to ask again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace bc::plugins::db::types::canvas_usage {

struct CanvasAppUsageStats {
    std::string app_id;
    // Opens inside the counting window.
    std::int64_t call_count = 0;
    // The latest open at or before now, at any age, as the database's text
    // form of the instant.
    std::optional<std::string> last_called_at;
    // call_count over the average; none until the history is ready and the
    // window holds a call.
    std::optional<double> relative_usage;
    bool is_stale = false;

    friend bool operator==(const CanvasAppUsageStats&, const CanvasAppUsageStats&) = default;
};

struct CanvasAppUsageStatsResult {
    // Canonical: hyphenated, lower case.
    std::string context_id;
    std::optional<double> average_call_count;
    // In ascending app id order.
    std::vector<CanvasAppUsageStats> apps;

    friend bool operator==(const CanvasAppUsageStatsResult&, const CanvasAppUsageStatsResult&) = default;
};

// Sent to the window "main" only.
struct CanvasAppUsageStatsInvalidatedEvent {
    static constexpr std::string_view type_name = "CanvasAppUsageStatsInvalidatedEvent";
    // As the database wrote it in the notice (lower case).
    std::string context_id;

    friend bool operator==(const CanvasAppUsageStatsInvalidatedEvent&,
                           const CanvasAppUsageStatsInvalidatedEvent&) = default;
};

constexpr auto json_record(json::Tag<CanvasAppUsageStats>) {
    using namespace json;
    using R = CanvasAppUsageStats;
    return record<R>("CanvasAppUsageStats", Unknown::Ignore, field("appId", &R::app_id),
                     field("callCount", &R::call_count), field("lastCalledAt", &R::last_called_at),
                     field("relativeUsage", &R::relative_usage), field("isStale", &R::is_stale));
}

constexpr auto json_record(json::Tag<CanvasAppUsageStatsResult>) {
    using namespace json;
    using R = CanvasAppUsageStatsResult;
    return record<R>("CanvasAppUsageStatsResult", Unknown::Ignore, field("contextId", &R::context_id),
                     field("averageCallCount", &R::average_call_count), field("apps", &R::apps));
}

constexpr auto json_record(json::Tag<CanvasAppUsageStatsInvalidatedEvent>) {
    using namespace json;
    using R = CanvasAppUsageStatsInvalidatedEvent;
    return record<R>("CanvasAppUsageStatsInvalidatedEvent", Unknown::Ignore, field("contextId", &R::context_id));
}

}  // namespace bc::plugins::db::types::canvas_usage
