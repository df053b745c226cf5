// Canvas mutations as the front end sends them (in-process invoke, the
// dispatcher, DbState, the database thread's mutation frame with its live
// batch and pool events) against raw SQL over libpq on the same private
// server that leaves the same rows in one transaction:
// - "canvasApp.create" against the same INSERT;
// - "canvasNote.remove" of one note of a chain of N touching notes, at the
//   chain's end (the rest keeps the group, one member changes) and in its
//   middle (the smaller half moves to a new group), against the leaving
//   note's group set to NULL and its delete (and, for the middle, the new
//   group's insert and one UPDATE of its half over an array);
// - "canvasGroup.dissolve" of a group of N against the raw DELETE of the
//   group (the schema's triggers release the members on both sides), and
//   the same DELETE with the live pools' change capture on;
// and long runs of creates and of removals with the process's resident
// memory before and after.
//
// Each pair runs in alternating batches, so drift of the machine hits both
// alike. Every removal and dissolve starts from a freshly seeded group; the
// seed is outside the measured time.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "plugins/db/live/live_events.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace live = bc::plugins::db::live;
using bc::Json;

using bc::bench::RawStatement;

// The statement of the app create, as the handler sends it.
constexpr const char* bench_canvas_create_app_sql = R"(INSERT INTO canvas_app (
           id, context_id, name, icon, visible_on_canvas, is_attached,
           position_x, position_y, scale, url, scroll_x, scroll_y, file_source, file_path,
           last_activated_at, app_type
         ) VALUES (
           $1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,
           COALESCE($15::timestamptz, now()), $16::canvas_app_type
         ))";

constexpr const char* bench_canvas_group_color = "#48C2FF";

// Notes are 240 px wide at the 1440 px reference; 245 px apart leaves a 5 px
// gap, which touches, while every second note is 250 px away.
constexpr double bench_canvas_note_step_x = 245.0 / 1440.0;

std::string bench_canvas_uuid_array(const std::vector<std::string>& ids) {
    std::string out = "{";
    for (const auto& id : ids) {
        if (out.size() > 1) out += ',';
        out += id;
    }
    return out + "}";
}

// The application with a front-end sink that counts the events it is sent,
// and one context of its own per seeded scene. Removed at exit.
struct BenchCanvasApp : bc::bench::BenchApp {
    std::uint32_t scenes = 0;

    BenchCanvasApp() : BenchApp("canvas", [this](const shell::AppHandle& app) { count_frontend_events(app); }) {}

    // Ids in the order of the chain, so that the planner's key order is the
    // chain's: scene in the first group, index in the last.
    std::string scene_id(std::uint32_t scene, std::size_t index) const {
        return fmt::format("{:08x}-0000-4000-8000-{:012x}", scene, index);
    }
};

// ---- canvasApp.create ----

struct BenchCanvasCreate {
    BenchCanvasApp& app;
    std::string context;

    Json args(const std::string& id) const {
        return Json{{"id", id},          {"contextId", context}, {"name", "Bench"}, {"url", "https://bench.test/"},
                    {"positionX", 0.25}, {"positionY", 0.5}};
    }

    std::string through_app() const { return app.mutation("canvasApp.create", args(bc::uuid::new_v4())); }

    // The handler's parameters for the same arguments.
    std::string raw() const {
        return app.raw_transaction(
            {{bench_canvas_create_app_sql,
              {bc::uuid::new_v4(), context, "Bench", std::nullopt, "true", "false", "0.25", "0.5", "1",
               "https://bench.test/", "0", "0", std::nullopt, std::nullopt, std::nullopt, "webview"}}});
    }
};

std::optional<BenchCanvasCreate> bench_canvas_create(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchCanvasApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return std::nullopt;
    }
    static std::string context;
    if (context.empty()) context = a.new_context();
    if (context.front() == '!') {
        state.SkipWithError(context.c_str());
        return std::nullopt;
    }
    return BenchCanvasCreate{a, context};
}

// Mean of each path in microseconds, app / raw (target at most 3) and
// mutations per second.
void BM_CanvasAppCreateOverRaw(benchmark::State& state) {
    auto create = bench_canvas_create(state);
    if (!create) return;
    const auto times = bc::bench::alternate_over_raw(
        state, 200, [&] { return create->through_app(); }, [&] { return create->raw(); });
    if (times.rounds == 0) return;
    bc::bench::report_over_raw(state, times.through, times.direct, times.rounds, "mutations_per_s");
}
BENCHMARK(BM_CanvasAppCreateOverRaw)->UseRealTime()->MinTime(2.0);

// 10,000 creates in a row: resident memory must not grow materially.
void BM_TenThousandCanvasAppCreatesMemory(benchmark::State& state) {
    auto create = bench_canvas_create(state);
    if (!create) return;
    bc::bench::resident_memory_run(state, create->app, 200, 10'000, "mutation", [&] { return create->through_app(); });
}
BENCHMARK(BM_TenThousandCanvasAppCreatesMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a chain of N touching notes in one group ----

enum class BenchCanvasLayout { End, Middle };

struct BenchCanvasChain {
    BenchCanvasApp& app;
    BenchCanvasLayout layout;
    std::string context;
    std::string group;
    std::vector<std::string> notes;
    std::size_t leaving = 0;
    // The notes that move to a new group (middle only): the smaller half,
    // after the leaving note.
    std::vector<std::string> moved;
    std::string moved_array;
    std::string new_color;

    std::string leaving_x() const { return fmt::format("{}", static_cast<double>(leaving) * bench_canvas_note_step_x); }

    // Back to N notes in the one group: the groups the last removal made go
    // (their members fall back to no group), every note returns to the
    // group, the leaving note comes back.
    std::string reseed() {
        if (auto failed = app.raw_exec(
                {"DELETE FROM canvas_group WHERE context_id = $1::uuid AND id <> $2::uuid", {context, group}});
            !failed.empty()) {
            return failed;
        }
        if (auto failed = app.raw_exec({"UPDATE canvas_note SET group_id = $2::uuid "
                                        "WHERE context_id = $1::uuid AND group_id IS DISTINCT FROM $2::uuid",
                                        {context, group}});
            !failed.empty()) {
            return failed;
        }
        return app.raw_exec(
            {"INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id) "
             "VALUES ($1::uuid, $2::uuid, $3, 0, $4::uuid) ON CONFLICT (id) DO NOTHING",
             {notes[leaving], context, leaving_x(), group}});
    }

    std::string through_app() const { return app.mutation("canvasNote.remove", Json{{"id", notes[leaving]}}); }

    std::string raw() {
        std::vector<RawStatement> statements;
        if (layout == BenchCanvasLayout::Middle) {
            const std::string made = bc::uuid::new_v4();
            statements.push_back({"INSERT INTO canvas_group (id, context_id, color) VALUES ($1::uuid, $2::uuid, $3)",
                                  {made, context, new_color}});
            statements.push_back(
                {"UPDATE canvas_note SET group_id = $1::uuid WHERE id = ANY($2::uuid[])", {made, moved_array}});
        }
        statements.push_back({"UPDATE canvas_note SET group_id = NULL WHERE id = $1::uuid", {notes[leaving]}});
        statements.push_back({"DELETE FROM canvas_note WHERE id = $1::uuid", {notes[leaving]}});
        return app.raw_transaction(statements);
    }

    // Whether the rows are those a removal leaves: the leaving note gone,
    // the kept notes in the group, the moved ones in one new live group.
    std::string check(const char* side) {
        const std::size_t kept = notes.size() - 1 - moved.size();
        const std::string found =
            app.raw_value({"SELECT format('%s %s %s %s', "
                           "(SELECT count(*) FROM canvas_note WHERE id = $3::uuid), "
                           "(SELECT count(*) FROM canvas_note WHERE context_id = $1::uuid AND group_id = $2::uuid), "
                           "(SELECT count(DISTINCT n.group_id) FILTER (WHERE n.id = ANY($4::uuid[])) "
                           "   FROM canvas_note n JOIN canvas_group g ON g.id = n.group_id AND g.deleted = false "
                           "   WHERE n.context_id = $1::uuid AND n.group_id <> $2::uuid), "
                           "(SELECT count(*) FROM canvas_note WHERE context_id = $1::uuid AND group_id <> $2::uuid))",
                           {context, group, notes[leaving], moved_array}});
        const std::string expected = fmt::format("0 {} {} {}", kept, moved.empty() ? 0 : 1, moved.size());
        if (found == expected) return {};
        return fmt::format("{} left '{}', expected '{}'", side, found, expected);
    }
};

// A chain of n notes in a context of its own, or an error text.
std::string bench_canvas_seed_chain(BenchCanvasChain& chain, std::size_t n) {
    auto& a = chain.app;
    chain.context = a.new_context();
    if (chain.context.front() == '!') return chain.context;
    const std::uint32_t scene = ++a.scenes;
    chain.group = a.scene_id(scene, 0xffffffffffff);
    for (std::size_t i = 0; i < n; ++i) chain.notes.push_back(a.scene_id(scene, i));
    chain.leaving = chain.layout == BenchCanvasLayout::End ? n - 1 : n / 2;
    if (chain.layout == BenchCanvasLayout::Middle) {
        // The larger side keeps the group: with n even, the one before.
        const bool before_moves = chain.leaving < n - 1 - chain.leaving;
        for (std::size_t i = 0; i < n; ++i) {
            if (i != chain.leaving && (i < chain.leaving) == before_moves) chain.moved.push_back(chain.notes[i]);
        }
    }
    chain.moved_array = bench_canvas_uuid_array(chain.moved);
    if (auto failed = a.raw_exec({"INSERT INTO canvas_group (id, context_id, color) VALUES ($1::uuid, $2::uuid, $3)",
                                  {chain.group, chain.context, bench_canvas_group_color}});
        !failed.empty()) {
        return failed;
    }
    return a.raw_exec(
        {"INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id) "
         "SELECT t.id, $1::uuid, (t.ord - 1) * $4::float8, 0, $2::uuid "
         "FROM unnest($3::uuid[]) WITH ORDINALITY AS t (id, ord)",
         {chain.context, chain.group, bench_canvas_uuid_array(chain.notes),
          fmt::format("{}", bench_canvas_note_step_x)}});
}

// One removal through the app and one raw, each checked; the raw side takes
// the colour the app gave the new group.
std::string bench_canvas_check_chain(BenchCanvasChain& chain) {
    auto& a = chain.app;
    if (auto failed = chain.through_app(); !failed.empty()) return failed;
    if (auto failed = chain.check("the app"); !failed.empty()) return failed;
    if (chain.layout == BenchCanvasLayout::Middle) {
        chain.new_color = a.raw_value({"SELECT color FROM canvas_group WHERE context_id = $1::uuid AND id <> $2::uuid",
                                       {chain.context, chain.group}});
        if (chain.new_color.front() == '!') return chain.new_color;
    }
    if (auto failed = chain.reseed(); !failed.empty()) return failed;
    if (auto failed = chain.raw(); !failed.empty()) return failed;
    if (auto failed = chain.check("raw SQL"); !failed.empty()) return failed;
    return chain.reseed();
}

// The app's mean per layout and N, for the growth from 100 to 1,000.
std::map<std::pair<BenchCanvasLayout, std::int64_t>, std::pair<double, double>>& bench_canvas_removal_means() {
    static std::map<std::pair<BenchCanvasLayout, std::int64_t>, std::pair<double, double>> means;
    return means;
}

// Batches per N: each removal costs about N row reads, so fewer at larger N.
int bench_canvas_batch(std::int64_t n) { return n <= 10 ? 50 : n <= 100 ? 10 : 2; }

// Mean of each path in microseconds and app / raw; at N = 1,000, the growth
// of both from N = 100 when that ran first (target at most 12 for the app).
void bench_canvas_removal(benchmark::State& state, BenchCanvasLayout layout) {
    auto& a = bc::bench::shared_app<BenchCanvasApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    const std::int64_t n = state.range(0);
    BenchCanvasChain chain{a, layout, {}, {}, {}, 0, {}, {}, {}};
    if (auto failed = bench_canvas_seed_chain(chain, static_cast<std::size_t>(n)); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    if (auto failed = bench_canvas_check_chain(chain); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    const auto times = bc::bench::alternate_over_raw(
        state, bench_canvas_batch(n), [&] { return chain.reseed(); }, [&] { return chain.through_app(); },
        [&] { return chain.raw(); });
    const std::int64_t rounds = times.rounds;
    if (rounds == 0) return;
    const double through_us = bc::bench::mean_us(times.through, rounds);
    const double direct_us = bc::bench::mean_us(times.direct, rounds);
    state.counters["members"] = static_cast<double>(n);
    bc::bench::report_over_raw(state, times.through, times.direct, rounds, "");
    state.counters["removals"] = static_cast<double>(rounds);
    auto& means = bench_canvas_removal_means();
    means[{layout, n}] = {through_us, direct_us};
    if (n == 1000) {
        if (auto at_100 = means.find({layout, 100}); at_100 != means.end()) {
            state.counters["growth_from_100"] = through_us / at_100->second.first;
            state.counters["raw_growth_from_100"] = direct_us / at_100->second.second;
        }
    }
}

void BM_CanvasNoteRemoveChainEndOverRaw(benchmark::State& state) {
    bench_canvas_removal(state, BenchCanvasLayout::End);
}
void BM_CanvasNoteRemoveChainMiddleOverRaw(benchmark::State& state) {
    bench_canvas_removal(state, BenchCanvasLayout::Middle);
}
BENCHMARK(BM_CanvasNoteRemoveChainEndOverRaw)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CanvasNoteRemoveChainMiddleOverRaw)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(1.0);

// 1,000 removals with fallout in a row (the middle of a chain of 100, so
// every one makes a group and moves half the rest): resident memory must not
// grow materially. The seeds run over the raw connection between them.
void BM_ThousandCanvasNoteRemovalsMemory(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchCanvasApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    BenchCanvasChain chain{a, BenchCanvasLayout::Middle, {}, {}, {}, 0, {}, {}, {}};
    if (auto failed = bench_canvas_seed_chain(chain, 100); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    // A warm-up so one-time allocations are in the first figure.
    for (int i = 0; i < 20; ++i) {
        if (auto failed = bench_canvas_check_chain(chain); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    bc::bench::resident_memory_run(state, a, 0, 1'000, "removal", [&] {
        std::string failed = chain.through_app();
        if (failed.empty()) failed = chain.reseed();
        return failed;
    });
}
BENCHMARK(BM_ThousandCanvasNoteRemovalsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- canvasGroup.dissolve of a group of N ----

struct BenchCanvasDissolve {
    BenchCanvasChain chain;

    // The group back, with every note in it.
    std::string reseed() {
        auto& a = chain.app;
        if (auto failed =
                a.raw_exec({"INSERT INTO canvas_group (id, context_id, color) VALUES ($1::uuid, $2::uuid, $3) "
                            "ON CONFLICT (id) DO NOTHING",
                            {chain.group, chain.context, bench_canvas_group_color}});
            !failed.empty()) {
            return failed;
        }
        return a.raw_exec(
            {"UPDATE canvas_note SET group_id = $2::uuid WHERE context_id = $1::uuid AND group_id IS NULL",
             {chain.context, chain.group}});
    }

    std::string through_app() const {
        return chain.app.mutation("canvasGroup.dissolve", Json{{"groupId", chain.group}});
    }

    std::string raw() const {
        return chain.app.raw_transaction(
            {{"DELETE FROM canvas_group WHERE id = $1::uuid AND deleted = false", {chain.group}}});
    }

    // The same DELETE with the live pools' change capture on, as the mutation
    // frame runs every write, and the capture's rows taken back by the
    // frame's own statement: the floor that the frame cannot go under.
    std::string raw_captured() const {
        auto batch = live::MutationLiveBatch::prepare(live::LiveSource::Local);
        const auto [setting, batch_id] = batch.local_setting();
        const auto take = batch.collect_statement();
        return chain.app.raw_transaction(
            {{"SELECT set_config($1, $2, true)", {std::string(setting), std::string(batch_id)}},
             {"DELETE FROM canvas_group WHERE id = $1::uuid AND deleted = false", {chain.group}},
             {std::string(take.sql), {std::string(batch_id)}}});
    }

    // The group gone and every note released.
    std::string check(const char* side) const {
        const std::string found = chain.app.raw_value(
            {"SELECT format('%s %s', (SELECT count(*) FROM canvas_group WHERE id = $2::uuid AND deleted = false), "
             "(SELECT count(*) FROM canvas_note WHERE context_id = $1::uuid AND group_id IS NULL))",
             {chain.context, chain.group}});
        const std::string expected = fmt::format("0 {}", chain.notes.size());
        if (found == expected) return {};
        return fmt::format("{} left '{}', expected '{}'", side, found, expected);
    }
};

// Mean of each path in microseconds and app / raw (target at most 3 at
// N = 10 and 100), and the app over the raw DELETE with the capture on.
void BM_CanvasGroupDissolveOverRaw(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchCanvasApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return;
    }
    const std::int64_t n = state.range(0);
    BenchCanvasDissolve dissolve{BenchCanvasChain{a, BenchCanvasLayout::End, {}, {}, {}, 0, {}, {}, {}}};
    std::string failed = bench_canvas_seed_chain(dissolve.chain, static_cast<std::size_t>(n));
    if (failed.empty()) failed = dissolve.through_app();
    if (failed.empty()) failed = dissolve.check("the app");
    if (failed.empty()) failed = dissolve.reseed();
    if (failed.empty()) failed = dissolve.raw();
    if (failed.empty()) failed = dissolve.check("raw SQL");
    if (failed.empty()) failed = dissolve.reseed();
    if (failed.empty()) failed = dissolve.raw_captured();
    if (failed.empty()) failed = dissolve.check("raw SQL with the capture");
    if (failed.empty()) {
        const std::string left = a.raw_value({"SELECT count(*) FROM meta.pool_change_log", {}});
        if (left != "0") failed = fmt::format("the capture left '{}' log rows", left);
    }
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    const auto times = bc::bench::alternate_over_raw(
        state, bench_canvas_batch(n), [&] { return dissolve.reseed(); }, [&] { return dissolve.through_app(); },
        [&] { return dissolve.raw(); }, [&] { return dissolve.raw_captured(); });
    const std::int64_t rounds = times.rounds;
    if (rounds == 0) return;
    state.counters["members"] = static_cast<double>(n);
    bc::bench::report_over_raw(state, times.through, times.direct, rounds, "");
    const double captured_us = bc::bench::mean_us(times.captured, rounds);
    state.counters["raw_captured_us"] = captured_us;
    state.counters["over_captured"] = bc::bench::mean_us(times.through, rounds) / captured_us;
    state.counters["dissolves"] = static_cast<double>(rounds);
    if (n <= 100) state.counters["target"] = 3;
}
BENCHMARK(BM_CanvasGroupDissolveOverRaw)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchCanvasApp>(argc, argv); }
