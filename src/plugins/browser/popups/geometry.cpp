/*
 * Works out where each pop-up lies over its tab and applies that to the windows. placement and
 * framed_placement compute in coordinates relative to the tab area; popup_bounds then adds the
 * area's screen origin, and place_window hands the result to the engine. No state is kept, so a
 * window that moved or resized needs the chain run again.
 */
#include "plugins/browser/popups/geometry.hpp"

#include <algorithm>
#include <climits>

namespace bc::plugins::browser::popups::geometry {

namespace cef = platform::cef;

cef::Rect target_bounds(const cef::RefPtr<cef::Window>& tab_window) {
    const cef::Rect client = tab_window->client_area_bounds_in_screen();
    if (client.width < 1 || client.height < 1) return tab_window->bounds();
    return client;
}

cef::Rect placement(const std::optional<cef::PopupFeatures>& asked, std::int32_t width, std::int32_t height) {
    if (!asked) return cef::Rect{0, 0, width, height};
    width = std::max(width, 1);
    height = std::max(height, 1);
    const auto side = [](const std::optional<std::int32_t>& want, std::int32_t room) {
        if (!want) return room;
        // The lower bound shrinks with the room because std::clamp needs low <= high: an asked 10
        // gives 100 in a room of 800, but 60 in a room of 60.
        return std::clamp(*want, std::min(min_popup_side, room), room);
    };
    const auto at = [](const std::optional<std::int32_t>& want, std::int32_t size, std::int32_t room) {
        if (!want) return (room - size) / 2;
        // side has already kept size within room, so room - size is never negative here.
        return std::clamp(*want, 0, room - size);
    };
    const std::int32_t w = side(asked->width, width);
    const std::int32_t h = side(asked->height, height);
    return cef::Rect{at(asked->x, w, width), at(asked->y, h, height), w, h};
}

cef::Rect framed_placement(const std::optional<cef::PopupFeatures>& asked, std::int32_t width, std::int32_t height) {
    if (height <= 2 * title_bar_room) return placement(asked, width, height);
    // The asked place stays where it was asked, only kept below the strip.
    std::optional<cef::PopupFeatures> below = asked;
    // Takes the strip off before placement clamps, and it is added back after: an asked y of 100
    // becomes 76, then 100 again, while 10 becomes -14, is clamped to 0 and ends at 24. The
    // comparison keeps the subtraction from overflowing near INT32_MIN.
    if (below && below->y) below->y = *below->y > INT32_MIN + title_bar_room ? *below->y - title_bar_room : INT32_MIN;
    cef::Rect place = placement(below, width, height - title_bar_room);
    place.y += title_bar_room;
    return place;
}

cef::Rect popup_bounds(const cef::RefPtr<cef::Window>& tab_window, const std::optional<cef::PopupFeatures>& asked) {
    const cef::Rect area = target_bounds(tab_window);
    const cef::Rect place = framed_placement(asked, area.width, area.height);
    return cef::Rect{area.x + place.x, area.y + place.y, place.width, place.height};
}

void place_window(const cef::RefPtr<cef::Window>& window, cef::Rect target) {
    if (!window || window->is_closed()) return;
    window->set_bounds(target);
    // Child views are placed relative to their window, hence the origin of 0, 0.
    const cef::Rect inner{0, 0, std::max(target.width, 1), std::max(target.height, 1)};
    for (const auto& view : window->child_views()) view->set_bounds(inner);
}

void reposition_popup_windows(const cef::RefPtr<cef::Window>& tab_window,
                              const std::vector<PlacedWindow>& popup_windows) {
    if (popup_windows.empty() || !tab_window) return;
    for (const auto& placed : popup_windows) place_window(placed.window, popup_bounds(tab_window, placed.asked));
}

}  // namespace bc::plugins::browser::popups::geometry
