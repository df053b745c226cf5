// fs_copy_file of a 1 GiB file inside the active context, as the model calls
// it, against `cp --reflink=never` of the same file. Target: at most 1.3
// times cp, and the tool's peak resident memory grows by less than 16 MiB
// (the copy streams; it never holds the file).

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>

#include "bench/app/agent_fs_app.hpp"
#include "plugins/agent/tools/fs_tools/file_tools.hpp"

namespace {

namespace fs_tools = bc::plugins::agent::tools::fs_tools;

constexpr std::size_t file_size = std::size_t{1} << 30;

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct CopyApp : bc::bench::AgentFsApp {
    CopyApp() : AgentFsApp("agent-fs") {
        if (!ready()) return;
        std::ofstream out(root / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 9));
        for (std::size_t written = 0; written < file_size; written += block.size()) {
            block[0] = static_cast<char>(written >> 20);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
};

void ToolCopy(benchmark::State& state) {
    auto& app = bc::bench::shared_app<CopyApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const bc::Json args{{"sourcePath", "big.bin"}, {"destinationPath", "tool-copy.bin"}, {"overwrite", true}};
    const long before = peak_kib();
    for (auto _ : state) {
        auto out = fs_tools::copy_file(*app.context, args);
        if (!out) return state.SkipWithError(out.error().message.c_str());
        benchmark::DoNotOptimize(out->size());
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(ToolCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void CpCopy(benchmark::State& state) {
    auto& app = bc::bench::shared_app<CopyApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const std::string command = "cp --reflink=never '" + (app.root / "big.bin").string() + "' '" +
                                (app.root / "cp-copy.bin").string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(CpCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Report only: cp followed by a sync of the copy, which the tool does before
// the copy takes its name.
void CpCopySynced(benchmark::State& state) {
    auto& app = bc::bench::shared_app<CopyApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const std::string copy = (app.root / "cp-copy.bin").string();
    const std::string command = "cp --reflink=never '" + (app.root / "big.bin").string() + "' '" + copy +
                                "' && sync '" + copy + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(CpCopySynced)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
