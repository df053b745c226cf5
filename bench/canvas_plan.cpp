// The group fallout planner alone, on one group of N touching notes with one
// member leaving, in three layouts:
// - grid: a near-square grid 10 px apart, the corner note leaves (the rest
//   keeps the group);
// - row: one row, the middle note leaves (half the rest gets a new group);
// - column: one column, the middle note leaves; every note shares its x, so
//   the sweep prunes nothing and compares every pair (the worst case).
// The time per iteration is the time of one plan. Beside each plan, its raw
// form: the same clusters found by testing every pair of the staying notes'
// rectangles with a plain union-find over doubles, nothing more (report only:
// "ratio" is the plan's time over it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugins/db/mutations/canvas_group_plan.hpp"
#include "types/canvas_geometry.hpp"

namespace {

namespace plan = bc::plugins::db::mutations::canvas_group_plan;
using bc::plugins::db::types::mutation::CanvasGroupMemberKind;
using bc::plugins::db::types::mutation::CanvasGroupMemberRef;

enum class BenchPlanLayout { Grid, Row, Column };

struct BenchPlanInput {
    std::vector<plan::GroupMemberRow> rows;
    std::unordered_set<CanvasGroupMemberRef> departing;
    std::unordered_map<std::string, std::string> colors;
};

std::string bench_plan_id(std::size_t i) {
    char id[48];
    std::snprintf(id, sizeof id, "0b000000-0000-4000-8000-%012zx", i);
    return id;
}

BenchPlanInput bench_plan_input(BenchPlanLayout layout, std::size_t n) {
    const std::string group = "0a000000-0000-4000-8000-000000000001";
    const std::string context = "0c000000-0000-4000-8000-000000000001";
    const std::size_t columns = layout == BenchPlanLayout::Grid  ? static_cast<std::size_t>(std::ceil(std::sqrt(n)))
                                : layout == BenchPlanLayout::Row ? n
                                                                 : 1;
    BenchPlanInput input;
    for (std::size_t i = 0; i < n; ++i) {
        // Notes are 240 x 150 px; 250 x 160 px apart leaves the 10 px gap.
        const double x = static_cast<double>(i % columns) * 250.0 / 1440.0;
        const double y = static_cast<double>(i / columns) * 160.0 / 900.0;
        input.rows.push_back({{CanvasGroupMemberKind::Note, bench_plan_id(i)}, context, group, x, y, 1.0});
    }
    const std::size_t leaving = layout == BenchPlanLayout::Grid ? 0 : n / 2;
    input.departing.insert(input.rows[leaving].member);
    input.colors.emplace(group, "#48C2FF");
    return input;
}

// The raw form: the clusters of the notes that stay, every pair tested.
std::size_t raw_cluster_count(const BenchPlanInput& input) {
    const auto& geo = bc::types::canvas_geometry::canvas_geometry();
    struct Box {
        double x, y, w, h;
    };
    std::vector<Box> boxes;
    for (const auto& row : input.rows) {
        if (input.departing.contains(row.member)) continue;
        boxes.push_back({row.position_x, row.position_y, geo.note.x * row.scale, geo.note.y * row.scale});
    }
    std::vector<std::size_t> parent(boxes.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::size_t clusters = boxes.size();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const Box& a = boxes[i];
            const Box& b = boxes[j];
            const double ox = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x) + geo.gap.x;
            const double oy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y) + geo.gap.y;
            const double ex = geo.contact_epsilon.x;
            const double ey = geo.contact_epsilon.y;
            if (!((ox > ex && oy >= -ey) || (ox >= -ex && oy > ey))) continue;
            const std::size_t ra = root(i);
            const std::size_t rb = root(j);
            if (ra == rb) continue;
            parent[std::max(ra, rb)] = std::min(ra, rb);
            --clusters;
        }
    }
    return clusters;
}

void bench_plan(benchmark::State& state, BenchPlanLayout layout) {
    using Clock = std::chrono::steady_clock;
    const auto n = static_cast<std::size_t>(state.range(0));
    const BenchPlanInput input = bench_plan_input(layout, n);
    std::uint64_t made = 0;
    const std::function<std::string()> new_id = [&made] { return bench_plan_id(1'000'000 + ++made); };
    std::size_t patches = 0;
    std::size_t created = 0;
    std::size_t raw_clusters = 0;
    Clock::duration planned{};
    Clock::duration raw{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto result = plan::plan_group_fallout(input.rows, input.departing, std::nullopt, input.colors, new_id);
        const auto t1 = Clock::now();
        raw_clusters = raw_cluster_count(input);
        const auto t2 = Clock::now();
        patches = result.size() == 1 ? result.front().members.size() : 0;
        created = result.size() == 1 ? result.front().create_groups.size() : 0;
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(raw_clusters);
        // The reported time is the plan's alone.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        planned += t1 - t0;
        raw += t2 - t1;
    }
    const std::size_t clusters = layout == BenchPlanLayout::Grid ? 1 : 2;
    if (patches != n) state.SkipWithError("the plan does not list every member");
    if (created != clusters - 1) state.SkipWithError("the plan split the group wrongly");
    if (raw_clusters != clusters) state.SkipWithError("the raw form found other clusters");
    state.counters["members"] = static_cast<double>(n);
    state.counters["raw_us"] =
        std::chrono::duration<double, std::micro>(raw).count() / static_cast<double>(state.iterations());
    state.counters["ratio"] = std::chrono::duration<double>(planned) / std::chrono::duration<double>(raw);
}

void BM_PlanGroupFalloutGrid(benchmark::State& state) { bench_plan(state, BenchPlanLayout::Grid); }
void BM_PlanGroupFalloutRow(benchmark::State& state) { bench_plan(state, BenchPlanLayout::Row); }
void BM_PlanGroupFalloutColumn(benchmark::State& state) { bench_plan(state, BenchPlanLayout::Column); }

BENCHMARK(BM_PlanGroupFalloutGrid)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanGroupFalloutRow)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanGroupFalloutColumn)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
