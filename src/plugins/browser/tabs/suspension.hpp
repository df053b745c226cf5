#pragma once

// The live-tab limit: when more tabs are live than CEF_LIVE_TAB_LIMIT allows,
// the least recently active hidden tabs are suspended (browser and window
// closed, record kept) until they are shown again. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plugins/browser/tab_core/registry.hpp"

namespace bc::plugins::browser::suspension {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::suspension";
inline constexpr std::uint64_t default_live_tab_limit = 12;

namespace live_tab_limit {
// A decimal unsigned number, a leading "+" allowed; anything else (unset,
// empty, a sign "-", a space, a non-digit, an overflow) gives 12. 0: no limit.
std::uint64_t parse(std::optional<std::string_view> text);
// Read from the environment once, then kept by the registry
// (TabRegistry::forget_live_tab_limit has it read again).
std::uint64_t LIMIT(store::TabRegistry& tabs);
}  // namespace live_tab_limit

// Suspends the least recently active hidden tabs of `tabs` over its limit.
void enforce_live_tab_limit(store::TabRegistry& tabs);

// The registry's state in the debug log (when debug is on for log_target).
void log_tabs_state(store::TabRegistry& tabs, std::string_view reason);

}  // namespace bc::plugins::browser::suspension
