#include "plugins/db/sync/scheduler.hpp"

#include "util/call_record.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace bc::plugins::db::sync {
namespace {

CallRecord<std::string>& scheduler_calls() {
    static CallRecord<std::string> record;
    return record;
}

void scheduler_record(std::string call) { scheduler_calls().add(std::move(call)); }

void scheduler_clear_lane(SyncLaneState& lane) {
    lane.next_run_at.reset();
    lane.due_at.reset();
    lane.in_flight = false;
    lane.wake_requested = false;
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

SchedulerTransition SyncScheduler::start() {
    scheduler_record("start");
    std::lock_guard lock(m_mutex);
    if (m_state.running) return {false, m_state.generation};
    m_state.running = true;
    m_state.halted = false;
    ++m_state.generation;
    // The first tick of each lane would be armed here; no tick exists yet.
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

void SyncScheduler::request_write_wake() {
    scheduler_record("wake");
    std::lock_guard lock(m_mutex);
    if (!m_state.running || m_state.halted) return;
    if (m_state.write.in_flight) {
        m_state.write.wake_requested = true;
        return;
    }
    // A wake brings forward only a lane whose last tick was idle; with no
    // ticks in this build none has recorded one, so nothing is re-armed.
}

namespace testing {
std::vector<std::string> calls() { return scheduler_calls().calls(); }
void clear_calls() { scheduler_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::db::sync
