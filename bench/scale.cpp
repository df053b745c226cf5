// A year's workspace against a small one, in Debian's Chromium against the
// real executable (scale.mjs, puppeteer-core from tests/frontend). Each
// application's database is seeded through SQL after its migrations
// (scale_seed.hpp), its folders filled, and the application started again on
// it; then both are measured sample by sample in one browser:
// - start to interactive: from the executable's start to the sidebar's first
//   row drawn (start_ms), and later loads of the main window (load_p50_ms);
// - the sidebar's list of contexts ready, every context in it and the rows
//   in view drawn (sidebar_p50_ms; it draws only those);
// - switching to the big canvas: its first box drawn (first_paint_p50_ms),
//   every card in view drawn (switch_p50_ms) and all of them laid out
//   (switch_all_p50_ms), the notes pool's first read alone from
//   the page (notes_command_p50_ms), and the switch once more with the
//   DevTools Network domain on, which the driver's pages otherwise leave off;
// - a pan frame, from the pointer's move to after its frame (pan_p95_ms);
// - a zoom click, each sent at a chosen phase of the browser's frame (the
//   same phases on every page): from the click to after the next frame
//   (zoom_p95_ms), and the zoom frame, the click's handlers and that frame's
//   work without the wait for the frame to begin (zoom_frame_p95_ms);
// - both beside the same probes on a bare page that only moves or scales one
//   layer (the floor lines: the browser's own frame wait), with the zoom
//   clicks whose frame came a frame later than the bare page's at the same
//   phase (missed frames);
// - each measured switch's cards in view, their markup (a note's text in its
//   box) put into a bare page at once with the application's style sheet and
//   no script, probed as the switch is (the switch floor line: what drawing
//   those cards costs the browser alone);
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
// switch, read beside the page's call times. BC_SCALE_SMALL=view gives the
// small workspace a canvas of just the cards the big one shows at its switch,
// so that the ratios say what the big workspace's size costs beyond them.
// BC_SCALE_SAMPLES=N takes N samples of each workspace (9 unless set).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

double p(const Json& side, const char* key, double q) { return percentile(numbers(side.value(key, Json())), q); }

struct Row {
    std::string name;
    double small = 0;
    double big = 0;
    // A ceiling of its own (ms or MiB) besides the ratio, or 0 for none.
    double ceiling = 0;
    bool ratio = true;
};

std::vector<Row> figure_rows(const Json& s, const Json& b) {
    return {
        {"start_ms", s.value("launchToInteractive", 0.0), b.value("launchToInteractive", 0.0)},
        {"load_p50_ms", p(s, "loads", 0.5), p(b, "loads", 0.5)},
        {"sidebar_p50_ms", p(s, "sidebar", 0.5), p(b, "sidebar", 0.5)},
        // What a person waits for: every card in view drawn. The rest of a
        // large canvas comes after (switch_all), with no goal of its own.
        {"switch_p50_ms", p(s, "switchView", 0.5), p(b, "switchView", 0.5)},
        {"switch_all_p50_ms", p(s, "switchAll", 0.5), p(b, "switchAll", 0.5), 0, false},
        {"first_paint_p50_ms", p(s, "switchFirst", 0.5), p(b, "switchFirst", 0.5)},
        {"notes_command_p50_ms", p(s, "notesCommand", 0.5), p(b, "notesCommand", 0.5), 0, false},
        {"pan_p95_ms", p(s, "pan", 0.95), p(b, "pan", 0.95), 16},
        // A click waits for the browser's next frame, up to a whole interval,
        // so its frame's goal is the zoom frame's: the click's own work.
        {"zoom_p95_ms", p(s, "zoom", 0.95), p(b, "zoom", 0.95)},
        {"zoom_frame_p95_ms", p(s, "zoomFrame", 0.95), p(b, "zoomFrame", 0.95), 16},
        {"search_p50_ms", p(s, "search", 0.5), p(b, "search", 0.5), 50},
        {"search_command_p50_ms", p(s, "searchCommand", 0.5), p(b, "searchCommand", 0.5)},
        {"files_p50_ms", p(s, "files", 0.5), p(b, "files", 0.5)},
        {"files_whole_p50_ms", p(s, "filesWhole", 0.5), p(b, "filesWhole", 0.5)},
        {"files_command_p50_ms", p(s, "filesCommand", 0.5), p(b, "filesCommand", 0.5)},
        {"files_names_command_p50_ms", p(s, "filesNamesCommand", 0.5), p(b, "filesNamesCommand", 0.5)},
        {"core_rss_mib", s["core"].value("rssMiB", 0.0), b["core"].value("rssMiB", 0.0), 150, false},
    };
}

void print_rows(const std::vector<Row>& rows, benchmark::State& state) {
    std::printf("%-26s %10s %10s %7s  %s\n", "figure", "small", "big", "ratio", "goal");
    for (const auto& r : rows) {
        const double ratio = r.small > 0 ? r.big / r.small : 0;
        const bool ratio_ok = !r.ratio || ratio <= 1.5;
        const bool ceiling_ok = r.ceiling == 0 || r.big <= r.ceiling;
        std::string goal = r.ratio ? "<= 1.5x" : "";
        if (r.ceiling > 0) goal += fmt::format("{}<= {:.0f}", goal.empty() ? "" : ", ", r.ceiling);
        std::printf("%-26s %10.1f %10.1f %6.2fx  %s %s\n", r.name.c_str(), r.small, r.big, ratio, goal.c_str(),
                    ratio_ok && ceiling_ok ? "holds" : "MISSES");
        state.counters["small_" + r.name] = r.small;
        state.counters["big_" + r.name] = r.big;
    }
}

// The same probes on a bare page whose input only moves or scales one layer:
// what the browser's frame takes here whatever the page does.
void print_floors(const Json& v, benchmark::State& state) {
    for (const char* probe : {"pan", "zoom"}) {
        const double floor50 = p(v["floor"], probe, 0.5);
        const double floor95 = p(v["floor"], probe, 0.95);
        const double small95 = p(v["small"], probe, 0.95);
        const double big95 = p(v["big"], probe, 0.95);
        std::printf("%s floor, bare page: p50 %.1f ms, p95 %.1f ms; p95 over the floor's: small %.2fx, big %.2fx\n",
                    probe, floor50, floor95, floor95 > 0 ? small95 / floor95 : 0, floor95 > 0 ? big95 / floor95 : 0);
        state.counters[fmt::format("floor_{}_p50_ms", probe)] = floor50;
        state.counters[fmt::format("floor_{}_p95_ms", probe)] = floor95;
    }
}

// One click of the zoom probe, sent at the k-th phase of the sequence every
// page shares: where it fell in its frame and its time to after the next
// frame's work.
struct PhasedClick {
    double chosen = 0;
    double phase = 0;
    double total = 0;
    double off_grid = 0;

    // The frame interval, counted from the click's own, in which the work of
    // the frame that shows it ended: the frame a person sees it in.
    int shown_in(double frame_ms) const { return static_cast<int>(std::floor((phase + total) / frame_ms)); }
};

// Each click's phase is counted from the frame its chosen phase is in, so a
// click sent just before a frame's end that fell just after it is counted
// from the same frame as the bare page's.
std::map<int, PhasedClick> phased_clicks(const Json& page, double frame_ms) {
    std::map<int, PhasedClick> clicks;
    const Json list = page.value("zoomClicks", Json());
    if (!list.is_array()) return clicks;
    for (const auto& c : list) {
        if (!c.is_object() || !c.value("k", Json()).is_number_integer()) continue;
        const double chosen = c.value("chosen", 0.0);
        const double off = c.value("phase", 0.0) - chosen;
        clicks[c["k"].get<int>()] = {chosen, chosen + off - frame_ms * std::round(off / frame_ms),
                                     c.value("total", 0.0), c.value("offGrid", 0.0)};
    }
    return clicks;
}

// The switch's floor: the cards it leaves in view put into a bare page at
// once, with the application's style sheet and no script of ours, probed as
// the switch is. What drawing them costs the browser alone, so the least the
// big switch could take is the small one's and what its cards add there.
void print_switch_floor(const Json& v, benchmark::State& state) {
    const Json f = v.value("switchFloor", Json::object());
    if (!f.is_object() || !f.contains("cards")) return;
    const double small = p(f, "small", 0.5);
    const double big = p(f, "big", 0.5);
    const double s = p(v["small"], "switchView", 0.5);
    const double least = s + big - small;
    std::printf(
        "switch floor, each switch's cards in view put in a bare page at once: p50 small %.1f ms (%.0f cards), big "
        "%.1f ms (%.0f cards); so the big switch at least %.1f ms, %.2fx the small one's (it took %.1f)\n",
        small, p(f["cards"], "small", 0.5), big, p(f["cards"], "big", 0.5), least, s > 0 ? least / s : 0,
        p(v["big"], "switchView", 0.5));
    state.counters["floor_switch_small_p50_ms"] = small;
    state.counters["floor_switch_big_p50_ms"] = big;
}

// Whether the clicks fell where they were sent: each one's distance from its
// chosen phase, and how far the frames' starts were from one grid of the
// measured interval.
void print_phases(const std::vector<std::map<int, PhasedClick>>& pages, double frame_ms) {
    std::vector<double> off;
    double off_grid = 0;
    for (const auto& page : pages) {
        for (const auto& [k, c] : page) {
            off.push_back(std::abs(c.phase - c.chosen));
            off_grid = std::max(off_grid, c.off_grid);
        }
    }
    const auto within = std::count_if(off.begin(), off.end(), [](double d) { return d <= 1; });
    std::printf(
        "zoom clicks at chosen phases of the frame (interval %.2f ms, %zu clicks): off the chosen phase p50 %.2f "
        "p95 %.2f ms, %.0f%% within 1 ms; frame starts off the grid at most %.2f ms\n",
        frame_ms, off.size(), percentile(off, 0.5), percentile(off, 0.95),
        off.empty() ? 0.0 : 100.0 * static_cast<double>(within) / static_cast<double>(off.size()), off_grid);
}

// A page's zoom clicks against the bare page's at the same phases, each
// beside the bare page's click that fell nearest to it in its frame: the
// difference of their times to after the next frame's work, and the clicks
// shown a frame later than the bare page's (missed frames) or earlier.
void print_against_floor(const char* side, const Json& v, const std::map<int, PhasedClick>& page,
                         const std::map<int, PhasedClick>& floor, double frame_ms) {
    std::vector<double> later;
    int missed = 0;
    int earlier = 0;
    for (const auto& [k, c] : page) {
        const auto nearest = std::min_element(floor.begin(), floor.end(), [&](const auto& a, const auto& b) {
            return std::abs(a.second.phase - c.phase) < std::abs(b.second.phase - c.phase);
        });
        if (nearest == floor.end()) continue;
        const PhasedClick& f = nearest->second;
        later.push_back(c.total - f.total);
        missed += c.shown_in(frame_ms) > f.shown_in(frame_ms) ? 1 : 0;
        earlier += c.shown_in(frame_ms) < f.shown_in(frame_ms) ? 1 : 0;
    }
    const double pairs = static_cast<double>(later.size());
    std::printf(
        "zoom, %s: click to after the next frame's work p50 %.1f p95 %.1f ms (the bare page p50 %.1f p95 %.1f; "
        "later than it at the same phase by p50 %.1f p95 %.1f ms); zoom frame (handlers and the frame's work) p50 "
        "%.1f p95 %.1f ms; missed frames against the bare page %d of %zu (%.1f%%), earlier %d\n",
        side, p(v[side], "zoom", 0.5), p(v[side], "zoom", 0.95), p(v["floor"], "zoom", 0.5),
        p(v["floor"], "zoom", 0.95), percentile(later, 0.5), percentile(later, 0.95), p(v[side], "zoomFrame", 0.5),
        p(v[side], "zoomFrame", 0.95), missed, later.size(), pairs > 0 ? 100.0 * missed / pairs : 0.0, earlier);
}

// Each page's click to after the next frame by where in the frame it fell,
// in quarters of the frame: its p50 there.
void print_by_quarter(const std::vector<std::pair<const char*, std::map<int, PhasedClick>>>& pages, double frame_ms) {
    std::string line = "zoom, click to after the next frame by quarter of the frame it fell in, p50 ms:";
    for (const auto& [side, clicks] : pages) {
        std::vector<std::vector<double>> quarters(4);
        for (const auto& [k, c] : clicks) {
            const double at = std::fmod(std::fmod(c.phase, frame_ms) + frame_ms, frame_ms);
            quarters[std::min<std::size_t>(3, static_cast<std::size_t>(4 * at / frame_ms))].push_back(c.total);
        }
        line += fmt::format(" {}", side);
        for (const auto& q : quarters) line += fmt::format(" {:.1f}", percentile(q, 0.5));
        line += ";";
    }
    line.pop_back();
    std::printf("%s\n", line.c_str());
}

// The zoom probe's clicks, each page's sent at the same phases of the frame.
void print_phased_zoom(const Json& v) {
    const double frame_ms = v.value("zoomFrameMs", 1000.0 / 60);
    const auto floor = phased_clicks(v["floor"], frame_ms);
    const auto small = phased_clicks(v["small"], frame_ms);
    const auto big = phased_clicks(v["big"], frame_ms);
    print_phases({floor, small, big}, frame_ms);
    print_against_floor("small", v, small, floor, frame_ms);
    print_against_floor("big", v, big, floor, frame_ms);
    print_by_quarter({{"floor", floor}, {"small", small}, {"big", big}}, frame_ms);
}

// The zoom steps split in a pass of their own: the page's handlers and its
// frame's work are the page's, the wait for the frame the browser's.
void print_zoom_split(const Json& v) {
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
}

// The core's memory, the watched switches' traces, the hostile sizes and the
// pages' errors, then every sample.
void print_the_rest(const Json& v) {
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
}

// BC_SCALE_SAMPLES=N (1 to 100) measures N samples of each workspace instead of 9.
int samples_asked() {
    const char* asked = std::getenv("BC_SCALE_SAMPLES");
    if (asked == nullptr) return 9;
    char* end = nullptr;
    const long n = std::strtol(asked, &end, 10);
    if (end == asked || *end != '\0' || n < 1 || n > 100) {
        std::fprintf(stderr, "scale: BC_SCALE_SAMPLES=%s is not a count from 1 to 100; measuring 9\n", asked);
        return 9;
    }
    return static_cast<int>(n);
}

void BM_AYearsWorkspaceAgainstASmallOne(benchmark::State& state) {
    if (const auto missing = bc::bench::front_end_driver_missing(BC_NODE_PROGRAM, BC_FRONTEND_TESTS_DIR);
        !missing.empty()) {
        return state.SkipWithError(missing.c_str());
    }
    const char* chromium = std::getenv("BC_CHROMIUM");
    if (!fs::exists(chromium && *chromium ? chromium : "/usr/bin/chromium"))
        return state.SkipWithError("Chromium is not available");
    for (auto _ : state) {
        // BC_SCALE_SMALL=view: the small workspace's canvas holds the big
        // canvas's view instead of its 20 items.
        const char* small_kind = std::getenv("BC_SCALE_SMALL");
        const bool view = small_kind != nullptr && std::string_view(small_kind) == "view";
        if (view) std::fprintf(stderr, "scale: the small workspace's canvas holds the big canvas's view\n");
        Space small(view ? scale::small_with_big_view : scale::small);
        Space big(scale::big);
        for (Space* s : {&small, &big}) {
            if (const auto failed = s->prepare(); !failed.empty()) {
                return state.SkipWithError(fmt::format("{}: {}", s->w.name, failed).c_str());
            }
        }
        const auto settings_file = big.home / "settings.json";
        std::ofstream(settings_file) << bc::json::dump(
            Json{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR},
                 {"samples", samples_asked()},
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
        std::printf(
            "\nscale: seeded small in %.0f ms, big in %.0f ms (%d contexts, %d canvas items, %d searchable, %d usage "
            "and history rows, %d chats); launch to address small %.0f ms, big %.0f ms\n",
            small.seed_ms, big.seed_ms, scale::big.contexts, scale::big.canvas_items(), scale::big.searchable(),
            scale::big.usage_and_history(), scale::big.chats, small.launch_ms, big.launch_ms);
        print_rows(figure_rows(s, b), state);
        // The same switch taken with the DevTools Network domain on, which the
        // driver's pages leave off (the application's window has no such watcher).
        std::printf(
            "switch with the Network domain on: first paint p50 small %.1f big %.1f ms, switch p50 small %.1f "
            "big %.1f ms (%.2fx)\n",
            p(s, "switchNetworkFirst", 0.5), p(b, "switchNetworkFirst", 0.5), p(s, "switchNetworkAll", 0.5),
            p(b, "switchNetworkAll", 0.5),
            p(s, "switchNetworkAll", 0.5) > 0 ? p(b, "switchNetworkAll", 0.5) / p(s, "switchNetworkAll", 0.5) : 0);
        print_floors(v, state);
        print_switch_floor(v, state);
        print_phased_zoom(v);
        print_zoom_split(v);
        print_the_rest(v);
        state.SetIterationTime(p(b, "switchView", 0.5) / 1000);
    }
}
BENCHMARK(BM_AYearsWorkspaceAgainstASmallOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
