#pragma once

// The pop-up windows that tabs' pages open. An allowed pop-up (the engine's
// new-pop-up disposition) gets a frameless child window of its tab's window,
// laid over the tab's client area; it follows the tab (shown, hidden, moved,
// closed with it) and leaves the registry (state.hpp) once both its browser
// has closed and its window is destroyed, whichever goes first.
//
// Engine callbacks (creation, the delegates, handle_before_close) run on the
// engine's UI thread; the queries and close_for_tab, close_all_for_exit and
// set_visible_for_tab may be called from any thread and make every engine
// call through run_on_cef_ui. The registry's lock is held for map work only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/events/application.hpp"

namespace bc::plugins::browser::popups::lifecycle {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::popups::lifecycle";

// The most pop-ups one tab keeps; more are closed at creation.
inline constexpr std::size_t max_popups_per_tab = 16;

// UI: registers the pop-up under its browser id and makes its window.
// Rejections (no parent tab, no tab window, a tab tearing down, too many
// pop-ups) force-close the pop-up browser with a debug line. Always true:
// the engine never places the pop-up itself.
bool create_popup_window(std::int32_t opener_id, const platform::cef::RefPtr<platform::cef::BrowserView>& popup_view,
                         const platform::cef::RefPtr<platform::cef::Browser>& popup_browser);

enum class RegisterOutcome { show, close_browser, close_all };
// UI: stores the new window in the pop-up's entry (the window delegate's
// on_window_created).
RegisterOutcome register_popup_window(std::int32_t popup_id,
                                      const platform::cef::RefPtr<platform::cef::Window>& window);
// UI: lays the pop-up's window over the tab window where its page asked
// (the window delegate, as the window is shown).
void place_popup_window(std::int32_t popup_id, const platform::cef::RefPtr<platform::cef::Window>& tab_window,
                        const platform::cef::RefPtr<platform::cef::Window>& window);
// UI: the pop-up browser closed (the tab client's on_before_close).
void handle_before_close(std::int32_t browser_id);
// UI: whether the pop-up's window may close now (its delegate's can_close);
// otherwise its browser is closed first.
bool request_popup_close(std::int32_t popup_id);
// UI: the pop-up's window is gone; true when the parent tab is showable.
bool handle_popup_window_destroyed(std::int32_t popup_id);
// Removes the entry once its browser and window are both gone, then tells
// the tab core (nav state; header off and the tab's address when none is
// left open; removal of a torn-down tab; the exit drain's wake-up).
void finalize_popup(std::int32_t popup_id);

// "popup-header-event" with only parent_id and active, to the application of
// the tab registry the tab core's answers were installed over; nothing while
// it is unset or gone.
void emit_header(std::string_view tab_id, bool active);
// The same with active true and the changed field, to `app`, the application
// of the caller's registry (none: nothing).
void emit_header_field(const events::Application& app, std::string_view tab_id, std::optional<std::string> url,
                       std::optional<std::string> title, std::optional<std::string> favicon_path);

// The parent tab id of a pop-up browser; nothing for any other browser.
std::optional<std::string> parent_of(std::int32_t browser_id);
bool is_popup(std::int32_t browser_id);

// A pop-up of the tab that is not closing.
bool has_open_popups(std::string_view tab_id);
// Any pop-up of the tab, closing or not.
bool tab_has_live_popups(std::string_view tab_id);
// The windows of the tab's pop-ups, whatever their flags.
std::vector<platform::cef::RefPtr<platform::cef::Window>> tab_live_popup_windows(std::string_view tab_id);

// Marks each pop-up of the tab that is not closing as closing and, one UI
// dispatch per pop-up, hides its window and force-closes its browser.
void close_for_tab(std::string_view tab_id);

// Shows (laid over the tab's window again) or hides the tab's pop-up
// windows, on the UI thread (inline there, else posted).
void set_visible_for_tab(std::string_view tab_id, bool visible);

// The tab's pop-up windows cover the tab window's client area again; on the
// thread that moved the tab window. Gives the surface ids (surface.hpp) of
// the pop-ups whose size changed, whose streams must take the new size.
std::vector<std::string> reposition_for_tab(std::string_view tab_id,
                                            const platform::cef::RefPtr<platform::cef::Window>& tab_window);

// The person closed one pop-up (by its surface id, surface.hpp): marked
// closing and, on the UI thread, hidden and its browser force-closed. False
// for an id that names no pop-up.
bool close_popup(std::string_view surface_id);

// Any thread: the pop-up page's title changed (cut to surface::max_title_bytes).
void note_title(std::int32_t browser_id, std::string_view title);

// UI: the pop-up's page sizes itself by its content (an extension's action
// pop-up): its window takes that size where it was placed, kept inside the
// tab. Nothing when no open pop-up has that id; otherwise the surface ids
// whose size changed, whose streams must take the new size.
std::optional<std::vector<std::string>> resize_popup(std::int32_t browser_id, std::int32_t width, std::int32_t height);

// Closes every pop-up not yet closing in one UI dispatch (the exit drain).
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
