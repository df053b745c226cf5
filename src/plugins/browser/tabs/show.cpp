// Showing, hiding and placing tab windows; the navigation state and mute.

#include <cmath>
#include <limits>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/window.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/stream/frame_probe.hpp"
#include "plugins/browser/password_manager/offers.hpp"
#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/attach_window_native.hpp"
#include "plugins/window/presentation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser {

namespace geometry {

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3, and clamps before the cast,
// because converting a double outside the int32 range is undefined behaviour. 3e9 becomes
// 2147483647, an infinity becomes the limit on its side, and NaN, which would fail both
// comparisons, becomes 0.
std::int32_t saturating_round(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(rounded);
}

// Main thread only for the anchor; elsewhere the rectangle as stored.
types::rect::Rect macos_bounds(const platform::shell::AppHandle& app,
                               const std::optional<BrowserPositionAnchor>& anchor, types::rect::Rect rect) {
    // `rect` is a copy, so the early returns hand back the stored rectangle unchanged. An anchor
    // with an infinite or NaN coordinate counts as no anchor.
    if (!anchor || !std::isfinite(anchor->x) || !std::isfinite(anchor->y)) return rect;
    if (!app.is_main_thread()) return rect;
    const auto window = app.window(anchor->window_label);
    if (!window) return rect;
    const auto handle = window->native_handle();
    if (!handle || !handle->window) return rect;
    auto& server = app.window_server();
    const auto info = server.window(*handle->window);
    const auto screens = server.screens();
    if (!info || !screens || screens->empty()) return rect;
    const auto& frame = info->spec.frame;
    const bool titled = (info->spec.style_mask & platform::windowing::style::kTitled) != 0;
    const bool full = (info->spec.style_mask & platform::windowing::style::kFullScreen) != 0;
    // The frame's height includes the title bar while the anchor is measured from the top of the
    // content, so the bar is taken off, except in full screen.
    const double content_height = frame.height - (titled && !full ? platform::shell::title_bar_height : 0);
    // The first screen supplies the height that flips the vertical axis, even when the window
    // stands on another screen.
    const double primary_height = screens->front().frame.height;
    rect.x = saturating_round(anchor->x + frame.x);
    // frame.y counts upwards from the bottom of the first screen, the result downwards from its
    // top. With a screen 1080 high and an untitled window at frame.y 200 and height 800, the
    // content starts 1080 - 200 - 800 = 80 below the top, so an anchor y of 50 gives 130. Width
    // and height stay as stored.
    rect.y = saturating_round(anchor->y + (primary_height - frame.y - content_height));
    return rect;
}

}  // namespace geometry

namespace store {
namespace {

// Attempts count from 0, so twenty waits of 50 ms, about one second, pass before attempt 20 forces
// the attach.
constexpr std::uint8_t forced_attach_attempt = 20;
constexpr std::int64_t show_retry_ms = 50;

// The caller holds the registry's mutex. Clearing show_pending matters as much as setting hidden:
// left set, it would let try_pending_show bring the tab back once its browser or window arrives.
void mark_hidden(tab::Tab& record) {
    record.hidden = true;
    record.show_pending = false;
    record.probe_in_flight = false;
    record.probe_failures = 0;
}

// Reads the geometry anew for each attempt, so a rectangle set while the show was waiting is the
// one used. An empty result ends the show: the tab was hidden, torn down or released meanwhile.
std::optional<types::rect::Rect> current_show_bounds(const platform::shell::AppHandle& app, TabRegistry& registry,
                                                     std::string_view id, const cef::RefPtr<cef::Window>& window) {
    std::optional<geometry::BrowserPositionAnchor> anchor;
    types::rect::Rect rect;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        // The window is compared as well as the id, since a tab suspended and resumed during the
        // wait has another window under the same id, and the old snapshot must not act for it.
        if (!record || record->hidden || record->tearing_down() || !record->window || record->window != window) {
            return std::nullopt;
        }
        anchor = record->position_anchor;
        rect = record->rect;
    }
    // Worked out after the lock is dropped, so the window server is not queried under the
    // registry's mutex.
    return geometry::macos_bounds(app, anchor, rect);
}

cef::Rect to_cef(types::rect::Rect r) { return {r.x, r.y, r.width, r.height}; }

// `tabs` is the registry of the tab shown; a registry gone meanwhile, or its
// application, shows nothing.
void run_show_attempt(std::weak_ptr<TabRegistry> tabs, tab::ShowSnapshot snapshot, std::uint8_t attempt) {
    (void)ui_thread::run_on_app_main([tabs = std::move(tabs), snapshot = std::move(snapshot), attempt]() mutable {
        // The snapshot holds a reference to the window, which keeps the object alive but not open,
        // so this is checked on each attempt before the window is touched.
        if (snapshot.window->is_closed()) return;
        const auto registry = tabs.lock();
        if (!registry) return;
        const auto app = registry->application()->get();
        if (!app) return;
        const auto bounds = current_show_bounds(*app, *registry, snapshot.id, snapshot.window);
        if (!bounds) return;
        snapshot.window->set_bounds(to_cef(*bounds));
        const platform::shell::NativeHandle handle{snapshot.window->window_handle()};
        // The last argument is false for attempts 0 to 19 and true at attempt 20, the one that no
        // longer waits.
        const bool attached = window::attach_window::native::on_native_child_shown(*app, &handle, snapshot.attach_to,
                                                                                   attempt >= forced_attach_attempt);
        if (!attached && attempt < forced_attach_attempt) {
            if (attempt == 0) {
                log::debug(log_target, "run_show: tab '{}' waits for active Space of parent '{}'", snapshot.id,
                           snapshot.attach_to);
            }
            (void)ui_thread::run_on_cef_ui_delayed(show_retry_ms, [tabs = std::move(tabs),
                                                                   snapshot = std::move(snapshot), attempt]() mutable {
                // The delay runs on the CEF UI thread, and the next attempt hops back to the app's
                // main thread by itself. The count cannot wrap its byte, as no retry is queued
                // once attempt is 20.
                run_show_attempt(std::move(tabs), std::move(snapshot), static_cast<std::uint8_t>(attempt + 1));
            });
            return;
        }
        // Still unattached here means attempt 20 failed too, after a nominal 20 * 50 = 1000 ms.
        // The tab is shown all the same, so a parent that cannot be attached to does not leave it
        // invisible.
        if (!attached) {
            log::warn(log_target, "run_show: tab '{}' could not attach to parent '{}' after {} ms; showing unattached",
                      util::text::log_excerpt(snapshot.id), util::text::log_excerpt(snapshot.attach_to),
                      attempt * show_retry_ms);
        } else if (attempt > 0) {
            log::debug(log_target, "run_show: tab '{}' attached to parent '{}' after {} ms", snapshot.id,
                       snapshot.attach_to, attempt * show_retry_ms);
        }
        snapshot.window->show();
        snapshot.window->set_bounds(to_cef(*bounds));
        window::attach_window::native::reassert_children_order(*app, snapshot.attach_to);
        if (snapshot.scroll_script && snapshot.browser) {
            if (auto frame = snapshot.browser->main_frame()) frame->execute_java_script(*snapshot.scroll_script, "", 0);
        }
        // The pop-ups and the waiting permission and password prompts follow the tab's own window,
        // so an attempt that gives up earlier brings none of them forward.
        popups::lifecycle::set_visible_for_tab(snapshot.id, true);
        services::installed()->permission_prompts->announce(snapshot.id);
        services::installed()->password_offers->announce(snapshot.id);
        frame_probe::request(registry, snapshot.id);
    });
}

}  // namespace

// Works in two passes over the record: the first starts or requests the resume of a suspended tab,
// the second marks the tab as shown and takes a snapshot if it can be shown at once. The lock is
// dropped in between, so the second pass looks the record up again.
void show_tab(TabRegistry& registry, std::string_view id) {
    // The page lays out at the size it is shown at.
    registry.view_resized(id);
    {
        std::unique_lock lock(registry.mutex);
        auto* record = registry.find(id);
        if (record && record->suspended && !record->closing) {
            if (record->fully_torn_down()) {
                record->begin_resume(registry.clock()->now());
                // Shown from now on: the limit's check when its browser comes
                // must not take it for a hidden tab and suspend it again.
                record->hidden = false;
                // Copied before the unlock, because the record may be changed or released by
                // another thread as soon as the mutex is free.
                std::string tab_id = record->id, url = record->url, profile_id = record->owner.profile_id;
                lock.unlock();
                log::info(log_target, "show_tab: tab '{}' was suspended — resuming", id);
                spawn_resumed_browser(registry, std::move(tab_id), std::move(url), std::move(profile_id));
            } else {
                // The old browser or window is still going away, and a second one must not be
                // built beside it. remove_if_torn_down sees this request when the last of them has
                // gone and starts the resume then.
                record->resume_requested = true;
                record->show_pending = true;
                record->hidden = false;
                lock.unlock();
                log::info(log_target, "show_tab: tab '{}' was suspended — resuming", id);
            }
        }
    }
    registry.send_nav_state(id);
    std::optional<tab::ShowSnapshot> snapshot;
    {
        std::unique_lock lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) {
            lock.unlock();
            log::error(log_target, "show_tab: tab '{}' not found", util::text::log_excerpt(id));
            return;
        }
        // A suspended tab may still be tearing down its old browser and passes on, since it is to
        // come back. One that is going for another reason is refused.
        if (record->tearing_down() && !record->suspended) {
            lock.unlock();
            log::warn(log_target, "show_tab: tab '{}' is tearing down", util::text::log_excerpt(id));
            return;
        }
        window::presentation::await_frame(id);
        record->hidden = false;
        record->last_active = registry.clock()->now();
        record->probe_in_flight = false;
        record->probe_failures = 0;
        // Without both a browser and a window the show is only noted. try_pending_show runs after
        // each of the two is attached and carries it out when the second is there.
        if (record->suspended || record->tearing_down() || !record->browser || !record->window) {
            record->show_pending = true;
        } else {
            record->show_pending = false;
            snapshot = record->snapshot_show();
        }
    }
    // Undoes the mute that hide_tab_capture_scroll sets; a plain hide_tab leaves the sound as it
    // was. Without a browser yet there is nothing to unmute.
    if (auto browser = registry.tab_browser(id)) set_tab_muted(browser, false);
    if (snapshot) run_show_attempt(registry.weak_from_this(), std::move(*snapshot), 0);
}

// Called once when the window is stored and once when the browser is, in whichever order they
// come. The first call finds the other one lacking and returns with the request still set.
void try_pending_show(TabRegistry& registry, std::string_view id) {
    std::optional<tab::ShowSnapshot> snapshot;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record || !record->show_pending || record->suspended || record->tearing_down() || !record->browser ||
            !record->window) {
            return;
        }
        // Cleared under the same lock as the check, so two calls arriving together cannot both
        // start the show.
        record->show_pending = false;
        snapshot = record->snapshot_show();
    }
    run_show_attempt(registry.weak_from_this(), std::move(*snapshot), 0);
}

// Keeps the browser and hides the window. The record is marked first, so a show attempt still
// waiting to retry finds the tab hidden and stops.
void hide_tab(TabRegistry& registry, std::string_view id) {
    registry.view_left(id, "hidden");
    cef::RefPtr<cef::Window> window;
    {
        std::unique_lock lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) {
            lock.unlock();
            log::error(log_target, "hide_tab: tab '{}' not found", util::text::log_excerpt(id));
            return;
        }
        // There is no live page to hide, but a resume asked for during the teardown must be
        // withdrawn, or the tab would be rebuilt as soon as its old browser is gone.
        if (record->suspended) {
            record->resume_requested = false;
            mark_hidden(*record);
            return;
        }
        if (record->tearing_down()) return;
        mark_hidden(*record);
        window = record->window;
    }
    popups::lifecycle::set_visible_for_tab(id, false);
    if (window) {
        (void)ui_thread::run_on_app_main([window = std::move(window)] {
            if (!window->is_closed()) window->hide();
        });
    }
    // A tab hidden while more are live than the limit allows goes now, not
    // at the next create or resume: until then its renderer holds all its page.
    suspension::enforce_live_tab_limit(registry);
}

// Gives the caller a close result although the tab lives on, hidden and muted. The scroll point is
// the one last stored in the record; the page is not asked.
CloseBrowserTabResult hide_tab_capture_scroll(TabRegistry& registry, std::string_view id) {
    registry.view_left(id, "hidden");
    ScrollPoint scroll;
    {
        std::unique_lock lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) {
            lock.unlock();
            log::warn(log_target, "hide_tab_capture_scroll: tab '{}' not found", util::text::log_excerpt(id));
            return CloseBrowserTabResult::missing(std::string(id));
        }
        scroll = record->scroll;
    }
    hide_tab(registry, id);
    // Looked up after the hide, because the tab limit applied there may already have taken the
    // browser away.
    if (auto browser = registry.tab_browser(id)) set_tab_muted(browser, true);
    return CloseBrowserTabResult::closed(std::string(id), scroll);
}

void set_tab_rect(TabRegistry& registry, std::string_view id, std::optional<geometry::BrowserPositionAnchor> anchor,
                  types::rect::Rect rect) {
    cef::RefPtr<cef::Window> window;
    {
        std::unique_lock lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) {
            lock.unlock();
            log::error(log_target, "set_tab_rect: tab '{}' not found", util::text::log_excerpt(id));
            return;
        }
        // A suspended tab still takes the new geometry, though its browser and window are gone,
        // since its rebuilt window starts from the stored rectangle. A tab that is closing has no
        // more use for it.
        if (record->closing || ((record->browser_closed || record->window_destroyed) && !record->suspended)) return;
        record->position_anchor = anchor;
        record->rect = rect;
        window = record->window;
    }
    // Told after the record holds the new rectangle and outside the lock, and also when there is
    // no window yet.
    registry.view_resized(id);
    if (!window) return;
    (void)ui_thread::run_on_app_main([tabs = registry.weak_from_this(), id = std::string(id),
                                      window = std::move(window), anchor = std::move(anchor), rect] {
        if (window->is_closed()) return;
        const auto live = tabs.lock();
        // When the registry or its application has gone, the window still gets the plain
        // rectangle, without the anchor's shift.
        const auto app = live ? live->application()->get() : std::nullopt;
        window->set_bounds(to_cef(app ? geometry::macos_bounds(*app, anchor, rect) : rect));
        // A pop-up kept inside a smaller tab is drawn at its new size, not scaled.
        const auto popups = popups::lifecycle::reposition_for_tab(id, window);
        if (live) {
            for (const auto& popup : popups) live->view_resized(popup);
        }
    });
}

// Takes the browser rather than a tab id, so it needs no registry lock. The posted task holds its
// own reference to the browser.
void set_tab_muted(const cef::RefPtr<cef::Browser>& browser, bool muted) {
    if (!browser) return;
    (void)ui_thread::run_on_cef_ui([browser, muted] {
        if (auto host = browser->host()) host->set_audio_muted(muted);
    });
}

}  // namespace store
}  // namespace bc::plugins::browser
