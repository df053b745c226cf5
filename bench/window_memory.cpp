// The application window's memory (window_memory.mjs, puppeteer-core from
// tests/frontend): the real executable, its main page in Debian's Chromium
// as the application window runs it (app mode, windowed, on a private Xvfb
// of 1280x800) with 0, 1, 5 and 20 live web apps from a page server on
// 127.0.0.1, beside a bare Chromium app window showing a static page of the
// same size on the same display. The bare window is what a person gets from
// Debian's Chromium in app mode (`chromium --app=URL` through its launcher),
// given only what this machine needs: a profile of its own, the display's
// size, and as root --no-sandbox and --test-type; ours gets exactly the
// application's switches. Both are driven over the same DevTools pipe with
// the same sessions and counts, so the bench's own watching is in both.
// PSS with its swapped part (MiB), summed over /proc/<pid>/smaps_rollup:
// - tree: the application's processes (its database server and the web
//   apps' Chromium with them) plus the window's Chromium;
// - window, main_renderer: the window's Chromium, and its main page's
//   renderer apart; bare: the bare window; ratio = window / bare;
// - own_ratio: the same without file pages (the program's code, shared by
//   both windows, which the kernel keeps in memory or drops as it needs);
// each fresh (the cards just streaming) and after scripted use: the hour
// compressed into `rounds` rounds of what a person does in about a minute
// and a half (another context and back, a web app added there and removed
// through its card's menu, a PDF or a long text previewed, every fourth
// round the agent panel), the cards streaming throughout; "after" is taken
// once the closed agent panel's frame has gone, as it does when idle. Targets with five
// cards: ratio <= 1.3 fresh and after; tree <= 700 MiB after. The nodes of
// the main page are counted after each round: they stay level.
//
// Run: scripts/bench window_memory (needs `npm ci` in tests/frontend and
// Xvfb), or on chosen cores: taskset -c 4-7 build/bench/bench_window_memory.
// BC_WINDOW_MEMORY_ROUNDS sets the rounds (40 by default); BC_WINDOW_MEMORY_SETTINGS,
// a JSON object, adds to what the script is given (e.g. {"dump": true,
// "verbose": true, "steps": ["card"]}) for finding where the memory goes.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/app/app_process.hpp"
#include "util/json.hpp"

namespace {

using bc::Json;
namespace fs = std::filesystem;

constexpr const char* xvfb = "/usr/bin/Xvfb";

struct AppRun : bc::bench::PrivateAppRun {
    AppRun() : PrivateAppRun("window-memory") {}
};

// A private X display for the run; the server goes with it.
class Display {
public:
    Display() {
        int out[2];
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(out[0]);
            const std::string fd = std::to_string(out[1]);
            ::execl(xvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                    static_cast<char*>(nullptr));
            ::_exit(91);
        }
        ::close(out[1]);
        std::string number;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(out[0]);
        if (!number.empty()) m_name = ":" + number;
    }
    ~Display() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    // Empty when it did not start.
    const std::string& name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

bool available(benchmark::State& state) {
    if (const auto missing = bc::bench::front_end_driver_missing(BC_NODE_PROGRAM, BC_FRONTEND_TESTS_DIR);
        !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return false;
    }
    if (!fs::exists("/usr/lib/chromium/chromium") || !fs::exists(xvfb)) {
        state.SkipWithError("Chromium or Xvfb is not available");
        return false;
    }
    return true;
}

int rounds() {
    const char* set = std::getenv("BC_WINDOW_MEMORY_ROUNDS");
    const int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : 40;
}

void BM_WindowMemory(benchmark::State& state) {
    if (!available(state)) return;
    const auto cards = state.range(0);
    for (auto _ : state) {
        Display display;
        if (display.name().empty()) return state.SkipWithError("Xvfb did not start");
        AppRun app;
        if (const auto started = app.start(); !started.empty()) return state.SkipWithError(started.c_str());
        const auto files = app.home() / "files";
        fs::create_directories(files);
        Json settings{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR},
                      {"appPid", app.pid()},
                      {"display", display.name()},
                      {"rounds", rounds()},
                      {"filesDir", files.string()}};
        if (const char* extra = std::getenv("BC_WINDOW_MEMORY_SETTINGS")) {
            const auto more = bc::json::parse(extra);
            if (!more || !more->is_object())
                return state.SkipWithError("BC_WINDOW_MEMORY_SETTINGS is not a JSON object");
            for (const auto& [key, value] : more->items()) settings[key] = value;
        }
        const auto settings_file = app.home() / "settings.json";
        std::ofstream(settings_file) << bc::json::dump(settings);
        const auto errors = app.home() / "drive.err";
        const std::string command =
            fmt::format("cd {} && {} window_memory.mjs {} {} {} 2>{}", BC_BENCH_DIR, BC_NODE_PROGRAM, cards, app.base(),
                        settings_file.string(), errors.string());
        const Json verdict = bc::bench::node_verdict(command, errors);
        if (!verdict.is_object() || verdict.contains("error")) return state.SkipWithError(verdict.dump().c_str());
        const Json& rows = verdict["rows"];
        if (!rows.is_array() || rows.size() != 3) return state.SkipWithError("the verdict has no rows");
        state.SetIterationTime(rows[2].value("useSeconds", 0.0));
        for (const auto& [row, label] : {std::pair{1, "fresh"}, std::pair{2, "after"}}) {
            const Json& r = rows[row];
            state.counters[fmt::format("{}_tree_mib", label)] = r.value("tree", 0.0);
            state.counters[fmt::format("{}_window_mib", label)] = r.value("window", 0.0);
            state.counters[fmt::format("{}_main_renderer_mib", label)] = r.value("mainRenderer", 0.0);
            state.counters[fmt::format("{}_bare_mib", label)] = r.value("bare", 0.0);
            state.counters[fmt::format("{}_ratio", label)] = r.value("ratio", 0.0);
            state.counters[fmt::format("{}_own_ratio", label)] = r.value("ownRatio", 0.0);
        }
        state.counters["streaming_cards"] = rows[2].value("streaming", 0.0);
        // The document's nodes (after a collection) fresh and after, and their
        // growth a round: what stays referenced after a card, view or context is left.
        state.counters["fresh_nodes"] = rows[1].value("nodes", 0.0);
        state.counters["after_nodes"] = rows[2].value("nodes", 0.0);
        state.counters["nodes_growth_per_round"] = rows[2].value("nodesGrowthPerRound", 0.0);
    }
}
BENCHMARK(BM_WindowMemory)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
