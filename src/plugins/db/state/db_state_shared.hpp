#pragma once

// What every copy of a DbState shares; only the state's own sources see it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "plugins/db/state/db_state.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::state {

struct DbState::Shared {
    WorkerFactory worker_factory;
    std::chrono::milliseconds slow_request_warning_after = worker::slow_request_warning_after;
    mutable std::mutex last_error_mutex;
    std::optional<std::string> last_error;
    mutable std::mutex worker_mutex;
    std::optional<worker::DbWorkerHandle> worker;
    sync::SyncScheduler scheduler;
    sync::SyncStatusPublisher sync_status_publisher;
    std::variant<sync::SyncHttpClient, std::shared_ptr<const std::string>> transport;
    std::function<Result<std::string>()> backend_api_url;
    mutable std::mutex effects_mutex;
    std::function<auth::SessionSideEffects()> session_side_effects;
    runtime::Runtime* sync_runtime = nullptr;
    std::function<std::chrono::system_clock::time_point()> sync_wall_clock;
    std::function<Result<sync::DbSyncTickOutput>(sync::SyncLane, sync::DbSyncRunInput, std::uint64_t)> sync_tick;
    worker::WriteEffects sync_read_effects = worker::WriteEffects::standard();
};

}  // namespace bc::plugins::db::state
