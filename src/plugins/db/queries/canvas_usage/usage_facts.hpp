#pragma once

// One row of the usage statistics query, and the instants it carries.
//
// Pure values; any thread.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::queries::canvas_usage {

// The database's resolution.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// An instant read from an RFC 3339 date-time with its offset
// ("2026-12-15T20:52:04.123456+00:00", "...Z"); digits past the microsecond
// are cut. Anything else (another text, years past 9999, "infinity") fails
// the read.
struct UtcTimestamp {
    UtcTime value{};

    friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

Result<UtcTimestamp> parse_rfc3339(std::string_view text);
// "2026-12-15T20:52:04.123456Z": always six fractional digits, UTC.
std::string format_rfc3339(UtcTime time);

Result<UtcTimestamp> read_json(json::Tag<UtcTimestamp>, const Json& value, const json::ReadOptions& options);

struct AppUsageFacts {
    // The context's entries up to now, and the earliest; the same in every row.
    std::int64_t context_entry_count = 0;
    std::optional<UtcTimestamp> first_context_entry_at;
    std::string app_id;
    // Opens in the counting window.
    std::int64_t call_count = 0;
    UtcTimestamp created_at;
    // The latest open at or before now, as an instant and as the database's text.
    std::optional<UtcTimestamp> last_called_at;
    std::optional<std::string> last_called_at_text;

    friend bool operator==(const AppUsageFacts&, const AppUsageFacts&) = default;
};

constexpr auto json_record(json::Tag<AppUsageFacts>) {
    using namespace json;
    using R = AppUsageFacts;
    return record<R>("AppUsageFacts", Unknown::Ignore, field("context_entry_count", &R::context_entry_count),
                     field("first_context_entry_at", &R::first_context_entry_at), field("app_id", &R::app_id),
                     field("call_count", &R::call_count), field("created_at", &R::created_at),
                     field("last_called_at", &R::last_called_at),
                     field("last_called_at_text", &R::last_called_at_text));
}

}  // namespace bc::plugins::db::queries::canvas_usage
