#pragma once

// The network monitor: the kernel's link and address changes (rtnetlink, on
// the thread "network-monitor"), a one-second Wi-Fi signal poller while the
// connection is Wi-Fi, and get_wifi_signal meet in one process-wide
// MonitorState behind an asynchronous lock (a FairSemaphore of one permit: a
// waiting task holds no thread). Only a status that differs from the last one
// recorded is sent, as "network-change-event".
//
// Every task runs on the async runtime (the global one, or the one a test
// gives); the lock is held only for field reads and writes, never across a
// reading, a sleep, a spawn or the emission.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "platform/os/network/link_monitor.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/wi_fi/status.hpp"
#include "runtime/runtime.hpp"
#include "types/error.hpp"
#include "types/network.hpp"

namespace bc::plugins::wi_fi::connection_monitor {

struct MonitorState {
    ConnectionType connection_type = ConnectionType::Unavailable;
    // The status last sent, or answered by get_wifi_signal.
    std::optional<NetworkStatus> last_status;
    // Set by the start task; never cleared.
    bool started = false;
    // A poller is wanted: set when one starts, cleared by a non-Wi-Fi update.
    bool poller_running = false;
    // Which poller is the wanted one: a poller whose number is not this one
    // ends at its next check, so a quick Wi-Fi, other, Wi-Fi sequence leaves
    // one poller, not two.
    std::uint64_t poller_generation = 0;
};

// Set by the first start; never cleared.
extern std::atomic<bool> MONITOR_STARTED;

// The set-up hook's entry: once (MONITOR_STARTED), opens the netlink socket,
// reads the connection and spawns the start task; the socket is read only
// once the start task has recorded its status, so `started` precedes every
// update. A socket that cannot be opened logs "[start_network_monitor_internal]
// failed to start: {}"; the start task and get_wifi_signal still answer.
// The events go to `app` while it lives.
void start_network_monitor_internal(const platform::shell::AppHandle& app);

// The netlink thread's handler for each update: logs and hands the type to
// the update task. At most one update task runs; types that arrive while it
// runs wait in one slot, the latest replacing the older (the status is read
// afresh anyway).
void on_connection_type_update(ConnectionType type);

// Records `status` under the lock and, when it differs from the last one,
// sends it (after the lock is released). `then` runs afterwards, on the same
// runtime worker.
void emit_if_changed(NetworkStatus status, runtime::Task then = {});

// Sends "network-change-event" for `status` to `app`. Once the application
// is gone (or for none), or when the emission fails, it logs and drops the
// event: the status is already recorded.
void network_callback(const platform::shell::WeakAppHandle& app, const NetworkStatus& status);

// The body of get_wifi_signal: a fresh reading, stored as the last status
// (nothing is sent); `answer` gets the record or its error, on a runtime worker.
using WifiSignalAnswer = runtime::UniqueFunction<void(std::expected<types::network::Network, types::error::Error>)>;
void get_wifi_signal(WifiSignalAnswer answer);

namespace testing {
// Runs the tasks (and the poller's one-second sleep, a timer of it) on
// `tasks` instead of the global runtime; null goes back. A runtime on a
// ManualClock makes the poller wait for the clock.
void use_runtime(runtime::Runtime* tasks);
// Stops the netlink thread, clears MONITOR_STARTED and MonitorState.
void reset();
// A copy of the state, read under the lock.
MonitorState state();

struct Counts {
    // Update tasks run, and the most that ran at once.
    std::uint64_t update_tasks = 0;
    std::uint64_t most_update_tasks_at_once = 0;
    bool update_task_running = false;
    // Pollers alive now (running or asleep), and the sleeps they began.
    std::uint64_t pollers_alive = 0;
    std::uint64_t poller_sleeps = 0;
};
Counts counts();
// The netlink socket's counts; none before the monitor started.
std::optional<platform::os::network::LinkMonitor::Counts> link_counts();
}  // namespace testing

}  // namespace bc::plugins::wi_fi::connection_monitor
