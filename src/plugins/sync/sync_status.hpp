#pragma once

// The sync status a person sees: one word and, for a failure, its text,
// derived from the scheduler's state. Published as "sync-status-event" when
// it changes, and answered by "get_sync_status".
//
// Threads: any. The publisher's lock is taken before the scheduler's and
// held while the change is handed on, so changes leave in the order they
// were seen.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/sync/scheduler.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::sync {

enum class SyncState {
    // The scheduler is stopped: signed out, or the database is another user's.
    Off,
    // Both lanes' last ticks found nothing to do.
    Idle,
    // A lane has not ticked yet since the start, or its last tick moved data
    // (or was cut short), so another follows.
    Syncing,
    // A lane's last tick failed in a way that is retried: the backend could
    // not be reached or answered with a temporary failure.
    Offline,
    // A lane's last tick failed for good: the scheduler halts.
    Error,
};

constexpr auto json_enum(json::Tag<SyncState>) {
    return json::enumeration<SyncState>("SyncState", {{SyncState::Off, "off"},
                                                      {SyncState::Idle, "idle"},
                                                      {SyncState::Syncing, "syncing"},
                                                      {SyncState::Offline, "offline"},
                                                      {SyncState::Error, "error"}});
}

std::string_view sync_state_name(SyncState state);

// Messages come from the backend and the network: at most this many
// characters are shown, then "…".
inline constexpr std::size_t max_sync_status_error_chars = 500;

struct SyncStatus {
    SyncState state = SyncState::Off;
    // The failing tick's message for Offline and Error, otherwise none.
    std::optional<std::string> error{};
    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

constexpr auto json_record(json::Tag<SyncStatus>) {
    using namespace bc::json;
    return record<SyncStatus>("SyncStatus", Unknown::Ignore, field("state", &SyncStatus::state),
                              field("error", &SyncStatus::error));
}

// {"state": "idle", "error": null}
Json sync_status_json(const SyncStatus& status);

// The payload of "sync-status-event", sent to every window: written as the
// status itself.
struct SyncStatusEvent {
    SyncStatus status;
};
Json write_json(const SyncStatusEvent& event);
constexpr std::string_view json_type_name(json::Tag<SyncStatusEvent>) { return "SyncStatusEvent"; }
json::NamedDefinition describe_json(json::Tag<SyncStatusEvent>, json::TypeCollection& types);

SyncStatus derive_sync_status(const SyncSchedulerState& state);

class SyncStatusPublisher {
public:
    // The scheduler's status now; `changed` runs with it when it differs from
    // the last one handed on (the first call always hands it on).
    void publish(const SyncScheduler& scheduler, const std::function<void(const SyncStatus&)>& changed);

private:
    std::mutex m_mutex;
    std::optional<SyncStatus> m_last;  // guarded by m_mutex
};

}  // namespace bc::plugins::db::sync
