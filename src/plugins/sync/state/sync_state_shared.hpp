#pragma once

// What every copy of a SyncState shares; only the state's own sources see it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "plugins/db/worker/mutation_frame.hpp"
#include "plugins/sync/state/sync_state.hpp"

namespace bc::plugins::db::sync::state {

struct SyncState::Shared {
    explicit Shared(db::state::DbState database) : db(std::move(database)) {}

    db::state::DbState db;
    SyncScheduler scheduler;
    SyncStatusPublisher sync_status_publisher;
    std::variant<SyncHttpClient, std::shared_ptr<const std::string>> transport;
    // Set when the synced tables break their contract: every tick fails with it.
    std::optional<std::string> contract_error;
    std::function<Result<std::string>()> backend_api_url;
    mutable std::mutex effects_mutex;
    std::function<auth::SessionSideEffects()> session_side_effects;
    runtime::Runtime* sync_runtime = nullptr;
    std::function<std::chrono::system_clock::time_point()> sync_wall_clock;
    std::function<Result<DbSyncTickOutput>(SyncLane, DbSyncRunInput, std::uint64_t)> sync_tick;
    worker::WriteEffects sync_read_effects = worker::WriteEffects::standard();
};

}  // namespace bc::plugins::db::sync::state
