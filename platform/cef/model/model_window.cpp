#include "platform/cef/model/model_internal.hpp"

namespace bc::platform::cef::model {

class ModelBrowserView final : public BrowserView {
public:
    ModelBrowserView(std::shared_ptr<ModelCore> core, RefPtr<Client> client, std::string url,
                     RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate)
        : m_count(core, &core->views), m_core(std::move(core)), m_client(std::move(client)), m_url(std::move(url)),
          m_context(std::move(context)), m_delegate(std::move(delegate)) {}

    RefPtr<Browser> browser() override {
        if (!m_core->enter("BrowserView::browser", true)) return nullptr;
        std::lock_guard lock(m_mutex);
        return m_state ? browser_facade(m_core, m_state) : nullptr;
    }
    void set_bounds(Rect bounds) override {
        if (!m_core->enter("BrowserView::set_bounds", true)) return;
        std::lock_guard lock(m_mutex);
        m_bounds = bounds;
    }
    Rect bounds() override {
        if (!m_core->enter("BrowserView::bounds", true)) return {};
        std::lock_guard lock(m_mutex);
        return m_bounds;
    }

    // Added to a window: the browser comes to life (once).
    void attach(Rect bounds) {
        RefPtr<Client> client;
        RefPtr<RequestContext> context;
        {
            std::lock_guard lock(m_mutex);
            m_bounds = Rect{0, 0, bounds.width, bounds.height};
            if (m_state) return;
            client = std::move(m_client);
            context = std::move(m_context);
        }
        RefPtr<BrowserViewDelegate> delegate = m_delegate;
        RefPtr<BrowserView> self(this);
        auto state = create_browser(m_core, std::move(client), m_url, std::move(context),
                                    [delegate, self](const RefPtr<Browser>& browser) {
                                        if (delegate) delegate->on_browser_created(self, browser);
                                    });
        std::lock_guard lock(m_mutex);
        m_state = std::move(state);
    }
    std::shared_ptr<BrowserState> state() {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

private:
    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    std::mutex m_mutex;
    RefPtr<Client> m_client;
    const std::string m_url;
    RefPtr<RequestContext> m_context;
    RefPtr<BrowserViewDelegate> m_delegate;
    std::shared_ptr<BrowserState> m_state;
    Rect m_bounds;
};

namespace {

Rect clamp(Rect r) {
    if (r.width < 0) r.width = 0;
    if (r.height < 0) r.height = 0;
    return r;
}

class ModelWindow final : public Window {
public:
    ModelWindow(std::shared_ptr<ModelCore> core, RefPtr<WindowDelegate> delegate)
        : m_count(core), m_core(std::move(core)), m_delegate(std::move(delegate)) {}

    // UI thread: makes the window-server window and tells the delegate.
    bool open() {
        RefPtr<Window> self(this);
        Rect initial = m_delegate ? m_delegate->get_initial_bounds(self) : Rect{};
        if (initial.width <= 0 || initial.height <= 0) initial = Rect{initial.x, initial.y, 800, 600};
        windowing::WindowSpec spec;
        if (m_delegate && m_delegate->is_frameless(self)) spec.style_mask = 0;
        spec.frame = m_core->to_server(initial);
        spec.content.kind = "browser";
        auto id = m_core->server->create_window(spec);
        if (!id) return false;
        m_id = *id;
        m_bounds = initial;
        m_live = true;
        m_core->windows.fetch_add(1);
        if (m_delegate) m_delegate->on_window_created(self);
        return true;
    }

    ~ModelWindow() override {
        if (m_live) m_core->windows.fetch_sub(1);
    }

    void add_child_view(RefPtr<BrowserView> view) override {
        if (!m_core->enter("Window::add_child_view", true) || m_closed || !view) return;
        auto* model_view = static_cast<ModelBrowserView*>(view.get());
        model_view->attach(m_bounds);
        m_views.push_back(std::move(view));
    }
    void show() override {
        if (!m_core->enter("Window::show", true) || m_closed) return;
        (void)m_core->server->order_front(m_id);  // a refusal leaves the flag as the truth
        m_visible = true;
    }
    void hide() override {
        if (!m_core->enter("Window::hide", true) || m_closed) return;
        (void)m_core->server->order_out(m_id);
        m_visible = false;
    }
    void close() override {
        if (!m_core->enter("Window::close", true) || m_closed) return;
        RefPtr<Window> self(this);
        if (m_delegate && !m_delegate->can_close(self)) return;
        m_closed = true;
        m_visible = false;
        (void)m_core->server->close(m_id);
        // The browsers inside go with their window.
        for (auto& view : m_views) {
            if (auto state = static_cast<ModelBrowserView*>(view.get())->state()) {
                m_core->post([core = m_core, state] { close_browser_now(core, state, true); });
            }
        }
        auto delegate = std::move(m_delegate);
        auto views = std::move(m_views);
        if (m_live) {
            m_live = false;
            m_core->windows.fetch_sub(1);
        }
        if (delegate) delegate->on_window_destroyed(self);
    }
    bool is_closed() override {
        m_core->enter("Window::is_closed", true);
        return m_closed;
    }
    bool is_visible() override {
        if (!m_core->enter("Window::is_visible", true)) return false;
        return m_visible;
    }
    void activate() override {
        if (!m_core->enter("Window::activate", true) || m_closed) return;
        (void)m_core->server->make_key_and_order_front(m_id);
        m_visible = true;
    }
    void set_bounds(Rect bounds) override {
        if (!m_core->enter("Window::set_bounds", true) || m_closed) return;
        m_bounds = clamp(bounds);
        (void)m_core->server->set_frame(m_id, m_core->to_server(m_bounds));
        for (auto& view : m_views) view->set_bounds(Rect{0, 0, m_bounds.width, m_bounds.height});
    }
    Rect bounds() override {
        if (!m_core->enter("Window::bounds", true)) return {};
        return m_bounds;
    }
    Rect client_area_bounds_in_screen() override {
        if (!m_core->enter("Window::client_area_bounds_in_screen", true)) return {};
        return m_bounds;
    }
    windowing::WindowId window_handle() override {
        if (!m_core->enter("Window::window_handle", true)) return 0;
        return m_closed ? 0 : m_id;
    }

private:
    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    RefPtr<WindowDelegate> m_delegate;
    std::vector<RefPtr<BrowserView>> m_views;
    windowing::WindowId m_id = 0;
    Rect m_bounds;
    bool m_visible = false;
    bool m_closed = false;
    bool m_live = false;
};

}  // namespace

RefPtr<BrowserView> make_browser_view(const std::shared_ptr<ModelCore>& core, RefPtr<Client> client,
                                      std::string url, RefPtr<RequestContext> context,
                                      RefPtr<BrowserViewDelegate> delegate) {
    return make_ref<ModelBrowserView>(core, std::move(client), std::move(url), std::move(context),
                                      std::move(delegate));
}

RefPtr<Window> make_window(const std::shared_ptr<ModelCore>& core, RefPtr<WindowDelegate> delegate) {
    auto window = make_ref<ModelWindow>(core, std::move(delegate));
    if (!window->open()) return nullptr;
    return window;
}

}  // namespace bc::platform::cef::model
