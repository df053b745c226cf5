// A tab's client on the model engine, on a shell whose loop runs on a thread
// of its own (the real clock, the event names registered, a "main" window):
// - progress: `on_loading_progress_change` of a live tab's display handler
//   (its pop-up and priming guards, the handle check, the typed record and
//   emit) against a bare `emit_type` of the same payload, built for each
//   send as any emitter must (progress_us, emit_type_us, ratio, target 1.3),
//   and against the send alone of a payload built once
//   (emit_type_prebuilt_us, ratio_prebuilt).
//
// Run: cmake --build build --target bench_browser_client, then
// build/bench/bench_browser_client (no CTest test).

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/client.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "util/json.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace cef = bc::platform::cef;
namespace browser = bc::plugins::browser;
using bc::Json;
using Clock = std::chrono::steady_clock;

class BenchClientApp {
public:
    BenchClientApp() {
        shell::Builder builder;
        bc::dispatch::install(builder);
        shell::AppContext context;
        shell::WindowConfig main;
        main.label = "main";
        main.focus = false;
        context.windows.push_back(main);
        auto built = builder.build(std::move(context));
        if (!built) {
            error = built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        if (auto events = bc::bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)handle().event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        (void)shell::set_global_app_handle(handle());
        std::promise<void> running;
        auto started = running.get_future();
        (void)handle().run_on_main([&running] { running.set_value(); });
        m_thread = std::thread([this] { (void)m_app->run(); });
        started.wait();
    }
    ~BenchClientApp() {
        if (!m_app) return;
        handle().exit(0);
        m_thread.join();
    }
    const shell::AppHandle& handle() const { return m_app->handle(); }
    std::optional<Json> invoke(std::string command, Json payload) const {
        auto [tx, rx] = bc::runtime::oneshot<shell::InvokeOutcome>();
        handle().invoke({"main", std::move(command), std::move(payload)},
                        [tx = std::move(tx)](shell::InvokeOutcome outcome) mutable {
                            (void)std::move(tx).send(std::move(outcome));
                        });
        auto outcome = rx.wait();
        if (!outcome || outcome->kind != shell::InvokeOutcome::Kind::Resolved) return std::nullopt;
        return std::move(outcome->value);
    }

    std::string error;

private:
    std::optional<shell::App> m_app;
    std::thread m_thread;
};

double mean_us(Clock::duration total, std::int64_t runs) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(std::max<std::int64_t>(runs, 1));
}

void BM_LoadingProgressAgainstABareEmitType(benchmark::State& state) {
    BenchClientApp app;
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cef::model::ModelEngine::on_shell(app.handle());
    engine->set_recording(false);
    if (!cef::install_engine(engine)) return state.SkipWithError("the model engine could not be installed");
    const Json tab = {{"id", "bench"},
                      {"url", "https://a.test/"},
                      {"profileId", "bench"},
                      {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                      {"scrollPos", {{"x", 0}, {"y", 0}}}};
    if (app.invoke("create_browser_tab", tab) != Json(true)) return state.SkipWithError("the tab was not created");
    cef::RefPtr<cef::Browser> tab_browser;
    for (int i = 0; i < 10000 && !tab_browser; ++i) {
        tab_browser = browser::store::tab_browser("bench");
        if (!tab_browser) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!tab_browser) return state.SkipWithError("the tab has no browser");
    auto client = cef::make_ref<browser::client::BrowserClient>(std::make_shared<browser::tab::SharedId>("bench"));
    auto display = client->get_display_handler();
    constexpr int batch = 10000;
    const Json prebuilt = {{"status", "ok"}, {"data", {{"id", "bench"}, {"percent", 50.0}}}};
    Clock::duration ours{}, bare{}, bare_prebuilt{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) display->on_loading_progress_change(tab_browser, 0.5);
        ours += Clock::now() - t0;
        t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            // Each emission carries its own record: the payload is built as an emitter must.
            const Json fresh = {{"status", "ok"}, {"data", {{"id", "bench"}, {"percent", 0.5 * 100.0}}}};
            benchmark::DoNotOptimize(app.handle().emit_type("BrowserLoadingEvent", fresh));
        }
        bare += Clock::now() - t0;
        t0 = Clock::now();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(app.handle().emit_type("BrowserLoadingEvent", prebuilt));
        bare_prebuilt += Clock::now() - t0;
        runs += batch;
    }
    const double ours_us = mean_us(ours, runs), bare_us = mean_us(bare, runs);
    state.counters["progress_us"] = ours_us;
    state.counters["emit_type_us"] = bare_us;
    state.counters["ratio"] = ours_us / bare_us;
    state.counters["target"] = 1.3;
    // The send alone, its payload built once before: what the guards and the
    // record cost on top of it.
    state.counters["emit_type_prebuilt_us"] = mean_us(bare_prebuilt, runs);
    state.counters["ratio_prebuilt"] = ours_us / mean_us(bare_prebuilt, runs);
    display.reset();
    client.reset();
    browser::ui_thread::run_on_app_main([tab_browser = std::move(tab_browser)]() mutable { tab_browser.reset(); });
    (void)app.invoke("close_browser_tab", Json{{"id", "bench"}});
    for (int i = 0; i < 10000 && browser::store::tab_exists("bench"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    browser::request_context::drop_all_for_exit();
    engine->shutdown();
    (void)cef::uninstall_engine();
    browser::store::testing::reset();
    browser::request_context::testing::reset();
}
BENCHMARK(BM_LoadingProgressAgainstABareEmitType)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
