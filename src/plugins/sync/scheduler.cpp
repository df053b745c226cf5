/*
 * Decides when the read and the write lane tick next, and turns delays, statuses and settings into
 * the values and texts this needs. A lane goes round in a cycle: arm hands out a timer with a
 * fresh token, claim trades that token for an in-flight tick, and finish records the outcome and
 * arms the following timer. request_write_wake cuts into the cycle to bring a write tick forward.
 * What comes back counts only if its generation matches, and for a timer its token too. The lane
 * helpers and arm_locked take no lock themselves and expect the caller to hold the mutex.
 */
#include "plugins/sync/scheduler.hpp"

#include "util/call_record.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace bc::plugins::db::sync {
namespace {

// The function-local static is built on first use, so all schedulers in the process share one
// record and it exists before the first call is added.
CallRecord<std::string>& scheduler_calls() {
    static CallRecord<std::string> record;
    return record;
}

void scheduler_record(std::string call) { scheduler_calls().add(std::move(call)); }

// timer_token is not reset: it goes on counting over stops and halts, so an old timer's token
// cannot match a later one. The last_ fields stay too, so a snapshot still shows how the lane last
// ended.
void scheduler_clear_lane(SyncLaneState& lane) {
    lane.next_run_at.reset();
    lane.due_at.reset();
    lane.in_flight = false;
    lane.wake_requested = false;
}

SyncLaneState& scheduler_lane(SyncSchedulerState& state, SyncLane lane) {
    return lane == SyncLane::Read ? state.read : state.write;
}

// Compares the delay with the room left before the clock's maximum, so a sum that would overflow
// is never formed. With 1 ms of room, a delay of 2 gives TimePoint::max().
template <class TimePoint>
TimePoint scheduler_add_delay(TimePoint at, std::uint64_t delay_ms) {
    using Duration = typename TimePoint::duration;
    using std::chrono::milliseconds;
    const Duration since = at.time_since_epoch();
    // For a time before the epoch, max() - since would itself overflow, so the room is capped at
    // Duration::max(); adding that much to a negative count still fits.
    const Duration room = since < Duration::zero() ? Duration::max() : Duration::max() - since;
    const auto room_ms = std::chrono::duration_cast<milliseconds>(room).count();
    // The comparison is unsigned, so a delay above the signed range counts as huge and not as
    // negative. Past this line the cast to rep loses nothing.
    if (room_ms < 0 || delay_ms >= static_cast<std::uint64_t>(room_ms)) return TimePoint::max();
    return at + std::chrono::duration_cast<Duration>(milliseconds(static_cast<milliseconds::rep>(delay_ms)));
}

}  // namespace

std::string_view tick_status_name(DbSyncTickStatus status) {
    switch (status) {
        case DbSyncTickStatus::Idle: return "idle";
        case DbSyncTickStatus::Applied: return "applied";
        case DbSyncTickStatus::Sent: return "sent";
        case DbSyncTickStatus::Aborted: return "aborted";
        case DbSyncTickStatus::RetryableFailure: return "retryable_failure";
        case DbSyncTickStatus::TerminalFailure: return "terminal_failure";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new status has no case here.
    return "idle";
}

std::string_view tick_status_debug_name(DbSyncTickStatus status) {
    switch (status) {
        case DbSyncTickStatus::Idle: return "Idle";
        case DbSyncTickStatus::Applied: return "Applied";
        case DbSyncTickStatus::Sent: return "Sent";
        case DbSyncTickStatus::Aborted: return "Aborted";
        case DbSyncTickStatus::RetryableFailure: return "RetryableFailure";
        case DbSyncTickStatus::TerminalFailure: return "TerminalFailure";
    }
    return "Idle";
}

DbSyncTickOutput DbSyncTickOutput::aborted() {
    return {DbSyncTickStatus::Aborted, auth_failure_delay_ms, std::string("Sync auth changed")};
}

std::uint64_t clamp_backoff_ms(std::uint64_t delay_ms) { return std::clamp(delay_ms, min_backoff_ms, max_backoff_ms); }

SyncTickSettings sync_tick_settings(DbSyncRunInput input) {
    SyncTickSettings settings;
    const SyncSettingOverrides& o = input.overrides;
    if (o.read_interval_ms) settings.read_interval_ms = std::max<std::uint64_t>(*o.read_interval_ms, 100);
    if (o.idle_write_interval_ms) {
        settings.idle_write_interval_ms = std::max<std::uint64_t>(*o.idle_write_interval_ms, 100);
    }
    if (o.backoff_ms) settings.backoff_ms = clamp_backoff_ms(*o.backoff_ms);
    if (o.batch_limit) settings.batch_limit = std::clamp<std::int64_t>(*o.batch_limit, 0, 1000);
    // o refers into input, so the move has to come after the last override is read. The stored
    // input keeps the overrides as given; only the four values beside it are bounded.
    settings.input = std::move(input);
    return settings;
}

std::string_view lane_name(SyncLane lane) { return lane == SyncLane::Read ? "read" : "write"; }

void log_sync_debug(std::string_view message) {
    if (log::enabled(log::Level::Debug, sync_log_target)) log::debug(sync_log_target, "[db-sync] {}", message);
}

void log_sync_tick_output(std::string_view lane, const DbSyncTickOutput& output) {
    if (output.status == DbSyncTickStatus::Sent) return;
    if ((output.status == DbSyncTickStatus::Idle || output.status == DbSyncTickStatus::Applied) && !output.message) {
        return;
    }
    log_sync_debug(fmt::format("{} tick output: status={}, nextDelayMs={}, message={}", lane,
                               tick_status_debug_name(output.status),
                               output.next_delay_ms ? std::to_string(*output.next_delay_ms) : std::string("none"),
                               output.message.value_or("none")));
}

SteadyTime add_delay_saturating(SteadyTime at, std::uint64_t delay_ms) { return scheduler_add_delay(at, delay_ms); }

WallTime add_delay_saturating(WallTime at, std::uint64_t delay_ms) { return scheduler_add_delay(at, delay_ms); }

std::string format_wall_time(WallTime at) {
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 gets the earlier day and a time of day
    // that is not negative: one microsecond before the epoch reads 1969-12-31T23:59:59.999Z.
    const auto millis = floor<milliseconds>(at);
    const auto day = floor<days>(millis);
    const year_month_day date(day);
    const hh_mm_ss time(millis - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

SchedulerTransition SyncScheduler::start() {
    scheduler_record("start");
    std::lock_guard lock(m_mutex);
    // A halted scheduler still counts as running, so it takes a stop and then a start to get it
    // going again.
    if (m_state.running) return {false, m_state.generation};
    m_state.running = true;
    m_state.halted = false;
    m_state.overrides.reset();
    ++m_state.generation;
    return {true, m_state.generation};
}

SchedulerTransition SyncScheduler::stop() {
    scheduler_record("stop");
    std::lock_guard lock(m_mutex);
    if (!m_state.running) return {false, m_state.generation};
    m_state.running = false;
    m_state.halted = false;
    ++m_state.generation;
    scheduler_clear_lane(m_state.read);
    scheduler_clear_lane(m_state.write);
    return {true, m_state.generation};
}

std::optional<ArmedTimer> SyncScheduler::arm(SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation,
                                             SteadyTime now, WallTime wall_now) {
    std::lock_guard lock(m_mutex);
    return arm_locked(lane, delay_ms, generation, now, wall_now);
}

std::optional<ArmedTimer> SyncScheduler::arm_locked(SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation,
                                                    SteadyTime now, WallTime wall_now) {
    if (generation != m_state.generation || !m_state.running || m_state.halted) return std::nullopt;
    SyncLaneState& state = scheduler_lane(m_state, lane);
    // next_run_at doubles as the mark of an armed timer, so whoever replaces a timer must reset it
    // first or gets nothing back.
    if (state.in_flight || state.next_run_at) return std::nullopt;
    const SteadyTime due = add_delay_saturating(now, delay_ms);
    state.due_at = due;
    const std::uint64_t token = ++state.timer_token;
    state.next_run_at = format_wall_time(add_delay_saturating(wall_now, delay_ms));
    return ArmedTimer{lane, generation, token, due};
}

TimerClaim SyncScheduler::claim(SyncLane lane, std::uint64_t generation, std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    SyncLaneState& state = scheduler_lane(m_state, lane);
    // A stale timer must leave the lane untouched, since next_run_at and due_at may by now
    // describe a newer timer.
    if (generation != m_state.generation || !m_state.running || state.timer_token != token) return TimerClaim::Stale;
    state.next_run_at.reset();
    state.due_at.reset();
    if (state.in_flight) return TimerClaim::Consumed;
    state.in_flight = true;
    return TimerClaim::Run;
}

FinishedTick SyncScheduler::finish(SyncLane lane, std::uint64_t generation, const DbSyncTickOutput& output,
                                   std::uint64_t delay_ms, SteadyTime now, WallTime wall_now) {
    std::lock_guard lock(m_mutex);
    // A late result does not even clear in_flight, because that flag may now belong to a tick of
    // the newer generation.
    if (generation != m_state.generation) return {};
    SyncLaneState& state = scheduler_lane(m_state, lane);
    // The wake is read before its flag is cleared, and in_flight must be false before arm_locked
    // runs below, which refuses a lane with a tick in flight.
    const bool woken = state.wake_requested;
    state.in_flight = false;
    state.wake_requested = false;
    state.last_run_at = format_wall_time(wall_now);
    state.last_status = output.status;
    state.last_message = output.message;
    if (output.status == DbSyncTickStatus::TerminalFailure) {
        m_state.halted = true;
        ++m_state.generation;
        scheduler_clear_lane(m_state.read);
        scheduler_clear_lane(m_state.write);
        return {true, true, std::nullopt};
    }
    std::uint64_t next = delay_ms;
    // After a wake, an idle write tick that would wait 60000 ms waits 5000, and one asking for
    // 2000 keeps 2000. Other outcomes, such as a back-off, keep their delay.
    if (lane == SyncLane::Write && output.status == DbSyncTickStatus::Idle && woken) {
        next = std::min(next, wake_delay_ms);
    }
    return {true, false, arm_locked(lane, next, generation, now, wall_now)};
}

std::optional<ArmedTimer> SyncScheduler::request_write_wake(SteadyTime now, WallTime wall_now) {
    scheduler_record("wake");
    std::lock_guard lock(m_mutex);
    if (!m_state.running || m_state.halted) return std::nullopt;
    SyncLaneState& write = m_state.write;
    if (write.in_flight) {
        write.wake_requested = true;
        return std::nullopt;
    }
    const SteadyTime soon = add_delay_saturating(now, wake_delay_ms);
    // A write lane that has not finished a tick yet has no status, which also compares unequal to
    // Idle, so its timer is left alone.
    if (write.last_status != DbSyncTickStatus::Idle) return std::nullopt;
    if (write.due_at && *write.due_at <= soon) return std::nullopt;
    // The armed timer finds another token when it fires and ends.
    ++write.timer_token;
    write.next_run_at.reset();
    write.due_at.reset();
    return arm_locked(SyncLane::Write, wake_delay_ms, m_state.generation, now, wall_now);
}

std::optional<SyncSettingOverrides> SyncScheduler::overrides() const {
    std::lock_guard lock(m_mutex);
    return m_state.overrides;
}

SyncSchedulerState SyncScheduler::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

namespace testing {
std::vector<std::string> calls() { return scheduler_calls().calls(); }
void clear_calls() { scheduler_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::db::sync
