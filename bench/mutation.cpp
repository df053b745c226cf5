// One "canvasNote.update" as the front end sends it (in-process invoke, the
// dispatcher, DbState, the database thread's mutation frame with its live
// batch, pool event and embedding detection: the note is read again and its
// new text's hash looked up in the cache) against the same UPDATE in its own transaction over
// raw libpq on the same private server; and a long run of mutations with the
// process's resident memory before and after.

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "plugins/db/types/mutation/envelope.hpp"
#include "util/json.hpp"

namespace {

namespace db = bc::plugins::db;
using bc::Json;

constexpr const char* bench_mutation_context = "11111111-1111-4111-8111-111111111111";
constexpr const char* bench_mutation_note = "77777777-7777-4777-8777-777777777777";
constexpr const char* bench_mutation_raw_sql =
    "UPDATE canvas_note SET content = $1 WHERE id = $2::uuid AND deleted = false";

// The application with one context holding one note. Removed at exit.
struct BenchMutationApp : bc::bench::BenchApp {
    BenchMutationApp()
        : BenchApp("mutation", [this](const bc::platform::shell::AppHandle& app) { count_frontend_events(app); }) {
        if (!ready()) return;
        const std::string seed = fmt::format(
            "INSERT INTO context (id, title, color, cef_profile_id) "
            "SELECT '{0}', 'Bench', '#112233', id FROM cef_profile WHERE user_id IS NULL;"
            "INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES ('{1}', '{0}', 0, 0, '')",
            bench_mutation_context, bench_mutation_note);
        if (!raw_ok(::PQexec(raw, seed.c_str()))) error = "failed to seed the benchmark's context and note";
    }

    // The front end's write: an error text, or empty.
    std::string mutation(std::int64_t n) const {
        return BenchApp::mutation("canvasNote.update",
                                  Json{{"id", bench_mutation_note}, {"content", fmt::format("note {}", n)}});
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
        return raw_transaction({{bench_mutation_raw_sql, {fmt::format("note {}", n), bench_mutation_note}}});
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
// the mean of each in microseconds (and of DbState called directly, timed
// apart, to tell the invoke's share from the frame's), mutation / raw (target
// at most 3) and mutations per second.
void BM_MutationOverRaw(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchMutationApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    std::int64_t n = 0;
    const auto times = bc::bench::alternate_over_raw(
        state, 200, [&] { return a.mutation(n++); }, [&] { return a.raw_update(n++); });
    if (times.rounds == 0) return;
    bc::bench::report_over_raw(state, times.through, times.direct, times.rounds, "mutations_per_s");
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < times.rounds; ++i) {
        if (auto failed = a.direct_mutation(n++); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    state.counters["db_state_us"] = bc::bench::mean_us(std::chrono::steady_clock::now() - t0, times.rounds);
}
BENCHMARK(BM_MutationOverRaw)->UseRealTime()->MinTime(2.0);

// 10,000 mutations in a row: resident memory must not grow materially.
void BM_TenThousandMutationsMemory(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchMutationApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    std::int64_t n = 0;
    bc::bench::resident_memory_run(state, a, 200, 10'000, "mutation", [&] { return a.mutation(n++); });
}
BENCHMARK(BM_TenThousandMutationsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchMutationApp>(argc, argv); }
