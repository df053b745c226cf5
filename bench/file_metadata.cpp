// get_files_metadata of a folder with 10,000 entries through the dispatcher
// (in-process, up to the reply text the bridge sends) against a bare
// readdir + statx loop over the same folder.
// Target: a/b at most 1.5.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bench/app/files_bench.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace files = bc::bench::files;
using bc::Json;

struct MetadataFixture {
    MetadataFixture() : scratch("bc-bench-metadata") {
        folder = scratch.path() / "folder";
        std::filesystem::create_directory(folder);
        bc::util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 10'000; ++i) {
            const std::string name = fmt::format("entry-{:05}.{}", i, i % 3 == 0 ? "txt" : i % 3 == 1 ? "pdf" : "png");
            bc::util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (fd.get() >= 0 && i % 7 == 0) (void)::ftruncate(fd.get(), i);
        }
    }
    files::ScratchFolder scratch;
    std::filesystem::path folder;
    files::FilesBenchApp app;
};

MetadataFixture& metadata_fixture() {
    static MetadataFixture fixture = [] {
        files::pin_to_one_cpu();
        return MetadataFixture{};
    }();
    return fixture;
}

// The bare loop: every entry's type, size, times and birth time.
std::size_t bare_listing(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' &&
            (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0'))) {
            continue;
        }
        struct statx st {};
        if (::statx(::dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0) {
            benchmark::DoNotOptimize(st.stx_size);
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// The reply as the bridge would send it: its bytes, 0 when it failed.
std::size_t command_listing(const MetadataFixture& fixture) {
    auto reply = fixture.app.call_text("get_files_metadata", Json{{"folderPath", fixture.folder.string()}});
    return reply ? reply->size() : 0;
}

// Whether the reply lists every entry (checked once, outside the timings).
bool command_lists_everything(const MetadataFixture& fixture) {
    auto reply = fixture.app.call("get_files_metadata", Json{{"folderPath", fixture.folder.string()}});
    // {"files": [...]}
    return reply && reply->is_object() && reply->contains("files") && reply->at("files").size() == 10'000;
}

void BM_FilesMetadataThroughDispatcher(benchmark::State& state) {
    auto& fixture = metadata_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    if (!command_lists_everything(fixture)) {
        state.SkipWithError("get_files_metadata did not list 10,000 entries");
        return;
    }
    for (auto _ : state) {
        if (command_listing(fixture) == 0) {
            state.SkipWithError("get_files_metadata failed");
            break;
        }
    }
}
BENCHMARK(BM_FilesMetadataThroughDispatcher)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareReaddirStatx(benchmark::State& state) {
    auto& fixture = metadata_fixture();
    for (auto _ : state) {
        if (bare_listing(fixture.folder) != 10'000) {
            state.SkipWithError("the bare loop did not list 10,000 entries");
            break;
        }
    }
}
BENCHMARK(BM_BareReaddirStatx)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both, alternating, ten rounds each: the ratio of the totals (target <= 1.5).
void BM_FilesMetadataRatio(benchmark::State& state) {
    auto& fixture = metadata_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    if (!command_lists_everything(fixture)) {
        state.SkipWithError("get_files_metadata did not list 10,000 entries");
        return;
    }
    for (auto _ : state) {
        double a = 0;
        double b = 0;
        for (int round = 0; round < 10; ++round) {
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(command_listing(fixture));
            a += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(bare_listing(fixture.folder));
            b += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        state.counters["command_ms"] = a * 100;
        state.counters["bare_ms"] = b * 100;
        state.counters["ratio"] = b > 0 ? a / b : 0;
    }
}
BENCHMARK(BM_FilesMetadataRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
