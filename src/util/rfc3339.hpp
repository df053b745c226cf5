#pragma once

// RFC 3339 date-times: one strict reader and one writer for every place
// that exchanges instants as text. Pure functions, any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::util::rfc3339 {

// Microseconds: every year 0000-9999 fits (nanoseconds end in 2262).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DD" "T"|"t" "hh:mm:ss" [ "." digits ] ("Z"|"z"|"+hh:mm"|"-hh:mm"),
// nothing before or after, taken to the UTC instant. Fraction digits past
// the sixth are dropped; a leap second 60 counts as the next minute's first.
// Fails with "invalid RFC 3339 date-time: <quoted text>".
Result<Instant> parse(std::string_view text);

// "2026-12-19T14:08:51.123Z": UTC, exactly three fraction digits, floored.
std::string format_millis(Instant instant);

}  // namespace bc::util::rfc3339
