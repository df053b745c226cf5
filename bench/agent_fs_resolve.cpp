// FileScope::resolve of a file inside the active context (the active
// context's id read on the reader thread, canonicalisation, the descriptors
// pinned) against the same query over raw libpq plus realpath. Target: at most 1.5
// times the raw side. Also the growth over 10,000 calls of each tool that
// needs no user (read, write, copy, move, search): resident memory within
// 4 MiB after the first 1,000, every descriptor given back.

#include <stdlib.h>

#include <fstream>

#include "plugins/agent/tools/fs_tools/file_tools.hpp"

#include <benchmark/benchmark.h>

#include "bench/app/agent_fs_app.hpp"

namespace {

namespace fs_tools = bc::plugins::agent::tools::fs_tools;

// The constructor returns early when the base did not come up, leaving no notes/a.md, so each
// benchmark checks ready() before it touches the context or the raw connection.
struct ResolveApp : bc::bench::AgentFsApp {
    ResolveApp() : AgentFsApp("agent-fs-resolve") {
        if (!ready()) return;
        std::filesystem::create_directories(root / "notes");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a benchmark can resolve it.
        std::ofstream(root / "notes/a.md") << "# a";
    }
};

// The scope is built once, outside the loop, so an iteration pays for resolve alone. The entry
// dies at the end of each iteration, so releasing what it holds is part of the measured time.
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

// Report only: the active context's id as a resolution reads it.
void ToolQueryOnly(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    for (auto _ : state) {
        // Two levels are at play: a failed read ends the run, while a read that succeeds and finds
        // no active context is accepted, as has_value() is only consumed and not checked.
        auto id = app.context->active_context_id();
        if (!id) return state.SkipWithError(id.error().message.c_str());
        benchmark::DoNotOptimize(id->has_value());
    }
}
BENCHMARK(ToolQueryOnly)->Unit(benchmark::kMicrosecond);

// Report only: the same text through the model's read-only query, as
// resolutions read it before (its cursor, limits and rollback cost two
// thirds of a resolution).
void SandboxQueryOnly(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    for (auto _ : state) {
        auto rows = app.context->query("SELECT active_context_id FROM app_state WHERE id = 1", {});
        if (!rows) return state.SkipWithError(rows.error().message.c_str());
        benchmark::DoNotOptimize(rows->row_count);
    }
}
BENCHMARK(SandboxQueryOnly)->Unit(benchmark::kMicrosecond);

// Does by hand what the comparison needs: one query for the id, then realpath on the context's
// directory and on the file in it. The SQL text is the one SandboxQueryOnly sends, so those two
// rows differ in the path the query takes.
void RawResolve(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    // Built before the loop, so only the joining of the id is timed. For an id X the two lookups
    // are local/X and local/X/notes/a.md.
    const std::string local =
        (std::filesystem::path(app.data_home) / bc::plugins::browser::paths::process_paths_query().identifier).string();
    for (auto _ : state) {
        PGresult* r = ::PQexec(app.raw, "SELECT active_context_id FROM app_state WHERE id = 1");
        // A null result also ends here: libpq reports it as a fatal error status, and PQclear
        // accepts null.
        if (::PQresultStatus(r) != PGRES_TUPLES_OK || ::PQntuples(r) != 1) {
            ::PQclear(r);
            return state.SkipWithError("query failed");
        }
        // The value belongs to the result, so it is copied into a string before PQclear frees it.
        const std::string id = ::PQgetvalue(r, 0, 0);
        ::PQclear(r);
        // With a null buffer realpath allocates its answer, hence the free of both pointers in
        // each iteration; free accepts the null that a failed lookup gives.
        char* root = ::realpath((local + "/" + id).c_str(), nullptr);
        char* file = ::realpath((local + "/" + id + "/notes/a.md").c_str(), nullptr);
        benchmark::DoNotOptimize(root);
        benchmark::DoNotOptimize(file);
        ::free(root);
        ::free(file);
    }
}
BENCHMARK(RawResolve)->Unit(benchmark::kMicrosecond);

// The first two fields of statm are total and resident size, counted in pages. With pages of 4096
// bytes the factor is 4, so 2,500 resident pages give 10,000 KiB.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The directory iterator holds a descriptor of its own while it counts. It is included in every
// reading, so it cancels out when two readings are subtracted.
long open_descriptors() {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

void ToolCallsGrowth(benchmark::State& state) {
    auto& app = bc::bench::shared_app<ResolveApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const auto& ctx = *app.context;
    // One round leaves the same files as the one before: w.txt is rewritten, copied to c.txt, and
    // c.txt is moved onto m.txt. The tree therefore does not grow with the count, and overwrite is
    // needed because m.txt exists from the second round on. The result is empty on success, else
    // the message of the first failure.
    const auto round = [&](int i) -> std::string {
        const bc::Json write{{"path", "g/w.txt"}, {"content", fmt::format("call {}", i)}};
        const bc::Json copy{{"sourcePath", "g/w.txt"}, {"destinationPath", "g/c.txt"}, {"overwrite", true}};
        const bc::Json move{{"sourcePath", "g/c.txt"}, {"destinationPath", "g/m.txt"}, {"overwrite", true}};
        // The list runs in order and each step needs the files of the earlier ones. All five tools
        // are held through the pointer type of read_file, so a change to one signature stops this
        // from compiling.
        for (const auto& [call, args] : std::vector<std::pair<decltype(&fs_tools::read_file), bc::Json>>{
                 {fs_tools::write_file, write},
                 {fs_tools::copy_file, copy},
                 {fs_tools::move_file, move},
                 {fs_tools::read_file, bc::Json{{"path", "g/m.txt"}}},
                 {fs_tools::search_files, bc::Json{{"query", "m.txt"}, {"rootPath", "g"}}}}) {
            if (auto out = call(ctx, args); !out) return out.error().message;
        }
        (void)ctx.take_requested_documents();
        return {};
    };
    for (auto _ : state) {
        // Warm-up: whatever the first calls allocate or open and keep is in place before the
        // baselines are read.
        for (int i = 0; i < 1000; ++i) {
            if (auto failed = round(i); !failed.empty()) return state.SkipWithError(failed.c_str());
        }
        const long rss = resident_kib();
        const long fds = open_descriptors();
        // The index goes on from 1000, so the written text never repeats within an iteration;
        // 9,000 rounds lie between the two readings.
        for (int i = 1000; i < 10000; ++i) {
            if (auto failed = round(i); !failed.empty()) return state.SkipWithError(failed.c_str());
        }
        // Differences against the warm baselines: a negative value means memory was given back,
        // and an fd_delta of 0 means that as many descriptors are open as before.
        state.counters["rss_growth_KiB"] = static_cast<double>(resident_kib() - rss);
        state.counters["fd_delta"] = static_cast<double>(open_descriptors() - fds);
    }
}
BENCHMARK(ToolCallsGrowth)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
