/*
 * Sorts candidate apps into three outcomes: readable, skipped with a reason, or left out of the
 * result with only a log line. Checks on the app's own fields come first, so the tab registry is
 * asked only about apps that could be web pages.
 */
#include "plugins/agent/tools/read_canvas_page_content/selection.hpp"

#include <algorithm>
#include <variant>

#include "plugins/agent/tools/page_extraction/document_url.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::selection {

Classification classify(browser::store::TabRegistry& tabs, std::vector<CanvasApp> candidates, Ranking ranking) {
    namespace tab = browser::agent_read::tab;
    Classification result;
    std::vector<std::pair<CanvasApp, bool>> readable;  // with its live flag
    std::size_t unavailable = 0;
    for (CanvasApp& app : candidates) {
        // Both fields must be set and the path must hold more than blanks. A path without a
        // source, or a path of "  ", leaves the app to be treated as a web page.
        if (app.file_source && app.file_path && !util::text::trim(*app.file_path).empty()) {
            result.skipped.emplace_back(std::move(app), SkipReason::FileApp);
            continue;
        }
        if (page_extraction::is_document_url(app.url)) {
            result.skipped.emplace_back(std::move(app), SkipReason::DocumentUrl);
            continue;
        }
        const auto access = browser::agent_read::classify_canvas_tab(tabs, app.app_id);
        if (const auto* error = std::get_if<types::error::BrowserAgentReadError>(&access)) {
            log::warn(log_target, "[classify] skipping canvas app {}: {}", util::text::log_excerpt(app.app_id),
                      error->display());
            // The app is not moved into either list, so this count and the warning are its only
            // trace.
            ++unavailable;
            continue;
        }
        readable.emplace_back(std::move(app), std::holds_alternative<tab::Live>(access));
    }
    const auto live = static_cast<std::size_t>(
        std::count_if(readable.begin(), readable.end(), [](const auto& r) { return r.second; }));
    log::info(log_target, "[classify] {} readable ({} live, {} need a tab), {} unavailable, {} not web pages",
              readable.size(), live, readable.size() - live, unavailable, result.skipped.size());
    if (ranking == Ranking::DatabaseOrder) {
        // The partition is stable, so order within each group holds: a (no tab), b (live), c (no
        // tab) becomes b, a, c. A ranked list is left alone because its order carries relevance.
        std::stable_partition(readable.begin(), readable.end(), [](const auto& r) { return r.second; });
    }
    for (auto& [app, is_live] : readable) result.readable.push_back(std::move(app));
    return result;
}

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::selection
