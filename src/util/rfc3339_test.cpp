/*
 * Checks the RFC 3339 reader against tables of accepted and refused texts, and the writer against
 * exact strings, including a round trip through both.
 */
#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

namespace bc::util::rfc3339 {
namespace {

using namespace std::chrono;

TEST(Rfc3339Test, StrictFormsReadToTheirUtcInstant) {
    // Several spellings below name this one instant: 13:00 at +03:00 and 09:30 at -00:30 both come
    // to 10:00 UTC.
    const Instant base = sys_days(2024y / May / 1) + 10h;
    const std::vector<std::pair<std::string, Instant>> accepted{
        {"2024-05-01T10:00:00Z", base},
        {"2024-05-01t10:00:00z", base},
        {"2024-05-01T13:00:00+03:00", base},
        {"2024-05-01T09:30:00-00:30", base},
        {"2024-05-01T10:00:00.5Z", base + 500ms},
        {"2024-05-01T10:00:00.1234567891Z", base + 123456us},
        {"9999-12-31T23:59:59.999Z", sys_days(9999y / December / 31) + 23h + 59min + 59s + 999ms},
        {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
        {"2016-12-31T23:59:60Z", sys_days(2017y / January / 1)},
    };
    for (const auto& [text, instant] : accepted) {
        SCOPED_TRACE(text);
        auto read = parse(text);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, instant);
    }
    // Each text breaks one rule, such as a missing zone, a space for the T, a point without
    // digits, an offset without its colon or minutes, an impossible date, hour or second, or stray
    // blanks around the text.
    for (const std::string text :
         {"", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-05-01T10:00Z", "2024-05-01T10:00:00.Z",
          "2024-05-01T10:00:00+0300", "2024-05-01T10:00:00+03", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00Z ", " 2024-05-01T10:00:00Z", "2024-05-01T10:00:00+24:00",
          "24-05-01T10:00:00Z", "2024-05-01T10:00:61Z"}) {
        SCOPED_TRACE(text);
        auto read = parse(text);
        ASSERT_FALSE(read);
        // The inputs hold no character that quoting would escape, so plain quotes around the text
        // give the expected message.
        EXPECT_EQ(read.error().to_string(), "invalid RFC 3339 date-time: \"" + text + "\"");
    }
}

TEST(Rfc3339Test, WrittenWithThreeFlooredDigitsAndZ) {
    const Instant base = sys_days(2026y / December / 19) + 14h + 8min + 51s;
    // 123999 microseconds would round to 124 milliseconds; flooring keeps 123.
    EXPECT_EQ(format_millis(base + 123999us), "2026-12-19T14:08:51.123Z");
    EXPECT_EQ(format_millis(sys_days(2999y / January / 1)), "2999-01-01T00:00:00.000Z");
    EXPECT_EQ(format_millis(base), "2026-12-19T14:08:51.000Z");
    // An instant before the epoch has a negative count and must still give a time of day within
    // the previous day.
    EXPECT_EQ(format_millis(sys_days(1970y / January / 1) - 1ms), "1969-12-31T23:59:59.999Z");
    // Whole milliseconds survive writing and reading unchanged; finer digits would be lost.
    EXPECT_EQ(parse(format_millis(base + 7ms)).value(), base + 7ms);
}

}  // namespace
}  // namespace bc::util::rfc3339
