// A trivial parameterised query through the executor against raw libpq
// (PQexecParams) on the same connection to the same private server; a plain
// read through the database thread's queue, and the sandboxed read-only
// query, each against the executor called directly; the sandbox against its
// own statements over raw libpq; and opening the database (fresh data root,
// existing one).

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "bench/app/bench_malloc.hpp"
#include "bench/app/empty_shell.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/open/open.hpp"
#include "plugins/db/worker/handle.hpp"

namespace {

namespace connection = bc::plugins::db::connection;
namespace engine = bc::plugins::db::engine;
namespace worker = bc::plugins::db::worker;
namespace db_open = bc::plugins::db::open;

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

// ---- reads through the worker's queue against the executor called directly

constexpr const char* bench_db_small_read = "SELECT 1 AS one";
// The read of the built-in CurrentUserId kind: one plain statement on the
// worker's own connection, no sandbox.
constexpr const char* bench_db_user_read =
    "SELECT last_authenticated_user_id::text AS last_authenticated_user_id "
    "FROM app_state WHERE id = 1";

// The database thread on its own connection to the bench server.
struct BenchDbWorker {
    std::optional<worker::DbWorkerHandle> handle;
    std::optional<worker::DbWorkerSender> sender;

    BenchDbWorker() {
        auto& s = bench_db_server();
        if (!s.server || !s.conn) return;
        auto table = s.conn->execute_batch(
            "CREATE TABLE IF NOT EXISTS app_state (id int4 PRIMARY KEY, "
            "last_authenticated_user_id uuid); "
            "INSERT INTO app_state VALUES (1, NULL) ON CONFLICT DO NOTHING");
        if (!table) {
            std::fprintf(stderr, "app_state: %s\n", table.error().to_string().c_str());
            return;
        }
        worker::DbWorkerOptions options;
        options.open = [conninfo = s.server->conninfo()]() {
            return connection::EmbeddedDbConnection::connect(conninfo);
        };
        auto started = worker::DbWorkerHandle::start(std::move(options));
        if (!started) {
            std::fprintf(stderr, "worker: %s\n", started.error().to_string().c_str());
            return;
        }
        handle.emplace(std::move(*started));
        sender.emplace(handle->sender());
        // The first requests open both connections; keep that out of the figures.
        auto first = worker::request_readonly_query(*sender, bench_db_small_read, {});
        auto user = worker::request_current_user_id(*sender);
        if (!first || !user) {
            std::fprintf(stderr, "worker: %s\n", (!first ? first.error() : user.error()).to_string().c_str());
            sender.reset();
        }
    }
    ~BenchDbWorker() {
        sender.reset();
        handle.reset();
    }
};

BenchDbWorker& bench_db_worker() {
    static BenchDbWorker w;
    return w;
}

template <class Read>
void bench_db_run(benchmark::State& state, Read&& read) {
    auto& s = bench_db_server();
    auto& w = bench_db_worker();
    if (!s.conn || !w.sender) {
        state.SkipWithError("no database");
        return;
    }
    for (auto _ : state) {
        auto got = read(s, w);
        if (!got) state.SkipWithError(got.error().to_string().c_str());
        benchmark::DoNotOptimize(got);
    }
}

auto bench_db_user_direct = [](BenchDbServer& s, BenchDbWorker&) {
    return s.conn->query_optional_string(bench_db_user_read);
};
auto bench_db_user_worker = [](BenchDbServer&, BenchDbWorker& w) { return worker::request_current_user_id(*w.sender); };
auto bench_db_small_direct = [](BenchDbServer& s, BenchDbWorker&) { return s.conn->query_rows(bench_db_small_read); };
// The sandbox on this thread, on a reader connection of its own: what the
// read-only query adds to a read, without the queue.
struct BenchDbSandbox {
    worker::DbReaderConnection reader;
    ~BenchDbSandbox() { reader.close(); }
};
BenchDbSandbox& bench_db_sandbox() {
    static BenchDbSandbox sandbox;
    return sandbox;
}
auto bench_db_sandboxed = [](BenchDbServer& s, std::string sql, connection::Params params) {
    worker::DbWorkerContext context{*s.conn, 0, &bench_db_sandbox().reader};
    return worker::handle_readonly_query(
        context, worker::ReadonlyQuery{.sql = std::move(sql), .params = std::move(params), .reply = {}});
};
auto bench_db_small_sandboxed = [](BenchDbServer& s, BenchDbWorker&) {
    return bench_db_sandboxed(s, bench_db_small_read, {});
};
auto bench_db_small_sandboxed_worker = [](BenchDbServer&, BenchDbWorker& w) {
    return worker::request_readonly_query(*w.sender, bench_db_small_read, {});
};
// The sandbox's six statements for the same text over raw libpq, in one
// pipeline on the reader's connection: what the server itself costs for
// them, under which the sandbox cannot go.
bc::Result<int> bench_db_sandbox_floor(BenchDbServer& s) {
    auto reader = bench_db_sandbox().reader.get([&s] { return worker::prepare_reader_login(*s.conn); });
    if (!reader) return std::unexpected(std::move(reader).error());
    PGconn* pg = (*reader)->native_handle();
    static const std::string statements[] = {
        "BEGIN READ ONLY",
        fmt::format("SET LOCAL statement_timeout = {}", worker::readonly_query_timeout.count()),
        fmt::format("DECLARE bc_readonly_query NO SCROLL CURSOR FOR {}", bench_db_small_read),
        fmt::format("FETCH FORWARD {} FROM bc_readonly_query", worker::readonly_query_row_cap + 1),
        "ROLLBACK",
        "SELECT pg_catalog.pg_advisory_unlock_all()",
    };
    if (::PQenterPipelineMode(pg) != 1) return bc::fail(std::string("pipeline mode refused"));
    bool sent = true;
    for (const auto& sql : statements) {
        sent = sent && ::PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    }
    sent = sent && ::PQpipelineSync(pg) == 1;
    int rows = -1;
    std::string failed = sent ? "" : ::PQerrorMessage(pg);
    for (std::size_t i = 0; sent && i < std::size(statements); ++i) {
        while (PGresult* r = ::PQgetResult(pg)) {
            const auto status = ::PQresultStatus(r);
            if (status == PGRES_TUPLES_OK && i == 3) rows = ::PQntuples(r);
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && failed.empty())
                failed = ::PQresultErrorMessage(r);
            ::PQclear(r);
        }
    }
    if (sent) {
        PGresult* sync = ::PQgetResult(pg);
        if (::PQresultStatus(sync) != PGRES_PIPELINE_SYNC && failed.empty()) failed = "no pipeline sync";
        ::PQclear(sync);
    }
    ::PQexitPipelineMode(pg);
    if (!failed.empty()) return bc::fail(failed);
    if (rows != 1) return bc::fail(fmt::format("the floor's cursor gave {} rows", rows));
    return rows;
}
auto bench_db_small_floor = [](BenchDbServer& s, BenchDbWorker&) { return bench_db_sandbox_floor(s); };

constexpr const char* bench_db_param_read = "SELECT $1::int4 + 1 AS two";
auto bench_db_param_direct = [](BenchDbServer& s, BenchDbWorker&) {
    return s.conn->query_rows(bench_db_param_read, {bc::Json(1)});
};
auto bench_db_param_sandboxed = [](BenchDbServer& s, BenchDbWorker&) {
    return bench_db_sandboxed(s, bench_db_param_read, {bc::Json(1)});
};

void BM_PlainReadDirect(benchmark::State& state) { bench_db_run(state, bench_db_user_direct); }
BENCHMARK(BM_PlainReadDirect);
void BM_PlainReadThroughWorker(benchmark::State& state) { bench_db_run(state, bench_db_user_worker); }
BENCHMARK(BM_PlainReadThroughWorker);
void BM_SmallReadDirect(benchmark::State& state) { bench_db_run(state, bench_db_small_direct); }
BENCHMARK(BM_SmallReadDirect);
void BM_SandboxedReadThroughWorker(benchmark::State& state) { bench_db_run(state, bench_db_small_sandboxed_worker); }
BENCHMARK(BM_SandboxedReadThroughWorker);

// Two paths in alternating batches, so drift of the machine hits both alike;
// reports the mean of each (microseconds) and their ratio.
template <class Direct, class Other>
void bench_db_ratio(benchmark::State& state, std::optional<double> target, Direct&& direct_read, Other&& other_read) {
    auto& s = bench_db_server();
    auto& w = bench_db_worker();
    if (!s.conn || !w.sender) {
        state.SkipWithError("no database");
        return;
    }
    constexpr int batch = 500;
    using clock = std::chrono::steady_clock;
    clock::duration direct{};
    clock::duration other{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) {
            auto got = direct_read(s, w);
            if (!got) state.SkipWithError(got.error().to_string().c_str());
            benchmark::DoNotOptimize(got);
        }
        auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) {
            auto got = other_read(s, w);
            if (!got) state.SkipWithError(got.error().to_string().c_str());
            benchmark::DoNotOptimize(got);
        }
        auto t2 = clock::now();
        direct += t1 - t0;
        other += t2 - t1;
        rounds += batch;
    }
    const double direct_us = std::chrono::duration<double, std::micro>(direct).count() / static_cast<double>(rounds);
    const double other_us = std::chrono::duration<double, std::micro>(other).count() / static_cast<double>(rounds);
    state.counters["direct_us"] = direct_us;
    state.counters["other_us"] = other_us;
    state.counters["ratio"] = other_us / direct_us;
    if (target) state.counters["target"] = *target;
}

// The worker's hand-off alone: the same plain statement through the queue
// (CurrentUserId) and on a connection of this thread. Target: ratio <= 1.2.
void BM_WorkerHandOffOverDirect(benchmark::State& state) {
    bench_db_ratio(state, 1.2, bench_db_user_direct, bench_db_user_worker);
}
BENCHMARK(BM_WorkerHandOffOverDirect)->Unit(benchmark::kMillisecond);

// A plain hand-off to another thread for comparison: the same direct read run
// by a bare thread that sleeps on a condition variable until it is given one,
// the caller sleeping on another for the answer (the two wake-ups any queue
// to a sleeping thread pays).
class BareHandOff {
public:
    BareHandOff() : m_thread([this] { serve(); }) {}
    ~BareHandOff() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    BareHandOff(const BareHandOff&) = delete;
    BareHandOff& operator=(const BareHandOff&) = delete;

    template <class Read>
    auto run(Read&& read) {
        std::optional<decltype(read())> answer;
        {
            std::lock_guard lock(m_mutex);
            m_job = [&] { answer.emplace(read()); };
        }
        m_wake.notify_one();
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return !m_job; });
        return std::move(*answer);
    }

private:
    void serve() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_job; });
            if (m_stop) return;
            m_job();
            m_job = nullptr;
            m_done.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::function<void()> m_job;
    bool m_stop = false;
    std::thread m_thread;
};

BareHandOff& bench_db_bare_hand_off() {
    static BareHandOff bare;
    return bare;
}

auto bench_db_user_bare_hand_off = [](BenchDbServer& s, BenchDbWorker& w) {
    return bench_db_bare_hand_off().run([&] { return bench_db_user_direct(s, w); });
};

// Beside the ratio above: a bare thread's hand-off of the same read against
// the read on this thread, and the worker against that hand-off.
void BM_BareHandOffOverDirect(benchmark::State& state) {
    bench_db_ratio(state, std::nullopt, bench_db_user_direct, bench_db_user_bare_hand_off);
}
BENCHMARK(BM_BareHandOffOverDirect)->Unit(benchmark::kMillisecond);
void BM_WorkerHandOffOverBareHandOff(benchmark::State& state) {
    bench_db_ratio(state, std::nullopt, bench_db_user_bare_hand_off, bench_db_user_worker);
}
BENCHMARK(BM_WorkerHandOffOverBareHandOff)->Unit(benchmark::kMillisecond);

// The read-only sandbox (reader login, read-only transaction, time limit,
// capped cursor, rollback and unlock) against the same text read directly,
// both on this thread. Target: ratio <= 3.
void BM_SandboxedReadOverDirect(benchmark::State& state) {
    bench_db_ratio(state, 3, bench_db_small_direct, bench_db_small_sandboxed);
}
BENCHMARK(BM_SandboxedReadOverDirect)->Unit(benchmark::kMillisecond);

// The sandbox against its own statements over raw libpq in one pipeline:
// how much of the ratio above is the server's work for six statements.
void BM_SandboxedReadOverItsFloor(benchmark::State& state) {
    bench_db_ratio(state, std::nullopt, bench_db_small_floor, bench_db_small_sandboxed);
}
BENCHMARK(BM_SandboxedReadOverItsFloor)->Unit(benchmark::kMillisecond);

// The floor against the same text read directly.
void BM_SandboxFloorOverDirect(benchmark::State& state) {
    bench_db_ratio(state, std::nullopt, bench_db_small_direct, bench_db_small_floor);
}
BENCHMARK(BM_SandboxFloorOverDirect)->Unit(benchmark::kMillisecond);

// The same with a parameter: its types are asked for first, one round trip
// more.
void BM_SandboxedParamReadOverDirect(benchmark::State& state) {
    bench_db_ratio(state, std::nullopt, bench_db_param_direct, bench_db_param_sandboxed);
}
BENCHMARK(BM_SandboxedParamReadOverDirect)->Unit(benchmark::kMillisecond);

// The queue and reply hand-off alone (no database): the floor under the
// worker's figure, a request and its reply crossing two threads.
void BM_QueueHandOffOnly(benchmark::State& state) {
    struct Ask {
        bc::runtime::OneShotSender<int> reply;
    };
    auto [sender, receiver] = bc::runtime::channel<Ask>(worker::worker_queue_capacity);
    std::thread answering([receiver = std::move(receiver)]() mutable {
        while (auto next = receiver.recv()) (void)std::move(next->reply).send(1);  // the asker waits or is gone
    });
    for (auto _ : state) {
        auto [reply, wait] = bc::runtime::oneshot<int>();
        (void)sender.try_send(Ask{std::move(reply)});  // a refusal shows as the wait's failure
        auto got = wait.wait_for(std::chrono::seconds(120));
        benchmark::DoNotOptimize(got);
    }
    { auto gone = std::move(sender); }
    answering.join();
}
BENCHMARK(BM_QueueHandOffOnly);

// ---- opening the database

std::filesystem::path bench_db_temp_folder() {
    std::string pattern = "/tmp/bc-bench-open-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    ::chmod(pattern.c_str(), 0711);
    return pattern;
}

db_open::DbOpenOptions bench_db_open_options(const std::filesystem::path& folder) {
    db_open::DbOpenOptions options(folder / "data-root" / "db", *bc::bench::empty_shell());
    options.engine.module_dir = BC_BENCH_VECTOR_MODULE_DIR;
    return options;
}

// initdb, the extensions, every migration, the listener.
void BM_OpenFreshDataRoot(benchmark::State& state) {
    if (bc::bench::empty_shell() == nullptr) {
        state.SkipWithError("no shell");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const auto folder = bench_db_temp_folder();
        const auto options = bench_db_open_options(folder);
        state.ResumeTiming();
        {
            auto opened = db_open::open_embedded_db(options);
            state.PauseTiming();
            if (!opened) state.SkipWithError(opened.error().to_string().c_str());
        }  // the server stops here, outside the figure
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenFreshDataRoot)->Unit(benchmark::kMillisecond)->Iterations(3);

// Starting an existing cluster whose schema is current.
void BM_ReopenExistingDataRoot(benchmark::State& state) {
    if (bc::bench::empty_shell() == nullptr) {
        state.SkipWithError("no shell");
        return;
    }
    const auto folder = bench_db_temp_folder();
    const auto options = bench_db_open_options(folder);
    {
        auto first = db_open::open_embedded_db(options);
        if (!first) {
            state.SkipWithError(first.error().to_string().c_str());
            return;
        }
    }
    for (auto _ : state) {
        {
            auto opened = db_open::open_embedded_db(options);
            state.PauseTiming();
            if (!opened) state.SkipWithError(opened.error().to_string().c_str());
        }
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_ReopenExistingDataRoot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("malloc", bc::bench::malloc_library());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
