#pragma once

// The tab core's events. Each is sent to every window under the registered
// name of its record type, as the "ok" side of the result envelope
// {"status":"ok","data":...}. Without the
// process's application handle nothing is sent. Any thread; the shell queues
// the delivery and never waits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/browser_tab_close.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::events {

struct EventNavStateData {
    std::string id;
    bool is_loading = false;
    bool can_back = false;
    bool can_forward = false;
    bool popup_open = false;
};

// "tab-in-memory-event", "close-tab-event", "suspend-tab-event",
// "frame-presented-event": {"id": tab id}.
Result<void> emit_tab_in_memory(std::string_view id);
Result<void> emit_close_tab(std::string_view id);
Result<void> emit_suspend_tab(std::string_view id);
Result<void> emit_frame_presented(std::string_view id);
// "nav-state-event": {"id","is_loading","can_back","can_forward","popup_open"}.
Result<void> emit_nav_state(const EventNavStateData& data);
// "address-change-event": {"id","new_url","presentation"}; `presentation`
// is a BrowserUrlPresentation's JSON or null.
Result<void> emit_address_change(std::string_view id, std::string_view new_url, Json presentation);
// "context-cef-tabs-closed-event": {"contextId","closedTabs"}.
Result<void> emit_context_cef_tabs_closed(std::string_view context_id,
                                          const std::vector<types::browser_tab_close::CloseBrowserTabResult>& tabs);

// The payloads as sent (for the emitters above and their tests).
Json ok_envelope(Json data);

}  // namespace bc::plugins::browser::events
