#pragma once

// The watcher of the active context's file resources (managed state,
// registered empty at start-up). Nothing in this system starts a watcher, so
// the state stays empty; switching contexts tears down only what is there.
//
// Threads: the state's lock guards the watched context; switch_context runs on
// the database thread and holds the lock for the whole teardown.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/thread_name.hpp"

namespace bc::plugins::db::file_resource_watch {

// The platform's file-event watcher; releasing it stops its events.
class FileEventWatcher {
public:
    virtual ~FileEventWatcher() = default;
};

// The events gathered between two debounce ticks, shared with the debouncer.
struct DebouncedEvents {
    std::mutex mutex;
    std::vector<std::string> paths;
};

struct DebouncedWatcher {
    std::unique_ptr<FileEventWatcher> watcher;
    runtime::NamedThread debouncer;
    std::shared_ptr<DebouncedEvents> events;
    // Set to ask the debouncer thread to finish on its own.
    std::shared_ptr<std::atomic<bool>> stop;
};

struct WatchedContext {
    std::string context_id;
    DebouncedWatcher watcher;
};

class FileResourceWatcherState {
public:
    // Stops and forgets the watcher unless it watches `context_id`; never
    // starts one. The debouncer thread is let go, not joined.
    void switch_context(const std::optional<std::string>& context_id);

    // The watched context's id, if any.
    std::optional<std::string> watched_context_id() const;
    // Puts a watcher in place, replacing none (for the watcher's owner).
    void watch(WatchedContext watched);

private:
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<WatchedContext>> m_watched = std::make_shared<std::optional<WatchedContext>>();
};

}  // namespace bc::plugins::db::file_resource_watch
