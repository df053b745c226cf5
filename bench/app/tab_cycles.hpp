#pragma once

// Memory and leftovers over long runs of tab lifecycles, shared by the
// benchmarks that open and close tabs: our resident memory, our descriptors,
// and the Chromium tree's PSS (settled, and its own memory by process kind).
// The calls read /proc and sleep while the tree settles; call them from the
// benchmark's thread.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/engine.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/store.hpp"

namespace bc::bench::tab_cycles {

inline double resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

inline int descriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// The renderers in the tree under `root`.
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
// memory, in KiB. The file pages (Chromium's binary, its data files) are
// shared with every other Chromium on the machine, so their PSS moves with
// processes that are none of the tree's (other tests' Chromiums): a growth of
// the whole PSS can be nothing but an outside process ending.
inline std::map<std::string, double> own_pss_by_kind(pid_t root) {
    namespace testing = platform::cef::chromium::testing;
    std::map<std::string, double> kinds;
    for (const pid_t pid : testing::bare_tree(root)) {
        const auto cmd = testing::read_text(fmt::format("/proc/{}/cmdline", pid));
        std::string kind = "browser";
        if (const auto at = cmd.find("--type="); at != std::string::npos) {
            kind = cmd.substr(at + 7, cmd.find_first_of(std::string("\0 ", 2), at + 7) - at - 7);
        }
        const auto rollup = testing::read_text(fmt::format("/proc/{}/smaps_rollup", pid));
        for (const std::string_view field : {"\nPss_Anon:", "\nPss_Shmem:"}) {
            if (const auto at = rollup.find(field); at != std::string::npos) {
                kinds[kind] += std::strtod(rollup.c_str() + at + field.size(), nullptr);
            }
        }
    }
    return kinds;
}

// The tree's PSS with no tab open. A closed tab's renderer takes a moment to
// exit, and Chromium may keep a spare one: a renderer counted at one point
// but not at another is 20 to 40 MiB of difference that is no growth. Waits
// until the renderers have not changed for a second (at most 10 s), then as
// settled_pss_kib; `left` is how many stayed.
inline double idle_pss_kib(pid_t root, int& left) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    left = renderers(root);
    auto since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - since < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = renderers(root);
        if (now != left) since = Clock::now();
        left = now;
    }
    return settled_pss_kib(root);
}

// Runs `cycle` once (the engine's first tab starts what stays for the
// engine's life: a profile's process and its pipe), then 1,000 times with
// ids "<prefix>-<n>": our resident growth after a 100-cycle warm-up (within
// 2 MiB), the Chromium tree's PSS growth over the same span (within 5%;
// `profile_process` answers 0 for none, asked after the first cycle), and
// what is left at the end (an empty registry, no pop-up, no live engine
// object, the descriptors back to their count before the cycles). False when
// a cycle failed (the state has its error).
inline bool measure(benchmark::State& state, platform::cef::Engine& engine,
                    const std::function<pid_t()>& profile_process,
                    const std::function<bool(const std::string&)>& cycle, std::string_view prefix) {
    if (!cycle(fmt::format("{}-first", prefix))) {
        state.SkipWithError("the first cycle failed");
        return false;
    }
    const pid_t pid = profile_process();
    // The renderers left at each measurement: the same number, or the
    // comparison is of different process sets.
    std::vector<int> renderers_at;
    // Each kind's PSS at each measurement.
    std::vector<std::map<std::string, double>> kinds_at;
    const auto tree_kib = [&] {
        if (pid <= 0) return 0.0;
        int left = 0;
        const double kib = idle_pss_kib(pid, left);
        renderers_at.push_back(left);
        kinds_at.push_back(own_pss_by_kind(pid));
        return kib;
    };
    // The page server closes Chromium's idle connections after a second
    // (the Chromium cases start it so): counted when they are gone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int descriptors_before = descriptors();
    double warm_kib = 0, end_kib = 0, warm_tree_kib = 0, half_tree_kib = 0, end_tree_kib = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            if (!cycle(fmt::format("{}-{}", prefix, i))) {
                state.SkipWithError(fmt::format("cycle {} failed", i).c_str());
                return false;
            }
            if (i == 99) {
                warm_kib = resident_kib();
                warm_tree_kib = tree_kib();
            }
            // Halfway: whether the tree still grows or has settled.
            if (i == 549) half_tree_kib = tree_kib();
        }
        end_kib = resident_kib();
        end_tree_kib = tree_kib();
    }
    state.counters["rss_after_warmup_kib"] = warm_kib;
    state.counters["rss_growth_kib"] = end_kib - warm_kib;
    state.counters["rss_growth_limit_kib"] = 2048;
    if (pid > 0) {
        state.counters["tree_pss_after_warmup_mib"] = warm_tree_kib / 1024.0;
        state.counters["tree_pss_second_half_growth_pct"] = (end_tree_kib - half_tree_kib) * 100.0 / half_tree_kib;
        state.counters["tree_pss_growth_pct"] = (end_tree_kib - warm_tree_kib) * 100.0 / warm_tree_kib;
        state.counters["tree_pss_growth_limit_pct"] = 5;
        // As digits: warm-up, halfway, end.
        int digits = 0;
        for (const int n : renderers_at) digits = digits * 10 + std::min(n, 9);
        state.counters["tree_renderers_warm_half_end"] = digits;
        // Where the tree's own memory is, and which kind grew from the
        // warm-up to the end.
        if (kinds_at.size() == 3) {
            double warm_own = 0, half_own = 0, end_own = 0;
            for (const auto& [kind, kib] : kinds_at.front()) warm_own += kib;
            for (const auto& [kind, kib] : kinds_at[1]) half_own += kib;
            for (const auto& [kind, kib] : kinds_at.back()) {
                end_own += kib;
                const auto warm = kinds_at.front().find(kind);
                state.counters["own_pss_" + kind + "_end_mib"] = kib / 1024.0;
                state.counters["own_pss_" + kind + "_growth_mib"] =
                    (kib - (warm == kinds_at.front().end() ? 0.0 : warm->second)) / 1024.0;
            }
            state.counters["tree_own_pss_after_warmup_mib"] = warm_own / 1024.0;
            state.counters["tree_own_pss_growth_pct"] = (end_own - warm_own) * 100.0 / warm_own;
            // Whether it still grows or has settled.
            state.counters["tree_own_pss_second_half_growth_pct"] = (end_own - half_own) * 100.0 / half_own;
        }
    }
    state.counters["registry_left"] = static_cast<double>(plugins::browser::store::testing::ids().size());
    state.counters["popups_left"] = static_cast<double>(plugins::browser::popups::lifecycle::size());
    state.counters["live_browsers"] = static_cast<double>(engine.counts().browsers);
    state.counters["live_windows"] = static_cast<double>(engine.counts().windows);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["descriptors_growth"] = descriptors() - descriptors_before;
    return true;
}

}  // namespace bc::bench::tab_cycles
