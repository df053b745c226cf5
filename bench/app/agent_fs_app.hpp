/*
 * Seeds one context, makes it active and points the file tools' path lookup into the run's
 * temporary folder. When the base set-up or the seed fails, `context` stays empty, so callers
 * check ready() first.
 */
#pragma once

// The file tools' benchmark application: a database whose active context
// has a folder in a private local data folder.

#include <filesystem>

#include "bench/app/bench_app.hpp"
#include "plugins/agent/tools/fs_tools/fs_utils.hpp"

namespace bc::bench {

struct AgentFsApp : BenchApp {
    static constexpr const char* context_id = "c3000000-0000-4000-8000-000000000001";

    explicit AgentFsApp(std::string_view name) : BenchApp(name) {
        if (!ready()) return;
        // Both statements travel in one PQexec text, which the server runs as a single
        // transaction: if the UPDATE fails, the INSERT is undone too.
        if (!raw_ok(::PQexec(raw, fmt::format("INSERT INTO context (id, title, color, cef_profile_id) SELECT '{0}', "
                                              "'Bench', '#112233', p.id FROM cef_profile p WHERE p.is_default;"
                                              "UPDATE app_state SET active_context_id = '{0}';",
                                              context_id)
                                      .c_str()))) {
            return;
        }
        data_home = (folder / "xdg").string();
        auto query = plugins::browser::paths::process_paths_query();
        // The closure owns its copy of the path, so the returned pointer does not depend on
        // `data_home`. Other variables read as unset.
        query.environment.getenv = [home = data_home](const char* name) -> const char* {
            return std::string_view(name) == "XDG_DATA_HOME" ? home.c_str() : nullptr;
        };
        query.app_handle_set = true;
        root = *plugins::browser::paths::context_path(query, context_id);
        std::filesystem::create_directories(root);
        plugins::agent::tools::fs_tools::testing::set_paths_query(query);
        context.emplace(handle(), plugins::agent::AgentBridge{}, state(), std::nullopt);
    }
    // Runs before BenchApp's destructor, so the override is gone before its folder is removed.
    ~AgentFsApp() { plugins::agent::tools::fs_tools::testing::set_paths_query(std::nullopt); }

    std::string data_home;
    std::filesystem::path root;
    std::optional<plugins::agent::tools::AgentToolContext> context;
};

}  // namespace bc::bench
