// A year's workspace against a small one, in Debian's Chromium against the
// real executable (scale.mjs, puppeteer-core from tests/frontend). Each
// application's database is seeded through SQL after its migrations
// (scale_seed.hpp), its folders filled, and the application started again on
// it; then both are measured sample by sample in one browser:
// - start to interactive: from the executable's start to the sidebar's first
//   row drawn (start_ms), and later loads of the main window (load_p50_ms);
// - the sidebar's list of contexts ready, every context in it and the rows
//   in view drawn (sidebar_p50_ms; it draws only those);
// - switching to the big canvas: its first box drawn (first_paint_p50_ms)
//   and all of them (switch_p50_ms), the notes pool's first read alone from
//   the page (notes_command_p50_ms), and the switch once more with the
//   DevTools Network domain on, which the driver's pages otherwise leave off;
// - a pan or zoom frame, from the input to after its frame (pan_p95_ms,
//   zoom_p95_ms), beside the same probe on a bare page that only moves or
//   scales one layer (the floor line: the browser's own frame wait);
// - a keystroke in the search box to its results drawn (search_p50_ms), and
//   the search command alone from the page (search_command_p50_ms);
// - Files on the canvas's context, its folder of 20,000 entries: its rows in
//   view drawn (files_p50_ms) and all its names in (files_whole_p50_ms),
//   its listing command alone (files_command_p50_ms) and the names-only
//   listing drawn first (files_names_command_p50_ms);
// - the core's resident memory with every page open (core_rss_mib), and its
//   share in heap and stacks, in mapped files, and its peak.
// The big workspace also holds the hostile sizes: a group of 5,000 notes, a
// note at 1e300, and a context title of 4,096 characters, a note of 1 MiB
// and a search of 10,000 characters asked of it; each answer is printed.
//
// Goals: each figure of the big workspace at most 1.5x the small one's, a pan
// or zoom frame p95 at most 16 ms, a keystroke to results at most 50 ms, the
// core at most 150 MiB. The program prints each figure against its goal.
//
// Run: scripts/bench scale (needs `npm ci` in tests/frontend), or on chosen
// cores: taskset -c 4-11 build/bench/bench_scale. Bounded: the seeding of each
// statement by the server, the front-end half by its own 7-minute guard.
// BC_SCALE_STATEMENT_LOG=<folder> has each database log every statement after
// the seed, with its duration and a millisecond clock, and keeps the logs there
// as small-server.log and big-server.log: the database thread's share of a
// switch, read beside the page's call times.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/app/app_process.hpp"
#include "bench/scale_seed.hpp"
#include "util/json.hpp"

namespace {

using bc::Json;
namespace fs = std::filesystem;
namespace scale = bc::bench::scale;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The md5-named ids the seed gives, as the database spells them.
std::string seeded_id(bc::plugins::db::connection::EmbeddedDbConnection& conn, const std::string& expression) {
    auto id = conn.query_optional_string("SELECT (" + expression + ")::text");
    return id && *id ? **id : "";
}

// Where the databases' statement logs are kept, or empty for none.
fs::path statement_log_folder() {
    const char* folder = std::getenv("BC_SCALE_STATEMENT_LOG");
    return folder && *folder ? fs::path(folder) : fs::path();
}

// One workspace: its private home, the application on it, and what the
// front-end half needs to know of it.
struct Space {
    const scale::Workspace& w;
    fs::path home;
    std::unique_ptr<bc::bench::AppProcess> app;
    double seed_ms = 0;
    double launch_ms = 0;
    Json settings;

    explicit Space(const scale::Workspace& workspace) : w(workspace) {
        std::string pattern = (fs::temp_directory_path() / fmt::format("bc-bench-scale-{}-XXXXXX", w.name)).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            // As root the database server runs as postgres, which must pass through.
            ::chmod(pattern.c_str(), 0711);
            home = pattern;
        }
    }
    ~Space() {
        app.reset();
        std::error_code ignored;
        if (const fs::path kept = statement_log_folder(); !kept.empty() && !home.empty()) {
            fs::create_directories(kept, ignored);
            fs::copy_file(home / "app" / "data" / "db" / "server.log", kept / fmt::format("{}-server.log", w.name),
                          fs::copy_options::overwrite_existing, ignored);
        }
        if (!home.empty()) fs::remove_all(home, ignored);
    }
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;

    std::string start() {
        app = std::make_unique<bc::bench::AppProcess>(home / "app");
        app->env = {{"BRINDLECOURT_NO_WINDOW", "1"}};
        const auto started = Clock::now();
        auto failed = app->start();
        if (!failed.empty()) return failed;
        // The address comes before the database is up: the probe answers once it is.
        const std::string probe = app->invoke("probe_db_embedded", "{}");
        launch_ms = ms_since(started);
        return probe.starts_with("{\"ok\"") ? "" : "the database did not come up: " + probe;
    }

    // First start (the migrations), the seed, the folders, then the start measured.
    std::string prepare() {
        if (home.empty()) return "no private folder";
        if (auto failed = start(); !failed.empty()) return failed;
        auto conn = app->database();
        if (!conn) return conn.error().to_string();
        const auto seeding = Clock::now();
        auto off = conn->execute_batch("SET statement_timeout = 0");
        if (!off) return off.error().to_string();
        for (const auto& statement : scale::seed_statements(w)) {
            auto done = conn->execute_batch(statement);
            if (!done) return fmt::format("seed: {}: {}", done.error().to_string(), statement.substr(0, 200));
        }
        std::fprintf(stderr, "scale: %s seeded in %.0f ms\n", w.name, ms_since(seeding));
        seed_ms = ms_since(seeding);
        if (!statement_log_folder().empty()) {
            // Kept by the server for its next start; one statement each, as
            // ALTER SYSTEM runs in no transaction block.
            for (const char* setting :
                 {"ALTER SYSTEM SET log_min_duration_statement = 0", "ALTER SYSTEM SET log_line_prefix = '%m [%p] '"}) {
                if (auto set = conn->execute_batch(setting); !set) return set.error().to_string();
            }
        }
        const std::string canvas = seeded_id(*conn, scale::context_id_sql("1"));
        const std::string from = seeded_id(*conn, scale::context_id_sql("2"));
        if (canvas.empty() || from.empty()) return "the seeded contexts cannot be read back";
        // The canvas's context keeps its own folder under the application's home.
        const fs::path folder = home / "app" / "home" / ".local" / "share" / "com.brindlecourt.desktop.core" / canvas;
        std::error_code ec;
        fs::create_directories(folder, ec);
        for (int i = 0; i < w.folder_entries && !ec; ++i) {
            std::ofstream(folder / fmt::format("entry-{:05}.txt", i)) << i;
        }
        if (ec) return "cannot fill " + folder.string() + ": " + ec.message();
        settings = Json{{"name", w.name}, {"contexts", w.contexts},   {"canvas", canvas},
                        {"from", from},   {"boxes", w.drawn_boxes()}, {"folderEntries", w.folder_entries}};
        if (w.hostile_notes > 0) {
            settings["hostile"] = seeded_id(*conn, scale::context_id_sql(std::to_string(w.contexts)));
            settings["hostileBoxes"] = w.hostile_notes;
            settings["hostileNote"] = seeded_id(*conn, "md5('scale-hostile-note-1')::uuid");
        }
        // Started again on the seeded data: the start a person meets.
        app.reset();
        if (auto failed = start(); !failed.empty()) return "second start: " + failed;
        settings["base"] = app->base;
        settings["pid"] = app->pid();
        settings["launchMs"] = launch_ms;
        return "";
    }
};

using bc::bench::numbers;
using bc::bench::percentile;

struct Row {
    std::string name;
    double small = 0;
    double big = 0;
    // A ceiling of its own (ms or MiB) besides the ratio, or 0 for none.
    double ceiling = 0;
    bool ratio = true;
};

void BM_AYearsWorkspaceAgainstASmallOne(benchmark::State& state) {
    if (const auto missing = bc::bench::front_end_driver_missing(BC_NODE_PROGRAM, BC_FRONTEND_TESTS_DIR);
        !missing.empty()) {
        return state.SkipWithError(missing.c_str());
    }
    const char* chromium = std::getenv("BC_CHROMIUM");
    if (!fs::exists(chromium && *chromium ? chromium : "/usr/bin/chromium"))
        return state.SkipWithError("Chromium is not available");
    for (auto _ : state) {
        Space small(scale::small);
        Space big(scale::big);
        for (Space* s : {&small, &big}) {
            if (const auto failed = s->prepare(); !failed.empty()) {
                return state.SkipWithError(fmt::format("{}: {}", s->w.name, failed).c_str());
            }
        }
        const auto settings_file = big.home / "settings.json";
        std::ofstream(settings_file) << bc::json::dump(
            Json{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR},
                 {"samples", 9},
                 {"workspaces", Json::array({small.settings, big.settings})}});
        const auto errors = big.home / "drive.err";
        const std::string command = fmt::format("cd {} && {} scale.mjs measure - {} 2>{}", BC_BENCH_DIR,
                                                BC_NODE_PROGRAM, settings_file.string(), errors.string());
        const Json v = bc::bench::node_verdict(command, errors, [](const std::string& line) {
            if (line.starts_with("scale: ")) std::fprintf(stderr, "%s\n", line.c_str());
        });
        if (!v.is_object() || v.contains("error")) return state.SkipWithError(v.dump().c_str());
        const Json& s = v["small"];
        const Json& b = v["big"];
        const auto p = [](const Json& side, const char* key, double q) { return percentile(numbers(side[key]), q); };
        std::vector<Row> rows = {
            {"start_ms", s.value("launchToInteractive", 0.0), b.value("launchToInteractive", 0.0)},
            {"load_p50_ms", p(s, "loads", 0.5), p(b, "loads", 0.5)},
            {"sidebar_p50_ms", p(s, "sidebar", 0.5), p(b, "sidebar", 0.5)},
            {"switch_p50_ms", p(s, "switchAll", 0.5), p(b, "switchAll", 0.5)},
            {"first_paint_p50_ms", p(s, "switchFirst", 0.5), p(b, "switchFirst", 0.5)},
            {"notes_command_p50_ms", p(s, "notesCommand", 0.5), p(b, "notesCommand", 0.5), 0, false},
            {"pan_p95_ms", p(s, "pan", 0.95), p(b, "pan", 0.95), 16},
            {"zoom_p95_ms", p(s, "zoom", 0.95), p(b, "zoom", 0.95), 16},
            {"search_p50_ms", p(s, "search", 0.5), p(b, "search", 0.5), 50},
            {"search_command_p50_ms", p(s, "searchCommand", 0.5), p(b, "searchCommand", 0.5)},
            {"files_p50_ms", p(s, "files", 0.5), p(b, "files", 0.5)},
            {"files_whole_p50_ms", p(s, "filesWhole", 0.5), p(b, "filesWhole", 0.5)},
            {"files_command_p50_ms", p(s, "filesCommand", 0.5), p(b, "filesCommand", 0.5)},
            {"files_names_command_p50_ms", p(s, "filesNamesCommand", 0.5), p(b, "filesNamesCommand", 0.5)},
            {"core_rss_mib", s["core"].value("rssMiB", 0.0), b["core"].value("rssMiB", 0.0), 150, false},
        };
        std::printf(
            "\nscale: seeded small in %.0f ms, big in %.0f ms (%d contexts, %d canvas items, %d searchable, %d usage "
            "and history rows, %d chats); launch to address small %.0f ms, big %.0f ms\n",
            small.seed_ms, big.seed_ms, scale::big.contexts, scale::big.canvas_items(), scale::big.searchable(),
            scale::big.usage_and_history(), scale::big.chats, small.launch_ms, big.launch_ms);
        std::printf("%-24s %10s %10s %7s  %s\n", "figure", "small", "big", "ratio", "goal");
        for (const auto& r : rows) {
            const double ratio = r.small > 0 ? r.big / r.small : 0;
            const bool ratio_ok = !r.ratio || ratio <= 1.5;
            const bool ceiling_ok = r.ceiling == 0 || r.big <= r.ceiling;
            std::string goal = r.ratio ? "<= 1.5x" : "";
            if (r.ceiling > 0) goal += fmt::format("{}<= {:.0f}", goal.empty() ? "" : ", ", r.ceiling);
            std::printf("%-24s %10.1f %10.1f %6.2fx  %s %s\n", r.name.c_str(), r.small, r.big, ratio, goal.c_str(),
                        ratio_ok && ceiling_ok ? "holds" : "MISSES");
            state.counters["small_" + r.name] = r.small;
            state.counters["big_" + r.name] = r.big;
        }
        // The same switch taken with the DevTools Network domain on, which the
        // driver's pages leave off (the application's window has no such watcher).
        std::printf(
            "switch with the Network domain on: first paint p50 small %.1f big %.1f ms, switch p50 small %.1f "
            "big %.1f ms (%.2fx)\n",
            p(s, "switchNetworkFirst", 0.5), p(b, "switchNetworkFirst", 0.5), p(s, "switchNetworkAll", 0.5),
            p(b, "switchNetworkAll", 0.5),
            p(s, "switchNetworkAll", 0.5) > 0 ? p(b, "switchNetworkAll", 0.5) / p(s, "switchNetworkAll", 0.5) : 0);
        // The same probes on a bare page whose input only moves or scales one
        // layer: what the browser's frame takes here whatever the page does.
        for (const char* probe : {"pan", "zoom"}) {
            const double floor50 = p(v["floor"], probe, 0.5);
            const double floor95 = p(v["floor"], probe, 0.95);
            const double small95 = p(s, probe, 0.95);
            const double big95 = p(b, probe, 0.95);
            std::printf("%s floor, bare page: p50 %.1f ms, p95 %.1f ms; p95 over the floor's: small %.2fx, big %.2fx\n",
                        probe, floor50, floor95, floor95 > 0 ? small95 / floor95 : 0,
                        floor95 > 0 ? big95 / floor95 : 0);
            state.counters[fmt::format("floor_{}_p50_ms", probe)] = floor50;
            state.counters[fmt::format("floor_{}_p95_ms", probe)] = floor95;
        }
        // The zoom steps split in a pass of their own: the page's handlers and
        // its frame's work are the page's, the wait for the frame the browser's.
        const auto split = [&](const char* side, const char* part) {
            std::vector<double> values;
            for (const auto& one : v["zoomSplit"][side])
                if (one.is_object() && one[part].is_number()) values.push_back(one[part].get<double>());
            return values;
        };
        const auto own_p95 = [&](const char* side) {
            auto handlers = split(side, "handlers");
            const auto frame = split(side, "frame");
            for (std::size_t i = 0; i < handlers.size() && i < frame.size(); ++i) handlers[i] += frame[i];
            return percentile(handlers, 0.95);
        };
        for (const char* side : {"small", "big", "floor"}) {
            std::printf(
                "zoom split, %s (%zu steps): handlers p50 %.1f p95 %.1f, wait for the frame p50 %.1f p95 %.1f, "
                "frame work p50 %.1f p95 %.1f, own work p95 %.1f ms (%.2fx the bare page's)\n",
                side, split(side, "frame").size(), percentile(split(side, "handlers"), 0.5),
                percentile(split(side, "handlers"), 0.95), percentile(split(side, "wait"), 0.5),
                percentile(split(side, "wait"), 0.95), percentile(split(side, "frame"), 0.5),
                percentile(split(side, "frame"), 0.95), own_p95(side),
                own_p95("floor") > 0 ? own_p95(side) / own_p95("floor") : 0);
        }
        for (const char* side : {"small", "big"}) {
            const Json& core = v[side]["core"];
            std::printf("core memory, %s: resident %.1f MiB (heap and stacks %.1f, mapped files %.1f), peak %.1f MiB\n",
                        side, core.value("rssMiB", 0.0), core.value("anonMiB", 0.0), core.value("fileMiB", 0.0),
                        core.value("hwmMiB", 0.0));
        }
        // With BC_SCALE_SWITCH_TRACE, what the watched switch's trace says of
        // the page's main thread (the driver reads it from the trace).
        const Json traced = v.value("switchCalls", Json::object());
        for (const char* side : {"small", "big"}) {
            const Json main = traced.is_object() && traced.contains(side) && traced[side].is_object()
                                  ? traced[side].value("mainThread", Json())
                                  : Json();
            if (main.is_object()) std::printf("switch trace, %s: main thread %s\n", side, main.dump().c_str());
        }
        std::printf("hostile sizes: %s\n", v["hostile"].dump().c_str());
        for (const char* side : {"small", "big"}) {
            if (!v[side]["pageErrors"].empty())
                std::printf("%s page errors: %s\n", side, v[side]["pageErrors"].dump().c_str());
        }
        std::printf("samples: %s\n", v.dump().c_str());
        state.SetIterationTime(p(b, "switchAll", 0.5) / 1000);
    }
}
BENCHMARK(BM_AYearsWorkspaceAgainstASmallOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
