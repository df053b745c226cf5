#pragma once

// For tests: a database worker with the production write path and the pool
// commands, for harnesses that watch the pool events a front end would see.

#include <string>

#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::queries::live::testing {

inline worker::DbWorkerOptions pools_write_worker(const platform::shell::AppHandle& handle,
                                                  const std::string& conninfo) {
    auto w = commands::testing::plain_worker(conninfo);
    worker::install_write_handlers(w.handlers, handle);
    install_pool_handlers(w.handlers);
    return w;
}

}  // namespace bc::plugins::db::queries::live::testing
