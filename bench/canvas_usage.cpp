// The canvas app usage statistics of one busy context (50 apps, 500 context
// entries and 100,000 app opens over three months): the query with its row
// decoding, the formula alone, and the whole read as the database thread runs
// it; and the previews query at its largest limit. The query, the whole read
// and the previews each run beside their raw form: the same prepared
// statement executed over libpq on the same connection with every value
// read (report only: "ratio" is ours over raw; the reported time is ours
// alone). The formula is a plain loop already and runs alone.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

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

// The name of the statement the connection prepared for the SQL that starts
// with `start` (run the read once first), or empty.
std::string prepared_name(BenchUsageDb& db, const char* start) {
    PGconn* conn = db.conn->native_handle();
    const std::string pattern = std::string(start) + "%";
    const char* values[] = {pattern.c_str()};
    PGresult* r = ::PQexecParams(conn, "SELECT name FROM pg_prepared_statements WHERE statement LIKE $1", 1, nullptr,
                                 values, nullptr, nullptr, 0);
    std::string name = ::PQresultStatus(r) == PGRES_TUPLES_OK && ::PQntuples(r) == 1 ? ::PQgetvalue(r, 0, 0) : "";
    ::PQclear(r);
    return name;
}

// The raw form: the prepared statement with text values, every value read;
// the rows, or -1.
int raw_rows(BenchUsageDb& db, const std::string& name, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = ::PQexecPrepared(db.conn->native_handle(), name.c_str(), static_cast<int>(values.size()),
                                   values.data(), nullptr, nullptr, 0);
    int rows = -1;
    if (::PQresultStatus(r) == PGRES_TUPLES_OK) {
        rows = ::PQntuples(r);
        std::size_t bytes = 0;
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < ::PQnfields(r); ++column) bytes += ::PQgetlength(r, row, column);
        }
        benchmark::DoNotOptimize(bytes);
    }
    ::PQclear(r);
    return rows;
}

// Times `ours` and `raw` (each the rows it read, or -1) one after the other
// in every iteration; the reported time is ours (manual time), "ratio" ours
// over raw.
template <class Ours, class Raw>
void beside_raw(benchmark::State& state, Ours&& ours, Raw&& raw) {
    using Clock = std::chrono::steady_clock;
    Clock::duration ours_total{};
    Clock::duration raw_total{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int read = ours();
        const auto t1 = Clock::now();
        const int raw_read = raw();
        raw_total += Clock::now() - t1;
        ours_total += t1 - t0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (read < 0 || read != raw_read) return state.SkipWithError("ours and the raw form read other rows");
    }
    state.counters["raw_us"] =
        std::chrono::duration<double, std::micro>(raw_total).count() / static_cast<double>(state.iterations());
    state.counters["ratio"] = std::chrono::duration<double>(ours_total) / std::chrono::duration<double>(raw_total);
}

// The usage query's values, as canvas_app_usage_stats passes them.
std::vector<std::string> usage_params(usage::UtcTime now) {
    return {bench_usage_ctx, usage::format_rfc3339(now), usage::format_rfc3339(now - usage::history_span),
            std::to_string(usage::entry_window)};
}

void BM_UsageStatsQuery(benchmark::State& state) {
    auto& db = bench_usage_db();
    if (!db.conn) return state.SkipWithError("no database");
    const auto now = usage::usage_stats_now();
    if (auto facts = usage::canvas_app_usage_stats(*db.conn, bench_usage_ctx, now); !facts)
        return state.SkipWithError(facts.error().to_string().c_str());
    const std::string name = prepared_name(db, "WITH entries AS");
    if (name.empty()) return state.SkipWithError("the usage query is not prepared");
    const auto params = usage_params(now);
    beside_raw(
        state,
        [&] {
            auto facts = usage::canvas_app_usage_stats(*db.conn, bench_usage_ctx, now);
            return facts ? static_cast<int>(facts->size()) : -1;
        },
        [&] { return raw_rows(db, name, params); });
}
BENCHMARK(BM_UsageStatsQuery)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    if (auto facts = usage::canvas_app_usage_stats(*db.conn, bench_usage_ctx, usage::usage_stats_now()); !facts)
        return state.SkipWithError(facts.error().to_string().c_str());
    const std::string name = prepared_name(db, "WITH entries AS");
    if (name.empty()) return state.SkipWithError("the usage query is not prepared");
    beside_raw(
        state,
        [&] {
            auto result = usage::usage_stats_for_context(*db.conn, bench_usage_ctx, usage::usage_stats_now());
            return result ? static_cast<int>(result->apps.size()) : -1;
        },
        [&] { return raw_rows(db, name, usage_params(usage::usage_stats_now())); });
}
BENCHMARK(BM_UsageStatsWholeRead)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PreviewsQuery(benchmark::State& state) {
    auto& db = bench_usage_db();
    if (!db.conn) return state.SkipWithError("no database");
    const bc::plugins::db::types::CanvasAppPreviewsByContextInput input{bench_usage_ctx, 50};
    if (auto read = previews::canvas_app_previews_by_context(*db.conn, input); !read)
        return state.SkipWithError(read.error().to_string().c_str());
    const std::string name = prepared_name(db, "SELECT canvas_app.context_id::text AS context_id");
    if (name.empty()) return state.SkipWithError("the previews query is not prepared");
    const std::vector<std::string> params = {bench_usage_ctx, "50"};
    beside_raw(
        state,
        [&] {
            auto read = previews::canvas_app_previews_by_context(*db.conn, input);
            return read ? static_cast<int>(read->size()) : -1;
        },
        [&] { return raw_rows(db, name, params); });
}
BENCHMARK(BM_PreviewsQuery)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
