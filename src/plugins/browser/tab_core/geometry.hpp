#pragma once

// Where a tab's window goes: a rectangle in screen points (origin at the top
// left of the primary screen), optionally anchored in the content area of a
// named application window.

#include <cstdint>
#include <optional>
#include <string>

#include "types/rect.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::geometry {

// {"windowLabel","x","y"}, all three required; x and y in points.
struct BrowserPositionAnchor {
    std::string window_label;
    double x = 0;
    double y = 0;
    friend bool operator==(const BrowserPositionAnchor&, const BrowserPositionAnchor&) = default;
};

constexpr auto json_record(bc::json::Tag<BrowserPositionAnchor>) {
    using namespace bc::json;
    using T = BrowserPositionAnchor;
    return record<T>("BrowserPositionAnchor", Unknown::Ignore, field("windowLabel", &T::window_label),
                     field("x", &T::x), field("y", &T::y));
}

}  // namespace bc::plugins::browser::geometry

namespace bc::platform::shell {
class AppHandle;
}  // namespace bc::platform::shell

namespace bc::plugins::browser::geometry {
// Rounds half away from zero, saturating at the 32-bit limits (NaN gives 0).
std::int32_t saturating_round(double value);

// Main thread: the rectangle with its x and y taken from the anchor, in the
// content area of the anchor window of `app` (rounded half away from zero,
// saturating). Without a resolvable anchor, or off the main thread, `rect`
// unchanged.
types::rect::Rect macos_bounds(const platform::shell::AppHandle& app,
                               const std::optional<BrowserPositionAnchor>& anchor, types::rect::Rect rect);
}  // namespace bc::plugins::browser::geometry
