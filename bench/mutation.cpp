// One "canvasNote.update" as the front end sends it (in-process invoke, the
// dispatcher, DbState, the database thread's mutation frame with its live
// batch and pool event) against the same UPDATE in its own transaction over
// raw libpq on the same private server; and a long run of mutations with the
// process's resident memory before and after.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "bench/app/bench_app.hpp"
#include "bindings/events.hpp"
#include "plugins/db/types/mutation/envelope.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = bc::platform::shell;
namespace db = bc::plugins::db;
using bc::Json;

constexpr const char* bench_mutation_context = "11111111-1111-4111-8111-111111111111";
constexpr const char* bench_mutation_note = "77777777-7777-4777-8777-777777777777";
constexpr const char* bench_mutation_raw_sql =
    "UPDATE canvas_note SET content = $1 WHERE id = $2::uuid AND deleted = false";

// The application with one context holding one note. Removed at exit.
struct BenchMutationApp : bc::bench::BenchApp {
    std::atomic<std::uint64_t> events{0};

    BenchMutationApp()
        : BenchApp("mutation", [this](const shell::AppHandle& app) {
              auto registry = bc::bindings::build_event_registry();
              if (!registry) {
                  error = registry.error().to_string();
                  return;
              }
              for (const auto& entry : registry->entries()) {
                  (void)app.event_registry().insert(entry.type_name, entry.event_name);  // the table has no repeats
              }
              shell::FrontendSink sink;
              // Counted so the events are produced and delivered, not dropped early.
              sink.event = [this](const shell::Webview&, std::string_view, const Json&) -> bc::Result<void> {
                  events.fetch_add(1, std::memory_order_relaxed);
                  return {};
              };
              app.set_frontend_sink(std::move(sink));
          }) {
        if (!ready()) return;
        const std::string seed = fmt::format(
            "INSERT INTO context (id, title, color, cef_profile_id) "
            "SELECT '{0}', 'Bench', '#112233', id FROM cef_profile WHERE user_id IS NULL;"
            "INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES ('{1}', '{0}', 0, 0, '')",
            bench_mutation_context, bench_mutation_note);
        if (!raw_ok(::PQexec(raw, seed.c_str()))) error = "failed to seed the benchmark's context and note";
    }

    // The front end's write: an error text, or empty.
    std::string mutation(std::int64_t n) {
        Json input{{"input", Json{{"name", "canvasNote.update"},
                                  {"args", Json{{"id", bench_mutation_note}, {"content", fmt::format("note {}", n)}}}}}};
        auto outcome = invoke("db_execute_mutation", std::move(input));
        if (outcome.kind != shell::InvokeOutcome::Kind::Resolved) return bc::json::dump(outcome.value);
        return {};
    }

    // The same mutation handed to DbState directly, without the invoke.
    std::string direct_mutation(std::int64_t n) {
        db::types::mutation::CanvasNoteUpdateArgs args;
        args.id = bench_mutation_note;
        args.content = fmt::format("note {}", n);
        auto done = handle().state<db::state::DbState>().execute_mutation(
            db::types::mutation::ExecuteMutationInput(db::types::mutation::CanvasNoteUpdate{std::move(args)}));
        return done ? std::string() : done.error().to_string();
    }

    // The same UPDATE in a transaction of its own.
    std::string raw_update(std::int64_t n) {
        const std::string content = fmt::format("note {}", n);
        const char* values[] = {content.c_str(), bench_mutation_note};
        if (!raw_ok(::PQexecParams(raw, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) ||
            !raw_ok(::PQexecParams(raw, bench_mutation_raw_sql, 2, nullptr, values, nullptr, nullptr, 0)) ||
            !raw_ok(::PQexecParams(raw, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0))) {
            return error;
        }
        return {};
    }
};

// Runs `step(app, n)` once per iteration; a non-empty text is a failure.
template <class Step>
void bench_mutation_loop(benchmark::State& state, const char* rate_name, Step step) {
    auto& a = bc::bench::shared_app<BenchMutationApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        if (auto failed = step(a, n++); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    state.counters[rate_name] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_MutationThroughDispatcher(benchmark::State& state) {
    bench_mutation_loop(state, "mutations_per_s", [](auto& a, std::int64_t n) { return a.mutation(n); });
}
BENCHMARK(BM_MutationThroughDispatcher)->UseRealTime();

void BM_MutationThroughDbState(benchmark::State& state) {
    bench_mutation_loop(state, "mutations_per_s", [](auto& a, std::int64_t n) { return a.direct_mutation(n); });
}
BENCHMARK(BM_MutationThroughDbState)->UseRealTime();

void BM_RawLibpqUpdate(benchmark::State& state) {
    bench_mutation_loop(state, "updates_per_s", [](auto& a, std::int64_t n) { return a.raw_update(n); });
}
BENCHMARK(BM_RawLibpqUpdate)->UseRealTime();

// Both paths in alternating batches, so drift of the machine hits both alike;
// the mean of each in microseconds (and of DbState called directly, to tell
// the invoke's share from the frame's), mutation / raw (target at most 3) and
// mutations per second.
void BM_MutationOverRaw(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchMutationApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    constexpr int batch = 200;
    using clock = std::chrono::steady_clock;
    clock::duration through{};
    clock::duration state_only{};
    clock::duration direct{};
    std::int64_t rounds = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) {
            if (auto failed = a.mutation(n++); !failed.empty()) state.SkipWithError(failed.c_str());
        }
        auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) {
            if (auto failed = a.raw_update(n++); !failed.empty()) state.SkipWithError(failed.c_str());
        }
        auto t2 = clock::now();
        for (int i = 0; i < batch; ++i) {
            if (auto failed = a.direct_mutation(n++); !failed.empty()) state.SkipWithError(failed.c_str());
        }
        auto t3 = clock::now();
        through += t1 - t0;
        direct += t2 - t1;
        state_only += t3 - t2;
        rounds += batch;
    }
    if (rounds == 0) return;
    const double through_us = std::chrono::duration<double, std::micro>(through).count() / static_cast<double>(rounds);
    const double direct_us = std::chrono::duration<double, std::micro>(direct).count() / static_cast<double>(rounds);
    state.counters["mutation_us"] = through_us;
    state.counters["db_state_us"] =
        std::chrono::duration<double, std::micro>(state_only).count() / static_cast<double>(rounds);
    state.counters["raw_us"] = direct_us;
    state.counters["ratio"] = through_us / direct_us;
    state.counters["mutations_per_s"] = 1e6 / through_us;
}
BENCHMARK(BM_MutationOverRaw)->UseRealTime()->MinTime(2.0);

// 10,000 mutations in a row: resident memory must not grow materially.
void BM_TenThousandMutationsMemory(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchMutationApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    constexpr int count = 10'000;
    // A warm-up so one-time allocations are in the first figure.
    for (int i = 0; i < 200; ++i) (void)a.mutation(-i);  // the measured runs check their results
    double before = 0;
    double after = 0;
    const std::uint64_t events_before = a.events.load();
    for (auto _ : state) {
        before = bc::bench::resident_kib();
        for (int i = 0; i < count; ++i) {
            if (auto failed = a.mutation(i); !failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
        }
        after = bc::bench::resident_kib();
    }
    state.counters["rss_before_kib"] = before;
    state.counters["rss_after_kib"] = after;
    state.counters["rss_growth_kib"] = after - before;
    state.counters["rss_growth_bytes_per_mutation"] = (after - before) * 1024.0 / count;
    state.counters["events"] = static_cast<double>(a.events.load() - events_before);
    state.counters["mutations_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TenThousandMutationsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    bc::bench::app_slot<BenchMutationApp>().reset();
    benchmark::Shutdown();
    return 0;
}
