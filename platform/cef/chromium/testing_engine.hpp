#pragma once

// For tests and benchmarks of an engine on a loop of its own: running a step on
// the UI thread from another thread, waiting for a request context, and
// opening a browser in a window. No test framework needed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/cef/engine.hpp"

namespace bc::platform::cef::chromium::testing {

// Runs `fn` on `engine`'s UI thread and waits for it. Not on the UI thread.
// False (and `fn` never run) when the loop refused it.
template <class F>
bool run_on_ui(Engine& engine, F&& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    runtime::Task task = [&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    };
    if (!engine.loop().post(task)) return false;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return true;
}

// Waits for on_request_context_initialized. Any thread.
class ContextReady final : public RequestContextHandler {
public:
    void on_request_context_initialized(const RefPtr<RequestContext>& context) override {
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_ok = bool(context);
        m_cv.notify_all();
    }
    // Whether it came, within `bound`, with the context (not with none).
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, bound, [&] { return m_done; });
        return m_done && m_ok;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false, m_ok = false;
};

// UI thread: a shown window of `bounds` holding a browser view of `url` in
// `context` for `client`; null when the engine made none.
inline RefPtr<Window> open_browser_window(const RefPtr<Client>& client, const std::string& url,
                                          const RefPtr<RequestContext>& context, Rect bounds = {0, 0, 800, 600}) {
    struct Delegate final : WindowDelegate {
        explicit Delegate(Rect r) : r(r) {}
        Rect get_initial_bounds(const RefPtr<Window>&) override { return r; }
        Rect r;
    };
    auto window = cef_window_create_top_level(make_ref<Delegate>(bounds));
    if (!window) return nullptr;
    auto view = cef_browser_view_create(client, url, {}, context, nullptr);
    if (!view) return nullptr;
    window->add_child_view(view);
    window->show();
    return window;
}

}  // namespace bc::platform::cef::chromium::testing
