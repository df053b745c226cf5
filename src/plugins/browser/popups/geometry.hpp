#pragma once

// Where a tab's pop-up windows go: exactly over the tab window's client
// area, so a pop-up covers its tab like a sheet. UI thread only.

#include <vector>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::popups::geometry {

// The tab window's client area in screen coordinates; its bounds when that
// area is empty in either direction.
platform::cef::Rect target_bounds(const platform::cef::RefPtr<platform::cef::Window>& tab_window);

// Gives `window` the rectangle and each of its child views (0, 0, width,
// height) with width and height at least 1. A closed window is skipped.
void place_window(const platform::cef::RefPtr<platform::cef::Window>& window, platform::cef::Rect target);

// Every open window in `popup_windows` takes the tab window's target
// rectangle; nothing for an empty list.
void reposition_popup_windows(const platform::cef::RefPtr<platform::cef::Window>& tab_window,
                              const std::vector<platform::cef::RefPtr<platform::cef::Window>>& popup_windows);

}  // namespace bc::plugins::browser::popups::geometry
