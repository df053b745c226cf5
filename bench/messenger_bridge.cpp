// The messenger bridge's native side, without a page: one page message of
// "updateChats" carrying 2 MB of chats, read from its text and routed to
// the overlay window (the channel's parse with repeated keys kept and lone
// surrogates repaired, the TelegramEvent read, the emit), against parsing
// the same text alone; the agent bridge's register-and-answer round; the
// building of one request's page call.
// - roundtrip (Chromium, the fixture web app from the page server, the page
//   script primed into the tab "telegram"): "execute_browser_script"
//   getConnection through the in-process dispatcher up to an in-process
//   listener of "telegram-update://connection" for "messenger-overlay" (up
//   to the listener's call; this thread's wake-up after it is reported
//   apart), against Runtime.evaluate of ({online:true}) with returnByValue on
//   a bare process's raw pipe (target ratio 1.5), at the application's log
//   level; the ratio of the means, and of the medians (a few long stalls of
//   a loaded machine move a mean far more). Taking turns with them, in a
//   turning order, the floors (medians against the bare round trip's): the
//   least a request must cost the page, its console line and then its answer
//   from a microtask, on the bare pipe up to the binding's event (and the
//   answer alone, without the line), and in our tab sent straight to the
//   engine up to the same listener; and the request's page call sent
//   straight to the engine, without the command. What is left of the ratio
//   above the floors is our road's own.
//
// - throughput (Chromium): a page loop of 500 small messages on "telegram"
//   (read, pinned, routed to the overlay) against the same loop on
//   "scroll.position" (read, stored) in the same tab, up to the last one
//   handled (target ratio 1.2);
// - one way (Chromium): from the page's `send` to the overlay's listener,
//   on their common wall clock (the page's fine clock aligned to Date's),
//   the median and spread of 1,000 sends, reported;
// - lifecycles (Chromium): 1,000 messenger tabs, each created on the fixture
//   up to "ready", 10 new messages in the web app reaching the notification
//   queue, one agent read answered, and closed: our resident memory within
//   2 MiB after a 100-cycle warm-up, descriptors back, no pending agent
//   request, the queue drained (bench/cycles/browser_cycles.hpp).
//
// Not here: the page script's own costs (bench/messenger_page.mjs).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bench/cycles/browser_cycles.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/script_requests.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/browser/scripts/telegram/bridge.hpp"
#include "plugins/browser/scripts/telegram/page_json.hpp"
#include "plugins/browser/scripts/telegram/probe.hpp"
#include "plugins/browser/tab_core/tab.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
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
        // The messenger tab's page events go to the application of its registry.
        plugins::browser::services::installed()->application->set(*shell.handle);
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
        plugins::browser::scripts::telegram::handle_page_event(app().handle, "telegram", std::move(*payload));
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
        // The page's reply comes at once, as the tab's handler would hand it over.
        auto answer = bridge.request_telegram([&bridge](const std::string& id) -> std::expected<void, std::string> {
            bridge.resolve_telegram({id, "ok", Json::object(), std::nullopt});
            return {};
        });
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

namespace cef = platform::cef;
namespace browser = plugins::browser;

// What the overlay heard: a count per event, and a hook for "telegram-update://me".
class OverlayEar {
public:
    explicit OverlayEar(const platform::shell::AppHandle& app) : m_app(app) {
        for (const char* name : {"telegram://ready", "telegram-update://connection", "telegram-update://me"}) {
            m_ids.push_back(m_app.listen(
                name,
                [this, name = std::string(name)](const platform::shell::EventDelivery& delivery) {
                    const auto heard = std::chrono::steady_clock::now();
                    if (name == "telegram-update://me") {
                        std::lock_guard lock(m_hook_mutex);
                        if (m_hook) m_hook(delivery.payload);
                    }
                    std::lock_guard lock(m_mutex);
                    m_heard[name] = heard;
                    ++m_counts[name];
                    m_changed.notify_all();
                },
                std::string("messenger-overlay")));
        }
    }
    ~OverlayEar() {
        for (const auto id : m_ids) m_app.unlisten(id);
    }
    std::uint64_t count(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return m_counts[name];
    }
    // When the listener was last called with `name`.
    std::chrono::steady_clock::time_point heard(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return m_heard[name];
    }
    bool wait_above(const std::string& name, std::uint64_t seen,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_counts[name] > seen; });
    }
    void on_me(std::function<void(const Json&)> hook) {
        std::lock_guard lock(m_hook_mutex);
        m_hook = std::move(hook);
    }

private:
    platform::shell::AppHandle m_app;
    std::vector<platform::shell::ListenerId> m_ids;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::uint64_t> m_counts;
    std::map<std::string, std::chrono::steady_clock::time_point> m_heard;
    std::mutex m_hook_mutex;
    std::function<void(const Json&)> m_hook;
};

// The Chromium engine on the bench app with the fixture web app on the page
// server, for one benchmark; torn down with it.
class MessengerOnChromium {
public:
    // Empty when it could not start (the reason in `error`).
    static std::unique_ptr<MessengerOnChromium> start(std::string& error) {
        if (!cef::chromium::testing::chromium_available()) {
            error = "Chromium is not installed";
            return nullptr;
        }
        auto& shell = app();
        if (!shell.error.empty()) {
            error = shell.error;
            return nullptr;
        }
        std::unique_ptr<MessengerOnChromium> out(new MessengerOnChromium(shell));
        out->m_root = std::filesystem::temp_directory_path() / fmt::format("bench-messenger-{}", ::getpid());
        std::filesystem::create_directories(out->m_root);
        ::setenv("APP_DATA_DIR", (out->m_root / "data").string().c_str(), 1);
        // Chromium's idle connections end after a second, so that the
        // descriptors counted settle.
        cef::contract::PageServerLimits limits;
        limits.idle_timeout = std::chrono::seconds(1);
        auto pages = cef::contract::PageServer::start(limits);
        if (!pages) {
            error = pages.error().to_string();
            return nullptr;
        }
        out->m_pages = std::move(*pages);
        out->m_pages->serve_messenger_fixture(BC_TELEGRAM_FIXTURE_DIR);
        cef::chromium::ChromiumEngineSettings settings;
        settings.root_cache_path = browser::initialization::cef_root_cache_path();
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        out->m_engine = cef::chromium::ChromiumEngine::on_shell(*shell.handle, std::move(settings));
        if (!cef::install_engine(out->m_engine)) {
            out->m_engine.reset();
            error = "the engine could not be installed";
            return nullptr;
        }
        return out;
    }
    ~MessengerOnChromium() {
        (void)close_tab();
        if (m_engine) {
            browser::services::installed()->request_contexts->drop_all_for_exit();
            m_engine->shutdown();
            (void)cef::uninstall_engine();
        }
        m_ear.reset();
        if (m_pages) m_pages->stop();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    bench::ShellBenchApp& shell() { return m_shell; }
    OverlayEar& ear() { return *m_ear; }
    cef::Engine& engine() { return *m_engine; }
    const std::filesystem::path& root() const { return m_root; }
    pid_t profile_process() const {
        const auto folder = browser::paths::profile_path("bench");
        return folder ? m_engine->process_pid(*folder) : 0;
    }

    // The messenger tab "telegram" on the fixture, up to the page script's
    // "ready"; false as well once `give_up` says so (asked every 100 ms).
    bool open_tab(const std::vector<std::string>& scripts = {"telegramProbe"},
                  const std::function<bool()>& give_up = {}) {
        const auto ready = m_ear->count("telegram://ready");
        const Json create{{"id", "telegram"},
                          {"url", m_pages->url("/messenger/fixture/index.html", {{"delay", "0"}, {"signedIn", "777"}})},
                          {"profileId", "bench"},
                          {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                          {"scrollPos", {{"x", 0}, {"y", 0}}},
                          {"scripts", scripts}};
        if (m_shell.call("create_browser_tab", create) != Json(true)) return false;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!m_ear->wait_above("telegram://ready", ready, std::chrono::milliseconds(100))) {
            if (Clock::now() >= deadline || (give_up && give_up())) return false;
        }
        return true;
    }
    // Closed and its record released.
    bool close_tab() {
        if (!bc::plugins::browser::services::installed()->tabs->tab_exists("telegram")) return true;
        (void)m_shell.call("close_browser_tab", Json{{"id", "telegram"}});
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (bc::plugins::browser::services::installed()->tabs->tab_exists("telegram")) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The bench's own hand in the page.
    void run_in_page(std::string_view script) {
        browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, "telegram", script,
                                              "bench://page");
    }

private:
    explicit MessengerOnChromium(bench::ShellBenchApp& shell)
        : m_shell(shell), m_ear(std::make_unique<OverlayEar>(*shell.handle)) {}

    bench::ShellBenchApp& m_shell;
    std::unique_ptr<OverlayEar> m_ear;
    std::filesystem::path m_root;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::shared_ptr<cef::chromium::ChromiumEngine> m_engine;
};

void BM_RoundTripGetConnectionOnChromium(benchmark::State& state) {
    // Kept in memory, shown when the page never comes up.
    (void)log::testing::process_capture();
    std::string error;
    auto road = MessengerOnChromium::start(error);
    if (!road) return state.SkipWithError(error.c_str());
    if (!road->open_tab()) {
        for (const auto& r : log::testing::process_capture()->records()) {
            if (r.level <= log::Level::Info) std::fprintf(stderr, "%s\n", r.message.substr(0, 300).c_str());
        }
        return state.SkipWithError("the page script never became ready");
    }
    auto bare = cef::chromium::testing::BareChromium::start(road->root() / "bare", error);
    if (!bare) return state.SkipWithError(error.c_str());
    auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
    // The floor's binding, with the stack walk of a console call off as the engine sets it.
    if (!target || !bare->call("Runtime.enable", Json::object(), target->session) ||
        !bare->call("Runtime.setMaxCallStackSizeToCapture", Json{{"size", 0}}, target->session) ||
        !bare->call("Runtime.addBinding", Json{{"name", "benchFloor"}}, target->session)) {
        return state.SkipWithError("no bare target");
    }
    auto browser = bc::plugins::browser::services::installed()->tabs->tab_browser("telegram");
    const auto pin = bc::plugins::browser::services::installed()->tabs->tab_pinned_origin("telegram");
    if (!browser || !pin) return state.SkipWithError("the messenger tab has no browser or no pin");

    // Measured at the application's own level: the capture's trace level
    // would log every pipe message.
    log::set_max_level(log::Level::Info);
    const Json request{{"input", {{"target", "telegram"}, {"request", {{"type", "getConnection"}}}}}};
    const Json evaluate{{"expression", "({online:true})"}, {"returnByValue", true}};
    // The request's console line as the page writes it, and an answer of the same size.
    const std::string console_line = "console.log('[INJECTION] Request connection true');";
    const std::string answer = "{event: 'updateConnection', data: {online: true}}";
    const std::string floor_ours =
        console_line + " Promise.resolve().then(() => window.__cefPageBridge.send('telegram', " + answer + "));";
    const std::string answer_call =
        "Promise.resolve().then(() => benchFloor(JSON.stringify({channel: 'telegram', payload: " + answer + "})));";
    const Json answer_bare{{"expression", answer_call}};
    const Json floor_bare{{"expression", console_line + " " + answer_call}};
    // Each step's samples, for their mean and median.
    struct Timing {
        std::vector<double> us;
        void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
        double mean() const {
            double sum = 0;
            for (const double v : us) sum += v;
            return us.empty() ? 0.0 : sum / static_cast<double>(us.size());
        }
        double median() const {
            if (us.empty()) return 0.0;
            auto sorted = us;
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                             sorted.end());
            return sorted[sorted.size() / 2];
        }
    };
    Timing ours, raw, floor_in_tab, floor_on_pipe, answer_on_pipe, page_call;
    Clock::duration woken{}, command{};
    bool failed = false;
    // One timed step each; `in_tab` runs `code` straight on the engine up to the listener.
    const auto in_tab = [&](const std::string& code, std::string_view url, Timing& timing) {
        const auto before = road->ear().count("telegram-update://connection");
        cef::Frame::ExecuteDone ran = [](bool, const std::string&) {};
        const auto t0 = Clock::now();
        if (!browser->execute_in_main_document(code, url, *pin, ran) ||
            !road->ear().wait_above("telegram-update://connection", before, std::chrono::seconds(10))) {
            failed = true;
        }
        timing.add(road->ear().heard("telegram-update://connection") - t0);
    };
    // On the bare pipe: `evaluate`, up to its binding's event.
    const auto on_pipe = [&](const Json& evaluate_floor, Timing& timing) {
        const auto t0 = Clock::now();
        if (!bare->call("Runtime.evaluate", evaluate_floor, target->session) ||
            !bare->wait_event("Runtime.bindingCalled", target->session)) {
            failed = true;
        }
        timing.add(Clock::now() - t0);
    };
    // The request's page call as the command builds it.
    const std::string probe_code =
        "(() => globalThis.guardedRequest({\"requestName\":\"connection\",\"args\":{},\"ensureBridge\":true}))();";
    const std::vector<std::function<void()>> steps = {
        [&] {
            const auto before = road->ear().count("telegram-update://connection");
            const auto t0 = Clock::now();
            if (road->shell().call("execute_browser_script", request) != Json()) failed = true;
            command += Clock::now() - t0;
            if (!road->ear().wait_above("telegram-update://connection", before, std::chrono::seconds(10)))
                failed = true;
            woken += Clock::now() - t0;
            ours.add(road->ear().heard("telegram-update://connection") - t0);
        },
        [&] {
            const auto t0 = Clock::now();
            if (!bare->call("Runtime.evaluate", evaluate, target->session)) failed = true;
            raw.add(Clock::now() - t0);
        },
        [&] { in_tab(floor_ours, "bench://floor", floor_in_tab); },
        [&] { in_tab(probe_code, "telegram://request/connection", page_call); },
        [&] { on_pipe(floor_bare, floor_on_pipe); },
        [&] { on_pipe(answer_bare, answer_on_pipe); },
    };
    std::int64_t runs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20 && !failed; ++i) {
            // In a turning order, so that no step always pays for what the
            // one before it left the browsers doing.
            for (std::size_t k = 0; k < steps.size() && !failed; ++k) {
                steps[(k + static_cast<std::size_t>(runs)) % steps.size()]();
            }
            ++runs;
        }
        if (failed) break;
    }
    if (failed) return state.SkipWithError("a round trip did not finish");
    // Up to the listener's call; and up to this thread's wake-up after it.
    state.counters["ours_us"] = ours.mean();
    state.counters["ours_woken_us"] = mean_us(woken, runs);
    state.counters["bare_us"] = raw.mean();
    state.counters["ratio"] = ours.mean() / raw.mean();
    state.counters["ratio_median"] = ours.median() / raw.median();
    // The floors, as medians against the bare round trip's: Chromium's alone
    // on the bare pipe, with and without the console line; the same in our
    // tab up to the listener; the request's page call sent straight to the
    // engine, without the command.
    const auto against_bare = [&](const Timing& timing) { return timing.median() / raw.median(); };
    state.counters["floor_bare_ratio"] = against_bare(floor_on_pipe);
    state.counters["floor_bare_no_console_ratio"] = against_bare(answer_on_pipe);
    state.counters["floor_ours_ratio"] = against_bare(floor_in_tab);
    state.counters["page_call_ratio"] = against_bare(page_call);
    // The command's own part: read, built and handed to the engine.
    state.counters["command_us"] = mean_us(command, runs);
}
BENCHMARK(BM_RoundTripGetConnectionOnChromium)->Unit(benchmark::kMillisecond)->Iterations(25);

// The page loop of `count` sends on `channel`, each message {x, y} with y its
// index (wrapped as a "updateMe" event on "telegram").
std::string send_loop(std::string_view channel, int count) {
    const bool telegram = channel == "telegram";
    return fmt::format("for (let i = 0; i < {}; i += 1) window.__cefPageBridge.send('{}', {});", count, channel,
                       telegram ? "{event: 'updateMe', data: {x: 0, y: i}}" : "{x: 0, y: i}");
}

void BM_ChannelThroughputOnChromium(benchmark::State& state) {
    std::string error;
    auto road = MessengerOnChromium::start(error);
    if (!road) return state.SkipWithError(error.c_str());
    if (!road->open_tab({"telegramProbe", "scrollProbe"}))
        return state.SkipWithError("the page script never became ready");
    // Under the engine's 1,024 waiting messages, so that none is dropped.
    constexpr int batch = 500;
    const std::string telegram_loop = send_loop("telegram", batch);
    const std::string scroll_loop = send_loop("scroll.position", batch);
    const auto scroll_y = [] {
        std::int64_t y = -1;
        (void)bc::plugins::browser::services::installed()->tabs->with_tab("telegram", [&](browser::tab::Tab& tab) {
            y = tab.scroll.y;
        });
        return y;
    };
    const auto wait = [](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        return true;
    };
    Clock::duration telegram{}, scroll{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto seen = road->ear().count("telegram-update://me");
        const auto t0 = Clock::now();
        road->run_in_page(telegram_loop);
        if (!wait([&] { return road->ear().count("telegram-update://me") >= seen + batch; })) {
            return state.SkipWithError("the telegram loop did not arrive");
        }
        telegram += Clock::now() - t0;

        // A mark first, so that the loop's last point is news.
        road->run_in_page("window.__cefPageBridge.send('scroll.position', {x: 0, y: -7});");
        if (!wait([&] { return scroll_y() == -7; })) return state.SkipWithError("the scroll mark did not arrive");
        const auto t1 = Clock::now();
        road->run_in_page(scroll_loop);
        if (!wait([&] { return scroll_y() == batch - 1; }))
            return state.SkipWithError("the scroll loop did not arrive");
        scroll += Clock::now() - t1;
        ++runs;
    }
    state.counters["telegram_per_message_us"] = mean_us(telegram, runs * batch);
    state.counters["scroll_per_message_us"] = mean_us(scroll, runs * batch);
    state.counters["ratio"] = mean_us(telegram, runs) / mean_us(scroll, runs);
}
BENCHMARK(BM_ChannelThroughputOnChromium)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_OneWayFromSendToHandlerOnChromium(benchmark::State& state) {
    std::string error;
    auto road = MessengerOnChromium::start(error);
    if (!road) return state.SkipWithError(error.c_str());
    if (!road->open_tab()) return state.SkipWithError("the page script never became ready");
    std::mutex mutex;
    std::vector<double> delays_us;
    road->ear().on_me([&](const Json& payload) {
        const double now_ms =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (!payload.is_number()) return;
        std::lock_guard lock(mutex);
        delays_us.push_back((now_ms - payload.get<double>()) * 1000.0);
    });
    // One send every 5 ms, each stamped with the page's wall clock at the
    // call. The stamp is the page's fine clock moved onto Date's (the system
    // clock, ours as well): their offset is Date's mean lag over 50 ms of
    // reads plus half of its millisecond.
    constexpr int sends = 200;
    const std::string loop = fmt::format(
        "(async () => {{ let sum = 0, n = 0; const end = performance.now() + 50;"
        " while (performance.now() < end) {{ sum += Date.now() - (performance.timeOrigin + performance.now()); n += 1; }}"
        " const offset = sum / n + 0.5;"
        " for (let i = 0; i < {}; i += 1) {{"
        " await new Promise((r) => setTimeout(r, 5));"
        " window.__cefPageBridge.send('telegram', {{event: 'updateMe', data: performance.timeOrigin + performance.now() + offset}});"
        " }} }})();",
        sends);
    for (auto _ : state) {
        const auto seen = road->ear().count("telegram-update://me");
        road->run_in_page(loop);
        if (!road->ear().wait_above("telegram-update://me", seen + sends - 1)) {
            return state.SkipWithError("the sends did not arrive");
        }
    }
    road->ear().on_me({});
    std::lock_guard lock(mutex);
    if (delays_us.empty()) return state.SkipWithError("nothing measured");
    std::sort(delays_us.begin(), delays_us.end());
    double sum = 0;
    for (const double d : delays_us) sum += d;
    state.counters["one_way_median_us"] = delays_us[delays_us.size() / 2];
    state.counters["one_way_mean_us"] = sum / static_cast<double>(delays_us.size());
    state.counters["one_way_p10_us"] = delays_us[delays_us.size() / 10];
    state.counters["one_way_p90_us"] = delays_us[delays_us.size() * 9 / 10];
    state.counters["samples"] = static_cast<double>(delays_us.size());
}
BENCHMARK(BM_OneWayFromSendToHandlerOnChromium)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ThousandMessengerLifecyclesOnChromium(benchmark::State& state) {
    namespace lifecycle = plugins::notifications::kinds::messenger::lifecycle;
    namespace telegram = browser::scripts::telegram;
    // Another case may have kept every line in memory; over 1,000 cycles
    // that would be growth of the bench's own making.
    const auto capture = log::testing::process_capture();
    log::set_max_level(log::Level::Warn);
    std::string error;
    auto road = MessengerOnChromium::start(error);
    if (!road) return state.SkipWithError(error.c_str());
    const platform::shell::AppHandle shell_app = *road->shell().handle;
    lifecycle::testing::reset(shell_app);
    std::atomic<std::uint64_t> notified{0};
    lifecycle::testing::observe(shell_app, [&](const lifecycle::NotificationEvent& event) {
        if (std::holds_alternative<lifecycle::Notification>(event)) notified.fetch_add(1);
    });
    auto& bridge = road->shell().handle->state<plugins::agent::AgentBridge>();
    // Ten new messages from one peer, each a notification of its own.
    const std::string ten_messages =
        "__fixture.setPeer({_: 'user', id: 11, first_name: 'Ann'});"
        "for (let i = 0; i < 10; i += 1) __fixture.raise('history_multiappend', {_: 'message', mid: 100 + i,"
        " date: Math.floor(Date.now() / 1000), peerId: 11, fromId: 11, pFlags: {unread: true}, message: 'hi ' + i});";
    // The step a failed cycle stopped at, for its report.
    std::string failed_at;
    // Where the cycles' time goes: open up to "ready", the notifications,
    // the agent's round trip, the close.
    Clock::duration open_time{}, notify_time{}, agent_time{}, close_time{};
    std::int64_t cycles = 0;
    // A loaded machine may leave the tab's priming unacknowledged (the tab
    // then loads without its script and says so): counted and opened again.
    std::int64_t unprimed = 0;
    const auto unprimed_now = [&] {
        for (const auto& record : capture->records()) {
            if (record.message.starts_with("PrimeTimeoutTask")) return true;
        }
        return false;
    };
    const auto cycle = [&](const std::string&) {
        (void)capture->take();
        const auto fail = [&](std::string step) {
            failed_at = std::move(step);
            return false;
        };
        auto t0 = Clock::now();
        for (int attempt = 0; !road->open_tab({"telegramProbe"}, unprimed_now); ++attempt) {
            if (attempt == 3 || !unprimed_now() || !road->close_tab()) return fail("open");
            (void)capture->take();
            ++unprimed;
        }
        const auto t1 = Clock::now();
        const auto before = notified.load();
        road->run_in_page(ten_messages);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (notified.load() < before + 10) {
            if (Clock::now() >= deadline)
                return fail(fmt::format("notifications ({} of 10)", notified.load() - before));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto t2 = Clock::now();
        bool sent = true;
        const auto answer = bridge.request_telegram([&sent](const std::string& id) -> std::expected<void, std::string> {
            sent = bool(browser::scripts::execute_telegram_agent_request(
                telegram::agent_probe::ListChats{id, {{"", "777", "nobody"}}}));
            if (!sent) return std::unexpected(std::string("not sent"));
            return {};
        });
        if (!sent) return fail("agent request");
        if (!answer) return fail("agent answer");
        const auto t3 = Clock::now();
        if (!road->close_tab()) return fail("close");
        open_time += t1 - t0;
        notify_time += t2 - t1;
        agent_time += t3 - t2;
        close_time += Clock::now() - t3;
        ++cycles;
        return true;
    };
    const bool measured = bench::browser_cycles::measure(
        state, road->engine(), [&] { return road->profile_process(); }, cycle, "messenger");
    lifecycle::testing::observe(shell_app, {});
    if (!measured) {
        std::fprintf(stderr, "the failed cycle stopped at: %s\n", failed_at.c_str());
        for (const auto& line : capture->take()) std::fprintf(stderr, "%s\n", line.substr(0, 300).c_str());
        return;
    }
    state.counters["open_ms"] = mean_us(open_time, cycles) / 1000.0;
    state.counters["notify_ms"] = mean_us(notify_time, cycles) / 1000.0;
    state.counters["agent_ms"] = mean_us(agent_time, cycles) / 1000.0;
    state.counters["close_ms"] = mean_us(close_time, cycles) / 1000.0;
    state.counters["unprimed_opens"] = static_cast<double>(unprimed);
    state.counters["pending_agent_requests"] = static_cast<double>(bridge.pending_count());
    state.counters["queue_flushed"] = lifecycle::testing::flush(shell_app) ? 1 : 0;
    state.counters["queue_left"] = static_cast<double>(lifecycle::testing::queued(shell_app));
    state.counters["notifications"] = static_cast<double>(notified.load());
    lifecycle::testing::reset(shell_app);
}
BENCHMARK(BM_ThousandMessengerLifecyclesOnChromium)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
