// fs_copy_file of a 1 GiB file inside the active context, as the model calls
// it, against `cp --reflink=never` of the same file followed by `sync` of the
// copy: the tool flushes the copy before it takes its name, so cp without the
// flush is not the same work. Target: at most 1.3 times cp + sync, and the
// tool's peak resident memory grows by less than 16 MiB (the copy streams; it
// never holds the file). cp alone, the earlier anchor, is reported beside it.
// The three run in turns (the order rotating), each after an untimed sync so
// that none pays for the dirty pages of the one before; medians are reported.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void BM_ToolCopyAgainstCpAndSync(benchmark::State& state) {
    auto& app = bc::bench::shared_app<CopyApp>();
    if (!app.ready()) return state.SkipWithError(app.error.c_str());
    const bc::Json args{{"sourcePath", "big.bin"}, {"destinationPath", "tool-copy.bin"}, {"overwrite", true}};
    const std::string source = (app.root / "big.bin").string();
    const std::string copy = (app.root / "cp-copy.bin").string();
    const std::string cp = "cp --reflink=never '" + source + "' '" + copy + "'";
    const std::string cp_sync = cp + " && sync '" + copy + "'";
    std::string failed;
    const auto tool = [&] {
        auto out = fs_tools::copy_file(*app.context, args);
        if (!out) failed = out.error().message;
        return out.has_value();
    };
    const auto command = [&](const std::string& line) {
        return [&failed, &line] {
            if (std::system(line.c_str()) == 0) return true;
            failed = "failed: " + line;
            return false;
        };
    };
    const std::function<bool()> sides[3] = {tool, command(cp_sync), command(cp)};
    std::vector<double> ms[3];
    const long before = peak_kib();
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t side = (round + k) % 3;
            ::sync();
            const auto t0 = std::chrono::steady_clock::now();
            if (!sides[side]()) return state.SkipWithError(failed.c_str());
            ms[side].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        ++round;
    }
    const double tool_ms = median(ms[0]), cp_sync_ms = median(ms[1]), cp_ms = median(ms[2]);
    state.counters["tool_ms"] = tool_ms;
    state.counters["cp_sync_ms"] = cp_sync_ms;
    state.counters["ratio"] = tool_ms / cp_sync_ms;
    state.counters["ratio_limit"] = 1.3;
    state.counters["cp_ms"] = cp_ms;
    state.counters["ratio_cp"] = tool_ms / cp_ms;
    state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * file_size));
}
BENCHMARK(BM_ToolCopyAgainstCpAndSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
