// get_folder_size of a tree of 100,000 files in 1,000 folders (no hard
// links) through the dispatcher against `du -sb` of the same tree in the
// same run. Target: a/b at most 1.2, and the total equals the sum of the
// regular files' sizes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "bench/app/files_bench.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace files = bc::bench::files;
using bc::Json;

// A scratch tree and the application that measures it, built once for the run. The members are
// constructed before the constructor's body, so the application is already up while the files are
// made; at the end it goes before the scratch folder does.
struct SizeFixture {
    SizeFixture() : scratch("bc-bench-folder-size") {
        root = scratch.path() / "tree";
        std::filesystem::create_directory(root);
        for (int d = 0; d < 1'000; ++d) {
            const auto folder = root / fmt::format("folder-{:04}", d);
            std::filesystem::create_directory(folder);
            bc::util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            for (int f = 0; f < 100; ++f) {
                bc::util::UniqueFd fd(
                    ::openat(dir.get(), fmt::format("file-{:03}", f).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                // Sizes without written data: the walk reads metadata only.
                const auto size = static_cast<off_t>((d * 100 + f) % 5'000);
                // Only a file that got its size counts, so files_total follows what is on disk
                // even when a create or a resize fails.
                if (fd.get() >= 0 && ::ftruncate(fd.get(), size) == 0) files_total += static_cast<std::uint64_t>(size);
            }
        }
    }
    files::ScratchFolder scratch;
    std::filesystem::path root;
    std::uint64_t files_total = 0;
    files::FilesBenchApp app;
};

SizeFixture& size_fixture() {
    // Built on the first call, before the timed loop starts, so making the tree is in no figure.
    static SizeFixture fixture;
    return fixture;
}

void BM_FolderSizeAgainstDu(benchmark::State& state) {
    auto& fixture = size_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    const std::string du = "du -sb '" + fixture.root.string() + "'";
    for (auto _ : state) {
        double a = 0;
        double b = 0;
        std::uint64_t total = 0;
        // Five pairs, each the dispatcher call and then du, so a slow spell of the machine tends
        // to touch both sums.
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            auto reply = fixture.app.call("get_folder_size", Json{{"absolutePath", fixture.root.string()}});
            a += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!reply || !reply->is_number_unsigned()) {
                state.SkipWithError("get_folder_size failed");
                return;
            }
            total = reply->get<std::uint64_t>();
            // Only the time of du is taken; a negative value reports a failed run.
            const double seconds = files::command_seconds(du);
            if (seconds < 0) {
                state.SkipWithError("du -sb failed");
                return;
            }
            b += seconds;
        }
        // The sum of five rounds in seconds to the mean in milliseconds: 1000 / 5 = 200, so 0.5 s
        // in all shows as 100 ms.
        state.counters["command_ms"] = a * 200;
        state.counters["du_ms"] = b * 200;
        state.counters["ratio"] = b > 0 ? a / b : 0;
        state.counters["total"] = static_cast<double>(total);
        state.counters["files_total"] = static_cast<double>(fixture.files_total);
        // Checks the total of the last round.
        if (total != fixture.files_total) {
            state.SkipWithError(fmt::format("total {} is not the files' {}", total, fixture.files_total).c_str());
        }
    }
}
BENCHMARK(BM_FolderSizeAgainstDu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
