// Native tooltips through the dispatcher: a create/delete pair until both
// replies, the same pair called on the main thread (the model's own cost),
// and the memory of 10,000 pairs in a row.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/shell/app.hpp"
#include "plugins/tooltip/native.hpp"
#include "bench/app/shell_bench_app.hpp"
#include "util/json.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace native = bc::plugins::tooltip::native;
using bc::Json;

// Resident memory in KiB (second field of /proc/self/statm, in pages).
double bench_tooltip_rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The application with a "main" window, shared by every benchmark.
class BenchTooltipApp : public bc::bench::ShellBenchApp {
public:
    BenchTooltipApp() : ShellBenchApp({"main"}) {}

    // One create and one delete through the dispatcher; empty when both worked.
    std::string pair() const {
        auto made = call("create_tooltip", Json{{"x", 300}, {"y", 200}, {"text", "Tooltip text"}});
        if (!made || !made->contains("id")) return "create_tooltip failed";
        if (!call("delete_tooltip", Json{{"tooltip", *made}})) return "delete_tooltip failed";
        return {};
    }

    // Every window the server holds (on screen or not).
    std::size_t server_windows() const {
        std::size_t count = 0;
        std::istringstream lines(handle->window_server().snapshot());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("window ") || line.starts_with("offscreen window ")) ++count;
        }
        return count;
    }
};

// The shared application, or null (the benchmark skipped) when it did not start.
BenchTooltipApp* bench_tooltip_ready(benchmark::State& state) {
    static BenchTooltipApp app;
    if (!app.error.empty()) {
        state.SkipWithError(app.error.c_str());
        return nullptr;
    }
    return &app;
}

void BM_TooltipCreateDeleteThroughDispatcher(benchmark::State& state) {
    auto* ready = bench_tooltip_ready(state);
    if (ready == nullptr) return;
    auto& app = *ready;
    for (auto _ : state) {
        if (auto failed = app.pair(); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TooltipCreateDeleteThroughDispatcher)->UseRealTime();

// The same pair as one main-thread step: the window model and the table.
void BM_TooltipCreateDeleteOnTheMainThread(benchmark::State& state) {
    auto* ready = bench_tooltip_ready(state);
    if (ready == nullptr) return;
    auto& app = *ready;
    const shell::AppHandle& handle = *app.handle;
    for (auto _ : state) {
        bool ok = false;
        (void)handle.call_on_main([&] {
            auto made = native::create_tooltip_inner(handle, handle.window("main"), 300, 200, "Tooltip text",
                                                     bc::types::tooltip::TooltipPosition::Cursor);
            if (made) native::delete_tooltip_inner(handle, made->id);
            ok = made.has_value();
        });
        if (!ok) {
            state.SkipWithError("create_tooltip_inner failed");
            break;
        }
    }
}
BENCHMARK(BM_TooltipCreateDeleteOnTheMainThread)->UseRealTime();

// 10,000 pairs from a fresh table: after 1,000 of warm-up resident memory
// stays flat, and at the end the table is empty, no window is left and the
// next id is 10,001.
void BM_TenThousandTooltipPairsMemory(benchmark::State& state) {
    auto* ready = bench_tooltip_ready(state);
    if (ready == nullptr) return;
    auto& app = *ready;
    auto& tooltips = native::tooltips_of(*app.handle);
    for (auto _ : state) {
        // The rows before deleted every tooltip they made: the table is
        // empty, and its ids start again as a fresh table's do.
        if (tooltips.live_count() != 0) return state.SkipWithError("the table is not empty at the start");
        tooltips.set_next_id(1);
        const std::size_t windows_before = app.server_windows();
        double after_warm_up = 0;
        for (int i = 0; i < 10'000; ++i) {
            if (i == 1'000) after_warm_up = bench_tooltip_rss_kib();
            if (auto failed = app.pair(); !failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
        }
        const double at_end = bench_tooltip_rss_kib();
        state.counters["rss_after_warm_up_kib"] = after_warm_up;
        state.counters["rss_growth_kib"] = at_end - after_warm_up;
        state.counters["live_tooltips"] = static_cast<double>(tooltips.live_count());
        state.counters["next_id"] = tooltips.next_id();
        state.counters["windows_left"] =
            static_cast<double>(app.server_windows()) - static_cast<double>(windows_before);
        if (at_end - after_warm_up > 1024 || tooltips.live_count() != 0 || tooltips.next_id() != 10'001 ||
            app.server_windows() != windows_before) {
            state.SkipWithError(fmt::format("not flat or not empty: growth {} KiB, {} live, next id {}",
                                            at_end - after_warm_up, tooltips.live_count(), tooltips.next_id())
                                    .c_str());
        }
    }
}
BENCHMARK(BM_TenThousandTooltipPairsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
