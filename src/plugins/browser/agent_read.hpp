#pragma once

// What the agent's page reads need of the tab core: how a canvas tab may be
// read, and the (not yet built) page-load waiters. Any thread.

#include <optional>
#include <string_view>
#include <variant>

#include "types/error.hpp"

namespace bc::plugins::browser::agent_read {

namespace tab {
// Live: read in the tab itself. NeedsTemporaryTab: read through an
// off-screen tab. Unavailable: the error to answer.
struct Live {};
struct NeedsTemporaryTab {};
using CanvasTabAccess = std::variant<Live, NeedsTemporaryTab, types::error::BrowserAgentReadError>;
}  // namespace tab

// Under the registry lock: a closing or download-holder record is being
// closed; a suspended or missing one needs a temporary tab; one without a
// browser is still being created.
tab::CanvasTabAccess classify_canvas_tab(std::string_view id);

namespace load_wait {
// Drops the tab's pending page-load waiter; none exist in this build.
void forget(std::string_view id);
}  // namespace load_wait

}  // namespace bc::plugins::browser::agent_read
