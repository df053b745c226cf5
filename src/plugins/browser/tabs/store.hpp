#pragma once

// The tab store: the registry lookups of the tab core, tab creation and the
// binding of a new browser, showing and hiding, closing and teardown, and the
// context operations. Callable from any thread unless noted ("UI": the
// engine's UI thread only). No operation fails: a missing tab gives nothing,
// false or a neutral result, logged where said.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/geometry.hpp"
#include "plugins/browser/scripts/catalog.hpp"
#include "plugins/browser/tab.hpp"
#include "types/browser_tab_close.hpp"
#include "types/rect.hpp"

namespace bc::plugins::browser::store {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::store";
inline constexpr std::string_view suspension_log_target = "brindlecourt_lib::plugins::browser::suspension";

namespace cef = platform::cef;
using tab::TabOwner;
using tab::TabOwnership;
using types::browser_tab_close::CloseBrowserTabResult;
using types::browser_tab_close::ScrollPoint;

// The page a tab with scripts is built on while its scripts are installed.
inline constexpr std::string_view priming_url =
    "data:text/html;charset=utf-8,%3C!doctype%20html%3E%3Chtml%20data-brindlecourt-internal%3D%22tab-priming%22%3E%3C%2Fhtml%3E";

// The longest URL the front end may hand a tab (the engine's own limit).
inline constexpr std::size_t max_url_bytes = 2 * 1024 * 1024;
// The longest user-agent override a tab keeps.
inline constexpr std::size_t max_user_agent_bytes = 8 * 1024;

// ---- release listeners

// Hears the id of each record that leaves the registry (closed, aborted,
// dropped at exit or moved to a background id), on the thread that released
// it, once the registry lock is free. A listener must not throw.
using ReleaseListener = std::function<void(std::string_view tab_id)>;
// Any thread. The handle is for remove_release_listener.
std::uint64_t add_release_listener(ReleaseListener listener);
// Any thread. A listener being called may still finish its call.
void remove_release_listener(std::uint64_t handle);

// ---- lookups

bool tab_exists(std::string_view id);
// Warning "tab_browser: tab '{}' not found" without a record; nothing for a
// tab tearing down.
cef::RefPtr<cef::Browser> tab_browser(std::string_view id);
cef::RefPtr<cef::Window> tab_window(std::string_view id);
// Warning "tab_url: tab '{}' not found" without a record.
std::optional<std::string> tab_url(std::string_view id);
std::optional<TabOwner> tab_owner(std::string_view id);
// (user_agent, agent_read)
std::optional<std::pair<std::optional<std::string>, bool>> tab_request_policy(std::string_view id);
std::optional<scripts::catalog::CatalogEntry> tab_channel_spec(std::string_view id, std::string_view channel);
// messenger channel: the origin the tab's "telegram" channel and requests are
// pinned to (its creation URL's); nothing for an unknown tab or when the
// creation URL was not http or https.
std::optional<std::string> tab_pinned_origin(std::string_view id);
bool is_priming(std::string_view id);
bool is_agent_read(std::string_view id);
// True without a record.
bool is_browser_closed(std::string_view id);
std::optional<std::string> tab_id_by_cef(std::int32_t browser_id);
std::optional<TabOwner> browser_tab_owner(const cef::RefPtr<cef::Browser>& browser);
// Resolves a pop-up browser to the tab that opened it.
std::optional<TabOwnership> owning_tab_by_cef(std::int32_t browser_id);
// The live tabs (not suspended, not closing, browser and window open) on an
// http(s) URL with the scope's origin whose path continues the scope's path
// at a segment boundary (the scope's path ends in "/", or the tab's next
// character is "/", "?" or "#"); none for a scope that is no such URL.
std::vector<TabOwnership> live_tabs_under_url(std::string_view scope_url);
std::vector<std::string> tabs_in_memory();
std::size_t live_tab_count();

enum class ScreenshotKind { Window, OffScreen, NoWindow };
struct ScreenshotTarget {
    ScreenshotKind kind = ScreenshotKind::NoWindow;
    std::int32_t window_number = 0;
    friend bool operator==(const ScreenshotTarget&, const ScreenshotTarget&) = default;
};
ScreenshotTarget screenshot_target(std::string_view id);

// ---- record updates from the handlers

// Called with the tab's shared-id lock held (the window delegate).
void set_native_window_id(std::string_view id, std::int32_t number);
void set_tab_scroll(std::string_view id, ScrollPoint point);
void update_tab_url(std::string_view id, std::string url);
void mark_page_loaded(std::string_view id);
// True once after priming ended (and clears the flag).
bool take_history_prune(std::string_view id);

// ---- creation (11.103)

using CreateTabArgs = tab::TabInit;

// Registers the tab and hands its build to the UI thread. False (logged) when
// the exit is draining, the id exists, or the URL is refused (a javascript:
// URL or one longer than max_url_bytes). A user agent with a C0 control or
// DEL, or longer than max_user_agent_bytes, is dropped with a warning: the
// tab sends the engine's own.
bool create_tab(CreateTabArgs args);
// A temporary off-screen tab for the agent's page reads (no scripts, never
// counted against the live-tab limit, no events).
bool create_agent_read_tab(std::string id, std::string url, TabOwner owner,
                           std::optional<geometry::BrowserPositionAnchor> anchor, types::rect::Rect rect);
// UI: builds the browser view and window in `context` or drops the tab.
void build_tab_or_abort(const std::string& id, const std::string& url, cef::RefPtr<cef::RequestContext> context);
// Drops a tab whose build failed: error "build_tab: dropping tab '{}': {}".
void abort_tab(const std::string& id, std::string_view reason);
// UI: binds a newly created browser to its tab; primes it when due.
void attach_browser(const std::string& id, cef::RefPtr<cef::Browser> browser);

// Whether a URL from the front end is refused, and how it is described in
// the refusal ("a javascript: url", "an over-long url (N bytes)").
std::optional<std::string> refused_url_reason(std::string_view url);

// ---- showing (11.104)

void show_tab(std::string_view id);
void try_pending_show(std::string_view id);
void hide_tab(std::string_view id);
CloseBrowserTabResult hide_tab_capture_scroll(std::string_view id);
void set_tab_rect(std::string_view id, std::optional<geometry::BrowserPositionAnchor> anchor, types::rect::Rect rect);
bool is_tab_showable(std::string_view id);

// ---- navigation (11.107)

void go_back_tab(std::string_view id);
void go_forward_tab(std::string_view id);
// "reload_page": a suspended tab that is not closing is resumed as a show
// would; otherwise the browser reloads unless a pop-up is open.
void reload_tab(std::string_view id);
void stop_load_tab(std::string_view id);
// Loads `url` in the tab's main frame; a refused URL (refused_url_reason) is
// logged "navigate_tab: tab '{}': refusing ..." and loads nothing.
void navigate_tab(std::string_view id, std::string_view url);
void send_nav_state(std::string_view id);
void emit_tab_address(std::string_view id);
// Runs the script in the main frame, on the UI thread; dropped (logged)
// without a browser or main frame.
void execute_script_in_tab(std::string_view id, std::string_view script, std::string_view script_url);
// messenger channel: as execute_script_in_tab, but only in a main-frame
// document of the tab's pinned origin (tab_pinned_origin); a document of
// another origin, also one that replaced the checked one, runs nothing:
// "execute_script_in_tab: tab '{}' shows '{}', not '{}'; dropping '{}'".
void execute_pinned_script_in_tab(std::string_view id, std::string_view script, std::string_view script_url);
// Blocks on the UI thread's answer (bounded); nothing without a browser,
// host or answer.
std::optional<bool> tab_is_muted(std::string_view id);
// UI or any: mutes or unmutes the browser's audio on the UI thread.
void set_tab_muted(const cef::RefPtr<cef::Browser>& browser, bool muted);

// ---- closing (11.108)

CloseBrowserTabResult close_tab(std::string_view id);
// Queued on the application main thread.
void run_close_browser(cef::RefPtr<cef::Browser> browser, cef::RefPtr<cef::Window> window);
// UI: the tab's browser reported its end.
void on_browser_closed(std::string_view id);
// UI: the tab's window was destroyed.
void on_window_destroyed(std::string_view id);
void remove_if_torn_down(std::string_view id);
bool is_tab_tearing_down(std::string_view id);
bool is_tab_teardown_expected(std::string_view id);
// UI: closes the browser without force (its unload handlers may run).
void request_browser_close(std::string_view id);
void register_tab_download(std::string_view id, std::string key);
void remove_tab_download(std::string_view id, std::string_view key);
bool should_report_download_only(std::string_view id);

// Marks the tab closing (no new work starts) without closing anything.
void mark_tab_closing(std::string_view id);
// Wakes the exit drain's waiters after a browser or window went away.
void notify_browser_gone();

// ---- suspension (11.106), resumption

// Suspends a hidden live tab (rechecked under the lock); `live` and `limit`
// feed the log line only.
void suspend_tab(std::string_view id, std::uint64_t live, std::uint64_t limit);
// Suspends every live tab of the profile, shown or hidden, with its pop-ups,
// so that its Chromium can be restarted; tabs with running downloads,
// download holders and the agent's page reads are left (the restart waits
// for them, bounded by the engine). The ids of those
// that were shown, to show again once it restarted.
std::vector<std::string> suspend_profile_tabs(std::string_view profile_id);
// Builds a resumed tab's browser in its profile; from the exit's Draining
// phase on the record is dropped instead.
void spawn_resumed_browser(std::string id, std::string url, std::string profile_id);

// ---- context batches (11.109); async runtime tasks (they block up to 5 s)

struct ClosedOwnedTab {
    CloseBrowserTabResult result;
    std::optional<std::string> context_id;
};

inline constexpr std::chrono::seconds release_wait{5};

// Closes every record that is not closing, not a download holder and
// matches, then waits up to release_wait for them to leave the registry
// (warning "{label}: tabs are still closing after 5s"). Agent tabs are closed
// and waited for but not reported.
std::vector<ClosedOwnedTab> close_tabs_where(std::string_view label, const std::function<bool(const tab::Tab&)>& pred);
// Closes every open tab of the context.
std::vector<CloseBrowserTabResult> close_context_tabs(std::string_view context_id);
// Closes the context's tabs whose profile is not `profile_id`, and reports
// them in "context-cef-tabs-closed-event".
std::vector<CloseBrowserTabResult> switch_context_profile(std::string_view context_id, std::string_view profile_id);
std::vector<ClosedOwnedTab> close_profile_tabs(std::string_view profile_id);
// True when none of `ids` is in the registry before the 5 s deadline.
bool wait_tabs_released(const std::vector<std::string>& ids);
void emit_context_cef_tabs_closed(std::string_view context_id, const std::vector<CloseBrowserTabResult>& results);

namespace testing {
// "switch_context_profile <context> <profile>" or "close_context_tabs <context>",
// in call order.
std::vector<std::string> calls();
void clear_calls();
// Empties TABS (the records are destroyed here) and the counters.
void reset();
// The clock of stamps and waits (null: the real clock).
void set_clock(std::shared_ptr<runtime::Clock> clock);
// Runs `fn(tab)` on the record under the registry lock; false without one.
bool with_tab(std::string_view id, const std::function<void(tab::Tab&)>& fn);
std::vector<std::string> ids();
}  // namespace testing

}  // namespace bc::plugins::browser::store
