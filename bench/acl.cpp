// The command-permission gate: the authority's check for a permitted and a
// refused key (time and allocations per call, which must be 0), an
// in-process plugin invoke with the gate against the same shell without it
// (both timed in one run, interleaved, and their ratio), and the heap the
// authority holds once built. Allocations are counted through a replaced
// global operator new.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "context/permissions/permissions.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/stock_plugins.hpp"

namespace {

std::atomic<std::size_t> g_bench_acl_allocations{0};
std::atomic<std::ptrdiff_t> g_bench_acl_live_bytes{0};

}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    g_bench_acl_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        g_bench_acl_live_bytes.fetch_add(static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
// Not inlined: g++ would otherwise pair the inlined malloc and free as
// mismatched with operator new and delete.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p != nullptr) {
        g_bench_acl_live_bytes.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace shell = bc::platform::shell;

void bench_acl_check(benchmark::State& state, const char* command, bool expect_permitted) {
    shell::Authority authority(bc::context::permission_producer());
    const auto data = authority.resolved();
    if (!data) {
        state.SkipWithError("the authority did not build");
        return;
    }
    // The window sets are worked out once per web view, not per call.
    const shell::Caller toasts{"toasts", "toasts", shell::window_set_mask(*(*data)->table, "toasts"), {}};
    const std::string name = command;  // a buffer of its own, as a request brings it
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_bench_acl_allocations.load(std::memory_order_relaxed);
        auto found = authority.check(name, toasts);
        benchmark::DoNotOptimize(found);
        allocations += g_bench_acl_allocations.load(std::memory_order_relaxed) - before;
        if (!found || found->permitted() != expect_permitted) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
    state.counters["allocations_per_call"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    if (allocations != 0) state.SkipWithError("the check allocated");
}

void BM_AclCheckPermitted(benchmark::State& state) { bench_acl_check(state, "plugin:window|set_size", true); }
BENCHMARK(BM_AclCheckPermitted);

void BM_AclCheckRefused(benchmark::State& state) { bench_acl_check(state, "plugin:window|set_fullscreen", false); }
BENCHMARK(BM_AclCheckRefused);

struct BenchAclShell {
    explicit BenchAclShell(bool gate) {
        shell::Builder builder;
        builder.plugin(shell::os_plugin());
        if (!gate) builder.testing_without_command_gate();
        auto built = builder.build(shell::AppContext{.authority = bc::context::permission_producer()});
        if (!built) return;
        app.emplace(std::move(*built));
        shell::WindowConfig config;
        config.label = "main";
        config.focus = false;
        if (!app->handle().create_window(config)) app.reset();
    }
    bool call() const {
        bool resolved = false;
        app->handle().invoke(shell::InvokeRequest{"main", "plugin:os|platform", bc::Json::object()},
                             [&resolved](shell::InvokeOutcome outcome) {
                                 resolved = outcome.kind == shell::InvokeOutcome::Kind::Resolved;
                             });
        return resolved;
    }
    std::optional<shell::App> app;
};

// Both shells in one run, in alternating batches so drift hits both alike.
void BM_InvokeGateOnAgainstOff(benchmark::State& state) {
    const BenchAclShell on(true);
    const BenchAclShell off(false);
    if (!on.app || !off.app || !on.call() || !off.call()) {
        state.SkipWithError("the shells did not answer");
        return;
    }
    constexpr int batch = 256;
    using Clock = std::chrono::steady_clock;
    Clock::duration on_time{}, off_time{};
    std::int64_t calls = 0;
    bool on_first = true;
    for (auto _ : state) {
        // Alternate which shell goes first, so neither always meets warm caches.
        const BenchAclShell& first = on_first ? on : off;
        const BenchAclShell& second = on_first ? off : on;
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(first.call());
        const auto middle = Clock::now();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(second.call());
        const auto end = Clock::now();
        (on_first ? on_time : off_time) += middle - start;
        (on_first ? off_time : on_time) += end - middle;
        on_first = !on_first;
        calls += batch;
    }
    const double on_ns = std::chrono::duration<double, std::nano>(on_time).count() / static_cast<double>(calls);
    const double off_ns = std::chrono::duration<double, std::nano>(off_time).count() / static_cast<double>(calls);
    state.counters["gate_on_ns"] = on_ns;
    state.counters["gate_off_ns"] = off_ns;
    state.counters["ratio"] = on_ns / off_ns;
    // The gate itself adds no allocation to a call.
    const auto allocations_of = [](const BenchAclShell& shell) {
        const std::size_t before = g_bench_acl_allocations.load();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(shell.call());
        return static_cast<double>(g_bench_acl_allocations.load() - before) / batch;
    };
    state.counters["gate_on_allocations"] = allocations_of(on);
    state.counters["gate_off_allocations"] = allocations_of(off);
}
BENCHMARK(BM_InvokeGateOnAgainstOff)->Unit(benchmark::kMillisecond);

// The heap that building adds and keeps: the tables are static data.
void BM_AuthorityHeapAfterBuilding(benchmark::State& state) {
    std::ptrdiff_t held = 0;
    for (auto _ : state) {
        const std::ptrdiff_t before = g_bench_acl_live_bytes.load();
        auto authority = std::make_unique<shell::Authority>(bc::context::permission_producer());
        benchmark::DoNotOptimize(authority->resolved());
        // The builder thread frees its start record as it exits.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held = g_bench_acl_live_bytes.load() - before;
    }
    state.counters["heap_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_AuthorityHeapAfterBuilding)->Iterations(5);

}  // namespace
