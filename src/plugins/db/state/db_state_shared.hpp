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
    mutable std::mutex hooks_mutex;
    DbStateHooks hooks;
};

}  // namespace bc::plugins::db::state
