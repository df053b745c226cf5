// The group fallout planner alone, on one group of N touching notes with one
// member leaving, in three layouts:
// - grid: a near-square grid 10 px apart, the corner note leaves (the rest
//   keeps the group);
// - row: one row, the middle note leaves (half the rest gets a new group);
// - column: one column, the middle note leaves; every note shares its x, so
//   the sweep prunes nothing and compares every pair (the worst case).
// The time per iteration is the time of one plan.

#include <benchmark/benchmark.h>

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
    const std::size_t columns = layout == BenchPlanLayout::Grid ? static_cast<std::size_t>(std::ceil(std::sqrt(n)))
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

void bench_plan(benchmark::State& state, BenchPlanLayout layout) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const BenchPlanInput input = bench_plan_input(layout, n);
    std::uint64_t made = 0;
    const std::function<std::string()> new_id = [&made] { return bench_plan_id(1'000'000 + ++made); };
    std::size_t patches = 0;
    std::size_t created = 0;
    for (auto _ : state) {
        const auto result = plan::plan_group_fallout(input.rows, input.departing, std::nullopt, input.colors, new_id);
        patches = result.size() == 1 ? result.front().members.size() : 0;
        created = result.size() == 1 ? result.front().create_groups.size() : 0;
        benchmark::DoNotOptimize(result);
    }
    if (patches != n) state.SkipWithError("the plan does not list every member");
    if (created != (layout == BenchPlanLayout::Grid ? 0u : 1u)) state.SkipWithError("the plan split the group wrongly");
    state.counters["members"] = static_cast<double>(n);
}

void BM_PlanGroupFalloutGrid(benchmark::State& state) { bench_plan(state, BenchPlanLayout::Grid); }
void BM_PlanGroupFalloutRow(benchmark::State& state) { bench_plan(state, BenchPlanLayout::Row); }
void BM_PlanGroupFalloutColumn(benchmark::State& state) { bench_plan(state, BenchPlanLayout::Column); }

BENCHMARK(BM_PlanGroupFalloutGrid)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanGroupFalloutRow)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanGroupFalloutColumn)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
