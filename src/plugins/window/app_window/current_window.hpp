#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace bc::plugins::window::app_window {

class AppWindow;

// The window the application shows now, for what asks it from elsewhere (a
// second launch, the main page's dropped files): set once it is open, cleared
// before it closes. The composition root makes one and the application's
// window services hold it. The lock is held while `use` runs, so the window
// is never closed under it; nullopt when there is none.
class CurrentWindow {
public:
    void set(AppWindow* window) {
        std::lock_guard lock(m_mutex);
        m_window = window;
    }
    template <class F>
    auto with(F&& use) -> std::optional<decltype(use(std::declval<AppWindow&>()))> {
        std::lock_guard lock(m_mutex);
        if (m_window == nullptr) return std::nullopt;
        return use(*m_window);
    }

private:
    std::mutex m_mutex;
    AppWindow* m_window = nullptr;
};

}  // namespace bc::plugins::window::app_window
