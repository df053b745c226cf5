#pragma once

// The extension operations behind the extension commands, over the engine's
// global extension manager. The asynchronous ones are called from command
// tasks on the async runtime (which may block): each looks up the tab's
// browser, runs its engine step on the UI thread through dispatch_cef_ui and
// answers a neutral value when the step gives none. None fails: every
// problem is a neutral answer and a log line (target log_target).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/extensions/audio_state.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/types.hpp"

namespace bc::plugins::browser::extensions::manager {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extensions::manager";

// The largest PNG an action icon may bring back to the front end.
inline constexpr std::size_t max_icon_png_bytes = 4 * 1024 * 1024;

// Served from `cache` once seeded; the first call visits the engine on the
// UI thread and seeds the cache there, right after the visit (the observer
// runs on that thread, so no report falls between). Without an answer from
// the UI thread the cache stays unseeded and the next call visits again.
std::vector<types::ExtensionInfo> list_all(const cache::ExtensionCache& cache);
std::optional<types::ExtensionInfo> get_one(std::string_view id);
types::ExtensionOpStatus set_enabled(std::string_view id, bool enabled);
types::ExtensionOpStatus uninstall(std::string_view id);
std::int32_t show_popup(std::string_view browser_id, std::string_view ext_id, platform::cef::Rect rect);
types::ExtensionActionResult click_action(std::string_view browser_id, std::string_view ext_id,
                                          platform::cef::Rect rect);
// "data:image/png;base64,..." or none.
std::optional<std::string> get_action_icon(std::string_view browser_id, std::string_view ext_id);
std::optional<types::ExtensionActionBadge> get_action_badge(std::string_view browser_id, std::string_view ext_id);
std::vector<types::ExtensionMenuItem> get_action_context_menu(std::string_view browser_id, std::string_view ext_id);
bool execute_action_context_menu(std::string_view browser_id, std::string_view ext_id, std::string_view item_id);

// Any thread; they post their engine work and return at once.
void close_popup(std::string_view browser_id, std::string_view ext_id);
void close_all_popups(std::string_view browser_id);

// UI thread, with a browser: closes the browser's action pop-ups.
void close_all_popups_for_tab(const platform::cef::RefPtr<platform::cef::Browser>& browser);

// The badge colours: a transparent background is opaque grey, a transparent
// text colour black or white by the background's luminance.
types::ExtensionActionBadge badge_of(std::string text, std::uint32_t text_color, std::uint32_t background);
// "rgba(r, g, b, a.aaa)" of an ARGB colour.
std::string css_color(std::uint32_t argb);

// The Ready tasks, UI thread, once each: the observer keeps `cache` current
// while it lives (the cache holds its registration) and tells `app`; the
// shell handler stays with the engine and feeds `audio`.
void register_observer(const std::shared_ptr<const cache::ExtensionCache>& cache, platform::shell::WeakAppHandle app);
void register_shell_handler(std::shared_ptr<const audio_state::AudioStates> audio);

}  // namespace bc::plugins::browser::extensions::manager
