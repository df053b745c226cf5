#pragma once

// The tab store: tab creation and the binding of a new browser, showing and
// hiding, closing and teardown, and the context operations, over the tab
// records of the registry each is given. Callable from any thread unless
// noted ("UI": the engine's UI thread only). No operation fails: a missing
// tab gives nothing, false or a neutral result, logged where said.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/browser/tab_core/geometry.hpp"
#include "plugins/browser/tab_core/records.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "types/rect.hpp"

namespace bc::plugins::browser::store {

// ---- creation

using CreateTabArgs = tab::TabInit;

// Registers the tab and hands its build to the UI thread. False (logged) when
// the exit is draining, the id exists, or the URL is refused (a javascript:
// URL or one longer than max_url_bytes). A user agent with a C0 control or
// DEL, or longer than max_user_agent_bytes, is dropped with a warning: the
// tab sends the engine's own.
bool create_tab(TabRegistry& tabs, CreateTabArgs args);
// A temporary off-screen tab for the agent's page reads (no scripts, never
// counted against the live-tab limit, no events).
bool create_agent_read_tab(TabRegistry& tabs, std::string id, std::string url, TabOwner owner,
                           std::optional<geometry::BrowserPositionAnchor> anchor, types::rect::Rect rect);
// UI: builds the browser view and window in `context` or drops the tab.
void build_tab_or_abort(TabRegistry& tabs, const std::string& id, const std::string& url,
                        cef::RefPtr<cef::RequestContext> context);
// Drops a tab whose build failed: error "build_tab: dropping tab '{}': {}".
void abort_tab(TabRegistry& tabs, const std::string& id, std::string_view reason);
// UI: binds a newly created browser to its tab; primes it when due.
void attach_browser(TabRegistry& tabs, const std::string& id, cef::RefPtr<cef::Browser> browser);

// Whether a URL from the front end is refused, and how it is described in
// the refusal ("a javascript: url", "an over-long url (N bytes)").
std::optional<std::string> refused_url_reason(std::string_view url);

// ---- showing

void show_tab(TabRegistry& tabs, std::string_view id);
void try_pending_show(TabRegistry& tabs, std::string_view id);
void hide_tab(TabRegistry& tabs, std::string_view id);
CloseBrowserTabResult hide_tab_capture_scroll(TabRegistry& tabs, std::string_view id);
void set_tab_rect(TabRegistry& tabs, std::string_view id, std::optional<geometry::BrowserPositionAnchor> anchor,
                  types::rect::Rect rect);

// ---- navigation

void go_back_tab(TabRegistry& tabs, std::string_view id);
void go_forward_tab(TabRegistry& tabs, std::string_view id);
// "reload_page": a suspended tab that is not closing is resumed as a show
// would; otherwise the browser reloads unless a pop-up is open.
void reload_tab(TabRegistry& tabs, std::string_view id);
void stop_load_tab(TabRegistry& tabs, std::string_view id);
// Loads `url` in the tab's main frame; a refused URL (refused_url_reason) is
// logged "navigate_tab: tab '{}': refusing ..." and loads nothing.
void navigate_tab(TabRegistry& tabs, std::string_view id, std::string_view url);
void emit_tab_address(TabRegistry& tabs, std::string_view id);
// Runs the script in the main frame, on the UI thread; dropped (logged)
// without a browser or main frame.
void execute_script_in_tab(TabRegistry& tabs, std::string_view id, std::string_view script,
                           std::string_view script_url);
// messenger channel: as execute_script_in_tab, but only in a main-frame
// document of the tab's pinned origin (tab_pinned_origin); a document of
// another origin, also one that replaced the checked one, runs nothing:
// "execute_script_in_tab: tab '{}' shows '{}', not '{}'; dropping '{}'".
void execute_pinned_script_in_tab(TabRegistry& tabs, std::string_view id, std::string_view script,
                                  std::string_view script_url);
// Blocks on the UI thread's answer (bounded); nothing without a browser,
// host or answer.
std::optional<bool> tab_is_muted(TabRegistry& tabs, std::string_view id);
// UI or any: mutes or unmutes the browser's audio on the UI thread.
void set_tab_muted(const cef::RefPtr<cef::Browser>& browser, bool muted);

// ---- closing

CloseBrowserTabResult close_tab(TabRegistry& tabs, std::string_view id);
// UI: the tab's browser reported its end.
void on_browser_closed(TabRegistry& tabs, std::string_view id);
// UI: the tab's window was destroyed.
void on_window_destroyed(TabRegistry& tabs, std::string_view id);
void remove_if_torn_down(TabRegistry& tabs, std::string_view id);
// UI: closes the browser without force (its unload handlers may run).
void request_browser_close(TabRegistry& tabs, std::string_view id);

// ---- suspension, resumption

// Suspends a hidden live tab (rechecked under the lock); `live` and `limit`
// feed the log line only.
void suspend_tab(TabRegistry& tabs, std::string_view id, std::uint64_t live, std::uint64_t limit);
// Suspends every live tab of the profile, shown or hidden, with its pop-ups,
// so that its Chromium can be restarted; tabs with running downloads,
// download holders and the agent's page reads are left (the restart waits
// for them, bounded by the engine). The ids of those
// that were shown, to show again once it restarted.
std::vector<std::string> suspend_profile_tabs(TabRegistry& tabs, std::string_view profile_id);
// Builds a resumed tab's browser in its profile; from the exit's Draining
// phase on the record is dropped instead.
void spawn_resumed_browser(TabRegistry& tabs, std::string id, std::string url, std::string profile_id);

// ---- context batches; async runtime tasks (they block up to 5 s)

struct ClosedOwnedTab {
    CloseBrowserTabResult result;
    std::optional<std::string> context_id;
};

inline constexpr std::chrono::seconds release_wait{5};

// Closes every record that is not closing, not a download holder and
// matches, then waits up to release_wait for them to leave the registry
// (warning "{label}: tabs are still closing after 5s"). Agent tabs are closed
// and waited for but not reported.
std::vector<ClosedOwnedTab> close_tabs_where(TabRegistry& tabs, std::string_view label,
                                             const std::function<bool(const tab::Tab&)>& pred);
// Closes every open tab of the context.
std::vector<CloseBrowserTabResult> close_context_tabs(TabRegistry& tabs, std::string_view context_id);
// Closes the context's tabs whose profile is not `profile_id`, and reports
// them in "context-cef-tabs-closed-event".
std::vector<CloseBrowserTabResult> switch_context_profile(TabRegistry& tabs, std::string_view context_id,
                                                          std::string_view profile_id);
std::vector<ClosedOwnedTab> close_profile_tabs(TabRegistry& tabs, std::string_view profile_id);
// True when none of `ids` is in the registry before the 5 s deadline.
bool wait_tabs_released(TabRegistry& tabs, const std::vector<std::string>& ids);
// "context-cef-tabs-closed-event" to the registry's application; nothing for
// no results or without the application.
void emit_context_cef_tabs_closed(const TabRegistry& tabs, std::string_view context_id,
                                  const std::vector<CloseBrowserTabResult>& results);

namespace testing {
// "switch_context_profile <context> <profile>" or "close_context_tabs <context>",
// in call order.
std::vector<std::string> calls();
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::browser::store
