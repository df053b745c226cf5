/*
 * Builds browser views and windows for the model, with shared state kept in a ModelCore. A view
 * made from a client and URL holds those until a window attaches it, and only then creates its
 * browser; a view made from an existing BrowserState has its browser from the start. The window
 * side hands attach and close requests to the view, and closing runs later as a task posted to the
 * core.
 */
#include "platform/cef/model/model_internal.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::model {

class ModelBrowserView final : public BrowserView {
public:
    ModelBrowserView(std::shared_ptr<ModelCore> core, RefPtr<Client> client, std::string url,
                     RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate)
        : m_count(core, &core->views), m_core(std::move(core)), m_client(std::move(client)), m_url(std::move(url)),
          m_context(std::move(context)), m_delegate(std::move(delegate)) {}
    // Starts with m_state set, so attach() only updates the bounds: it creates no second browser
    // and does not call on_browser_created.
    ModelBrowserView(std::shared_ptr<ModelCore> core, std::shared_ptr<BrowserState> state,
                     RefPtr<BrowserViewDelegate> delegate)
        : m_count(core, &core->views), m_core(std::move(core)), m_delegate(std::move(delegate)),
          m_state(std::move(state)) {}

    RefPtr<Browser> browser() override {
        // A refused call returns null, the same result as a view whose browser does not exist yet.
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
            // Only the size is kept: attaching at {10, 20, 800, 600} stores {0, 0, 800, 600}. This
            // also happens when the browser already exists.
            m_bounds = Rect{0, 0, bounds.width, bounds.height};
            if (m_state) return;
            // Client and context are moved out under the lock, which ends before create_browser,
            // so a delegate that calls back into this view does not deadlock on the non-recursive
            // m_mutex.
            client = std::move(m_client);
            context = std::move(m_context);
        }
        RefPtr<BrowserViewDelegate> delegate = m_delegate;
        RefPtr<BrowserView> self(this);
        auto state = create_browser(m_core, std::move(client), m_url, std::move(context),
                                    [delegate, self](const RefPtr<Browser>& browser) {
                                        if (delegate) delegate->on_browser_created(self, browser);
                                    });
        {
            // The state's delegate is written under the core's mutex, which is released before
            // m_mutex is taken.
            std::lock_guard core_lock(m_core->mutex);
            state->view_delegate = delegate;
        }
        std::lock_guard lock(m_mutex);
        m_state = std::move(state);
    }
    std::shared_ptr<BrowserState> state() {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

private:
    // Must stay declared above m_core: members initialize in declaration order, and m_count reads
    // core before m_core moves from it.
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

class ModelWindow final : public ServerWindow {
public:
    ModelWindow(std::shared_ptr<ModelCore> core, RefPtr<WindowDelegate> delegate)
        : ServerWindow(core, std::move(delegate)), m_count(core), m_core(std::move(core)) {}

protected:
    // The journal records the call; strict mode flags it off the UI thread.
    bool enter(std::string_view call) override { return m_core->enter(call, true); }
    windowing::WindowServer* server() const override { return m_core->server; }
    // The cast is unchecked, so every view given to this window must be a ModelBrowserView.
    void attach_view(BrowserView& view, Rect bounds) override { static_cast<ModelBrowserView&>(view).attach(bounds); }
    void close_view(BrowserView& view) override {
        // A view that was never attached has no state, so nothing is posted.
        if (auto state = static_cast<ModelBrowserView&>(view).state()) {
            // The task holds its own references to core and state, so it can run after the window
            // and view are gone.
            m_core->post([core = m_core, state] { close_browser_now(core, state, true); });
        }
    }

private:
    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
};

}  // namespace

RefPtr<BrowserView> make_browser_view(const std::shared_ptr<ModelCore>& core, RefPtr<Client> client, std::string url,
                                      RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate) {
    return make_ref<ModelBrowserView>(core, std::move(client), std::move(url), std::move(context), std::move(delegate));
}

RefPtr<BrowserView> bound_browser_view(const std::shared_ptr<ModelCore>& core, std::shared_ptr<BrowserState> state,
                                       RefPtr<BrowserViewDelegate> delegate) {
    return make_ref<ModelBrowserView>(core, std::move(state), std::move(delegate));
}

RefPtr<Window> make_window(const std::shared_ptr<ModelCore>& core, RefPtr<WindowDelegate> delegate) {
    auto window = make_ref<ModelWindow>(core, std::move(delegate));
    // If opening fails, the only reference held here is dropped and the caller gets null.
    if (!window->open()) return nullptr;
    return window;
}

}  // namespace bc::platform::cef::model
