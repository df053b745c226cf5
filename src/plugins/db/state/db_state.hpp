#pragma once

// The application-wide database handle. The database engine is not part of
// this build yet: the handle is registered and shut down, and requests are
// answered by the command layer as not available.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::db::state {

class DbState {
public:
    // Stops the sync scheduler and the database worker; waits for them.
    void shutdown() const;
};

// Creates DbState and registers it as managed state.
void init_db_state(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::db::state

namespace bc::plugins::db {

// The file-resource watcher, none until a context folder is watched.
struct FileResourceWatcherState {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

// Embedding jobs waiting for their debounce delay, by resource.
struct EmbeddingDebounceState {
    struct Pending {
        std::mutex mutex;
        std::map<std::string, int> tasks;
    };
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
};

}  // namespace bc::plugins::db
