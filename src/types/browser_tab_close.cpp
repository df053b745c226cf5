#include "types/browser_tab_close.hpp"

#include <utility>

namespace bc::types::browser_tab_close {

CloseBrowserTabResult CloseBrowserTabResult::closed(std::string id, ScrollPoint point) {
    return CloseBrowserTabResult{std::move(id), CloseBrowserTabStatus::Closed, point};
}

CloseBrowserTabResult CloseBrowserTabResult::missing(std::string id) {
    return CloseBrowserTabResult{std::move(id), CloseBrowserTabStatus::Missing, std::nullopt};
}

std::map<std::string, std::vector<CloseBrowserTabResult>> group_closed_tabs_by_context(
    std::vector<ContextClosedTab> closed) {
    std::map<std::string, std::vector<CloseBrowserTabResult>> by_context;
    for (auto& tab : closed) {
        if (!tab.context_id) continue;
        by_context[std::move(*tab.context_id)].push_back(std::move(tab.result));
    }
    return by_context;
}

}  // namespace bc::types::browser_tab_close
