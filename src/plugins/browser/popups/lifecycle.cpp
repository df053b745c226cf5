#include "plugins/browser/popups/lifecycle.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/cef/engine.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"

namespace bc::plugins::browser::popups::lifecycle {
namespace {

namespace cef = platform::cef;
using Popup = testing::Popup;

struct PopupRegistry {
    std::mutex mutex;
    std::map<std::int32_t, Popup> popups;
};

PopupRegistry& popup_registry() {
    static PopupRegistry registry;
    return registry;
}

std::vector<Popup> popups_of(std::string_view tab_id, bool open_only) {
    auto& registry = popup_registry();
    std::lock_guard lock(registry.mutex);
    std::vector<Popup> found;
    for (const auto& [id, popup] : registry.popups) {
        if (popup.parent_tab_id != tab_id) continue;
        if (open_only && (popup.closing || !popup.window)) continue;
        found.push_back(popup);
    }
    return found;
}

}  // namespace

std::optional<std::string> parent_of(std::int32_t browser_id) {
    auto& registry = popup_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.popups.find(browser_id);
    if (it == registry.popups.end()) return std::nullopt;
    return it->second.parent_tab_id;
}

bool is_popup(std::int32_t browser_id) { return parent_of(browser_id).has_value(); }

bool has_open_popups(std::string_view tab_id) { return !popups_of(tab_id, true).empty(); }

bool tab_has_live_popups(std::string_view tab_id) { return !popups_of(tab_id, false).empty(); }

void close_for_tab(std::string_view tab_id) {
    auto selected = popups_of(tab_id, false);
    if (selected.empty()) return;
    (void)ui_thread::run_on_cef_ui([selected = std::move(selected)] {
        for (const auto& popup : selected) {
            if (popup.window && !popup.window->is_closed()) popup.window->hide();
            if (popup.browser) {
                if (auto host = popup.browser->host()) host->close_browser(true);
            }
        }
    });
}

void set_visible_for_tab(std::string_view tab_id, bool visible) {
    auto selected = popups_of(tab_id, true);
    if (selected.empty()) return;
    (void)ui_thread::run_on_cef_ui([selected = std::move(selected), visible] {
        for (const auto& popup : selected) {
            if (popup.window->is_closed()) continue;
            if (visible) {
                popup.window->show();
            } else {
                popup.window->hide();
            }
        }
    });
}

void reposition_for_tab(std::string_view tab_id, const cef::RefPtr<cef::Window>& tab_window) {
    if (!tab_window) return;
    const auto selected = popups_of(tab_id, true);
    if (selected.empty()) return;
    const cef::Rect anchor = tab_window->bounds();
    for (const auto& popup : selected) {
        if (popup.window->is_closed()) continue;
        cef::Rect bounds = popup.window->bounds();
        bounds.x = anchor.x;
        bounds.y = anchor.y;
        popup.window->set_bounds(bounds);
    }
}

void close_all_for_exit() {
    std::vector<Popup> all;
    {
        auto& registry = popup_registry();
        std::lock_guard lock(registry.mutex);
        for (const auto& [id, popup] : registry.popups) all.push_back(popup);
    }
    if (all.empty()) return;
    (void)ui_thread::run_on_cef_ui([all = std::move(all)] {
        for (const auto& popup : all) {
            cef::RefPtr<cef::BrowserHost> host = popup.browser ? popup.browser->host() : nullptr;
            if (host) {
                host->close_browser(true);
            } else if (popup.window && !popup.window->is_closed()) {
                popup.window->close();
            }
        }
    });
}

std::size_t size() {
    auto& registry = popup_registry();
    std::lock_guard lock(registry.mutex);
    return registry.popups.size();
}

namespace testing {
void insert(Popup popup) {
    auto& registry = popup_registry();
    std::lock_guard lock(registry.mutex);
    const auto id = popup.browser_id;
    registry.popups.insert_or_assign(id, std::move(popup));
}
void remove(std::int32_t browser_id) {
    Popup gone;
    {
        auto& registry = popup_registry();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(browser_id);
        if (it == registry.popups.end()) return;
        gone = std::move(it->second);
        registry.popups.erase(it);
    }
}
void set_closing(std::int32_t browser_id, bool closing) {
    auto& registry = popup_registry();
    std::lock_guard lock(registry.mutex);
    if (const auto it = registry.popups.find(browser_id); it != registry.popups.end()) it->second.closing = closing;
}
void reset() {
    std::map<std::int32_t, Popup> gone;
    auto& registry = popup_registry();
    std::lock_guard lock(registry.mutex);
    gone.swap(registry.popups);
}
}  // namespace testing

}  // namespace bc::plugins::browser::popups::lifecycle
