#include "plugins/browser/popups/geometry.hpp"

#include <algorithm>

namespace bc::plugins::browser::popups::geometry {

namespace cef = platform::cef;

cef::Rect target_bounds(const cef::RefPtr<cef::Window>& tab_window) {
    const cef::Rect client = tab_window->client_area_bounds_in_screen();
    if (client.width < 1 || client.height < 1) return tab_window->bounds();
    return client;
}

void place_window(const cef::RefPtr<cef::Window>& window, cef::Rect target) {
    if (!window || window->is_closed()) return;
    window->set_bounds(target);
    const cef::Rect inner{0, 0, std::max(target.width, 1), std::max(target.height, 1)};
    for (const auto& view : window->child_views()) view->set_bounds(inner);
}

void reposition_popup_windows(const cef::RefPtr<cef::Window>& tab_window,
                              const std::vector<cef::RefPtr<cef::Window>>& popup_windows) {
    if (popup_windows.empty() || !tab_window) return;
    const cef::Rect target = target_bounds(tab_window);
    for (const auto& window : popup_windows) place_window(window, target);
}

}  // namespace bc::plugins::browser::popups::geometry
