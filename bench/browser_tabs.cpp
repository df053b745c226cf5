// The browser tab core on a shell whose loop runs on a thread of its own (the
// real clock, the dispatcher installed, a "main" window), commands invoked
// in-process as the bridge does:
// - road: "create_browser_tab" without scripts, its load end,
//   "edit_browser_link", its load end, "close_browser_tab", the record
//   released; on the model engine (our own cost) and on Debian's Chromium
//   with the local page server (counter road_us each); on Chromium against
//   the same DevTools commands on a bare process's raw pipe (createTarget,
//   attach, Page.enable, navigate, loadEventFired twice, closeTarget,
//   targetDestroyed: bare_us, ratio, target 1.5). Most of either road is
//   Chromium starting a renderer for the new target (bare_renderer_start_us:
//   the bare Page.enable, which waits for it);
// - suspension: four hidden tabs on Chromium, then a limit of 2: the
//   profile's renderers (target: at most live + 1) and the tree's PSS saved
//   per suspended tab (about 10 MiB expected);
// - memory: 10 loaded tabs on Chromium (without scripts, and with
//   "scrollProbe") against 10 loaded targets in a bare process: the tree's
//   PSS per tab (target ratio 1.2), and our own resident growth per tab;
// - switch: hide A and open B up to B's confirmed frame on Chromium, against
//   one raw captureScreenshot on a bare target (target ratio 1.5); the
//   resume of a suspended B against createTarget + navigate + capture;
// - drain: the exit drain of 20 loaded tabs on Chromium against 20 raw
//   closeTarget calls on a bare process (target ratio 1.3, under 3.5 s);
// - lookup: `tab_browser` among 64 tabs against a find in an unordered_map
//   under a mutex (model engine; target ratio <= 1.5);
// - format: "format_browser_urls" with 1,000 URLs (one UI task) against
//   1,000 dispatch_cef_ui calls (model engine);
// - pop-ups: on Chromium, a page's window.open to "popup-header-event"
//   active and its window.close() to it inactive, against the same DevTools
//   messages on a bare process's raw pipe (target ratio 1.5); 1,000
//   lifecycles (a titled load, a pop-up opened and closed, a failed load, the
//   tab closed) on the model engine and on Chromium, with the same memory
//   limits as the cycles below and no pop-up left; and the same lifecycles
//   by raw DevTools on a bare process, measured alike (bare_ counters), for
//   what Chromium's tree grows by itself under that traffic;
// - progress: `on_loading_progress_change` of a live tab's display handler
//   (its pop-up and priming guards, the handle check, the typed record and
//   emit) against a bare `emit_type` of the same payload built for each send
//   as any emitter must (target ratio 1.3), and against the send alone of a
//   payload built once (ratio_prebuilt; model engine);
// - cycles: 1,000 open/close cycles on the model engine and on Chromium: the
//   resident memory after a 100-cycle warm-up and at the end (within 2 MiB),
//   Chromium's tree PSS over the same span (within 5%; taken with no tab open
//   once the renderers have settled, with each process kind's share), and
//   what is left (an empty registry, no live engine object, the descriptors
//   back once the page server has closed Chromium's idle connections).
//
// Run: scripts/build, then build/bench/bench_browser_tabs (bench programs are
// built with everything else but are no CTest tests).

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/cycles/browser_cycles.hpp"
#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/tabs/client.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace {

namespace cycles = bc::bench::browser_cycles;
namespace shell = bc::platform::shell;
namespace cef = bc::platform::cef;
namespace browser = bc::plugins::browser;
using bc::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto bench_tabs_wait = 30s;

double bench_tabs_mean_us(Clock::duration total, std::int64_t runs) {
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(std::max<std::int64_t>(runs, 1));
}

// The application every benchmark of this program uses, with one engine at a
// time installed in the engine slot.
class BenchTabsApp {
public:
    BenchTabsApp() {
        shell::Builder builder;
        bc::dispatch::install(builder);
        shell::AppContext context;
        shell::WindowConfig main;
        main.label = "main";
        main.focus = false;
        main.decorations = false;
        main.size = {1200, 800};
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
        // The tabs shown belong to this application.
        browser::services::installed()->application->set(handle());
        (void)shell::set_global_app_handle(handle());
        for (const std::string name : {"tab-in-memory-event", "nav-state-event", "frame-presented-event",
                                       "popup-header-event", "browser-title-event"}) {
            handle().listen(name, [this, name](const shell::EventDelivery& delivery) {
                const auto& data = delivery.payload["data"];
                std::lock_guard lock(m_mutex);
                if (name == "browser-title-event") m_titles[data.value("id", "")] = data.value("title", "");
                if (name == "nav-state-event" && !data.value("is_loading", true)) ++m_loads;
                if (name == "frame-presented-event") ++m_frames;
                if (name == "popup-header-event") ++m_headers[data.value("active", false) ? 1 : 0];
                m_cv.notify_all();
            });
        }
        std::promise<void> running;
        auto started = running.get_future();
        (void)handle().run_on_main([&running] { running.set_value(); });
        m_thread = std::thread([this] { (void)m_app->run(); });
        started.wait();
    }
    ~BenchTabsApp() {
        if (!m_app) return;
        handle().exit(0);
        m_thread.join();
    }

    const shell::AppHandle& handle() const { return m_app->handle(); }

    // Invokes a command as "main": its resolved value, or nothing.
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

    // The count of finished loads (a navigation state that is not loading).
    std::uint64_t loads() {
        std::lock_guard lock(m_mutex);
        return m_loads;
    }
    bool wait_loads_above(std::uint64_t seen) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bench_tabs_wait, [&] { return m_loads > seen; });
    }
    // The count of confirmed frames ("frame-presented-event").
    std::uint64_t frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    bool wait_frames_above(std::uint64_t seen) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bench_tabs_wait, [&] { return m_frames > seen; });
    }

    // The count of "popup-header-event" with `active` as given.
    std::uint64_t headers(bool active) {
        std::lock_guard lock(m_mutex);
        return m_headers[active ? 1 : 0];
    }
    bool wait_headers_above(bool active, std::uint64_t seen) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bench_tabs_wait, [&] { return m_headers[active ? 1 : 0] > seen; });
    }

    // The last title a tab's page reported ("browser-title-event").
    std::string title(const std::string& id) {
        std::lock_guard lock(m_mutex);
        const auto it = m_titles.find(id);
        return it == m_titles.end() ? std::string() : it->second;
    }
    bool wait_title(const std::string& id, const std::string& title) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bench_tabs_wait, [&] {
            const auto it = m_titles.find(id);
            return it != m_titles.end() && it->second == title;
        });
    }
    void forget_title(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_titles.erase(id);
    }

    std::string error;

private:
    std::map<std::string, std::string> m_titles;
    std::uint64_t m_headers[2] = {0, 0};
    std::optional<shell::App> m_app;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_loads = 0;
    std::uint64_t m_frames = 0;
};

BenchTabsApp& bench_tabs_app() {
    static BenchTabsApp app;
    return app;
}

Json bench_tabs_create(const std::string& id, const std::string& url) {
    return Json{{"id", id},
                {"url", url},
                {"profileId", "bench"},
                {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                {"scrollPos", {{"x", 0}, {"y", 0}}}};
}

bool bench_tabs_released(const std::string& id) {
    const auto deadline = Clock::now() + bench_tabs_wait;
    while (bc::plugins::browser::services::installed()->tabs->tab_exists(id)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One road; false when a step failed or did not finish in time.
bool bench_tabs_road(BenchTabsApp& app, const std::string& id, const std::string& first, const std::string& second) {
    auto loads = app.loads();
    if (app.invoke("create_browser_tab", bench_tabs_create(id, first)) != Json(true)) return false;
    if (!app.wait_loads_above(loads)) return false;
    loads = app.loads();
    if (!app.invoke("edit_browser_link", Json{{"id", id}, {"newUrl", second}})) return false;
    if (!app.wait_loads_above(loads)) return false;
    if (!app.invoke("close_browser_tab", Json{{"id", id}})) return false;
    return bench_tabs_released(id);
}

void BM_RoadOnTheModelEngine(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cycles::BenchEngine::model(app.handle());
    if (!engine) return state.SkipWithError("the model engine could not be installed");
    Clock::duration total{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!bench_tabs_road(app, fmt::format("m{}", runs), "https://a.test/", "https://b.test/")) {
            return state.SkipWithError("the road did not finish");
        }
        total += Clock::now() - t0;
        ++runs;
    }
    state.counters["road_us"] = bench_tabs_mean_us(total, runs);
}
BENCHMARK(BM_RoadOnTheModelEngine)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A data folder of this run's own (APP_DATA_DIR), for Chromium's profiles.
std::filesystem::path bench_tabs_data_folder(std::string_view name) {
    const auto root = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
    std::filesystem::create_directories(root);
    ::setenv("APP_DATA_DIR", root.string().c_str(), 1);
    return root;
}

void BM_RoadOnChromium(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-tabs");
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        const std::string first = (*pages)->url("/page", {{"title", "first"}});
        const std::string second = (*pages)->url("/page", {{"title", "second"}});
        // The profile's process starts once, before the timed runs.
        if (!bench_tabs_road(app, "warm", first, second)) return state.SkipWithError("the warm-up road did not finish");
        Clock::duration total{};
        std::int64_t runs = 0;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            if (!bench_tabs_road(app, fmt::format("c{}", runs), first, second)) {
                return state.SkipWithError("the road did not finish");
            }
            total += Clock::now() - t0;
            ++runs;
        }
        state.counters["road_us"] = bench_tabs_mean_us(total, runs);

        // The same DevTools commands on a bare process's raw pipe.
        std::string error;
        auto bare = cef::chromium::testing::BareChromium::start(root / "bare-road", error);
        if (!bare) return state.SkipWithError(error.c_str());
        if (!bare->call("Target.setDiscoverTargets", Json{{"discover", true}})) {
            return state.SkipWithError("the bare process refused target discovery");
        }
        // Page.enable on a fresh target waits for Chromium to start its
        // renderer: most of either road's time, counted apart.
        Clock::duration bare_enable{};
        const auto bare_road = [&] {
            auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
            if (!target) return false;
            const auto enable_start = Clock::now();
            if (!bare->call("Page.enable", Json::object(), target->session)) return false;
            bare_enable += Clock::now() - enable_start;
            for (const auto* url : {&first, &second}) {
                if (!bare->call("Page.navigate", Json{{"url", *url}}, target->session)) return false;
                if (!bare->wait_event("Page.loadEventFired", target->session)) return false;
            }
            if (!bare->call("Target.closeTarget", Json{{"targetId", target->target}})) return false;
            for (;;) {
                auto destroyed = bare->wait_event("Target.targetDestroyed");
                if (!destroyed) return false;
                if (destroyed->value("targetId", "") == target->target) return true;
            }
        };
        if (!bare_road()) return state.SkipWithError("the bare warm-up road did not finish");
        bare_enable = {};
        Clock::duration bare_total{};
        for (std::int64_t i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            if (!bare_road()) return state.SkipWithError("the bare road did not finish");
            bare_total += Clock::now() - t0;
        }
        state.counters["bare_us"] = bench_tabs_mean_us(bare_total, runs);
        state.counters["bare_renderer_start_us"] = bench_tabs_mean_us(bare_enable, runs);
        state.counters["ratio"] = bench_tabs_mean_us(total, runs) / bench_tabs_mean_us(bare_total, runs);
        state.counters["target"] = 1.5;
    }
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_RoadOnChromium)->Unit(benchmark::kMillisecond)->Iterations(20);

// A bare target loaded with a page, as each bare side here loads its pages.
std::optional<cef::chromium::testing::BareTarget> bench_tabs_bare_page(cef::chromium::testing::BareChromium& bare,
                                                                       const std::string& url) {
    auto target = cef::chromium::testing::bare_target(bare, "about:blank");
    if (!target || !bare.call("Page.enable", Json::object(), target->session) ||
        !bare.call("Page.navigate", Json{{"url", url}}, target->session) ||
        !bare.wait_event("Page.loadEventFired", target->session)) {
        return std::nullopt;
    }
    return target;
}

// Four hidden tabs on Chromium, all live, then over a limit of 2: the
// profile's renderers (target: at most live + 1, Chromium keeps one spare)
// and the tree's PSS saved per suspended tab (about 10 MiB expected).
void BM_SuspendedTabsFreeTheirRenderers(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-suspend");
    ::setenv("CEF_LIVE_TAB_LIMIT", "0", 1);
    bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        // Chromium ends a renderer a moment after its page went.
        const auto settled_renderers = [&](pid_t pid, int at_most) {
            const auto until = Clock::now() + 10s;
            int count = cycles::renderers(pid);
            while (count > at_most && Clock::now() < until) {
                std::this_thread::sleep_for(100ms);
                count = cycles::renderers(pid);
            }
            std::this_thread::sleep_for(500ms);
            return cycles::renderers(pid);
        };
        for (auto _ : state) {
            for (int i = 0; i < 4; ++i) {
                const auto loads = app.loads();
                const std::string id = fmt::format("s{}", i);
                if (app.invoke("create_browser_tab", bench_tabs_create(id, (*pages)->url("/page", {{"title", id}}))) !=
                        Json(true) ||
                    !app.wait_loads_above(loads)) {
                    return state.SkipWithError("a tab did not load");
                }
            }
            const pid_t pid = engine->profile_process("bench");
            if (pid <= 0) return state.SkipWithError("no Chromium for the profile");
            const int all_live_renderers = settled_renderers(pid, 5);
            const double all_live_kib = cef::chromium::testing::bare_pss_kib(pid);
            ::setenv("CEF_LIVE_TAB_LIMIT", "2", 1);
            bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
            browser::suspension::enforce_live_tab_limit(*bc::plugins::browser::services::installed()->tabs);
            const auto until = Clock::now() + bench_tabs_wait;
            while ((bc::plugins::browser::services::installed()->tabs->tab_browser("s0") ||
                    bc::plugins::browser::services::installed()->tabs->tab_browser("s1")) &&
                   Clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            if (bc::plugins::browser::services::installed()->tabs->tab_browser("s0") ||
                bc::plugins::browser::services::installed()->tabs->tab_browser("s1")) {
                return state.SkipWithError("the two oldest tabs were not suspended");
            }
            const int limited_renderers = settled_renderers(pid, 3);
            const double limited_kib = cef::chromium::testing::bare_pss_kib(pid);
            state.counters["renderers_all_live"] = all_live_renderers;
            state.counters["renderers_two_live"] = limited_renderers;
            state.counters["renderers_target"] = 3;
            state.counters["pss_all_live_mib"] = all_live_kib / 1024.0;
            state.counters["pss_two_live_mib"] = limited_kib / 1024.0;
            state.counters["pss_saved_per_suspended_mib"] = (all_live_kib - limited_kib) / 1024.0 / 2.0;
            state.counters["pss_saved_target_mib"] = 10;
            for (int i = 0; i < 4; ++i) (void)app.invoke("close_browser_tab", Json{{"id", fmt::format("s{}", i)}});
            for (int i = 0; i < 4; ++i) (void)bench_tabs_released(fmt::format("s{}", i));
        }
    }
    ::unsetenv("CEF_LIVE_TAB_LIMIT");
    bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SuspendedTabsFreeTheirRenderers)->Unit(benchmark::kMillisecond)->Iterations(1);

// Memory per tab on Chromium: 10 loaded tabs through the dispatcher, once
// without scripts and once with "scrollProbe", against 10 loaded targets in a
// bare headless process; the tree's PSS per tab (target ratio 1.2), and our
// own process's resident growth per tab.
void BM_MemoryPerTabAgainstBareTabs(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-memory");
    const std::string url = (*pages)->url("/page");
    constexpr int tabs = 10;
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        // The profile's process and our side of its pipe start before anything is measured.
        if (!bench_tabs_road(app, "memory-warm", url, url))
            return state.SkipWithError("the warm-up road did not finish");
        const pid_t pid = engine->profile_process("bench");
        if (pid <= 0) return state.SkipWithError("no Chromium for the profile");
        for (auto _ : state) {
            for (const bool probe : {false, true}) {
                const std::string name = probe ? "probe" : "plain";
                const double idle_kib = cycles::settled_pss_kib(pid);
                const double rss_before_kib = cycles::resident_kib();
                for (int i = 0; i < tabs; ++i) {
                    auto payload = bench_tabs_create(fmt::format("{}{}", name, i), url);
                    if (probe) payload["scripts"] = Json::array({"scrollProbe"});
                    const auto loads = app.loads();
                    if (app.invoke("create_browser_tab", std::move(payload)) != Json(true) ||
                        !app.wait_loads_above(loads)) {
                        return state.SkipWithError("a tab did not load");
                    }
                }
                const double loaded_kib = cycles::settled_pss_kib(pid);
                state.counters[name + "_rss_growth_per_tab_kib"] = (cycles::resident_kib() - rss_before_kib) / tabs;
                state.counters[name + "_pss_per_tab_mib"] = loaded_kib / 1024.0 / tabs;
                state.counters[name + "_pss_added_per_tab_mib"] = (loaded_kib - idle_kib) / 1024.0 / tabs;
                for (int i = 0; i < tabs; ++i)
                    (void)app.invoke("close_browser_tab", Json{{"id", fmt::format("{}{}", name, i)}});
                for (int i = 0; i < tabs; ++i) {
                    if (!bench_tabs_released(fmt::format("{}{}", name, i)))
                        return state.SkipWithError("a tab was not released");
                }
            }
        }
    }
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(root / "bare-memory", error);
    if (!bare) return state.SkipWithError(error.c_str());
    const double bare_idle_kib = cycles::settled_pss_kib(bare->pid());
    for (int i = 0; i < tabs; ++i) {
        if (!bench_tabs_bare_page(*bare, url)) return state.SkipWithError("a bare target did not load");
    }
    const double bare_kib = cycles::settled_pss_kib(bare->pid());
    const double bare_per_tab_mib = bare_kib / 1024.0 / tabs;
    state.counters["bare_pss_per_tab_mib"] = bare_per_tab_mib;
    state.counters["bare_pss_added_per_tab_mib"] = (bare_kib - bare_idle_kib) / 1024.0 / tabs;
    state.counters["plain_ratio"] = state.counters["plain_pss_per_tab_mib"] / bare_per_tab_mib;
    state.counters["probe_ratio"] = state.counters["probe_pss_per_tab_mib"] / bare_per_tab_mib;
    state.counters["target"] = 1.2;
    bare.reset();
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_MemoryPerTabAgainstBareTabs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TabBrowserAmong64AgainstAMapFind(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cycles::BenchEngine::model(app.handle());
    if (!engine) return state.SkipWithError("the model engine could not be installed");
    constexpr int tabs = 64;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<int>> map;
    for (int i = 0; i < tabs; ++i) {
        const std::string id = fmt::format("tab-{}", i);
        if (app.invoke("create_browser_tab", bench_tabs_create(id, "https://a.test/")) != Json(true)) {
            return state.SkipWithError("a tab was not created");
        }
        map.emplace(id, std::make_shared<int>(i));
    }
    constexpr int batch = 10000;
    Clock::duration ours{}, bare{};
    std::int64_t runs = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (bc::plugins::browser::services::installed()->tabs->tab_browser(fmt::format("tab-{}", i % tabs)))
                ++found;
        }
        ours += Clock::now() - t0;
        t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            std::shared_ptr<int> value;
            {
                std::lock_guard lock(mutex);
                const auto it = map.find(fmt::format("tab-{}", i % tabs));
                if (it != map.end()) value = it->second;
            }
            if (value) ++found;
        }
        bare += Clock::now() - t0;
        runs += batch;
    }
    benchmark::DoNotOptimize(found);
    const double ours_us = bench_tabs_mean_us(ours, runs), bare_us = bench_tabs_mean_us(bare, runs);
    state.counters["tab_browser_us"] = ours_us;
    state.counters["map_find_us"] = bare_us;
    state.counters["ratio"] = ours_us / bare_us;
    state.counters["target"] = 1.5;
    for (int i = 0; i < tabs; ++i) (void)app.invoke("close_browser_tab", Json{{"id", fmt::format("tab-{}", i)}});
    for (int i = 0; i < tabs; ++i) (void)bench_tabs_released(fmt::format("tab-{}", i));
}
BENCHMARK(BM_TabBrowserAmong64AgainstAMapFind)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FormatUrlsInOneTaskAgainstOneDispatchEach(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cycles::BenchEngine::model(app.handle());
    if (!engine) return state.SkipWithError("the model engine could not be installed");
    constexpr int urls = 1000;
    Json list = Json::array();
    std::vector<std::string> texts;
    for (int i = 0; i < urls; ++i) {
        texts.push_back(fmt::format("https://host-{}.test/a%20b/{}?q={}#f", i % 17, i, i));
        list.push_back(texts.back());
    }
    Clock::duration ours{}, bare{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto answer = app.invoke("format_browser_urls", Json{{"urls", list}});
        ours += Clock::now() - t0;
        if (!answer || answer->size() != urls) return state.SkipWithError("format_browser_urls failed");
        // The same work as one UI hand-off per URL, from a runtime task.
        auto [tx, rx] = bc::runtime::oneshot<std::optional<Clock::duration>>();
        (void)bc::runtime::spawn([&texts, tx = std::move(tx)]() mutable {
            const auto s0 = Clock::now();
            for (const auto& text : texts) {
                auto one = browser::ui_thread::dispatch_cef_ui(
                    [&text] { return browser::url_presentation::presentation_json(text); });
                if (!one) {
                    (void)std::move(tx).send(std::nullopt);
                    return;
                }
            }
            (void)std::move(tx).send(Clock::now() - s0);
        });
        auto took = rx.wait();
        if (!took || !*took) return state.SkipWithError("a dispatch_cef_ui call failed");
        bare += **took;
        ++runs;
    }
    const double ours_us = bench_tabs_mean_us(ours, runs), bare_us = bench_tabs_mean_us(bare, runs);
    state.counters["one_task_us"] = ours_us;
    state.counters["per_url_dispatch_us"] = bare_us;
    state.counters["ratio"] = ours_us / bare_us;
}
BENCHMARK(BM_FormatUrlsInOneTaskAgainstOneDispatchEach)->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,000 open/close cycles ("create_browser_tab", "open_browser_tab",
// "close_browser_tab", the record released), measured as above.
void bench_tabs_cycles(benchmark::State& state, BenchTabsApp& app, cycles::BenchEngine& engine, const std::string& url,
                       bool wait_load) {
    const auto cycle = [&](const std::string& id) {
        const auto loads = app.loads();
        return app.invoke("create_browser_tab", bench_tabs_create(id, url)) == Json(true) &&
               (!wait_load || app.wait_loads_above(loads)) && app.invoke("open_browser_tab", Json{{"id", id}}) &&
               app.invoke("close_browser_tab", Json{{"id", id}}) && bench_tabs_released(id);
    };
    // The model's journal of calls is for tests: it must not grow with the run.
    if (auto* model = engine.model()) model->set_recording(false);
    cycles::measure(state, engine, cycle, "cycle");
}

void BM_ThousandOpenCloseCycles(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cycles::BenchEngine::model(app.handle());
    if (!engine) return state.SkipWithError("the model engine could not be installed");
    bench_tabs_cycles(state, app, *engine, "https://a.test/", false);
}
BENCHMARK(BM_ThousandOpenCloseCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThousandOpenCloseCyclesOnChromium(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    // Chromium's idle connections to it end after a second, so that the
    // descriptors counted settle.
    bc::platform::cef::contract::PageServerLimits limits;
    limits.idle_timeout = 1s;
    auto pages = bc::platform::cef::contract::PageServer::start(std::move(limits));
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-cycles");
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        bench_tabs_cycles(state, app, *engine, (*pages)->url("/page"), true);
    }
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ThousandOpenCloseCyclesOnChromium)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- pop-up windows

// The shown tab's only pop-up browser, on the UI thread (null: none).
cef::RefPtr<cef::Browser> bench_tabs_popup_browser(const std::string& id) {
    auto [tx, rx] = bc::runtime::oneshot<cef::RefPtr<cef::Browser>>();
    (void)browser::ui_thread::run_on_cef_ui([id, tx = std::move(tx)]() mutable {
        cef::RefPtr<cef::Browser> found;
        for (const auto& window : browser::popups::lifecycle::tab_live_popup_windows(id)) {
            for (const auto& view : window->child_views()) {
                if (auto b = view->browser()) found = b;
            }
        }
        (void)std::move(tx).send(std::move(found));
    });
    auto got = rx.wait();
    return got ? *got : nullptr;
}

// The page of the pop-up closes it; nothing in the model, where the host
// closes the browser as the engine would.
void bench_tabs_close_popup(cef::RefPtr<cef::Browser> popup, bool by_page) {
    (void)browser::ui_thread::run_on_cef_ui([popup = std::move(popup), by_page] {
        if (by_page) {
            if (auto frame = popup->main_frame()) frame->execute_java_script("window.close()", "", 0);
        } else if (auto host = popup->host()) {
            host->close_browser(true);
        }
    });
}

// One pop-up opened by the tab's page and closed by its own: from
// window.open to "popup-header-event" active, from window.close() to it
// inactive, the registry empty again.
bool bench_tabs_popup_road(BenchTabsApp& app, const std::string& id) {
    const auto on = app.headers(true);
    const auto off = app.headers(false);
    browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, id, "bcOpen()", "");
    if (!app.wait_headers_above(true, on)) return false;
    auto popup = bench_tabs_popup_browser(id);
    if (!popup) return false;
    bench_tabs_close_popup(std::move(popup), true);
    if (!app.wait_headers_above(false, off)) return false;
    const auto deadline = Clock::now() + bench_tabs_wait;
    while (browser::popups::lifecycle::size() != 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The pop-up road on Chromium against its DevTools messages on a bare
// process's raw pipe: Runtime.evaluate of window.open, Target.attachedToTarget
// (paused), Runtime.runIfWaitingForDebugger, Page.windowOpen, window.close()
// and Target.targetDestroyed. Target ratio 1.5.
void BM_PopupRoadOnChromiumAgainstARawPipe(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-popups");
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        const std::string opener =
            (*pages)->url("/open",
                          {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}, {"when", "call"}});
        const auto loads = app.loads();
        if (app.invoke("create_browser_tab", bench_tabs_create("opener", opener)) != Json(true) ||
            !app.wait_loads_above(loads) || !app.invoke("open_browser_tab", Json{{"id", "opener"}})) {
            return state.SkipWithError("the opener tab did not load");
        }
        // The first pop-up starts what stays (its renderer process is shared).
        if (!bench_tabs_popup_road(app, "opener")) return state.SkipWithError("the warm-up pop-up road did not finish");
        Clock::duration total{};
        std::int64_t runs = 0;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            if (!bench_tabs_popup_road(app, "opener")) return state.SkipWithError("the pop-up road did not finish");
            total += Clock::now() - t0;
            ++runs;
        }
        state.counters["road_us"] = bench_tabs_mean_us(total, runs);
        (void)app.invoke("close_browser_tab", Json{{"id", "opener"}});
        (void)bench_tabs_released("opener");

        std::string error;
        auto bare = cef::chromium::testing::BareChromium::start(root / "bare-popups", error);
        if (!bare) return state.SkipWithError(error.c_str());
        if (!bare->call("Target.setDiscoverTargets", Json{{"discover", true}})) {
            return state.SkipWithError("the bare process refused target discovery");
        }
        auto page = bench_tabs_bare_page(*bare, opener);
        if (!page) return state.SkipWithError("the bare opener did not load");
        // As the engine does: every new page attaches paused, naming its opener.
        if (!bare->call("Target.setAutoAttach",
                        Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}})) {
            return state.SkipWithError("the bare process refused auto-attach");
        }
        std::string bare_failed;
        const auto bare_road = [&] {
            bare_failed = "evaluate";
            if (!bare->call("Runtime.evaluate", Json{{"expression", "setTimeout(bcOpen, 0)"}}, page->session))
                return false;
            bare_failed = "windowOpen and attachedToTarget";
            // Both come, in either order; the pop-up runs once attached.
            std::string popup_target, popup_session;
            bool opened = false;
            while (popup_target.empty() || !opened) {
                auto message = bare->wait_any({"Page.windowOpen", "Target.attachedToTarget"});
                if (!message) return false;
                if (message->value("method", "") == "Page.windowOpen") {
                    opened = opened || message->value("sessionId", "") == page->session;
                    continue;
                }
                const auto attached = message->value("params", Json::object());
                const auto info = attached.value("targetInfo", Json::object());
                if (!attached.value("waitingForDebugger", false) || info.value("openerId", "") != page->target)
                    continue;
                popup_target = info.value("targetId", "");
                popup_session = attached.value("sessionId", "");
                bare_failed = "run";
                if (!bare->call("Runtime.runIfWaitingForDebugger", Json::object(), popup_session)) return false;
                bare_failed = "windowOpen";
            }
            bare_failed = "close";
            if (!bare->call("Runtime.evaluate", Json{{"expression", "setTimeout(() => window.close(), 0)"}},
                            popup_session)) {
                return false;
            }
            for (;;) {
                auto destroyed = bare->wait_event("Target.targetDestroyed");
                if (!destroyed) return false;
                if (destroyed->value("targetId", "") == popup_target) return true;
            }
        };
        if (!bare->call("Page.enable", Json::object(), page->session) || !bare_road()) {
            return state.SkipWithError(("the bare warm-up pop-up road did not finish: " + bare_failed).c_str());
        }
        Clock::duration bare_total{};
        for (std::int64_t i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            if (!bare_road()) return state.SkipWithError("the bare pop-up road did not finish");
            bare_total += Clock::now() - t0;
        }
        state.counters["bare_us"] = bench_tabs_mean_us(bare_total, runs);
        state.counters["ratio"] = bench_tabs_mean_us(total, runs) / bench_tabs_mean_us(bare_total, runs);
        state.counters["target"] = 1.5;
    }
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_PopupRoadOnChromiumAgainstARawPipe)->Unit(benchmark::kMillisecond)->Iterations(20);

// 1,000 page lifecycles: a tab loads a titled page, opens a pop-up and
// closes it, loads a page that fails, and closes; measured as the cycles.
void bench_tabs_popup_cycles(benchmark::State& state, BenchTabsApp& app, cycles::BenchEngine& engine,
                             const std::string& opener, const std::string& failing) {
    auto* model = engine.model();
    const auto cycle = [&](const std::string& id) {
        auto loads = app.loads();
        if (app.invoke("create_browser_tab", bench_tabs_create(id, opener)) != Json(true) ||
            !app.wait_loads_above(loads) || !app.invoke("open_browser_tab", Json{{"id", id}})) {
            return false;
        }
        const auto on = app.headers(true);
        const auto off = app.headers(false);
        if (model) {
            auto tab = bc::plugins::browser::services::installed()->tabs->tab_browser(id);
            if (!tab) return false;
            (void)browser::ui_thread::run_on_cef_ui([model, tab, url = opener] {
                (void)model->open_popup(tab->identifier(), url + "&popup", cef::WindowOpenDisposition::new_popup);
            });
        } else {
            browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, id, "bcOpen()",
                                                  "");
        }
        if (!app.wait_headers_above(true, on)) return false;
        auto popup = bench_tabs_popup_browser(id);
        if (!popup) return false;
        bench_tabs_close_popup(std::move(popup), model == nullptr);
        if (!app.wait_headers_above(false, off)) return false;
        loads = app.loads();
        if (!app.invoke("edit_browser_link", Json{{"id", id}, {"newUrl", failing}}) || !app.wait_loads_above(loads)) {
            return false;
        }
        return app.invoke("close_browser_tab", Json{{"id", id}}) && bench_tabs_released(id);
    };
    if (model) {
        cef::model::LoadPlan plan;
        plan.outcome = cef::model::LoadPlan::Outcome::error;
        model->script_load(failing, plan);
        cef::model::LoadPlan titled;
        titled.title = "open";
        model->script_load(opener, titled);
        model->set_recording(false);
    }
    cycles::measure(state, engine, cycle, "life");
}

void BM_ThousandPopupLifecycles(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cycles::BenchEngine::model(app.handle());
    if (!engine) return state.SkipWithError("the model engine could not be installed");
    bench_tabs_popup_cycles(state, app, *engine, "https://a.test/open?p=1", "https://down.test/");
}
BENCHMARK(BM_ThousandPopupLifecycles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThousandPopupLifecyclesOnChromium(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    // Chromium's idle connections to it end after a second, so that the
    // descriptors counted settle.
    bc::platform::cef::contract::PageServerLimits limits;
    limits.idle_timeout = 1s;
    auto pages = bc::platform::cef::contract::PageServer::start(std::move(limits));
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-popup-cycles");
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        const std::string opener =
            (*pages)->url("/open",
                          {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}, {"when", "call"}});
        // The resolver rules answer every other host with nothing.
        bench_tabs_popup_cycles(state, app, *engine, opener, "http://down.test/");
    }
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ThousandPopupLifecyclesOnChromium)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same lifecycle on a bare process of its own by raw DevTools, as the
// engine drives it: the target attached paused, Page, Network and Runtime
// enabled, the opener loaded, its pop-up attached paused, run, loaded and
// closed by its page, the failing load, the target closed, and the memory
// pressure signal the engine sends when a profile's last browser closes.
// What Chromium's tree does with this traffic and no engine of ours.
bool bench_tabs_bare_lifecycle(cef::chromium::testing::BareChromium& bare, const std::string& opener,
                               const std::string& failing) {
    // The attach of a new page target (its session), opened by `opener_id`
    // when given.
    const auto attached = [&](const std::string& target, const std::string& opener_id) -> std::optional<Json> {
        for (;;) {
            auto message = bare.wait_any({"Target.attachedToTarget"});
            if (!message) return std::nullopt;
            const auto params = message->value("params", Json::object());
            const auto info = params.value("targetInfo", Json::object());
            if (target.empty() ? info.value("openerId", "") == opener_id : info.value("targetId", "") == target) {
                return params;
            }
        }
    };
    const auto enable = [&](const std::string& session) {
        return bare.call("Page.enable", Json::object(), session) &&
               bare.call("Network.enable", Json::object(), session) &&
               bare.call("Runtime.enable", Json::object(), session) &&
               bare.call("Runtime.runIfWaitingForDebugger", Json::object(), session);
    };
    const auto destroyed = [&](const std::string& target) {
        for (;;) {
            auto event = bare.wait_event("Target.targetDestroyed");
            if (!event) return false;
            if (event->value("targetId", "") == target) return true;
        }
    };
    auto created = bare.call("Target.createTarget", Json{{"url", "about:blank"}});
    if (!created) return false;
    const std::string target = created->value("targetId", "");
    auto tab = attached(target, "");
    if (!tab) return false;
    const std::string session = tab->value("sessionId", "");
    if (!enable(session) || !bare.call("Page.navigate", Json{{"url", opener}}, session) ||
        !bare.wait_event("Page.loadEventFired", session)) {
        return false;
    }
    // window.open returns once its window runs: called from a task.
    if (!bare.call("Runtime.evaluate", Json{{"expression", "setTimeout(bcOpen, 0)"}}, session)) return false;
    auto popup = attached("", target);
    if (!popup) return false;
    const std::string popup_session = popup->value("sessionId", "");
    const std::string popup_target = popup->value("targetInfo", Json::object()).value("targetId", "");
    if (!enable(popup_session) || !bare.wait_event("Page.loadEventFired", popup_session) ||
        !bare.call("Runtime.evaluate", Json{{"expression", "setTimeout(() => window.close(), 0)"}}, popup_session) ||
        !destroyed(popup_target)) {
        return false;
    }
    if (!bare.call("Page.navigate", Json{{"url", failing}}, session) ||
        !bare.wait_event("Page.frameStoppedLoading", session)) {
        return false;
    }
    if (!bare.call("Target.closeTarget", Json{{"targetId", target}}) || !destroyed(target)) return false;
    return bare.call("Memory.simulatePressureNotification", Json{{"level", "critical"}}).has_value();
}

// With BC_BENCH_MEMORY_DUMPS set to a folder, Chromium's own account of
// its memory (a detailed memory-infra dump of every process) is written there
// as "dump-<n>.json", with "kinds-<n>.txt" naming each pid's process kind.
void bench_tabs_bare_memory_dump(cef::chromium::testing::BareChromium& bare, int n) {
    const char* folder = std::getenv("BC_BENCH_MEMORY_DUMPS");
    if (folder == nullptr || *folder == '\0') return;
    const Json config{{"recordMode", "recordAsMuchAsPossible"},
                      {"includedCategories", Json::array({"disabled-by-default-memory-infra"})},
                      {"excludedCategories", Json::array({"*"})},
                      {"memoryDumpConfig", {{"triggers", Json::array()}}}};
    if (!bare.call("Tracing.start", Json{{"traceConfig", config}, {"transferMode", "ReturnAsStream"}}) ||
        !bare.call("Tracing.requestMemoryDump", Json{{"deterministic", true}, {"levelOfDetail", "detailed"}}) ||
        !bare.call("Tracing.end", Json::object())) {
        std::fprintf(stderr, "bench: the memory dump %d failed\n", n);
        return;
    }
    auto complete = bare.wait_event("Tracing.tracingComplete");
    const std::string stream = complete ? complete->value("stream", "") : "";
    std::ofstream out(fmt::format("{}/dump-{}.json", folder, n));
    for (bool eof = stream.empty(); !eof;) {
        auto chunk = bare.call("IO.read", Json{{"handle", stream}, {"size", 1 << 20}});
        if (!chunk) break;
        out << chunk->value("data", "");
        eof = chunk->value("eof", true);
    }
    if (!stream.empty()) (void)bare.call("IO.close", Json{{"handle", stream}});
    std::ofstream kinds(fmt::format("{}/kinds-{}.txt", folder, n));
    for (const pid_t pid : cef::chromium::testing::bare_tree(bare.pid())) {
        auto cmd = cef::chromium::testing::read_text(fmt::format("/proc/{}/cmdline", pid));
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        kinds << pid << ' ' << cmd << '\n';
    }
}

// 1,000 of those lifecycles on a bare process, its tree measured as the
// engine's (bare_ counters): how much of the tree's growth is Chromium's own.
void BM_ThousandPopupLifecyclesOnABareProcess(benchmark::State& state) {
    bc::platform::cef::contract::PageServerLimits limits;
    limits.idle_timeout = 1s;
    auto pages = bc::platform::cef::contract::PageServer::start(std::move(limits));
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    if (!cef::chromium::testing::chromium_available()) return state.SkipWithError("Chromium is not available");
    const auto root = bench_tabs_data_folder("bench-browser-bare-popup-cycles");
    {
        std::string error;
        auto bare = cef::chromium::testing::BareChromium::start(root / "bare", error);
        if (!bare) return state.SkipWithError(error.c_str());
        if (!bare->call("Target.setDiscoverTargets", Json{{"discover", true}}) ||
            !bare->call("Target.setAutoAttach",
                        Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}})) {
            return state.SkipWithError("the bare process refused target discovery or auto-attach");
        }
        const std::string opener =
            (*pages)->url("/open",
                          {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}, {"when", "call"}});
        const auto cycle = [&](const std::string&) {
            return bench_tabs_bare_lifecycle(*bare, opener, "http://down.test/");
        };
        if (!cycle("bare-first")) return state.SkipWithError("the first bare lifecycle failed");
        cycles::TreeMemory tree(bare->pid());
        (void)cycles::run_cycles(
            state, cycle, "bare",
            [&](int done) {
                tree.sample();
                bench_tabs_bare_memory_dump(*bare, done);
            },
            [&](int done) {
                tree.trace(done);
                if (!cycles::tree_purge()) return;
                (void)bare->call("Memory.simulatePressureNotification", Json{{"level", "critical"}});
                tree.trace(done, " purged");
            });
        tree.report(state, "bare_");
    }
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ThousandPopupLifecyclesOnABareProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

// Tab switch on Chromium: "hide_browser_tabs" [A] plus "open_browser_tab" B
// up to B's "frame-presented-event", against one raw Page.captureScreenshot
// (jpeg, quality 1, optimizeForSpeed) on a bare target: target ratio 1.5.
// Also the resume of a suspended B against createTarget + navigate + capture.
void BM_TabSwitchAgainstARawCapture(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-switch");
    const std::string url = (*pages)->url("/page");
    const Json capture{{"format", "jpeg"}, {"quality", 1}, {"optimizeForSpeed", true}};
    Clock::duration switches{}, resumes{};
    std::int64_t runs = 0;
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        for (const std::string id : {"A", "B"}) {
            const auto loads = app.loads();
            if (app.invoke("create_browser_tab", bench_tabs_create(id, url)) != Json(true) ||
                !app.wait_loads_above(loads)) {
                return state.SkipWithError("a tab did not load");
            }
        }
        const auto show = [&](const std::string& hide, const std::string& open) {
            const auto frames = app.frames();
            return app.invoke("hide_browser_tabs", Json{{"ids", {hide}}}) &&
                   app.invoke("open_browser_tab", Json{{"id", open}}) && app.wait_frames_above(frames);
        };
        if (!show("B", "A")) return state.SkipWithError("the first show did not confirm a frame");
        for (auto _ : state) {
            const auto t0 = Clock::now();
            if (!show("A", "B")) return state.SkipWithError("a switch did not confirm a frame");
            switches += Clock::now() - t0;
            if (!show("B", "A")) return state.SkipWithError("a switch back did not confirm a frame");
            ++runs;
        }
        // A suspended B: closed by the limit of 1, then opened again.
        ::setenv("CEF_LIVE_TAB_LIMIT", "1", 1);
        bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
        browser::suspension::enforce_live_tab_limit(*bc::plugins::browser::services::installed()->tabs);
        const auto until = Clock::now() + bench_tabs_wait;
        while (bc::plugins::browser::services::installed()->tabs->tab_browser("B") && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ::unsetenv("CEF_LIVE_TAB_LIMIT");
        bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
        if (bc::plugins::browser::services::installed()->tabs->tab_browser("B"))
            return state.SkipWithError("B was not suspended");
        const auto t0 = Clock::now();
        if (!show("A", "B")) return state.SkipWithError("the resume did not confirm a frame");
        resumes = Clock::now() - t0;
        for (const std::string id : {"A", "B"}) {
            (void)app.invoke("close_browser_tab", Json{{"id", id}});
            (void)bench_tabs_released(id);
        }
    }
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(root / "bare-switch", error);
    if (!bare) return state.SkipWithError(error.c_str());
    const auto bare_page = [&] { return bench_tabs_bare_page(*bare, url); };
    auto b = bare_page();
    if (!b || !bare->call("Page.captureScreenshot", capture, b->session)) return state.SkipWithError("no bare page");
    Clock::duration captures{};
    for (std::int64_t i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        if (!bare->call("Page.captureScreenshot", capture, b->session)) return state.SkipWithError("a capture failed");
        captures += Clock::now() - t0;
    }
    const auto r0 = Clock::now();
    auto fresh = bare_page();
    if (!fresh || !bare->call("Page.captureScreenshot", capture, fresh->session)) {
        return state.SkipWithError("the bare re-creation failed");
    }
    const auto bare_resume = Clock::now() - r0;
    state.counters["switch_us"] = bench_tabs_mean_us(switches, runs);
    state.counters["capture_us"] = bench_tabs_mean_us(captures, runs);
    state.counters["ratio"] = bench_tabs_mean_us(switches, runs) / bench_tabs_mean_us(captures, runs);
    state.counters["target"] = 1.5;
    state.counters["resume_us"] = bench_tabs_mean_us(resumes, 1);
    state.counters["bare_recreate_us"] = bench_tabs_mean_us(bare_resume, 1);
    state.counters["resume_ratio"] = bench_tabs_mean_us(resumes, 1) / bench_tabs_mean_us(bare_resume, 1);
    bare.reset();
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_TabSwitchAgainstARawCapture)->Unit(benchmark::kMillisecond)->Iterations(10);

// The exit drain of 20 loaded tabs on Chromium against 20 raw closeTarget
// calls (with their targetDestroyed) on a bare process: target ratio 1.3,
// and the drain under its 3.5 s.
void BM_DrainOfTwentyTabsAgainstTwentyCloseTargets(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = bench_tabs_data_folder("bench-browser-drain");
    constexpr int tabs = 20;
    Clock::duration drain{}, bare_close{};
    bool drained = false;
    {
        auto engine = cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path());
        if (!engine) return state.SkipWithError("Chromium is not available");
        for (auto _ : state) {
            for (int i = 0; i < tabs; ++i) {
                const auto loads = app.loads();
                if (app.invoke("create_browser_tab",
                               bench_tabs_create(fmt::format("d{}", i), (*pages)->url("/page"))) != Json(true) ||
                    !app.wait_loads_above(loads)) {
                    return state.SkipWithError("a tab did not load");
                }
            }
            const auto t0 = Clock::now();
            drained = browser::drain_for_app_exit(bc::runtime::real_clock()->now() + 3500ms);
            drain = Clock::now() - t0;
        }
    }
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(root / "bare-drain", error);
    if (!bare) return state.SkipWithError(error.c_str());
    if (!bare->call("Target.setDiscoverTargets", Json{{"discover", true}})) {
        return state.SkipWithError("the bare process refused target discovery");
    }
    std::vector<std::string> targets;
    for (int i = 0; i < tabs; ++i) {
        auto target = bench_tabs_bare_page(*bare, (*pages)->url("/page"));
        if (!target) return state.SkipWithError("a bare target did not load");
        targets.push_back(target->target);
    }
    const auto t0 = Clock::now();
    for (const auto& target : targets) {
        if (!bare->call("Target.closeTarget", Json{{"targetId", target}}))
            return state.SkipWithError("closeTarget failed");
    }
    for (std::size_t gone = 0; gone < targets.size();) {
        auto destroyed = bare->wait_event("Target.targetDestroyed");
        if (!destroyed) return state.SkipWithError("a bare target was not destroyed");
        if (std::find(targets.begin(), targets.end(), destroyed->value("targetId", "")) != targets.end()) ++gone;
    }
    bare_close = Clock::now() - t0;
    state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(drain).count();
    state.counters["drained"] = drained ? 1 : 0;
    state.counters["bare_close_ms"] = std::chrono::duration<double, std::milli>(bare_close).count();
    state.counters["ratio"] = std::chrono::duration<double>(drain) / std::chrono::duration<double>(bare_close);
    state.counters["target"] = 1.3;
    state.counters["drain_limit_ms"] = 3500;
    bare.reset();
    (*pages)->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_DrainOfTwentyTabsAgainstTwentyCloseTargets)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadingProgressAgainstABareEmitType(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    auto engine = cycles::BenchEngine::model(app.handle());
    if (!engine) return state.SkipWithError("the model engine could not be installed");
    if (app.invoke("create_browser_tab", bench_tabs_create("progress", "https://a.test/")) != Json(true)) {
        return state.SkipWithError("the tab was not created");
    }
    cef::RefPtr<cef::Browser> tab_browser;
    for (int i = 0; i < 10000 && !tab_browser; ++i) {
        tab_browser = bc::plugins::browser::services::installed()->tabs->tab_browser("progress");
        if (!tab_browser) std::this_thread::sleep_for(1ms);
    }
    if (!tab_browser) return state.SkipWithError("the tab has no browser");
    auto client = cef::make_ref<browser::client::BrowserClient>(std::make_shared<browser::tab::SharedId>("progress"),
                                                                browser::services::installed());
    auto display = client->get_display_handler();
    const Json prebuilt = {{"status", "ok"}, {"data", {{"id", "progress"}, {"percent", 50.0}}}};
    constexpr int batch = 10000;
    Clock::duration ours{}, bare{}, bare_prebuilt{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) display->on_loading_progress_change(tab_browser, 0.5);
        ours += Clock::now() - t0;
        t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            // Each emission carries its own record: the payload is built as an emitter must.
            const Json fresh = {{"status", "ok"}, {"data", {{"id", "progress"}, {"percent", 0.5 * 100.0}}}};
            benchmark::DoNotOptimize(app.handle().emit_type("BrowserLoadingEvent", fresh));
        }
        bare += Clock::now() - t0;
        t0 = Clock::now();
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(app.handle().emit_type("BrowserLoadingEvent", prebuilt));
        bare_prebuilt += Clock::now() - t0;
        runs += batch;
    }
    const double ours_us = bench_tabs_mean_us(ours, runs), bare_us = bench_tabs_mean_us(bare, runs);
    state.counters["progress_us"] = ours_us;
    state.counters["emit_type_us"] = bare_us;
    state.counters["ratio"] = ours_us / bare_us;
    state.counters["target"] = 1.3;
    // The send alone, its payload built once before: what the guards and the
    // record cost on top of it.
    state.counters["emit_type_prebuilt_us"] = bench_tabs_mean_us(bare_prebuilt, runs);
    state.counters["ratio_prebuilt"] = ours_us / bench_tabs_mean_us(bare_prebuilt, runs);
    display.reset();
    client.reset();
    (void)browser::ui_thread::run_on_app_main([held = std::move(tab_browser)]() mutable { held.reset(); });
    (void)app.invoke("close_browser_tab", Json{{"id", "progress"}});
    (void)bench_tabs_released("progress");
}
BENCHMARK(BM_LoadingProgressAgainstABareEmitType)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

namespace {

// Heavy web apps, each on a host of its own ("heavy-app-<n>.test", which the
// benchmarks' resolver rules send to 127.0.0.1), so that each is a site of
// its own as twenty services are. A page keeps what
// a client-side app keeps: a store of records in its heap, a long list of
// them in the document, and pictures decoded from a drawn canvas; its title
// becomes "ready <n> <checksum of its store>" once all is built.
std::string bench_tabs_heavy_page(int n) {
    return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>app {0}</title>
<style>body{{font:14px sans-serif;margin:12px}}img{{width:160px}}li{{padding:2px 0}}</style></head><body>
<h1>App {0}</h1><div id="t"></div><canvas id="c" width="1600" height="1200"></canvas><ul id="l"></ul><script>
let seed = {0} + 1;
const rnd = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
const store = [];
for (let i = 0; i < 400000; i++) store.push({{id: i, title: 'Item ' + i + ' of app {0} ' + rnd().toString(36), tags: [i % 7, i % 11], score: rnd()}});
const list = document.getElementById('l'), rows = document.createDocumentFragment();
for (let i = 0; i < 5000; i++) {{ const li = document.createElement('li'); li.textContent = store[i].title; rows.appendChild(li); }}
list.appendChild(rows);
const g = document.getElementById('c').getContext('2d');
for (let i = 0; i < 3000; i++) {{ g.fillStyle = 'hsl(' + Math.floor(rnd() * 360) + ',60%,50%)'; g.fillRect(rnd() * 1600, rnd() * 1200, 48, 48); }}
let sum = 0;
for (const r of store) sum = (sum + r.id * r.tags[0] + Math.floor(r.score * 1000)) % 1000000007;
document.getElementById('c').toBlob((blob) => {{
  let left = 6;
  for (let i = 0; i < 6; i++) {{
    const img = new Image();
    img.onload = () => {{ if (--left === 0) document.title = 'ready {0} ' + sum; }};
    img.src = URL.createObjectURL(blob.slice(0, blob.size, 'image/png'));
    document.body.appendChild(img);
  }}
}});
setInterval(() => {{ document.getElementById('t').textContent = new Date().toISOString(); }}, 500);
</script></body></html>)",
                       n);
}

// The checksum the page's title ends with, worked out as the page does.
std::string bench_tabs_heavy_title(int n) {
    std::uint64_t seed = static_cast<std::uint64_t>(n) + 1;
    const auto rnd = [&] {
        seed = (seed * 16807) % 2147483647;
        return static_cast<double>(seed) / 2147483647.0;
    };
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < 400000; ++i) {
        (void)rnd();  // the title's part
        const double score = rnd();
        sum = (sum + i * (i % 7) + static_cast<std::uint64_t>(score * 1000)) % 1000000007;
    }
    return fmt::format("ready {} {}", n, sum);
}

// One acceptor per address; each request gets its app's page and the
// connection closes.
class BenchHeavyApps {
public:
    using Tcp = boost::asio::ip::tcp;
    explicit BenchHeavyApps(int count) {
        for (int n = 0; n < count; ++n) {
            m_acceptors.push_back(
                std::make_unique<Tcp::acceptor>(m_io, Tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)));
            accept(n);
        }
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~BenchHeavyApps() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string url(int n) const {
        return fmt::format("http://heavy-app-{}.test:{}/app", n,
                           m_acceptors[static_cast<std::size_t>(n)]->local_endpoint().port());
    }

private:
    struct Session {
        Tcp::socket socket;
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        boost::beast::http::response<boost::beast::http::string_body> response;
    };
    void accept(int n) {
        m_acceptors[static_cast<std::size_t>(n)]->async_accept([this, n](boost::system::error_code ec,
                                                                         Tcp::socket socket) {
            if (ec) return;
            auto session = std::make_shared<Session>(Session{std::move(socket), {}, {}, {}});
            boost::beast::http::async_read(
                session->socket, session->buffer, session->request,
                [this, n, session](boost::system::error_code read_ec, std::size_t) {
                    if (read_ec) return;
                    auto& r = session->response;
                    r.version(11);
                    r.keep_alive(false);
                    const bool page = session->request.target() == "/app";
                    r.result(page ? 200 : 404);
                    r.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
                    r.set(boost::beast::http::field::cache_control, "no-store");
                    r.body() = page ? bench_tabs_heavy_page(n) : std::string();
                    r.prepare_payload();
                    boost::beast::http::async_write(session->socket, r,
                                                    [session](boost::system::error_code, std::size_t) {
                                                        boost::system::error_code ignored;
                                                        session->socket.shutdown(Tcp::socket::shutdown_both, ignored);
                                                    });
                });
            accept(n);
        });
    }
    boost::asio::io_context m_io;
    std::vector<std::unique_ptr<Tcp::acceptor>> m_acceptors;
    std::thread m_thread;
};

// Twenty heavy web apps, three of them live, as the application runs its
// web apps' Chromium (its switches, CEF_LIVE_TAB_LIMIT=3): each app loaded,
// the ones past the last three hidden (and so suspended), against a bare
// headless Chromium holding the same twenty pages loaded. Both once settled
// (PSS with swap, MiB): ours is the profile's Chromium tree plus this process
// (the core, which keeps nothing of a hidden app's pictures), the bare one its
// tree. Targets: ratio <= 0.15, total <= 900 MiB. Then each hidden app is
// shown again and must come back whole: a confirmed frame and its page's
// title with the checksum of its store (apps_back_intact = 20).
void BM_TwentyHeavyAppsThreeLiveAgainstBareChromium(benchmark::State& state) {
    auto& app = bench_tabs_app();
    if (!app.error.empty()) return state.SkipWithError(app.error.c_str());
    constexpr int apps = 20;
    constexpr int live = 3;
    BenchHeavyApps server(apps);
    std::vector<std::string> titles;
    for (int n = 0; n < apps; ++n) titles.push_back(bench_tabs_heavy_title(n));
    const auto root = bench_tabs_data_folder("bench-browser-heavy");
    ::setenv("CEF_LIVE_TAB_LIMIT", std::to_string(live).c_str(), 1);
    bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
    std::vector<cef::chromium::ChromiumSwitch> switches;
    for (auto& [name, value] : browser::initialization::cef_command_line_args()) {
        if (name != "log-file") switches.push_back({std::move(name), std::move(value)});
    }
    const auto id = [](int n) { return fmt::format("heavy{}", n); };
    for (auto _ : state) {
        double ours_kib = 0, chromium_kib = 0, core_kib = 0, bare_kib = 0;
        int intact = 0, renderers = 0;
        {
            auto engine =
                cycles::BenchEngine::chromium(app.handle(), browser::initialization::cef_root_cache_path(), switches);
            if (!engine) return state.SkipWithError("Chromium is not available");
            for (int n = 0; n < apps; ++n) {
                app.forget_title(id(n));
                if (app.invoke("create_browser_tab", bench_tabs_create(id(n), server.url(n))) != Json(true) ||
                    !app.wait_title(id(n), titles[static_cast<std::size_t>(n)])) {
                    const auto seen = fmt::format("app {} did not load (its title: '{}', awaited '{}')", n,
                                                  app.title(id(n)), titles[static_cast<std::size_t>(n)]);
                    return state.SkipWithError(seen.c_str());
                }
                // A person keeps the last three in view.
                const auto frames = app.frames();
                if (!app.invoke("open_browser_tab", Json{{"id", id(n)}}) || !app.wait_frames_above(frames)) {
                    return state.SkipWithError("an app was not shown");
                }
                if (n >= live) (void)app.invoke("hide_browser_tabs", Json{{"ids", {id(n - live)}}});
            }
            const pid_t pid = engine->profile_process("bench");
            if (pid <= 0) return state.SkipWithError("no Chromium for the profile");
            int left = 0;
            chromium_kib = cycles::idle_pss_kib(pid, left);
            std::this_thread::sleep_for(2s);
            chromium_kib = cef::chromium::testing::bare_pss_kib(pid);
            renderers = cycles::renderers(pid);
            if (std::getenv("BC_BENCH_TREE_TRACE")) {
                for (const pid_t p : cef::chromium::testing::bare_tree(pid)) {
                    const auto cmd = cef::chromium::testing::read_text(fmt::format("/proc/{}/cmdline", p));
                    std::fprintf(stderr, "%d %.1f MiB %s\n", p, cef::chromium::testing::bare_pss_kib(p) / 1024.0,
                                 cmd.substr(0, 300).c_str());
                }
            }
            for (const auto& [kind, kib] : cycles::own_pss_by_kind(pid))
                state.counters["ours_own_" + kind + "_mib"] = kib / 1024.0;
            core_kib = cef::chromium::testing::bare_pss_kib(::getpid()) - chromium_kib;
            ours_kib = chromium_kib + core_kib;
            // Each hidden one shown again in place of the oldest in view.
            for (int n = 0; n < apps - live; ++n) {
                const auto frames = app.frames();
                if (!app.invoke("hide_browser_tabs", Json{{"ids", {id(n + live)}}}) ||
                    !app.invoke("open_browser_tab", Json{{"id", id(n)}}) || !app.wait_frames_above(frames)) {
                    continue;
                }
                if (app.wait_title(id(n), titles[static_cast<std::size_t>(n)])) ++intact;
            }
            intact += live;
            for (int n = 0; n < apps; ++n) (void)app.invoke("close_browser_tab", Json{{"id", id(n)}});
            for (int n = 0; n < apps; ++n) (void)bench_tabs_released(id(n));
        }
        std::string error;
        auto bare = cef::chromium::testing::BareChromium::start(root / "bare-heavy", error);
        if (!bare) return state.SkipWithError(error.c_str());
        for (int n = 0; n < apps; ++n) {
            auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
            if (!target || !bare->call("Page.enable", Json::object(), target->session) ||
                !bare->call("Page.navigate", Json{{"url", server.url(n)}}, target->session)) {
                return state.SkipWithError("a bare app did not load");
            }
            bool ready = false;
            for (int tries = 0; tries < 200 && !ready; ++tries) {
                const auto answer =
                    bare->call("Runtime.evaluate", Json{{"expression", "document.title"}, {"returnByValue", true}},
                               target->session);
                const Json* value = answer && answer->contains("result") ? &(*answer)["result"] : nullptr;
                if (value && value->is_object() && value->value("value", "") == titles[static_cast<std::size_t>(n)]) {
                    ready = true;
                } else {
                    std::this_thread::sleep_for(100ms);
                }
            }
            if (!ready) return state.SkipWithError("a bare app did not get ready");
        }
        std::this_thread::sleep_for(3s);
        bare_kib = cef::chromium::testing::bare_pss_kib(bare->pid());
        for (const auto& [kind, kib] : cycles::own_pss_by_kind(bare->pid()))
            state.counters["bare_own_" + kind + "_mib"] = kib / 1024.0;
        state.counters["ours_mib"] = ours_kib / 1024.0;
        state.counters["ours_chromium_mib"] = chromium_kib / 1024.0;
        state.counters["ours_core_mib"] = core_kib / 1024.0;
        state.counters["ours_renderers"] = renderers;
        state.counters["bare_mib"] = bare_kib / 1024.0;
        state.counters["ratio"] = ours_kib / bare_kib;
        state.counters["target"] = 0.15;
        state.counters["target_mib"] = 900;
        state.counters["apps_back_intact"] = intact;
    }
    ::unsetenv("CEF_LIVE_TAB_LIMIT");
    bc::plugins::browser::services::installed()->tabs->forget_live_tab_limit();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_TwentyHeavyAppsThreeLiveAgainstBareChromium)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
