#pragma once

// A tab's own context menu, as a person asks for it in a live card: the
// engine finds what lies under the pointer, builds its menu and lets the
// tab's context-menu handler trim it (context_menu.hpp); the front end draws
// the entries and sends back the one chosen. The engine runs its own
// commands; what it leaves to the application (copying, pasting) goes
// through the system clipboard here.
//
// The tab's browser is looked up in the registry given.
//
// Threads: both calls block their runtime task on the engine's UI thread
// for a bounded time; never call them there.

#include <cstdint>
#include <optional>
#include <string_view>

#include "plugins/browser/dialogs/menu_budgets.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/clipboard/state.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::page_menu {

using menu_budgets::log_target;

using menu_budgets::max_menus_per_second;
// Pasted text at most (UTF-8 bytes, cut at a character).
inline constexpr std::size_t max_paste_bytes = 1024 * 1024;

// open_browser_tab_menu: the menu at (x, y) of the tab's view, or null when
// the page kept the click for itself: {"entries": [{"id", "label",
// "separator", "enabled"}], "link", "media", "source", "editable", "frame"}
// (the texts null when there is none). 400 for a point outside the view,
// 429 when the tab has spent its budget, 404/409/403 as the tab's input.
stream::Answer<Json> open(const store::RegistryRef& tabs, stream::TabStreams& streams, std::string_view id,
                          const stream::Requester& requester, std::int32_t x, std::int32_t y,
                          const menu_budgets::MenuBudgets& budgets);

// choose_browser_tab_menu: the entry chosen from the open menu (none: the
// menu closed unused). {"chosen", "handled", "copied", "pasted"}.
stream::Answer<Json> choose(const store::RegistryRef& tabs, stream::TabStreams& streams, std::string_view id,
                            const stream::Requester& requester, std::optional<std::int32_t> command,
                            const clipboard::ClipboardState* clipboard);

}  // namespace bc::plugins::browser::page_menu
