#include "plugins/browser/tab_core/records.hpp"

#include <algorithm>
#include <condition_variable>

#include "platform/cef/engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/presentation.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::store {
namespace {

std::mutex& clock_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<runtime::Clock>& clock_slot() {
    static std::shared_ptr<runtime::Clock> slot;
    return slot;
}

}  // namespace

// ---- the registry

std::mutex& BROWSER_GONE_GUARD() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::condition_variable& BROWSER_GONE() {
    static auto* cv = new std::condition_variable();
    return *cv;
}

namespace {

struct ReleaseListeners {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const ReleaseListener>>> listeners;
};

ReleaseListeners& release_listeners() {
    static auto* listeners = new ReleaseListeners();  // lives for the process
    return *listeners;
}

// The ids this thread released under the registry lock, heard at its unlock.
thread_local std::vector<std::string> released_under_lock;

}  // namespace

std::uint64_t add_release_listener(ReleaseListener listener) {
    auto& all = release_listeners();
    std::lock_guard lock(all.mutex);
    const std::uint64_t handle = all.next++;
    all.listeners.emplace_back(handle, std::make_shared<const ReleaseListener>(std::move(listener)));
    return handle;
}

void remove_release_listener(std::uint64_t handle) {
    auto& all = release_listeners();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.listeners, [&](const auto& entry) { return entry.first == handle; });
}

void RegistryMutex::unlock() {
    if (released_under_lock.empty()) {
        m_mutex.unlock();
        return;
    }
    std::vector<std::string> released;
    released.swap(released_under_lock);
    m_mutex.unlock();
    std::vector<std::shared_ptr<const ReleaseListener>> listeners;
    {
        auto& all = release_listeners();
        std::lock_guard lock(all.mutex);
        for (const auto& entry : all.listeners) listeners.push_back(entry.second);
    }
    for (const auto& id : released) {
        for (const auto& listener : listeners) (*listener)(id);
    }
}

namespace {

// The extension subsystem sits below the tab core: it gets the lookups it
// needs once there is a registry to look in.
void install_extension_lookups() {
    extensions::tabs::install(extensions::tabs::TabLookups{
        .tab_browser = [](std::string_view id) { return tab_browser(id); },
        .tab_id_by_cef = [](std::int32_t browser_id) { return tab_id_by_cef(browser_id); },
        .browser_context = [](const cef::RefPtr<cef::Browser>& browser) -> std::optional<std::string> {
            auto owner = browser_tab_owner(browser);
            if (!owner) return std::nullopt;
            return owner->context_id;
        },
    });
}

}  // namespace

TabRegistry& TABS() {
    static auto* registry = [] {
        install_extension_lookups();
        return new TabRegistry();  // lives for the process
    }();
    return *registry;
}

std::uint64_t ReleaseNotifier::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void ReleaseNotifier::notify_all() {
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
    }
    m_cv.notify_all();
}

bool ReleaseNotifier::wait_past(std::uint64_t seen, runtime::Clock& clock, runtime::TimePoint deadline) {
    std::unique_lock lock(m_mutex);
    if (clock.is_real_time()) return m_cv.wait_until(lock, deadline, [&] { return m_generation > seen; });
    lock.unlock();
    const auto listener = clock.add_listener([this] {
        std::lock_guard woken(m_mutex);
        m_cv.notify_all();
    });
    lock.lock();
    m_cv.wait(lock, [&] { return m_generation > seen || clock.now() >= deadline; });
    const bool moved = m_generation > seen;
    lock.unlock();
    clock.remove_listener(listener);
    return moved;
}

ReleaseNotifier& TAB_RELEASED() {
    static auto* notifier = new ReleaseNotifier();
    return *notifier;
}

std::optional<Tab> release_tab(TabRegistry& registry, std::string_view id) {
    const auto it = registry.tabs.find(std::string(id));
    if (it == registry.tabs.end()) return std::nullopt;
    std::optional<Tab> removed(std::move(it->second));
    registry.tabs.erase(it);
    window::presentation::resolve(id);
    released_under_lock.emplace_back(id);
    TAB_RELEASED().notify_all();
    return removed;
}

std::shared_ptr<runtime::Clock> clock() {
    std::lock_guard lock(clock_mutex());
    return clock_slot() ? clock_slot() : runtime::real_clock();
}

// ---- lookups

bool tab_exists(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    return registry.find(id) != nullptr;
}

cef::RefPtr<cef::Browser> tab_browser(std::string_view id) {
    auto& registry = TABS();
    std::unique_lock lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) {
        lock.unlock();
        log::warn(log_target, "tab_browser: tab '{}' not found", util::text::log_excerpt(id));
        return nullptr;
    }
    if (record->tearing_down()) return nullptr;
    return record->browser;
}

cef::RefPtr<cef::Window> tab_window(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record ? record->window : nullptr;
}

std::optional<std::string> tab_url(std::string_view id) {
    auto& registry = TABS();
    std::unique_lock lock(registry.mutex);
    if (auto* record = registry.find(id)) return record->url;
    lock.unlock();
    log::warn(log_target, "tab_url: tab '{}' not found", util::text::log_excerpt(id));
    return std::nullopt;
}

std::optional<TabOwner> tab_owner(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record ? std::optional<TabOwner>(record->owner) : std::nullopt;
}

std::optional<std::pair<std::optional<std::string>, bool>> tab_request_policy(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return std::nullopt;
    return std::make_pair(record->user_agent, record->agent_read);
}

std::optional<scripts::catalog::CatalogEntry> tab_channel_spec(std::string_view id, std::string_view channel) {
    std::vector<scripts::catalog::TabScript> scripts;
    {
        auto& registry = TABS();
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) return std::nullopt;
        scripts = record->scripts;
    }
    return scripts::catalog::channel_spec(scripts, channel);
}

std::optional<std::string> tab_pinned_origin(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return std::nullopt;
    return record->pinned_origin;
}

bool is_priming(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record && record->pending_url.has_value();
}

bool is_agent_read(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record && record->agent_read;
}

bool is_browser_closed(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return !record || record->browser_closed;
}

std::optional<std::string> tab_id_by_cef(std::int32_t browser_id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.browser_id == browser_id) return record.id;
    }
    return std::nullopt;
}

std::optional<TabOwner> browser_tab_owner(const cef::RefPtr<cef::Browser>& browser) {
    if (!browser) return std::nullopt;
    const auto browser_id = browser->identifier();
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.browser_id == browser_id) return record.owner;
    }
    return std::nullopt;
}

std::optional<TabOwnership> owning_tab_by_cef(std::int32_t browser_id) {
    const auto parent = popups::lifecycle::parent_of(browser_id);
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.browser_id == browser_id) return record.ownership();
    }
    if (parent) {
        if (auto* record = registry.find(*parent)) return record->ownership();
    }
    return std::nullopt;
}

namespace {

// An http(s) URL as the origin and what follows it (path, query, fragment),
// normalised; nothing for any other text.
struct WebLocation {
    std::string origin;
    std::string rest;
};
std::optional<WebLocation> web_location(std::string_view url) {
    auto address = relaunch::url::web_address(url);
    if (!address) return std::nullopt;
    const std::size_t slash = address->find('/', address->find("://") + 3);
    if (slash == std::string::npos) return std::nullopt;
    return WebLocation{address->substr(0, slash), address->substr(slash)};
}

// Under the scope: the same origin, and the path continues the scope's path
// at a segment boundary, so "/app" covers "/app/x" and "/app?q" but not
// "/apple".
bool under_scope(const WebLocation& scope, std::string_view url) {
    const auto tab = web_location(url);
    if (!tab || tab->origin != scope.origin) return false;
    const std::string_view path = std::string_view(scope.rest).substr(0, scope.rest.find_first_of("?#"));
    if (!std::string_view(tab->rest).starts_with(path)) return false;
    if (path.ends_with('/') || tab->rest.size() == path.size()) return true;
    const char next = tab->rest[path.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace

std::vector<TabOwnership> live_tabs_under_url(std::string_view scope_url) {
    const auto scope = web_location(scope_url);
    if (!scope) return {};
    std::vector<std::pair<std::string, TabOwnership>> live;
    {
        auto& registry = TABS();
        std::lock_guard lock(registry.mutex);
        for (const auto& [key, record] : registry.tabs) {
            if (record.is_live()) live.emplace_back(record.url, record.ownership());
        }
    }
    std::vector<TabOwnership> found;
    for (auto& [url, ownership] : live) {
        if (under_scope(*scope, url)) found.push_back(std::move(ownership));
    }
    return found;
}

std::vector<std::string> tabs_in_memory() {
    std::vector<std::string> ids;
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.in_memory()) ids.push_back(record.id);
    }
    return ids;
}

std::size_t live_tab_count() {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    return static_cast<std::size_t>(std::count_if(registry.tabs.begin(), registry.tabs.end(),
                                                  [](const auto& entry) { return !entry.second.fully_torn_down(); }));
}

ScreenshotTarget screenshot_target(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return {};
    if (record->hidden || record->suspended || record->tearing_down()) return {ScreenshotKind::OffScreen, 0};
    if (record->native_window_id) return {ScreenshotKind::Window, *record->native_window_id};
    return {};
}

// ---- record updates

void set_native_window_id(std::string_view id, std::int32_t number) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->native_window_id = number;
}

void set_tab_scroll(std::string_view id, ScrollPoint point) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->scroll = point;
}

void update_tab_url(std::string_view id, std::string url) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->url = std::move(url);
}

void mark_page_loaded(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->page_loaded = true;
}

bool take_history_prune(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || !record->history_prune_pending) return false;
    record->history_prune_pending = false;
    return true;
}

bool is_tab_showable(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record && !record->tearing_down() && !record->hidden;
}

void send_nav_state(std::string_view id) {
    auto browser = tab_browser(id);
    if (!browser || !platform::shell::global_app_handle()) return;
    const bool popup_open = popups::lifecycle::has_open_popups(id);
    (void)events::emit_nav_state({std::string(id), !popup_open && browser->is_loading(),
                                  popup_open || browser->can_go_back(), !popup_open && browser->can_go_forward(),
                                  popup_open});
}

bool is_tab_tearing_down(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return !record || record->tearing_down();
}

bool is_tab_teardown_expected(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return !record || record->closing || record->suspended || record->download_holder || !record->browser;
}

void register_tab_download(std::string_view id, std::string key) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->downloads.push_back(std::move(key));
}

void remove_tab_download(std::string_view id, std::string_view key) {
    auto& registry = TABS();
    std::unique_lock lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return;
    std::erase(record->downloads, key);
    if (!record->download_holder || !record->downloads.empty() || record->tearing_down()) return;
    record->closing = true;
    record->show_pending = false;
    auto browser = record->browser;
    auto window = record->window;
    const std::string holder = record->id;
    lock.unlock();
    log::info(log_target, "remove_tab_download: closing idle background tab '{}'", holder);
    run_close_browser(std::move(browser), std::move(window));
}

bool should_report_download_only(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || record->page_loaded || record->download_only_reported || record->download_holder ||
        record->agent_read) {
        return false;
    }
    record->download_only_reported = true;
    return true;
}

void mark_tab_closing(std::string_view id) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) {
        record->closing = true;
        record->show_pending = false;
    }
}

void notify_browser_gone() {
    std::lock_guard guard(BROWSER_GONE_GUARD());
    BROWSER_GONE().notify_all();
}

void run_close_browser(cef::RefPtr<cef::Browser> browser, cef::RefPtr<cef::Window> window) {
    (void)ui_thread::run_on_app_main([browser = std::move(browser), window = std::move(window)]() mutable {
        if (browser) {
            extensions::manager::close_all_popups_for_tab(browser);
            if (auto host = browser->host()) host->close_browser(true);
        } else if (window && !window->is_closed()) {
            window->close();
        }
        browser.reset();
        window.reset();
    });
}

namespace testing {
void reset() {
    std::unordered_map<std::string, Tab> gone;
    {
        auto& registry = TABS();
        std::lock_guard lock(registry.mutex);
        gone.swap(registry.tabs);
    }
}
void set_clock(std::shared_ptr<runtime::Clock> clock) {
    std::lock_guard lock(clock_mutex());
    clock_slot() = std::move(clock);
}
bool with_tab(std::string_view id, const std::function<void(tab::Tab&)>& fn) {
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return false;
    fn(*record);
    return true;
}
std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto& registry = TABS();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace testing

}  // namespace bc::plugins::browser::store
