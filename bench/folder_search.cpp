// Folder searches: name and content over 20,000 text files (about 200 MB)
// against `grep -rilF` of the same query (target a/b at most 2; `rg -ilF`
// reported when installed); a name-only walk of 100,000 entries against
// `find -iname` (at most 1.5); records per second of an empty query
// delivered to a page reading over the loopback bridge; the index pass on
// 5,000 files against the direct scan (expected many times slower; it is
// off by default); and the resident memory of 1,000 searches in a row.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "bench/app/files_bench.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/files/search/commands.hpp"
#include "plugins/files/search/search.hpp"
#include "plugins/files/search/testing_page_socket.hpp"
#include "plugins/files/search_events.hpp"
#include "runtime/runtime.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace files = bc::bench::files;
namespace search = bc::plugins::files::search;
using bc::Json;

// Capitalised on purpose of the test: the planted text and file names have "needle" in lower case,
// so a match depends on ignoring case, as grep's -i does.
constexpr const char* search_bench_query = "Needle";

// One file's text: about 10 KB of words, the query in every 50th file.
std::string search_bench_text(int index) {
    std::string text;
    // The last word adds at most 12 bytes with its separator, so the text ends below 10,012 bytes
    // and never outgrows the reservation.
    text.reserve(10'300);
    const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do"};
    for (int w = 0; text.size() < 10'000; ++w) {
        // 7 and 10 share no factor, so each run of ten words uses every word once, and the index
        // shifts the start. Index 3 begins with entries 3, 0 and 7: "sit lorem elit".
        text += words[(index + w * 7) % 10];
        text += (w % 12 == 11) ? '\n' : ' ';
        // Ten words with separators take 62 bytes, so in these files the phrase begins at byte
        // 3,726. With 20,000 files, 400 hold it. The fixture's small files are cut before that
        // point.
        if (index % 50 == 0 && w == 600) text += "the needle is here ";
    }
    return text;
}

// Builds three trees: large texts for content searches, many empty files for name walks, and a
// small folder for repeated searches. The scratch folder is declared first and so destroyed last:
// the runtime is gone before the trees are removed.
struct SearchFixture {
    SearchFixture() : scratch("bc-bench-folder-search") {
        texts = scratch.path() / "texts";
        for (int d = 0; d < 200; ++d) {
            const auto folder = texts / fmt::format("part-{:03}", d);
            std::filesystem::create_directories(folder);
            for (int f = 0; f < 100; ++f) {
                // Numbers the files across folders, so folder 3, file 7 is doc-00307 and the last
                // is doc-19999.
                const int index = d * 100 + f;
                std::ofstream(folder / fmt::format("doc-{:05}.txt", index), std::ios::binary)
                    << search_bench_text(index);
            }
        }
        names = scratch.path() / "names";
        // Each folder counts as an entry beside its 99 files: 1,000 * (1 + 99) = 100,000.
        for (int d = 0; d < 1'000; ++d) {
            const auto folder = names / fmt::format("folder-{:04}", d);
            std::filesystem::create_directories(folder);
            bc::util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            for (int f = 0; f < 99; ++f) {
                // True for f = 0, 33 and 66, so three names per folder match, 3,000 in all.
                const std::string name =
                    f % 33 == 0 ? fmt::format("the-needle-{:02}", f) : fmt::format("file-{:02}", f);
                // Created relative to the open folder, which spares resolving the whole path for
                // each file. The descriptor closes at the end of each turn, so they don't pile up.
                bc::util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            }
        }
        small = scratch.path() / "small";
        for (int f = 0; f < 100; ++f) {
            std::filesystem::create_directories(small);
            // The cut at 2,000 bytes leaves out the needle phrase even in files 0 and 50, but
            // "dolor", which the memory benchmark looks for, is still in each file.
            std::ofstream(small / fmt::format("note-{:03}.txt", f)) << search_bench_text(f).substr(0, 2'000);
        }
    }
    files::ScratchFolder scratch;
    std::filesystem::path texts;
    std::filesystem::path names;
    std::filesystem::path small;
    // Used by the benchmark with the reading page, which must receive while the search runs; the
    // others call the search directly through run_search.
    bc::runtime::Runtime runtime{{.name = "bench-search"}};
};

// The trees are written on the first call, before that benchmark's timed loop, and shared by the
// later ones. Benchmarks must therefore leave them unchanged.
SearchFixture& search_fixture() {
    static SearchFixture fixture;
    return fixture;
}

// What one search delivered. Content records are counted in both totals, and the figures mean
// something only when ok is true.
struct SearchCounts {
    std::size_t records = 0;
    std::size_t contents = 0;
    double seconds = 0;
    bool ok = false;
};

// Runs one search and counts its records without keeping them. The callback writes to a local by
// reference and without a lock, so this relies on search_stream making its calls one at a time and
// none after it returns.
SearchCounts run_search(const std::filesystem::path& root, std::string query, bool content_scan) {
    search::SearchRequest request;
    request.root = root.string();
    request.root_path_text = request.root;
    request.query = std::move(query);
    request.content_scan = content_scan;
    SearchCounts counts;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = search::search_stream(
        request,
        [&counts](bc::types::search::SearchEventData record) {
            ++counts.records;
            if (record.type() == "content") ++counts.contents;
        },
        std::make_shared<std::atomic<bool>>(false));
    // Taken as soon as the search returns, so it covers delivery to the callback as well as the
    // scan. A failed search has a time too, which is why callers test ok first.
    counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counts.ok = outcome.has_value();
    return counts;
}

// Sets SEARCH_INDEX_HEAP for a scope (null: unset).
class BenchIndexHeap {
public:
    // The environment belongs to the whole process, so the object must exist before the search
    // starts and outlive it. An earlier value is overwritten.
    explicit BenchIndexHeap(const char* value) {
        if (value) {
            ::setenv("SEARCH_INDEX_HEAP", value, 1);
        } else {
            ::unsetenv("SEARCH_INDEX_HEAP");
        }
    }
    // Unsets the variable instead of restoring what was there, so scopes must not be nested:
    // leaving the inner one would clear the outer one's value.
    ~BenchIndexHeap() { ::unsetenv("SEARCH_INDEX_HEAP"); }
    // A copy would unset the variable when it went away, while the first object was still meant to
    // hold it.
    BenchIndexHeap(const BenchIndexHeap&) = delete;
    BenchIndexHeap& operator=(const BenchIndexHeap&) = delete;
};

void BM_NameAndContentAgainstGrep(benchmark::State& state) {
    auto& fixture = search_fixture();
    BenchIndexHeap heap(nullptr);
    // Quoted because the path becomes part of a shell command line.
    const std::string dir = "'" + fixture.texts.string() + "'";
    for (auto _ : state) {
        const SearchCounts ours = run_search(fixture.texts, search_bench_query, true);
        // The fixed locale keeps grep's case folding the same whatever the user's settings are.
        // The time includes starting the shell and grep.
        const double grep =
            files::command_seconds(fmt::format("LC_ALL=C.UTF-8 grep -rilF '{}' {}", search_bench_query, dir), true);
        const double rg =
            files::command_seconds(fmt::format("command -v rg && rg -ilF '{}' {}", search_bench_query, dir), true);
        if (!ours.ok || grep < 0) {
            state.SkipWithError("a search failed");
            return;
        }
        state.counters["search_ms"] = ours.seconds * 1000;
        state.counters["grep_ms"] = grep * 1000;
        state.counters["ratio_grep"] = grep > 0 ? ours.seconds / grep : 0;
        // A negative time leaves this ratio out instead of failing the benchmark, as rg is
        // optional.
        if (rg > 0) state.counters["ratio_rg"] = ours.seconds / rg;
        state.counters["content_records"] = static_cast<double>(ours.contents);
    }
}
// Real time, because grep works in a child process and its CPU time would not show in this
// thread's.
BENCHMARK(BM_NameAndContentAgainstGrep)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NameWalkAgainstFind(benchmark::State& state) {
    auto& fixture = search_fixture();
    BenchIndexHeap heap(nullptr);
    for (auto _ : state) {
        double ours = 0;
        double find = 0;
        std::size_t records = 0;
        // The two take turns so that a slow spell of the machine falls on both; the ratio is of
        // the summed times.
        for (int round = 0; round < 3; ++round) {
            const SearchCounts counts = run_search(fixture.names, "needle", false);
            if (!counts.ok) {
                state.SkipWithError("the search failed");
                return;
            }
            ours += counts.seconds;
            // Assigned, not added: the times are summed over the rounds, but this is the count of
            // the last one.
            records = counts.records;
            // The pattern is quoted so that find gets it and the shell does not expand it. find
            // exits 0 even without a match, so a negative value here means a real failure.
            const double seconds = files::command_seconds("find '" + fixture.names.string() + "' -iname '*needle*'");
            if (seconds < 0) {
                state.SkipWithError("find failed");
                return;
            }
            find += seconds;
        }
        state.counters["search_ms"] = ours * 1000 / 3;
        state.counters["find_ms"] = find * 1000 / 3;
        state.counters["ratio"] = find > 0 ? ours / find : 0;
        state.counters["records"] = static_cast<double>(records);
    }
}
BENCHMARK(BM_NameWalkAgainstFind)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// An empty query over the 100,000 entries, delivered to a page of the
// "files" window that reads as fast as it can.
void BM_EmptyQueryRecordsToAReadingPage(benchmark::State& state) {
    auto& fixture = search_fixture();
    BenchIndexHeap heap(nullptr);
    // Declared before the host, bridge and page, so it is destroyed after them and its handle
    // stays valid while they exist.
    files::FilesBenchApp app;
    if (!app.error.empty()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    auto host = bc::platform::shell::make_bridge_host(*app.handle);
    bc::platform::shell::bridge::Bridge bridge;
    auto port = bridge.start(*host);
    if (!port) {
        state.SkipWithError("the bridge did not start");
        return;
    }
    // The sink and the page are set up before the search is spawned, so that its first events
    // already have somewhere to go.
    app.handle->set_frontend_sink(bc::platform::shell::bridge_sink(bridge));
    search::testing::SearchPageSocket page(*port, app.handle->webview("files")->token());
    for (auto _ : state) {
        search::SearchRequest request;
        request.root = fixture.names.string();
        // Started before the spawn, so the rate includes starting the search and carrying its
        // records over the bridge, not just the walk.
        const auto start = std::chrono::steady_clock::now();
        (void)fixture.runtime.spawn([&app, request]() mutable {
            (void)search::start_search(bc::plugins::files::search_emitter(*app.handle), std::move(request),
                                       bc::plugins::files::search_pacer(*app.handle));
        });
        std::size_t records = 0;
        // Ends at the finished message or when the page gets nothing more. Looking for the text of
        // the type avoids a JSON parse in the measured time, but depends on the exact spelling,
        // without a space after the colon.
        while (true) {
            auto message = page.receive();
            if (!message) {
                state.SkipWithError("the page was cut off");
                return;
            }
            if (message->find(R"("type":"finished")") != std::string::npos) break;
            // The started message is left out here, and the finished one by the break above, so
            // what remains is one count per record message.
            if (message->find(R"("type":"started")") == std::string::npos) ++records;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["records"] = static_cast<double>(records);
        state.counters["records_per_s"] = seconds > 0 ? static_cast<double>(records) / seconds : 0;
    }
    bridge.stop();
}
BENCHMARK(BM_EmptyQueryRecordsToAReadingPage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first 5,000 text files (50 folders) with and without the index pass.
void BM_IndexPassAgainstDirectScan(benchmark::State& state) {
    auto& fixture = search_fixture();
    const auto subset = fixture.scratch.path() / "subset";
    // The fixture outlives one call of this function, and a repeated run would find the copy in
    // place; copying onto existing files without an overwrite option throws.
    if (!std::filesystem::exists(subset)) {
        std::filesystem::create_directories(subset);
        for (int d = 0; d < 50; ++d) {
            const auto name = fmt::format("part-{:03}", d);
            std::filesystem::copy(fixture.texts / name, subset / name, std::filesystem::copy_options::recursive);
        }
    }
    for (auto _ : state) {
        // Declared outside the block, which ends the variable's scope right after the search while
        // the result is kept for the counters.
        SearchCounts direct;
        {
            BenchIndexHeap heap(nullptr);
            direct = run_search(subset, search_bench_query, true);
        }
        SearchCounts indexed;
        {
            BenchIndexHeap heap("50000000");
            indexed = run_search(subset, search_bench_query, true);
        }
        if (!direct.ok || !indexed.ok) {
            state.SkipWithError("a search failed");
            return;
        }
        state.counters["direct_ms"] = direct.seconds * 1000;
        state.counters["indexed_ms"] = indexed.seconds * 1000;
        // The index pass is on top here, so a value above 1 means it is slower: 800 ms against 100
        // ms gives 8.
        state.counters["ratio"] = direct.seconds > 0 ? indexed.seconds / direct.seconds : 0;
    }
}
BENCHMARK(BM_IndexPassAgainstDirectScan)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 searches of a small folder in a row: after 100 of warm-up the
// resident memory stays flat.
void BM_ThousandSearchesMemory(benchmark::State& state) {
    auto& fixture = search_fixture();
    BenchIndexHeap heap(nullptr);
    for (auto _ : state) {
        double after_warm_up = 0;
        for (int i = 0; i < 1'000; ++i) {
            // Read before search number 101, so the growth covers the remaining 900.
            if (i == 100) after_warm_up = files::rss_kib();
            // Odd turns look for a word that is in every file, even ones send an empty query, so
            // both kinds of search are watched for growth.
            if (!run_search(fixture.small, i % 2 ? "dolor" : "", true).ok) {
                state.SkipWithError("a search failed");
                return;
            }
        }
        const double growth = files::rss_kib() - after_warm_up;
        state.counters["rss_growth_kib"] = growth;
        // 1,024 KiB over 900 searches is about 1.1 KiB each, so keeping 2 KiB per search, 1,800
        // KiB in all, would fail. Memory that shrinks gives a negative growth and passes.
        if (growth > 1024) state.SkipWithError(fmt::format("resident memory grew by {} KiB", growth).c_str());
    }
}
BENCHMARK(BM_ThousandSearchesMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
