#include "plugins/tooltip/placement.hpp"
#include "platform/windowing/server.hpp"

#include <cmath>

namespace bc::plugins::tooltip::placement {

std::optional<Bounds> window_bounds(const platform::shell::Window& window) {
    auto scale = window.scale_factor();
    auto position = window.outer_position();
    auto size = window.outer_size();
    if (!scale || !position || !size) {
        return std::nullopt;
    }
    // Dividing by a zero, negative or NaN scale would give bounds that clamp
    // the tooltip anywhere; the screen is the better area then.
    if (!std::isfinite(*scale) || !(*scale > 0)) {
        return std::nullopt;
    }
    const double x = static_cast<double>(position->x) / *scale;
    const double y = static_cast<double>(position->y) / *scale;
    const double width = static_cast<double>(size->width) / *scale;
    const double height = static_cast<double>(size->height) / *scale;
    return Bounds{x, y, x + width, y + height};
}

TopLeft place(types::tooltip::TooltipPosition position, double x, double y, double width, double height,
              const Bounds& area) {
    using types::tooltip::TooltipPosition;
    TopLeft at;
    switch (position) {
        case TooltipPosition::Top: at = {x - width / 2, y - height}; break;
        case TooltipPosition::Bottom: at = {x - width / 2, y}; break;
        case TooltipPosition::Left: at = {x - width, y - height / 2}; break;
        case TooltipPosition::Right: at = {x, y - height / 2}; break;
        case TooltipPosition::Cursor: at = {x, y}; break;
    }
    if (position == TooltipPosition::Cursor) {
        if (y + height > area.max_y - edge_margin) {
            at.top = y - height - flip_gap;
        }
    } else if (at.top + height > area.max_y - edge_margin) {
        at.top = area.max_y - height - edge_margin;
    }
    if (at.left + width > area.max_x - edge_margin) {
        at.left = area.max_x - width - edge_margin;
    }
    if (at.left < area.min_x + edge_margin) {
        at.left = area.min_x + edge_margin;
    }
    if (at.top < area.min_y + edge_margin) {
        at.top = area.min_y + edge_margin;
    }
    return at;
}

platform::windowing::Rect to_server_frame(const TopLeft& corner, double width, double height, double primary_height) {
    return {corner.left, primary_height - corner.top - height, width, height};
}

}  // namespace bc::plugins::tooltip::placement
