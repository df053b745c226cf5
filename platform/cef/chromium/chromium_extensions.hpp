#pragma once

// The extension manager of the full Chromium (settings.extensions on).
//
// Each profile's published extension folders (profile_extensions.hpp) are
// loaded with Extensions.loadUnpacked while its process is set up, the
// disabled ones left out. Records come from the manifests we read (bounded),
// ids from Chromium (for a folder not loaded: computed the way Chromium
// derives them, from the manifest's key or the folder's path).
//
// What DevTools does not tell (the action's badge, title and icon per tab,
// clicks on the action, its context-menu items, requests to open or close
// tabs) is observed in the extension's own service worker: a script of ours
// runs there before the extension's first statement, keeps the original
// chrome.action getters, wraps the setters and chrome.contextMenus, and
// reports over a DevTools binding added on that worker's session only. A
// report is only a hint: the state is read back through the kept getters,
// coalesced per extension, at most once per k_extension_read_gap.
//
// Pop-ups: the action's page opens in a target of its own, handed to the
// owning tab as one of its pop-ups (the tab pop-up surfaces), placed at the
// anchor and sized by its content within 25x25 .. 800x600.
//
// Threads: everything here is UI-thread state of the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/cef/objects.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::chromium {

struct EngineCore;
struct Profile;
struct BrowserState;
struct DevToolsEvent;
struct ExtensionHub;

inline constexpr std::size_t k_max_manifest_bytes = 1024 * 1024;
inline constexpr std::size_t k_max_extension_report = 16 * 1024;
// Reports one worker may send a second before its reports are dropped
// (a dropped one still marks the whole action for the next read).
inline constexpr double k_extension_reports_per_second = 100;
inline constexpr int k_min_popup_side = 25;
inline constexpr int k_max_popup_width = 800;
inline constexpr int k_max_popup_height = 600;

// UI thread. Null when the engine runs without extensions.
RefPtr<ExtensionManager> extension_manager(const std::shared_ptr<EngineCore>& core);

// Process set-up: loads the profile's enabled extensions (each load counts
// in setup_pending, like the other set-up steps).
void load_profile_extensions(Profile& profile, std::uint64_t gen);
// A target attached: an extension's service worker or one of our pop-up
// pages (true: taken).
bool attach_extension_target(Profile& profile, const Json& params);
// An event of a session we took (true: handled).
bool extension_session_event(Profile& profile, const DevToolsEvent& event);
// A target or session went.
void extension_target_gone(Profile& profile, const std::string& target, const std::string& session);
// The process ended: workers and pop-ups went with it.
void extensions_process_ended(Profile& profile);
// A browser of the profile was made: each extension's worker is asked for
// its tab, and what was set for that tab is told.
void extension_tab_added(Profile& profile);
// A browser of the profile committed a new document (and again when it
// stopped loading it): Chromium cleared what the extensions had set for its
// tab alone, so each is read again.
void extension_tab_committed(Profile& profile);
// The owner tab was pressed on (a click outside its pop-ups): they close.
void extension_owner_pressed(Profile& profile, std::int32_t browser_id);

// For tests and benchmarks.
struct ExtensionRecordCounts {
    std::size_t extensions = 0;
    std::size_t workers = 0;
    std::size_t hooked_workers = 0;
    std::size_t popups = 0;
    std::size_t pending_popups = 0;
    std::size_t tab_ids = 0;
    std::uint64_t dropped_reports = 0;
    std::uint64_t reads = 0;
    std::uint64_t crashes = 0;
};
ExtensionRecordCounts extension_record_counts(const std::shared_ptr<EngineCore>& core);

}  // namespace bc::platform::cef::chromium
