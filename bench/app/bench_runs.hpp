#pragma once

// Runs that the application benchmarks share: a long run of one step with the
// process's resident memory around it, and a main that resets the shared
// application before the statics go.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_malloc.hpp"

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

// The total time of each side of an app-against-raw pair, and the runs of
// each (0 after a failure, which the benchmark reports).
struct OverRawTimes {
    std::chrono::steady_clock::duration through{};
    std::chrono::steady_clock::duration direct{};
    // The raw form with the live pools' change capture on, where measured.
    std::chrono::steady_clock::duration captured{};
    std::int64_t rounds = 0;
};

// Alternating batches of `batch` runs of each step in turn, so that drift of
// the machine hits all alike; `prepare` runs untimed before each step (a
// fresh seed). Each returns an error text, or empty. False after a failure,
// which the benchmark reports.
template <class Prepare, class... Steps>
bool alternate_steps(benchmark::State& state, int batch, Prepare& prepare,
                     std::array<std::chrono::steady_clock::duration, sizeof...(Steps)>& totals, std::int64_t& rounds,
                     Steps&... steps) {
    auto timed = [&](std::chrono::steady_clock::duration& total, auto& step) {
        for (int i = 0; i < batch; ++i) {
            std::string failed = prepare();
            if (failed.empty()) {
                const auto t0 = std::chrono::steady_clock::now();
                failed = step();
                total += std::chrono::steady_clock::now() - t0;
            }
            if (!failed.empty()) {
                state.SkipWithError(failed.c_str());
                return false;
            }
        }
        return true;
    };
    for (auto _ : state) {
        std::size_t at = 0;
        if (!(timed(totals[at++], steps) && ...)) return false;
        rounds += batch;
    }
    return true;
}

// The app's step against the raw one.
template <class Prepare, class Through, class Direct>
OverRawTimes alternate_over_raw(benchmark::State& state, int batch, Prepare&& prepare, Through&& through,
                                Direct&& direct) {
    std::array<std::chrono::steady_clock::duration, 2> totals{};
    std::int64_t rounds = 0;
    if (!alternate_steps(state, batch, prepare, totals, rounds, through, direct)) return OverRawTimes{};
    return OverRawTimes{totals[0], totals[1], {}, rounds};
}

// The same with the raw step once more with the change capture on.
template <class Prepare, class Through, class Direct, class Captured>
OverRawTimes alternate_over_raw(benchmark::State& state, int batch, Prepare&& prepare, Through&& through,
                                Direct&& direct, Captured&& captured) {
    std::array<std::chrono::steady_clock::duration, 3> totals{};
    std::int64_t rounds = 0;
    if (!alternate_steps(state, batch, prepare, totals, rounds, through, direct, captured)) return OverRawTimes{};
    return OverRawTimes{totals[0], totals[1], totals[2], rounds};
}

template <class Through, class Direct>
OverRawTimes alternate_over_raw(benchmark::State& state, int batch, Through&& through, Direct&& direct) {
    return alternate_over_raw(
        state, batch, [] { return std::string(); }, through, direct);
}

// The figures of an app-against-raw pair over `rounds` runs of each side:
// the means in microseconds, app / raw and the app's runs per second,
// counted as `per_s` (for example "mutations_per_s") unless that is empty.
inline void report_over_raw(benchmark::State& state, std::chrono::steady_clock::duration through,
                            std::chrono::steady_clock::duration direct, std::int64_t rounds, const std::string& per_s) {
    const double through_us = mean_us(through, rounds);
    const double direct_us = mean_us(direct, rounds);
    state.counters["mutation_us"] = through_us;
    state.counters["raw_us"] = direct_us;
    state.counters["ratio"] = through_us / direct_us;
    if (!per_s.empty()) state.counters[per_s] = 1e6 / through_us;
}

// The benchmarks of a program whose one application is `App`.
template <class App>
int run_benchmarks(int argc, char** argv) {
    benchmark::AddCustomContext("malloc", malloc_library());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    app_slot<App>().reset();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bc::bench
