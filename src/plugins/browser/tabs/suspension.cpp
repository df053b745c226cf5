/*
 * Suspends hidden tabs when too many are live and builds suspended ones again.
 * enforce_live_tab_limit counts under registry.mutex, filters and sorts its copies without it,
 * then calls suspend_tab, which checks the record again because it may have changed meanwhile.
 * Both suspending functions mark records under the lock and leave the closing of browsers to a
 * task on the main thread. spawn_resumed_browser is the way back and ends by enforcing the limit
 * again, so one tab's return can suspend another.
 */
#include "plugins/browser/tabs/suspension.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace bc::plugins::browser {
namespace suspension {
namespace {

// What the limit is measured against. A record whose browser is still being built counts too, so
// tabs in creation already use up room.
bool counted(const tab::Tab& record) {
    return !record.suspended && !record.closing && !record.download_holder && !record.agent_read &&
           record.owner.profile_id != tab::messenger_profile_id;
}

// Narrower than counted(): a shown tab, one still being built, one with a pending_url or one with
// a running download takes up room but cannot be chosen.
bool candidate(const tab::Tab& record) {
    return counted(record) && record.hidden && record.browser && !record.pending_url && record.downloads.empty();
}

}  // namespace

namespace live_tab_limit {

std::uint64_t parse(std::optional<std::string_view> text) {
    if (!text) return default_live_tab_limit;
    std::string_view digits = *text;
    // std::from_chars takes no "+", so one is removed here: "+5" gives 5, while "++5" leaves "+5"
    // and falls back to the default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return default_live_tab_limit;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.front() < '0' || digits.front() > '9') {
        return default_live_tab_limit;
    }
    return value;
}

namespace {
std::uint64_t limit_from_environment() {
    const char* raw = std::getenv("CEF_LIVE_TAB_LIMIT");
    return parse(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}
}  // namespace

// log_tabs_state calls this with registry.mutex held, enforce_live_tab_limit without it, so it has
// to work both ways.
std::uint64_t LIMIT(store::TabRegistry& tabs) { return tabs.live_tab_limit(limit_from_environment); }

}  // namespace live_tab_limit

void enforce_live_tab_limit(store::TabRegistry& registry) {
    const std::uint64_t limit = live_tab_limit::LIMIT(registry);
    if (limit == 0) return;
    struct Candidate {
        std::string id;
        runtime::TimePoint last_active;
    };
    // Copies, not pointers: a record may leave the registry once the lock is released.
    std::vector<Candidate> candidates;
    std::uint64_t live = 0;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& [key, record] : registry.tabs) {
            if (!counted(record)) continue;
            ++live;
            if (candidate(record)) candidates.push_back({record.id, record.last_active});
        }
    }
    if (live <= limit) return;
    // Asked after the lock is released. A tab dropped here still counts in `live`, so the registry
    // can stay over its limit.
    std::erase_if(candidates, [](const Candidate& c) { return popups::lifecycle::tab_has_live_popups(c.id); });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.last_active < b.last_active; });
    // The number to suspend. With 5 live, a limit of 2 and 2 candidates it is min(2, 3) = 2. The
    // return above ensures live > limit, so the subtraction cannot wrap.
    const auto keep = std::min<std::uint64_t>(candidates.size(), live - limit);
    for (std::uint64_t i = 0; i < keep; ++i) store::suspend_tab(registry, candidates[i].id, live, limit);
}

void log_tabs_state(store::TabRegistry& registry, std::string_view reason) {
    if (!log::enabled(log::Level::Debug, log_target)) return;
    // Held to the end, because `records` points into the registry.
    std::lock_guard lock(registry.mutex);
    std::size_t live = 0, suspended = 0;
    std::vector<const tab::Tab*> records;
    for (const auto& [key, record] : registry.tabs) {
        if (counted(record)) ++live;
        if (record.suspended) ++suspended;
        records.push_back(&record);
    }
    // counted() excludes suspended records, so the two counts never overlap: 6 records with 3 live
    // and 1 suspended leave 2 off-limit.
    log::debug(
        log_target,
        "[tab-lru] tabs after {}: live {}/{}, suspended {}, off-limit {} (messenger/downloads/closing/agent-read)",
        reason, live, live_tab_limit::LIMIT(registry), suspended, records.size() - live - suspended);
    std::stable_sort(records.begin(), records.end(),
                     [](const tab::Tab* a, const tab::Tab* b) { return a->last_active < b->last_active; });
    const auto now = registry.clock()->now();
    for (const tab::Tab* record : records) {
        const char* state = record->suspended ? "suspended"
                            : record->closing ? "closing"
                            : record->browser ? "live"
                                              : "creating";
        const char* tag = record->owner.profile_id == tab::messenger_profile_id ? " [messenger]"
                          : record->download_holder                             ? " [download]"
                          : record->agent_read                                  ? " [agent-read]"
                                                                                : "";
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - record->last_active).count();
        log::debug(log_target, "[tab-lru]   {:<9} {:<7} last_used={}s ago id={} url={}{}", state,
                   record->hidden ? "hidden" : "visible", seconds, record->id, record->url, tag);
    }
}

}  // namespace suspension

namespace store {

namespace {

// The record is marked suspended (registry lock held); the caller closes its browser.
cef::RefPtr<cef::Browser> mark_suspended(tab::Tab& record) {
    // All set under the lock that covered the caller's check, so a second suspension of this tab
    // finds it suspended and stops. record.browser stays set here; the caller gets a further
    // reference to close.
    record.show_pending = false;
    record.suspended = true;
    record.scroll_restore_pending = true;
    return record.browser;
}

void close_suspended_browser(const TabRegistry& registry, std::string_view id, cef::RefPtr<cef::Browser> browser) {
    (void)events::emit_suspend_tab(registry.application()->get(), id);
    // The window follows the browser's close (on_browser_closed).
    (void)ui_thread::run_on_app_main([browser = std::move(browser)]() mutable {
        extensions::manager::close_all_popups_for_tab(browser);
        // Forced, so the page cannot cancel the close from a beforeunload handler.
        if (auto host = browser->host()) host->close_browser(true);
        // Drops the task's reference here on the main thread, not wherever the closure is
        // destroyed.
        browser.reset();
    });
}

}  // namespace

void suspend_tab(TabRegistry& registry, std::string_view id, std::uint64_t live, std::uint64_t limit) {
    cef::RefPtr<cef::Browser> browser;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        // The tab may have been shown, closed or suspended since the caller chose it. `live` and
        // `limit` are not checked again.
        if (!record || !suspension::candidate(*record)) return;
        log::info(log_target, "[tab-lru] suspending tab {} ({}): {} live tabs over limit {}", id, record->url, live,
                  limit);
        browser = mark_suspended(*record);
    }
    close_suspended_browser(registry, id, std::move(browser));
}

std::vector<std::string> suspend_profile_tabs(TabRegistry& registry, std::string_view profile_id) {
    std::vector<std::pair<std::string, cef::RefPtr<cef::Browser>>> closing;
    std::vector<std::string> shown;
    {
        std::lock_guard lock(registry.mutex);
        for (auto& [key, record] : registry.tabs) {
            // Wider than suspension::candidate: shown tabs, messenger tabs and tabs with a
            // pending_url are taken as well, since the whole profile has to let go of its
            // browsers.
            if (record.owner.profile_id != profile_id || record.suspended || record.closing || !record.browser ||
                record.download_holder || !record.downloads.empty() || record.agent_read) {
                continue;
            }
            log::info(log_target, "[tab-lru] suspending tab {} ({}): its profile's browser restarts", record.id,
                      record.url);
            if (!record.hidden) shown.push_back(record.id);
            closing.emplace_back(record.id, mark_suspended(record));
        }
    }
    // Runs without the lock, on copied ids and references.
    for (auto& [id, browser] : closing) {
        // Its page's pop-ups live in the same process.
        popups::lifecycle::close_for_tab(id);
        close_suspended_browser(registry, id, std::move(browser));
    }
    return shown;
}

void spawn_resumed_browser(TabRegistry& registry, std::string id, std::string url, std::string profile_id) {
    if (runtime::exit_phase::current_phase() >= runtime::exit_phase::ExitPhase::Draining) {
        log::warn(log_target, "[tab-lru] app exit shutdown is active — dropping resumed tab {}",
                  util::text::log_excerpt(id));
        // Declared outside the locked block, so the record and what it owns are destroyed after
        // the mutex is released.
        std::optional<tab::Tab> removed;
        {
            std::lock_guard lock(registry.mutex);
            removed = release_tab(registry, id);
        }
        return;
    }
    log::info(log_target, "[tab-lru] resuming tab {} at {}", id, url);
    // `id` is copied because it is needed below. The weak pointer lets the registry end before the
    // context arrives; the build is then skipped.
    const bool handed_over = services::installed()->request_contexts->with_profile(
        std::move(profile_id),
        [tabs = registry.weak_from_this(), id, url = std::move(url)](request_context::ContextRef context) {
            if (const auto live = tabs.lock()) build_tab_or_abort(*live, id, url, std::move(context));
        });
    if (!handed_over) {
        // A UI thread that refuses tasks takes none later either: the record,
        // reset for a browser that can never come, would stay live for ever
        // and never show. It ends as a failed build does.
        abort_tab(registry, id, "the UI thread refused the build");
        return;
    }
    // The resumed tab counts as live again and may push the least recently active hidden one out.
    suspension::enforce_live_tab_limit(registry);
    if (log::enabled(log::Level::Debug, suspension::log_target)) {
        suspension::log_tabs_state(registry, fmt::format("resume {}", id));
    }
}

}  // namespace store
}  // namespace bc::plugins::browser
