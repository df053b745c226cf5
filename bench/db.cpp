// A trivial parameterised query through the executor against raw libpq
// (PQexecParams) on the same connection to the same private server.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"

namespace {

namespace connection = bc::plugins::db::connection;
namespace engine = bc::plugins::db::engine;

// One server for the whole run, in a temporary folder removed at exit.
struct BenchDbServer {
    std::filesystem::path folder;
    std::unique_ptr<engine::Engine> server;
    std::optional<connection::EmbeddedDbConnection> conn;

    BenchDbServer() {
        std::string pattern = "/tmp/bc-bench-db-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        ::chmod(folder.c_str(), 0711);
        engine::EngineOptions options;
        options.data_root = folder / "data-root";
        auto opened = engine::Engine::open(std::move(options));
        if (!opened) {
            std::fprintf(stderr, "engine: %s\n", opened.error().to_string().c_str());
            return;
        }
        server = std::move(*opened);
        auto c = connection::EmbeddedDbConnection::connect(server->conninfo());
        if (!c) {
            std::fprintf(stderr, "connect: %s\n", c.error().to_string().c_str());
            return;
        }
        conn.emplace(std::move(*c));
    }
    ~BenchDbServer() {
        conn.reset();
        server.reset();
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

BenchDbServer& bench_db_server() {
    static BenchDbServer s;
    return s;
}

constexpr const char* bench_db_sql = "SELECT $1::int4 + 1";

void BM_RawPQexecParams(benchmark::State& state) {
    auto& s = bench_db_server();
    if (!s.conn) {
        state.SkipWithError("no database");
        return;
    }
    PGconn* pg = s.conn->native_handle();
    int n = 0;
    for (auto _ : state) {
        std::string value = std::to_string(n++ & 0xffff);
        const char* values[] = {value.c_str()};
        PGresult* r = ::PQexecParams(pg, bench_db_sql, 1, nullptr, values, nullptr, nullptr, 0);
        if (::PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError(::PQerrorMessage(pg));
        int v = std::atoi(::PQgetvalue(r, 0, 0));
        benchmark::DoNotOptimize(v);
        ::PQclear(r);
    }
}
BENCHMARK(BM_RawPQexecParams);

void BM_Executor(benchmark::State& state) {
    auto& s = bench_db_server();
    if (!s.conn) {
        state.SkipWithError("no database");
        return;
    }
    connection::DbExecutor& ex = *s.conn;
    int n = 0;
    for (auto _ : state) {
        auto rows = ex.query_rows(bench_db_sql, {bc::Json(n++ & 0xffff)});
        if (!rows) state.SkipWithError(rows.error().to_string().c_str());
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_Executor);

}  // namespace
