// The typed-bindings export at start-up.
//
// BM_ExportDescriptors: the 151 command descriptors and every named type they
// reach (the owners' found through the rows' groups), described into a fresh
// type collection, as `run` does on the main thread before the first window.
// Target: under 1 ms at -O2.
//
// BM_BuildEventMap: the events' map alone, the step that start-up already
// paid for.
//
// BM_BuildTypedBindings: the builder's whole step (the export, the event map
// and every event's payload described into the same collection), with the
// ratio to the event map alone measured in the same run, the allocations of
// each, and the memory the builder keeps (target: under 512 KiB). Also the
// resident memory growth over 100 builds (target: at most 1 MiB).
//
// BM_WriteDeclarations: the TypeScript writer over a built builder, for
// information (it runs at build time only).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "bench/resident.hpp"
#include "bindings/builder.hpp"
#include "bindings/descriptors.hpp"
#include "bindings/events.hpp"
#include "bindings/declarations/typescript.hpp"
#include "lib/dispatch/type_descriptions.hpp"

namespace {

std::atomic<std::size_t> g_bench_bindings_allocations{0};
// Bytes held by live allocations (as the allocator sizes them).
std::atomic<std::ptrdiff_t> g_bench_bindings_live{0};

}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    g_bench_bindings_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bench_bindings_live.fetch_add(static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
// Not inlined: g++ would otherwise pair the inlined malloc and free as
// mismatched with operator new and delete.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p)
        g_bench_bindings_live.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

bc::bindings::TypedBindings build_bindings() {
    auto built = bc::bindings::build_typed_bindings([](bc::platform::shell::Invoke) { return false; },
                                                    &bc::dispatch::describe_owned_type);
    if (!built) std::abort();
    return std::move(*built);
}

using bc::bench::resident_kib;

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

void BM_BuildTypedBindings(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Clock::duration builder_time{}, map_time{};
    std::size_t builder_allocations = 0, map_allocations = 0, rounds = 0;
    for (auto _ : state) {
        std::size_t before = g_bench_bindings_allocations.load(std::memory_order_relaxed);
        auto start = Clock::now();
        {
            auto bindings = build_bindings();
            benchmark::DoNotOptimize(bindings);
        }
        builder_time += Clock::now() - start;
        builder_allocations += g_bench_bindings_allocations.load(std::memory_order_relaxed) - before;

        before = g_bench_bindings_allocations.load(std::memory_order_relaxed);
        start = Clock::now();
        {
            auto map = bc::bindings::build_event_registry(bc::bindings::event_types());
            benchmark::DoNotOptimize(map);
        }
        map_time += Clock::now() - start;
        map_allocations += g_bench_bindings_allocations.load(std::memory_order_relaxed) - before;
        ++rounds;
    }
    const auto micros = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(rounds);
    };
    state.counters["builder_us"] = micros(builder_time);
    state.counters["event_map_us"] = micros(map_time);
    state.counters["ratio"] = micros(builder_time) / micros(map_time);
    state.counters["builder_allocations"] = static_cast<double>(builder_allocations) / static_cast<double>(rounds);
    state.counters["event_map_allocations"] = static_cast<double>(map_allocations) / static_cast<double>(rounds);

    // What a builder keeps while it lives (its descriptors, collection, events
    // and command set), outside the timed loop.
    const std::ptrdiff_t live_before = g_bench_bindings_live.load();
    auto kept = build_bindings();
    const std::ptrdiff_t retained = g_bench_bindings_live.load() - live_before;
    benchmark::DoNotOptimize(kept);
    state.counters["retained_kib"] = static_cast<double>(retained) / 1024.0;
    state.counters["named_types"] = static_cast<double>(kept.types().types().size());
    state.counters["events"] = static_cast<double>(kept.event_payloads().size());
    if (retained > 512 * 1024) state.SkipWithError("the builder keeps more than 512 KiB");

    // A hundred builds, each dropped, grow resident memory by at most 1 MiB.
    const long rss_before = resident_kib();
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(build_bindings());
    const long growth = resident_kib() - rss_before;
    state.counters["rss_growth_100_kib"] = static_cast<double>(growth);
    if (growth > 1024) state.SkipWithError("100 builds grew resident memory by more than 1 MiB");
}
BENCHMARK(BM_BuildTypedBindings)->Unit(benchmark::kMicrosecond);

void BM_WriteDeclarations(benchmark::State& state) {
    const auto bindings = build_bindings();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = bc::bindings::declarations::write_declarations(bindings);
        if (!text) {
            state.SkipWithError(text.error().to_string().c_str());
            return;
        }
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteDeclarations)->Unit(benchmark::kMicrosecond);

}  // namespace
