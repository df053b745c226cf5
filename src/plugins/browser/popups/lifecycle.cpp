/*
 * Carries pop-up windows from creation to removal through one mutex-guarded registry keyed by
 * browser id. create_popup_window files an entry and then builds the window, which
 * register_popup_window stores in it. The entry leaves through finalize_popup once both the
 * browser's end (handle_before_close) and the window's end (handle_popup_window_destroyed) are
 * noted, in either order. In between, a closing flag takes a pop-up out of the open count while
 * its entry still exists. Methods generally copy what they need under the lock, then release it
 * before touching windows or telling the front end.
 */
#include "plugins/browser/popups/lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "platform/cef/engine.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/popups/geometry.hpp"
#include "plugins/browser/popups/state.hpp"
#include "plugins/browser/popups/surface.hpp"
#include "plugins/browser/popups/tab_core.hpp"
#include "plugins/browser/popups/window_delegate.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::popups::lifecycle {
namespace {

namespace cef = platform::cef;
using state::POPUPS;

// Passing true makes the engine close without letting the page's beforeunload handler hold it
// back. A null browser, or one without a host, is ignored.
void force_close(const cef::RefPtr<cef::Browser>& browser) {
    if (!browser) return;
    if (auto host = browser->host()) host->close_browser(true);
}

// What close_for_tab and close_all_for_exit hand to the UI thread.
struct ClosePair {
    // These references keep the window and browser alive until the posted task has run, even if
    // the registry entry is erased first.
    cef::RefPtr<cef::Window> window;
    cef::RefPtr<cef::Browser> browser;
    std::string tab_id;
    std::int32_t popup_id = 0;
};

// Flags the pop-ups of one tab, or of all tabs when given nullopt, and returns copies for work
// outside the lock. Entries already closing are skipped, so a second call does not return the same
// pop-ups again.
std::vector<ClosePair> mark_closing(const std::optional<std::string_view>& tab_id) {
    std::vector<ClosePair> pairs;
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    for (auto& [id, popup] : registry.popups) {
        if (popup.closing || (tab_id && popup.parent_tab_id != *tab_id)) continue;
        popup.closing = true;
        pairs.push_back({popup.window, popup.browser, popup.parent_tab_id, id});
    }
    return pairs;
}

// Copies the windows with their asked features so the caller can place them without holding the
// lock. An entry whose window is not registered yet, or already destroyed, is left out.
std::vector<geometry::PlacedWindow> tab_placements(std::string_view tab_id) {
    std::vector<geometry::PlacedWindow> placed;
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [id, popup] : registry.popups) {
        if (popup.parent_tab_id == tab_id && popup.window) placed.push_back({popup.window, popup.asked});
    }
    return placed;
}

// Where each pop-up of the tab lies over it now, kept for its stream and
// told to the front end (all of them when `all`: a view that shows the tab
// anew knows of none). UI thread (it reads the tab window). Gives the
// surface ids of those whose size changed.
std::vector<std::string> note_placements(std::string_view tab_id, const cef::RefPtr<cef::Window>& tab_window,
                                         bool all = false) {
    std::vector<std::string> resized;
    if (!tab_window) return resized;
    const cef::Rect area = geometry::target_bounds(tab_window);
    std::vector<std::int32_t> moved;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        for (auto& [id, popup] : registry.popups) {
            if (popup.parent_tab_id != tab_id || popup.closing) continue;
            // The rectangle is relative to the tab area, so moving the tab window without resizing
            // it changes nothing here. With nothing asked, an area of 800 x 600 gives 0, 24, 800 x
            // 576; widening it to 1000 changes the width, so the pop-up counts as both moved and
            // resized.
            const cef::Rect placed = geometry::framed_placement(popup.asked, area.width, area.height);
            if (placed == popup.placed && !all) continue;
            if (placed.width != popup.placed.width || placed.height != popup.placed.height) {
                resized.push_back(surface::surface_id(tab_id, id));
            }
            popup.placed = placed;
            moved.push_back(id);
        }
    }
    // Told after the lock is released, from the ids gathered above.
    for (const auto id : moved) surface::emit_state(tab_id, id);
    return resized;
}

// Files the pop-up under its tab unless the tab has its fill of pop-ups
// (nothing then); returns what the entry held before.
std::optional<state::Popup> file_popup(std::int32_t popup_id, const std::string& tab_id,
                                       const cef::RefPtr<cef::Browser>& popup_browser,
                                       const std::optional<cef::PopupFeatures>& asked, const cef::Rect& placed) {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    // The pop-up's own id is left out, so replacing an entry does not count against the limit.
    // Closing pop-ups still count until finalize_popup erases them.
    const auto count = std::count_if(registry.popups.begin(), registry.popups.end(), [&](const auto& entry) {
        return entry.first != popup_id && entry.second.parent_tab_id == tab_id;
    });
    // Counting and inserting happen under one lock, so two pop-ups cannot both take the last free
    // slot.
    if (static_cast<std::size_t>(count) >= max_popups_per_tab) return std::nullopt;
    auto& slot = registry.popups[popup_id];
    // A new id yields a default Popup rather than nullopt, so nullopt means just one thing to the
    // caller: the tab is full. Handing the old value back lets its references be dropped after the
    // lock is released.
    return std::exchange(slot, state::Popup{popup_browser, nullptr, tab_id, false, false, false, asked, placed, ""});
}

// A page may ask for hundreds: one line at most every few seconds.
void warn_popup_flood(const std::string& tab_id) {
    static std::atomic<std::int64_t> last_warned{0};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto seen = last_warned.load();
    // The exchange succeeds for one thread per interval, so callers racing here log one line
    // between them. After a warning at second 100 the next can come from second 110. The time is
    // shared by all tabs.
    if (now - seen >= 10 && last_warned.compare_exchange_strong(seen, now)) {
        log::warn(log_target, "tab '{}' asked for more than {} pop-ups; the rest are closed as they are made",
                  util::text::log_excerpt(tab_id), max_popups_per_tab);
    }
}

}  // namespace

// Returns true on every path; a pop-up that is turned down has its browser force-closed instead.
// The checks run before anything is filed, so an early rejection leaves no entry to clean up.
bool create_popup_window(std::int32_t opener_id, const cef::RefPtr<cef::BrowserView>& popup_view,
                         const cef::RefPtr<cef::Browser>& popup_browser) {
    if (!popup_browser) return true;
    const auto core = tab_core::current();
    std::optional<std::string> parent = core.tab_id_by_cef ? core.tab_id_by_cef(opener_id) : std::nullopt;
    // A pop-up of a pop-up joins its opener's tab.
    if (!parent) parent = parent_of(opener_id);
    if (!parent) {
        log::debug(log_target, "create_popup_window: opener {} is not a tab/popup, rejecting", opener_id);
        force_close(popup_browser);
        return true;
    }
    const std::string tab_id = *parent;
    // A missing callback counts as a missing window, which rejects the pop-up.
    cef::RefPtr<cef::Window> tab_window = core.tab_window ? core.tab_window(tab_id) : nullptr;
    if (!tab_window) {
        log::debug(log_target, "create_popup_window: parent tab '{}' has no window, rejecting", tab_id);
        force_close(popup_browser);
        return true;
    }
    // Without a way to ask, the tab is taken to be tearing down.
    if (!core.is_tab_tearing_down || core.is_tab_tearing_down(tab_id)) {
        log::debug(log_target, "create_popup_window: parent tab '{}' is tearing down, rejecting", tab_id);
        force_close(popup_browser);
        return true;
    }
    const std::int32_t popup_id = popup_browser->identifier();
    const std::optional<cef::PopupFeatures> asked = popup_view ? popup_view->popup_features() : std::nullopt;
    const cef::Rect area = geometry::target_bounds(tab_window);
    const cef::Rect placed = geometry::framed_placement(asked, area.width, area.height);
    // What an earlier entry under the same id held is let go outside the lock.
    const std::optional<state::Popup> replaced = file_popup(popup_id, tab_id, popup_browser, asked, placed);
    // The entry has to be in the registry before the window is made, since register_popup_window
    // answers close_all for an id it cannot find.
    if (!replaced) {
        warn_popup_flood(tab_id);
        log::debug(log_target, "create_popup_window: parent tab '{}' has {} pop-ups, rejecting", tab_id,
                   max_popups_per_tab);
        force_close(popup_browser);
        return true;
    }
    // Built from the same area as the rectangle just filed, so the stored placement and the
    // window's screen bounds agree.
    const cef::Rect bounds{area.x + placed.x, area.y + placed.y, placed.width, placed.height};
    auto delegate = cef::make_ref<window_delegate::PopupWindowDelegate>(popup_browser->host(), popup_view, bounds,
                                                                        tab_window, popup_id);
    auto window = cef::cef_window_create_top_level(delegate);
    if (window) {
        if (core.send_nav_state) core.send_nav_state(tab_id);
        emit_header(tab_id, true);
        surface::emit_state(tab_id, popup_id);
        return true;
    }
    // No window exists to report its own destruction, so that half is noted by hand below. Without
    // it finalize_popup would keep the entry for good.
    log::warn(log_target, "create_popup_window: window_create_top_level failed for popup {}", popup_id);
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        if (auto it = registry.popups.find(popup_id); it != registry.popups.end()) {
            it->second.closing = true;
            it->second.window_destroyed = true;
        }
    }
    // Erases the entry at once if the browser has already ended; otherwise the entry waits for
    // handle_before_close, which follows from the forced close.
    finalize_popup(popup_id);
    force_close(popup_browser);
    return true;
}

RegisterOutcome register_popup_window(std::int32_t popup_id, const cef::RefPtr<cef::Window>& window) {
    // Declared outside the locked block so that a replaced window's reference is dropped after the
    // mutex is released, on the early returns too.
    cef::RefPtr<cef::Window> earlier;
    std::string parent;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(popup_id);
        if (it == registry.popups.end()) return RegisterOutcome::close_all;
        // Stored before the checks, so that even a pop-up already closing has its window on file
        // for whoever closes it.
        earlier = std::exchange(it->second.window, window);
        const auto& popup = it->second;
        if (popup.closing || popup.browser_closed || !popup.browser) return RegisterOutcome::close_all;
        parent = popup.parent_tab_id;
    }
    const auto core = tab_core::current();
    // A missing callback counts as not showable. The question is asked after the lock is released,
    // so the entry may change meanwhile.
    const bool showable = core.is_tab_showable && core.is_tab_showable(parent);
    if (showable) return RegisterOutcome::show;
    // Its close is on its way: it no longer holds the tab's navigation,
    // even when the engine never reports the browser's end.
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        // Looked up afresh, because the entry may have been erased while the lock was free.
        if (const auto it = registry.popups.find(popup_id); it != registry.popups.end()) it->second.closing = true;
    }
    // Sent after the flag is set, so has_open_popups no longer counts this pop-up if it is asked.
    if (core.send_nav_state) core.send_nav_state(parent);
    return RegisterOutcome::close_browser;
}

// Moves the window to its place over the tab, then records that place. Nothing happens when either
// window is null or the entry is gone.
void place_popup_window(std::int32_t popup_id, const cef::RefPtr<cef::Window>& tab_window,
                        const cef::RefPtr<cef::Window>& window) {
    if (!tab_window || !window) return;
    std::optional<cef::PopupFeatures> asked;
    std::string tab_id;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(popup_id);
        if (it == registry.popups.end()) return;
        asked = it->second.asked;
        tab_id = it->second.parent_tab_id;
    }
    geometry::place_window(window, geometry::popup_bounds(tab_window, asked));
    note_placements(tab_id, tab_window);
    // note_placements skips a pop-up whose rectangle is unchanged, which is the usual case right
    // after create_popup_window filed it, so its state is sent here regardless.
    surface::emit_state(tab_id, popup_id);
}

// Notes the browser's half of the ending. Ids that are not pop-ups return early, so it can be
// called for an ordinary tab's browser.
void handle_before_close(std::int32_t browser_id) {
    cef::RefPtr<cef::Browser> released;
    cef::RefPtr<cef::Window> window;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(browser_id);
        if (it == registry.popups.end()) return;
        it->second.closing = true;
        it->second.browser_closed = true;
        // The browser is moved out so its reference drops after the lock is released. The window
        // is only copied, because the entry keeps it until handle_popup_window_destroyed takes it.
        released = std::move(it->second.browser);
        window = it->second.window;
    }
    // Closing may lead to the window's destruction and the entry's removal before this returns.
    // The steps below allow for that: parent_of then gives nothing, and finalize_popup finds no
    // entry.
    if (window && !window->is_closed()) window->close();
    if (const auto tab = parent_of(browser_id)) surface::emit_state(*tab, browser_id);
    finalize_popup(browser_id);
}

// Returns true when there is no live browser to wait for, and false when a browser close has just
// been started. In the false case the window is closed later, by handle_before_close.
bool request_popup_close(std::int32_t popup_id) {
    cef::RefPtr<cef::BrowserHost> host;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(popup_id);
        if (it == registry.popups.end() || it->second.browser_closed || !it->second.browser) return true;
        // Set before the close starts, so the pop-up stops counting as open straight away.
        it->second.closing = true;
        host = it->second.browser->host();
    }
    if (!host) return true;
    host->close_browser(true);
    return false;
}

// Notes the window's half of the ending and reports whether the parent tab can be shown; an
// unknown pop-up gives false.
bool handle_popup_window_destroyed(std::int32_t popup_id) {
    cef::RefPtr<cef::Window> released;
    bool showable = false;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(popup_id);
        if (it != registry.popups.end()) {
            it->second.window_destroyed = true;
            // Moving the window out leaves the entry without one, so later placements and window
            // lists skip it, and the reference is dropped outside the lock.
            released = std::move(it->second.window);
            // The tab registry's lock inside ours: the one order allowed.
            const auto core = tab_core::current();
            // Asked before finalize_popup runs, since that may erase the entry and the tab id with
            // it.
            showable = core.is_tab_showable && core.is_tab_showable(it->second.parent_tab_id);
        }
    }
    finalize_popup(popup_id);
    return showable;
}

// Called from both ends of the closing; the call that finds both flags set does the work, and
// others return without effect. A repeated call finds no entry, so the notices below go out once
// per entry.
void finalize_popup(std::int32_t popup_id) {
    std::optional<state::Popup> gone;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(popup_id);
        if (it == registry.popups.end() || !it->second.browser_closed || !it->second.window_destroyed) return;
        // Moved out before the erase so that the browser and window references do not drop under
        // the lock.
        gone = std::move(it->second);
        registry.popups.erase(it);
    }
    const std::string tab_id = gone->parent_tab_id;
    // The tab id is copied first because this destroys the entry that holds it. The pop-up's
    // references are gone before anyone is told.
    gone.reset();
    surface::emit_state(tab_id, popup_id);
    const auto core = tab_core::current();
    if (core.send_nav_state) core.send_nav_state(tab_id);
    // Pop-ups that are closing do not count, so the header is switched off as soon as no open one
    // remains, even if others still wait for their end. has_open_popups takes the registry lock
    // itself, so it is called with the lock free.
    if (!has_open_popups(tab_id)) {
        emit_header(tab_id, false);
        if (core.emit_tab_address) core.emit_tab_address(tab_id);
    }
    // These come after the erase, so tab_has_live_popups no longer counts this pop-up if they ask.
    if (core.remove_if_torn_down) core.remove_if_torn_down(tab_id);
    if (core.notify_browser_gone) core.notify_browser_gone();
}

void emit_header(std::string_view tab_id, bool active) {
    const auto app = tab_core::application();
    if (!app) return;
    // A failed send is dropped.
    (void)events::emit(app, events::ok_event<events::PopupHeaderEvent>(events::EventPopupHeaderData::make(
                                std::string(tab_id), active, std::nullopt, std::nullopt, std::nullopt)));
}

// Sends the header as active with whichever fields the caller filled in; switching it off is left
// to emit_header.
void emit_header_field(const events::Application& app, std::string_view tab_id, std::optional<std::string> url,
                       std::optional<std::string> title, std::optional<std::string> favicon_path) {
    if (!app) return;
    (void)events::emit(app, events::ok_event<events::PopupHeaderEvent>(events::EventPopupHeaderData::make(
                                std::string(tab_id), true, std::move(url), std::move(title), std::move(favicon_path))));
}

// Answers for closing pop-ups too, until the entry is erased. The id is returned as a copy, so it
// stays valid after the lock is released.
std::optional<std::string> parent_of(std::int32_t browser_id) {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.popups.find(browser_id);
    if (it == registry.popups.end()) return std::nullopt;
    return it->second.parent_tab_id;
}

bool is_popup(std::int32_t browser_id) {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    return registry.popups.contains(browser_id);
}

// Leaves out closing pop-ups, unlike tab_has_live_popups: a tab whose single pop-up is closing has
// no open pop-up but still has a live one.
bool has_open_popups(std::string_view tab_id) {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    return std::any_of(registry.popups.begin(), registry.popups.end(), [&](const auto& entry) {
        return entry.second.parent_tab_id == tab_id && !entry.second.closing;
    });
}

bool tab_has_live_popups(std::string_view tab_id) {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    return std::any_of(registry.popups.begin(), registry.popups.end(),
                       [&](const auto& entry) { return entry.second.parent_tab_id == tab_id; });
}

// Closing pop-ups are included as long as their window has not been destroyed.
std::vector<cef::RefPtr<cef::Window>> tab_live_popup_windows(std::string_view tab_id) {
    std::vector<cef::RefPtr<cef::Window>> windows;
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [id, popup] : registry.popups) {
        if (popup.parent_tab_id == tab_id && popup.window) windows.push_back(popup.window);
    }
    return windows;
}

void close_for_tab(std::string_view tab_id) {
    for (auto& pair : mark_closing(tab_id)) {
        // Sent before the pair is moved into the task below, which would leave its tab id unusable
        // here.
        surface::emit_state(pair.tab_id, pair.popup_id);
        (void)ui_thread::run_on_cef_ui([pair = std::move(pair)] {
            // Hiding takes the window off the screen at once; the window itself is closed when the
            // browser's end reaches handle_before_close.
            if (pair.window && !pair.window->is_closed()) pair.window->hide();
            force_close(pair.browser);
        });
    }
}

void close_all_for_exit() {
    auto pairs = mark_closing(std::nullopt);
    if (pairs.empty()) return;
    (void)ui_thread::run_on_cef_ui([pairs = std::move(pairs)] {
        for (const auto& pair : pairs) {
            // An entry without a browser or host has no browser end to wait for, so its window is
            // closed directly in the branch below.
            cef::RefPtr<cef::BrowserHost> host = pair.browser ? pair.browser->host() : nullptr;
            if (host) {
                // The window follows through handle_before_close.
                host->close_browser(true);
            } else if (pair.window && !pair.window->is_closed()) {
                pair.window->close();
            }
        }
    });
}

// Takes its snapshot of windows before posting, so a pop-up registered after that is not touched
// by this call.
void set_visible_for_tab(std::string_view tab_id, bool visible) {
    auto windows = tab_placements(tab_id);
    if (windows.empty()) return;
    const auto core = tab_core::current();
    cef::RefPtr<cef::Window> tab_window = core.tab_window ? core.tab_window(tab_id) : nullptr;
    (void)ui_thread::run_on_cef_ui(
        [windows = std::move(windows), tab_window = std::move(tab_window), visible, tab_id = std::string(tab_id)] {
            for (const auto& placed : windows) {
                // Checked when the task runs, because a window may have closed since the list was
                // made.
                if (placed.window->is_closed()) continue;
                if (visible) {
                    placed.window->show();
                } else {
                    placed.window->hide();
                }
            }
            // Hidden pop-ups are not moved, so showing them again has to catch up with changes to
            // the tab window. Passing true reports the pop-ups even where their rectangles are
            // unchanged.
            if (visible && tab_window) {
                geometry::reposition_popup_windows(tab_window, windows);
                note_placements(tab_id, tab_window, true);
            }
        });
}

std::vector<std::string> reposition_for_tab(std::string_view tab_id, const cef::RefPtr<cef::Window>& tab_window) {
    if (!tab_window) return {};
    // Moves the windows first, then updates the stored rectangles and returns the surface ids
    // whose size changed. A move alone returns no ids.
    geometry::reposition_popup_windows(tab_window, tab_placements(tab_id));
    return note_placements(tab_id, tab_window);
}

// Returns false for an id that cannot be read or matches no pop-up, and true when a close has been
// started or was already under way.
bool close_popup(std::string_view surface_id) {
    const auto name = surface::read_surface_id(surface_id);
    if (!name) return false;
    ClosePair pair;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(name->popup_id);
        // Both parts of the id must match, so a known pop-up number under a different tab's id
        // closes nothing.
        if (it == registry.popups.end() || it->second.parent_tab_id != name->tab_id) return false;
        // A repeated request sends no further state and posts no second close.
        if (it->second.closing) return true;
        it->second.closing = true;
        pair = {it->second.window, it->second.browser, it->second.parent_tab_id, it->first};
    }
    surface::emit_state(pair.tab_id, pair.popup_id);
    const auto core = tab_core::current();
    // Follows the closing flag, so the tab's navigation state can be worked out without this
    // pop-up.
    if (core.send_nav_state) core.send_nav_state(pair.tab_id);
    (void)ui_thread::run_on_cef_ui([pair = std::move(pair)] {
        if (pair.window && !pair.window->is_closed()) pair.window->hide();
        force_close(pair.browser);
    });
    return true;
}

void note_title(std::int32_t browser_id, std::string_view title) {
    std::string tab_id;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(browser_id);
        if (it == registry.popups.end()) return;
        // Four bytes beyond the limit are kept so that a character lying across it is still whole
        // when the text is checked, as a UTF-8 character has at most four bytes.
        std::string cut = util::text::to_valid_utf8(title.substr(0, surface::max_title_bytes + 4));
        if (cut.size() > surface::max_title_bytes) {
            // Steps back over continuation bytes to the start of the character at the limit. If a
            // three-byte character starts one byte before the limit, it is dropped whole and the
            // title ends one byte short.
            std::size_t end = surface::max_title_bytes;
            while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
            cut.resize(end);
        }
        // Compared after cutting, so titles that differ only beyond the limit send no new state.
        if (it->second.title == cut) return;
        it->second.title = std::move(cut);
        tab_id = it->second.parent_tab_id;
    }
    surface::emit_state(tab_id, browser_id);
}

// Returns nullopt when there is no such pop-up or it is closing. An empty list means the request
// was recorded but no placed pop-up changed size.
std::optional<std::vector<std::string>> resize_popup(std::int32_t browser_id, std::int32_t width, std::int32_t height) {
    std::string tab_id;
    std::optional<cef::PopupFeatures> asked;
    cef::RefPtr<cef::Window> window;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(browser_id);
        if (it == registry.popups.end() || it->second.closing) return std::nullopt;
        auto& features = it->second.asked;
        // A pop-up that asked for nothing covers the tab area; from here on it has a size of its
        // own. With no place asked, 400 x 300 over an area of 800 x 600 lands at 200, 162, centred
        // below the title strip.
        if (!features) features = cef::PopupFeatures{};
        // The wish is stored nearly as given, and the limits apply when it is placed: 50 is kept
        // as 50 but shows as 100 in a large tab. Later repositioning starts again from this stored
        // wish.
        features->width = std::max(width, 1);
        features->height = std::max(height, 1);
        asked = features;
        tab_id = it->second.parent_tab_id;
        window = it->second.window;
    }
    const auto core = tab_core::current();
    cef::RefPtr<cef::Window> tab_window = core.tab_window ? core.tab_window(tab_id) : nullptr;
    // Not yet placed: its window takes the asked size as it is shown.
    if (!tab_window || !window) return std::vector<std::string>{};
    geometry::place_window(window, geometry::popup_bounds(tab_window, asked));
    return note_placements(tab_id, tab_window);
}

// Counts closing pop-ups too, until their entries are erased.
std::size_t size() {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    return registry.popups.size();
}

namespace testing {
void insert(Popup popup) {
    // Declared before the lock, so it is destroyed after the unlock, and a replaced entry's
    // references drop outside the mutex.
    state::Popup replaced;
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    replaced =
        std::exchange(registry.popups[popup.browser_id],
                      state::Popup{std::move(popup.browser), std::move(popup.window), std::move(popup.parent_tab_id),
                                   popup.closing, false, false, std::nullopt, platform::cef::Rect{}, ""});
}
// Erases the entry directly, without waiting for either end and without telling the front end.
void remove(std::int32_t browser_id) {
    std::optional<state::Popup> gone;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(browser_id);
        if (it == registry.popups.end()) return;
        gone = std::move(it->second);
        registry.popups.erase(it);
    }
}
void set_closing(std::int32_t browser_id, bool closing) {
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    if (const auto it = registry.popups.find(browser_id); it != registry.popups.end()) it->second.closing = closing;
}
void reset() {
    std::unordered_map<std::int32_t, state::Popup> gone;
    {
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        // Swapping empties the registry in one step and leaves the old entries to be destroyed
        // after the lock is released.
        gone.swap(registry.popups);
    }
}
}  // namespace testing

}  // namespace bc::plugins::browser::popups::lifecycle
