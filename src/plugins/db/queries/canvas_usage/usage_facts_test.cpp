/*
 * Tests the timestamp conversions and the decoding of JSON rows into AppUsageFacts without a
 * database. Both tests run tables of texts, comparing accepted ones with values built from plain
 * numbers and refused ones with the exact error message.
 */
#include "plugins/db/queries/canvas_usage/usage_facts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace bc::plugins::db::queries::canvas_usage {
namespace {

using namespace std::chrono;

// Builds the expected instant by chrono arithmetic, so the parser is not checked against itself.
UtcTime facts_test_time(int y, unsigned m, unsigned d, int h, int min, int s, int micros) {
    return UtcTime(sys_days(year_month_day{year(y), month(m), day(d)})) + hours(h) + minutes(min) + seconds(s) +
           microseconds(micros);
}

TEST(UsageTimestamps, ReadRfc3339TimesWithAnyOffsetAndWriteUtcWithMicroseconds) {
    const UtcTime instant = facts_test_time(2026, 12, 15, 20, 52, 4, 123456);
    // All seven texts name one instant. 02:22:04 on the 16th less 5:30 and 19:52:04 plus 1:00 both
    // give 20:52:04 on the 15th. The last text shows that extra digits are cut, as rounding would
    // give 123457.
    const std::vector<std::string> same = {
        "2026-12-15T20:52:04.123456+00:00", "2026-12-15T20:52:04.123456Z",      "2026-12-15t20:52:04.123456z",
        "2026-12-15 20:52:04.123456+00:00", "2026-12-16T02:22:04.123456+05:30", "2026-12-15T19:52:04.123456-01:00",
        "2026-12-15T20:52:04.1234569Z",
    };
    for (const auto& text : same) {
        SCOPED_TRACE(text);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(parsed->value, instant);
    }
    EXPECT_EQ(parse_rfc3339("2026-12-15T20:52:04Z")->value, facts_test_time(2026, 12, 15, 20, 52, 4, 0));
    // The fraction is read as a decimal part: .5 is 500000 microseconds, not 5.
    EXPECT_EQ(parse_rfc3339("2026-12-15T20:52:04.5Z")->value, facts_test_time(2026, 12, 15, 20, 52, 4, 500000));
    EXPECT_EQ(format_rfc3339(instant), "2026-12-15T20:52:04.123456Z");
    // Covers a leap day and the zero padding of every field, with 7 microseconds written as
    // .000007.
    EXPECT_EQ(format_rfc3339(facts_test_time(2000, 2, 29, 0, 0, 0, 7)), "2000-02-29T00:00:00.000007Z");

    // Each text breaks one rule, among them a missing zone, hour 24, a dot without digits, an
    // offset without its colon, a five-digit year and a trailing space.
    for (const std::string bad :
         {"infinity", "2026-12-15", "2026-12-15T20:52:04", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
          "2026-12-15T20:52:04.Z", "2026-12-15T20:52:04+0100", "12026-12-15T20:52:04Z", "2026-12-15T20:52:04Z "}) {
        SCOPED_TRACE(bad);
        auto parsed = parse_rfc3339(bad);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().to_string(), "invalid value: string \"" + bad + "\", expected an RFC 3339 date-time");
    }
}

TEST(UsageFactsRows, DecodeByColumnNameOrPositionAndRefuseRowsThatDoNotFit) {
    const UtcTime created = facts_test_time(2026, 1, 2, 3, 4, 5, 6);
    const UtcTime called = facts_test_time(2026, 2, 1, 0, 0, 0, 0);
    AppUsageFacts full;
    full.context_entry_count = 7;
    full.first_context_entry_at = UtcTimestamp{facts_test_time(2025, 12, 1, 0, 0, 0, 0)};
    full.app_id = "a1";
    full.call_count = 3;
    full.created_at = UtcTimestamp{created};
    full.last_called_at = UtcTimestamp{called};
    full.last_called_at_text = "2026-02-01 00:00:00+00";

    // Keeps app_id and created_at, which a row must have, and empties the three columns that may
    // be null.
    AppUsageFacts bare = full;
    bare.first_context_entry_at.reset();
    bare.last_called_at.reset();
    bare.last_called_at_text.reset();
    bare.context_entry_count = 0;
    bare.call_count = 0;

    // A set read means the row must decode to that value; otherwise error holds the expected
    // message.
    struct Case {
        std::string text;
        std::optional<AppUsageFacts> read;
        std::string error;
    };
    // Objects match by name in whatever order, and the unknown "extra" is ignored. The array form
    // matches by position, so it depends on the field order in json_record: moving a field there
    // changes what each element means. The refused rows also leave out the nullable columns, yet
    // each message names only the column that was deliberately broken.
    const std::vector<Case> cases = {
        {R"({"app_id":"a1","call_count":3,"context_entry_count":7,"created_at":"2026-01-02T03:04:05.000006+00:00",)"
         R"("first_context_entry_at":"2025-12-01T00:00:00+00:00","last_called_at":"2026-02-01T00:00:00+00:00",)"
         R"("last_called_at_text":"2026-02-01 00:00:00+00","extra":{"x":1}})",
         full, ""},
        {R"([7,"2025-12-01T00:00:00Z","a1",3,"2026-01-02T03:04:05.000006Z","2026-02-01T00:00:00Z",)"
         R"("2026-02-01 00:00:00+00"])",
         full, ""},
        {R"({"app_id":"a1","call_count":0,"context_entry_count":0,"created_at":"2026-01-02T03:04:05.000006Z",)"
         R"("first_context_entry_at":null,"last_called_at":null,"last_called_at_text":null})",
         bare, ""},
        {R"({"call_count":0,"context_entry_count":0,"created_at":"2026-01-02T03:04:05Z"})", std::nullopt,
         "missing field `app_id`"},
        {R"({"app_id":"a1","call_count":"3","context_entry_count":0,"created_at":"2026-01-02T03:04:05Z"})",
         std::nullopt, "invalid type: string \"3\", expected i64"},
        {R"({"app_id":"a1","call_count":0,"context_entry_count":0,"created_at":null})", std::nullopt,
         "invalid type: null, expected an RFC 3339 date-time"},
        {R"({"app_id":"a1","call_count":0,"context_entry_count":0,"created_at":"infinity"})", std::nullopt,
         "invalid value: string \"infinity\", expected an RFC 3339 date-time"},
        {R"({"app_id":"a1","app_id":"a2","call_count":0,"context_entry_count":0,"created_at":"2026-01-02T03:04:05Z"})",
         std::nullopt, "duplicate field `app_id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::read_text<AppUsageFacts>(c.text);
        // Asserting the outcome first matters in both branches, since reading the value or the
        // error of the wrong state is invalid.
        if (c.read) {
            ASSERT_TRUE(read.has_value()) << read.error().to_string();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

}  // namespace
}  // namespace bc::plugins::db::queries::canvas_usage
