#pragma once

// Guards the one root the file-sync session runs against a concurrent
// retirement of its context: the retirement cancels the running cycle and
// waits for its end, and a retired context never starts again in this run.
//
// Threads: any; the mutex is held only for the short bodies below, never
// across a wait (a retirement waits outside it).

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/rclone/cancel.hpp"
#include "runtime/oneshot.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::file_sync::scheduler {

// Ok, or the cycle's error text.
using CycleResult = std::optional<std::string>;

struct ControlledRoot {
    std::optional<CancelSender> cancel;
    std::vector<runtime::OneShotSender<CycleResult>> waiters;
    std::string root_id;
    bool started = false;
};

struct FileSyncControl {
    std::optional<ControlledRoot> current;
    std::set<std::string> retired;
};

// The cycle's cancel slot; dropping it closes the receiver.
struct RootRunPermit {
    CancelSlot cancel;
};

class FileSyncCoordinator {
public:
    // None when the root may not run (retired, or another root is current).
    std::optional<RootRunPermit> queue(const std::string& root_id);
    // False when refused (retired, or not the current root).
    bool start(const std::string& root_id);
    // Fires the running root's cancel.
    void interrupt(const std::string& root_id);
    // Returns once the root no longer runs: none (ok), the cycle's error
    // text, or "rclone context retirement was interrupted" when the cycle went
    // away without reporting.
    Result<CycleResult> retire(const std::string& context_id);
    void finish(const std::string& root_id, const CycleResult& result);

    bool is_retired(const std::string& context_id) const;

private:
    mutable std::mutex m_mutex;
    FileSyncControl m_control;
};

}  // namespace bc::plugins::rclone::file_sync::scheduler
