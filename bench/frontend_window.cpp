// The main window's front end in Debian's Chromium against the real
// executable (frontend_window.mjs, puppeteer-core from tests/frontend):
// - time to interactive: from the navigation's start to the first pool shown
//   (the sidebar's list of contexts from the database), for the first load of
//   a fresh browser profile and for later loads (counters first_ms, p50_ms,
//   p95_ms; target p95 at most 300 ms on loopback);
// - a context switch: two contexts with 10 web-app cards each, 6 of them
//   streaming (the stream limit), switched through the sidebar; from the click
//   to the new canvas drawn with its 10 cards (redraw_p50_ms, redraw_p95_ms;
//   target p95 at most 200 ms) and to the first frame of each of its streaming
//   cards (frames_p50_ms, frames_p95_ms, reported);
// - adding a web app: from "Add web app" to the new card's first frame, on
//   a full canvas (5 web apps and 60 notes in and around the view, so the
//   card goes beside them and the view follows) against an empty one
//   (full_p50_ms, empty_p50_ms, ratio_p50, ratio_p95; target ratio at most
//   1.2);
// - the bundle's size as served: app.js, all the scripts the first screen
//   fetched (app.js and the chunks it imports), the style sheet
//   (app_js_bytes, first_screen_script_bytes, app_css_bytes).
//
// Run: scripts/bench frontend_window (needs `npm ci` in tests/frontend), or
// on chosen cores: taskset -c 4-7 build/bench/bench_frontend_window.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/app/app_process.hpp"
#include "util/json.hpp"

namespace {

using bc::Json;
namespace fs = std::filesystem;

struct AppRun : bc::bench::PrivateAppRun {
    AppRun() : PrivateAppRun("frontend-window") {}
};

bool available(benchmark::State& state) {
    if (const auto missing = bc::bench::front_end_driver_missing(BC_NODE_PROGRAM, BC_FRONTEND_TESTS_DIR);
        !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return false;
    }
    const char* chromium = std::getenv("BC_CHROMIUM");
    if (!fs::exists(chromium && *chromium ? chromium : "/usr/bin/chromium")) {
        state.SkipWithError("Chromium is not available");
        return false;
    }
    return true;
}

Json drive(const AppRun& app, std::string_view mode, const Json& settings) {
    const auto settings_file = app.home() / "settings.json";
    std::ofstream(settings_file) << bc::json::dump(settings);
    const auto errors = app.home() / "drive.err";
    const std::string command = fmt::format("cd {} && {} frontend_window.mjs {} {} {} 2>{}", BC_BENCH_DIR,
                                            BC_NODE_PROGRAM, mode, app.base(), settings_file.string(), errors.string());
    const Json verdict = bc::bench::node_verdict(command, errors);
    return verdict.is_object() ? verdict : Json{{"error", "the verdict is not an object: " + verdict.dump()}};
}

using bc::bench::numbers;
using bc::bench::percentile;

void BM_MainWindowTimeToInteractive(benchmark::State& state) {
    if (!available(state)) return;
    for (auto _ : state) {
        AppRun app;
        if (const auto started = app.start(); !started.empty()) return state.SkipWithError(started.c_str());
        const Json result = drive(app, "interactive", Json{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR}, {"loads", 20}});
        if (result.contains("error")) return state.SkipWithError(result["error"].dump().c_str());
        const auto loads = numbers(result["loads"]);
        if (loads.empty()) return state.SkipWithError("no load was measured");
        state.SetIterationTime(percentile(loads, 0.5) / 1000);
        state.counters["first_ms"] = loads.front();
        const std::vector<double> later(loads.begin() + 1, loads.end());
        state.counters["p50_ms"] = percentile(later, 0.5);
        state.counters["p95_ms"] = percentile(later, 0.95);
        state.counters["app_js_bytes"] = result.value("appJsBytes", 0.0);
        state.counters["first_screen_script_bytes"] = result.value("firstScreenScriptBytes", 0.0);
        state.counters["app_css_bytes"] = result.value("appCssBytes", 0.0);
    }
}
BENCHMARK(BM_MainWindowTimeToInteractive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ContextSwitchWithTenWebApps(benchmark::State& state) {
    if (!available(state)) return;
    for (auto _ : state) {
        AppRun app;
        if (const auto started = app.start(); !started.empty()) return state.SkipWithError(started.c_str());
        const Json result =
            drive(app, "switch", Json{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR}, {"apps", 10}, {"switches", 20}});
        if (result.contains("error")) return state.SkipWithError(result["error"].dump().c_str());
        const auto redraw = numbers(result["redraw"]);
        const auto frames = numbers(result["frames"]);
        if (redraw.empty()) return state.SkipWithError("no switch was measured");
        state.SetIterationTime(percentile(redraw, 0.5) / 1000);
        state.counters["redraw_p50_ms"] = percentile(redraw, 0.5);
        state.counters["redraw_p95_ms"] = percentile(redraw, 0.95);
        state.counters["frames_p50_ms"] = percentile(frames, 0.5);
        state.counters["frames_p95_ms"] = percentile(frames, 0.95);
        state.counters["streaming_cards"] = result.value("streaming", 0.0);
    }
}
BENCHMARK(BM_ContextSwitchWithTenWebApps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_AddWebAppToAFullCanvasAgainstAnEmptyOne(benchmark::State& state) {
    if (!available(state)) return;
    for (auto _ : state) {
        AppRun app;
        if (const auto started = app.start(); !started.empty()) return state.SkipWithError(started.c_str());
        const Json result =
            drive(app, "add",
                  Json{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR}, {"apps", 5}, {"notes", 60}, {"samples", 15}});
        if (result.contains("error")) return state.SkipWithError(result["error"].dump().c_str());
        const auto full = numbers(result["full"]);
        const auto empty = numbers(result["empty"]);
        if (full.empty() || empty.empty()) return state.SkipWithError("no first frame was seen");
        state.SetIterationTime(percentile(full, 0.5) / 1000);
        state.counters["full_p50_ms"] = percentile(full, 0.5);
        state.counters["full_p95_ms"] = percentile(full, 0.95);
        state.counters["empty_p50_ms"] = percentile(empty, 0.5);
        state.counters["empty_p95_ms"] = percentile(empty, 0.95);
        state.counters["ratio_p50"] = percentile(full, 0.5) / percentile(empty, 0.5);
        state.counters["ratio_p95"] = percentile(full, 0.95) / percentile(empty, 0.95);
    }
}
BENCHMARK(BM_AddWebAppToAFullCanvasAgainstAnEmptyOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
