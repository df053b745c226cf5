// FileScope::resolve of a file inside the active context (the active-context
// query through the tool context, canonicalisation, the descriptors pinned)
// against the same query over raw libpq plus realpath. Target: at most 1.5
// times the raw side.

#include <stdlib.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include "bench/app/agent_fs_app.hpp"

namespace {

namespace fs_tools = bc::plugins::agent::tools::fs_tools;

struct ResolveApp : bc::bench::AgentFsApp {
    ResolveApp() : AgentFsApp("agent-fs-resolve") {
        if (!ready()) return;
        std::filesystem::create_directories(root / "notes");
        std::ofstream(root / "notes/a.md") << "# a";
    }
};

void ToolResolve(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const fs_tools::FileScope scope(*app.context);
    for (auto _ : state) {
        auto entry = scope.resolve(fs_tools::AgentFsOperation::Read, std::filesystem::path("notes/a.md"), "");
        if (!entry) return state.SkipWithError(entry.error().message.c_str());
        benchmark::DoNotOptimize(entry->entry_fd.get());
    }
}
BENCHMARK(ToolResolve)->Unit(benchmark::kMicrosecond);

// Report only: the active-context query through the tool context alone.
void ToolQueryOnly(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    for (auto _ : state) {
        auto rows = app.context->query("SELECT active_context_id FROM app_state WHERE id = 1", {});
        if (!rows) return state.SkipWithError(rows.error().message.c_str());
        benchmark::DoNotOptimize(rows->row_count);
    }
}
BENCHMARK(ToolQueryOnly)->Unit(benchmark::kMicrosecond);

void RawResolve(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const std::string local = (std::filesystem::path(app.data_home) / bc::plugins::browser::paths::process_paths_query().identifier).string();
    for (auto _ : state) {
        PGresult* r = ::PQexec(app.raw, "SELECT active_context_id FROM app_state WHERE id = 1");
        if (::PQresultStatus(r) != PGRES_TUPLES_OK || ::PQntuples(r) != 1) {
            ::PQclear(r);
            return state.SkipWithError("query failed");
        }
        const std::string id = ::PQgetvalue(r, 0, 0);
        ::PQclear(r);
        char* root = ::realpath((local + "/" + id).c_str(), nullptr);
        char* file = ::realpath((local + "/" + id + "/notes/a.md").c_str(), nullptr);
        benchmark::DoNotOptimize(root);
        benchmark::DoNotOptimize(file);
        ::free(root);
        ::free(file);
    }
}
BENCHMARK(RawResolve)->Unit(benchmark::kMicrosecond);

}  // namespace
