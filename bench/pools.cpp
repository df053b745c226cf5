// A snapshot of "pool.canvasApp.byContext" with 1,000 and with 10,000 apps in
// one context: the subscription read on a connection of its own (as live
// rows, and as the columns text the page asks for), the same
// read through DbState and the database thread, and the same SELECT over raw
// libpq (prepared once, text results, every value touched) on the same
// private server. Reports rows per second of each and the ratios to raw.
// The read builds its live rows from the engine's result in place; the
// executor's JSON rows of the same statement are measured alone for scale.
// The program runs on the executable's allocator (bench/CMakeLists.txt): a
// read of 10,000 rows is mostly small allocations, so under glibc's the
// figures would not be the shipped program's. The context names the library
// whose malloc serves.
//
// "pool.canvasNote.byContext" with 5,000 notes (the year's canvas of
// bench_scale, about 1 MB of cells) in the columns shape, against its floor:
// the same SELECT over raw libpq with every cell's text escaped once into one
// string of room enough (BM_PoolsNotesColumnsOverFloor, target at most 1.5).
// The reply sends what every row shares once, so it writes fewer bytes than
// the floor; both sizes are printed.

#include "plugins/db/queries/live/pools.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_malloc.hpp"
#include "plugins/db/connection/connection.hpp"
#include "util/json_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = bc::platform::shell;
namespace db = bc::plugins::db;
using bc::Json;

constexpr const char* bench_pools_small = "c0000000-0000-4000-8000-000000001000";
constexpr const char* bench_pools_large = "c0000000-0000-4000-8000-000000010000";
constexpr const char* bench_pools_name = "pool.canvasApp.byContext";
constexpr double bench_pools_target = 2;
constexpr const char* bench_pools_notes_context = "c0000000-0000-4000-8000-000000005000";
constexpr const char* bench_pools_notes_name = "pool.canvasNote.byContext";
constexpr std::int64_t bench_pools_notes = 5000;
constexpr double bench_pools_notes_target = 1.5;

const char* bench_pools_context(std::int64_t apps) { return apps >= 10000 ? bench_pools_large : bench_pools_small; }

// The application with two contexts of 1,000 and 10,000 apps, and an
// executor connection of its own to the same server. Removed at exit.
struct BenchPoolsApp : bc::bench::BenchApp {
    std::optional<db::connection::EmbeddedDbConnection> conn;
    std::string raw_sql;

    BenchPoolsApp() : BenchApp("pools") {
        if (!ready()) return;
        auto c = db::connection::EmbeddedDbConnection::connect(conninfo);
        if (!c) {
            error = "connect: " + c.error().to_string();
            return;
        }
        conn.emplace(std::move(*c));
        const std::string seed = fmt::format(
            "INSERT INTO context (id, title, color, cef_profile_id) "
            "SELECT v.id::uuid, 'Bench', '#112233', p.id FROM cef_profile p, (VALUES ('{0}'), ('{1}'), ('{2}')) AS v "
            "(id) WHERE p.user_id IS NULL;"
            "INSERT INTO canvas_app (id, context_id, name, icon, url, position_x, position_y, scale, created_at, "
            "last_activated_at, updated_at) "
            "SELECT gen_random_uuid(), CASE WHEN n <= 1000 THEN '{0}'::uuid ELSE '{1}'::uuid END, 'App ' || n, "
            "'icon-' || n, 'https://example.test/page/' || n, n * 1.5, -n, 1, now(), now(), now() "
            "FROM generate_series(1, 11000) AS n;"
            // As bench_scale's canvas writes its notes.
            // Each note written and edited at a time of its own, as a person's are.
            "INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, content, created_at, updated_at) "
            "SELECT md5('bench-note-' || g)::uuid, '{2}'::uuid, (g % 100) * 0.02, (g / 100) * 0.02, 0.25, "
            "'Note ' || g || ' ' || md5(g::text), now() - g * interval '97 minutes', now() - g * interval '1 minute' "
            "FROM generate_series(1, {3}) AS g;"
            "ANALYZE canvas_app; ANALYZE canvas_note",
            bench_pools_small, bench_pools_large, bench_pools_notes_context, bench_pools_notes);
        if (!raw_ok(::PQexec(raw, seed.c_str()))) return;
        // The read's own statement, so both sides run the same text.
        db::types::SubscribePoolChangesInput input{bench_pools_name, std::string(bench_pools_small)};
        const auto* pool = db::queries::live::find_change_pool(bench_pools_name);
        auto statement =
            db::queries::live::by_context_query(input, pool->scope_column, pool->table, pool->columns, pool->filter);
        if (!statement) {
            error = statement.error().to_string();
            return;
        }
        raw_sql = statement->sql;
        if (!raw_ok(::PQprepare(raw, "bench_pools", raw_sql.c_str(), 1, nullptr))) return;
        const auto* notes = db::queries::live::find_change_pool(bench_pools_notes_name);
        auto notes_statement = db::queries::live::by_context_query(notes_input(), notes->scope_column, notes->table,
                                                                   notes->columns, notes->filter);
        if (!notes_statement) {
            error = notes_statement.error().to_string();
            return;
        }
        if (!raw_ok(::PQprepare(raw, "bench_pools_notes", notes_statement->sql.c_str(), 1, nullptr))) return;
    }

    static db::types::SubscribePoolChangesInput notes_input() {
        db::types::SubscribePoolChangesInput in{bench_pools_notes_name, std::string(bench_pools_notes_context)};
        in.shape = db::types::PoolReplyShape::Columns;
        return in;
    }

    // The notes pool's reply text as the page asks for it; its bytes in
    // `bytes`, the rows it holds returned.
    std::int64_t notes_text(std::size_t& bytes) {
        auto out = db::queries::live::subscribe_pool_changes_text(*conn, notes_input());
        if (!out) return failed(out.error().to_string());
        bytes = out->str().size();
        benchmark::DoNotOptimize(out->str().data());
        return bytes > static_cast<std::size_t>(bench_pools_notes) * 100 ? bench_pools_notes : 0;
    }

    // The least such a reply can cost: the statement's text results, each
    // cell escaped once into a string with room for all of it.
    std::int64_t notes_floor(std::size_t room, std::size_t& bytes) {
        const char* values[] = {bench_pools_notes_context};
        PGresult* r = ::PQexecPrepared(raw, "bench_pools_notes", 1, values, nullptr, nullptr, 0);
        if (::PQresultStatus(r) != PGRES_TUPLES_OK) {
            ::PQclear(r);
            return failed(::PQerrorMessage(raw));
        }
        const int rows = ::PQntuples(r);
        const int cols = ::PQnfields(r);
        std::string out;
        out.reserve(room);
        for (int i = 0; i < rows; ++i) {
            out.push_back('[');
            for (int c = 0; c < cols; ++c) {
                if (c > 0) out.push_back(',');
                if (::PQgetisnull(r, i, c)) {
                    out += "null";
                    continue;
                }
                bc::json::append_string(out, std::string_view(::PQgetvalue(r, i, c),
                                                              static_cast<std::size_t>(::PQgetlength(r, i, c))));
            }
            out += "],";
        }
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        ::PQclear(r);
        return rows;
    }

    static db::types::SubscribePoolChangesInput input(std::int64_t apps) {
        return {bench_pools_name, std::string(bench_pools_context(apps))};
    }

    // Each read: the number of rows, or -1 with `error` set.
    std::int64_t on_connection(std::int64_t apps) {
        auto out = db::queries::live::subscribe_pool_changes(*conn, input(apps));
        if (!out) return failed(out.error().to_string());
        return static_cast<std::int64_t>(out->initial_changes.size());
    }

    // The reply's text in the columns shape the page asks for, written from
    // the engine's result on this connection: its size stands for the rows.
    std::int64_t columns_text(std::int64_t apps) {
        auto in = input(apps);
        in.shape = db::types::PoolReplyShape::Columns;
        auto out = db::queries::live::subscribe_pool_changes_text(*conn, in);
        if (!out) return failed(out.error().to_string());
        benchmark::DoNotOptimize(out->str().size());
        return out->str().size() > static_cast<std::size_t>(apps) ? apps : 0;
    }

    // The executor's rows alone, before any live conversion.
    std::int64_t executor_rows(std::int64_t apps) {
        auto rows = conn->query_rows(raw_sql, {Json(bench_pools_context(apps))});
        if (!rows) return failed(rows.error().to_string());
        return static_cast<std::int64_t>(rows->size());
    }

    std::int64_t through_db_state(std::int64_t apps) {
        auto out = state().subscribe_pool_changes(input(apps));
        if (!out) return failed(out.error().to_string());
        return static_cast<std::int64_t>(out->initial_changes.size());
    }

    std::int64_t raw_text(std::int64_t apps) {
        const char* values[] = {bench_pools_context(apps)};
        PGresult* r = ::PQexecPrepared(raw, "bench_pools", 1, values, nullptr, nullptr, 0);
        if (::PQresultStatus(r) != PGRES_TUPLES_OK) {
            ::PQclear(r);
            return failed(::PQerrorMessage(raw));
        }
        const int rows = ::PQntuples(r);
        const int cols = ::PQnfields(r);
        std::size_t bytes = 0;
        for (int i = 0; i < rows; ++i) {
            for (int c = 0; c < cols; ++c) {
                if (::PQgetisnull(r, i, c)) continue;
                bytes += static_cast<std::size_t>(::PQgetlength(r, i, c)) + (::PQgetvalue(r, i, c)[0] != 0 ? 1 : 0);
            }
        }
        benchmark::DoNotOptimize(bytes);
        ::PQclear(r);
        return rows;
    }

    std::int64_t failed(std::string text) {
        error = std::move(text);
        return -1;
    }
};

template <class Read>
void bench_pools_loop(benchmark::State& state, Read read) {
    auto& a = bc::bench::shared_app<BenchPoolsApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    const std::int64_t apps = state.range(0);
    std::int64_t rows = 0;
    for (auto _ : state) {
        const std::int64_t n = read(a, apps);
        if (n != apps) {
            state.SkipWithError(n < 0 ? a.error.c_str() : "unexpected row count");
            break;
        }
        rows += n;
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_PoolsSnapshotOnConnection(benchmark::State& state) {
    bench_pools_loop(state, [](BenchPoolsApp& a, std::int64_t apps) { return a.on_connection(apps); });
}
BENCHMARK(BM_PoolsSnapshotOnConnection)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolsColumnsTextOnConnection(benchmark::State& state) {
    bench_pools_loop(state, [](BenchPoolsApp& a, std::int64_t apps) { return a.columns_text(apps); });
}
BENCHMARK(BM_PoolsColumnsTextOnConnection)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolsExecutorRowsOnly(benchmark::State& state) {
    bench_pools_loop(state, [](BenchPoolsApp& a, std::int64_t apps) { return a.executor_rows(apps); });
}
BENCHMARK(BM_PoolsExecutorRowsOnly)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolsSnapshotThroughDbState(benchmark::State& state) {
    bench_pools_loop(state, [](BenchPoolsApp& a, std::int64_t apps) { return a.through_db_state(apps); });
}
BENCHMARK(BM_PoolsSnapshotThroughDbState)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolsRawLibpqText(benchmark::State& state) {
    bench_pools_loop(state, [](BenchPoolsApp& a, std::int64_t apps) { return a.raw_text(apps); });
}
BENCHMARK(BM_PoolsRawLibpqText)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The three in alternating rounds, so drift of the machine hits all alike:
// rows per second of each, and read / raw (target at most 2, printed beside it).
void BM_PoolsOverRaw(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchPoolsApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    const std::int64_t apps = state.range(0);
    using clock = std::chrono::steady_clock;
    clock::duration raw{};
    clock::duration connection{};
    clock::duration through_state{};
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        const bool ok_raw = a.raw_text(apps) == apps;
        auto t1 = clock::now();
        const bool ok_conn = a.on_connection(apps) == apps;
        auto t2 = clock::now();
        const bool ok_state = a.through_db_state(apps) == apps;
        auto t3 = clock::now();
        if (!ok_raw || !ok_conn || !ok_state) {
            state.SkipWithError(a.error.empty() ? "unexpected row count" : a.error.c_str());
            return;
        }
        raw += t1 - t0;
        connection += t2 - t1;
        through_state += t3 - t2;
        rows += apps;
    }
    if (rows == 0) return;
    auto per_s = [&](clock::duration d) {
        return static_cast<double>(rows) / std::chrono::duration<double>(d).count();
    };
    state.counters["raw_rows_per_s"] = per_s(raw);
    state.counters["read_rows_per_s"] = per_s(connection);
    state.counters["db_state_rows_per_s"] = per_s(through_state);
    state.counters["read_over_raw"] = std::chrono::duration<double>(connection) / std::chrono::duration<double>(raw);
    state.counters["db_state_over_raw"] =
        std::chrono::duration<double>(through_state) / std::chrono::duration<double>(raw);
    state.counters["target"] = bench_pools_target;
}
BENCHMARK(BM_PoolsOverRaw)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PoolsNotesColumnsText(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchPoolsApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    std::size_t bytes = 0;
    std::size_t total = 0;
    for (auto _ : state) {
        if (a.notes_text(bytes) != bench_pools_notes) {
            state.SkipWithError(a.error.empty() ? "unexpected reply size" : a.error.c_str());
            return;
        }
        total += bytes;
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolsNotesColumnsText)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reply and its floor in alternating rounds: each one's time and
// reply / floor (target at most 1.5, printed beside it).
void BM_PoolsNotesColumnsOverFloor(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchPoolsApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    using clock = std::chrono::steady_clock;
    clock::duration floor{};
    clock::duration reply{};
    std::size_t reply_bytes = 0;
    std::size_t floor_bytes = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        const bool ok_reply = a.notes_text(reply_bytes) == bench_pools_notes;
        auto t1 = clock::now();
        const bool ok_floor = a.notes_floor(reply_bytes + 4096, floor_bytes) == bench_pools_notes;
        auto t2 = clock::now();
        if (!ok_reply || !ok_floor) {
            state.SkipWithError(a.error.empty() ? "unexpected reply size" : a.error.c_str());
            return;
        }
        reply += t1 - t0;
        floor += t2 - t1;
        rounds += 1;
    }
    if (rounds == 0) return;
    auto ms = [&](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / rounds; };
    state.counters["reply_ms"] = ms(reply);
    state.counters["floor_ms"] = ms(floor);
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
    state.counters["floor_bytes"] = static_cast<double>(floor_bytes);
    state.counters["reply_over_floor"] = std::chrono::duration<double>(reply) / std::chrono::duration<double>(floor);
    state.counters["target"] = bench_pools_notes_target;
}
BENCHMARK(BM_PoolsNotesColumnsOverFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("malloc", bc::bench::malloc_library());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    bc::bench::app_slot<BenchPoolsApp>().reset();
    benchmark::Shutdown();
    return 0;
}
