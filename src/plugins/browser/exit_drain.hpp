#pragma once

#include <cstddef>

#include "runtime/clock.hpp"

namespace bc::plugins::browser {

namespace store {
class TabRegistry;
}  // namespace store

namespace downloads::state {
class Registries;
}  // namespace downloads::state

// Closes every browser (background download browsers, pop-ups, tabs) for the
// exit and waits for their ends: until half of the time left, then the tab
// windows are force-closed and the wait goes on until `deadline` (by the tab
// core's clock). Empties the installed services' registry of what is gone
// and, when nothing is left alive, releases their request contexts. True when
// no browser is left.
// Exit thread only (it blocks; never the engine's UI thread).
bool drain_for_app_exit(runtime::TimePoint deadline);

namespace shutdown {
inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::shutdown";
// Browsers of `tabs` and `downloads` still alive at `deadline` (0 as soon as
// none is); recounts on every browser-gone notice and at least every 250 ms.
std::size_t wait_drained(store::TabRegistry& tabs, downloads::state::Registries& downloads,
                         runtime::TimePoint deadline);
}  // namespace shutdown

namespace store {
// The drain's registry steps.
void close_all_for_exit(TabRegistry& registry);
void force_close_windows_for_exit(TabRegistry& registry);
void clear_for_exit(TabRegistry& registry);
}  // namespace store

}  // namespace bc::plugins::browser
