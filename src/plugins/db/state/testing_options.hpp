#pragma once

// For tests: database state options on a test server's database, with the
// data root under `root` and the application's write handlers, or counting
// the threads started; and an environment of fixed variables.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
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

// An environment of fixed variables; everything else is unset.
inline browser::paths::Environment fixed_environment(std::map<std::string, std::string> vars) {
    auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    browser::paths::Environment env;
    env.getenv = [held](const char* name) -> const char* {
        const auto it = held->find(name);
        return it == held->end() ? nullptr : it->second.c_str();
    };
    env.account_home = [] { return std::optional<std::string>(); };
    return env;
}

// The data root under `root` and a plain connection to `conninfo`; each
// database thread started counts in `starts`, and `mutation`, when set,
// answers every mutation.
inline DbStateOptions counting_state_options(const std::filesystem::path& root, std::string conninfo,
                                             std::shared_ptr<std::atomic<int>> starts,
                                             worker::DbHandler<worker::ExecuteMutation> mutation = {}) {
    DbStateOptions o;
    o.environment = fixed_environment({{"APP_DATA_DIR", root.string()}});
    o.is_root = false;
    o.worker = [conninfo = std::move(conninfo), starts = std::move(starts),
                mutation = std::move(mutation)](const platform::shell::AppHandle&, const std::filesystem::path&) {
        ++*starts;
        worker::DbWorkerOptions w;
        w.open = [conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
        if (mutation) w.handlers.set<worker::ExecuteMutation>(mutation);
        return w;
    };
    return o;
}

}  // namespace bc::plugins::db::state::testing
