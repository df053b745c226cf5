#pragma once

// The sync scheduler's state: two lanes (read, write), a generation and the
// running and halted flags. Server sync is not part of this build: there are
// no ticks, so a start arms no timer and a wake finds no lane to bring
// forward; start, stop and wake still move the state as the scheduler does
// and are recorded in call order.
//
// Threads: any. The state is guarded by the scheduler's own short lock, never
// held across a wait; the status takes it first, before the database
// handle's worker-slot and last-error locks.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::db::sync {

enum class SyncLane { Read, Write };

// In this order; snake_case in JSON, the variant name in log lines.
enum class DbSyncTickStatus { Idle, Applied, Sent, Aborted, RetryableFailure, TerminalFailure };

std::string_view tick_status_name(DbSyncTickStatus status);
std::string_view tick_status_debug_name(DbSyncTickStatus status);

struct SyncLaneState {
    // RFC 3339 UTC with milliseconds and "Z"; present exactly while a timer is armed.
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_message;
    std::optional<std::chrono::steady_clock::time_point> due_at;
    std::uint64_t timer_token = 0;
    bool in_flight = false;
    bool wake_requested = false;
    std::optional<DbSyncTickStatus> last_status;
};

struct SyncSchedulerState {
    SyncLaneState read;
    SyncLaneState write;
    std::uint64_t generation = 0;
    bool running = false;
    bool halted = false;
};

// What a start or a stop did: whether it changed anything, and the new
// generation.
struct SchedulerTransition {
    bool changed = false;
    std::uint64_t generation = 0;
};

class SyncScheduler {
public:
    // Both lanes started unless the scheduler runs (halted or not).
    SchedulerTransition start();
    // Both lanes stopped, their timers and in-flight ticks made stale; the
    // last tick records stay.
    SchedulerTransition stop();
    // A local change asks for an early write tick.
    void request_write_wake();

    // Hold while reading state().
    std::mutex& mutex() const { return m_mutex; }
    const SyncSchedulerState& state() const { return m_state; }

private:
    mutable std::mutex m_mutex;
    SyncSchedulerState m_state;
};

namespace testing {
// "start", "stop", "wake", in call order, over every scheduler of the process.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::db::sync
