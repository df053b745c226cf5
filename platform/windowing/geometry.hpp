#pragma once

// Plain values of the window server: rectangles in points (AppKit frames,
// origin at the bottom left) and colours with components from 0 to 1.

namespace bc::platform::windowing {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace bc::platform::windowing
