#pragma once

// The sync scheduler's state: two lanes (read, write), a generation and the
// running and halted flags, with the decisions that move it. The scheduler
// itself starts no task and reads no clock: the database state passes the
// times in and arms the timers that these decisions ask for, after the lock
// is released. Every timer and tick carries the generation it began under;
// start, stop and a halt change the generation, so whatever belongs to an
// earlier one is ignored when it comes back.
//
// Threads: any. The state is guarded by the scheduler's own short lock, never
// held across a wait, a spawn or a log call; the status takes it first,
// before the database handle's worker-slot and last-error locks.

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

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// `at` plus `delay_ms`, or the clock's last time point when that would
// overflow: a tick may ask for any delay.
SteadyTime add_delay_saturating(SteadyTime at, std::uint64_t delay_ms);
WallTime add_delay_saturating(WallTime at, std::uint64_t delay_ms);
// "2025-01-31T09:30:00.000Z": UTC, always three fractional digits.
std::string format_wall_time(WallTime at);

// What a start or a stop did: whether it changed anything, and the new
// generation.
struct SchedulerTransition {
    bool changed = false;
    std::uint64_t generation = 0;
};

// A timer to start: it runs the lane's tick at `due_at` if the lane's token
// is still `token` in `generation` then.
struct ArmedTimer {
    SyncLane lane = SyncLane::Read;
    std::uint64_t generation = 0;
    std::uint64_t token = 0;
    SteadyTime due_at;
};

// What a due timer found: superseded or of another generation (nothing
// changed); consumed without a tick (one is in flight); or its tick may run.
enum class TimerClaim { Stale, Consumed, Run };

// What recording a tick's output did.
struct FinishedTick {
    // False: the output belonged to an earlier generation and was dropped.
    bool recorded = false;
    // The output halted the scheduler.
    bool halted = false;
    // The lane's next timer, armed under the same lock so that the lane is
    // never seen with neither a tick nor a timer; the caller starts it.
    std::optional<ArmedTimer> next;
};

class SyncScheduler {
public:
    // Both lanes started unless the scheduler runs (halted or not); the
    // overrides are unset again. The caller arms both lanes with delay 0.
    SchedulerTransition start();
    // Both lanes stopped, their timers and in-flight ticks made stale; the
    // last tick records stay.
    SchedulerTransition stop();

    // Arms the lane's one timer unless `generation` is no longer current,
    // the scheduler is halted, or the lane has a tick in flight or a timer
    // already; the caller starts the timer it returns.
    std::optional<ArmedTimer> arm(SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation, SteadyTime now,
                                  WallTime wall_now);
    // A timer's deadline has passed; on Run the lane's tick is in flight.
    TimerClaim claim(SyncLane lane, std::uint64_t generation, std::uint64_t token);
    // Records a tick's output under `generation` and says what follows: a
    // halt on terminal_failure, otherwise the next timer after `delay_ms`
    // (for an idle write tick during which a wake came, at most 5000).
    FinishedTick finish(SyncLane lane, std::uint64_t generation, const DbSyncTickOutput& output, std::uint64_t delay_ms,
                        SteadyTime now, WallTime wall_now);
    // A local change asks for an early write tick: when the write lane last
    // ticked idle and its timer, if any, is due later than 5 s from `now`,
    // that timer is superseded by one in 5 s, which the caller starts.
    // During a write tick the wake is kept for its finish.
    std::optional<ArmedTimer> request_write_wake(SteadyTime now, WallTime wall_now);

    // Copies, each under the lock.
    std::optional<SyncSettingOverrides> overrides() const;
    SyncSchedulerState snapshot() const;

    // Hold while reading state().
    std::mutex& mutex() const { return m_mutex; }
    const SyncSchedulerState& state() const { return m_state; }

private:
    std::optional<ArmedTimer> arm_locked(SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation,
                                         SteadyTime now, WallTime wall_now);

    mutable std::mutex m_mutex;
    SyncSchedulerState m_state;
};

namespace testing {
// "start", "stop", "wake" as they are asked for (whatever they change), in
// call order, over every scheduler of the process.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::db::sync
