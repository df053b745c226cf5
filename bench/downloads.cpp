// The download update path with 1,000 records in the registry against one
// (target: at most 3x; above that the records want an index by profile and
// engine id), and first_free_name with 100 names taken against none (report).
// Without an application handle the update sends nothing; log records are off.
//
// On Debian's Chromium with the local page server (one run each):
// - 1 GiB by "new_download" through the dispatcher to "Finished" under its
//   name, against `curl -s -o` of the URL into the same folder (MB/s ratio,
//   target <= 3) and against a bare Chromium over a raw pipe
//   (setDownloadBehavior, navigate, "completed"; target <= 1.2, our layer's
//   own cost); our resident growth during it (target <= 8 MiB), Chromium's
//   PSS and the updates per second;
// - 100 downloads: live engine objects after them (0), descriptors back,
//   the background registry empty.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bench/cycles/browser_cycles.hpp"
#include "bindings/events.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/tabs/services.hpp"

#include "platform/os/fs/names.hpp"
#include "plugins/browser/downloads/handler.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "util/log.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace downloads = bc::plugins::browser::downloads;

// Stands in for a download that stays in mid-transfer: 10 of 100 bytes, in progress, with none of
// the end flags set. Only the id differs between instances, so repeated updates describe the same
// unfinished download and no call moves it to an end.
class RunningItem final : public cef::DownloadItem {
public:
    explicit RunningItem(std::uint32_t id) : m_id(id) {}
    std::uint32_t id() const override { return m_id; }
    std::string url() const override { return "https://files.test/a.bin"; }
    std::string original_url() const override { return url(); }
    std::string full_path() const override { return "/tmp/a.bin"; }
    std::int64_t received_bytes() const override { return 10; }
    std::int64_t total_bytes() const override { return 100; }
    bool is_in_progress() const override { return true; }
    bool is_complete() const override { return false; }
    bool is_canceled() const override { return false; }
    bool is_interrupted() const override { return false; }
    int percent_complete() const override { return 10; }
    std::int64_t current_speed() const override { return 1000; }
    std::int64_t end_time() const override { return 0; }

private:
    std::uint32_t m_id;
};

// Gives the update path a control object with no engine behind it. Cancelling does nothing, and
// pause and resume answer false.
class NoControl final : public cef::DownloadItemCallback {
public:
    void cancel() override {}
    bool pause() override { return false; }
    bool resume() override { return false; }
};

// Runs the same call with 1 and with 1,000 records, so the two reported times divided by each
// other give the growth factor. Registries, items and control are all built before the loop and
// stay out of the figure.
void BM_HandleDownloadUpdated(benchmark::State& state) {
    bc::log::set_max_level(bc::log::Level::Off);
    const auto room = std::make_shared<downloads::state::Registries>();
    const auto records = static_cast<std::uint32_t>(state.range(0));
    {
        auto& metas = room->metas;
        // The enclosing block releases the mutex before the timed calls, which work on these same
        // registries.
        std::lock_guard lock(metas.mutex);
        for (std::uint32_t i = 0; i < records; ++i) {
            // Ids run from 1 to `records` under profile "p1". The items below use the same i + 1
            // and the calls pass the same profile, so every update has a record to match.
            auto m = downloads::meta::DownloadMeta::make(i + 1, "p1", "c1", downloads::meta::DownloadState::InProgress,
                                                         "a.bin");
            // The key is copied out first, because the record holding it is moved from in the
            // insert call.
            const std::string id = m.id;
            metas.value.insert_or_assign(id, std::move(m));
        }
    }
    // The last record inserted is found last in the worst case: ask for each in turn.
    auto control = cef::make_ref<NoControl>();
    std::uint32_t next = 0;
    std::vector<cef::RefPtr<cef::DownloadItem>> items;
    for (std::uint32_t i = 0; i < records; ++i) items.push_back(cef::make_ref<RunningItem>(i + 1));
    for (auto _ : state) {
        downloads::handler::handle_download_updated(*room, "p1", items[next], control);
        // Walks the items in a ring, so the cost is averaged over all positions in the registry:
        // with 1,000 records `next` goes 0, 1, ... 999, 0. With one record (0 + 1) % 1 stays 0.
        next = (next + 1) % records;
    }
}
BENCHMARK(BM_HandleDownloadUpdated)->Arg(1)->Arg(1000);

void BM_FirstFreeName(benchmark::State& state) {
    // mkdtemp writes the chosen name over the X's, so it needs this writable string. `dir` then
    // keeps its own copy of the result.
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-bench-names-XXXXXX").string();
    const std::string dir = ::mkdtemp(pattern.data());
    const auto taken = state.range(0);
    // The plain name counts as one of the taken ones. For 100 this makes "r.bin" and then "r
    // (1).bin" to "r (99).bin", 100 files in all; for 0 neither line writes anything. Each
    // temporary stream closes at the end of its statement, so the files exist before the timing
    // starts.
    if (taken > 0) std::ofstream(dir + "/r.bin") << "x";
    for (int i = 1; i < taken; ++i) std::ofstream(dir + "/r (" + std::to_string(i) + ").bin") << "x";
    for (auto _ : state) {
        auto name = bc::platform::os::fs::first_free_name(dir, "r.bin");
        benchmark::DoNotOptimize(name);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FirstFreeName)->Arg(0)->Arg(100);

// ---- on Chromium

using BenchClock = std::chrono::steady_clock;
// 1,073,741,824 bytes. The same constant goes into the page server's URL, the size check on the
// landed file and the rates, so the three stay in step.
constexpr std::uint64_t k_big = 1024ULL * 1024 * 1024;
// The limit for one download, not for a whole benchmark. For the 1 GiB file it means that anything
// slower than about 3.6 MB/s ends as "timeout".
constexpr auto k_big_wait = std::chrono::minutes(5);

// The application with "download-status" counted and its last state kept.
class DownloadBenchApp {
public:
    // When the shell application failed to start, the constructor stops before using its handle,
    // so callers must check error() before anything else. Otherwise the event names are registered
    // and the application is made the global one and the downloads' target before the listener is
    // added; no download can start until all of this is in place.
    DownloadBenchApp() : m_app({"main"}) {
        if (!m_app.error.empty()) return;
        if (auto events = bc::bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)m_app.handle->event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        (void)bc::platform::shell::set_global_app_handle(*m_app.handle);
        // The downloads' events go to this application.
        bc::plugins::browser::services::installed()->application->set(*m_app.handle);
        m_app.handle->listen("download-status", [this](const bc::platform::shell::EventDelivery& delivery) {
            const auto& data = delivery.payload["data"];
            std::lock_guard lock(m_mutex);
            ++m_updates;
            const std::string state = data.value("state", "");
            // Every state other than these two counts as an end, failures and cancellations
            // included, so a waiter wakes up at once instead of sitting out the time limit. The
            // waiter then compares the kept state with "Finished".
            if (state != "InProgress" && state != "Pending") {
                ++m_ended;
                m_last_end = state;
                m_last_path = data.value("full_path", "");
            }
            m_cv.notify_all();
        });
    }
    const std::string& error() const { return m_app.error; }
    const bc::platform::shell::AppHandle& handle() const { return *m_app.handle; }
    // True means only that the command was accepted; the end arrives later through the listener.
    // Profile "p1" is also the one whose process the memory sampler looks up.
    bool start(const std::string& url) {
        return m_app.call("new_download", bc::Json{{"url", url}, {"contextId", "c1"}, {"profileId", "p1"}}).has_value();
    }
    // Waits for the end of the `n`th download; its state.
    std::string wait_ended(std::uint64_t n) {
        // `n` counts ends since the application was built, across benchmarks, so callers start
        // from seen().ended and add one per download. The state returned is that of the latest
        // end, which is the `n`th only while downloads run one at a time, as they do here.
        // "timeout" never equals "Finished", so callers treat it as a failure.
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, k_big_wait, [&] { return m_ended >= n; })) return "timeout";
        return m_last_end;
    }
    // What the events said so far.
    struct Seen {
        std::uint64_t updates = 0;
        std::uint64_t ended = 0;
        std::string last_path;
    };
    // Copies the three values under one lock, so a count and a path belong to the same moment.
    Seen seen() {
        std::lock_guard lock(m_mutex);
        return {m_updates, m_ended, m_last_path};
    }

private:
    bc::bench::ShellBenchApp m_app;
    // Guards the counters and strings below, which the listener writes and the benchmark's thread
    // reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_updates = 0;
    std::uint64_t m_ended = 0;
    std::string m_last_end;
    std::string m_last_path;
};

// Built on the first call and shared by both Chromium benchmarks, so its counts carry over from
// one to the next.
DownloadBenchApp& bench_app() {
    static DownloadBenchApp app;
    return app;
}

std::filesystem::path bench_root() {
    // The initializer runs once and sets the data folders in the environment. Both benchmarks call
    // this before bench_app(), so the variables are in place when the application is built. The
    // process id keeps simultaneous runs in separate folders.
    static const auto root = [] {
        const auto path = std::filesystem::temp_directory_path() / fmt::format("bench-downloads-{}", ::getpid());
        std::filesystem::create_directories(path);
        ::setenv("APP_DATA_DIR", (path / "data").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path / "xdg").c_str(), 1);
        return path;
    }();
    return root;
}

// Decimal megabytes: 1 GiB in 10 s gives about 107.4. The memory counters use 1,024-based MiB
// instead.
double mb_per_s(std::uint64_t bytes, BenchClock::duration took) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// `curl -s -o file url`; its wall time, or nothing when it failed.
std::optional<BenchClock::duration> curl_download(const std::string& url, const std::filesystem::path& file) {
    // Taken before the fork, so curl's process start is part of its time.
    const auto t0 = BenchClock::now();
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    // The child leaves through exec or _exit and never returns into the benchmark or runs the
    // parent's exit handlers. A curl that cannot be started gives 127, which the parent takes as a
    // failure.
    if (child == 0) {
        ::execlp("curl", "curl", "-s", "-o", file.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return BenchClock::now() - t0;
}

// setDownloadBehavior, a target navigated to the URL, and "completed".
std::optional<BenchClock::duration> bare_download(const std::string& url, const std::filesystem::path& folder,
                                                  std::string& error) {
    namespace bare = bc::platform::cef::chromium::testing;
    auto chromium = bare::BareChromium::start(folder / "bare-profile", error);
    if (!chromium) return std::nullopt;
    std::filesystem::create_directories(folder / "bare-downloads");
    // "allowAndName" saves the file under an id chosen by Chromium, not under its own name, so the
    // caller removes the whole folder. Without eventsEnabled the progress events awaited below
    // would not be sent.
    if (!chromium->call("Browser.setDownloadBehavior", bc::Json{{"behavior", "allowAndName"},
                                                                {"downloadPath", (folder / "bare-downloads").string()},
                                                                {"eventsEnabled", true}})) {
        error = "setDownloadBehavior failed";
        return std::nullopt;
    }
    auto target = bare::bare_target(*chromium, "about:blank");
    if (!target) {
        error = "no bare target";
        return std::nullopt;
    }
    // Browser start, download settings and target creation are already done, so only the
    // navigation and the transfer are timed. This matches our side, whose profile process is
    // warmed up first.
    const auto t0 = BenchClock::now();
    if (!chromium->call("Page.navigate", bc::Json{{"url", url}}, target->session)) {
        error = "navigate failed";
        return std::nullopt;
    }
    // Progress events that report neither end are read and passed over; a missing event ends the
    // wait with an error.
    for (;;) {
        auto progress = chromium->wait_event("Browser.downloadProgress");
        if (!progress) {
            error = "no progress";
            return std::nullopt;
        }
        const std::string state = progress->value("state", "");
        if (state == "completed") return BenchClock::now() - t0;
        if (state == "canceled") {
            error = "the bare download was cancelled";
            return std::nullopt;
        }
    }
}

// Downloads one URL three times in turn: through the application, with curl, and with a bare
// Chromium. Each copy is deleted before the next transfer, so the disk holds one at a time.
void BM_OneGiBOnChromium(benchmark::State& state) {
    const auto root = bench_root();
    auto& app = bench_app();
    if (!app.error().empty()) return state.SkipWithError(app.error().c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const std::string url =
        (*pages)->url("/download", {{"size", std::to_string(k_big)}, {"seed", "1"}, {"name", "big.bin"}});
    auto engine =
        bc::bench::browser_cycles::BenchEngine::chromium(app.handle(),
                                                         bc::plugins::browser::initialization::cef_root_cache_path());
    if (!engine) return state.SkipWithError("Chromium is not available");
    // The profile's process starts once, before the timed run.
    std::uint64_t ended = app.seen().ended;
    if (!app.start((*pages)->url("/download", {{"size", "1000"}, {"name", "warm.bin"}})) ||
        app.wait_ended(++ended) != "Finished") {
        return state.SkipWithError("the warm-up download did not finish");
    }
    std::error_code removed;
    std::filesystem::remove(app.seen().last_path, removed);
    for (auto _ : state) {
        // Read after the warm-up, so the growth leaves out what the first download and the
        // browser's start cost.
        const double rss_before = bc::bench::browser_cycles::resident_kib();
        std::atomic<bool> done{false};
        std::atomic<double> rss_peak{rss_before};
        std::atomic<double> pss_peak{0};
        // Samples both memory figures about every 100 ms, so a shorter spike can be missed. Only
        // this thread writes the peaks while it runs, which makes the separate load and store
        // enough, and the main thread reads them after the join.
        std::thread sampler([&] {
            while (!done.load()) {
                rss_peak.store(std::max(rss_peak.load(), bc::bench::browser_cycles::resident_kib()));
                if (const pid_t pid = engine->profile_process("p1"); pid > 0) {
                    pss_peak.store(std::max(pss_peak.load(), bc::platform::cef::chromium::testing::bare_pss_kib(pid)));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto updates_before = app.seen().updates;
        const auto t0 = BenchClock::now();
        if (!app.start(url)) {
            // The sampler must be stopped and joined before returning: destroying a std::thread
            // that is still joinable ends the program.
            done = true;
            sampler.join();
            return state.SkipWithError("new_download was refused");
        }
        const std::string end = app.wait_ended(++ended);
        // Taken before the join, which may wait out the sampler's 100 ms sleep.
        const auto took = BenchClock::now() - t0;
        done = true;
        sampler.join();
        if (end != "Finished") return state.SkipWithError(("the download ended as " + end).c_str());
        const std::filesystem::path landed = app.seen().last_path;
        std::error_code ec;
        // Exactly k_big bytes gives 1. A file whose size cannot be read gives 0, since the error
        // value of file_size is not k_big.
        state.counters["ok_size"] = std::filesystem::file_size(landed, ec) == k_big ? 1 : 0;
        state.counters["ours_mb_s"] = mb_per_s(k_big, took);
        state.counters["rss_growth_mib"] = (rss_peak.load() - rss_before) / 1024.0;
        state.counters["chromium_pss_mib"] = pss_peak.load() / 1024.0;
        state.counters["updates_per_s"] =
            static_cast<double>(app.seen().updates - updates_before) / std::chrono::duration<double>(took).count();
        std::filesystem::remove(landed, ec);

        // The landed file's own folder, so both transfers write to the same file system.
        const auto curl_file = landed.parent_path() / "curl.bin";
        const auto curl = curl_download(url, curl_file);
        if (!curl) return state.SkipWithError("curl failed");
        std::filesystem::remove(curl_file, ec);
        state.counters["curl_mb_s"] = mb_per_s(k_big, *curl);
        // Our time over curl's, so above 1 means we are slower: 12 s against 8 s gives 1.5.
        state.counters["ratio_curl"] = std::chrono::duration<double>(took) / std::chrono::duration<double>(*curl);

        std::string error;
        const auto bare = bare_download(url, root, error);
        if (!bare) return state.SkipWithError(error.c_str());
        std::filesystem::remove_all(root / "bare-downloads", ec);
        state.counters["bare_mb_s"] = mb_per_s(k_big, *bare);
        state.counters["ratio_bare"] = std::chrono::duration<double>(took) / std::chrono::duration<double>(*bare);
    }
}
// The time reported for the single iteration spans all three transfers; the counters hold the
// separate results.
BENCHMARK(BM_OneGiBOnChromium)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HundredDownloadsLeaveNothing(benchmark::State& state) {
    // Called for the environment it sets, which must come before bench_app().
    bench_root();
    auto& app = bench_app();
    if (!app.error().empty()) return state.SkipWithError(app.error().c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    auto engine =
        bc::bench::browser_cycles::BenchEngine::chromium(app.handle(),
                                                         bc::plugins::browser::initialization::cef_root_cache_path());
    if (!engine) return state.SkipWithError("Chromium is not available");
    const std::string url = (*pages)->url("/download", {{"size", "100000"}, {"name", "many.bin"}});
    std::uint64_t ended = app.seen().ended;
    // One first: the profile's process and its descriptors.
    if (!app.start(url) || app.wait_ended(++ended) != "Finished")
        return state.SkipWithError("the first download failed");
    std::error_code ec;
    const auto folder = std::filesystem::path(app.seen().last_path).parent_path();
    // Left in place, this file would keep its name taken and be counted in files_left.
    std::filesystem::remove(app.seen().last_path, ec);
    for (auto _ : state) {
        // Read once the profile's process is up, so the growth shows only what the hundred
        // downloads leave behind.
        const int fds_before = bc::bench::browser_cycles::descriptors();
        for (int i = 0; i < 100; ++i) {
            if (!app.start(url) || app.wait_ended(++ended) != "Finished") {
                return state.SkipWithError("a download did not finish");
            }
            // Frees the name for the next round and keeps the folder empty for the count at the
            // end.
            std::filesystem::remove(app.seen().last_path, ec);
        }
        // The hidden browser closes after its download.
        const auto deadline = BenchClock::now() + std::chrono::seconds(30);
        auto& room = *bc::plugins::browser::services::installed()->downloads;
        // Polls every 10 ms for at most 30 s. Running out of time does not fail the benchmark; the
        // browsers that remain show up in background_left.
        while (bc::plugins::browser::downloads::background::size(room) > 0 && BenchClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.counters["background_left"] =
            static_cast<double>(bc::plugins::browser::downloads::background::size(room));
        state.counters["live_browsers"] = static_cast<double>(engine->engine().counts().browsers);
        state.counters["fds_growth"] = bc::bench::browser_cycles::descriptors() - fds_before;
        state.counters["files_left"] = static_cast<double>(
            std::distance(std::filesystem::directory_iterator(folder, ec), std::filesystem::directory_iterator()));
    }
}
BENCHMARK(BM_HundredDownloadsLeaveNothing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
