// Commands refused for an over-long argument cost what a short one costs:
// a 16 MiB argument against a 1 KiB one, both refused, through the shell's
// in-process invoke and the dispatcher (the payload is built before the
// clock starts: reading it off the wire is the bridge's part), with the
// process log written to a file as in a run, at the run's level.
// - get_browser_link with an over-long id;
// - create_browser_tab with an over-long id;
// - the log excerpt itself, of 1 KiB and of 16 MiB.
// Counters: us_1k and us_16m (a call), release_us_16m (what freeing the 16
// MiB payload costs, which the call does after answering), ratio (the 16 MiB
// call beyond that release over the 1 KiB one; target: at most 1.05, noise
// aside), allocated_1k and allocated_16m (bytes the call allocated, through
// a replaced operator new) and log_bytes (what the log file grew by over all
// calls of the 16 MiB side).
//
// Run: scripts/build, then build/bench/bench_refused_arguments.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/app/shell_bench_app.hpp"
#include "lib/logging/log_output.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

std::atomic<std::size_t> g_refused_allocated{0};

}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    g_refused_allocated.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Not inlined: g++ would otherwise pair the inlined malloc and free as
// mismatched with operator new and delete.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using bc::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t refused_small = 1024;
constexpr std::size_t refused_large = std::size_t{16} << 20;

// The process log as a run has it: a file of its own, warnings and errors.
struct RefusedLog {
    RefusedLog() {
        std::string pattern = (fs::temp_directory_path() / "bc-bench-refused-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        bc::logging::LogOutputConfig config;
        config.level = bc::log::Level::Warn;
        config.file_path = folder / "run.log";
        config.stdout_output = bc::logging::StdoutOutput::Off;
        auto logger = bc::logging::build_logger(config);
        if (!logger) return;
        (void)bc::log::install_logger(*logger);
        bc::log::set_max_level(bc::log::Level::Warn);
    }
    ~RefusedLog() {
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    std::uintmax_t size() const {
        std::error_code ec;
        const auto bytes = fs::file_size(folder / "run.log", ec);
        return ec ? 0 : bytes;
    }
    fs::path folder;
};

RefusedLog& refused_log() {
    static RefusedLog log;
    return log;
}

// A value of `size` bytes holding a forged line and a NUL, as a fuzzer sends.
std::string refused_value(std::size_t size) {
    std::string value(size, 'A');
    value.replace(size / 2, 17, "\r\nSet-Cookie: x=1");
    value[size / 2 + 17] = '\0';
    return value;
}

Json refused_tab(const std::string& id) {
    return Json{{"id", id},
                {"url", "https://a.test/"},
                {"profileId", "p"},
                {"rect", Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
                {"scrollPos", Json{{"x", 0}, {"y", 0}}}};
}

// Each call's time, and the time of releasing its payload as the call does
// once it has answered (for 16 MiB that is returning its pages, the flip side
// of having read it); medians, as wake-ups on a shared machine come and go.
struct RefusedSide {
    std::vector<double> seconds;
    std::vector<double> release_seconds;
    std::size_t allocated = 0;

    static double median_us(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2] * 1e6;
    }
};

void refused_release(const Json& payload, RefusedSide& side) {
    Json copy = payload;
    const auto start = Clock::now();
    copy = nullptr;
    side.release_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
}

// One call with a copy of `payload` made before the clock starts.
void refused_call(const bc::bench::ShellBenchApp& app, const std::string& command, const Json& payload,
                  RefusedSide& side, bool& answered) {
    namespace shell = bc::platform::shell;
    Json copy = payload;
    std::promise<shell::InvokeOutcome> promise;
    auto future = promise.get_future();
    const std::size_t before = g_refused_allocated.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    app.handle->invoke({"main", command, std::move(copy)},
                       [&promise](shell::InvokeOutcome outcome) { promise.set_value(std::move(outcome)); });
    const auto outcome = future.get();
    side.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    side.allocated += g_refused_allocated.load(std::memory_order_relaxed) - before;
    answered = answered && outcome.kind == shell::InvokeOutcome::Kind::Rejected;
}

// Both sides in alternation, so drift on a shared machine falls on each alike.
void bench_refused_command(benchmark::State& state, const std::string& command,
                           Json (*payload_of)(const std::string&)) {
    auto& log = refused_log();
    bc::bench::ShellBenchApp app({"main"});
    if (!app.error.empty()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    const Json small = payload_of(refused_value(refused_small));
    const Json large = payload_of(refused_value(refused_large));
    RefusedSide small_side;
    RefusedSide large_side;
    bool answered = true;
    std::uintmax_t log_bytes = 0;
    for (auto _ : state) {
        refused_call(app, command, small, small_side, answered);
        refused_release(small, small_side);
        const auto before = log.size();
        refused_call(app, command, large, large_side, answered);
        log_bytes += log.size() - before;
        refused_release(large, large_side);
    }
    if (!answered) state.SkipWithError("a call was not refused with an answer");
    const double us_small = RefusedSide::median_us(small_side.seconds);
    const double us_large = RefusedSide::median_us(large_side.seconds);
    const double release_small = RefusedSide::median_us(small_side.release_seconds);
    const double release_large = RefusedSide::median_us(large_side.release_seconds);
    const auto calls = static_cast<double>(small_side.seconds.size());
    state.counters["us_1k"] = us_small;
    state.counters["us_16m"] = us_large;
    state.counters["release_us_16m"] = release_large;
    // What the call costs beyond releasing its payload.
    state.counters["ratio"] = (us_large - release_large) / (us_small - release_small);
    state.counters["allocated_1k"] = static_cast<double>(small_side.allocated) / calls;
    state.counters["allocated_16m"] = static_cast<double>(large_side.allocated) / calls;
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
}

void BM_RefusedGetBrowserLink(benchmark::State& state) {
    bench_refused_command(state, "get_browser_link", [](const std::string& id) { return Json{{"id", id}}; });
}
BENCHMARK(BM_RefusedGetBrowserLink)->Iterations(400)->UseRealTime();

void BM_RefusedCreateBrowserTab(benchmark::State& state) {
    bench_refused_command(state, "create_browser_tab", &refused_tab);
}
BENCHMARK(BM_RefusedCreateBrowserTab)->Iterations(400)->UseRealTime();

// The excerpt of a value reads only what it keeps.
void BM_LogExcerpt(benchmark::State& state) {
    const std::string small = refused_value(refused_small);
    const std::string large = refused_value(refused_large);
    double small_seconds = 0;
    double large_seconds = 0;
    std::size_t calls = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            auto start = Clock::now();
            benchmark::DoNotOptimize(bc::util::text::log_excerpt(small));
            small_seconds += std::chrono::duration<double>(Clock::now() - start).count();
            start = Clock::now();
            benchmark::DoNotOptimize(bc::util::text::log_excerpt(large));
            large_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
        calls += 1000;
    }
    state.counters["ns_1k"] = small_seconds * 1e9 / static_cast<double>(calls);
    state.counters["ns_16m"] = large_seconds * 1e9 / static_cast<double>(calls);
    state.counters["ratio"] = large_seconds / small_seconds;
}
BENCHMARK(BM_LogExcerpt)->Iterations(50);

}  // namespace
