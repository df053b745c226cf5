// The typed-bindings export at start-up.
//
// BM_ExportDescriptors: the 151 command descriptors and every named type they
// reach (the owners' found through the rows' groups), described into a fresh
// type collection, as `run` does on the main thread before the first window.
// Target: under 1 ms at -O2.
//
// BM_BuildEventMap: the 69 events' map alone, the step that start-up already
// paid for; the ratio of the two is what the export adds.

#include <benchmark/benchmark.h>

#include "bindings/descriptors.hpp"
#include "bindings/events.hpp"
#include "lib/dispatch/type_descriptions.hpp"

namespace {

void BM_ExportDescriptors(benchmark::State& state) {
    std::size_t named = 0;
    for (auto _ : state) {
        bc::json::TypeCollection types;
        auto exported = bc::bindings::export_descriptors(types, &bc::dispatch::describe_owned_type);
        benchmark::DoNotOptimize(exported);
        named = types.types().size();
    }
    state.counters["named_types"] = static_cast<double>(named);
}
BENCHMARK(BM_ExportDescriptors)->Unit(benchmark::kMicrosecond);

void BM_BuildEventMap(benchmark::State& state) {
    for (auto _ : state) {
        auto map = bc::bindings::build_event_registry(bc::bindings::event_types());
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_BuildEventMap)->Unit(benchmark::kMicrosecond);

}  // namespace
