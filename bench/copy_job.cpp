// Copy jobs through start_copy_job (until the final update: the job
// flushes before it publishes) against `cp -a` followed by `sync -f` on the
// destination, same source, same run, the order alternating, best of three:
// a tree of 10,000 files of 1 to 64 KiB in 100 folders and one 1 GiB file.
// Also the job until its "finalizing" update (the copy without the flush)
// against `cp -a` alone. Then 1,000 single-file jobs started at once (jobs
// per second, peak threads) and the resident memory after 1,000 and after
// 10,000 jobs.
//
// BC_BENCH_COPY_DIR picks the folder (default: the temporary folder); it
// must be on the file system under test.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plugins/files/copy_job/commands.hpp"
#include "plugins/files/copy_job/journal.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace cj = bc::plugins::files::copy_job;
using Clock = std::chrono::steady_clock;

// The folder is made once, on the first call, and every source and destination sits under it, so
// one setting picks the file system for both sides. Since each path comes from here, the journal
// folder is configured before a job can start.
fs::path bench_root() {
    static const fs::path root = [] {
        const char* base = std::getenv("BC_BENCH_COPY_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "bc-copy-bench-XXXXXX";
        // mkdtemp replaces the X's inside the string itself, so the pattern holds the real folder
        // name from here on.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Jobs write their journals as in the application.
        cj::journal::configure(fs::path(pattern) / "file-jobs");
        return fs::path(pattern);
    }();
    return root;
}

// Each byte takes one draw from the caller's generator, passed by reference so the sequence runs
// on from file to file. With a fixed seed the sizes and contents repeat from run to run.
void bench_write(const fs::path& path, std::size_t size, std::mt19937& random) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Built once, on first use. Callers pass it as an argument, so the writing is over before the
// measured loop begins.
const fs::path& tree_source() {
    static const fs::path source = [] {
        const auto root = bench_root() / "tree";
        std::mt19937 random(7);
        for (int folder = 0; folder < 100; ++folder) {
            const auto dir = root / fmt::format("folder-{}", folder);
            fs::create_directories(dir);
            for (int file = 0; file < 100; ++file) {
                // The size is drawn before the contents: 1024 plus 0 to 64511 gives 1024 to 65535
                // bytes.
                bench_write(dir / fmt::format("file-{}", file), 1024 + random() % (63 * 1024), random);
            }
        }
        return root;
    }();
    return source;
}

// 1024 chunks of 1 MiB make the 1 GiB. The stream closes when the lambda returns, so the file is
// fully handed to the kernel before anyone gets its path.
const fs::path& large_source() {
    static const fs::path source = [] {
        const auto path = bench_root() / "large";
        std::mt19937 random(11);
        std::ofstream out(path, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        for (int i = 0; i < 1024; ++i) {
            for (auto& c : chunk) c = static_cast<char>(random());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return path;
    }();
    return source;
}

// Seconds since the job's start. A field stays 0 when its update never came.
struct JobTimes {
    double finalizing = 0;
    double completed = 0;
};

// One job, timed from its start to its "finalizing" and final updates.
JobTimes run_job(const fs::path& source, const fs::path& destination) {
    // The channel holds these locals by reference, so this function must not return before the
    // final update has arrived.
    std::mutex mutex;
    std::condition_variable done;
    JobTimes times;
    bool finished = false;
    const auto start = Clock::now();
    auto channel = [&](const bc::Json& update) {
        const auto status = update["status"].get<std::string>();
        // Read before taking the lock, so waiting for the mutex does not count as copy time.
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        std::lock_guard lock(mutex);
        if (status == "finalizing") times.finalizing = at;
        // All three endings must release the waiter. A failed or cancelled job is still timed, and
        // only the line on stderr tells it apart.
        if (status == "completed" || status == "failed" || status == "cancelled") {
            if (status != "completed") std::fprintf(stderr, "copy job ended %s\n", status.c_str());
            times.completed = at;
            finished = true;
            done.notify_all();
        }
        return true;
    };
    if (!cj::start_copy_job(cj::CopyJobRequest{source.native(), destination.native(), false}, channel, nullptr)) {
        std::abort();
    }
    std::unique_lock lock(mutex);
    // The predicate covers a job that ended before this thread began to wait, when the
    // notification has already passed.
    done.wait(lock, [&] { return finished; });
    return times;
}

// The time includes starting the shell. A failing command is reported on stderr and its time is
// still returned.
double run_command(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    // A path that does not exist is no error here. The sync after it writes out the removal and
    // earlier dirty pages, so they do not burden the next timed copy.
    fs::remove_all(path, ignored);
    ::sync();
}

// Best of three of each, alternating which goes first.
void compare_with_cp(benchmark::State& state, const fs::path& source, double limit) {
    const auto destination = bench_root() / "copy";
    double job = 1e9, job_finalizing = 1e9, cp_sync = 1e9, cp_alone = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                // Needed before both sides: with an existing folder as destination, cp would put
                // the tree inside it instead of creating it under that name.
                remove_quietly(destination);
                // Round 0 runs the job first, round 1 cp first, round 2 the job first.
                if ((round + turn) % 2 == 0) {
                    const auto times = run_job(source, destination);
                    job = std::min(job, times.completed);
                    job_finalizing = std::min(job_finalizing, times.finalizing);
                } else {
                    const auto cp = fmt::format("cp -a '{}' '{}'", source.native(), destination.native());
                    const double copied = run_command(cp);
                    const double synced = run_command(fmt::format("sync -f '{}'", destination.native()));
                    cp_alone = std::min(cp_alone, copied);
                    // The sum belongs to one round, while the best copy alone is kept separately
                    // and may come from another round.
                    cp_sync = std::min(cp_sync, copied + synced);
                }
            }
        }
    }
    remove_quietly(destination);
    state.counters["job_s"] = job;
    state.counters["cp_sync_s"] = cp_sync;
    // A job of 2.6 s against 2.0 s for cp and sync gives 1.3. The limit is only reported beside
    // it; nothing here fails when it is exceeded.
    state.counters["ratio"] = job / cp_sync;
    state.counters["ratio_limit"] = limit;
    state.counters["finalizing_s"] = job_finalizing;
    state.counters["cp_alone_s"] = cp_alone;
    state.counters["finalizing_ratio"] = job_finalizing / cp_alone;
}

void BM_TreeOf10000Files(benchmark::State& state) { compare_with_cp(state, tree_source(), 1.3); }
BENCHMARK(BM_TreeOf10000Files)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OneGibFile(benchmark::State& state) { compare_with_cp(state, large_source(), 1.1); }
BENCHMARK(BM_OneGibFile)->Iterations(1)->Unit(benchmark::kSecond);

long resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The number starts after the six characters of the label; atol skips the blanks before it
        // and stops at the unit.
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// `count` single-file jobs started at once; answers the seconds until all
// have ended.
double many_jobs(int count) {
    const auto source = bench_root() / "small";
    if (!fs::exists(source)) std::ofstream(source) << "small";
    const auto out = bench_root() / "many";
    // Clears the previous call's copies, so each job writes to a name that does not exist yet.
    remove_quietly(out);
    fs::create_directories(out);
    std::mutex mutex;
    std::condition_variable done;
    int ended = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto channel = [&](const bc::Json& update) {
            const auto status = update["status"].get<std::string>();
            if (status == "completed" || status == "failed" || status == "cancelled") {
                // Updates may come from several jobs at once, so the count changes only under the
                // mutex.
                std::lock_guard lock(mutex);
                ++ended;
                done.notify_all();
            }
            return true;
        };
        (void)cj::start_copy_job(cj::CopyJobRequest{source.native(), (out / std::to_string(i)).native(), false},
                                 channel, nullptr);
    }
    std::unique_lock lock(mutex);
    // Jobs that ended while others were still being started are already counted, and the time
    // returned includes the starting loop.
    done.wait(lock, [&] { return ended == count; });
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ThousandJobsAtOnce(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) seconds = many_jobs(1000);
    // 1,000 jobs in 0.5 s give 2,000 per second.
    state.counters["jobs_per_s"] = 1000 / seconds;
    // Both peaks come from the process-wide runtime and nothing here resets them.
    state.counters["peak_blocking_threads"] =
        static_cast<double>(bc::runtime::Runtime::global().blocking_stats().peak_threads);
    state.counters["peak_worker_threads"] =
        static_cast<double>(bc::runtime::Runtime::global().worker_stats().peak_threads);
}
BENCHMARK(BM_ThousandJobsAtOnce)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ResidentMemoryAfterJobs(benchmark::State& state) {
    long after_1000 = 0, after_10000 = 0;
    for (auto _ : state) {
        (void)many_jobs(1000);
        after_1000 = resident_kib();
        // Nine more rounds on top of the first make 10,000 jobs. Growth shows in the difference
        // between the two readings, since each also holds what the process used before.
        for (int i = 0; i < 9; ++i) (void)many_jobs(1000);
        after_10000 = resident_kib();
    }
    state.counters["rss_kib_1000"] = static_cast<double>(after_1000);
    state.counters["rss_kib_10000"] = static_cast<double>(after_10000);
    // This also deletes the sources, which are built only once per process, so a benchmark that
    // needs them has to run before this one.
    remove_quietly(bench_root());
}
BENCHMARK(BM_ResidentMemoryAfterJobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
