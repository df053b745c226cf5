/*
 * Converts between RFC 3339 text and UTC instants in microseconds. A JSON value passes from
 * read_json through parse_rfc3339 to usage_facts_parse, which checks the text field by field and
 * reports failure only as an empty optional; parse_rfc3339 turns that into an error quoting the
 * text. For years 0000 to 9999, what format_rfc3339 writes parses back to the same instant.
 */
#include "plugins/db/queries/canvas_usage/usage_facts.hpp"

#include <fmt/format.h>

namespace bc::plugins::db::queries::canvas_usage {
namespace {

using namespace std::chrono;

// Writes out only on success. Callers ask for at most 4 digits, so the int cannot overflow.
bool usage_facts_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

std::optional<UtcTime> usage_facts_parse(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The shortest valid text, such as 2026-12-15T20:52:04Z, has 20 characters. Checking that
    // first keeps the fixed indexes below in range.
    if (t.size() < 20 || !usage_facts_digits(t, 0, 4, year) || t[4] != '-' || !usage_facts_digits(t, 5, 2, month) ||
        t[7] != '-' || !usage_facts_digits(t, 8, 2, day)) {
        return std::nullopt;
    }
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    if (!usage_facts_digits(t, 11, 2, hour) || t[13] != ':' || !usage_facts_digits(t, 14, 2, minute) || t[16] != ':' ||
        !usage_facts_digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    // The locals year, month and day hide the chrono types, hence the full qualification. ok()
    // refuses dates such as 30 February.
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (60) is taken as the next second's start.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t at = 19;
    std::int64_t micros = 0;
    if (at < t.size() && t[at] == '.') {
        const std::size_t first = ++at;
        int digits = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // Later digits are consumed but dropped: .1234569 gives 123456.
            if (digits < 6) {
                micros = micros * 10 + (t[at] - '0');
                ++digits;
            }
            ++at;
        }
        if (at == first) return std::nullopt;
        // Pads a short fraction to microseconds: .5 gives 5, then 500000.
        for (; digits < 6; ++digits) micros *= 10;
    }
    minutes offset{0};
    // Comparing the length first refuses trailing text and keeps t[at] in range when nothing
    // follows the seconds.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        // UTC.
    } else {
        int offset_hour = 0, offset_minute = 0;
        if (at + 6 != t.size() || (t[at] != '+' && t[at] != '-') || !usage_facts_digits(t, at + 1, 2, offset_hour) ||
            t[at + 3] != ':' || !usage_facts_digits(t, at + 4, 2, offset_minute) || offset_hour > 23 ||
            offset_minute > 59) {
            return std::nullopt;
        }
        // A positive offset means local time is ahead of UTC, so it is subtracted at the end:
        // 02:22 at +05:30 is 20:52 the day before.
        offset = hours(offset_hour) + minutes(offset_minute);
        if (t[at] == '-') offset = -offset;
    }
    return UtcTime(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros) - offset;
}

}  // namespace

Result<UtcTimestamp> parse_rfc3339(std::string_view text) {
    auto parsed = usage_facts_parse(text);
    if (!parsed)
        return std::unexpected(
            json::invalid_value(json::describe_unexpected(Json(std::string(text))), "an RFC 3339 date-time"));
    return UtcTimestamp{*parsed};
}

std::string format_rfc3339(UtcTime time) {
    // floor, unlike a truncating cast, keeps the time of day non-negative for instants before
    // 1970.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

Result<UtcTimestamp> read_json(json::Tag<UtcTimestamp>, const Json& value, const json::ReadOptions&) {
    // A null also fails here, and get_ref below needs the value to be a string.
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "an RFC 3339 date-time"));
    return parse_rfc3339(value.get_ref<const std::string&>());
}

}  // namespace bc::plugins::db::queries::canvas_usage
