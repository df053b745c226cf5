/*
 * Checks the placement arithmetic with plain numbers and no running application. One table drives
 * place through the five positions and the clamp steps, and a second test feeds corners to
 * to_server_frame, so a wrong tooltip position can be traced to one of the two stages. The tooltip
 * size is fixed at 62 by 26, which makes each expected corner computable by hand.
 */
#include "plugins/tooltip/placement.hpp"
#include "platform/windowing/server.hpp"

#include <gtest/gtest.h>

namespace bc::plugins::tooltip::placement {
namespace {

using types::tooltip::TooltipPosition;

// A tooltip of 62 by 26 points ("Hello" at 14 points).
constexpr double width = 62;
constexpr double height = 26;

// With the 1000 by 800 screen the limits are 5 and 995 across, 5 and 795 down. A cursor tooltip at
// y 780 would end at 806, so it flips to 780 - 26 - 10 = 744; at 769 it ends at exactly 795 and
// stays.
TEST(TooltipPlacement, PositionsFlipAndClampsInOrder) {
    struct Case {
        const char* name;
        TooltipPosition position;
        double x, y;
        Bounds area;
        TopLeft expected;
    };
    const Bounds screen{0, 0, 1000, 800};
    const Case cases[] = {
        {"top: above, centred", TooltipPosition::Top, 500, 400, screen, {469, 374}},
        {"bottom: below, centred", TooltipPosition::Bottom, 500, 400, screen, {469, 400}},
        {"left: left of, centred", TooltipPosition::Left, 500, 400, screen, {438, 387}},
        {"right: right of, centred", TooltipPosition::Right, 500, 400, screen, {500, 387}},
        {"cursor: corner at the anchor", TooltipPosition::Cursor, 500, 400, screen, {500, 400}},
        {"cursor flips above with a gap", TooltipPosition::Cursor, 500, 780, screen, {500, 744}},
        {"cursor touching the bottom limit stays", TooltipPosition::Cursor, 500, 769, screen, {500, 769}},
        {"bottom pushed up to the margin", TooltipPosition::Bottom, 500, 790, screen, {469, 769}},
        {"bottom touching the limit stays", TooltipPosition::Bottom, 500, 769, screen, {469, 769}},
        {"right edge moves it left", TooltipPosition::Cursor, 960, 400, screen, {933, 400}},
        {"right edge touching stays", TooltipPosition::Cursor, 933, 400, screen, {933, 400}},
        {"left edge moves it right", TooltipPosition::Left, 30, 400, screen, {5, 387}},
        {"top near the top is pushed down over the anchor", TooltipPosition::Top, 500, 10, screen, {469, 5}},
        {"wider than the area starts at the left margin",
         TooltipPosition::Cursor,
         120,
         400,
         Bounds{100, 0, 150, 800},
         {105, 400}},
        {"lower than the area starts at the top margin",
         TooltipPosition::Bottom,
         500,
         0,
         Bounds{0, 0, 1000, 20},
         {469, 5}},
        {"an area away from the origin", TooltipPosition::Cursor, 150, 50, Bounds{200, 100, 600, 500}, {205, 105}},
    };
    for (const auto& c : cases) {
        // The trace puts the case's name into a failure, since the comparison below is the same
        // line for the whole table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place(c.position, c.x, c.y, width, height, c.area), c.expected);
    }
}

// The y axis turns over and the frame is named by its lower edge, so the height is subtracted too:
// 900 - 374 - 26 = 500. A negative top simply adds: 900 + 100 - 26 = 974.
TEST(TooltipPlacement, ServerFramesCountFromThePrimaryScreensBottom) {
    EXPECT_EQ(to_server_frame({469, 374}, width, height, 900), (platform::windowing::Rect{469, 500, 62, 26}));
    // Above the primary screen (a second screen on top): negative top.
    EXPECT_EQ(to_server_frame({10, -100}, width, height, 900), (platform::windowing::Rect{10, 974, 62, 26}));
}

}  // namespace
}  // namespace bc::plugins::tooltip::placement
