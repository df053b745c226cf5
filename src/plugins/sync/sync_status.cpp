/*
 * Turns the state of the scheduler's two lanes into one status: the lanes are tested for failure,
 * then for pending work, and the first match decides. The publisher derives that status under its
 * own lock and hands it on when it differs from the last one. The JSON functions write the same
 * struct for the event and for a direct answer.
 */
#include "plugins/sync/sync_status.hpp"

#include "util/text.hpp"

namespace bc::plugins::db::sync {
namespace {

bool sync_lane_failed(const SyncLaneState& lane, DbSyncTickStatus status) { return lane.last_status == status; }

// No tick yet, or one that found more to do.
bool sync_lane_busy(const SyncLaneState& lane) {
    if (!lane.last_status) return true;
    return *lane.last_status == DbSyncTickStatus::Applied || *lane.last_status == DbSyncTickStatus::Sent ||
           *lane.last_status == DbSyncTickStatus::Aborted;
}

// The text is made valid UTF-8 before it is cut, so the cut counts characters of well-formed text.
// A failure without a message gives an empty string, not a missing error.
std::string sync_status_text(const SyncLaneState& lane) {
    return util::text::truncate_with_ellipsis(util::text::to_valid_utf8(lane.last_message.value_or("")),
                                              max_sync_status_error_chars);
}

// The failed lane of the two, the read lane first.
const SyncLaneState* sync_failed_lane(const SyncSchedulerState& state, DbSyncTickStatus status) {
    if (sync_lane_failed(state.read, status)) return &state.read;
    if (sync_lane_failed(state.write, status)) return &state.write;
    return nullptr;
}

}  // namespace

std::string_view sync_state_name(SyncState state) { return json_enum(json::Tag<SyncState>{}).to_name(state); }

Json sync_status_json(const SyncStatus& status) { return json::write(status); }

Json write_json(const SyncStatusEvent& event) { return json::write(event.status); }

json::NamedDefinition describe_json(json::Tag<SyncStatusEvent>, json::TypeCollection& types) {
    return json::alias_of(json::describe<SyncStatus>(types));
}

SyncStatus derive_sync_status(const SyncSchedulerState& state) {
    if (!state.running) return {};
    // Both lanes are searched for a terminal failure before either is searched for a retryable
    // one, so a halted write lane outranks an offline read lane.
    if (const auto* lane = sync_failed_lane(state, DbSyncTickStatus::TerminalFailure)) {
        return {SyncState::Error, sync_status_text(*lane)};
    }
    if (const auto* lane = sync_failed_lane(state, DbSyncTickStatus::RetryableFailure)) {
        return {SyncState::Offline, sync_status_text(*lane)};
    }
    if (sync_lane_busy(state.read) || sync_lane_busy(state.write)) return {SyncState::Syncing};
    return {SyncState::Idle};
}

void SyncStatusPublisher::publish(const SyncScheduler& scheduler,
                                  const std::function<void(const SyncStatus&)>& changed) {
    std::lock_guard lock(m_mutex);
    SyncStatus now = derive_sync_status(scheduler.snapshot());
    // An empty m_last equals no status, so the first call passes even for Off.
    if (m_last == now) return;
    m_last = now;
    if (changed) changed(now);
}

}  // namespace bc::plugins::db::sync
