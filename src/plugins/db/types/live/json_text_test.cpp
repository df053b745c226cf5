/*
 * Pins the exact text of numbers, strings and nested JSON values. Expected results are literal
 * strings, so a change in layout, escaping or member order shows up as a failed comparison.
 */
#include "plugins/db/types/live/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bc::plugins::db::types::live {
namespace {

TEST(LiveJsonText, NumbersAreShortestDigitsPositionalFromEMinus5To15) {
    struct Case {
        double value;
        std::string text;
    };
    // The pairs around the limits matter most: 1e15 is positional and 1e16 is not, 0.00001 is
    // positional and 0.000001 is not. 2^64 needs 17 digits, and denorm_min has a single digit and
    // so no point.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {-2.0, "-2.0"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {999999999999999.9, "999999999999999.9"},
        {1e16, "1e+16"},
        {1.25e16, "1.25e+16"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {0.00000015, "1.5e-7"},
        {-0.00000015, "-1.5e-7"},
        {9007199254740992.0, "9007199254740992.0"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_json_number(c.value), c.text);
    }
}

TEST(LiveJsonText, StringsEscapeOnlyQuoteBackslashAndControls) {
    std::string out;
    append_json_string(out, "a\"b\\c/d\x7f\n\t\x01\b\f\r\x1f\xc3\xa9");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/d\x7f\\n\\t\\u0001\\b\\f\\r\\u001f\xc3\xa9\"");
}

TEST(LiveJsonText, PlainJsonIsCompactWithFloatsInTheFrontEndForm) {
    // The keys are out of alphabetical order on purpose: the text must keep b, a, u. The integers
    // 1 and -7 stay without a fraction beside the float 1.0, and the largest uint64 keeps all its
    // digits.
    Json value = {{"b", 1}, {"a", Json::array({1.0, -7, 1e16, nullptr, false, "x"})}, {"u", 18446744073709551615ULL}};
    EXPECT_EQ(to_json_text(value), R"({"b":1,"a":[1.0,-7,1e+16,null,false,"x"],"u":18446744073709551615})");
    EXPECT_EQ(to_json_text(Json::object()), "{}");
    EXPECT_EQ(to_json_text(Json::array()), "[]");
}

}  // namespace
}  // namespace bc::plugins::db::types::live
