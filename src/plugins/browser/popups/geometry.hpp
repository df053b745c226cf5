#pragma once

// Where a tab's pop-up windows go: over the tab window's client area, at the
// place and size their pages asked for, bounded by that area (a pop-up whose
// page asked for nothing covers it like a sheet). UI thread only.

#include <optional>
#include <vector>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::popups::geometry {

// The smallest pop-up side, unless the tab is smaller still.
inline constexpr std::int32_t min_popup_side = 100;

// The tab window's client area in screen coordinates; its bounds when that
// area is empty in either direction.
platform::cef::Rect target_bounds(const platform::cef::RefPtr<platform::cef::Window>& tab_window);

// Where a pop-up lies over a tab area of `width` x `height`, relative to it:
// the asked size within [min_popup_side, the area] (the area's where not
// asked), at the asked place moved to stay inside (centred where not
// asked); without anything asked, the whole area as it is. Anything asked
// gives a rectangle inside the area, at least 1 x 1.
platform::cef::Rect placement(const std::optional<platform::cef::PopupFeatures>& asked, std::int32_t width,
                              std::int32_t height);

// The strip at the top of the tab area kept for a pop-up's title bar, which
// is drawn above the pop-up: a pop-up never lies under it, so the bar never
// hides the top of its page (a sign-in page's fields or buttons). Kept only
// where the tab is more than twice as tall.
inline constexpr std::int32_t title_bar_room = 24;

// `placement` in the tab area below that strip, relative to the whole area:
// an asked place that lies below it is kept.
platform::cef::Rect framed_placement(const std::optional<platform::cef::PopupFeatures>& asked, std::int32_t width,
                                     std::int32_t height);

// Gives `window` the rectangle and each of its child views (0, 0, width,
// height) with width and height at least 1. A closed window is skipped.
void place_window(const platform::cef::RefPtr<platform::cef::Window>& window, platform::cef::Rect target);

struct PlacedWindow {
    platform::cef::RefPtr<platform::cef::Window> window;
    std::optional<platform::cef::PopupFeatures> asked;
};

// The screen rectangle of a pop-up over `tab_window`.
platform::cef::Rect popup_bounds(const platform::cef::RefPtr<platform::cef::Window>& tab_window,
                                 const std::optional<platform::cef::PopupFeatures>& asked);

// Every open window in `popup_windows` takes its place over the tab window;
// nothing for an empty list.
void reposition_popup_windows(const platform::cef::RefPtr<platform::cef::Window>& tab_window,
                              const std::vector<PlacedWindow>& popup_windows);

}  // namespace bc::plugins::browser::popups::geometry
