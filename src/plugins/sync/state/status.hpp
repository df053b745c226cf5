#pragma once

// The records of the database's status reply with server sync's lanes.
// Every key is always written; absent values are null. Plain values.

#include <cstdint>
#include <optional>
#include <string>

#include "plugins/sync/scheduler.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::db::sync {

struct DbSyncBlockedMutationsStatus {
    std::int64_t rejected = 0;
    std::int64_t failed_terminal = 0;
    friend bool operator==(const DbSyncBlockedMutationsStatus&, const DbSyncBlockedMutationsStatus&) = default;
};

struct DbSchedulerTickStatus {
    bool running = false;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::optional<DbSyncTickStatus> last_status;
    std::optional<std::string> last_message;
    friend bool operator==(const DbSchedulerTickStatus&, const DbSchedulerTickStatus&) = default;
};

struct DbEmbeddedSyncStatus {
    bool auth_configured = false;
    bool scheduler_running = false;
    DbSyncBlockedMutationsStatus blocked_mutations;
    DbSchedulerTickStatus read;
    DbSchedulerTickStatus write;
    friend bool operator==(const DbEmbeddedSyncStatus&, const DbEmbeddedSyncStatus&) = default;
};

struct DbEmbeddedStatus {
    std::optional<std::string> storage_path;
    bool worker_running = false;
    std::optional<std::string> startup_error;
    DbEmbeddedSyncStatus sync;
    friend bool operator==(const DbEmbeddedStatus&, const DbEmbeddedStatus&) = default;
};

// A lane's status as the status reply shows it.
DbSchedulerTickStatus scheduler_tick_status(const SyncLaneState& lane);

// {"storagePath","workerRunning","startupError","sync":{"authConfigured",
// "schedulerRunning","blockedMutations":{"rejected","failedTerminal"},"read","write"}}
Json write_json(const DbEmbeddedStatus& status);
Json write_json(const DbSchedulerTickStatus& lane);

// Their declared forms, as written above.
constexpr std::string_view json_type_name(json::Tag<DbEmbeddedStatus>) { return "DbEmbeddedStatus"; }
constexpr std::string_view json_type_name(json::Tag<DbSchedulerTickStatus>) { return "DbSchedulerTickStatus"; }
json::NamedDefinition describe_json(json::Tag<DbEmbeddedStatus>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<DbSchedulerTickStatus>, json::TypeCollection& types);
// A lane in each tick status and an idle one; a status with every value set
// and a bare one.
std::vector<DbSchedulerTickStatus> json_samples(json::Tag<DbSchedulerTickStatus>);
std::vector<DbEmbeddedStatus> json_samples(json::Tag<DbEmbeddedStatus>);

// The worker's answer to the blocked-mutations query: null (no signed-in
// user) or {"rejected","failedTerminal"}. Fails on any other shape.
Result<std::optional<DbSyncBlockedMutationsStatus>> read_blocked_mutations(const Json& value);

}  // namespace bc::plugins::db::sync
