// Windows and browser views of the Chromium engine: window-server windows
// whose content size is the page's viewport.

#include "platform/cef/chromium/engine_internal.hpp"

namespace bc::platform::cef::chromium {

class ChromiumBrowserView final : public BrowserView {
public:
    ChromiumBrowserView(std::shared_ptr<EngineCore> core, RefPtr<Client> client, std::string url,
                        RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate)
        : m_count(core, &core->views), m_core(std::move(core)), m_client(std::move(client)), m_url(std::move(url)),
          m_context(std::move(context)), m_delegate(std::move(delegate)) {}

    RefPtr<Browser> browser() override { return m_state ? browser_facade(m_core, m_state) : nullptr; }
    void set_bounds(Rect bounds) override {
        m_bounds = bounds;
        if (m_state) set_viewport(m_state, Rect{0, 0, bounds.width, bounds.height});
    }
    Rect bounds() override { return m_bounds; }

    // Added to a window: the browser comes to life (once).
    void attach(Rect bounds) {
        m_bounds = Rect{0, 0, bounds.width, bounds.height};
        if (m_state || m_core->shut_down.load()) return;
        RefPtr<ChromiumContext> context(static_cast<ChromiumContext*>(m_context.get()));
        if (!context) {
            // No context given: the profile "Default" under the root.
            RequestContextSettings settings;
            settings.cache_path = (m_core->settings.root_cache_path / "Default").string();
            auto profile = m_core->profile_for(std::filesystem::path(settings.cache_path).lexically_normal(), settings);
            context = make_ref<ChromiumContext>(m_core, profile);
        }
        auto state = std::make_shared<BrowserState>();
        state->id = m_core->next_browser_id.fetch_add(1);
        state->client = std::move(m_client);
        state->context = context;
        state->profile = context->profile();
        state->initial_url = m_url;
        state->bounds = m_bounds;
        RefPtr<BrowserViewDelegate> delegate = std::move(m_delegate);
        RefPtr<BrowserView> self(this);
        if (delegate) {
            // The view and its delegate are kept until the browser exists.
            state->after_created = [delegate, self](const RefPtr<Browser>& browser) {
                delegate->on_browser_created(self, browser);
            };
        }
        m_context.reset();
        m_state = state;
        context->profile()->add_browser(state);
    }
    const std::shared_ptr<BrowserState>& state() const { return m_state; }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    RefPtr<Client> m_client;
    const std::string m_url;
    RefPtr<RequestContext> m_context;
    RefPtr<BrowserViewDelegate> m_delegate;
    std::shared_ptr<BrowserState> m_state;
    Rect m_bounds;
};

namespace {

Rect clamp_rect(Rect r) {
    if (r.width < 0) r.width = 0;
    if (r.height < 0) r.height = 0;
    return r;
}

class ChromiumWindow final : public Window {
public:
    ChromiumWindow(std::shared_ptr<EngineCore> core, RefPtr<WindowDelegate> delegate)
        : m_count(core), m_core(std::move(core)), m_delegate(std::move(delegate)) {}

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
    ~ChromiumWindow() override {
        if (m_live) m_core->windows.fetch_sub(1);
    }

    void add_child_view(RefPtr<BrowserView> view) override {
        if (m_closed || !view || !m_core->on_ui()) return;
        static_cast<ChromiumBrowserView*>(view.get())->attach(m_bounds);
        m_views.push_back(std::move(view));
    }
    void show() override {
        if (m_closed) return;
        (void)m_core->server->order_front(m_id);
        m_visible = true;
    }
    void hide() override {
        if (m_closed) return;
        (void)m_core->server->order_out(m_id);
        m_visible = false;
    }
    void close() override {
        if (m_closed) return;
        RefPtr<Window> self(this);
        if (m_delegate && !m_delegate->can_close(self)) return;
        m_closed = true;
        m_visible = false;
        if (m_core->server) (void)m_core->server->close(m_id);
        // The browsers inside go with their window.
        for (auto& view : m_views) {
            if (const auto& state = static_cast<ChromiumBrowserView*>(view.get())->state()) {
                request_browser_close(state, true);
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
    bool is_closed() override { return m_closed; }
    bool is_visible() override { return m_visible; }
    void activate() override {
        if (m_closed) return;
        (void)m_core->server->make_key_and_order_front(m_id);
        m_visible = true;
    }
    void set_bounds(Rect bounds) override {
        if (m_closed) return;
        m_bounds = clamp_rect(bounds);
        (void)m_core->server->set_frame(m_id, m_core->to_server(m_bounds));
        for (auto& view : m_views) view->set_bounds(Rect{0, 0, m_bounds.width, m_bounds.height});
    }
    Rect bounds() override { return m_bounds; }
    Rect client_area_bounds_in_screen() override { return m_bounds; }
    windowing::WindowId window_handle() override { return m_closed ? 0 : m_id; }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    RefPtr<WindowDelegate> m_delegate;
    std::vector<RefPtr<BrowserView>> m_views;
    windowing::WindowId m_id = 0;
    Rect m_bounds;
    bool m_visible = false;
    bool m_closed = false;
    bool m_live = false;
};

}  // namespace

RefPtr<BrowserView> make_browser_view(const std::shared_ptr<EngineCore>& core, RefPtr<Client> client,
                                      std::string url, RefPtr<RequestContext> context,
                                      RefPtr<BrowserViewDelegate> delegate) {
    return make_ref<ChromiumBrowserView>(core, std::move(client), std::move(url), std::move(context),
                                         std::move(delegate));
}

RefPtr<Window> make_window(const std::shared_ptr<EngineCore>& core, RefPtr<WindowDelegate> delegate) {
    auto window = make_ref<ChromiumWindow>(core, std::move(delegate));
    if (!window->open()) return nullptr;
    return window;
}

}  // namespace bc::platform::cef::chromium
