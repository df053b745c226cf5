// get_files_metadata of a folder with 10,000 entries through the dispatcher
// (in-process, up to the reply text the bridge sends) against a bare
// readdir + statx loop over the same folder.
// Target: a/b at most 1.5.
// list_folder_entries of a folder with 20,000 entries the same way, against
// a bare readdir of its names and d_type (reported: what the file browser's
// first draw of a large folder waits for), and the same listing in the
// browser's order against it without (reported: what the order costs the core).
// These read the folder each time, as a first opening does; the last row
// asks the first names of a listing kept from an earlier read against the
// fresh read of them.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bench/app/files_bench.hpp"
#include "plugins/files/file_metadata/folder_names.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace files = bc::bench::files;
using bc::Json;

// `count` files named by `name_of` in `folder`, each file i of size_of(i) bytes.
template <class Name, class Size>
void fill_folder(const std::filesystem::path& folder, int count, Name&& name_of, Size&& size_of) {
    std::filesystem::create_directory(folder);
    bc::util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < count; ++i) {
        const std::string name = name_of(i);
        bc::util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (const off_t size = size_of(i); fd.get() >= 0 && size > 0) (void)::ftruncate(fd.get(), size);
    }
}

struct MetadataFixture {
    MetadataFixture() : scratch("bc-bench-metadata") {
        folder = scratch.path() / "folder";
        fill_folder(
            folder, 10'000,
            [](int i) {
                return fmt::format("entry-{:05}.{}", i, i % 3 == 0 ? "txt" : i % 3 == 1 ? "pdf" : "png");
            },
            [](int i) { return i % 7 == 0 ? i : 0; });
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

enum class BareRead : bool { NamesOnly, WithStatus };

// The bare loop: every entry's name and d_type, and with WithStatus its
// type, size, times and birth time.
std::size_t bare_listing(const std::filesystem::path& folder, BareRead read = BareRead::WithStatus) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' &&
            (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0'))) {
            continue;
        }
        if (read == BareRead::NamesOnly) {
            benchmark::DoNotOptimize(entry->d_type);
            ++count;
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

// `ours` and `bare`, alternating, `rounds` each: their means and the ratio of the totals.
template <class Ours, class Bare>
void alternate(benchmark::State& state, int rounds, Ours&& ours, Bare&& bare) {
    double a = 0;
    double b = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ours());
        a += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bare());
        b += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["command_ms"] = a * 1000 / rounds;
    state.counters["bare_ms"] = b * 1000 / rounds;
    state.counters["ratio"] = b > 0 ? a / b : 0;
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
        alternate(
            state, 10, [&] { return command_listing(fixture); }, [&] { return bare_listing(fixture.folder); });
    }
}
BENCHMARK(BM_FilesMetadataRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A folder of 20,000 entries named as the scale benchmark names them, with
// a sub-folder and a link among them.
struct NamesFixture {
    static constexpr int entries = 20'000;
    NamesFixture() : scratch("bc-bench-names") {
        folder = scratch.path() / "folder";
        fill_folder(
            folder, entries - 2, [](int i) { return fmt::format("entry-{:05}.txt", i); }, [](int) { return 0; });
        (void)::mkdir((folder / "a folder").c_str(), 0700);
        (void)::symlink("entry-00000.txt", (folder / "a link").c_str());
    }
    files::ScratchFolder scratch;
    std::filesystem::path folder;
    files::FilesBenchApp app;
};

using bc::plugins::files::file_metadata::FolderNamesCache;

NamesFixture& names_fixture() {
    static NamesFixture fixture = [] {
        files::pin_to_one_cpu();
        return NamesFixture{};
    }();
    // Nothing kept: each listing reads the folder.
    FolderNamesCache::instance().set_settle(std::chrono::hours(24));
    FolderNamesCache::instance().clear();
    return fixture;
}

std::size_t names_listing(const NamesFixture& fixture) {
    auto reply = fixture.app.call_text("list_folder_entries", Json{{"folderPath", fixture.folder.string()}});
    return reply ? reply->size() : 0;
}

bool names_list_everything(const NamesFixture& fixture) {
    auto reply = fixture.app.call("list_folder_entries", Json{{"folderPath", fixture.folder.string()}});
    // {"names": [...], "kinds": "ff...d...l"}
    return reply && reply->is_object() && reply->contains("names") &&
           reply->at("names").size() == NamesFixture::entries && reply->contains("kinds") &&
           reply->at("kinds").get_ref<const std::string&>().size() == NamesFixture::entries;
}

// Both, alternating, thirty rounds each: the ratio of the totals.
void BM_FolderEntriesRatio(benchmark::State& state) {
    auto& fixture = names_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    if (!names_list_everything(fixture)) {
        state.SkipWithError("list_folder_entries did not list 20,000 entries");
        return;
    }
    for (auto _ : state) {
        alternate(
            state, 30, [&] { return names_listing(fixture); },
            [&] { return bare_listing(fixture.folder, BareRead::NamesOnly); });
    }
}
BENCHMARK(BM_FolderEntriesRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Places for the printable characters as an English collator gives them at
// base strength: each letter's cases share one.
Json browser_name_ranks() {
    Json ranks = Json::array();
    for (int c = 0x20; c < 0x7f; ++c) ranks.push_back(c >= 'a' && c <= 'z' ? c - 0x20 - 32 : c - 0x20);
    return ranks;
}

void BM_FolderEntriesInOrderRatio(benchmark::State& state) {
    auto& fixture = names_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    const Json ordered{{"folderPath", fixture.folder.string()}, {"nameRanks", browser_name_ranks()}};
    auto once = fixture.app.call("list_folder_entries", ordered);
    if (!once || !once->contains("order") || once->at("order").size() != NamesFixture::entries) {
        state.SkipWithError("the ordered listing did not place 20,000 entries");
        return;
    }
    for (auto _ : state) {
        alternate(
            state, 30,
            [&] {
                auto reply = fixture.app.call_text("list_folder_entries", ordered);
                return reply ? reply->size() : 0;
            },
            [&] { return names_listing(fixture); });
    }
}
BENCHMARK(BM_FolderEntriesInOrderRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first hundred names in order, as a large folder's first draw asks them.
Json first_hundred_ask(const NamesFixture& fixture) {
    return Json{{"folderPath", fixture.folder.string()},
                {"nameRanks", browser_name_ranks()},
                {"inOrder", true},
                {"first", 100}};
}

// The first hundred names in order, as a large folder's first draw asks
// them, against the plain listing of all the names.
void BM_FolderEntriesFirstInOrderRatio(benchmark::State& state) {
    auto& fixture = names_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    const Json first = first_hundred_ask(fixture);
    auto once = fixture.app.call("list_folder_entries", first);
    if (!once || once->value("total", 0) != NamesFixture::entries || once->at("names").size() != 100) {
        state.SkipWithError("the first names did not come with the folder's count");
        return;
    }
    for (auto _ : state) {
        alternate(
            state, 30,
            [&] {
                auto reply = fixture.app.call_text("list_folder_entries", first);
                return reply ? reply->size() : 0;
            },
            [&] { return names_listing(fixture); });
    }
}
BENCHMARK(BM_FolderEntriesFirstInOrderRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first hundred names in order from the listing kept of the folder (as
// Files opened again on a folder that has not changed reads them) against
// reading them afresh.
void BM_FolderEntriesFirstKeptRatio(benchmark::State& state) {
    auto& fixture = names_fixture();
    if (!fixture.app.error.empty()) {
        state.SkipWithError(fixture.app.error.c_str());
        return;
    }
    const Json first = first_hundred_ask(fixture);
    Json whole = first;
    whole.erase("first");
    auto& cache = FolderNamesCache::instance();
    const auto ask = [&](const Json& args) {
        auto reply = fixture.app.call_text("list_folder_entries", args);
        return reply ? reply->size() : 0;
    };
    // Nothing changes the folder here: it counts as settled at once.
    const auto kept = [&] {
        cache.set_settle(std::chrono::milliseconds(0));
        return ask(first);
    };
    const auto fresh = [&] {
        cache.set_settle(std::chrono::hours(24));
        cache.clear();
        return ask(first);
    };
    cache.set_settle(std::chrono::milliseconds(0));
    const std::uint64_t served = cache.served();
    // The page's first ask and the whole order it asks next, which is kept too.
    (void)ask(first);
    (void)ask(whole);
    if (kept() == 0 || cache.served() != served + 2) {
        state.SkipWithError("the folder's listing was not kept");
        return;
    }
    for (auto _ : state) {
        double a = 0;
        double b = 0;
        for (int round = 0; round < 30; ++round) {
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(kept());
            a += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(fresh());
            b += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Kept again for the next round's kept ask.
            cache.set_settle(std::chrono::milliseconds(0));
            (void)ask(first);
            (void)ask(whole);
        }
        state.counters["kept_ms"] = a * 1000 / 30;
        state.counters["fresh_ms"] = b * 1000 / 30;
        state.counters["ratio"] = b > 0 ? a / b : 0;
    }
    cache.set_settle(std::chrono::hours(24));
    cache.clear();
}
BENCHMARK(BM_FolderEntriesFirstKeptRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
