/*
 * Ties the engine's window callbacks for one pop-up to its registry entry. Creation registers the
 * window and then shows, hides or closes it by the outcome; a close request is answered by the
 * lifecycle code; destruction is reported there before the handles are released.
 */
#include "plugins/browser/popups/window_delegate.hpp"

#include <algorithm>

#include "plugins/browser/popups/geometry.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/popups/tab_core.hpp"

namespace bc::plugins::browser::popups::window_delegate {

void PopupWindowDelegate::on_window_created(const cef::RefPtr<cef::Window>& window) {
    if (!window) return;
    // The answer is empty until the tab core installs it, so it is tested before the call.
    if (const auto configure = tab_core::current().configure_window) configure(window);
    const auto outcome = lifecycle::register_popup_window(m_popup_id, window);
    window->add_child_view(m_browser_view);
    if (m_browser_view) {
        // Each side is at least 1 pixel: an initial size of 0 by 300 gives a view of 1 by 300.
        m_browser_view->set_bounds(
            cef::Rect{0, 0, std::max(m_initial_bounds.width, 1), std::max(m_initial_bounds.height, 1)});
    }
    switch (outcome) {
        case lifecycle::RegisterOutcome::show:
            // Placed before it is shown, so the window does not first appear at its initial
            // bounds.
            if (m_parent_window) lifecycle::place_popup_window(m_popup_id, m_parent_window, window);
            window->show();
            if (m_host) m_host->set_focus(true);
            break;
        case lifecycle::RegisterOutcome::close_browser:
            window->hide();
            if (m_host) m_host->close_browser(true);
            break;
        case lifecycle::RegisterOutcome::close_all:
            window->hide();
            if (m_host) m_host->close_browser(true);
            // Closing the browser may already have closed the window, so that is checked first.
            if (!window->is_closed()) window->close();
            break;
    }
}

void PopupWindowDelegate::on_window_destroyed(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    const bool showable = lifecycle::handle_popup_window_destroyed(m_popup_id);
    // Activation goes back to the tab's window only if the tab can be shown and that window still
    // exists, as the tab may be closing together with its pop-ups.
    if (showable && m_parent_window && !m_parent_window->is_closed()) m_parent_window->activate();
    // The window is gone: let go of what it held.
    m_browser_view.reset();
    m_host.reset();
}

bool PopupWindowDelegate::can_close(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    return lifecycle::request_popup_close(m_popup_id);
}

cef::Rect PopupWindowDelegate::get_initial_bounds(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    return m_initial_bounds;
}

bool PopupWindowDelegate::is_frameless(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    return true;
}

cef::RefPtr<cef::Window> PopupWindowDelegate::get_parent_window(const cef::RefPtr<cef::Window>& window, bool& is_menu,
                                                                bool& can_activate_menu) {
    (void)window, (void)is_menu, (void)can_activate_menu;
    // The two menu flags keep the values the engine passed in.
    return m_parent_window;
}

}  // namespace bc::plugins::browser::popups::window_delegate
