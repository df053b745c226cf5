/*
 * Runs a top-level window as a window of the window server and keeps its bounds, visibility and
 * views on this side. open() has to succeed first, since it obtains the id that the later calls
 * pass to the server. Those calls go through the engine's enter() check, and the ones that change
 * something also stop once the window is closed. Bounds are stored in top-left coordinates and
 * converted only on their way to the server.
 */
#include "platform/cef/server_window.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef {

RefPtr<Window> WindowDelegate::get_parent_window(const RefPtr<Window>& window, bool& is_menu, bool& can_activate_menu) {
    (void)window, (void)is_menu, (void)can_activate_menu;
    return nullptr;
}

// Each counter is loaded on its own, so the values need not belong to one instant while other
// threads create or destroy objects.
void LiveCounters::fill(EngineCounts& out) const {
    out.browsers = browsers.load();
    out.windows = windows.load();
    out.views = views.load();
    out.contexts = contexts.load();
    out.registrations = registrations.load();
    out.objects = objects.load();
}

namespace {

Rect without_negative_size(Rect r) {
    if (r.width < 0) r.width = 0;
    if (r.height < 0) r.height = 0;
    return r;
}

}  // namespace

ServerWindow::ServerWindow(std::shared_ptr<LiveCounters> counters, RefPtr<WindowDelegate> delegate)
    : m_counters(std::move(counters)), m_delegate(std::move(delegate)) {}

// Covers a window that goes without close(); close() clears m_live, so the count drops once either
// way.
ServerWindow::~ServerWindow() {
    if (m_live) m_counters->windows.fetch_sub(1);
}

// Flips the y axis and names the lower edge: on a screen 1080 high, y 100 with height 600 becomes
// 1080 - 100 - 600 = 380. Without a screen list the height is taken as 1080.
windowing::Rect ServerWindow::to_server(Rect r) const {
    double height = 1080;
    if (auto* s = server()) {
        if (auto screens = s->screens(); screens && !screens->empty()) height = screens->front().frame.height;
    }
    return windowing::Rect{double(r.x), height - r.y - r.height, double(r.width), double(r.height)};
}

bool ServerWindow::open() {
    auto* s = server();
    if (s == nullptr) return false;
    RefPtr<Window> self(this);
    Rect initial = m_delegate ? m_delegate->get_initial_bounds(self) : Rect{};
    if (initial.width <= 0 || initial.height <= 0) initial = Rect{initial.x, initial.y, 800, 600};
    windowing::WindowSpec spec;
    if (m_delegate && m_delegate->is_frameless(self)) spec.style_mask = 0;
    spec.frame = to_server(initial);
    spec.content.kind = "browser";
    bool is_menu = false;
    bool can_activate_menu = true;
    RefPtr<Window> parent = m_delegate ? m_delegate->get_parent_window(self, is_menu, can_activate_menu) : nullptr;
    // A parent that is closed or refuses the call gives handle 0 and counts as no parent.
    const windowing::WindowId parent_id = parent ? parent->window_handle() : 0;
    auto id = s->create_window(spec);
    if (!id) return false;
    // Nothing is recorded yet, so closing the new server window undoes everything: m_live is still
    // false and the window was never counted.
    if (parent_id != 0 && !s->add_child_window(parent_id, *id)) {
        (void)s->close(*id);
        return false;
    }
    // All state is set before the delegate is told, because it may call back into this window from
    // on_window_created.
    m_id = *id;
    m_bounds = initial;
    m_live = true;
    m_counters->windows.fetch_add(1);
    if (m_delegate) m_delegate->on_window_created(self);
    return true;
}

void ServerWindow::add_child_view(RefPtr<BrowserView> view) {
    if (!enter("Window::add_child_view") || m_closed || !view) return;
    // Attached before it is stored, since the move below empties `view`.
    attach_view(*view, m_bounds);
    m_views.push_back(std::move(view));
}

void ServerWindow::show() {
    if (!enter("Window::show") || m_closed) return;
    // A refusal of the server leaves the flag as the truth.
    if (auto* s = server()) (void)s->order_front(m_id);
    m_visible = true;
}

void ServerWindow::hide() {
    if (!enter("Window::hide") || m_closed) return;
    if (auto* s = server()) (void)s->order_out(m_id);
    m_visible = false;
}

void ServerWindow::close() {
    if (!enter("Window::close") || m_closed) return;
    // Keeps the window alive to the end, even if the delegate drops its own reference in a
    // callback.
    RefPtr<Window> self(this);
    if (m_delegate && !m_delegate->can_close(self)) return;
    // Set before the server, the views and the delegate are called, so a nested close() returns at
    // its first line.
    m_closed = true;
    m_visible = false;
    if (auto* s = server()) (void)s->close(m_id);
    // The browsers inside go with their window.
    for (auto& view : m_views) close_view(*view);
    // Moved into locals to break reference cycles between the window and what it holds, while both
    // stay alive until the last callback has returned.
    auto delegate = std::move(m_delegate);
    auto views = std::move(m_views);
    if (m_live) {
        m_live = false;
        m_counters->windows.fetch_sub(1);
    }
    if (delegate) delegate->on_window_destroyed(self);
}

bool ServerWindow::is_closed() {
    enter("Window::is_closed");
    return m_closed;
}

bool ServerWindow::is_visible() {
    if (!enter("Window::is_visible")) return false;
    return m_visible;
}

void ServerWindow::activate() {
    if (!enter("Window::activate") || m_closed) return;
    if (auto* s = server()) (void)s->make_key_and_order_front(m_id);
    m_visible = true;
}

void ServerWindow::set_bounds(Rect bounds) {
    if (!enter("Window::set_bounds") || m_closed) return;
    m_bounds = without_negative_size(bounds);
    if (auto* s = server()) (void)s->set_frame(m_id, to_server(m_bounds));
    // Views are placed relative to the window, so moving it to 50,40 at 800 x 600 gives each one
    // 0,0,800,600.
    for (auto& view : m_views) view->set_bounds(Rect{0, 0, m_bounds.width, m_bounds.height});
}

Rect ServerWindow::bounds() {
    if (!enter("Window::bounds")) return {};
    return m_bounds;
}

Rect ServerWindow::client_area_bounds_in_screen() {
    if (!enter("Window::client_area_bounds_in_screen")) return {};
    return m_bounds;
}

std::vector<RefPtr<BrowserView>> ServerWindow::child_views() {
    if (!enter("Window::child_views")) return {};
    return m_views;
}

windowing::WindowId ServerWindow::window_handle() {
    if (!enter("Window::window_handle")) return 0;
    return m_closed ? 0 : m_id;
}

}  // namespace bc::platform::cef
