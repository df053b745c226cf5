#pragma once

// Where a tooltip goes: the clamp area, the placement by position, and the
// conversion to the window server's frames.
//
// Coordinates here are global points with the origin at the top left of the
// primary screen and y growing downwards (the space the front end's anchors
// and the shell's window geometry use); server frames have the origin at the
// bottom left, and place_frame converts at the end. Pure functions, except
// window_bounds, which asks the shell (any thread).

#include <optional>

#include "platform/shell/window.hpp"
#include "platform/windowing/geometry.hpp"
#include "types/tooltip.hpp"

namespace bc::plugins::tooltip::placement {

// Margin kept from the clamp area's edges, and the gap of a cursor tooltip
// that flips above its anchor.
inline constexpr double edge_margin = 5;
inline constexpr double flip_gap = 10;

struct Bounds {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct TopLeft {
    double left = 0, top = 0;
    friend bool operator==(const TopLeft&, const TopLeft&) = default;
};

// The window's outer frame in global points: its outer position and size in
// physical pixels divided by its scale factor. None when a query fails (the
// failure is dropped) or the scale factor is not a finite number above 0.
std::optional<Bounds> window_bounds(const platform::shell::Window& window);

// The top-left corner of a tooltip of `width` by `height` for the anchor
// (x, y), fitted into `area`: first the vertical fit (a cursor tooltip that
// would pass the bottom flips above the anchor), then the right edge, then
// the left edge, then the top edge, so the left and top edges win. The
// comparisons are strict: touching a limit exactly moves nothing.
TopLeft place(types::tooltip::TooltipPosition position, double x, double y, double width, double height,
              const Bounds& area);

// The server frame of a tooltip at `corner`, with `primary_height` the
// height of the primary screen.
platform::windowing::Rect to_server_frame(const TopLeft& corner, double width, double height, double primary_height);

}  // namespace bc::plugins::tooltip::placement
