// Windows and browser views of the Chromium engine: window-server windows
// (ServerWindow) whose content size is the page's viewport.

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::chromium {

// Ties a page to a place in a window. A view either carries what is needed to make a browser,
// which attach() does once it is added to a window, or is bound from the start to an existing
// BrowserState. ChromiumWindow passes the ServerWindow hooks on to its views, and the functions at
// the end build both kinds of object. All of them share one EngineCore, which supplies the window
// server, the profiles, the browser ids and the shutdown flag.
class ChromiumBrowserView final : public BrowserView {
public:
    ChromiumBrowserView(std::shared_ptr<EngineCore> core, RefPtr<Client> client, std::string url,
                        RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate, bool without_extensions)
        : m_count(core, &core->views), m_core(std::move(core)), m_client(std::move(client)), m_url(std::move(url)),
          m_context(std::move(context)), m_delegate(std::move(delegate)), m_without_extensions(without_extensions) {}
    // With the state already set, attach() only updates the bounds and never creates a second
    // browser.
    ChromiumBrowserView(std::shared_ptr<EngineCore> core, std::shared_ptr<BrowserState> state,
                        RefPtr<BrowserViewDelegate> delegate)
        : m_count(core, &core->views), m_core(std::move(core)), m_delegate(std::move(delegate)),
          m_state(std::move(state)) {}

    // Null until attach() has made the state.
    RefPtr<Browser> browser() override { return m_state ? browser_facade(m_core, m_state) : nullptr; }
    // The page gets only the size, with its origin at zero: a view at 10,20 sized 640x480 gives a
    // viewport of 0,0,640,480. Before attach() the bounds are just remembered.
    void set_bounds(Rect bounds) override {
        m_bounds = bounds;
        if (m_state) set_viewport(m_state, Rect{0, 0, bounds.width, bounds.height});
    }
    Rect bounds() override { return m_bounds; }
    std::optional<PopupFeatures> popup_features() override { return m_state ? m_state->popup_features : std::nullopt; }

    // Added to a window: the browser comes to life (once).
    void attach(Rect bounds) {
        m_bounds = Rect{0, 0, bounds.width, bounds.height};
        // Attaching again keeps the existing browser, and none is started once the engine has shut
        // down.
        if (m_state || m_core->shut_down.load()) return;
        // Relies on the context passed in being a ChromiumContext, as the cast doesn't check.
        RefPtr<ChromiumContext> context(static_cast<ChromiumContext*>(m_context.get()));
        if (!context) {
            // No context given: the profile "Default" under the root.
            RequestContextSettings settings;
            settings.cache_path = (m_core->settings.root_cache_path / "Default").string();
            // The path is normalised first, so different spellings such as "root/./Default" and
            // "root/Default" lead to the same profile.
            auto profile = m_core->profile_for(std::filesystem::path(settings.cache_path).lexically_normal(), settings);
            context = make_ref<ChromiumContext>(m_core, profile);
        }
        auto state = std::make_shared<BrowserState>();
        state->id = m_core->next_browser_id.fetch_add(1);
        // Moved, not copied: the view gives up its client here, which works because the check on
        // m_state lets this part run only once.
        state->client = std::move(m_client);
        state->context = context;
        state->profile = context->profile();
        state->initial_url = m_url;
        state->bounds = m_bounds;
        state->without_extensions = m_without_extensions;
        RefPtr<BrowserViewDelegate> delegate = std::move(m_delegate);
        state->view_delegate = delegate;
        // The callback holds the view and the view holds the state, so they keep each other alive
        // for as long as after_created is set.
        RefPtr<BrowserView> self(this);
        if (delegate) {
            // The view and its delegate are kept until the browser exists.
            state->after_created = [delegate, self](const RefPtr<Browser>& browser) {
                delegate->on_browser_created(self, browser);
            };
        }
        m_context.reset();
        // Set before the hand-over, so browser() already works if the profile calls back during
        // add_browser.
        m_state = state;
        context->profile()->add_browser(state);
    }
    const std::shared_ptr<BrowserState>& state() const { return m_state; }

private:
    // Must stay ahead of m_core: members are initialised in this order, and m_core moves from the
    // core that this one still has to read. It is also destroyed last.
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    RefPtr<Client> m_client;
    const std::string m_url;
    RefPtr<RequestContext> m_context;
    RefPtr<BrowserViewDelegate> m_delegate;
    const bool m_without_extensions = false;
    std::shared_ptr<BrowserState> m_state;
    Rect m_bounds;
};

namespace {

class ChromiumWindow final : public ServerWindow {
public:
    ChromiumWindow(std::shared_ptr<EngineCore> core, RefPtr<WindowDelegate> delegate)
        : ServerWindow(core, std::move(delegate)), m_count(core), m_core(std::move(core)) {}

protected:
    // The name passed in is ignored; what decides is whether the caller is on the UI thread.
    bool enter(std::string_view) override { return m_core->on_ui(); }
    windowing::WindowServer* server() const override { return m_core->server; }
    void attach_view(BrowserView& view, Rect bounds) override {
        static_cast<ChromiumBrowserView&>(view).attach(bounds);
    }
    void close_view(BrowserView& view) override {
        // A view that was never attached has no state, so there is nothing to close.
        if (const auto& state = static_cast<ChromiumBrowserView&>(view).state()) request_browser_close(state, true);
    }

private:
    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
};

}  // namespace

RefPtr<BrowserView> make_browser_view(const std::shared_ptr<EngineCore>& core, RefPtr<Client> client, std::string url,
                                      RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate,
                                      bool without_extensions) {
    // No browser starts here; that waits until the view is attached to a window.
    return make_ref<ChromiumBrowserView>(core, std::move(client), std::move(url), std::move(context),
                                         std::move(delegate), without_extensions);
}

RefPtr<BrowserView> bound_browser_view(const std::shared_ptr<EngineCore>& core, std::shared_ptr<BrowserState> state,
                                       RefPtr<BrowserViewDelegate> delegate) {
    return make_ref<ChromiumBrowserView>(core, std::move(state), std::move(delegate));
}

RefPtr<Window> make_window(const std::shared_ptr<EngineCore>& core, RefPtr<WindowDelegate> delegate) {
    auto window = make_ref<ChromiumWindow>(core, std::move(delegate));
    // If opening fails the caller gets null, and the half-made window is released on return.
    if (!window->open()) return nullptr;
    return window;
}

}  // namespace bc::platform::cef::chromium
