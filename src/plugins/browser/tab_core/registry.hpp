#pragma once

// The process-wide tab registry TABS, for the tab core's own modules. The
// mutex is held only for record work: while it is held nothing calls the
// engine (beyond reference counting and reading a browser's identifier),
// posts to a thread, emits an event or takes the mutex again.
//
// Lock order: the registry before the window layer's frame-wait lock and the
// download table's lock; BROWSER_GONE_GUARD only after the registry is
// released.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "plugins/browser/tab_core/tab.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::browser::store {

using tab::Tab;

// The registry's lock. Unlocking runs the release listeners (store.hpp) for
// the records this thread released while it held the lock, after the lock is
// free, so a listener may look at the registry.
class RegistryMutex {
public:
    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock();

private:
    std::mutex m_mutex;
};

struct TabRegistry {
    RegistryMutex mutex;
    std::unordered_map<std::string, Tab> tabs;

    Tab* find(std::string_view id) {
        const auto it = tabs.find(std::string(id));
        return it == tabs.end() ? nullptr : &it->second;
    }
};

TabRegistry& TABS();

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

ReleaseNotifier& TAB_RELEASED();

// The caller holds the registry lock: removes the record under `id`,
// resolves its frame wait, wakes TAB_RELEASED and queues the release
// listeners for the unlock. The caller destroys the
// returned record (after unlocking, where it can).
std::optional<Tab> release_tab(TabRegistry& registry, std::string_view id);

// Notified (guard taken after every registry lock is released) wherever a
// browser or tab window goes away; the exit drain waits on it.
std::mutex& BROWSER_GONE_GUARD();
std::condition_variable& BROWSER_GONE();

// The clock of the tab core's stamps and waits (the real clock unless a test
// sets one).
std::shared_ptr<runtime::Clock> clock();

}  // namespace bc::plugins::browser::store
