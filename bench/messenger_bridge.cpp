// The messenger bridge's native side, without a page: one page message of
// "updateChats" carrying 2 MB of chats, read from its text and routed to
// the overlay window (the channel's parse with repeated keys kept and lone
// surrogates repaired, the TelegramEvent read, the emit), against parsing
// the same text alone; the agent bridge's register-and-answer round; the
// building of one request's page call.
//
// The Chromium rows (the request's round trip through the page, the
// channel's throughput from a page loop, the page script's own costs) need
// the engine and the page script and are not here.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/browser/scripts/telegram/bridge.hpp"
#include "plugins/browser/scripts/telegram/page_json.hpp"
#include "plugins/browser/scripts/telegram/probe.hpp"
#include "util/json.hpp"

namespace {

using namespace bc;

// About 2 MB: 4,000 chats of some 500 bytes, as the page builds them.
const std::string& chats_payload() {
    static const std::string text = [] {
        std::string chats;
        for (int i = 0; i < 4000; ++i) {
            if (i) chats += ',';
            chats += fmt::format(
                R"({{"messenger":"Telegram","chatType":"user","id":"{}","authId":"777","title":"Chat number {} with a title",)"
                R"("isOnline":false,"isAnyUnread":true,"unreadCount":{},"unreadMentionsCount":0,"unreadReactionsCount":0,)"
                R"("isSelf":false,"draft":{{"text":"a draft"}},"lastMessage":{{"id":{},"date":1766000000,"sender":"Ann",)"
                R"("isForward":false,"isOutgoing":false,"isAction":false,"outgoingStatus":false,)"
                R"("displayBody":{{"text":"The last message of chat {}, a line of ordinary length for a chat list"}}}}}})",
                1000000 + i, i, i % 7, 5000 + i, i);
        }
        return R"({"event":"updateChats","data":[)" + chats + "]}";
    }();
    return text;
}

bench::ShellBenchApp& app() {
    static bench::ShellBenchApp shell({"main", "messenger-overlay"});
    static const bool installed = [] {
        (void)shell.handle->manage(plugins::agent::AgentBridge{});
        return platform::shell::set_global_app_handle(*shell.handle);
    }();
    (void)installed;
    return shell;
}

void BM_UpdateChatsRead(benchmark::State& state) {
    if (!app().error.empty()) {
        state.SkipWithError(app().error.c_str());
        return;
    }
    const std::string& text = chats_payload();
    for (auto _ : state) {
        auto payload = plugins::browser::scripts::telegram::parse_page_json(text);
        plugins::browser::scripts::telegram::handle_page_event("telegram", std::move(*payload));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UpdateChatsRead)->Unit(benchmark::kMillisecond);

void BM_UpdateChatsParseOnly(benchmark::State& state) {
    const std::string& text = chats_payload();
    for (auto _ : state) {
        auto parsed = json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UpdateChatsParseOnly)->Unit(benchmark::kMillisecond);

void BM_AgentBridgeRound(benchmark::State& state) {
    plugins::agent::AgentBridge bridge;
    for (auto _ : state) {
        auto request = bridge.begin_request();
        bridge.resolve_telegram({request.id, "ok", Json::object(), std::nullopt});
        auto answer = request.receiver.try_receive();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_AgentBridgeRound);

void BM_ProbeCallOfTenThousandChats(benchmark::State& state) {
    namespace telegram = plugins::browser::scripts::telegram;
    std::vector<telegram::AgentTelegramChatRef> chats;
    for (int i = 0; i < 10000; ++i) chats.push_back({std::to_string(-1000000 - i), "777", fmt::format("Chat {}", i)});
    for (auto _ : state) {
        auto call = telegram::to_call(telegram::to_spec(telegram::agent_probe::ListChats{"id", chats}));
        benchmark::DoNotOptimize(call);
    }
}
BENCHMARK(BM_ProbeCallOfTenThousandChats)->Unit(benchmark::kMillisecond);

}  // namespace
