// Reopening an existing data root, whole and by layer: the engine alone
// (folders, lock, stale-state checks, server start to ready, first
// connection), the connection on top (pg_trgm, the vector type), and the
// database thread's full opening (session setting, vector warm-up, the
// migrations check, the listener). Target: the whole reopen under 200 ms.
// Each iteration stops the server outside the figure.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/app/empty_shell.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/open/open.hpp"

namespace {

namespace fs = std::filesystem;
namespace connection = bc::plugins::db::connection;
namespace engine = bc::plugins::db::engine;
namespace db_open = bc::plugins::db::open;

// A data root opened (and migrated) once, removed at the end.
struct ReopenRoot {
    fs::path folder;
    std::optional<db_open::DbOpenOptions> options;

    ReopenRoot() {
        std::string pattern = "/tmp/bc-bench-reopen-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr || bc::bench::empty_shell() == nullptr) return;
        folder = pattern;
        ::chmod(folder.c_str(), 0711);
        options.emplace(folder / "data-root" / "db", *bc::bench::empty_shell());
        options->engine.module_dir = BC_BENCH_VECTOR_MODULE_DIR;
        options->engine.data_root = folder / "data-root";
        auto first = db_open::open_embedded_db(*options);
        if (!first) {
            std::fprintf(stderr, "first open: %s\n", first.error().to_string().c_str());
            options.reset();
        }
    }
    ~ReopenRoot() {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
};

// Times `open` per iteration; what it returns is dropped (the server stops)
// with the timer paused.
template <class Open>
void reopen_loop(benchmark::State& state, Open open) {
    ReopenRoot root;
    if (!root.options) {
        state.SkipWithError("the first open failed");
        return;
    }
    for (auto _ : state) {
        {
            auto opened = open(*root.options);
            state.PauseTiming();
            if (!opened) state.SkipWithError(opened.error().to_string().c_str());
        }
        state.ResumeTiming();
    }
}

void BM_ReopenEngineOnly(benchmark::State& state) {
    reopen_loop(state, [](const db_open::DbOpenOptions& options) { return engine::Engine::open(options.engine); });
}
BENCHMARK(BM_ReopenEngineOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReopenConnection(benchmark::State& state) {
    reopen_loop(state, [](const db_open::DbOpenOptions& options) {
        return connection::EmbeddedDbConnection::open(options.engine);
    });
}
BENCHMARK(BM_ReopenConnection)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReopenWhole(benchmark::State& state) {
    reopen_loop(state, [](const db_open::DbOpenOptions& options) { return db_open::open_embedded_db(options); });
}
BENCHMARK(BM_ReopenWhole)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
