#pragma once

// The tab registry, for the tab core's own modules and the rooms given it. The
// mutex is held only for record work: while it is held nothing calls the
// engine (beyond reference counting and reading a browser's identifier),
// posts to a thread, emits an event or takes the mutex again.
//
// Lock order: the registry before the window layer's frame-wait lock and the
// download table's lock; the browser-gone guard only after the registry is
// released.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/browser/tab_core/records.hpp"
#include "plugins/browser/tab_core/tab.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::browser::store {

using tab::Tab;

class TabRegistry;
class ApplicationSlot;  // tab_core/application_slot.hpp

// An empty slot, for each new registry.
std::shared_ptr<ApplicationSlot> make_application_slot();

// The registry's lock. Unlocking runs the release listeners (records.hpp) for
// the records released while the lock was held, after the lock is free, so a
// listener may look at the registry.
class RegistryMutex {
public:
    explicit RegistryMutex(TabRegistry& owner) : m_owner(owner) {}
    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock();

private:
    TabRegistry& m_owner;
    std::mutex m_mutex;
};

// Wakes the tasks waiting for a tab to leave the registry. It keeps no
// permit: a waiter takes the generation before it looks at the registry and
// then waits for a later one.
class ReleaseNotifier {
public:
    std::uint64_t generation() const;
    void notify_all();
    // True when the generation moved past `seen` before `deadline` by `clock`.
    bool wait_past(std::uint64_t seen, runtime::Clock& clock, runtime::TimePoint deadline);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_generation = 0;
};

// The tab records of one application with what hangs on them: the release
// listeners and notifier, the exit drain's wake-up, the clock of stamps and
// waits, the live-tab limit once read and the DevTools message ids. The
// composition root makes it with the browser's services record; a test makes
// its own. It is owned through a shared pointer: work the tab store posts to
// a thread, and a tab's handlers, hold it by one (weak_from_this).
class TabRegistry : public std::enable_shared_from_this<TabRegistry> {
public:
    TabRegistry() = default;
    TabRegistry(const TabRegistry&) = delete;
    TabRegistry& operator=(const TabRegistry&) = delete;

    RegistryMutex mutex{*this};
    std::unordered_map<std::string, Tab> tabs;

    // The caller holds the lock.
    Tab* find(std::string_view id) {
        const auto it = tabs.find(std::string(id));
        return it == tabs.end() ? nullptr : &it->second;
    }

    // ---- release listeners (any thread)
    // The handle is for remove_release_listener.
    std::uint64_t add_release_listener(ReleaseListener listener);
    // A listener being called may still finish its call.
    void remove_release_listener(std::uint64_t handle);
    ReleaseNotifier& released() { return m_released; }

    // ---- view listeners (any thread)
    // Told, without the registry lock, when a tab's view leaves the screen
    // (hidden, suspended, closed: `left` with the reason) and when a view's
    // size changes or it is shown (`resized`, with the tab's id or a pop-up's
    // surface id); the stream that shows the view follows. The handle is for
    // remove_view_listener.
    std::uint64_t add_view_listener(ViewListener listener);
    void remove_view_listener(std::uint64_t handle);
    void view_left(std::string_view id, std::string_view reason);
    void view_resized(std::string_view id);

    // ---- move listeners (any thread)
    // Told, with the registry lock held, when a closing tab that holds
    // downloads moves to a fresh id, so that its downloads follow before
    // anyone can look the tab up again. A listener takes no lock before the
    // registry's (the download table's is after it). The handle is for
    // remove_move_listener.
    std::uint64_t add_move_listener(MoveListener listener);
    void remove_move_listener(std::uint64_t handle);
    // The caller holds the lock.
    void tab_moved(std::string_view old_id, std::string_view new_id);

    // Notified (guard taken after the registry lock is released) wherever a
    // browser or tab window goes away; the exit drain waits on it.
    std::mutex& browser_gone_guard() { return m_browser_gone_guard; }
    std::condition_variable& browser_gone() { return m_browser_gone; }
    // Wakes the exit drain's waiters after a browser or window went away.
    void notify_browser_gone();

    // The real clock unless a test set one (null: the real clock again).
    std::shared_ptr<runtime::Clock> clock() const;
    void set_clock(std::shared_ptr<runtime::Clock> clock);

    // The live-tab limit as first read for this registry; `read` runs once.
    std::uint64_t live_tab_limit(const std::function<std::uint64_t()>& read);
    // The limit is read again on its next use.
    void forget_live_tab_limit() { m_live_tab_limit.store(limit_unread); }

    // ---- lookups (records.hpp: no operation fails)
    bool tab_exists(std::string_view id);
    // Warning "tab_browser: tab '{}' not found" without a record; nothing for
    // a tab tearing down.
    cef::RefPtr<cef::Browser> tab_browser(std::string_view id);
    cef::RefPtr<cef::Window> tab_window(std::string_view id);
    // Warning "tab_url: tab '{}' not found" without a record.
    std::optional<std::string> tab_url(std::string_view id);
    std::optional<TabOwner> tab_owner(std::string_view id);
    // (user_agent, agent_read)
    std::optional<std::pair<std::optional<std::string>, bool>> tab_request_policy(std::string_view id);
    std::optional<scripts::catalog::CatalogEntry> tab_channel_spec(std::string_view id, std::string_view channel);
    // messenger channel: the origin the tab's "telegram" channel and requests
    // are pinned to (its creation URL's); nothing for an unknown tab or when
    // the creation URL was not http or https.
    std::optional<std::string> tab_pinned_origin(std::string_view id);
    bool is_priming(std::string_view id);
    bool is_agent_read(std::string_view id);
    // True without a record.
    bool is_browser_closed(std::string_view id);
    std::optional<std::string> tab_id_by_cef(std::int32_t browser_id);
    std::optional<TabOwner> browser_tab_owner(const cef::RefPtr<cef::Browser>& browser);
    // Resolves a pop-up browser to the tab that opened it.
    std::optional<TabOwnership> owning_tab_by_cef(std::int32_t browser_id);
    // The live tabs (not suspended, not closing, browser and window open) on
    // an http(s) URL with the scope's origin whose path continues the scope's
    // path at a segment boundary (the scope's path ends in "/", or the tab's
    // next character is "/", "?" or "#"); none for a scope that is no such URL.
    std::vector<TabOwnership> live_tabs_under_url(std::string_view scope_url);
    std::vector<std::string> tabs_in_memory();
    std::size_t live_tab_count();
    ScreenshotTarget screenshot_target(std::string_view id);

    // ---- record updates from the handlers
    // Called with the tab's shared-id lock held (the window delegate).
    void set_native_window_id(std::string_view id, std::int32_t number);
    void set_tab_scroll(std::string_view id, ScrollPoint point);
    void update_tab_url(std::string_view id, std::string url);
    void mark_page_loaded(std::string_view id);
    // True once after priming ended (and clears the flag).
    bool take_history_prune(std::string_view id);

    // ---- record updates from the page services
    // Tells this registry's application the tab's navigation state; nothing
    // while the application is unset or gone.
    void send_nav_state(std::string_view id);
    bool is_tab_showable(std::string_view id);
    bool is_tab_tearing_down(std::string_view id);
    // True without a record, or when it is closing, suspended, a download
    // holder or without a browser.
    bool is_tab_teardown_expected(std::string_view id);
    void register_tab_download(std::string_view id, std::string key);
    void remove_tab_download(std::string_view id, std::string_view key);
    bool should_report_download_only(std::string_view id);
    // Marks the tab closing (no new work starts) without closing anything.
    void mark_tab_closing(std::string_view id);

    // ---- the application (any thread)
    // The application these tabs belong to (weakly; the services record made
    // over the registry carries the same slot). Engine callbacks that need
    // the shell for these tabs, such as the show step, take it here and do
    // nothing while it is unset or gone.
    const std::shared_ptr<ApplicationSlot>& application() const { return m_application; }

    // ---- DevTools message ids (any thread)
    // One id space for every sender to the browser hosts of these tabs (the
    // priming, the stream and its frame probe, the page menu's paste, the
    // screenshot plugin): each DevTools observer of a host sees every reply
    // and tells its own by id. Takes `count` consecutive ids; gives the first.
    static constexpr std::int32_t first_message_id = 1000000;
    std::int32_t take_message_ids(std::int32_t count) { return m_next_message_id.fetch_add(count); }

    // ---- for tests
    // Destroys every record (outside the lock).
    void clear();
    // Runs `fn(tab)` on the record under the registry lock; false without one.
    bool with_tab(std::string_view id, const std::function<void(tab::Tab&)>& fn);
    std::vector<std::string> ids();

private:
    friend class RegistryMutex;
    friend std::optional<Tab> release_tab(TabRegistry& registry, std::string_view id);

    static constexpr std::uint64_t limit_unread = ~std::uint64_t{0};

    // Guarded by `mutex`: the ids released under it, heard at its unlock.
    std::vector<std::string> m_released_under_lock;

    std::mutex m_listeners_mutex;
    std::uint64_t m_next_listener = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const ReleaseListener>>> m_listeners;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const ViewListener>>> m_view_listeners;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const MoveListener>>> m_move_listeners;

    ReleaseNotifier m_released;
    std::mutex m_browser_gone_guard;
    std::condition_variable m_browser_gone;

    mutable std::mutex m_clock_mutex;
    std::shared_ptr<runtime::Clock> m_clock;

    std::atomic<std::uint64_t> m_live_tab_limit{limit_unread};

    std::atomic<std::int32_t> m_next_message_id{first_message_id};

    const std::shared_ptr<ApplicationSlot> m_application = make_application_slot();
};

using RegistryRef = std::shared_ptr<TabRegistry>;

// The registry the free functions of records.hpp and the tab core's modules
// use: the one the composition root installed with the browser's services.
// A program that installed none gets one made at the first call. A registry
// replaced here is emptied and kept for the process, since an engine callback
// may still be inside it. Any thread.
void install_registry(RegistryRef registry);
RegistryRef installed_registry();
TabRegistry& TABS();

// The caller holds the registry lock: removes the record under `id`,
// resolves its frame wait, wakes the release notifier and queues the release
// listeners for the unlock. The caller destroys the returned record (after
// unlocking, where it can).
std::optional<Tab> release_tab(TabRegistry& registry, std::string_view id);

}  // namespace bc::plugins::browser::store
