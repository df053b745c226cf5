/*
 * Shuts down the browsers at application exit and reports whether any survived. The registry steps
 * share a pattern: under the registry lock they only collect references or records, then hand them
 * to the CEF UI thread, where windows are closed and references dropped. Between those steps the
 * exit thread sleeps in wait_drained, which recounts tabs, pop-ups and background browsers. The
 * final count decides whether the request contexts may go.
 */
#include "plugins/browser/exit_drain.hpp"

#include <vector>

#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser {
namespace {

// Longest single sleep on a real-time clock, so an end that sends no browser-gone notice is still
// noticed at the next recount.
constexpr std::chrono::milliseconds recount_step{250};
constexpr std::string_view downloads_log_target = "brindlecourt_lib::plugins::browser::downloads::controller";

}  // namespace

namespace shutdown {

namespace {
// The three counts are read one after another, not as one snapshot. wait_drained calls this with
// the browser-gone guard held.
std::size_t live_browser_count_in(store::TabRegistry& tabs, downloads::state::Registries& downloads) {
    return tabs.live_tab_count() + popups::lifecycle::size() + downloads::background::size(downloads);
}
}  // namespace

// Services must be installed before this is called, as the result is dereferenced at once.
std::size_t live_browser_count() {
    const auto services = services::installed();
    return live_browser_count_in(*services->tabs, *services->downloads);
}

std::size_t wait_drained(store::TabRegistry& tabs, downloads::state::Registries& downloads,
                         runtime::TimePoint deadline) {
    const auto clock = tabs.clock();
    // Held from the count up to the wait, which releases it atomically. A notice sent under this
    // guard therefore cannot slip in between and be lost.
    std::unique_lock guard(tabs.browser_gone_guard());
    // A clock that jumps wakes the wait after each move.
    const auto listener = clock->is_real_time() ? runtime::Clock::ListenerId{0} : clock->add_listener([&tabs] {
        std::lock_guard woken(tabs.browser_gone_guard());
        tabs.browser_gone().notify_all();
    });
    std::size_t alive = 0;
    while (true) {
        alive = live_browser_count_in(tabs, downloads);
        const auto now = clock->now();
        // Tested before sleeping, so a deadline already past costs one count and no wait.
        if (alive == 0 || now >= deadline) break;
        if (clock->is_real_time()) {
            // With 1 s left this sleeps at most 250 ms; with 100 ms left, at most 100 ms, so the
            // deadline is not overslept by a full step.
            const auto step = std::min<runtime::Duration>(deadline - now, recount_step);
            tabs.browser_gone().wait_for(guard, step);
        } else {
            // No timeout here: real time says nothing about this clock, so only a browser-gone
            // notice or the clock listener wakes it.
            tabs.browser_gone().wait(guard);
        }
    }
    // The listener takes this same guard, so it is released before the clock is asked to remove
    // it; a callback already running can then finish. Removal must come before returning, as the
    // callback refers to `tabs`.
    guard.unlock();
    if (!clock->is_real_time()) clock->remove_listener(listener);
    return alive;
}

}  // namespace shutdown

namespace store {

void close_all_for_exit(TabRegistry& registry) {
    std::vector<std::pair<cef::RefPtr<cef::Browser>, cef::RefPtr<cef::Window>>> pairs;
    {
        std::lock_guard lock(registry.mutex);
        for (auto& [key, record] : registry.tabs) {
            if (record.fully_torn_down()) continue;
            // Set under the lock, before the close task is posted, so other holders of the lock
            // see the tab as closing from then on.
            record.closing = true;
            record.show_pending = false;
            pairs.emplace_back(record.browser, record.window);
        }
    }
    if (pairs.empty()) return;
    (void)ui_thread::run_on_cef_ui([pairs = std::move(pairs)]() mutable {
        for (auto& [browser, window] : pairs) {
            // A tab may have a window but no browser or host; its window is then closed directly.
            cef::RefPtr<cef::BrowserHost> host = browser ? browser->host() : nullptr;
            if (host) {
                host->close_browser(true);
            } else if (window && !window->is_closed()) {
                window->close();
            }
        }
        // Drops the references on the UI thread, not wherever the task object happens to be
        // destroyed.
        pairs.clear();
    });
}

// Second attempt, for tabs whose browser did not end when asked: it goes straight to the window
// and skips the browser host.
void force_close_windows_for_exit(TabRegistry& registry) {
    std::vector<cef::RefPtr<cef::Window>> windows;
    {
        std::lock_guard lock(registry.mutex);
        for (auto& [key, record] : registry.tabs) {
            if (!record.fully_torn_down() && record.window) windows.push_back(record.window);
        }
    }
    if (windows.empty()) return;
    (void)ui_thread::run_on_cef_ui([windows = std::move(windows)]() mutable {
        for (auto& window : windows) {
            if (!window->is_closed()) window->close();
        }
        windows.clear();
    });
}

// Records not yet torn down stay in the registry, so later counts still include them.
void clear_for_exit(TabRegistry& registry) {
    std::vector<Tab> removed;
    {
        std::lock_guard lock(registry.mutex);
        for (auto it = registry.tabs.begin(); it != registry.tabs.end();) {
            if (it->second.fully_torn_down()) {
                // The record is moved out before its entry is erased, so that what it owns is
                // destroyed in the UI task and not here under the lock.
                removed.push_back(std::move(it->second));
                it = registry.tabs.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (removed.empty()) return;
    (void)ui_thread::run_on_cef_ui([removed = std::move(removed)]() mutable { removed.clear(); });
}

}  // namespace store

bool drain_for_app_exit(runtime::TimePoint deadline) {
    const auto services = services::installed();
    auto& tabs = *services->tabs;
    auto& downloads = *services->downloads;
    if (const auto cancelled = downloads::controller::cancel_all_downloads(downloads); cancelled > 0) {
        log::info(downloads_log_target, "cancel_all_for_exit: cancelled {} download(s)", cancelled);
    }
    downloads::background::close_all_for_exit(downloads);
    popups::lifecycle::close_all_for_exit();
    const std::size_t alive = shutdown::live_browser_count_in(tabs, downloads);
    if (alive > 0) {
        log::info(shutdown::log_target, "drain_for_app_exit: closing {} browser(s)", alive);
        store::close_all_for_exit(tabs);
        // With 10 s left, the first wait ends after 5 s and the second gets the rest. With the
        // deadline past, `remaining` is zero: both waits return at once, but the force-close is
        // still posted.
        const auto now = tabs.clock()->now();
        const auto remaining = deadline > now ? deadline - now : runtime::Duration::zero();
        std::size_t left = shutdown::wait_drained(tabs, downloads, now + remaining / 2);
        if (left == 0) {
            log::info(shutdown::log_target, "drain_for_app_exit: all browsers closed");
        } else {
            log::warn(shutdown::log_target,
                      "drain_for_app_exit: {} browser(s) did not close in time; force-closing windows", left);
            store::force_close_windows_for_exit(tabs);
            left = shutdown::wait_drained(tabs, downloads, deadline);
            if (left > 0) {
                log::error(shutdown::log_target, "drain_for_app_exit: {} browser(s) still alive at the exit deadline",
                           left);
            }
        }
    }
    // Runs even when nothing was alive, since records of tabs that ended earlier may still be in
    // the registry.
    store::clear_for_exit(tabs);
    services->streams->stop_timers_for_exit();
    // Counted afresh because browsers may have ended since the last wait. Request contexts are
    // dropped only at zero, so none is taken from a live browser.
    const std::size_t still = shutdown::live_browser_count_in(tabs, downloads);
    if (still == 0) {
        services->request_contexts->drop_all_for_exit();
        return true;
    }
    log::error(shutdown::log_target, "drain_for_app_exit: {} browser(s) alive \u2014 keeping request contexts", still);
    return false;
}

}  // namespace bc::plugins::browser
