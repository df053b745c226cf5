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

// The sync lines are the database state's.
inline constexpr std::string_view sync_log_target = "brindlecourt_lib::plugins::db::state";

enum class SyncLane { Read, Write };

// In this order; snake_case in JSON, the variant name in log lines.
enum class DbSyncTickStatus { Idle, Applied, Sent, Aborted, RetryableFailure, TerminalFailure };

std::string_view tick_status_name(DbSyncTickStatus status);
std::string_view tick_status_debug_name(DbSyncTickStatus status);

// What a tick tells the scheduler: how it ended and when its lane runs again
// (none: the lane's regular interval).
struct DbSyncTickOutput {
    DbSyncTickStatus status = DbSyncTickStatus::Idle;
    std::optional<std::uint64_t> next_delay_ms{};
    std::optional<std::string> message{};

    // "aborted" after 1000 ms with "Sync auth changed".
    static DbSyncTickOutput aborted();
    friend bool operator==(const DbSyncTickOutput&, const DbSyncTickOutput&) = default;
};

// The scheduler's overrides of the four settings; unset means the default.
struct SyncSettingOverrides {
    std::optional<std::uint64_t> read_interval_ms{};
    std::optional<std::uint64_t> idle_write_interval_ms{};
    std::optional<std::uint64_t> backoff_ms{};
    std::optional<std::int64_t> batch_limit{};
    friend bool operator==(const SyncSettingOverrides&, const SyncSettingOverrides&) = default;
};

// What a tick receives: the overrides in force when it started and the
// backend's base URL.
struct DbSyncRunInput {
    SyncSettingOverrides overrides{};
    std::string api_url{};
    friend bool operator==(const DbSyncRunInput&, const DbSyncRunInput&) = default;
};

inline constexpr std::uint64_t default_read_interval_ms = 1000;
inline constexpr std::uint64_t default_idle_write_interval_ms = 60000;
inline constexpr std::uint64_t default_backoff_ms = 30000;
inline constexpr std::int64_t default_batch_limit = 100;
inline constexpr std::uint64_t min_backoff_ms = 1000;
inline constexpr std::uint64_t max_backoff_ms = 3600000;
inline constexpr std::uint64_t wake_delay_ms = 5000;
inline constexpr std::uint64_t auth_failure_delay_ms = 1000;

// The input and the four values in force.
struct SyncTickSettings {
    DbSyncRunInput input;
    std::uint64_t read_interval_ms = default_read_interval_ms;
    std::uint64_t idle_write_interval_ms = default_idle_write_interval_ms;
    std::uint64_t backoff_ms = default_backoff_ms;
    std::int64_t batch_limit = default_batch_limit;
};

// Intervals of 100 ms or less become 100; the back-off is clamped to
// 1 s .. 1 h; the batch limit to 0 .. 1000.
SyncTickSettings sync_tick_settings(DbSyncRunInput input);
// A delay clamped to the back-off's range (Retry-After delays).
std::uint64_t clamp_backoff_ms(std::uint64_t delay_ms);

// A tick's debug line about its output: nothing for "sent", nor for "idle"
// and "applied" without a message.
void log_sync_tick_output(std::string_view lane_name, const DbSyncTickOutput& output);
// "[db-sync] {message}" at debug level, when debug is on for the state's target.
void log_sync_debug(std::string_view message);
// "read" or "write".
std::string_view lane_name(SyncLane lane);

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
    // Unset at creation and by every start.
    std::optional<SyncSettingOverrides> overrides;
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
