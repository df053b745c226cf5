// Navigation and page commands of the tab store.

#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::store {

// Back first closes the pop-ups that cover the tab and leaves the tab's own history alone; only a
// call made once none is open steps back. That is why the state event can say can_back while a
// pop-up is open over a tab with no history.
void go_back_tab(TabRegistry& tabs, std::string_view id) {
    if (popups::lifecycle::has_open_popups(id)) {
        popups::lifecycle::close_for_tab(id);
        return;
    }
    if (auto browser = tabs.tab_browser(id); browser && browser->can_go_back()) browser->go_back();
}

void go_forward_tab(TabRegistry& tabs, std::string_view id) {
    // Unlike back, forward does nothing while a pop-up covers the tab.
    if (popups::lifecycle::has_open_popups(id)) return;
    if (auto browser = tabs.tab_browser(id); browser && browser->can_go_forward()) browser->go_forward();
}

void reload_tab(TabRegistry& tabs, std::string_view id) {
    // A tab whose browser ended unasked waits suspended; reloading brings it
    // back the way opening it would.
    bool resume = false;
    {
        // The flag is copied out under the lock and acted on after the block, so show_tab is not
        // entered with the mutex held and the record pointer does not outlive the lock.
        std::lock_guard lock(tabs.mutex);
        auto* record = tabs.find(id);
        // A suspended tab that is already closing is not resumed. It falls through to the plain
        // reload, which does nothing without a browser.
        resume = record && record->suspended && !record->closing;
    }
    if (resume) {
        show_tab(tabs, id);
        return;
    }
    if (popups::lifecycle::has_open_popups(id)) return;
    if (auto browser = tabs.tab_browser(id)) browser->reload();
}

// No pop-up check here, so a load of the covered page can still be stopped.
void stop_load_tab(TabRegistry& tabs, std::string_view id) {
    if (auto browser = tabs.tab_browser(id)) browser->stop_load();
}

void navigate_tab(TabRegistry& tabs, std::string_view id, std::string_view url) {
    if (popups::lifecycle::has_open_popups(id)) return;
    // Checked before the registry is read, so a refused address is logged as refused even when the
    // tab does not exist. With a pop-up open neither is logged.
    if (const auto refused = refused_url_reason(url)) {
        log::warn(log_target, "navigate_tab: tab '{}': refusing {}", util::text::log_excerpt(id), *refused);
        return;
    }
    cef::RefPtr<cef::Browser> browser;
    {
        // A unique_lock, so that the branch for a missing tab can release the mutex before it
        // logs.
        std::unique_lock lock(tabs.mutex);
        auto* record = tabs.find(id);
        if (!record) {
            lock.unlock();
            log::warn(log_target, "navigate_tab: tab '{}' not found", util::text::log_excerpt(id));
            return;
        }
        if (record->tearing_down()) return;
        // The copied reference keeps the browser alive after the lock is released, even if the
        // record goes before the task runs.
        browser = record->browser;
    }
    if (!browser) return;
    // The main frame is reached on the UI thread; the load itself is asynchronous.
    (void)ui_thread::run_on_cef_ui([browser = std::move(browser), url = std::string(url)] {
        // The frame is looked up when the task runs and may be gone by then. The task owns its
        // copy of the url, since the caller's view may have ended.
        if (auto frame = browser->main_frame()) frame->load_url(url);
    });
}

void emit_tab_address(TabRegistry& tabs, std::string_view id) {
    const auto app = tabs.application()->get();
    if (!app) return;
    std::string url;
    {
        // The url is copied under the lock so that the event goes out without it.
        std::lock_guard lock(tabs.mutex);
        auto* record = tabs.find(id);
        if (!record) return;
        url = record->url;
    }
    (void)events::emit_address_change(app, id, url, url_presentation::presentation_json(url));
}

void execute_script_in_tab(TabRegistry& tabs, std::string_view id, std::string_view script,
                           std::string_view script_url) {
    auto browser = tabs.tab_browser(id);
    if (!browser) {
        log::warn(log_target, "execute_script_in_tab: tab '{}' has no browser, dropping '{}'",
                  util::text::log_excerpt(id), util::text::log_excerpt(script_url));
        return;
    }
    (void)ui_thread::run_on_cef_ui(
        [browser, id = std::string(id), script = std::string(script), script_url = std::string(script_url)] {
            // The script runs in whatever document the main frame shows when the task runs;
            // execute_pinned_script_in_tab is the variant that ties it to an origin.
            auto frame = browser->main_frame();
            if (!frame) {
                log::warn(log_target, "execute_script_in_tab: tab '{}' has no main frame", util::text::log_excerpt(id));
                return;
            }
            frame->execute_java_script(script, script_url, 0);
        });
}

void execute_pinned_script_in_tab(TabRegistry& tabs, std::string_view id, std::string_view script,
                                  std::string_view script_url) {
    auto browser = tabs.tab_browser(id);
    if (!browser) {
        log::warn(log_target, "execute_script_in_tab: tab '{}' has no browser, dropping '{}'",
                  util::text::log_excerpt(id), util::text::log_excerpt(script_url));
        return;
    }
    // Read once, so both ways of sending and the warning use the same origin.
    const std::string pin = tabs.tab_pinned_origin(id).value_or("");
    // Owns its strings because it may be called after this function returned. It is handed to the
    // first attempt as a copy, which leaves it intact for the fallback on the UI thread.
    cef::Frame::ExecuteDone done = [id = std::string(id), script_url = std::string(script_url),
                                    pin](bool ran, const std::string& shown) {
        if (ran) return;
        log::warn(log_target, "execute_script_in_tab: tab '{}' shows '{}', not '{}'; dropping '{}'",
                  util::text::log_excerpt(id), util::text::log_excerpt(shown), util::text::log_excerpt(pin),
                  util::text::log_excerpt(script_url));
    };
    // The engine may send it from here, sparing a turn of the UI thread.
    if (browser->execute_in_main_document(script, script_url, pin, done)) return;
    (void)ui_thread::run_on_cef_ui([browser, id = std::string(id), script = std::string(script),
                                    script_url = std::string(script_url), pin, done = std::move(done)] {
        // Without a frame the done callback is not reached, so this branch logs its own warning.
        auto frame = browser->main_frame();
        if (!frame) {
            log::warn(log_target, "execute_script_in_tab: tab '{}' has no main frame", util::text::log_excerpt(id));
            return;
        }
        frame->execute_java_script_in_origin(script, script_url, 0, pin, done);
    });
}

std::optional<bool> tab_is_muted(TabRegistry& tabs, std::string_view id) {
    auto browser = tabs.tab_browser(id);
    if (!browser) return std::nullopt;
    auto answer = ui_thread::dispatch_cef_ui(
        [browser]() -> std::optional<bool> {
            auto host = browser->host();
            if (!host) return std::nullopt;
            return host->is_audio_muted();
        },
        tabs.clock());
    // Two optionals are flattened: the outer one is empty when the UI thread gave no answer, the
    // inner one when the browser had no host. Callers see nullopt for both, as for a tab without a
    // browser, and must not read it as "not muted".
    return answer ? *answer : std::nullopt;
}

}  // namespace bc::plugins::browser::store
