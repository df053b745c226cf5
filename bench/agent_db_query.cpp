// db_query_readonly of 10,000 rows of 5 columns through the tool as the model
// calls it (argument text in, result text out, over the reader thread and
// its sandbox). Against it: the same statement as the same cursor, read with
// raw libpq on the read-only login (BEGIN READ ONLY, DECLARE, FETCH, every
// value taken, ROLLBACK). Target: at most 1.5 times the raw side. Also the
// resident memory over 1,000 tool queries after the first 100.

#include <libpq-fe.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/app/bench_app.hpp"
#include "plugins/agent/tools/db_query_readonly.hpp"
#include "plugins/db/engine/engine.hpp"

namespace {

namespace tools = bc::plugins::agent::tools;

// The one statement that all three timed benchmarks run, so their times compare. Row 3, for
// example, is 3, 6, 'row 3', false, 1.
constexpr const char* rows_sql =
    "SELECT g AS a, g * 2 AS b, 'row ' || g AS c, g % 7 = 0 AS d, (g::float8 / 3) AS e "
    "FROM generate_series(1, 10000) g";

// Holds what the benchmarks share: the tool's entry with its argument text, and a raw connection
// to the same database. If a step of the constructor fails, the later ones are left out and the
// reason is in error, which the benchmarks report instead of running.
struct QueryApp : bc::bench::BenchApp {
    QueryApp() : BenchApp("agent-db-query") {
        if (!ready()) return;
        tool = std::make_shared<tools::DbQueryReadonlyTool>(
            tools::AgentToolContext(handle(), bc::plugins::agent::AgentBridge{}, state(), std::nullopt));
        entry.emplace(tool);
        // Serialized once here, so building the argument text is not part of the measured call.
        arguments = bc::json::dump(bc::Json{{"sql", rows_sql}});
        if (auto first = entry->call(arguments); !first) {  // the reader's login exists from here on
            error = first.error().to_string();
            return;
        }
        // libpq takes a host that is an absolute path as the directory of a Unix socket, so this
        // connects locally to the application's own database.
        const std::string info =
            fmt::format("host={} dbname={} user={} client_encoding=UTF8", (folder / "db" / "run").string(),
                        bc::plugins::db::engine::default_database, bc::plugins::db::engine::reader_user);
        reader = ::PQconnectdb(info.c_str());
        // PQconnectdb hands back a connection object even when connecting failed, so the status
        // decides, not the pointer. That object has to be finished too, which the destructor does.
        if (::PQstatus(reader) != CONNECTION_OK) error = std::string("reader connect: ") + ::PQerrorMessage(reader);
    }
    // The pointer is still null if the constructor returned early. This body runs before the base
    // class is destroyed, so the raw connection closes first.
    ~QueryApp() {
        if (reader != nullptr) ::PQfinish(reader);
    }
    // Runs one statement and tells whether it succeeded, with or without rows. If values is given,
    // the byte lengths of the fetched values are added to it, not their number: row 3 adds 1 + 1 +
    // 5 + 1 + 1 = 9.
    bool exec(const std::string& sql, std::size_t* values = nullptr) {
        PGresult* r = ::PQexec(reader, sql.c_str());
        const auto status = ::PQresultStatus(r);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (ok && values != nullptr) {
            for (int row = 0; row < ::PQntuples(r); ++row) {
                for (int column = 0; column < ::PQnfields(r); ++column) {
                    // Copied into a string so that the raw side also pays for taking each value
                    // out; the result's own memory is released below.
                    std::string value(::PQgetvalue(r, row, column), ::PQgetlength(r, row, column));
                    *values += value.size();
                }
            }
        }
        ::PQclear(r);
        return ok;
    }

    std::shared_ptr<tools::DbQueryReadonlyTool> tool;
    std::optional<tools::ToolEntry> entry;
    std::string arguments;
    PGconn* reader = nullptr;
};

void ToolQuery(benchmark::State& state) {
    auto& app = bc::bench::shared_app<QueryApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    for (auto _ : state) {
        // Parsing the arguments, the query and writing the result text all fall within this call.
        auto text = app.entry->call(app.arguments);
        if (!text) return state.SkipWithError(text.error().to_string().c_str());
        benchmark::DoNotOptimize(text->size());
    }
}
BENCHMARK(ToolQuery)->Unit(benchmark::kMillisecond);

// Report only: the reader thread's share, without the tool.
void ReaderQuery(benchmark::State& state) {
    auto& app = bc::bench::shared_app<QueryApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    for (auto _ : state) {
        auto rows = app.state().readonly_query(rows_sql, {});
        if (!rows) return state.SkipWithError(rows.error().to_string().c_str());
        benchmark::DoNotOptimize(rows->size());
    }
}
BENCHMARK(ReaderQuery)->Unit(benchmark::kMillisecond);

void RawCursor(benchmark::State& state) {
    auto& app = bc::bench::shared_app<QueryApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    // Built once outside the loop. The cursor lives only inside a transaction, so its name is free
    // again after the ROLLBACK and the next iteration can declare it anew.
    const std::string declare = std::string("DECLARE bench_cursor NO SCROLL CURSOR FOR ") + rows_sql;
    for (auto _ : state) {
        std::size_t values = 0;
        // The chain stops at the first failure, so the message reported below belongs to the
        // statement that failed. The timeout is in milliseconds, 5 seconds, and ends with the
        // transaction. Fetching 10001, one more than the statement yields, reads the cursor to its
        // end.
        const bool ok = app.exec("BEGIN READ ONLY") && app.exec("SET LOCAL statement_timeout = 5000") &&
                        app.exec(declare) && app.exec("FETCH FORWARD 10001 FROM bench_cursor", &values) &&
                        app.exec("ROLLBACK");
        if (!ok) return state.SkipWithError(::PQerrorMessage(app.reader));
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(RawCursor)->Unit(benchmark::kMillisecond);

void ToolGrowth(benchmark::State& state) {
    auto& app = bc::bench::shared_app<QueryApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    // 100 rows of one column keep the 1,100 calls short.
    const std::string small = bc::json::dump(bc::Json{{"sql", "SELECT g AS a FROM generate_series(1, 100) g"}});
    const auto round = [&](int count) {
        for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(app.entry->call(small));
    };
    for (auto _ : state) {
        // The first hundred calls let buffers and the allocator reach their working size, so that
        // the difference shows growth per query and not the warm-up.
        round(100);
        const double before = bc::bench::resident_kib();
        round(1000);
        state.counters["rss_growth_kib"] = bc::bench::resident_kib() - before;
    }
}
BENCHMARK(ToolGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
