#pragma once

// The browser benchmarks' long runs on one engine (the model or Debian's
// Chromium, installed for the run): 1,000 cycles of some browser work after
// a first one, with our resident memory after a 100-cycle warm-up and at the
// end (within 2 MiB), the Chromium tree's memory over the same span (within
// 5%), and what is left at the end (an empty registry, no pop-up, no live
// engine object, on Chromium no per-target record of the engine's, the
// descriptors back).
//
// Chromium's own processes keep growing by a few KiB a cycle, bare or
// driven by us, and give it back in steps now and then: for a longer look,
// BC_BENCH_CYCLES sets the run's length and BC_BENCH_TREE_TRACE writes the
// tree's memory by process kind every 100 cycles (BC_BENCH_TREE_PURGE: on
// the bare rows, once more after a purge); BC_BENCH_RSS_TRACE writes our
// resident set and heap in use as often.
//
// The Chromium tree is measured with no tab open once its renderers have
// settled, as the PSS of each process kind's own anonymous and shared memory:
// a closed tab's renderer exits a moment later and Chromium may keep a spare
// one, and the file pages of its binary are shared with every other Chromium
// on the machine, so the whole PSS moves with processes that are none of the
// tree's.
//
// Header-only: the benchmarks that include it link the browser libraries and
// Chromium's testing helpers themselves.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"

namespace bc::bench::browser_cycles {

inline double resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// What the allocator hands out now (all arenas, mapped chunks included), in
// KiB: unlike the resident set, blind to pages it keeps free.
inline double heap_in_use_kib() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

inline int descriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// The engine of one benchmark, installed for its run; its end resets the tab
// core's registries for the next one.
class BenchEngine {
public:
    static std::optional<BenchEngine> model(const platform::shell::AppHandle& app) {
        BenchEngine out;
        out.m_model = platform::cef::model::ModelEngine::on_shell(app);
        out.m_engine = out.m_model;
        if (!platform::cef::install_engine(out.m_engine)) return std::nullopt;
        return out;
    }
    // `switches`: the application's own, for a figure that stands for it.
    static std::optional<BenchEngine> chromium(const platform::shell::AppHandle& app, const std::filesystem::path& root,
                                               std::vector<platform::cef::chromium::ChromiumSwitch> switches = {}) {
        if (!platform::cef::chromium::testing::chromium_available()) return std::nullopt;
        platform::cef::chromium::ChromiumEngineSettings settings;
        settings.root_cache_path = root;
        settings.switches = std::move(switches);
        // Nothing resolves but 127.0.0.1 and the hosts "heavy-app-<n>.test" on it
        // (a site each, for pages that must not share a renderer).
        settings.extra_arguments = {
            "--host-resolver-rules=MAP heavy-app-*.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--disable-background-networking"};
        BenchEngine out;
        out.m_chromium = platform::cef::chromium::ChromiumEngine::on_shell(app, std::move(settings));
        out.m_engine = out.m_chromium;
        if (!platform::cef::install_engine(out.m_engine)) return std::nullopt;
        return out;
    }
    BenchEngine(BenchEngine&&) = default;
    ~BenchEngine() {
        if (!m_engine) return;
        plugins::browser::services::installed()->request_contexts->drop_all_for_exit();
        m_engine->shutdown();
        (void)platform::cef::uninstall_engine();
        plugins::browser::services::install(plugins::browser::services::make_services());
    }
    platform::cef::Engine& engine() { return *m_engine; }
    // Null on Chromium.
    platform::cef::model::ModelEngine* model() { return m_model.get(); }
    // The main process of a profile's Chromium (0: none, or the model engine).
    pid_t profile_process(const std::string& profile) const {
        const auto folder = plugins::browser::paths::profile_path(profile);
        return m_chromium && folder ? m_chromium->process_pid(*folder) : 0;
    }
    // On Chromium, what the engine still keeps at the end: the profile's
    // per-target records and browser states (each 0 when nothing leaks).
    void report_records(benchmark::State& state, const std::string& profile) const {
        if (!m_chromium) return;
        const auto folder = plugins::browser::paths::profile_path(profile);
        const auto records = folder ? m_chromium->profile_records(*folder) : std::nullopt;
        state.counters["engine_records_left"] = records ? static_cast<double>(records->total()) : -1.0;
        state.counters["browser_states_left"] =
            static_cast<double>(platform::cef::chromium::ChromiumEngine::live_browser_states());
    }

private:
    BenchEngine() = default;
    std::shared_ptr<platform::cef::Engine> m_engine;
    std::shared_ptr<platform::cef::chromium::ChromiumEngine> m_chromium;
    std::shared_ptr<platform::cef::model::ModelEngine> m_model;
};

// The renderers of a process tree (children started with --type=renderer).
inline int renderers(pid_t root) {
    int count = 0;
    for (pid_t pid : platform::cef::chromium::testing::bare_tree(root)) {
        std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find("--type=renderer") != std::string::npos) ++count;
    }
    return count;
}

// Waits for Chromium's tree to settle (a renderer ends or a spare starts a
// moment after a page went or came), then its PSS in KiB.
inline double settled_pss_kib(pid_t root) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return platform::cef::chromium::testing::bare_pss_kib(root);
}

// The tree's own memory by process kind ("browser", "gpu-process",
// "utility", "zygote", "renderer", ...): the PSS of its anonymous and shared
// memory, in KiB.
inline std::map<std::string, double> own_pss_by_kind(pid_t root) {
    std::map<std::string, double> kinds;
    for (const pid_t pid : platform::cef::chromium::testing::bare_tree(root)) {
        const auto cmd = platform::cef::chromium::testing::read_text(fmt::format("/proc/{}/cmdline", pid));
        std::string kind = "browser";
        if (const auto at = cmd.find("--type="); at != std::string::npos) {
            kind = cmd.substr(at + 7, cmd.find_first_of(std::string("\0 ", 2), at + 7) - at - 7);
        }
        const auto rollup = platform::cef::chromium::testing::read_text(fmt::format("/proc/{}/smaps_rollup", pid));
        for (const std::string_view field : {"\nPss_Anon:", "\nPss_Shmem:"}) {
            if (const auto at = rollup.find(field); at != std::string::npos) {
                kinds[kind] += std::strtod(rollup.c_str() + at + field.size(), nullptr);
            }
        }
    }
    return kinds;
}

// The tree's PSS with no tab open: waits until the renderers have not
// changed for a second (at most 10 s), then as settled_pss_kib; `left` is
// how many stayed.
inline double idle_pss_kib(pid_t root, int& left) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    left = renderers(root);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - since < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = renderers(root);
        if (now != left) since = std::chrono::steady_clock::now();
        left = now;
    }
    return settled_pss_kib(root);
}

// How many cycles a run does: 1,000, or BC_BENCH_CYCLES (hundreds, 200 to
// 100,000) for a longer look at whether the tree still grows.
inline int cycle_count() {
    const char* text = std::getenv("BC_BENCH_CYCLES");
    if (text == nullptr || *text == '\0') return 1000;
    const long n = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp(n / 100 * 100, 200L, 100000L));
}

// Whether BC_BENCH_TREE_TRACE asks for the tree's own memory every 100
// cycles on stderr (each line costs a settle of a second or more).
inline bool tree_trace() {
    const char* text = std::getenv("BC_BENCH_TREE_TRACE");
    return text != nullptr && *text != '\0' && *text != '0';
}

// Whether BC_BENCH_RSS_TRACE asks for our resident set and the heap in use
// every 100 cycles on stderr.
inline bool rss_trace() {
    const char* text = std::getenv("BC_BENCH_RSS_TRACE");
    return text != nullptr && *text != '\0' && *text != '0';
}

// Whether BC_BENCH_TREE_PURGE asks the bare rows to purge the tree after
// each traced line and trace it again.
inline bool tree_purge() {
    const char* text = std::getenv("BC_BENCH_TREE_PURGE");
    return text != nullptr && *text != '\0' && *text != '0';
}

// The Chromium tree's memory at the warm-up, halfway and at the end of a
// run, each taken with no tab open (idle_pss_kib), and its counters.
class TreeMemory {
public:
    explicit TreeMemory(pid_t root) : m_root(root) {}

    void sample() {
        if (m_root <= 0) return;
        int left = 0;
        m_total.push_back(idle_pss_kib(m_root, left));
        m_renderers.push_back(left);
        m_kinds.push_back(own_pss_by_kind(m_root));
    }

    // The counters, each name led by `prefix` ("" or "bare_").
    void report(benchmark::State& state, const std::string& prefix) const {
        if (m_root <= 0 || m_total.size() != 3) return;
        const auto counter = [&](const std::string& name, double value) { state.counters[prefix + name] = value; };
        counter("tree_pss_after_warmup_mib", m_total[0] / 1024.0);
        counter("tree_pss_second_half_growth_pct", (m_total[2] - m_total[1]) * 100.0 / m_total[1]);
        counter("tree_pss_growth_pct", (m_total[2] - m_total[0]) * 100.0 / m_total[0]);
        counter("tree_pss_growth_limit_pct", 5);
        // The renderers left at each measurement, as digits: the same
        // number, or the comparison is of different process sets.
        int digits = 0;
        for (const int n : m_renderers) digits = digits * 10 + std::min(n, 9);
        counter("tree_renderers_warm_half_end", digits);
        // Where the tree's own memory is, and which kind grew from the
        // warm-up to the end; the total PSS above also holds the binary's
        // pages, whose share moves with every other Chromium on the machine.
        double own[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            for (const auto& [kind, kib] : m_kinds[static_cast<std::size_t>(i)]) own[i] += kib;
        }
        for (const auto& [kind, kib] : m_kinds.back()) {
            const auto warm = m_kinds.front().find(kind);
            counter("own_pss_" + kind + "_end_mib", kib / 1024.0);
            counter("own_pss_" + kind + "_growth_mib",
                    (kib - (warm == m_kinds.front().end() ? 0.0 : warm->second)) / 1024.0);
        }
        counter("tree_own_pss_after_warmup_mib", own[0] / 1024.0);
        counter("tree_own_pss_growth_pct", (own[2] - own[0]) * 100.0 / own[0]);
        // The tree's PSS growth with its file pages' share held where it was
        // at the warm-up: what the tree itself added, against all it holds.
        counter("tree_pss_growth_without_file_share_pct", (own[2] - own[0]) * 100.0 / m_total[0]);
        // Whether it still grows or has settled.
        counter("tree_own_pss_second_half_growth_pct", (own[2] - own[1]) * 100.0 / own[1]);
    }

    // With BC_BENCH_TREE_TRACE: a line on stderr of the tree's PSS and its
    // own memory by kind, `done` cycles in, with no tab open.
    void trace(int done, std::string_view tag = "") const {
        if (m_root <= 0 || !tree_trace()) return;
        int left = 0;
        const double total = idle_pss_kib(m_root, left);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() %
            86400;
        std::string line = fmt::format("tree {}{} at {:02}:{:02}:{:02}: pss {:.0f} KiB, renderers {}, own", done, tag,
                                       seconds / 3600, seconds / 60 % 60, seconds % 60, total, left);
        double own = 0;
        for (const auto& [kind, kib] : own_pss_by_kind(m_root)) {
            line += fmt::format(" {} {:.0f}", kind, kib);
            own += kib;
        }
        std::fprintf(stderr, "%s, sum %.0f KiB\n", line.c_str(), own);
    }

private:
    pid_t m_root;
    std::vector<double> m_total;
    std::vector<int> m_renderers;
    std::vector<std::map<std::string, double>> m_kinds;
};

// Runs `cycle` cycle_count() times with ids "<prefix>-<n>", calling `at`
// after cycle 100 (the warm-up), halfway from there and at the end, and
// `every` (when given) after each hundredth; a line on stderr every 100
// cycles shows a long run's progress. False when a cycle failed (the state
// has its error).
inline bool run_cycles(benchmark::State& state, const std::function<bool(const std::string&)>& cycle,
                       std::string_view prefix, const std::function<void(int done)>& at,
                       const std::function<void(int done)>& every = {}) {
    const int count = cycle_count();
    const int half = 100 + (count - 100) / 2;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            if (!cycle(fmt::format("{}-{}", prefix, i))) {
                state.SkipWithError(fmt::format("cycle {} failed", i).c_str());
                return false;
            }
            const int done = i + 1;
            if (done % 100 == 0)
                std::fprintf(stderr, "%.*s: %d cycles\n", static_cast<int>(prefix.size()), prefix.data(), done);
            if (done == 100 || done == half || done == count) at(done);
            if (every && done % 100 == 0) every(done);
        }
    }
    return true;
}

// Runs `cycle` once (the engine's first tab starts what stays for the
// engine's life: a profile's process and its pipe), then 1,000 times with
// ids "<prefix>-<n>", and reports the figures above; `profile_process`
// (asked after the first cycle) answers the Chromium tree's root, 0 for none;
// `leftovers`, when given, adds the counters of what else must be gone at the
// end. False when a cycle failed (the state has its error).
inline bool measure(benchmark::State& state, platform::cef::Engine& engine,
                    const std::function<pid_t()>& profile_process, const std::function<bool(const std::string&)>& cycle,
                    std::string_view prefix, const std::function<void(benchmark::State&)>& leftovers = {}) {
    if (!cycle(fmt::format("{}-first", prefix))) {
        state.SkipWithError("the first cycle failed");
        return false;
    }
    TreeMemory tree(profile_process());
    // The page server closes Chromium's idle connections after a second
    // (the Chromium cases start it so): counted when they are gone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int descriptors_before = descriptors();
    double warm_kib = 0, end_kib = 0, warm_heap_kib = 0, end_heap_kib = 0;
    const bool ran = run_cycles(
        state, cycle, prefix,
        [&](int done) {
            if (done == 100) {
                warm_kib = resident_kib();
                warm_heap_kib = heap_in_use_kib();
            }
            if (done == cycle_count()) {
                end_kib = resident_kib();
                end_heap_kib = heap_in_use_kib();
            }
            tree.sample();
        },
        [&](int done) {
            tree.trace(done);
            if (rss_trace())
                std::fprintf(stderr, "rss %d: %.0f KiB, heap in use %.0f KiB\n", done, resident_kib(),
                             heap_in_use_kib());
        });
    if (!ran) return false;
    state.counters["rss_after_warmup_kib"] = warm_kib;
    state.counters["rss_growth_kib"] = end_kib - warm_kib;
    state.counters["rss_growth_limit_kib"] = 2048;
    // What was handed out and not given back (a leak or a bounded cache
    // filling), against what the allocator only keeps: the resident set a
    // trim gives back.
    state.counters["heap_in_use_growth_kib"] = end_heap_kib - warm_heap_kib;
    ::malloc_trim(0);
    state.counters["rss_returned_by_trim_kib"] = end_kib - resident_kib();
    tree.report(state, "");
    state.counters["registry_left"] =
        static_cast<double>(bc::plugins::browser::services::installed()->tabs->ids().size());
    state.counters["popups_left"] = static_cast<double>(plugins::browser::popups::lifecycle::size());
    state.counters["live_browsers"] = static_cast<double>(engine.counts().browsers);
    state.counters["live_windows"] = static_cast<double>(engine.counts().windows);
    if (leftovers) leftovers(state);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["descriptors_growth"] = descriptors() - descriptors_before;
    return true;
}

// The same on a benchmark's engine, whose profile is "bench".
inline bool measure(benchmark::State& state, BenchEngine& engine, const std::function<bool(const std::string&)>& cycle,
                    std::string_view prefix, const std::function<void(benchmark::State&)>& leftovers = {}) {
    return measure(
        state, engine.engine(), [&] { return engine.profile_process("bench"); }, cycle, prefix,
        [&](benchmark::State& s) {
            engine.report_records(s, "bench");
            if (leftovers) leftovers(s);
        });
}

}  // namespace bc::bench::browser_cycles
