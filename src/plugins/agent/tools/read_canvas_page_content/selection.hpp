#pragma once

// Which candidate apps can be read, and how: file apps and document
// addresses are skipped with their reason; an app whose tab cannot be read
// right now is dropped with a warning; the rest are read, live tabs first
// unless the candidates come ranked.

#include <string_view>
#include <utility>
#include <vector>

#include "plugins/agent/tools/read_canvas_page_content/app.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::agent::tools::read_canvas_page_content::selection {

inline constexpr std::string_view log_target =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content::selection";

enum class Ranking : unsigned char { DatabaseOrder, Ranked };

struct Classification {
    std::vector<CanvasApp> readable;
    std::vector<std::pair<CanvasApp, SkipReason>> skipped;
};

// Never fails. Asks `tabs` (the registry the apps are read in) once per app
// that is neither a file app nor a document address.
Classification classify(browser::store::TabRegistry& tabs, std::vector<CanvasApp> candidates, Ranking ranking);

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::selection
