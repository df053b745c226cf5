// The Chromium engine layer against bare DevTools clients, as ratios in one
// run. The layer runs standalone (its UI thread "cef-ui", the real clock,
// installed in the engine slot) with the local page server; the bare side is
// a second chromium-headless-shell started here with the same flags and
// driven by a blocking pipe client of this file (fd 3 and 4, NUL-ended JSON),
// with nothing in between.
// - devtools: Runtime.evaluate "1" on a page's flat session, from send to
//   method result: through send_dev_tools_message and an observer, against
//   the bare client's write and read on a page in the same state (Page,
//   Network and Runtime enabled, as the layer's are). Target ratio <= 1.2.
// - create: a browser view added to a window up to on_after_created, against
//   Target.createTarget + Target.attachToTarget (ratio, target <= 1.2), and
//   against that plus Page, Network and Runtime enabled (ratio_ready): the
//   layer enables them before on_after_created, so that no event of the
//   first load is missed, and Chromium answers them only once the page's
//   renderer has started.
// - dispatch: dispatch_cef_ui of a value from a runtime task, against a bare
//   one-shot hand-off posted from the same runtime task to the same UI
//   thread. Target ratio <= 2.
// - keys: a typed key from send to its method result through the tab's
//   keyboard handler, against the same key on a page without one (the
//   direct dispatch). Target ratio <= 1.1.
// - playing state: an <audio>'s play() or pause() to the display handler's
//   on_audio_state_change, p50 and the slowest (target: within a second).
// - memory: 10 tabs of one page through the layer (a profile process of its
//   own) against 10 targets of it in another bare process: PSS of each
//   process tree, summed from /proc/<pid>/smaps_rollup. Target ratio <= 1.2.
// - extension memory: five pages on a profile with a fixture extension (on
//   the full chromium) against five on one without (on the shell), each
//   process tree's PSS and their difference, beside a bare pair.
// The two sides of a ratio take turns (call by call, or run by run), so load
// on the machine falls on both alike. Read the ratios with the machine's load
// (uptime) of the run: under load the single round trips vary by 2x.
//
// Run: scripts/build, then build/bench/bench_engine (about a minute; bench
// programs are built with everything else but are no CTest tests).
//
// By hand only (not in the default run): `bench_engine --idle` adds
// BM_IdleProfileStopsIn60s, which closes a profile's last browser and waits
// in real time for the profile's process to go (about 62 s).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "util/child_exec.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace {

namespace cef = bc::platform::cef;
namespace chromium = bc::platform::cef::chromium;
namespace contract = bc::platform::cef::contract;
using bc::Json;
using bc::util::UniqueFd;
using Clock = std::chrono::steady_clock;
using chromium::testing::BareChromium;
using chromium::testing::bare_pss_kib;
using chromium::testing::bare_target;
using namespace std::chrono_literals;

constexpr auto bench_engine_wait = 30s;
constexpr int bench_engine_tabs = 10;

double bench_engine_us(Clock::duration d, std::int64_t n) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(std::max<std::int64_t>(n, 1));
}

// The two sides' means in microseconds, their ratio and its target.
void bench_engine_ratio(benchmark::State& state, Clock::duration layer, Clock::duration bare, std::int64_t runs,
                        double target) {
    const double layer_us = bench_engine_us(layer, runs), bare_us = bench_engine_us(bare, runs);
    state.counters["layer_us"] = layer_us;
    state.counters["bare_us"] = bare_us;
    state.counters["ratio"] = layer_us / bare_us;
    state.counters["target"] = target;
}

// ---- the layer side ----------------------------------------------------------------

class BenchClient;

struct BenchLifeSpan final : cef::LifeSpanHandler {
    explicit BenchLifeSpan(BenchClient* c) : client(c) {}
    void on_after_created(const cef::RefPtr<cef::Browser>& b) override;
    void on_before_close(const cef::RefPtr<cef::Browser>& b) override;
    BenchClient* client;
};

struct BenchLoad final : cef::LoadHandler {
    explicit BenchLoad(BenchClient* c) : client(c) {}
    void on_load_end(const cef::RefPtr<cef::Browser>&, const cef::RefPtr<cef::Frame>& f, int) override;
    BenchClient* client;
};

// Counts creations, closes and main-frame load ends; the moment of the last
// creation is taken on the UI thread.
class BenchClient final : public cef::Client {
public:
    BenchClient() : m_life(cef::make_ref<BenchLifeSpan>(this)), m_load(cef::make_ref<BenchLoad>(this)) {}
    cef::RefPtr<cef::LifeSpanHandler> get_life_span_handler() override { return m_life; }
    cef::RefPtr<cef::LoadHandler> get_load_handler() override { return m_load; }
    // keys: none unless set (the key calls then go out as they are).
    cef::RefPtr<cef::KeyboardHandler> get_keyboard_handler() override { return m_keyboard; }
    void set_keyboard_handler(cef::RefPtr<cef::KeyboardHandler> h) { m_keyboard = std::move(h); }
    cef::RefPtr<cef::DisplayHandler> get_display_handler() override { return m_display; }
    void set_display_handler(cef::RefPtr<cef::DisplayHandler> h) { m_display = std::move(h); }

    void created(const cef::RefPtr<cef::Browser>& b) {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_created_at = now;
        m_browsers.push_back(b);
        m_cv.notify_all();
    }
    void closed() {
        std::lock_guard lock(m_mutex);
        ++m_closed;
        m_cv.notify_all();
    }
    void loaded() {
        std::lock_guard lock(m_mutex);
        ++m_loaded;
        m_cv.notify_all();
    }
    // `done` takes the lock itself (through the getters below).
    bool wait(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + bench_engine_wait;
        while (!done()) {
            std::unique_lock lock(m_mutex);
            if (m_cv.wait_until(lock, std::min(deadline, Clock::now() + 5ms)) == std::cv_status::timeout &&
                Clock::now() >= deadline) {
                return false;
            }
        }
        return true;
    }
    std::size_t created_count() {
        std::lock_guard lock(m_mutex);
        return m_browsers.size();
    }
    std::size_t closed_count() {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t loaded_count() {
        std::lock_guard lock(m_mutex);
        return m_loaded;
    }
    Clock::time_point created_at() {
        std::lock_guard lock(m_mutex);
        return m_created_at;
    }
    cef::RefPtr<cef::Browser> browser(std::size_t i) {
        std::lock_guard lock(m_mutex);
        return i < m_browsers.size() ? m_browsers[i] : nullptr;
    }
    // UI thread: the browsers go with their last reference there.
    void forget() {
        std::lock_guard lock(m_mutex);
        m_browsers.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;

private:
    cef::RefPtr<cef::LifeSpanHandler> m_life;
    cef::RefPtr<cef::LoadHandler> m_load;
    cef::RefPtr<cef::KeyboardHandler> m_keyboard;
    cef::RefPtr<cef::DisplayHandler> m_display;
    std::vector<cef::RefPtr<cef::Browser>> m_browsers;
    std::size_t m_closed = 0;
    std::size_t m_loaded = 0;
    Clock::time_point m_created_at{};
};

void BenchLifeSpan::on_after_created(const cef::RefPtr<cef::Browser>& b) { client->created(b); }
void BenchLifeSpan::on_before_close(const cef::RefPtr<cef::Browser>&) { client->closed(); }
void BenchLoad::on_load_end(const cef::RefPtr<cef::Browser>&, const cef::RefPtr<cef::Frame>& f, int) {
    if (f->is_main()) client->loaded();
}

// Method results of one id, as they reach the observer (on the UI thread).
class BenchObserver final : public cef::DevToolsMessageObserver {
public:
    void on_dev_tools_method_result(const cef::RefPtr<cef::Browser>&, int id, bool success, std::string_view) override {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        if (id != m_waiting) return;
        m_ok = success;
        m_at = now;
        m_waiting = 0;
        m_cv.notify_all();
    }
    void expect(int id) {
        std::lock_guard lock(m_mutex);
        m_waiting = id;
    }
    // The moment the result of the expected id came; nothing on a failure.
    std::optional<Clock::time_point> wait() {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, bench_engine_wait, [&] { return m_waiting == 0; }) || !m_ok) return std::nullopt;
        return m_at;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_waiting = 0;
    bool m_ok = false;
    Clock::time_point m_at{};
};

class BenchEngine {
public:
    static BenchEngine& get() {
        static BenchEngine* instance = new BenchEngine();  // kept: the engine is shut down at exit
        return *instance;
    }

    const std::string& error() const { return m_error; }
    chromium::ChromiumEngine& engine() { return *m_engine; }
    contract::PageServer& server() { return *m_server; }
    const std::filesystem::path& dir() const { return m_dir; }

    // Runs `fn` on the UI thread and waits for it.
    template <class F>
    bool on_ui(F&& fn) {
        return chromium::testing::run_on_ui(*m_engine, std::forward<F>(fn));
    }

    cef::RefPtr<cef::RequestContext> context(const std::string& name) {
        auto waiter = cef::make_ref<chromium::testing::ContextReady>();
        cef::RefPtr<cef::RequestContext> out;
        on_ui([&] {
            cef::RequestContextSettings settings;
            settings.cache_path = (m_root / name).string();
            out = cef::cef_request_context_create_context(settings, waiter);
        });
        if (!out || !waiter->wait(bench_engine_wait)) return nullptr;
        return out;
    }

    // UI thread: a window with a browser view of `url` in `context`.
    cef::RefPtr<cef::Window> open_window(const cef::RefPtr<BenchClient>& client, const std::string& url,
                                         const cef::RefPtr<cef::RequestContext>& context) {
        return chromium::testing::open_browser_window(client, url, context);
    }

    // Closes `windows`, waits for every browser of `client` to close, then
    // lets the browsers and `context` go on the UI thread.
    void close_all(std::vector<cef::RefPtr<cef::Window>>& windows, BenchClient& client,
                   cef::RefPtr<cef::RequestContext>& context) {
        on_ui([&] {
            for (auto& w : windows) w->close();
            windows.clear();
        });
        client.wait([&] { return client.closed_count() == client.created_count(); });
        on_ui([&] {
            client.forget();
            context.reset();
        });
    }

    void shutdown() {
        if (!m_engine) return;
        m_engine->shutdown();
        cef::uninstall_engine();
    }

private:
    BenchEngine() {
        if (::access(std::string(chromium::k_chromium_binary).c_str(), X_OK) != 0) {
            m_error = "chromium-headless-shell is not installed (scripts/setup installs it)";
            return;
        }
        std::string folder = (std::filesystem::temp_directory_path() / "bc-bench-engine-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            m_error = "no temp folder";
            return;
        }
        m_dir = folder;
        m_root = m_dir / "cache";
        std::filesystem::create_directories(m_root);
        auto server = contract::PageServer::start();
        if (!server) {
            m_error = server.error().to_string();
            return;
        }
        m_server = std::move(*server);
        chromium::ChromiumEngineSettings settings;
        settings.root_cache_path = m_root;
        // Profiles with an extension run on the full chromium, as in the application.
        settings.extensions = true;
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        m_engine = chromium::ChromiumEngine::standalone(bc::runtime::real_clock(), settings);
        if (!cef::install_engine(m_engine)) m_error = "an engine is installed already";
        std::atexit([] {
            auto& self = BenchEngine::get();
            self.shutdown();
            std::error_code ec;
            if (!self.m_dir.empty()) std::filesystem::remove_all(self.m_dir, ec);
        });
    }

    std::string m_error;
    std::filesystem::path m_dir, m_root;
    std::unique_ptr<contract::PageServer> m_server;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
};

// ---- the benchmarks ----------------------------------------------------------------

// Runtime.evaluate "1" on a page's flat session, from send to method result.
void BM_DevToolsRoundTripAgainstBarePipe(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    auto ctx = b.context("devtools");
    if (!ctx) return state.SkipWithError("no request context");
    auto client = cef::make_ref<BenchClient>();
    cef::RefPtr<cef::Window> window;
    b.on_ui([&] { window = b.open_window(client, "about:blank", ctx); });
    if (!window || !client->wait([&] { return client->browser(0) != nullptr; })) {
        return state.SkipWithError("no browser");
    }
    auto browser = client->browser(0);
    auto observer = cef::make_ref<BenchObserver>();
    cef::RefPtr<cef::Registration> registration;
    b.on_ui([&] { registration = browser->host()->add_dev_tools_message_observer(observer); });

    std::string error;
    auto bare = BareChromium::start(b.dir() / "bare-devtools", error);
    if (!bare) return state.SkipWithError(error.c_str());
    auto target = bare_target(*bare, "about:blank");
    if (!target) return state.SkipWithError("no bare target");
    // The same page state as the layer's: its domains enabled.
    for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable"}) {
        if (!bare->call(domain, Json::object(), target->session)) return state.SkipWithError("a bare enable failed");
    }

    const Json params{{"expression", "1"}, {"returnByValue", true}};
    int next_id = 1000000;
    Clock::duration layer{}, raw{};
    std::int64_t runs = 0;
    constexpr int batch = 20;
    for (auto _ : state) {
        // One of each in turn, so the machine's load falls on both alike.
        for (int i = 0; i < batch; ++i) {
            const int id = next_id++;
            const std::string text =
                bc::json::dump(Json{{"id", id}, {"method", "Runtime.evaluate"}, {"params", params}});
            observer->expect(id);
            Clock::time_point sent{};
            bool ok = false;
            // Timed on the UI thread, where a user of the layer sends.
            bc::runtime::Task send = [&] {
                sent = Clock::now();
                ok = browser->host()->send_dev_tools_message(text);
            };
            if (!b.engine().loop().post(send)) return state.SkipWithError("the UI thread refused");
            auto at = observer->wait();
            if (!at || !ok) return state.SkipWithError("no method result through the layer");
            layer += *at - sent;

            const auto t0 = Clock::now();
            if (!bare->call("Runtime.evaluate", params, target->session)) {
                return state.SkipWithError("no method result on the bare pipe");
            }
            raw += Clock::now() - t0;
        }
        runs += batch;
    }
    b.on_ui([&] {
        registration.reset();
        browser.reset();
    });
    std::vector<cef::RefPtr<cef::Window>> windows{window};
    window.reset();
    b.close_all(windows, *client, ctx);
    bench_engine_ratio(state, layer, raw, runs, 1.2);
}
BENCHMARK(BM_DevToolsRoundTripAgainstBarePipe)->Unit(benchmark::kMicrosecond)->Iterations(25);

// A browser up to on_after_created, against createTarget + attachToTarget.
void BM_BrowserCreationAgainstBareTarget(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    auto ctx = b.context("create");
    if (!ctx) return state.SkipWithError("no request context");
    std::string error;
    auto bare = BareChromium::start(b.dir() / "bare-create", error);
    if (!bare) return state.SkipWithError(error.c_str());
    auto client = cef::make_ref<BenchClient>();
    // One browser stays open, so the profile's process never idles.
    cef::RefPtr<cef::Window> keeper;
    b.on_ui([&] { keeper = b.open_window(client, "about:blank", ctx); });
    if (!keeper || !client->wait([&] { return client->created_count() == 1; })) {
        return state.SkipWithError("no browser");
    }
    auto bare_keeper = bare_target(*bare, "about:blank");
    if (!bare_keeper) return state.SkipWithError("no bare target");

    Clock::duration layer{}, raw{}, raw_ready{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        const std::size_t before = client->created_count();
        const std::size_t closed = client->closed_count();
        Clock::time_point t0{};
        cef::RefPtr<cef::Window> window;
        b.on_ui([&] {
            t0 = Clock::now();
            window = b.open_window(client, "", ctx);
        });
        if (!window || !client->wait([&] { return client->created_count() == before + 1; })) {
            return state.SkipWithError("no browser created");
        }
        layer += client->created_at() - t0;
        b.on_ui([&] {
            window->close();
            window.reset();
        });
        if (!client->wait([&] { return client->closed_count() == closed + 1; })) {
            return state.SkipWithError("the browser did not close");
        }

        const auto r0 = Clock::now();
        auto target = bare_target(*bare, "about:blank");
        if (!target) return state.SkipWithError("no bare target");
        raw += Clock::now() - r0;
        if (!bare->call("Target.closeTarget", Json{{"targetId", target->target}})) {
            return state.SkipWithError("the bare target did not close");
        }
        // The same target made ready for its first load as the layer's is
        // before on_after_created: its domains enabled, which Chromium answers
        // only once the page's renderer runs.
        const auto r1 = Clock::now();
        auto ready = bare_target(*bare, "about:blank");
        if (!ready) return state.SkipWithError("no bare target");
        for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable"}) {
            if (!bare->call(domain, Json::object(), ready->session)) return state.SkipWithError("a bare enable failed");
        }
        raw_ready += Clock::now() - r1;
        if (!bare->call("Target.closeTarget", Json{{"targetId", ready->target}})) {
            return state.SkipWithError("the bare target did not close");
        }
        ++runs;
    }
    std::vector<cef::RefPtr<cef::Window>> windows{keeper};
    keeper.reset();
    b.close_all(windows, *client, ctx);
    bench_engine_ratio(state, layer, raw, runs, 1.2);
    state.counters["bare_ready_us"] = bench_engine_us(raw_ready, runs);
    state.counters["ratio_ready"] = bench_engine_us(layer, runs) / bench_engine_us(raw_ready, runs);
}
BENCHMARK(BM_BrowserCreationAgainstBareTarget)->Unit(benchmark::kMillisecond)->Iterations(30);

// dispatch_cef_ui from a runtime task, against a bare one-shot hand-off from
// that task to the same UI thread.
void BM_DispatchCefUiAgainstBareHandOff(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    auto& loop = b.engine().loop();
    constexpr int batch = 200;
    Clock::duration layer{}, raw{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto [tx, rx] = bc::runtime::oneshot<std::optional<std::pair<Clock::duration, Clock::duration>>>();
        const bool spawned = bc::runtime::spawn([&loop, tx = std::move(tx)]() mutable {
            // One of each in turn, so the machine's load falls on both alike.
            Clock::duration a{}, b{};
            for (int i = 0; i < batch; ++i) {
                const auto a0 = Clock::now();
                auto value = bc::plugins::browser::ui_thread::dispatch_cef_ui([i] { return i; });
                const auto b0 = Clock::now();
                a += b0 - a0;
                auto [vtx, vrx] = bc::runtime::oneshot<int>();
                bc::runtime::Task task = [i, vtx = std::move(vtx)]() mutable { (void)std::move(vtx).send(i); };
                const bool posted = loop.post(task);
                const bool answered = posted && vrx.wait() == i;
                b += Clock::now() - b0;
                if (value != i || !answered) {
                    (void)std::move(tx).send(std::nullopt);
                    return;
                }
            }
            (void)std::move(tx).send(std::pair{a, b});
        });
        auto times = rx.wait();
        if (!spawned || !times || !*times) return state.SkipWithError("a hand-off failed");
        layer += (*times)->first;
        raw += (*times)->second;
        runs += batch;
    }
    bench_engine_ratio(state, layer, raw, runs, 2.0);
}
BENCHMARK(BM_DispatchCefUiAgainstBareHandOff)->Unit(benchmark::kMicrosecond)->Iterations(20);

// 10 tabs of one page through the layer against 10 targets in a bare process:
// PSS of each process tree.
void BM_TenTabsMemoryAgainstBareTargets(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    const std::string page = b.server().url("/page", {{"title", "memory"}});
    double layer_kib = 0, raw_kib = 0;
    for (auto _ : state) {
        auto ctx = b.context("memory");
        if (!ctx) return state.SkipWithError("no request context");
        std::string error;
        auto bare = BareChromium::start(b.dir() / "bare-memory", error);
        if (!bare) return state.SkipWithError(error.c_str());
        auto client = cef::make_ref<BenchClient>();
        std::vector<cef::RefPtr<cef::Window>> windows;
        b.on_ui([&] {
            for (int i = 0; i < bench_engine_tabs; ++i) windows.push_back(b.open_window(client, page, ctx));
        });
        for (int i = 0; i < bench_engine_tabs; ++i) {
            if (!bare_target(*bare, page)) return state.SkipWithError("no bare target");
        }
        if (!client->wait([&] { return client->loaded_count() >= std::size_t(bench_engine_tabs); })) {
            return state.SkipWithError("the tabs did not load");
        }
        // Both settle alike before the reading.
        std::this_thread::sleep_for(3s);
        const pid_t pid = b.engine().process_pid(b.dir() / "cache" / "memory");
        if (pid <= 0) return state.SkipWithError("no profile process");
        layer_kib = bare_pss_kib(pid);
        raw_kib = bare_pss_kib(bare->pid());
        b.close_all(windows, *client, ctx);
    }
    state.counters["layer_mib"] = layer_kib / 1024;
    state.counters["bare_mib"] = raw_kib / 1024;
    state.counters["ratio"] = layer_kib / raw_kib;
    state.counters["target"] = 1.2;
}
BENCHMARK(BM_TenTabsMemoryAgainstBareTargets)->Unit(benchmark::kMillisecond)->Iterations(1);

// A fixture extension as a person would install one: an action with a
// pop-up, and a service worker that sets its badge.
void bench_engine_write_extension(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "manifest.json") << R"({"manifest_version": 3, "name": "Bench fixture", "version": "1.0",
  "background": {"service_worker": "worker.js"},
  "action": {"default_popup": "popup.html", "default_title": "Bench"}})";
    std::ofstream(folder / "worker.js") << "chrome.action.setBadgeText({text: '1'});\n";
    std::ofstream(folder / "popup.html") << "<!doctype html><title>Bench</title><p>pop-up</p>\n";
}

// Five pages on a profile with an installed extension, which runs on the
// full browser, against the same five on a profile without, on the headless
// shell: PSS of each process tree. The bare pair does the same with two
// processes of this file's own (the full one with the extension loaded by
// Extensions.loadUnpacked), so the layer's figures read against Chromium's.
// extension_loaded: whether the engine's extension manager loaded it.
void BM_FivePagesWithAnExtensionOnTheFullBrowserAgainstTheShell(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    if (::access(std::string(chromium::k_chromium_window_binary).c_str(), X_OK) != 0) {
        return state.SkipWithError("the full chromium is not installed (scripts/setup installs it)");
    }
    constexpr int pages = 5;
    const std::string page = b.server().url("/page", {{"title", "memory"}});
    double full_kib = 0, shell_kib = 0, bare_full_kib = 0, bare_shell_kib = 0;
    int loads = 0;
    for (auto _ : state) {
        const auto extension = b.dir() / "cache" / "with-extension" / "bc-extensions" / "bench-0000abcd";
        bench_engine_write_extension(extension);
        auto with = b.context("with-extension");
        auto without = b.context("without-extension");
        if (!with || !without) return state.SkipWithError("no request context");
        auto client = cef::make_ref<BenchClient>();
        std::vector<cef::RefPtr<cef::Window>> windows;
        b.on_ui([&] {
            for (int i = 0; i < pages; ++i) {
                windows.push_back(b.open_window(client, page, with));
                windows.push_back(b.open_window(client, page, without));
            }
        });
        if (!client->wait([&] { return client->loaded_count() >= std::size_t(2 * pages); })) {
            return state.SkipWithError("the pages did not load");
        }
        b.on_ui([&] {
            if (auto manager = cef::cef_extension_manager_get_global()) {
                loads = manager->load_installed((b.dir() / "cache" / "with-extension").string());
            }
        });

        std::string error;
        const auto bare_extension = b.dir() / "bare-extension";
        bench_engine_write_extension(bare_extension);
        auto bare_full =
            BareChromium::start(b.dir() / "bare-full", error, std::string(chromium::k_chromium_window_binary), true);
        if (!bare_full) return state.SkipWithError(error.c_str());
        if (!bare_full->call("Extensions.loadUnpacked", Json{{"path", bare_extension.string()}})) {
            return state.SkipWithError("the bare full chromium did not load the extension");
        }
        auto bare_shell = BareChromium::start(b.dir() / "bare-shell", error);
        if (!bare_shell) return state.SkipWithError(error.c_str());
        for (int i = 0; i < pages; ++i) {
            if (!bare_target(*bare_full, page) || !bare_target(*bare_shell, page)) {
                return state.SkipWithError("no bare target");
            }
        }
        // All settle alike before the reading.
        std::this_thread::sleep_for(3s);
        const pid_t full = b.engine().process_pid(b.dir() / "cache" / "with-extension");
        const pid_t shell = b.engine().process_pid(b.dir() / "cache" / "without-extension");
        if (full <= 0 || shell <= 0) return state.SkipWithError("no profile process");
        std::error_code ec;
        if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", full), ec) !=
            std::filesystem::path(std::string(chromium::k_chromium_window_binary))) {
            return state.SkipWithError("the profile with an extension does not run on the full chromium");
        }
        full_kib = bare_pss_kib(full);
        shell_kib = bare_pss_kib(shell);
        bare_full_kib = bare_pss_kib(bare_full->pid());
        bare_shell_kib = bare_pss_kib(bare_shell->pid());
        b.close_all(windows, *client, with);
        b.on_ui([&] { without.reset(); });
    }
    state.counters["full_ext_mib"] = full_kib / 1024;
    state.counters["shell_mib"] = shell_kib / 1024;
    state.counters["difference_mib"] = (full_kib - shell_kib) / 1024;
    state.counters["extension_loaded"] = loads;
    state.counters["bare_full_ext_mib"] = bare_full_kib / 1024;
    state.counters["bare_shell_mib"] = bare_shell_kib / 1024;
    state.counters["bare_difference_mib"] = (bare_full_kib - bare_shell_kib) / 1024;
}
BENCHMARK(BM_FivePagesWithAnExtensionOnTheFullBrowserAgainstTheShell)->Unit(benchmark::kMillisecond)->Iterations(1);

// keys: the tabs' own check (their close shortcut), and a count of what the
// page got after it.
class BenchKeyboard final : public cef::KeyboardHandler {
public:
    bool on_pre_key_event(const cef::RefPtr<cef::Browser>&, const cef::KeyEvent& event, bool*) override {
        return event.type == cef::KeyEventType::raw_key_down && (event.modifiers & cef::kEventFlagControlDown) != 0 &&
               event.windows_key_code == 87;
    }
    bool on_key_event(const cef::RefPtr<cef::Browser>&, const cef::KeyEvent&) override {
        ++after_page;
        return false;
    }
    std::atomic<std::uint64_t> after_page{0};
};

// A typed key ("a" with its text) from send to its method result (Chromium
// answers once the page has handled it): through the tab's keyboard handler,
// against the same call on a page of a client without one, which goes out as
// it is (the direct dispatch every key took before). Two pages of the key
// page in one profile, the calls taking turns. Target ratio <= 1.1.
void BM_TypedKeyThroughTheHandlerAgainstDirectDispatch(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    auto ctx = b.context("keys");
    if (!ctx) return state.SkipWithError("no request context");
    auto keyboard = cef::make_ref<BenchKeyboard>();
    auto handled = cef::make_ref<BenchClient>();
    handled->set_keyboard_handler(keyboard);
    auto direct = cef::make_ref<BenchClient>();
    const std::string url = b.server().url("/keys");
    std::vector<cef::RefPtr<cef::Window>> windows(2);
    b.on_ui([&] {
        windows[0] = b.open_window(handled, url, ctx);
        windows[1] = b.open_window(direct, url, ctx);
    });
    if (!handled->wait([&] { return handled->loaded_count() > 0; }) ||
        !direct->wait([&] { return direct->loaded_count() > 0; })) {
        return state.SkipWithError("no key page");
    }
    cef::RefPtr<cef::Browser> browsers[2] = {handled->browser(0), direct->browser(0)};
    cef::RefPtr<BenchObserver> observers[2] = {cef::make_ref<BenchObserver>(), cef::make_ref<BenchObserver>()};
    cef::RefPtr<cef::Registration> registrations[2];
    b.on_ui([&] {
        for (int i = 0; i < 2; ++i)
            registrations[i] = browsers[i]->host()->add_dev_tools_message_observer(observers[i]);
    });
    const Json params{{"type", "keyDown"}, {"key", "a"},  {"code", "KeyA"},
                      {"modifiers", 0},    {"text", "a"}, {"windowsVirtualKeyCode", 65}};
    int next_id = 2000000;
    Clock::duration took[2]{};
    std::int64_t runs = 0;
    constexpr int batch = 20;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // Each side goes first every other turn.
            for (int turn = 0; turn < 2; ++turn) {
                const int side = (turn + i) % 2;
                const int id = next_id++;
                const std::string text =
                    bc::json::dump(Json{{"id", id}, {"method", "Input.dispatchKeyEvent"}, {"params", params}});
                observers[side]->expect(id);
                Clock::time_point sent{};
                bool ok = false;
                bc::runtime::Task send = [&, side] {
                    sent = Clock::now();
                    ok = browsers[side]->host()->send_dev_tools_message(text);
                };
                if (!b.engine().loop().post(send)) return state.SkipWithError("the UI thread refused");
                auto at = observers[side]->wait();
                if (!at || !ok) return state.SkipWithError("no method result for a key");
                took[side] += *at - sent;
            }
        }
        runs += batch;
    }
    if (keyboard->after_page.load() < static_cast<std::uint64_t>(runs)) {
        return state.SkipWithError("the handler did not hear of every key the page got");
    }
    b.on_ui([&] {
        for (auto& r : registrations) r.reset();
        for (auto& br : browsers) br.reset();
    });
    b.close_all(windows, *handled, ctx);
    windows.clear();
    direct->wait([&] { return direct->closed_count() == direct->created_count(); });
    b.on_ui([&] { direct->forget(); });
    const double handler_us = bench_engine_us(took[0], runs), direct_us = bench_engine_us(took[1], runs);
    state.counters["handler_us"] = handler_us;
    state.counters["direct_us"] = direct_us;
    state.counters["ratio"] = handler_us / direct_us;
    state.counters["target"] = 1.1;
}
BENCHMARK(BM_TypedKeyThroughTheHandlerAgainstDirectDispatch)->Unit(benchmark::kMicrosecond)->Iterations(25);

// playing state: when the display handler heard each change.
class BenchDisplay final : public cef::DisplayHandler {
public:
    void on_audio_state_change(const cef::RefPtr<cef::Browser>&, bool playing) override {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_heard.emplace_back(playing, now);
        m_cv.notify_all();
    }
    // The moment the n-th change (from 0) was heard, if it was `playing`.
    std::optional<Clock::time_point> wait(std::size_t n, bool playing) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, bench_engine_wait, [&] { return m_heard.size() > n; })) return std::nullopt;
        if (m_heard[n].first != playing) return std::nullopt;
        return m_heard[n].second;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<bool, Clock::time_point>> m_heard;
};

// From a page's <audio> play() or pause() (the script's run posted on the UI
// thread) to the display handler's on_audio_state_change; each step waits
// out the reports' gap first, so only the watch's own delay counts. Target:
// the slowest within a second.
void BM_PlayingStateChangeToTheDisplayHandler(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    auto ctx = b.context("audio");
    if (!ctx) return state.SkipWithError("no request context");
    auto display = cef::make_ref<BenchDisplay>();
    auto client = cef::make_ref<BenchClient>();
    client->set_display_handler(display);
    std::vector<cef::RefPtr<cef::Window>> windows(1);
    b.on_ui([&] { windows[0] = b.open_window(client, b.server().url("/audio/page", {{"ms", "10000"}}), ctx); });
    if (!client->wait([&] { return client->loaded_count() > 0; })) return state.SkipWithError("no audio page");
    auto browser = client->browser(0);
    // Media plays only after the user's click.
    auto observer = cef::make_ref<BenchObserver>();
    cef::RefPtr<cef::Registration> registration;
    b.on_ui([&] { registration = browser->host()->add_dev_tools_message_observer(observer); });
    int id = 3000000;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        const std::string text = bc::json::dump(
            Json{{"id", id},
                 {"method", "Input.dispatchMouseEvent"},
                 {"params", {{"type", type}, {"x", 10}, {"y", 10}, {"button", "left"}, {"clickCount", 1}}}});
        observer->expect(id++);
        b.on_ui([&] { browser->host()->send_dev_tools_message(text); });
        if (!observer->wait()) return state.SkipWithError("no click");
    }
    std::vector<double> ms;
    std::size_t n = 0;
    for (auto _ : state) {
        for (const bool playing : {true, false}) {
            std::this_thread::sleep_for(300ms);
            Clock::time_point sent{};
            b.on_ui([&] {
                sent = Clock::now();
                browser->main_frame()->execute_java_script(playing ? "bcPlay()" : "bcPause()", "", 0);
            });
            const auto at = display->wait(n++, playing);
            if (!at) return state.SkipWithError("the change was not heard");
            ms.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["target_max_ms"] = 1000;
    b.on_ui([&] {
        registration.reset();
        browser.reset();
    });
    b.close_all(windows, *client, ctx);
}
BENCHMARK(BM_PlayingStateChangeToTheDisplayHandler)->Unit(benchmark::kMillisecond)->Iterations(10);

// By hand (--idle): a profile whose last browser closed has no process 60 s
// later, by the real clock.
void BM_IdleProfileStopsIn60s(benchmark::State& state) {
    auto& b = BenchEngine::get();
    if (!b.error().empty()) return state.SkipWithError(b.error().c_str());
    double stopped_s = 0;
    for (auto _ : state) {
        auto ctx = b.context("idle");
        if (!ctx) return state.SkipWithError("no request context");
        auto client = cef::make_ref<BenchClient>();
        cef::RefPtr<cef::Window> window;
        b.on_ui([&] { window = b.open_window(client, "about:blank", ctx); });
        if (!window || !client->wait([&] { return client->created_count() == 1; })) {
            return state.SkipWithError("no browser");
        }
        const std::filesystem::path folder = b.dir() / "cache" / "idle";
        const pid_t pid = b.engine().process_pid(folder);
        b.on_ui([&] {
            window->close();
            window.reset();
        });
        if (!client->wait([&] { return client->closed_count() == 1; })) return state.SkipWithError("no close");
        const auto t0 = Clock::now();
        // The context stays, so only the idle timer can stop the process.
        while (b.engine().process_pid(folder) == pid && ::kill(pid, 0) == 0) {
            if (Clock::now() - t0 > 90s) return state.SkipWithError("the idle process still runs after 90 s");
            std::this_thread::sleep_for(100ms);
        }
        stopped_s = std::chrono::duration<double>(Clock::now() - t0).count();
        b.on_ui([&] {
            client->forget();
            ctx.reset();
        });
    }
    state.counters["stopped_after_s"] = stopped_s;
    state.counters["bound_s"] = 60;
}

}  // namespace

int main(int argc, char** argv) {
    // --idle adds the real-time idle stop (about a minute).
    bool idle = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--idle") {
            idle = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (idle) {
        benchmark::RegisterBenchmark("BM_IdleProfileStopsIn60s", BM_IdleProfileStopsIn60s)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BenchEngine::get().shutdown();
    return 0;
}
