#pragma once

// Text fields of the window server and their fitting metric.
//
// There is no text renderer here, so fitting uses a fixed metric that tests can
// compute by hand:
// - a line's width is 0.6 em per code point, the text's width that of its
//   longest line ("\n" separates lines);
// - its height is 1.25 em per line (an empty text is one empty line);
// - both are rounded up to whole points, 1 em being the font's point size.
// Code points are counted over UTF-8; each byte of an ill-formed sequence
// counts as one.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/windowing/fonts.hpp"
#include "platform/windowing/geometry.hpp"

namespace bc::platform::windowing {

inline constexpr double em_per_code_point = 0.6;
inline constexpr double line_height_em = 1.25;

struct Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// Code points of UTF-8 text, each byte of an ill-formed sequence counted alone.
std::size_t count_code_points(std::string_view text);

// The fitted size of a text at a point size, by the metric above; a size that
// is not a positive finite number fits to nothing (0 by 0).
Size fitted_size(std::string_view text, double point_size);

struct TextField {
    std::string text;
    Font font;
    Color colour;
    Rect frame;

    // Keeps the origin and takes the fitted size, as a label's size-to-fit does.
    void size_to_fit();
};

}  // namespace bc::platform::windowing
