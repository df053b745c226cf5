// What the own-data rule costs the file commands: get_files_metadata of a
// folder with 10,000 entries through the dispatcher (in-process, up to the
// reply text), and a copy job of a tree of 3,000 files through
// start_copy_job (until its final update), each timed alone (median of
// rounds, in wall time and in the process's CPU time, which the host's
// other load disturbs less), and the rule's check alone (the snapshot of the folders and the
// verdict on the listed folder), as a share of the listing.
// Target: the listing and the copy at most 1.05 of their time without the
// check (built from the code before it, same machine, alternating runs; the
// listing's ratio also estimated in one run as 1 / (1 - check share)).
//
// BC_BENCH_COPY_DIR picks the copy's folder (default: the temporary folder).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/app/files_bench.hpp"
#include "plugins/files/copy_job/commands.hpp"
#include "plugins/files/copy_job/journal.hpp"
#include "plugins/files/own_data/own_data.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace files = bc::bench::files;
namespace cj = bc::plugins::files::copy_job;
using bc::Json;
using Clock = std::chrono::steady_clock;

constexpr int listing_entries = 10'000;
constexpr int copy_files = 3'000;

struct Scene {
    Scene() : scratch("bc-bench-own-data") {
        const char* base = std::getenv("BC_BENCH_COPY_DIR");
        copy_root = (base && *base)
                        ? std::filesystem::path(base) / ("bc-bench-own-data-copy-" + std::to_string(::getpid()))
                        : scratch.path() / "copy";
        folder = scratch.path() / "folder";
        std::filesystem::create_directories(folder);
        bc::util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < listing_entries; ++i) {
            const std::string name = fmt::format("entry-{:05}.{}", i, i % 3 == 0 ? "txt" : i % 3 == 1 ? "pdf" : "png");
            bc::util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
        tree = copy_root / "tree";
        const std::string block(4096, 'x');
        for (int i = 0; i < copy_files; ++i) {
            const auto sub = tree / fmt::format("folder-{:02}", i / 100);
            if (i % 100 == 0) std::filesystem::create_directories(sub);
            bc::util::UniqueFd fd(
                ::open((sub / fmt::format("file-{:03}", i % 100)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            (void)!::write(fd.get(), block.data(), block.size());
        }
        cj::journal::configure(copy_root / "file-jobs");
    }
    ~Scene() {
        std::error_code ignored;
        std::filesystem::remove_all(copy_root, ignored);
    }
    files::ScratchFolder scratch;
    std::filesystem::path folder;
    std::filesystem::path copy_root;
    std::filesystem::path tree;
    files::FilesBenchApp app;
};

Scene& scene() {
    static Scene* const made = [] {
        files::pin_to_one_cpu();
        return new Scene();  // lives until exit, for every benchmark
    }();
    return *made;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double listing_seconds(const Scene& s) {
    const auto start = Clock::now();
    auto reply = s.app.call_text("get_files_metadata", Json{{"folderPath", s.folder.string()}});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return reply && reply->size() > 100'000 ? seconds : -1;
}

// One copy of the tree, until its final update; -1 unless it completed.
// `cpu` gets the process's CPU time of the copy.
double copy_seconds(const Scene& s, double& cpu) {
    const auto destination = s.copy_root / "copy";
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool completed = false;
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    auto channel = [&](const Json& update) {
        const auto status = update["status"].get<std::string>();
        if (status == "completed" || status == "failed" || status == "cancelled") {
            std::lock_guard lock(mutex);
            finished = true;
            completed = status == "completed";
            done.notify_all();
        }
        return true;
    };
    if (!cj::start_copy_job(cj::CopyJobRequest{s.tree.native(), destination.native(), false}, channel, nullptr)) {
        return -1;
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = process_cpu_seconds() - cpu_start;
    return completed ? seconds : -1;
}

// Runs `once` (seconds, or -1 when it failed, and its CPU time) for every
// iteration; the medians of both as counters.
template <class Once>
void time_rounds(benchmark::State& state, const char* failure, Once&& once) {
    std::vector<double> rounds;
    std::vector<double> cpu;
    for (auto _ : state) {
        double round_cpu = 0;
        const double seconds = once(round_cpu);
        if (seconds < 0) {
            state.SkipWithError(failure);
            break;
        }
        rounds.push_back(seconds);
        cpu.push_back(round_cpu);
    }
    state.counters["median_ms"] = median(rounds) * 1000;
    state.counters["cpu_ms"] = median(cpu) * 1000;
}

void BM_ListingOf10000Entries(benchmark::State& state) {
    auto& s = scene();
    if (!s.app.error.empty()) {
        state.SkipWithError(s.app.error.c_str());
        return;
    }
    time_rounds(state, "get_files_metadata failed", [&](double& cpu) {
        const double cpu_start = process_cpu_seconds();
        const double seconds = listing_seconds(s);
        cpu = process_cpu_seconds() - cpu_start;
        return seconds;
    });
}
BENCHMARK(BM_ListingOf10000Entries)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopyOf3000Files(benchmark::State& state) {
    auto& s = scene();
    time_rounds(state, "the copy job did not complete", [&](double& cpu) { return copy_seconds(s, cpu); });
}
BENCHMARK(BM_CopyOf3000Files)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// What one command pays for the rule before it reads: the folders'
// snapshot and the verdict on the opened folder; against the listing's time.
void BM_TheCheckAgainstTheListing(benchmark::State& state) {
    auto& s = scene();
    bc::util::UniqueFd fd(::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<double> checks;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto own = bc::plugins::files::own_data::OwnData::current();
        auto reach = own ? own->reach_of(fd.get()) : std::unexpected(bc::platform::os::fs::OsError{});
        checks.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!reach || bc::plugins::files::own_data::refused(*reach)) {
            state.SkipWithError("the listed folder was not judged free");
            break;
        }
    }
    std::vector<double> listings;
    for (int i = 0; i < 30; ++i) listings.push_back(listing_seconds(s));
    const double check = median(checks);
    const double listing = median(listings);
    state.counters["check_us"] = check * 1e6;
    state.counters["listing_ms"] = listing * 1000;
    state.counters["ratio_estimate"] = listing > check ? listing / (listing - check) : 0;
}
BENCHMARK(BM_TheCheckAgainstTheListing)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
