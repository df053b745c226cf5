#pragma once

// For tests and benchmarks of an engine on a loop of its own: running a step on
// the UI thread from another thread, waiting for a request context, and
// opening a browser in a window. No test framework needed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/cef/handlers.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::chromium::testing {

// The browsers of a client that are open now, in creation order. Any thread.
struct OpenBrowsers final : LifeSpanHandler {
    void on_after_created(const RefPtr<Browser>& b) override {
        std::lock_guard lock(mutex);
        browsers.push_back(b);
    }
    void on_before_close(const RefPtr<Browser>& b) override {
        std::lock_guard lock(mutex);
        std::erase(browsers, b);
    }
    std::mutex mutex;
    std::vector<RefPtr<Browser>> browsers;
};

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
                                          const RefPtr<RequestContext>& context, Rect bounds = {0, 0, 800, 600},
                                          const BrowserSettings& settings = {}) {
    struct Delegate final : WindowDelegate {
        explicit Delegate(Rect r) : r(r) {}
        Rect get_initial_bounds(const RefPtr<Window>&) override { return r; }
        Rect r;
    };
    auto window = cef_window_create_top_level(make_ref<Delegate>(bounds));
    if (!window) return nullptr;
    auto view = cef_browser_view_create(client, url, settings, context, nullptr);
    if (!view) return nullptr;
    window->add_child_view(view);
    window->show();
    return window;
}

// The first method result of one id. Any thread.
class MethodResult final : public DevToolsMessageObserver {
public:
    explicit MethodResult(int id) : m_id(id) {}
    void on_dev_tools_method_result(const RefPtr<Browser>&, int id, bool success, std::string_view result) override {
        std::lock_guard lock(m_mutex);
        if (id != m_id || m_result) return;
        m_success = success;
        m_result = std::string(result);
        m_cv.notify_all();
    }
    // The result's text, when one came within `bound`.
    std::optional<std::string> wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, bound, [&] { return m_result.has_value(); });
        return m_result;
    }

private:
    const int m_id;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_success = false;
    std::optional<std::string> m_result;
};

// Evaluates `expression` in `browser`'s page (awaiting a promise, by value)
// through the DevTools pass-through, as a user of the layer would. Its value;
// null when it failed or gave no answer within `bound`. `sent` tells whether
// the layer took the message. Not on the UI thread.
inline Json evaluate_in_page(Engine& engine, const RefPtr<Browser>& browser, const std::string& expression,
                             std::chrono::milliseconds bound, bool* sent = nullptr) {
    static std::atomic<int> next_id{2000000};
    const int id = next_id.fetch_add(1);
    auto observer = make_ref<MethodResult>(id);
    RefPtr<Registration> registration;
    bool taken = false;
    run_on_ui(engine, [&] {
        registration = browser->host()->add_dev_tools_message_observer(observer);
        taken = browser->host()->send_dev_tools_message(json::dump(
            Json{{"id", id},
                 {"method", "Runtime.evaluate"},
                 {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}}));
    });
    if (sent) *sent = taken;
    Json out;
    if (auto result = taken ? observer->wait(bound) : std::nullopt) {
        if (auto parsed = json::parse(*result); parsed && parsed->is_object() && parsed->contains("result")) {
            out = (*parsed)["result"].value("value", Json());
        }
    }
    run_on_ui(engine, [&] { registration.reset(); });
    return out;
}

}  // namespace bc::platform::cef::chromium::testing
