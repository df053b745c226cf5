#pragma once

// The tab handlers alive, process-wide: every engine request for a handler
// makes a fresh one, so a count that does not fall back to 0 once the tabs
// are gone is a handler some engine object still holds. Any thread.

#include <atomic>
#include <cstddef>

namespace bc::plugins::browser {

inline std::atomic<std::size_t> g_live_tab_handlers{0};

// A member of each handler: counts it for as long as it lives.
class HandlerCount {
public:
    HandlerCount() { g_live_tab_handlers.fetch_add(1); }
    HandlerCount(const HandlerCount&) : HandlerCount() {}
    HandlerCount& operator=(const HandlerCount&) = default;
    ~HandlerCount() { g_live_tab_handlers.fetch_sub(1); }
};

inline std::size_t live_tab_handlers() { return g_live_tab_handlers.load(); }

}  // namespace bc::plugins::browser
