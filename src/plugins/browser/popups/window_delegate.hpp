/*
 * Carries what one pop-up window needs from creation to destruction: the pop-up's browser host and
 * view, its starting bounds, the tab's window and the id that finds its registry entry. The open
 * or closing state is not kept here but asked of the lifecycle code through that id.
 */
#pragma once

// The window delegate of one pop-up window: a frameless child of its tab's
// window, laid over the tab's client area. UI thread only.

#include <cstdint>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::popups::window_delegate {

namespace cef = platform::cef;

class PopupWindowDelegate final : public cef::WindowDelegate {
public:
    PopupWindowDelegate(cef::RefPtr<cef::BrowserHost> host, cef::RefPtr<cef::BrowserView> browser_view,
                        cef::Rect initial_bounds, cef::RefPtr<cef::Window> parent_window, std::int32_t popup_id)
        : m_host(std::move(host)), m_browser_view(std::move(browser_view)), m_initial_bounds(initial_bounds),
          m_parent_window(std::move(parent_window)), m_popup_id(popup_id) {}

    void on_window_created(const cef::RefPtr<cef::Window>& window) override;
    void on_window_destroyed(const cef::RefPtr<cef::Window>& window) override;
    bool can_close(const cef::RefPtr<cef::Window>& window) override;
    cef::Rect get_initial_bounds(const cef::RefPtr<cef::Window>& window) override;
    bool is_frameless(const cef::RefPtr<cef::Window>& window) override;
    cef::RefPtr<cef::Window> get_parent_window(const cef::RefPtr<cef::Window>& window, bool& is_menu,
                                               bool& can_activate_menu) override;

private:
    // Tested before each use, and released with the view once the window is destroyed.
    cef::RefPtr<cef::BrowserHost> m_host;
    cef::RefPtr<cef::BrowserView> m_browser_view;
    // Serves both as the window's first bounds and, by its size alone, as the view's.
    cef::Rect m_initial_bounds;
    // May be null, and may already be closed when the pop-up's window is destroyed.
    cef::RefPtr<cef::Window> m_parent_window;
    std::int32_t m_popup_id;
};

}  // namespace bc::plugins::browser::popups::window_delegate
