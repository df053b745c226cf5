// The messenger bridge's native side, without a page: one page message of
// "updateChats" carrying 2 MB of chats, read from its text and routed to
// the overlay window (the channel's parse with repeated keys kept and lone
// surrogates repaired, the TelegramEvent read, the emit), against parsing
// the same text alone; the agent bridge's register-and-answer round; the
// building of one request's page call.
// - roundtrip (Chromium, the fixture web app from the page server, the page
//   script primed into the tab "telegram"): "execute_browser_script"
//   getConnection through the in-process dispatcher up to an in-process
//   listener of "telegram-update://connection" for "messenger-overlay",
//   against Runtime.evaluate of ({online:true}) with returnByValue on a bare
//   process's raw pipe (target ratio 1.5). The two take turns.
//
// Not here: the channel's throughput from a page loop and the page script's
// own costs (bench/messenger_page.mjs).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/store.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/browser/scripts/telegram/bridge.hpp"
#include "plugins/browser/scripts/telegram/page_json.hpp"
#include "plugins/browser/scripts/telegram/probe.hpp"
#include "util/json.hpp"
#include "util/log_capture.hpp"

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

using Clock = std::chrono::steady_clock;

double mean_us(Clock::duration d, std::int64_t n) {
    return n == 0 ? 0.0 : std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

void BM_RoundTripGetConnectionOnChromium(benchmark::State& state) {
    namespace cef = platform::cef;
    if (!cef::chromium::testing::chromium_available()) return state.SkipWithError("Chromium is not installed");
    // Kept in memory, shown when the page never comes up.
    (void)log::testing::process_capture();
    auto& shell = app();
    if (!shell.error.empty()) return state.SkipWithError(shell.error.c_str());
    const auto root = std::filesystem::temp_directory_path() / fmt::format("bench-messenger-{}", ::getpid());
    std::filesystem::create_directories(root);
    ::setenv("APP_DATA_DIR", (root / "data").string().c_str(), 1);
    auto pages = cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    (*pages)->serve_messenger_fixture(BC_TELEGRAM_FIXTURE_DIR);

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t connections = 0;
    bool ready = false;
    const auto on_connection = shell.handle->listen(
        "telegram-update://connection",
        [&](const platform::shell::EventDelivery&) {
            std::lock_guard lock(mutex);
            ++connections;
            changed.notify_all();
        },
        std::string("messenger-overlay"));
    const auto on_ready = shell.handle->listen(
        "telegram://ready",
        [&](const platform::shell::EventDelivery&) {
            std::lock_guard lock(mutex);
            ready = true;
            changed.notify_all();
        },
        std::string("messenger-overlay"));

    cef::chromium::ChromiumEngineSettings settings;
    settings.root_cache_path = plugins::browser::initialization::cef_root_cache_path();
    settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                "--disable-background-networking"};
    auto engine = cef::chromium::ChromiumEngine::on_shell(*shell.handle, std::move(settings));
    if (!cef::install_engine(engine)) return state.SkipWithError("the engine could not be installed");
    const auto finish = [&] {
        (void)shell.call("close_browser_tab", Json{{"id", "telegram"}});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (plugins::browser::store::tab_exists("telegram") && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        plugins::browser::request_context::drop_all_for_exit();
        engine->shutdown();
        (void)cef::uninstall_engine();
        shell.handle->unlisten(on_connection);
        shell.handle->unlisten(on_ready);
        (*pages)->stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    };

    const Json create{{"id", "telegram"},
                      {"url", (*pages)->url("/messenger/fixture/index.html", {{"delay", "0"}, {"signedIn", "777"}})},
                      {"profileId", "bench"},
                      {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                      {"scrollPos", {{"x", 0}, {"y", 0}}},
                      {"scripts", {"telegramProbe"}}};
    if (shell.call("create_browser_tab", create) != Json(true)) {
        finish();
        return state.SkipWithError("the messenger tab was not created");
    }
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready; })) {
            lock.unlock();
            for (const auto& r : log::testing::process_capture()->records()) {
                if (r.level <= log::Level::Info) std::fprintf(stderr, "%s\n", r.message.substr(0, 300).c_str());
            }
            finish();
            return state.SkipWithError("the page script never became ready");
        }
    }
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(root / "bare", error);
    if (!bare) {
        finish();
        return state.SkipWithError(error.c_str());
    }
    auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
    if (!target || !bare->call("Runtime.enable", Json::object(), target->session)) {
        finish();
        return state.SkipWithError("no bare target");
    }

    const Json request{{"input", {{"target", "telegram"}, {"request", {{"type", "getConnection"}}}}}};
    const Json evaluate{{"expression", "({online:true})"}, {"returnByValue", true}};
    Clock::duration ours{}, raw{}, command{};
    std::int64_t runs = 0;
    bool failed = false;
    for (auto _ : state) {
        for (int i = 0; i < 20 && !failed; ++i) {
            std::uint64_t before = 0;
            {
                std::lock_guard lock(mutex);
                before = connections;
            }
            const auto t0 = Clock::now();
            if (shell.call("execute_browser_script", request) != Json()) failed = true;
            command += Clock::now() - t0;
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return connections > before; })) failed = true;
            lock.unlock();
            ours += Clock::now() - t0;

            const auto t1 = Clock::now();
            if (!bare->call("Runtime.evaluate", evaluate, target->session)) failed = true;
            raw += Clock::now() - t1;
            ++runs;
        }
        if (failed) break;
    }
    finish();
    if (failed) return state.SkipWithError("a round trip did not finish");
    state.counters["ours_us"] = mean_us(ours, runs);
    state.counters["bare_us"] = mean_us(raw, runs);
    state.counters["ratio"] = mean_us(ours, runs) / mean_us(raw, runs);
    // The command's own part: read, built and handed to the engine.
    state.counters["command_us"] = mean_us(command, runs);
}
BENCHMARK(BM_RoundTripGetConnectionOnChromium)->Unit(benchmark::kMillisecond)->Iterations(25);

}  // namespace
