// make_screenshot at 1280 x 800 on the model engine, from the invoke to its
// raw reply, against the engine's capture and decode alone
// (capture_window_rgba on the same tab): target ratio at most 1.1, since the
// reply never waits for the PNG. The application runs its loop on a thread
// of its own with the database the production opener makes in a temporary
// data root; the publication of each capture runs behind the reply.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <future>
#include <thread>

#include "bench/app/bench_app.hpp"
#include "bench/app/shell_bench_app.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/image/image.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/profiles/database_hooks.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "plugins/screenshot/capture.hpp"
#include "plugins/window/presentation.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace cef = bc::platform::cef;
using bc::Json;

// Fixed ids shared by the seeding, the tab, the lookup and the preview's path. The tab carries the
// app's id, so one string names both the database row and the browser tab.
constexpr const char* shot_context = "10000000-0000-4000-8000-0000000000bc";
constexpr const char* shot_app = "a0000000-0000-4000-8000-0000000000bc";

// A failed setup ends the process, so no benchmark reports figures taken on a half-built
// application.
[[noreturn]] void shot_give_up(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

// The engine's capture from now on: a page of that size with some detail, so
// the PNG codec has work.
void answer_page(cef::model::ModelEngine& engine, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    // Alpha is 255 and the other three bytes are the pixel's number modulo 251, a grey ramp. 1280
    // is not a multiple of 251, so each row starts 25 further on: pixel 1280 has the value 25, and
    // rows differ from one another.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i / 4 % 251);
    auto png = bc::platform::image::encode_png(width, height, rgba);
    if (!png) shot_give_up("png", png.error().to_string());
    // The answer has the DevTools reply's shape, the PNG as base64 under "data". It stands until
    // the next call here replaces it.
    engine.set_dev_tools_answer(
        "Page.captureScreenshot",
        {true, bc::json::dump(Json{{"data", bc::util::base64::encode(std::string(png->begin(), png->end()))}})});
}

// One application, engine and shown tab for all the benchmarks below. The app is held by pointer,
// so it stays where it is when this struct is moved.
struct ShotBench {
    fs::path folder;
    std::unique_ptr<bc::bench::ShellBenchApp> app;
    std::shared_ptr<cef::model::ModelEngine> engine;
    std::int32_t window = 0;
};

// Built on first use and kept in a static, so the setup runs once however many benchmarks ask.
// What one benchmark changes on the engine, such as the page it answers with, is still there for
// the next.
ShotBench& shot_bench() {
    static ShotBench bench = [] {
        ShotBench made;
        char pattern[] = "/tmp/bc-bench-screenshot-XXXXXX";
        // mkdtemp writes the real name over the X's, so the pattern has to be a writable array,
        // and the folder is copied from it only afterwards.
        if (::mkdtemp(pattern) == nullptr) shot_give_up("mkdtemp", "failed");
        made.folder = pattern;
        ::chmod(pattern, 0711);
        ::setenv("APP_DATA_DIR", (made.folder / "data").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (made.folder / "local").c_str(), 1);
        // Made after the two variables above are set, so the data paths resolved from here on find
        // the temporary folder in the environment.
        made.app = std::make_unique<bc::bench::ShellBenchApp>(std::vector<std::string>{"main"});
        if (!made.app->error.empty()) shot_give_up("app", made.app->error);
        const auto& handle = *made.app->handle;
        (void)handle.event_registry().insert("ScreenshotEvent", "screenshot-event");
        bc::plugins::browser::services::installed()->application->set(handle);
        // A false result means a handle was already set. This setup therefore cannot be repeated
        // in one process, which the static above sees to.
        if (!bc::platform::shell::set_global_app_handle(handle)) shot_give_up("app", "a global handle is set");
        handle.manage(bc::plugins::auth::AuthState::create(handle));
        bc::plugins::browser::install_database_hooks();
        bc::plugins::notifications::install_database_hooks();
        bc::plugins::db::state::init_db_state(handle);
        // Asks the database for a sign of life now, so a failure to open it is reported as such
        // and not as a failed mutation.
        if (auto probe = handle.state<bc::plugins::db::state::DbState>().probe(); !probe) {
            shot_give_up("database", probe.error().to_string());
        }
        // Sends a named mutation through the application's own command, as a front end would, and
        // gives up with the mutation's name if it fails.
        const auto mutation = [&](const char* name, Json args) {
            auto reply =
                made.app->call("db_execute_mutation", Json{{"input", {{"name", name}, {"args", std::move(args)}}}});
            if (!reply) shot_give_up("mutation", name);
        };
        mutation("context.create", {{"id", shot_context}, {"title", "B"}, {"color", "#112233"}, {"description", ""}});
        // Refers to the context by its id, so it comes after the context's own mutation.
        mutation("canvasApp.create", {{"id", shot_app},
                                      {"contextId", shot_context},
                                      {"name", "B"},
                                      {"url", "https://b.test/"},
                                      {"positionX", 0},
                                      {"positionY", 0},
                                      {"scale", 1}});
        auto local = bc::plugins::browser::paths::app_local_data_path();
        if (!local) shot_give_up("local data", local.error().detail());
        // The context's folder, under which the growth benchmark looks for `.screenshots`.
        fs::create_directories(*local / shot_context);

        // The model engine goes in before the tab is created, since the tab is to live on it.
        made.engine = cef::model::ModelEngine::on_shell(handle);
        if (!cef::install_engine(made.engine)) shot_give_up("engine", "not installed");
        // The rectangle matches both the crop and the page answered at 1280 x 800.
        const Json tab = {{"id", shot_app},
                          {"url", "https://b.test/"},
                          {"profileId", "bench"},
                          {"rect", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}},
                          {"scrollPos", {{"x", 0}, {"y", 0}}}};
        if (!made.app->call("create_browser_tab", tab)) shot_give_up("tab", "not created");
        // A fixed wait, not a condition: it leaves time for work that goes on after the reply. The
        // same holds after the tab is opened.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!made.app->call("open_browser_tab", Json{{"id", shot_app}})) shot_give_up("tab", "not shown");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bc::plugins::window::presentation::resolve(shot_app);
        // Turns the app's id into the window number that the raw capture takes, once the tab has
        // been shown.
        auto target =
            bc::plugins::screenshot::resolve_capture_target(*bc::plugins::browser::services::installed()->tabs,
                                                            shot_app);
        if (!target) shot_give_up("target", target.error().message);
        made.window = *target;
        answer_page(*made.engine, 1280, 800);
        return made;
    }();
    return bench;
}

void BM_MakeScreenshot1280x800(benchmark::State& state) {
    auto& bench = shot_bench();
    const Json args = {{"appId", shot_app}, {"captureId", "bench"}, {"cropX", 0},
                       {"cropY", 0},        {"cropWidth", 1280},    {"cropHeight", 800}};
    for (auto _ : state) {
        // The callback holds this promise by reference, so the iteration must not end before get()
        // has returned.
        std::promise<bc::platform::shell::InvokeOutcome> promise;
        auto future = promise.get_future();
        bench.app->handle->invoke({"main", "make_screenshot", args},
                                  [&promise](bc::platform::shell::InvokeOutcome outcome) {
                                      promise.set_value(std::move(outcome));
                                  });
        auto outcome = future.get();
        // Four bytes a pixel with no header: 1280 * 800 * 4 = 4,096,000 bytes.
        if (!outcome.bytes || outcome.bytes->size() != 1280u * 800 * 4) state.SkipWithError("no pixels");
        state.PauseTiming();
        // Let the publication behind the reply finish outside the figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        state.ResumeTiming();
    }
}
// Real time, because the work is done on other threads while this one waits; its own CPU time
// would miss nearly all of it.
BENCHMARK(BM_MakeScreenshot1280x800)->UseRealTime()->Iterations(20);

// Calls the capture directly, without the invoke or the context lookup. If it takes 10 ms, the
// target ratio allows make_screenshot 11 ms.
void BM_RawCaptureAndDecode1280x800(benchmark::State& state) {
    auto& bench = shot_bench();
    for (auto _ : state) {
        auto rgba = bc::plugins::screenshot::capture_window_rgba(*bc::plugins::browser::services::installed()->tabs,
                                                                 bench.window, 1280, 800);
        if (!rgba) state.SkipWithError(rgba.error().message.c_str());
        benchmark::DoNotOptimize(rgba);
        // The same pause as above, so both start equally cold.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RawCaptureAndDecode1280x800)->UseRealTime()->Iterations(20);

// A folder that cannot be opened counts as 0, and an error midway ends the count. On /proc/self/fd
// the listing's own descriptor is counted too, both before and after, so it cancels out in the
// difference.
std::size_t entries_in(const char* folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    return count;
}

// 1,000 captures of the one app at the preview's size, each followed by its
// publication (the preview file replaced): resident memory, threads and
// descriptors stay flat after a first 100, and the `.screenshots` folder
// holds the one preview.
void BM_ThousandScreenshotsOfOneAppLeaveNothingBehind(benchmark::State& state) {
    auto& bench = shot_bench();
    // The model's records of DevTools messages are for tests: not for a long run.
    bench.engine->set_recording(false);
    // Replaces the 1280 x 800 page on the shared engine, so a benchmark needing the larger page
    // has to run earlier or set it again.
    answer_page(*bench.engine, 320, 200);
    auto local = bc::plugins::browser::paths::app_local_data_path();
    if (!local) shot_give_up("local data", local.error().detail());
    const fs::path shots = *local / shot_context / ".screenshots";
    const fs::path preview = shots / (std::string("preview-") + shot_app + ".png");
    const Json args = {{"appId", shot_app}, {"captureId", "growth"}, {"cropX", 0},
                       {"cropY", 0},        {"cropWidth", 320},      {"cropHeight", 200}};
    // One capture, then its publication: the preview is a new file.
    const auto one = [&]() -> bool {
        struct stat old {};
        // The inode is read just before each capture, not once at the start, since a file system
        // may reuse the number of a file that is gone.
        const bool had = ::stat(preview.c_str(), &old) == 0;
        std::promise<bc::platform::shell::InvokeOutcome> promise;
        auto future = promise.get_future();
        bench.app->handle->invoke({"main", "make_screenshot", args},
                                  [&promise](bc::platform::shell::InvokeOutcome outcome) {
                                      promise.set_value(std::move(outcome));
                                  });
        const auto outcome = future.get();
        if (!outcome.bytes || outcome.bytes->size() != 320u * 200 * 4) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat now {};
            // A new inode, or a file where there was none, shows the publication is done.
            // Rewriting the file in place would keep the inode and run this wait to its deadline.
            if (::stat(preview.c_str(), &now) == 0 && (!had || now.st_ino != old.st_ino)) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    };
    // The warm-up lets caches, pools and lazily made state fill before the baseline is read, so
    // they don't count as growth.
    for (int i = 0; i < 100; ++i) {
        if (!one()) {
            state.SkipWithError("a capture or its publication failed");
            return;
        }
    }
    const double rss_before = bc::bench::resident_kib();
    const std::size_t threads_before = entries_in("/proc/self/task");
    const std::size_t fds_before = entries_in("/proc/self/fd");
    double rss_half = 0;
    for (auto _ : state) {
        // Counts on from the warm-up: 900 captures, with the middle reading at 550 leaving 450 on
        // each side. A steady leak of 1 KiB a capture would show as about 900 and 450; growth that
        // levels off shows mainly in the first counter.
        for (int i = 100; i < 1000; ++i) {
            if (i == 550) rss_half = bc::bench::resident_kib();
            if (!one()) {
                state.SkipWithError("a capture or its publication failed");
                return;
            }
        }
    }
    // Idle pool threads retire on their own time; the count is what stayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["rss_growth_kib"] = bc::bench::resident_kib() - rss_before;
    state.counters["rss_growth_second_half_kib"] = bc::bench::resident_kib() - rss_half;
    // Converted before subtracting, because the counts are unsigned: 10 threads after 12 must give
    // -2, not a huge number.
    state.counters["thread_growth"] =
        static_cast<double>(entries_in("/proc/self/task")) - static_cast<double>(threads_before);
    state.counters["fd_growth"] = static_cast<double>(entries_in("/proc/self/fd")) - static_cast<double>(fds_before);
    state.counters["files_in_screenshots"] = static_cast<double>(entries_in(shots.c_str()));
}
// One iteration already holds the 900 captures, so the time reported is for all of them together;
// the counters are the result that matters.
BENCHMARK(BM_ThousandScreenshotsOfOneAppLeaveNothingBehind)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The canvas app's context as make_screenshot looks it up (its share of the
// difference between the two figures above).
void BM_ContextLookup(benchmark::State& state) {
    auto& bench = shot_bench();
    const auto& db = bench.app->handle->state<bc::plugins::db::state::DbState>();
    for (auto _ : state) {
        // Queried straight from this thread, without an invoke. The id is bound as text and cast
        // to uuid in the statement.
        auto rows = db.readonly_query("SELECT context_id::text AS context_id FROM canvas_app WHERE id = $1::uuid",
                                      {Json(shot_app)});
        // The setup created one canvas app with this id, so any other count means the lookup is
        // not measuring a hit.
        if (!rows || rows->size() != 1) state.SkipWithError("no row");
        benchmark::DoNotOptimize(rows);
    }
}
// No fixed iteration count, unlike the captures: nothing is paused here, so the library can choose
// how many it needs.
BENCHMARK(BM_ContextLookup)->UseRealTime();

}  // namespace
