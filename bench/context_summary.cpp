// The context summary's own costs. Packing: pack_chunks and split_chars over
// 10 MB of entity text against 1 MB, target at most 12 times the time (they
// are linear). The file: write_summary of a 60,000-character overview
// against a raw open, write, fsync, rename and folder fsync of the same
// bytes, target at most 1.2.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "plugins/agent/tools/sync_context_summary/chunking.hpp"
#include "plugins/agent/tools/sync_context_summary/summary_file.hpp"

namespace {

namespace summary = bc::plugins::agent::tools::sync_context_summary;
namespace fs = std::filesystem;

// `megabytes` of entity texts: notes of 4,000 characters (some of two bytes)
// and, per megabyte, one page over the chunk limit that is cut.
std::vector<std::string> entities(std::size_t megabytes) {
    std::vector<std::string> out;
    std::size_t bytes = 0;
    const std::string note = std::string(3000, 'n') + std::string(500, 'x') + "\xc3\xa9\xc3\xa9";
    while (bytes < megabytes * 1000 * 1000) {
        if (out.size() % 200 == 0) {
            out.push_back("{\"id\":\"a\",\"type\":\"app\",\"html\":\"" + std::string(200000, 'h') + "\"}");
        } else {
            out.push_back("{\"content\":\"" + note + "\",\"id\":\"n\",\"type\":\"note\"}");
        }
        bytes += out.back().size();
    }
    return out;
}

void PackChunks(benchmark::State& state) {
    const auto texts = entities(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto chunks = summary::pack_chunks(texts, summary::chunk_limit);
        benchmark::DoNotOptimize(chunks.data());
    }
}
BENCHMARK(PackChunks)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void SplitChars(benchmark::State& state) {
    std::string text;
    for (const auto& entity : entities(static_cast<std::size_t>(state.range(0)))) text += entity;
    for (auto _ : state) {
        auto pieces = summary::split_chars(text, summary::chunk_limit / 3);
        benchmark::DoNotOptimize(pieces.data());
    }
}
BENCHMARK(SplitChars)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

struct Folder {
    Folder() {
        char name[] = "/tmp/bc-bench-summary-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

const std::string overview = std::string(59000, 'o') + std::string(500, '\n') + std::string(500, 'e');

void WriteSummary(benchmark::State& state) {
    const Folder folder;
    const fs::path path = folder.path / "CONTEXT.md";
    for (auto _ : state) {
        if (!summary::write_summary(path, "2026-12-19T14:08:51.123Z", overview)) state.SkipWithError("write failed");
    }
}
BENCHMARK(WriteSummary)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RawReplace(benchmark::State& state) {
    const Folder folder;
    const fs::path path = folder.path / "CONTEXT.md";
    const fs::path temporary = folder.path / ".raw-tmp";
    const std::string bytes = "last_sync: 2026-12-19T14:08:51.123Z\n\n" + overview + "\n";
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("raw write failed");
        }
        ::close(fd);
        ::rename(temporary.c_str(), path.c_str());
        const int dir = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
}
BENCHMARK(RawReplace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
