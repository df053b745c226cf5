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

// Matches every name once per iteration, counting the allocations made.
void bench_dispatch_match(benchmark::State& state,
                          const bc::dispatch::CommandSpec* (*match)(std::string_view) noexcept) {
    const auto names = bench_dispatch_names();
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_bench_dispatch_allocations.load(std::memory_order_relaxed);
        for (const auto& name : names) {
            benchmark::DoNotOptimize(match(name));
        }
        allocations += g_bench_dispatch_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["names"] = static_cast<double>(names.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    if (allocations != 0) state.SkipWithError("the match allocated");
}

void BM_DispatcherMatchAll(benchmark::State& state) { bench_dispatch_match(state, &bc::dispatch::match_command); }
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

// ---- the typed-bindings handler against the installed dispatcher ----------------

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "analytics/state.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/keychain/state.hpp"
#include "plugins/rclone/state.hpp"

namespace {

// The bindings handler's match: the typed rows only.
void BM_BindingsMatchTyped(benchmark::State& state) { bench_dispatch_match(state, &bc::dispatch::match_typed_command); }
BENCHMARK(BM_BindingsMatchTyped);

// A shell application with every state and the window "main", its handler
// the installed dispatcher or the bindings handler.
class BenchDispatchApp {
public:
    explicit BenchDispatchApp(bc::platform::shell::InvokeHandler handler) {
        bc::platform::shell::Builder builder;
        builder.invoke_handler(std::move(handler));
        m_app.emplace(std::move(*builder.build({})));
        bc::platform::shell::WindowConfig config;
        config.label = "main";
        config.focus = false;
        (void)handle().create_window(config);
        handle().manage(bc::analytics::AnalyticsState{});
        handle().manage(bc::plugins::auth::AuthState::create(handle()));
        handle().manage(bc::plugins::db::state::DbState::failed(handle(), "no database in the benchmark"));
        handle().manage(bc::plugins::keychain::KeychainState{});
        handle().manage(bc::plugins::clipboard::ClipboardState{});
        handle().manage(bc::plugins::canvas_clipboard::CanvasClipboardState{});
        handle().manage(bc::plugins::agent::AgentRuntime{});
        handle().manage(bc::plugins::agent::AgentBridge{});
        handle().manage(bc::plugins::agent::AgentAttachmentRegistry{});
        handle().manage(bc::plugins::rclone::RcloneState{});
    }
    const bc::platform::shell::AppHandle& handle() const { return m_app->handle(); }

    // Invokes every name with an empty payload and waits for all answers.
    void invoke_batch(const std::vector<std::string>& names) const {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = names.size();
        for (const auto& name : names) {
            handle().invoke({"main", name, bc::Json::object()}, [&](bc::platform::shell::InvokeOutcome) {
                std::lock_guard lock(mutex);
                if (--left == 0) done.notify_one();
            });
        }
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return left == 0; });
    }

private:
    std::optional<bc::platform::shell::App> m_app;
};

// The typed commands; an empty payload fails the exit commands before they
// could end the process.
std::vector<std::string> bench_dispatch_typed_names() {
    std::vector<std::string> names;
    for (const auto& row : bc::dispatch::command_table().first(bc::dispatch::typed_command_count)) {
        names.emplace_back(row.name);
    }
    return names;
}

void bench_dispatch_invoke_all(benchmark::State& state, bc::platform::shell::InvokeHandler handler) {
    const BenchDispatchApp app(std::move(handler));
    const auto names = bench_dispatch_typed_names();
    for (auto _ : state) app.invoke_batch(names);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void BM_DispatcherInvokeTyped(benchmark::State& state) {
    bench_dispatch_invoke_all(state, &bc::dispatch::dispatch_command);
}
BENCHMARK(BM_DispatcherInvokeTyped)->UseRealTime();

void BM_BindingsInvokeTyped(benchmark::State& state) {
    bench_dispatch_invoke_all(state, &bc::dispatch::bindings_command);
}
BENCHMARK(BM_BindingsInvokeTyped)->UseRealTime();

std::size_t bench_dispatch_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// A million failing calls through the bindings handler: resident memory
// after the first 10,000 and at the end (the target: within 4 MiB).
void BM_BindingsFailingCallMemory(benchmark::State& state) {
    const BenchDispatchApp app(&bc::dispatch::bindings_command);
    const std::vector<std::string> batch(1000, "db_execute_mutation");
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) app.invoke_batch(batch);
        const std::size_t early = bench_dispatch_rss_kib();
        for (int i = 10; i < 1000; ++i) app.invoke_batch(batch);
        const std::size_t late = bench_dispatch_rss_kib();
        state.counters["rss_growth_kib"] = static_cast<double>(late) - static_cast<double>(early);
    }
}
BENCHMARK(BM_BindingsFailingCallMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
