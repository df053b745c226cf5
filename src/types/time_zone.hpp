#pragma once

// What the front end learns when the system time zone changes: the instant
// and the local offset, read together. Written {"unixTimeMs":..,
// "utcOffsetMinutes":..}, with no envelope. A plain value.

#include <cstdint>

#include "util/json_record.hpp"

namespace bc::types::time_zone {

struct TimeZoneChangePayload {
    std::int64_t unix_time_ms = 0;
    std::int32_t utc_offset_minutes = 0;

    friend bool operator==(const TimeZoneChangePayload&, const TimeZoneChangePayload&) = default;
};

constexpr auto json_record(bc::json::Tag<TimeZoneChangePayload>) {
    using namespace bc::json;
    return record<TimeZoneChangePayload>("TimeZoneChangePayload", Unknown::Ignore,
                                         field("unixTimeMs", &TimeZoneChangePayload::unix_time_ms),
                                         field("utcOffsetMinutes", &TimeZoneChangePayload::utc_offset_minutes));
}

// The event's record: the payload itself.
using TimeZoneChangeEvent = TimeZoneChangePayload;

}  // namespace bc::types::time_zone
