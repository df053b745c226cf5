#pragma once

// For tests: database state options on a test server's database, with the
// data root under `root` and the application's write handlers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::state::testing {

inline DbStateOptions write_state_options(const std::filesystem::path& root, std::string conninfo) {
    DbStateOptions o;
    o.environment.getenv = [root = root.string()](const char* name) -> const char* {
        return std::string_view(name) == "APP_DATA_DIR" ? root.c_str() : nullptr;
    };
    o.environment.account_home = [] { return std::optional<std::string>(); };
    o.is_root = false;
    o.worker = [conninfo = std::move(conninfo)](const platform::shell::AppHandle& app, const std::filesystem::path&) {
        worker::DbWorkerOptions w;
        w.open = [conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
        worker::install_write_handlers(w.handlers, app);
        return w;
    };
    return o;
}

}  // namespace bc::plugins::db::state::testing
