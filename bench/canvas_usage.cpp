// The canvas app usage statistics of one busy context (50 apps, 500 context
// entries and 100,000 app opens over three months): the query with its row
// decoding, the formula alone, and the whole read as the database thread runs
// it; and the previews query at its largest limit.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/open/open.hpp"
#include "plugins/db/queries/canvas_app/canvas_app_previews.hpp"
#include "plugins/db/queries/canvas_usage/canvas_usage.hpp"

namespace {

namespace connection = bc::plugins::db::connection;
namespace db_open = bc::plugins::db::open;
namespace usage = bc::plugins::db::queries::canvas_usage;
namespace previews = bc::plugins::db::queries::canvas_app;

constexpr const char* bench_usage_ctx = "c9000000-0000-4000-8000-000000000001";

constexpr const char* bench_usage_seed = R"(
INSERT INTO context (id, title, color, cef_profile_id)
  SELECT 'c9000000-0000-4000-8000-000000000001', 'Busy', '#111111', id FROM cef_profile
  WHERE user_id IS NULL AND is_default;
INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, icon, created_at, last_activated_at)
  SELECT ('a9000000-0000-4000-8000-' || lpad(to_hex(n), 12, '0'))::uuid, 'c9000000-0000-4000-8000-000000000001',
         'App ' || n, 'https://a.test', 0, 0, 'icon', now() - interval '120 days', now() - n * interval '1 minute'
  FROM generate_series(1, 50) AS n;
INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)
  SELECT gen_random_uuid(), 'c9000000-0000-4000-8000-000000000001', 'context',
         'c9000000-0000-4000-8000-000000000001', 'open', now() - n * interval '3 hours'
  FROM generate_series(1, 500) AS n;
INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)
  SELECT gen_random_uuid(), 'c9000000-0000-4000-8000-000000000001', 'canvas_app',
         ('a9000000-0000-4000-8000-' || lpad(to_hex(1 + n % 50), 12, '0'))::uuid, 'open',
         now() - (n % 2000) * interval '65 minutes'
  FROM generate_series(1, 100000) AS n;
ANALYZE usage_event;
ANALYZE canvas_app;
)";

// One migrated database for the whole run, in a temporary folder removed at exit.
struct BenchUsageDb {
    std::optional<bc::platform::shell::App> app;
    std::filesystem::path folder;
    std::optional<connection::EmbeddedDbConnection> conn;

    BenchUsageDb() {
        bc::platform::shell::Builder builder;
        auto built = builder.build({});
        if (!built) return;
        app.emplace(std::move(*built));
        std::string pattern = "/tmp/bc-bench-usage-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        ::chmod(folder.c_str(), 0711);
        db_open::DbOpenOptions options(folder / "data-root" / "db", app->handle());
        options.engine.module_dir = BC_BENCH_VECTOR_MODULE_DIR;
        auto opened = db_open::open_embedded_db(options);
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
            return;
        }
        conn.emplace(std::move(*opened));
        if (auto seeded = conn->execute_batch(bench_usage_seed); !seeded) {
            std::fprintf(stderr, "seed: %s\n", seeded.error().to_string().c_str());
            conn.reset();
        }
    }
    ~BenchUsageDb() {
        conn.reset();
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

BenchUsageDb& bench_usage_db() {
    static BenchUsageDb db;
    return db;
}

void BM_UsageStatsQuery(benchmark::State& state) {
    auto& db = bench_usage_db();
    if (!db.conn) return state.SkipWithError("no database");
    const auto now = usage::usage_stats_now();
    for (auto _ : state) {
        auto facts = usage::canvas_app_usage_stats(*db.conn, bench_usage_ctx, now);
        if (!facts) return state.SkipWithError(facts.error().to_string().c_str());
        benchmark::DoNotOptimize(facts->size());
    }
}
BENCHMARK(BM_UsageStatsQuery)->Unit(benchmark::kMillisecond);

void BM_UsageStatsFormula(benchmark::State& state) {
    auto& db = bench_usage_db();
    if (!db.conn) return state.SkipWithError("no database");
    const auto now = usage::usage_stats_now();
    auto facts = usage::canvas_app_usage_stats(*db.conn, bench_usage_ctx, now);
    if (!facts) return state.SkipWithError(facts.error().to_string().c_str());
    for (auto _ : state) {
        auto result = usage::calculate_stats(bench_usage_ctx, *facts, now);
        benchmark::DoNotOptimize(result.apps.data());
    }
}
BENCHMARK(BM_UsageStatsFormula)->Unit(benchmark::kMicrosecond);

void BM_UsageStatsWholeRead(benchmark::State& state) {
    auto& db = bench_usage_db();
    if (!db.conn) return state.SkipWithError("no database");
    for (auto _ : state) {
        auto result = usage::usage_stats_for_context(*db.conn, bench_usage_ctx, usage::usage_stats_now());
        if (!result) return state.SkipWithError(result.error().to_string().c_str());
        benchmark::DoNotOptimize(result->apps.data());
    }
}
BENCHMARK(BM_UsageStatsWholeRead)->Unit(benchmark::kMillisecond);

void BM_PreviewsQuery(benchmark::State& state) {
    auto& db = bench_usage_db();
    if (!db.conn) return state.SkipWithError("no database");
    const bc::plugins::db::types::CanvasAppPreviewsByContextInput input{bench_usage_ctx, 50};
    for (auto _ : state) {
        auto read = previews::canvas_app_previews_by_context(*db.conn, input);
        if (!read) return state.SkipWithError(read.error().to_string().c_str());
        benchmark::DoNotOptimize(read->data());
    }
}
BENCHMARK(BM_PreviewsQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
