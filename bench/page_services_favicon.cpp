// Favicons on the model engine, on a shell whose loop runs on a thread of
// its own (the real clock, a "main" window, a local data folder under /tmp):
// - hit: `download_next` of a URL whose cache file is fresh (the cache
//   folder's check, the digest, one stat and the "favicon-event" emit)
//   against a bare stat of the same file (target ratio 2);
// - miss: `download_next` of a new URL up to its "favicon-event": the
//   engine's download (a 32 px bitmap), the PNG encode and atomic write on
//   the blocking pool, the emit; in milliseconds.
//
// Run: build the target bench_page_services_favicon, then
// build/bench/bench_page_services_favicon.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/favicons/favicon.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"

namespace {

using bc::Json;
namespace shell = bc::platform::shell;
namespace cef = bc::platform::cef;
namespace browser = bc::plugins::browser;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shell bench application with the browser's event names, its handle
// published, the model engine installed and one tab "b".
class FaviconBenchApp {
public:
    // Members are built in declaration order, so the data folder and its environment variable are
    // in place before the shell application starts. The body stops at the first failure and leaves
    // its text in `error`, which both benchmarks check before any other use.
    FaviconBenchApp() : m_data(make_data_folder()), m_app({"main"}) {
        if (!m_app.error.empty() || m_data.empty()) {
            error = m_data.empty() ? "no temporary folder" : m_app.error;
            return;
        }
        if (auto events = bc::bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)handle().event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        (void)shell::set_global_app_handle(handle());
        // The tabs' icons are announced to this application.
        bc::plugins::browser::services::installed()->application->set(handle());
        // Events are counted rather than flagged, so a waiter can compare against a count it took
        // earlier. The lock pairs with the one in `wait_events_above`, so a notification cannot
        // slip in between its test and its sleep.
        handle().listen("favicon-event", [this](const shell::EventDelivery&) {
            std::lock_guard lock(m_mutex);
            ++m_events;
            m_cv.notify_all();
        });
        m_engine = cef::model::ModelEngine::on_shell(handle());
        if (!cef::install_engine(m_engine)) {
            error = "the engine slot is taken";
            return;
        }
        const Json args = {{"id", "b"},
                           {"url", "https://bench.test/"},
                           {"profileId", "bench"},
                           {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                           {"scrollPos", {{"x", 0}, {"y", 0}}}};
        if (m_app.call("create_browser_tab", args) != Json(true)) {
            error = "create_browser_tab failed";
            return;
        }
        // The lookup goes through `on_main`, so the tab store is read on the main thread and not
        // on the benchmark's own.
        const auto has_browser = [this] {
            return on_main([] { return bool(bc::plugins::browser::services::installed()->tabs->tab_browser("b")); });
        };
        // A successful create call does not yet mean the tab has its browser, so it is polled up
        // to 2000 times with a millisecond between tries, two seconds or a little more. The check
        // after the loop decides whether that was enough.
        for (int i = 0; i < 2000 && !has_browser(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!has_browser()) error = "the tab has no browser";
    }
    // The order matters: the tab is closed first, a pause follows, then the request contexts are
    // dropped, and only then is the engine shut down and uninstalled. `m_app` is still alive
    // throughout, because members are destroyed after this body.
    ~FaviconBenchApp() {
        if (m_engine) {
            (void)browser::store::close_tab(*bc::plugins::browser::services::installed()->tabs, "b");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            browser::services::installed()->request_contexts->drop_all_for_exit();
            m_engine->shutdown();
            (void)cef::uninstall_engine();
        }
        // The error-code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ec;
        if (!m_data.empty()) fs::remove_all(m_data, ec);
    }

    const shell::AppHandle& handle() const { return *m_app.handle; }
    cef::model::ModelEngine& engine() { return *m_engine; }

    // Runs `fn` on the main thread and blocks the caller until its result is there. That wait is
    // what keeps `done` and `fn`, both captured by reference, valid inside the task. `fn` must
    // return a value, since the result is passed to `set_value`.
    template <class F>
    std::invoke_result_t<F&> on_main(F fn) {
        std::promise<std::invoke_result_t<F&>> done;
        (void)handle().run_on_main([&] { done.set_value(fn()); });
        return done.get_future().get();
    }
    std::uint64_t events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Returns at once if the count has already passed `seen`: with `seen` 3 and an event that made
    // it 4 before this call, there is no wait. False means ten seconds went by without a new
    // event.
    bool wait_events_above(std::uint64_t seen) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_events > seen; });
    }

    // Empty means the application is ready.
    std::string error;

private:
    // The local data folder (favicons go under it), set before the app starts.
    static fs::path make_data_folder() {
        // A writable array, because `mkdtemp` replaces the trailing X characters in place.
        char folder[] = "/tmp/bc-bench-favicon-XXXXXX";
        // The empty path becomes the constructor's "no temporary folder" error.
        if (::mkdtemp(folder) == nullptr) return {};
        ::setenv("XDG_DATA_HOME", folder, 1);
        return folder;
    }

    // Must stay declared before `m_app`, since its initializer sets the variable the application
    // starts with.
    fs::path m_data;
    bc::bench::ShellBenchApp m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_events = 0;
};

// Built on the first call, shared by both benchmarks and destroyed at program exit, so start-up
// cost falls outside the timed loops.
FaviconBenchApp& bench_app() {
    static FaviconBenchApp app;
    return app;
}

// Calls per timed section. Clock reads are spread over the whole batch: 1000 calls taking 2 ms are
// reported as 2000 ns each.
constexpr int k_batch = 1000;

void BM_FaviconFreshHitAgainstStat(benchmark::State& state) {
    auto& app = bench_app();
    if (!app.error.empty()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    const std::string url = "https://bench.test/icon.png";
    const auto folder = browser::paths::favicons_path();
    const auto path = browser::favicon::cache_file(*folder, url);
    // One pixel of four bytes, written once before timing so that the calls below find the file
    // already there.
    if (!browser::favicon::write_png(path, 1, 1, std::vector<std::uint8_t>{1, 2, 3, 4})) {
        state.SkipWithError("cache file not written");
        return;
    }
    // Sums of the per-call averages, one addition per benchmark iteration; divided by `batches` at
    // the end.
    double hit_ns = 0, stat_ns = 0, folder_ns = 0, emit_ns = 0;
    std::int64_t batches = 0;
    for (auto _ : state) {
        // Both sides in one main-thread task, alternating, so both see the same machine.
        const auto [hit, bare, folder_part, emit_part] = app.on_main([&] {
            auto b = bc::plugins::browser::services::installed()->tabs->tab_browser("b");
            const auto favicons = browser::services::installed()->favicons;
            const auto t0 = Clock::now();
            for (int i = 0; i < k_batch; ++i) {
                favicons->download_next(b, browser::favicon::FaviconTarget::for_tab("b"), {url});
            }
            const auto t1 = Clock::now();
            struct stat st;
            // `DoNotOptimize` keeps the compiler from dropping a call whose result nobody reads.
            for (int i = 0; i < k_batch; ++i) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
            const auto t2 = Clock::now();
            // Two parts of the hit, alone: the folder's check and the emit.
            for (int i = 0; i < k_batch; ++i) benchmark::DoNotOptimize(browser::paths::favicons_path());
            const auto t3 = Clock::now();
            const auto app = browser::services::installed()->application->get();
            for (int i = 0; i < k_batch; ++i) {
                browser::favicon::emit_favicon(app, browser::favicon::FaviconTarget::for_tab("b"), path);
            }
            const auto t4 = Clock::now();
            const auto per = [](Clock::duration d) {
                return std::chrono::duration<double, std::nano>(d).count() / k_batch;
            };
            // The order must match the structured binding that receives it: hit, bare stat, folder
            // check, emit.
            return std::tuple{per(t1 - t0), per(t2 - t1), per(t3 - t2), per(t4 - t3)};
        });
        hit_ns += hit;
        stat_ns += bare;
        folder_ns += folder_part;
        emit_ns += emit_part;
        ++batches;
    }
    state.counters["hit_ns"] = hit_ns / static_cast<double>(batches);
    state.counters["stat_ns"] = stat_ns / static_cast<double>(batches);
    // A ratio of sums, so the number of batches cancels out. Hits of 3000 and 5000 ns against
    // stats of 1000 and 1000 ns give 4.
    state.counters["ratio"] = hit_ns / stat_ns;
    state.counters["folder_ns"] = folder_ns / static_cast<double>(batches);
    state.counters["emit_ns"] = emit_ns / static_cast<double>(batches);
}
// The time the library itself prints covers all four loops of an iteration; the counters hold the
// figures for a single call.
BENCHMARK(BM_FaviconFreshHitAgainstStat)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_FaviconMissDownloadAndWrite(benchmark::State& state) {
    auto& app = bench_app();
    if (!app.error.empty()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    cef::model::ImagePlan plan;
    // 32 × 32 pixels at four bytes each, 4096 bytes, all with the value 200.
    plan.frames.push_back(bc::platform::image::Bitmap{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)});
    int n = 0;
    double total_ms = 0;
    for (auto _ : state) {
        // The counter gives each iteration a URL not used before in this loop, so an earlier
        // iteration's cache file cannot serve it.
        const std::string url = fmt::format("https://bench.test/miss-{}.png", n++);
        // The image is registered before the download is requested and before the clock starts.
        app.engine().script_image(url, plan);
        // Read before the request goes out; taken afterwards, it could already include the awaited
        // event, and the wait would then run into its timeout.
        const auto seen = app.events();
        const auto t0 = Clock::now();
        // This returns once `download_next` has returned on the main thread. The rest of the work
        // is covered by the wait that follows.
        app.on_main([&] {
            browser::services::installed()->favicons->download_next(
                bc::plugins::browser::services::installed()->tabs->tab_browser("b"),
                browser::favicon::FaviconTarget::for_tab("b"), {url});
            // Only there because `on_main` needs a value to hand back.
            return true;
        });
        if (!app.wait_events_above(seen)) {
            state.SkipWithError("no favicon-event");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The library expects seconds, hence the division: 5 ms is passed as 0.005.
        // `UseManualTime` makes this the reported time, so scripting the image is left out.
        state.SetIterationTime(ms / 1000.0);
        total_ms += ms;
    }
    // After a full run `n` equals the number of iterations, so this is the mean.
    state.counters["miss_ms"] = total_ms / n;
}
BENCHMARK(BM_FaviconMissDownloadAndWrite)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
