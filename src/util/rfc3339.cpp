/*
 * Converts between RFC 3339 text and UTC instants in microseconds. The reader takes the date and
 * time from fixed positions, then walks a cursor over the optional fraction and the required zone,
 * and refuses the text if anything is left over. The writer floors to milliseconds and prints UTC.
 */
#include "util/rfc3339.hpp"

#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace bc::util::rfc3339 {
namespace {

using namespace std::chrono;

// The value of `count` ASCII digits at text[at], or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // A field that runs past the end reads as missing, so callers can ask for any position without
    // checking the length first.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Result<Instant> parse(std::string_view text) {
    const auto refuse = [&] { return fail("invalid RFC 3339 date-time: {}", text::debug_quoted(text)); };
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // The digit checks must come first: once the seconds at 17 and 18 are read, the text has at
    // least 19 characters and the separator indexes are in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return refuse();
    }
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return refuse();

    std::size_t at = 19;
    microseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        std::int64_t micros = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            // Digits past the sixth are still consumed, so that the zone is found after them, but
            // do not count.
            if (at - first < 6) micros = micros * 10 + (text[at] - '0');
        }
        if (at == first) return refuse();
        // Scales a short fraction to microseconds: ".5" reads as 5 and becomes 500000.
        for (std::size_t kept = at - first; kept < 6; ++kept) micros *= 10;
        fraction = microseconds(micros);
    }
    if (at >= text.size()) return refuse();
    minutes offset{0};
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const auto offset_hours = digits(text, at + 1, 2), offset_minutes = digits(text, at + 4, 2);
        // text[at + 3] is read only after the offset minutes behind it were found, so it is in
        // range.
        if (!offset_hours || !offset_minutes || text[at + 3] != ':' || *offset_hours > 23 || *offset_minutes > 59) {
            return refuse();
        }
        offset = hours(*offset_hours) + minutes(*offset_minutes);
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return refuse();
    }
    if (at != text.size()) return refuse();
    // Local time is ahead of UTC by the offset, hence the subtraction: 13:00+03:00 is 10:00 UTC.
    // Second 60 simply carries into the next minute.
    return Instant(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction - offset;
}

std::string format_millis(Instant instant) {
    // Floor rounds towards the past even before 1970, where a cast would round towards zero. One
    // millisecond before the epoch falls on day -1 with a time of 23:59:59.999.
    const auto millis = floor<milliseconds>(instant);
    const auto day_start = floor<days>(millis);
    const year_month_day date(day_start);
    const hh_mm_ss time(millis - day_start);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace bc::util::rfc3339
