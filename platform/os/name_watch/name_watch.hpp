#pragma once

// A thread waiting on inotify for given names in one folder: created, moved
// in, or written and closed. System settings files are replaced by rename
// or rewritten in place, so the folder is watched, not the file.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::os::name_watch {

class NameWatcher {
public:
    // `on_change` runs on the watcher's thread, named `thread_name` (at most
    // 15 characters), once per read that names one of `names`.
    static Result<std::unique_ptr<NameWatcher>> start(std::string folder, std::vector<std::string> names,
                                                      std::string thread_name, std::function<void()> on_change);
    // Stops and joins the thread.
    ~NameWatcher();
    NameWatcher(const NameWatcher&) = delete;
    NameWatcher& operator=(const NameWatcher&) = delete;

    struct State;

private:
    explicit NameWatcher(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace bc::platform::os::name_watch
