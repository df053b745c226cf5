#include "plugins/browser/tab_core/records.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "platform/cef/engine.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/presentation.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::store {

// ---- the registry

namespace {

template <class Listener>
using ListenerList = std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>>;

template <class Listener>
std::uint64_t add_listener_to(std::mutex& mutex, std::uint64_t& next, ListenerList<Listener>& list, Listener listener) {
    std::lock_guard lock(mutex);
    const std::uint64_t handle = next++;
    list.emplace_back(handle, std::make_shared<const Listener>(std::move(listener)));
    return handle;
}

template <class Listener>
void remove_listener_from(std::mutex& mutex, ListenerList<Listener>& list, std::uint64_t handle) {
    std::lock_guard lock(mutex);
    std::erase_if(list, [&](const auto& entry) { return entry.first == handle; });
}

// Called without the listeners' lock, so a listener may add or remove one.
template <class Listener>
std::vector<std::shared_ptr<const Listener>> copied_listeners(std::mutex& mutex, const ListenerList<Listener>& from) {
    std::vector<std::shared_ptr<const Listener>> out;
    std::lock_guard lock(mutex);
    for (const auto& entry : from) out.push_back(entry.second);
    return out;
}

}  // namespace

std::uint64_t TabRegistry::add_release_listener(ReleaseListener listener) {
    return add_listener_to(m_listeners_mutex, m_next_listener, m_listeners, std::move(listener));
}

void TabRegistry::remove_release_listener(std::uint64_t handle) {
    remove_listener_from(m_listeners_mutex, m_listeners, handle);
}

std::uint64_t TabRegistry::add_view_listener(ViewListener listener) {
    return add_listener_to(m_listeners_mutex, m_next_listener, m_view_listeners, std::move(listener));
}

void TabRegistry::remove_view_listener(std::uint64_t handle) {
    remove_listener_from(m_listeners_mutex, m_view_listeners, handle);
}

std::uint64_t TabRegistry::add_move_listener(MoveListener listener) {
    return add_listener_to(m_listeners_mutex, m_next_listener, m_move_listeners, std::move(listener));
}

void TabRegistry::remove_move_listener(std::uint64_t handle) {
    remove_listener_from(m_listeners_mutex, m_move_listeners, handle);
}

void TabRegistry::view_left(std::string_view id, std::string_view reason) {
    for (const auto& listener : copied_listeners(m_listeners_mutex, m_view_listeners)) {
        if (listener->left) listener->left(id, reason);
    }
}

void TabRegistry::view_resized(std::string_view id) {
    for (const auto& listener : copied_listeners(m_listeners_mutex, m_view_listeners)) {
        if (listener->resized) listener->resized(id);
    }
}

void TabRegistry::tab_moved(std::string_view old_id, std::string_view new_id) {
    for (const auto& listener : copied_listeners(m_listeners_mutex, m_move_listeners)) {
        if (*listener) (*listener)(old_id, new_id);
    }
}

void RegistryMutex::unlock() {
    if (m_owner.m_released_under_lock.empty()) {
        m_mutex.unlock();
        return;
    }
    std::vector<std::string> released;
    released.swap(m_owner.m_released_under_lock);
    m_mutex.unlock();
    std::vector<std::shared_ptr<const ReleaseListener>> listeners;
    {
        std::lock_guard lock(m_owner.m_listeners_mutex);
        for (const auto& entry : m_owner.m_listeners) listeners.push_back(entry.second);
    }
    for (const auto& id : released) {
        for (const auto& listener : listeners) (*listener)(id);
    }
}

void TabRegistry::notify_browser_gone() {
    std::lock_guard guard(m_browser_gone_guard);
    m_browser_gone.notify_all();
}

std::shared_ptr<runtime::Clock> TabRegistry::clock() const {
    std::lock_guard lock(m_clock_mutex);
    return m_clock ? m_clock : runtime::real_clock();
}

void TabRegistry::set_clock(std::shared_ptr<runtime::Clock> clock) {
    std::lock_guard lock(m_clock_mutex);
    m_clock = std::move(clock);
}

std::uint64_t TabRegistry::live_tab_limit(const std::function<std::uint64_t()>& read) {
    std::uint64_t value = m_live_tab_limit.load();
    if (value != limit_unread) return value;
    value = read();
    std::uint64_t expected = limit_unread;
    // The first reader's value is kept.
    if (!m_live_tab_limit.compare_exchange_strong(expected, value)) value = expected;
    return value;
}

void TabRegistry::clear() {
    std::unordered_map<std::string, Tab> gone;
    std::lock_guard lock(mutex);
    gone.swap(tabs);
}

bool TabRegistry::with_tab(std::string_view id, const std::function<void(tab::Tab&)>& fn) {
    std::lock_guard lock(mutex);
    auto* record = find(id);
    if (!record) return false;
    fn(*record);
    return true;
}

std::vector<std::string> TabRegistry::ids() {
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex);
        for (const auto& [key, record] : tabs) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// The extension subsystem sits below the tab core: it gets the lookups it
// needs over the registry in use, each time one is put in.
void install_extension_lookups(const RegistryRef& registry) {
    const std::weak_ptr<TabRegistry> weak = registry;
    extensions::tabs::install(extensions::tabs::TabLookups{
        .tab_browser = [weak](std::string_view id) -> cef::RefPtr<cef::Browser> {
            const auto tabs = weak.lock();
            return tabs ? tabs->tab_browser(id) : nullptr;
        },
        .tab_id_by_cef = [weak](std::int32_t browser_id) -> std::optional<std::string> {
            const auto tabs = weak.lock();
            return tabs ? tabs->tab_id_by_cef(browser_id) : std::nullopt;
        },
        .browser_context = [weak](const cef::RefPtr<cef::Browser>& browser) -> std::optional<std::string> {
            const auto tabs = weak.lock();
            auto owner = tabs ? tabs->browser_tab_owner(browser) : std::nullopt;
            if (!owner) return std::nullopt;
            return owner->context_id;
        },
    });
}

struct RegistrySlot {
    std::mutex mutex;
    RegistryRef current;
    // `current` for the lock-free reads of TABS(); valid for the process,
    // since no registry put in here is ever destroyed.
    std::atomic<TabRegistry*> current_raw{nullptr};
    // Replaced registries, emptied: an engine callback may still hold one.
    std::vector<RegistryRef> retired;
};

RegistrySlot& registry_slot() {
    static auto* slot = new RegistrySlot();  // lives for the process
    return *slot;
}

}  // namespace

void install_registry(RegistryRef registry) {
    if (!registry) return;
    RegistryRef old;
    {
        auto& slot = registry_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.current == registry) return;
        old = std::exchange(slot.current, std::move(registry));
        if (old) slot.retired.push_back(old);
        slot.current_raw.store(slot.current.get());
        install_extension_lookups(slot.current);
    }
    if (old) old->clear();
}

RegistryRef installed_registry() {
    auto& slot = registry_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.current) {
        slot.current = std::make_shared<TabRegistry>();
        slot.current_raw.store(slot.current.get());
        install_extension_lookups(slot.current);
    }
    return slot.current;
}

TabRegistry& TABS() {
    // The lookups of every engine callback come here: no lock, no count.
    if (auto* current = registry_slot().current_raw.load()) return *current;
    return *installed_registry();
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

std::optional<Tab> release_tab(TabRegistry& registry, std::string_view id) {
    const auto it = registry.tabs.find(std::string(id));
    if (it == registry.tabs.end()) return std::nullopt;
    std::optional<Tab> removed(std::move(it->second));
    registry.tabs.erase(it);
    window::presentation::resolve(id);
    registry.m_released_under_lock.emplace_back(id);
    registry.m_released.notify_all();
    return removed;
}

// ---- lookups

bool TabRegistry::tab_exists(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    return registry.find(id) != nullptr;
}

cef::RefPtr<cef::Browser> TabRegistry::tab_browser(std::string_view id) {
    auto& registry = *this;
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

cef::RefPtr<cef::Window> TabRegistry::tab_window(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record ? record->window : nullptr;
}

std::optional<std::string> TabRegistry::tab_url(std::string_view id) {
    auto& registry = *this;
    std::unique_lock lock(registry.mutex);
    if (auto* record = registry.find(id)) return record->url;
    lock.unlock();
    log::warn(log_target, "tab_url: tab '{}' not found", util::text::log_excerpt(id));
    return std::nullopt;
}

std::optional<TabOwner> TabRegistry::tab_owner(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record ? std::optional<TabOwner>(record->owner) : std::nullopt;
}

std::optional<std::pair<std::optional<std::string>, bool>> TabRegistry::tab_request_policy(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return std::nullopt;
    return std::make_pair(record->user_agent, record->agent_read);
}

std::optional<scripts::catalog::CatalogEntry> TabRegistry::tab_channel_spec(std::string_view id,
                                                                            std::string_view channel) {
    std::vector<scripts::catalog::TabScript> scripts;
    {
        auto& registry = *this;
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record) return std::nullopt;
        scripts = record->scripts;
    }
    return scripts::catalog::channel_spec(scripts, channel);
}

std::optional<std::string> TabRegistry::tab_pinned_origin(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return std::nullopt;
    return record->pinned_origin;
}

bool TabRegistry::is_priming(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record && record->pending_url.has_value();
}

bool TabRegistry::is_agent_read(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record && record->agent_read;
}

bool TabRegistry::is_browser_closed(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return !record || record->browser_closed;
}

std::optional<std::string> TabRegistry::tab_id_by_cef(std::int32_t browser_id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.browser_id == browser_id) return record.id;
    }
    return std::nullopt;
}

std::optional<TabOwner> TabRegistry::browser_tab_owner(const cef::RefPtr<cef::Browser>& browser) {
    if (!browser) return std::nullopt;
    const auto browser_id = browser->identifier();
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.browser_id == browser_id) return record.owner;
    }
    return std::nullopt;
}

std::optional<TabOwnership> TabRegistry::owning_tab_by_cef(std::int32_t browser_id) {
    const auto parent = popups::lifecycle::parent_of(browser_id);
    auto& registry = *this;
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

std::vector<TabOwnership> TabRegistry::live_tabs_under_url(std::string_view scope_url) {
    const auto scope = web_location(scope_url);
    if (!scope) return {};
    std::vector<std::pair<std::string, TabOwnership>> live;
    {
        auto& registry = *this;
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

std::vector<std::string> TabRegistry::tabs_in_memory() {
    std::vector<std::string> ids;
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, record] : registry.tabs) {
        if (record.in_memory()) ids.push_back(record.id);
    }
    return ids;
}

std::size_t TabRegistry::live_tab_count() {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    return static_cast<std::size_t>(std::count_if(registry.tabs.begin(), registry.tabs.end(),
                                                  [](const auto& entry) { return !entry.second.fully_torn_down(); }));
}

ScreenshotTarget TabRegistry::screenshot_target(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record) return {};
    if (record->hidden || record->suspended || record->tearing_down()) return {ScreenshotKind::OffScreen, 0};
    if (record->native_window_id) return {ScreenshotKind::Window, *record->native_window_id};
    return {};
}

// ---- record updates

void TabRegistry::set_native_window_id(std::string_view id, std::int32_t number) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->native_window_id = number;
}

void TabRegistry::set_tab_scroll(std::string_view id, ScrollPoint point) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->scroll = point;
}

void TabRegistry::update_tab_url(std::string_view id, std::string url) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->url = std::move(url);
}

void TabRegistry::mark_page_loaded(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->page_loaded = true;
}

bool TabRegistry::take_history_prune(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || !record->history_prune_pending) return false;
    record->history_prune_pending = false;
    return true;
}

bool TabRegistry::is_tab_showable(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return record && !record->tearing_down() && !record->hidden;
}

void TabRegistry::send_nav_state(std::string_view id) {
    auto browser = tab_browser(id);
    const auto app = m_application->get();
    if (!browser || !app) return;
    const bool popup_open = popups::lifecycle::has_open_popups(id);
    (void)events::emit_nav_state(app, {std::string(id), !popup_open && browser->is_loading(),
                                       popup_open || browser->can_go_back(), !popup_open && browser->can_go_forward(),
                                       popup_open});
}

bool TabRegistry::is_tab_tearing_down(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return !record || record->tearing_down();
}

bool TabRegistry::is_tab_teardown_expected(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    return !record || record->closing || record->suspended || record->download_holder || !record->browser;
}

void TabRegistry::register_tab_download(std::string_view id, std::string key) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) record->downloads.push_back(std::move(key));
}

void TabRegistry::remove_tab_download(std::string_view id, std::string_view key) {
    auto& registry = *this;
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

bool TabRegistry::should_report_download_only(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || record->page_loaded || record->download_only_reported || record->download_holder ||
        record->agent_read) {
        return false;
    }
    record->download_only_reported = true;
    return true;
}

void TabRegistry::mark_tab_closing(std::string_view id) {
    auto& registry = *this;
    std::lock_guard lock(registry.mutex);
    if (auto* record = registry.find(id)) {
        record->closing = true;
        record->show_pending = false;
    }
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

}  // namespace bc::plugins::browser::store
