#pragma once

// Runs that the application benchmarks share: a long run of one step with the
// process's resident memory around it, and a main that resets the shared
// application before the statics go.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"

namespace bc::bench {

// `count` runs of `step` (an error text, or empty) in the benchmark's one
// iteration after `warm_up` unmeasured ones, so that one-time allocations are
// in the first figure. Reports resident memory before and after, its growth
// per `unit`, the events the front end was sent and `unit`s per second.
template <class Step>
void resident_memory_run(benchmark::State& state, const BenchApp& app, int warm_up, int count, const char* unit,
                         Step&& step) {
    for (int i = 0; i < warm_up; ++i) {
        if (auto failed = step(); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    double before = 0;
    double after = 0;
    const std::uint64_t events_before = app.events.load();
    for (auto _ : state) {
        before = resident_kib();
        for (int i = 0; i < count; ++i) {
            if (auto failed = step(); !failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
        }
        after = resident_kib();
    }
    state.counters["rss_before_kib"] = before;
    state.counters["rss_after_kib"] = after;
    state.counters["rss_growth_kib"] = after - before;
    state.counters[fmt::format("rss_growth_bytes_per_{}", unit)] = (after - before) * 1024.0 / count;
    state.counters["events"] = static_cast<double>(app.events.load() - events_before);
    state.counters[fmt::format("{}s_per_s", unit)] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

// The benchmarks of a program whose one application is `App`.
template <class App>
int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    app_slot<App>().reset();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bc::bench
