#include "plugins/db/sync/scheduler.hpp"

#include "util/call_record.hpp"

#include <utility>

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
