/*
 * Measures a label's text without drawing it: size_to_fit hands the text and font size to
 * fitted_size, which splits at newlines, finds the longest line with count_code_points and scales
 * that and the line count.
 */
#include "platform/windowing/text_field.hpp"

#include <algorithm>
#include <cmath>

#include "util/text.hpp"

namespace bc::platform::windowing {

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto seq = util::text::decode_utf8(text, at);
        // After a bad byte decoding starts again at the very next one.
        at += seq.valid ? seq.length : 1;
        ++count;
    }
    return count;
}

Size fitted_size(std::string_view text, double point_size) {
    // Infinity passes the first test and is caught by the second.
    if (!(point_size > 0) || !std::isfinite(point_size)) {
        return Size{};
    }
    std::size_t widest = 0;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        widest = std::max(widest, count_code_points(line));
        ++lines;
        if (end == std::string_view::npos) {
            break;
        }
        // For "x\n" this equals the text's length, which find and substr accept, so the empty last
        // line is counted.
        start = end + 1;
    }
    // 0.6 as 3/5 and 1.25 as 5/4: for whole point sizes the products are then
    // exact, so rounding up never adds a point to an exact result.
    const double n = static_cast<double>(widest);
    const double l = static_cast<double>(lines);
    return Size{std::ceil(point_size * n * 3.0 / 5.0), std::ceil(point_size * l * 5.0 / 4.0)};
}

void TextField::size_to_fit() {
    const Size size = fitted_size(text, font.size);
    frame.width = size.width;
    frame.height = size.height;
}

}  // namespace bc::platform::windowing
