#include "plugins/browser/agent_read.hpp"

#include "plugins/browser/registry.hpp"

namespace bc::plugins::browser::agent_read {

tab::CanvasTabAccess classify_canvas_tab(std::string_view id) {
    using Kind = types::error::BrowserAgentReadError::Kind;
    auto& registry = store::TABS();
    std::lock_guard lock(registry.mutex);
    const auto* record = registry.find(id);
    if (!record) return tab::NeedsTemporaryTab{};
    if (record->download_holder || record->closing) return types::error::BrowserAgentReadError(Kind::TabClosing);
    // A suspended tab has no browser or window by design: it is read
    // through a temporary tab, not reported as closing.
    if (record->suspended) return tab::NeedsTemporaryTab{};
    if (record->browser_closed || record->window_destroyed) {
        return types::error::BrowserAgentReadError(Kind::TabClosing);
    }
    if (!record->browser) return types::error::BrowserAgentReadError(Kind::TabCreating);
    return tab::Live{};
}

namespace load_wait {
void forget(std::string_view id) { (void)id; }
}  // namespace load_wait

}  // namespace bc::plugins::browser::agent_read
