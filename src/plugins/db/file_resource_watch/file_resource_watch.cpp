/*
 * Holds at most one watched context behind a lock: watch fills the empty slot, and switch_context
 * clears it unless the same context stays active.
 */
#include "plugins/db/file_resource_watch/file_resource_watch.hpp"

namespace bc::plugins::db::file_resource_watch {

void FileResourceWatcherState::switch_context(const std::optional<std::string>& context_id) {
    std::lock_guard lock(*m_mutex);
    auto& watched = *m_watched;
    // With "ctx-1" watched, "ctx-1" returns here, while "ctx-2" or nullopt goes on to the
    // teardown.
    if (!watched || (context_id && *context_id == watched->context_id)) return;
    DebouncedWatcher& w = watched->watcher;
    // Set before the reset below drops this state's pointer to the flag.
    if (w.stop) w.stop->store(true, std::memory_order_release);
    w.watcher.reset();
    // Joining could wait for a debounce tick; the thread sees the flag and ends.
    if (w.debouncer.joinable()) w.debouncer.detach();
    w.events.reset();
    watched.reset();
}

std::optional<std::string> FileResourceWatcherState::watched_context_id() const {
    std::lock_guard lock(*m_mutex);
    if (!*m_watched) return std::nullopt;
    return (*m_watched)->context_id;
}

void FileResourceWatcherState::watch(WatchedContext watched) {
    std::lock_guard lock(*m_mutex);
    if (!*m_watched) m_watched->emplace(std::move(watched));
}

}  // namespace bc::plugins::db::file_resource_watch
