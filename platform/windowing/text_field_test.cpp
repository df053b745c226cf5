#include "platform/windowing/text_field.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace bc::platform::windowing {
namespace {

TEST(WindowingTextField, CountsCodePointsWithBadBytesAsOneEach) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"Привет", 6},  // two bytes each
        {"日本", 2},    // three bytes each
        {"a😀b", 3},     // four bytes
        {"\xff", 1},
        {"a\xe2\x82", 3},     // a cut three-byte sequence: two bad bytes
        {"\xc0\xaf", 2},      // overlong form of "/"
        {"\xed\xa0\x80", 3},  // a surrogate
        {"\x80\x80x", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_code_points(c.text), c.count);
    }
}

TEST(WindowingTextField, FittingMetric) {
    struct Case {
        std::string text;
        double size;
        Size fitted;
    };
    // Width ceil(0.6 * size * longest line), height ceil(1.25 * size * lines).
    const Case cases[] = {
        {"", 14, {0, 18}},                    // 17.5 rounds up
        {"Open", 14, {34, 18}},               // 33.6
        {"Hello", 10, {30, 13}},              // exactly 30, 12.5
        {"Hello", 20, {60, 25}},              // exact both ways: no extra point
        {"Привет", 14, {51, 18}},             // 50.4
        {"a\nlonger line\nb", 12, {80, 45}},  // 11 code points: 79.2; 3 lines
        {"x\n", 16, {10, 40}},                // a trailing newline adds an empty line
        {"\xff\xfe", 14, {17, 18}},           // two bad bytes: 16.8
        {"ab", 13.5, {17, 17}},               // 16.2, 16.875
        {"ab", 0, {0, 0}},
        {"ab", -14, {0, 0}},
        {"ab", std::numeric_limits<double>::infinity(), {0, 0}},
        {"ab", std::numeric_limits<double>::quiet_NaN(), {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.size));
        EXPECT_EQ(fitted_size(c.text, c.size), c.fitted);
    }
}

TEST(WindowingTextField, SizeToFitKeepsTheOrigin) {
    TextField field{
        "Open link", Font{FontFace{"DejaVu Sans", "Book", "/x.ttf"}, 14}, {0.4, 0.4, 0.4, 1}, {5, 7, 1000, 100}};
    field.size_to_fit();
    EXPECT_EQ(field.frame, (Rect{5, 7, 76, 18}));  // 9 code points: 75.6
}

}  // namespace
}  // namespace bc::platform::windowing
