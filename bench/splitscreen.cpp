// Split-screen pairs as the front end sends them (in-process invoke, the
// dispatcher, DbState, the database thread's mutation frame with its live
// batch and pool events): "splitscreen.createAndActivateSplit" of two apps
// followed by "splitscreen.destroyRelation" of that split, which leaves the
// context's view as it found it. Against them, the writes they make over raw
// libpq on the same private server, each operation in its own transaction:
// the split's INSERT, the runtime's upsert and the two activation stamps;
// then the runtime's upsert back to nothing shown and the split's DELETE.
// And a long run of pairs with the process's resident memory before and
// after.
//
// The two sides run in alternating batches, so drift of the machine hits
// both alike. The context and its two apps are seeded over the raw
// connection, outside the measured time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

namespace shell = bc::platform::shell;
using bc::Json;
using bc::bench::RawStatement;
using bench_split_clock = std::chrono::steady_clock;

// The statements the handlers send, with the same parameters.
constexpr const char* bench_split_insert_sql = R"(INSERT INTO canvas_split (
           id, context_id, position_x, position_y, scale, left_app_id, right_app_id, group_id
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::uuid, $7::uuid, $8::uuid))";

constexpr const char* bench_split_upsert_runtime_sql =
    R"(INSERT INTO context_runtime (id, active_split_id, active_solo_app_id, active_solo_side)
         VALUES ($1::uuid, $2::uuid, $3::uuid, $4)
         ON CONFLICT (id) DO UPDATE SET
           active_split_id = excluded.active_split_id,
           active_solo_app_id = excluded.active_solo_app_id,
           active_solo_side = excluded.active_solo_side)";

constexpr const char* bench_split_activate_app_sql = R"(UPDATE canvas_app
         SET last_activated_at = GREATEST(last_activated_at, now())
         WHERE id = $1::uuid AND deleted = false)";

constexpr const char* bench_split_delete_sql = "DELETE FROM canvas_split WHERE id = ANY($1::uuid[])";

// The application with a front-end sink that counts the events it is sent.
// Removed at exit.
struct BenchSplitApp : bc::bench::BenchApp {
    BenchSplitApp() : BenchApp("splitscreen", [this](const shell::AppHandle& app) { count_frontend_events(app); }) {}
};

// One context with two apps on its canvas, neither in a group nor in a split.
struct BenchSplitScene {
    BenchSplitApp& app;
    std::string context;
    std::string left;
    std::string right;

    std::string seed() {
        context = app.new_context();
        if (context.front() == '!') return context;
        left = bc::uuid::new_v4();
        right = bc::uuid::new_v4();
        return app.raw_exec(
            {"INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) "
             "VALUES ($1::uuid, $3::uuid, 'Left', 0.1, 0.2, 'https://left.bench.test/'), "
             "($2::uuid, $3::uuid, 'Right', 0.4, 0.2, 'https://right.bench.test/')",
             {left, right, context}});
    }

    std::string create_through_app(const std::string& split) const {
        return app.mutation("splitscreen.createAndActivateSplit",
                            Json{{"contextId", context},
                                 {"splitId", split},
                                 {"sourceAppId", left},
                                 {"leftAppId", left},
                                 {"rightAppId", right},
                                 {"placement", Json{{"x", 0.25}, {"y", 0.5}, {"scale", 1.0}}}});
    }

    std::string destroy_through_app(const std::string& split) const {
        return app.mutation("splitscreen.destroyRelation", Json{{"contextId", context}, {"splitId", split}});
    }

    // The source app is in no group, so the split is in none either.
    std::string create_raw(const std::string& split) {
        return app.raw_transaction(
            {{bench_split_insert_sql, {split, context, "0.25", "0.5", "1", left, right, std::nullopt}},
             {bench_split_upsert_runtime_sql, {context, split, std::nullopt, std::nullopt}},
             {bench_split_activate_app_sql, {left}},
             {bench_split_activate_app_sql, {right}}});
    }

    std::string destroy_raw(const std::string& split) {
        return app.raw_transaction(
            {{bench_split_upsert_runtime_sql, {context, std::nullopt, std::nullopt, std::nullopt}},
             {bench_split_delete_sql, {"{" + split + "}"}}});
    }

    // Whether the split is live and shown (`shown`), or gone with nothing shown.
    std::string check(const std::string& split, bool shown, const char* side) {
        const std::string found =
            app.raw_value({"SELECT format('%s %s', "
                           "(SELECT count(*) FROM canvas_split WHERE id = $2::uuid AND deleted = false), "
                           "(SELECT count(*) FROM context_runtime WHERE id = $1::uuid AND active_split_id = $2::uuid))",
                           {context, split}});
        const std::string expected = shown ? "1 1" : "0 0";
        if (found == expected) return {};
        return fmt::format("{} left '{}', expected '{}'", side, found, expected);
    }

    // One pair of each side, each half checked.
    std::string check_pairs() {
        const std::string through = bc::uuid::new_v4();
        std::string failed = create_through_app(through);
        if (failed.empty()) failed = check(through, true, "the app's create");
        if (failed.empty()) failed = destroy_through_app(through);
        if (failed.empty()) failed = check(through, false, "the app's destroy");
        const std::string direct = bc::uuid::new_v4();
        if (failed.empty()) failed = create_raw(direct);
        if (failed.empty()) failed = check(direct, true, "the raw create");
        if (failed.empty()) failed = destroy_raw(direct);
        if (failed.empty()) failed = check(direct, false, "the raw destroy");
        return failed;
    }
};

std::optional<BenchSplitScene> bench_split_scene(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchSplitApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return std::nullopt;
    }
    BenchSplitScene scene{a, {}, {}, {}};
    std::string failed = scene.seed();
    if (failed.empty()) failed = scene.check_pairs();
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return std::nullopt;
    }
    return scene;
}

// The time of each half of a side's pairs.
struct BenchSplitTimes {
    bench_split_clock::duration create{};
    bench_split_clock::duration destroy{};

    bench_split_clock::duration pair() const { return create + destroy; }
};

// Mean of a pair on each path in microseconds (and of its halves), app / raw
// (target at most 4) and pairs per second through the app.
void BM_SplitscreenCreateDestroyPairOverRaw(benchmark::State& state) {
    auto scene = bench_split_scene(state);
    if (!scene) return;
    constexpr int batch = 100;
    BenchSplitTimes through;
    BenchSplitTimes direct;
    std::int64_t rounds = 0;
    // One batch of pairs on one side; false when a step failed.
    auto timed = [&](BenchSplitTimes& times, bool raw) {
        for (int i = 0; i < batch; ++i) {
            const std::string split = bc::uuid::new_v4();
            const auto t0 = bench_split_clock::now();
            std::string failed = raw ? scene->create_raw(split) : scene->create_through_app(split);
            const auto t1 = bench_split_clock::now();
            if (failed.empty()) failed = raw ? scene->destroy_raw(split) : scene->destroy_through_app(split);
            const auto t2 = bench_split_clock::now();
            times.create += t1 - t0;
            times.destroy += t2 - t1;
            if (!failed.empty()) {
                state.SkipWithError(failed.c_str());
                return false;
            }
        }
        return true;
    };
    for (auto _ : state) {
        if (!timed(through, false) || !timed(direct, true)) break;
        rounds += batch;
    }
    if (rounds == 0) return;
    const double through_us = bc::bench::mean_us(through.pair(), rounds);
    const double direct_us = bc::bench::mean_us(direct.pair(), rounds);
    state.counters["mutation_pair_us"] = through_us;
    state.counters["raw_pair_us"] = direct_us;
    state.counters["ratio"] = through_us / direct_us;
    state.counters["pairs_per_s"] = 1e6 / through_us;
    state.counters["create_ratio"] =
        bc::bench::mean_us(through.create, rounds) / bc::bench::mean_us(direct.create, rounds);
    state.counters["destroy_ratio"] =
        bc::bench::mean_us(through.destroy, rounds) / bc::bench::mean_us(direct.destroy, rounds);
    state.counters["pairs"] = static_cast<double>(rounds);
}
BENCHMARK(BM_SplitscreenCreateDestroyPairOverRaw)->UseRealTime()->MinTime(2.0);

// 1,000 pairs in a row through the app: resident memory must not grow
// materially.
void BM_ThousandSplitscreenPairsMemory(benchmark::State& state) {
    auto scene = bench_split_scene(state);
    if (!scene) return;
    bc::bench::resident_memory_run(state, scene->app, 50, 1'000, "pair", [&] {
        const std::string split = bc::uuid::new_v4();
        std::string failed = scene->create_through_app(split);
        if (failed.empty()) failed = scene->destroy_through_app(split);
        return failed;
    });
}
BENCHMARK(BM_ThousandSplitscreenPairsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchSplitApp>(argc, argv); }
