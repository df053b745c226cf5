// Matching command names: the dispatcher's length-grouped word compares
// against a std::unordered_map<std::string_view, int> lookup, over all 167
// names. Allocations during the dispatcher's matching are counted through a
// replaced global operator new and reported (they must be 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/dispatch/command_table.hpp"

namespace {

std::atomic<std::size_t> g_bench_dispatch_allocations{0};

}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    g_bench_dispatch_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Not inlined: g++ would otherwise pair the inlined malloc and free as
// mismatched with operator new and delete.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The names as a front end sends them: in buffers of their own, not the
// table's constants.
std::vector<std::string> bench_dispatch_names() {
    std::vector<std::string> names;
    for (const auto& row : bc::dispatch::command_table()) names.emplace_back(row.name);
    return names;
}

void BM_DispatcherMatchAll(benchmark::State& state) {
    const auto names = bench_dispatch_names();
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_bench_dispatch_allocations.load(std::memory_order_relaxed);
        for (const auto& name : names) {
            benchmark::DoNotOptimize(bc::dispatch::match_command(name));
        }
        allocations += g_bench_dispatch_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["names"] = static_cast<double>(names.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    if (allocations != 0) state.SkipWithError("the dispatcher's match allocated");
}
BENCHMARK(BM_DispatcherMatchAll);

void BM_UnorderedMapLookupAll(benchmark::State& state) {
    const auto names = bench_dispatch_names();
    std::unordered_map<std::string_view, int> map;
    int index = 0;
    for (const auto& row : bc::dispatch::command_table()) map.emplace(row.name, index++);
    for (auto _ : state) {
        for (const auto& name : names) {
            auto it = map.find(name);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_UnorderedMapLookupAll);

}  // namespace
