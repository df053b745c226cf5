// The messenger page script with the fixture web app in Debian's Chromium
// (messenger_page.mjs, puppeteer-core from tests/frontend), one run:
// - "allChats" of 2,000 dialogs, from the request to the bridge's send,
//   against the fixture's own reads of the same chats plus JSON.stringify
//   in the page (target: at most 3 times);
// - "agentChatMessages" (one page of 200 of a 5,000-message chat) against
//   the fixture's raw history read of 201 messages (target: at most 3 times);
// - a "dialogs_multiupdate" of the 2,000 unchanged dialogs: bytes sent
//   (target: 0);
// - 10,000 typing and status events with 10 list reloads: the page's heap
//   after the last reload against after the first (target: within 10%).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;

// The driver's one line of output, read as JSON; an error object when it
// printed none.
bc::Json run_driver(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return bc::Json{{"error", "popen failed"}};
    std::string output;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
    ::pclose(pipe);
    const auto start = output.rfind("\n{");
    auto parsed = bc::json::parse(start == std::string::npos ? output : output.substr(start + 1));
    if (!parsed) return bc::Json{{"error", "no verdict: " + output}};
    return *parsed;
}

void BM_MessengerPageScript(benchmark::State& state) {
    if (std::string_view(BC_NODE_PROGRAM).empty()) return state.SkipWithError("node is not available");
    if (!fs::exists(fs::path(BC_FRONTEND_TESTS_DIR) / "node_modules" / "puppeteer-core")) {
        return state.SkipWithError("puppeteer-core is not installed in tests/frontend (npm ci there)");
    }
    for (auto _ : state) {
        const std::string command = fmt::format("cd {} && {} messenger_page.mjs {} 2>&1", BC_BENCH_DIR, BC_NODE_PROGRAM,
                                                BC_TELEGRAM_PAGE_SCRIPT);
        const bc::Json result = run_driver(command);
        if (!result.is_object() || result.contains("error")) return state.SkipWithError(result.dump().c_str());
        const double all = result["all_chats_ms"].get<double>();
        const double all_raw = result["all_chats_raw_ms"].get<double>();
        const double agent = result["agent_messages_ms"].get<double>();
        const double agent_raw = result["agent_messages_raw_ms"].get<double>();
        const double heap_first = result["heap_after_first_reload"].get<double>();
        const double heap_last = result["heap_after_last_reload"].get<double>();
        state.counters["all_chats_ms"] = all;
        state.counters["all_chats_raw_ms"] = all_raw;
        state.counters["all_chats_ratio"] = all / std::max(all_raw, 0.1);
        state.counters["agent_messages_ms"] = agent;
        state.counters["agent_messages_raw_ms"] = agent_raw;
        state.counters["agent_messages_ratio"] = agent / std::max(agent_raw, 0.01);
        state.counters["unchanged_update_bytes"] = result["unchanged_update_bytes"].get<double>();
        state.counters["heap_growth_pct"] = (heap_last - heap_first) * 100.0 / std::max(heap_first, 1.0);
    }
}
BENCHMARK(BM_MessengerPageScript)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
