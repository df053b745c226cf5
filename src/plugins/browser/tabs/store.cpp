/*
 * Creates, builds and closes the tabs of a registry. A create call enters the record first and
 * then asks for the profile's request context, whose callback builds the view and the window; the
 * browser arrives on its own and is attached by id. Since a close can land between two steps,
 * later ones look the record up again under the registry's mutex and drop what they made if it is
 * gone. In a teardown the browser and the window report their ends separately, and the second
 * report releases the record. A suspended tab goes through the same teardown but keeps its record,
 * from which it can be rebuilt.
 */
#include "plugins/browser/tabs/store.hpp"

#include <algorithm>
#include <condition_variable>

#include "platform/cef/engine.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/tabs/client.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/extensions/audio_state.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/popups/view_delegate.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/password_manager/offers.hpp"
#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/presentation.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "util/call_record.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"
#include "util/uuid.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::store {
namespace {

using runtime::exit_phase::ExitPhase;

// The comparison counts Draining and the phases ordered after it, so tabs stay refused for the
// rest of the exit.
bool shutdown_active() { return runtime::exit_phase::current_phase() >= ExitPhase::Draining; }

// The URL's scheme, after leading C0 controls and spaces, in ASCII lower case.
std::string scheme_of(std::string_view url) {
    // The bytes are compared as unsigned, or those from 0x80 up could be negative and be skipped
    // as if they were spaces.
    std::size_t at = 0;
    while (at < url.size() && static_cast<unsigned char>(url[at]) <= 0x20) ++at;
    std::string scheme;
    for (; at < url.size(); ++at) {
        const char c = url[at];
        // The first colon ends the scheme: " Java\nScript:x" gives "javascript" and "localhost:80"
        // gives "localhost".
        if (c == ':') return scheme;
        // Browsers drop tabs and line breaks anywhere in a URL.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        // A character no scheme may hold, met before a colon, means there is no scheme: "/a:b"
        // gives an empty string, as does a text without a colon.
        if (!ok) return {};
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    return {};
}

// The check and the insertion share one lock, so of two creates with the same id just one
// succeeds, and the record already there is left untouched. The log text is a run-time format and
// must have a single placeholder, for the id.
bool register_new_tab(TabRegistry& registry, tab::Tab record, std::string_view already_exists_log) {
    std::lock_guard lock(registry.mutex);
    if (registry.tabs.contains(record.id)) {
        log::info(log_target, fmt::runtime(already_exists_log), record.id);
        return false;
    }
    // Copied out first, because the record that holds the id is moved in the same call that needs
    // the key.
    std::string key = record.id;
    registry.tabs.emplace(std::move(key), std::move(record));
    return true;
}

// False when the UI thread refused the build: the record, which has no
// browser or window yet, is released here, since nothing could ever build or
// close it.
bool build_in_profile(TabRegistry& registry, const std::string& id, std::string url, std::string profile_id) {
    if (services::installed()->request_contexts->with_profile(
            std::move(profile_id),
            [tabs = registry.weak_from_this(), id, url = std::move(url)](request_context::ContextRef context) {
                // The context may come after the registry has gone, so the callback holds it
                // weakly and then builds nothing.
                if (const auto live = tabs.lock()) build_tab_or_abort(*live, id, url, std::move(context));
            })) {
        return true;
    }
    // Declared outside the locked block so that the record is destroyed after the mutex is free.
    // The same pattern recurs wherever a tab is released here.
    std::optional<Tab> released;
    {
        std::lock_guard lock(registry.mutex);
        released = release_tab(registry, id);
    }
    return false;
}

}  // namespace

// ---- creation

std::optional<std::string> refused_url_reason(std::string_view url) {
    // The length is tested first, so an over-long URL is not scanned for its scheme. A URL of
    // exactly max_url_bytes passes.
    if (url.size() > max_url_bytes) return fmt::format("an over-long url ({} bytes)", url.size());
    if (scheme_of(url) == "javascript") return std::string("a javascript: url");
    return std::nullopt;
}

// True means the tab is registered and its build accepted, not that a browser exists; a build that
// fails later ends in abort_tab. A bad URL refuses the tab, while a bad user agent is merely
// dropped.
bool create_tab(TabRegistry& registry, CreateTabArgs args) {
    if (shutdown_active()) {
        log::warn(log_target, "create_tab: shutdown active, refusing to create '{}'", util::text::log_excerpt(args.id));
        return false;
    }
    if (const auto refused = refused_url_reason(args.url)) {
        log::warn(log_target, "create_tab: tab '{}': refusing {}", util::text::log_excerpt(args.id), *refused);
        return false;
    }
    if (args.user_agent) {
        // A header value from outside: a control character would start a
        // header of its own. The engine's own agent is used instead.
        const auto& agent = *args.user_agent;
        if (agent.size() > max_user_agent_bytes) {
            log::warn(log_target, "create_tab: tab '{}': ignoring an over-long user agent",
                      util::text::log_excerpt(args.id));
            args.user_agent.reset();
        } else if (std::ranges::any_of(agent, [](char c) {
                       // Without the cast a byte of a UTF-8 character, from 0x80 up, could compare
                       // as negative and be taken for a control character. Tab (0x09) and DEL
                       // (0x7f) are refused as well.
                       const auto byte = static_cast<unsigned char>(c);
                       return byte < 0x20 || byte == 0x7f;
                   })) {
            log::warn(log_target, "create_tab: tab '{}': ignoring a user agent with control characters",
                      util::text::log_excerpt(args.id));
            args.user_agent.reset();
        }
    }
    // The three values are needed after `args` has been moved into the record.
    std::string id = args.id;
    std::string url = args.url;
    std::string profile_id = args.owner.profile_id;
    tab::Tab record(std::move(args), registry.clock()->now());
    if (!register_new_tab(registry, std::move(record), "create_tab: tab '{}' already exists")) return false;
    if (!build_in_profile(registry, id, std::move(url), std::move(profile_id))) {
        log::warn(log_target, "create_tab: tab '{}': the UI thread refused its build", util::text::log_excerpt(id));
        return false;
    }
    // Run once the new tab is in the registry, so that it counts towards the limit.
    suspension::enforce_live_tab_limit(registry);
    if (log::enabled(log::Level::Debug, suspension_log_target))
        suspension::log_tabs_state(registry, fmt::format("create {}", id));
    return true;
}

bool create_agent_read_tab(TabRegistry& registry, std::string id, std::string url, TabOwner owner,
                           std::optional<geometry::BrowserPositionAnchor> anchor, types::rect::Rect rect) {
    if (shutdown_active()) {
        log::warn(log_target, "create_agent_read_tab: shutdown active, refusing to create '{}'",
                  util::text::log_excerpt(id));
        return false;
    }
    std::string profile_id = owner.profile_id;
    tab::Tab record(
        tab::TabInit{id, url, std::move(owner), std::move(anchor), rect, {}, std::nullopt, std::nullopt, {}},
        registry.clock()->now());
    // Set before the record is registered, since the build reads it to keep extensions out and may
    // start as soon as the context arrives.
    record.agent_read = true;
    if (!register_new_tab(registry, std::move(record), "create_agent_read_tab: tab '{}' already exists")) return false;
    if (!build_in_profile(registry, id, std::move(url), std::move(profile_id))) {
        log::warn(log_target, "create_agent_read_tab: tab '{}': the UI thread refused its build",
                  util::text::log_excerpt(id));
        return false;
    }
    if (log::enabled(log::Level::Debug, suspension_log_target)) {
        suspension::log_tabs_state(registry, fmt::format("create agent-read {}", id));
    }
    return true;
}

namespace {

// What a tab's build needs of its record, or nothing when the tab is gone or
// going: one torn down meanwhile, or any during the shutdown, is released here.
struct BuildStart {
    tab::SharedIdRef shared_id;
    // True when the record has a pending URL: the view then opens on priming_url, and
    // attach_browser prepares the browser with the tab's scripts.
    bool priming = false;
    bool agent_read = false;
};

// Decides whether a build may go on, at the moment its context arrives. Values are copied out
// because the pointer to the record must not be used once the lock is dropped.
std::optional<BuildStart> build_start(TabRegistry& registry, const std::string& id) {
    std::optional<Tab> released;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) return std::nullopt;
        if (record->tearing_down()) released = release_tab(registry, id);
    }
    if (released) return std::nullopt;
    // create_tab made this check too, but the exit may have begun while the context was awaited.
    if (shutdown_active()) {
        std::lock_guard lock(registry.mutex);
        released = release_tab(registry, id);
        return std::nullopt;
    }
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return std::nullopt;
    return BuildStart{record->shared_id, record->pending_url.has_value(), record->agent_read};
}

}  // namespace

// Builds the view, then its window, then stores the window in the record. A failure before that
// goes through abort_tab, which also releases the record; a tab found gone or closing has what was
// built for it dropped or closed instead.
void build_tab_or_abort(TabRegistry& registry, const std::string& id, const std::string& url,
                        cef::RefPtr<cef::RequestContext> context) {
    if (!context) {
        abort_tab(registry, id, "request context of the profile is unavailable");
        return;
    }
    const auto start = build_start(registry, id);
    if (!start) return;
    const auto& [shared_id, priming, agent_read] = *start;
    const auto services = services::installed();
    // The tab's handlers act in the registry it was built in.
    const auto tabs = registry.weak_from_this().lock();
    auto client = cef::make_ref<client::BrowserClient>(shared_id, services, tabs);
    cef::BrowserSettings settings;
    settings.chrome_status_bubble = cef::FeatureState::disabled;
    // What the agent reads is the page itself: no extension may see or change it.
    settings.without_extensions = agent_read;
    // The real URL is withheld while priming, so the page cannot start loading before its scripts
    // are in place.
    auto view = cef::cef_browser_view_create(client, priming ? std::string(priming_url) : url, settings, context,
                                             popups::view_delegate::TabBrowserViewDelegate::make());
    if (!view) {
        abort_tab(registry, id, "browser_view_create returned None");
        return;
    }
    // Read after the view is made, so a rectangle set in the meantime is used. This is the plain
    // stored one; the show applies the anchor's shift.
    types::rect::Rect rect;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (record)
            rect = record->rect;
        else
            view.reset();
    }
    if (!view) return;  // the view never had a browser: it was never added to a window
    const cef::Rect bounds{rect.x, rect.y, rect.width, rect.height};
    auto window = cef::cef_window_create_top_level(
        cef::make_ref<client::TabWindowDelegate>(shared_id, view, bounds, tabs ? tabs : services->tabs));
    if (!window) {
        abort_tab(registry, id, "window_create_top_level returned None");
        return;
    }
    bool gone = false;
    bool closing = false;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) {
            gone = true;
        } else {
            record->set_window(window);
            closing = record->closing;
        }
    }
    // A close that came before the window was stored could not reach it, so the window must be
    // closed here or it would stay behind without an owner.
    if (gone || closing) {
        if (!window->is_closed()) window->close();
        return;
    }
    window->hide();
    window->set_bounds(bounds);
    // The window starts hidden and appears here just if a show was asked for during the build and
    // the browser is already attached. Otherwise the browser's arrival makes the same call.
    try_pending_show(registry, id);
}

void abort_tab(TabRegistry& registry, const std::string& id, std::string_view reason) {
    log::error(log_target, "build_tab: dropping tab '{}': {}", util::text::log_excerpt(id),
               util::text::log_excerpt(reason, 256));
    std::optional<Tab> removed;
    {
        std::lock_guard lock(registry.mutex);
        removed = release_tab(registry, id);
    }
    // Another path has already released the tab and accounts for its end, so no second close event
    // is sent.
    if (!removed) return;
    if (removed->browser || removed->window) run_close_browser(removed->browser, removed->window);
    // An agent-read tab goes without a close event, whereas the others must be reported because
    // their creation had already been accepted.
    if (!removed->agent_read) (void)events::emit_close_tab(registry.application()->get(), id);
}

// Gives the record its browser, then primes it if needed and runs a waiting show. The first
// browser to arrive is kept; a later one for the same id is ignored.
void attach_browser(TabRegistry& registry, const std::string& id, cef::RefPtr<cef::Browser> browser) {
    tab::SharedIdRef shared_id;
    std::vector<scripts::catalog::TabScript> scripts;
    bool priming = false;
    bool closed_meanwhile = false;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record || record->browser) return;  // the reference goes with the argument
        // If the browser's end was reported first, it is not stored, as nothing would come later
        // to take the reference out again.
        if (!record->browser_closed) {
            record->browser_id = browser->identifier();
            record->browser = browser;
        }
        // Closed after its window was made but before its browser existed:
        // that close found no browser to end and the window refused to go
        // without it, so the close is carried out now.
        closed_meanwhile = record->closing && !record->browser_closed;
        // Scripts and id are copied under the lock because the priming runs without it.
        if (!closed_meanwhile && record->pending_url) {
            priming = true;
            shared_id = record->shared_id;
            scripts = record->scripts;
        }
    }
    if (closed_meanwhile) {
        run_close_browser(std::move(browser), nullptr);
        return;
    }
    if (const auto app = registry.application()->get()) {
        bool notify = false;
        {
            std::lock_guard lock(registry.mutex);
            auto* record = registry.find(id);
            notify = record && record->in_memory();
        }
        if (notify) (void)events::emit_tab_in_memory(app, id);
    }
    if (priming) scripts::cdp::prime_browser(registry, id, shared_id, browser, scripts);
    try_pending_show(registry, id);
}

// ---- closing

CloseBrowserTabResult close_tab(TabRegistry& registry, std::string_view id) {
    // Ends a load wait of an agent that reads this tab, before anything else, so it is dropped
    // even when the record is not found.
    agent_read::load_wait::forget(id);
    registry.view_left(id, "closed");
    std::unique_lock lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) {
        lock.unlock();
        log::warn(log_target, "close_tab: tab '{}' not found", util::text::log_excerpt(id));
        return CloseBrowserTabResult::missing(std::string(id));
    }
    // Handled before the general teardown check, since a suspended tab may be tearing down and can
    // still be closed once. A second close is answered as missing.
    if (record->suspended) {
        if (record->closing) {
            lock.unlock();
            log::warn(log_target, "close_tab: tab '{}' is already closing", util::text::log_excerpt(id));
            return CloseBrowserTabResult::missing(std::string(id));
        }
        const ScrollPoint scroll = record->scroll;
        if (record->fully_torn_down()) {
            // With browser and window already gone no later event would release the record, so it
            // is done here, and the record is destroyed after the unlock.
            auto removed = release_tab(registry, id);
            lock.unlock();
            removed.reset();
            log::info(log_target, "close_tab: suspended tab '{}' removed", id);
        } else {
            // The old browser or window is still going. The mark turns the suspension into a
            // close: remove_if_torn_down then releases the record instead of resuming it.
            record->closing = true;
            record->show_pending = false;
        }
        return CloseBrowserTabResult::closed(std::string(id), scroll);
    }
    if (record->tearing_down()) {
        lock.unlock();
        log::warn(log_target, "close_tab: tab '{}' is already closing", util::text::log_excerpt(id));
        return CloseBrowserTabResult::missing(std::string(id));
    }
    const ScrollPoint scroll = record->scroll;
    if (record->downloads.empty()) {
        record->closing = true;
        record->show_pending = false;
        // References are copied out so that the pop-ups, browser and window can be closed without
        // the mutex, whose holders include the handlers that report those ends.
        auto browser = record->browser;
        auto window = record->window;
        lock.unlock();
        popups::lifecycle::close_for_tab(id);
        run_close_browser(std::move(browser), std::move(window));
        return CloseBrowserTabResult::closed(std::string(id), scroll);
    }
    const std::size_t count = record->downloads.size();
    log::info(log_target, "close_tab: tab '{}' has {} active download(s), moving to background", id, count);
    // Ending the browser would end its downloads, so the record lives on under a new id and the
    // old one is free for a new tab at once.
    std::string new_id = uuid::new_v4();
    // Release, re-entry and the notice of the move happen under one lock, so other threads find
    // the tab under the old id or the new one, not under neither.
    auto moved = release_tab(registry, id);
    moved->begin_background_download(new_id);
    auto browser = moved->browser;
    auto window = moved->window;
    registry.tabs.emplace(new_id, std::move(*moved));
    registry.tab_moved(id, new_id);
    lock.unlock();
    moved.reset();
    popups::lifecycle::close_for_tab(id);
    (void)ui_thread::run_on_app_main([browser = std::move(browser), window = std::move(window)]() mutable {
        if (window && !window->is_closed()) window->hide();
        if (browser) {
            // The blank page replaces the one the user closed, while the browser itself stays for
            // its downloads.
            if (auto frame = browser->main_frame()) frame->load_url("about:blank");
        }
        browser.reset();
        window.reset();
    });
    return CloseBrowserTabResult::closed(std::string(id), scroll);
}

void on_browser_closed(TabRegistry& registry, std::string_view id) {
    cef::RefPtr<cef::Browser> released;
    cef::RefPtr<cef::Window> window;
    bool lost = false;
    bool suspended_now = false;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) return;
        // A browser that ends unasked (its engine process died): the tab
        // waits suspended, keeping its URL, scroll point and geometry, and
        // comes back when opened or reloaded. Nothing resumes by itself, so a
        // page that crashes its engine cannot loop.
        if (!record->closing && !record->suspended && !record->download_holder) {
            // An agent-read tab is marked closing, so its record is released when its window has
            // gone. Another tab becomes suspended, which keeps its record for a later resume.
            lost = true;
            if (record->agent_read) {
                record->closing = true;
            } else {
                record->suspended = true;
                record->scroll_restore_pending = true;
                record->show_pending = false;
                suspended_now = true;
            }
        }
        record->browser_closed = true;
        // Moved out under the lock but dropped after it, so that the last reference to the browser
        // is not released while the mutex is held.
        released = std::move(record->browser);
        if (record->suspended) record->browser_id.reset();
        window = record->window;
    }
    released.reset();
    if (lost) {
        log::warn(log_target, "on_browser_closed: tab '{}' lost its browser unexpectedly; suspending it",
                  util::text::log_excerpt(id));
    }
    if (suspended_now) (void)events::emit_suspend_tab(registry.application()->get(), id);
    // The window outlasts its browser and is closed here; its end arrives in on_window_destroyed,
    // which completes the teardown.
    if (window && !window->is_closed()) window->close();
    window.reset();
    remove_if_torn_down(registry, id);
    registry.notify_browser_gone();
}

// The counterpart of on_browser_closed. Whichever of the two comes second finds both flags set, so
// each must set its own before it calls remove_if_torn_down.
void on_window_destroyed(TabRegistry& registry, std::string_view id) {
    cef::RefPtr<cef::Window> released;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) return;
        record->window_destroyed = true;
        released = std::move(record->window);
        record->native_window_id.reset();
    }
    released.reset();
    remove_if_torn_down(registry, id);
    registry.notify_browser_gone();
}

void remove_if_torn_down(TabRegistry& registry, std::string_view id) {
    // Live pop-ups still need the tab's record, so it stays for a later call, even when its own
    // browser and window are gone.
    if (popups::lifecycle::tab_has_live_popups(id)) return;
    bool suspended = false;
    bool closing = false;
    bool found = false;
    {
        std::lock_guard lock(registry.mutex);
        if (auto* record = registry.find(id)) {
            found = true;
            suspended = record->suspended;
            closing = record->closing;
        }
    }
    if (found && suspended && !closing) {
        std::string tab_id, url, profile_id;
        {
            std::lock_guard lock(registry.mutex);
            auto* record = registry.find(id);
            // All conditions are tested again, as the lock was dropped after the first look. A
            // suspended tab without a resume request stays as it is.
            if (!record || !record->suspended || !record->resume_requested || !record->fully_torn_down() ||
                record->closing) {
                return;
            }
            // Started under the lock that made the checks, so two calls cannot both rebuild the
            // tab. The browser itself is spawned after the lock is dropped.
            record->begin_resume(registry.clock()->now());
            tab_id = record->id;
            url = record->url;
            profile_id = record->owner.profile_id;
        }
        spawn_resumed_browser(registry, std::move(tab_id), std::move(url), std::move(profile_id));
        return;
    }
    std::optional<Tab> removed;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        // Harmless to call early or twice: until the teardown is complete nothing is released, and
        // once the record is gone nothing is found.
        if (record && record->fully_torn_down()) removed = release_tab(registry, id);
    }
    if (!removed) return;
    log::info(log_target, "remove_if_torn_down: tab '{}' fully closed", id);
    if (log::enabled(log::Level::Debug, suspension_log_target))
        suspension::log_tabs_state(registry, fmt::format("finalize {}", id));
}

void request_browser_close(TabRegistry& registry, std::string_view id) {
    cef::RefPtr<cef::Browser> browser;
    {
        std::lock_guard lock(registry.mutex);
        if (auto* record = registry.find(id)) browser = record->browser;
    }
    if (!browser) return;
    // False asks for an ordinary close, in which the page's beforeunload handlers may run and the
    // user may keep the page. The record is therefore not marked as closing.
    if (auto host = browser->host()) host->close_browser(false);
}

}  // namespace bc::plugins::browser::store
