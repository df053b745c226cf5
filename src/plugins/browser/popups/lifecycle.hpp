#pragma once

// The pop-up browsers that the pages of tabs opened, each under the tab id of
// its parent tab. Every pop-up is refused for now (the tab client cancels it),
// so in the application the registry stays empty; tests fill it through
// testing::insert to exercise the tab rules that look at pop-ups.
//
// The registry has its own lock, taken only for its map work; any thread
// unless noted. Engine calls run on the engine's UI thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::popups::lifecycle {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::popups::lifecycle";

// The parent tab id of a pop-up browser; nothing for any other browser.
std::optional<std::string> parent_of(std::int32_t browser_id);
bool is_popup(std::int32_t browser_id);

// A pop-up window of the tab that is not closing.
bool has_open_popups(std::string_view tab_id);
// Any pop-up of the tab, closing or not.
bool tab_has_live_popups(std::string_view tab_id);

// Hides each pop-up window of the tab and force-closes each pop-up browser,
// in one closure on the UI thread; returns at once.
void close_for_tab(std::string_view tab_id);

// On the UI thread (inline there, else posted): shows (placed over the tab's
// window) or hides every open pop-up window of the tab.
void set_visible_for_tab(std::string_view tab_id, bool visible);

// UI thread: the tab's pop-up windows follow the tab window's bounds.
void reposition_for_tab(std::string_view tab_id, const platform::cef::RefPtr<platform::cef::Window>& tab_window);

// Force-closes every registered pop-up in one closure on the UI thread;
// returns at once.
void close_all_for_exit();

// Registered pop-ups (part of the live browser count).
std::size_t size();

namespace testing {
struct Popup {
    std::int32_t browser_id = 0;
    std::string parent_tab_id;
    platform::cef::RefPtr<platform::cef::Browser> browser;
    platform::cef::RefPtr<platform::cef::Window> window;
    bool closing = false;
};
void insert(Popup popup);
// Forgets the pop-up (as its finalisation would).
void remove(std::int32_t browser_id);
void set_closing(std::int32_t browser_id, bool closing);
void reset();
}  // namespace testing

}  // namespace bc::plugins::browser::popups::lifecycle
