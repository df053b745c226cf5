// Window management on the headless window server, on a shell whose loop runs
// on a thread of its own (the real clock, the dispatcher installed, "main"
// and eight auxiliary windows):
// - present: (a) present_attached_window through the dispatcher until its
//   reply, (b) the same main-thread step posted from a runtime thread with
//   run_on_main_thread and a one-shot (the floor of a main-thread round trip),
//   (c) that step alone on the main thread (the model's own cost); counters a,
//   b, c in microseconds, a/b and b/c;
// - raise: raise_window_level through the dispatcher plus a main-thread
//   barrier against the direct raise on the main thread;
// - memory: long runs of a cycle through the dispatcher with the resident
//   memory after a warm-up and at the end (it must stay within 1 MiB), and
//   the state left behind checked. New cycles are added as a Cycle below.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/window/services.hpp"
#include "plugins/window/attach_window.hpp"
#include "plugins/window/attach_window_timers.hpp"
#include "plugins/window/raise_level.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace attach = bc::plugins::window::attach_window;
using Clock = std::chrono::steady_clock;

constexpr int bench_windows_children = 8;

std::string bench_windows_child(int i) { return fmt::format("aux-{}", i); }

double bench_windows_resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The application every benchmark of this program uses.
class BenchWindowsApp {
public:
    BenchWindowsApp() {
        shell::Builder builder;
        bc::dispatch::install(builder);
        shell::AppContext context;
        auto window = [](std::string label, bool visible) {
            shell::WindowConfig config;
            config.label = std::move(label);
            config.visible = visible;
            config.focus = false;
            config.decorations = false;
            config.size = {1200, 800};
            return config;
        };
        context.windows.push_back(window("main", true));
        for (int i = 0; i < bench_windows_children; ++i)
            context.windows.push_back(window(bench_windows_child(i), false));
        auto built = builder.build(std::move(context));
        if (!built) {
            error = built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        std::promise<void> running;
        auto started = running.get_future();
        (void)handle().run_on_main([&running] { running.set_value(); });
        m_thread = std::thread([this] { (void)m_app->run(); });
        started.wait();
    }
    ~BenchWindowsApp() {
        if (!m_app) return;
        handle().exit(0);
        m_thread.join();
    }

    const shell::AppHandle& handle() const { return m_app->handle(); }

    // Invokes a command as "main" and waits for its answer; an error text or empty.
    std::string invoke(std::string command, bc::Json payload) const {
        auto [tx, rx] = bc::runtime::oneshot<shell::InvokeOutcome>();
        handle().invoke({"main", std::move(command), std::move(payload)},
                        [tx = std::move(tx)](shell::InvokeOutcome outcome) mutable {
                            (void)std::move(tx).send(std::move(outcome));
                        });
        auto outcome = rx.wait();
        if (!outcome) return "no answer";
        if (outcome->kind != shell::InvokeOutcome::Kind::Resolved) return outcome->value.dump();
        return {};
    }

    // Runs `step` on the main thread and waits.
    void on_main(const std::function<void()>& step) const { (void)handle().call_on_main(step); }

    std::string error;

private:
    std::optional<shell::App> m_app;
    std::thread m_thread;
};

BenchWindowsApp& bench_windows_app() {
    static BenchWindowsApp app;
    return app;
}

bc::Json bench_windows_present(const std::string& label, std::int32_t layer) {
    return bc::Json{{"label", label},
                    {"parentLabel", "main"},
                    {"layer", layer},
                    {"bounds", bc::Json{{"x", 10}, {"y", 20}, {"width", 300.25}, {"height", 200.5}}}};
}

const attach::AttachedWindowBounds bench_windows_bounds{10, 20, 300.25, 200.5};

double bench_windows_mean_us(Clock::duration total, std::int64_t runs) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(runs);
}

void BM_PresentThroughDispatcherAgainstMainRoundTripAndStep(benchmark::State& state) {
    auto& app = bench_windows_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    const std::string child = bench_windows_child(0);
    const auto& handle = app.handle();
    constexpr int batch = 200;
    Clock::duration a{}, b{}, c{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        // (a) the command until its reply.
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (auto failed = app.invoke("present_attached_window", bench_windows_present(child, 0)); !failed.empty()) {
                return state.SkipWithError(failed.c_str());
            }
        }
        a += Clock::now() - t0;
        // (b) the same step posted from a runtime thread with
        // run_on_main_thread and a one-shot, timed on that thread.
        auto [done_tx, done_rx] = bc::runtime::oneshot<std::optional<Clock::duration>>();
        const bool spawned = bc::runtime::spawn([&handle, &child, done_tx = std::move(done_tx)]() mutable {
            const auto s0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                auto [tx, rx] = bc::runtime::oneshot<bool>();
                auto posted = handle.run_on_main_thread([&handle, &child, tx = std::move(tx)]() mutable {
                    (void)std::move(tx).send(
                        attach::present_attached_window_on_main(handle, child, "main", 0, bench_windows_bounds)
                            .has_value());
                });
                auto ok = rx.wait();
                if (!posted || !ok || !*ok) {
                    (void)std::move(done_tx).send(std::nullopt);
                    return;
                }
            }
            (void)std::move(done_tx).send(Clock::now() - s0);
        });
        auto posted_time = done_rx.wait();
        if (!spawned || !posted_time || !*posted_time) return state.SkipWithError("the posted present failed");
        b += **posted_time;
        // (c) the step alone, timed on the main thread.
        bool ok = true;
        app.on_main([&] {
            const auto s0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                ok = attach::present_attached_window_on_main(handle, child, "main", 0, bench_windows_bounds)
                         .has_value() &&
                     ok;
            }
            c += Clock::now() - s0;
        });
        if (!ok) return state.SkipWithError("the present step failed");
        runs += batch;
    }
    const double a_us = bench_windows_mean_us(a, runs);
    const double b_us = bench_windows_mean_us(b, runs);
    const double c_us = bench_windows_mean_us(c, runs);
    state.counters["a_dispatcher_us"] = a_us;
    state.counters["b_posted_us"] = b_us;
    state.counters["c_step_us"] = c_us;
    state.counters["a_over_b"] = a_us / b_us;
    state.counters["b_over_c"] = b_us / c_us;
}
BENCHMARK(BM_PresentThroughDispatcherAgainstMainRoundTripAndStep)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_RaiseThroughDispatcherAgainstDirect(benchmark::State& state) {
    auto& app = bench_windows_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    const std::string child = bench_windows_child(1);
    for (int i = 0; i < 3; ++i) {
        if (auto failed = app.invoke("present_attached_window", bench_windows_present(bench_windows_child(i), 0));
            !failed.empty()) {
            return state.SkipWithError(failed.c_str());
        }
    }
    constexpr int batch = 200;
    Clock::duration through{}, direct{};
    std::int64_t runs = 0;
    const bc::Json payload{{"label", child}};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (auto failed = app.invoke("raise_window_level", payload); !failed.empty()) {
                return state.SkipWithError(failed.c_str());
            }
            app.on_main([] {});  // the raise itself has run by now
        }
        through += Clock::now() - t0;
        app.on_main([&] {
            const auto s0 = Clock::now();
            for (int i = 0; i < batch; ++i)
                bc::plugins::window::raise_level::raise_window_level_on_main(app.handle(), child);
            direct += Clock::now() - s0;
        });
        runs += batch;
    }
    const double through_us = bench_windows_mean_us(through, runs);
    const double direct_us = bench_windows_mean_us(direct, runs);
    state.counters["dispatcher_us"] = through_us;
    state.counters["direct_us"] = direct_us;
    state.counters["ratio"] = through_us / direct_us;
    for (int i = 0; i < 3; ++i)
        (void)app.invoke("conceal_attached_window", bc::Json{{"label", bench_windows_child(i)}});
}
BENCHMARK(BM_RaiseThroughDispatcherAgainstDirect)->Unit(benchmark::kMicrosecond)->Iterations(20);

// ---- memory --------------------------------------------------------------------

// One cycle of a memory run: an error text, or empty.
using BenchWindowsCycle = std::function<std::string(BenchWindowsApp&)>;

std::string bench_windows_attach_cycle(BenchWindowsApp& app) {
    for (int i = 0; i < bench_windows_children; ++i) {
        const std::string label = bench_windows_child(i);
        const std::int32_t layer = i % 3;
        for (auto failed : {app.invoke("attach_window_to_parent",
                                       bc::Json{{"label", label}, {"parentLabel", "main"}, {"layer", layer}}),
                            app.invoke("present_attached_window", bench_windows_present(label, layer)),
                            app.invoke("conceal_attached_window", bc::Json{{"label", label}}),
                            app.invoke("detach_window_from_parent", bc::Json{{"label", label}})}) {
            if (!failed.empty()) return failed;
        }
    }
    return {};
}

// The server windows that exist, by probing the ids handed out so far.
std::size_t bench_windows_server_windows(BenchWindowsApp& app) {
    std::size_t count = 0;
    app.on_main([&] {
        auto& server = app.handle().window_server();
        for (bc::platform::windowing::WindowId id = 1; id < 10000; ++id) count += server.window(id).has_value() ? 1 : 0;
    });
    return count;
}

// What a finished attach run must leave: no entries, no children of main, no
// windows made or lost, no retries waiting.
std::string bench_windows_attach_left(BenchWindowsApp& app, std::size_t windows_before) {
    const auto& attached = bc::plugins::window::services_of(app.handle()).attach_registry;
    if (attached.size() != 0) return fmt::format("{} registry entries left", attached.size());
    std::size_t children = 1;
    app.on_main([&] {
        auto main = app.handle().window("main");
        auto handle = main ? main->native_handle() : bc::Result<shell::NativeHandle>{};
        if (!handle || !handle->window) return;
        auto info = app.handle().window_server().window(*handle->window);
        children = info ? info->children.size() : 1;
    });
    if (children != 0) return fmt::format("main has {} children left", children);
    if (const auto now = bench_windows_server_windows(app); now != windows_before) {
        return fmt::format("{} server windows, {} before", now, windows_before);
    }
    if (const auto pending = attach::MainThreadTimers::of(app.handle()).pending(); pending != 0) {
        return fmt::format("{} timers pending", pending);
    }
    return {};
}

void bench_windows_memory_run(benchmark::State& state, int warm_up, int count, const BenchWindowsCycle& cycle,
                              const std::function<std::string(BenchWindowsApp&, std::size_t)>& left) {
    auto& app = bench_windows_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    const std::size_t windows_before = bench_windows_server_windows(app);
    for (int i = 0; i < warm_up; ++i) {
        if (auto failed = cycle(app); !failed.empty()) return state.SkipWithError(failed.c_str());
    }
    double before = 0, after = 0;
    for (auto _ : state) {
        before = bench_windows_resident_kib();
        for (int i = 0; i < count; ++i) {
            if (auto failed = cycle(app); !failed.empty()) return state.SkipWithError(failed.c_str());
        }
        after = bench_windows_resident_kib();
    }
    state.counters["rss_before_kib"] = before;
    state.counters["rss_after_kib"] = after;
    state.counters["rss_growth_kib"] = after - before;
    state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
    if (auto failed = left(app, windows_before); !failed.empty()) return state.SkipWithError(failed.c_str());
    if (after - before > 1024) state.SkipWithError("resident memory grew by more than 1 MiB");
}

void BM_AttachPresentConcealDetachMemory(benchmark::State& state) {
    bench_windows_memory_run(state, 1000, 10000, bench_windows_attach_cycle, bench_windows_attach_left);
}
BENCHMARK(BM_AttachPresentConcealDetachMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// With the journal on, the server keeps only its bound.
void BM_AttachCyclesWithTheJournalOn(benchmark::State& state) {
    auto& app = bench_windows_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    constexpr std::size_t bound = 1000;
    app.handle().window_server().set_journal_enabled(true, bound);
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            if (auto failed = bench_windows_attach_cycle(app); !failed.empty())
                return state.SkipWithError(failed.c_str());
        }
    }
    const auto kept = app.handle().window_server().journal().size();
    app.handle().window_server().set_journal_enabled(false);
    state.counters["journal_entries"] = static_cast<double>(kept);
    if (kept > bound) state.SkipWithError("the journal grew past its bound");
}
BENCHMARK(BM_AttachCyclesWithTheJournalOn)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
