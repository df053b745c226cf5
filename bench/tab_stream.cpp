// Streamed tab surfaces, side by side in one run:
// - latency: a page that stamps the time (16 black and white bars across
//   it, the wall clock in tenths of a millisecond mod 65,536) every 50 ms, in the
//   animation frame that paints it, streamed on
//   Debian's Chromium through the tab core and the loopback bridge to a
//   WebSocket reader, against `Page.startScreencast` read over a bare
//   process's DevTools pipe on the same machine at the same time: the
//   stamp's age when its first frame is read and decoded, p50 and p95
//   (counters p50_ms, p95_ms, raw_p50_ms, raw_p95_ms, ratio_p50, ratio_p95;
//   target ratio at most 1.3);
// - input: a pointer press sent over the bridge to the page's mousedown
//   handler (its Date.now() reported to the page server): p50 and p95
//   (target p95 at most 30 ms); and a resize, from "set_browser_rect" to the
//   first frame of the new width (target at most 100 ms);
// - to the front end's canvas: the real executable, its main window's page
//   in Chromium (tab_stream_frontend.mjs, puppeteer-core from
//   tests/frontend) with a web-app card on the stamping page; the page reads
//   the stamp from the card's canvas right after each frame drawn (counters
//   canvas_p50_ms, canvas_p95_ms; target p95 at most 50 ms), against the
//   raw screencast read at the same time, its frames decoded too (raw_p50_ms,
//   raw_p95_ms, ratio_p50, ratio_p95; target ratio_p95 at most 1.3), and a click in
//   the card, from the front end's pointerdown to the page's handler
//   (input_p50_ms, input_p95_ms; target p95 at most 30 ms). The stamps and
//   their readers all take this machine's wall clock: one clock;
// - CPU per streamed tab: 1 and 6 cards on a page that animates at 60 fps
//   (the stream sends at most 30): our process's CPU time per second and
//   stream, its tab Chromium's apart, the front end's Chromium apart, the
//   frames each card drew per second, over a 10 s window;
// - memory: 10,000 frames of six streams on the model engine to one reader:
//   our resident memory after the first 1,000 and at the end (flat: within
//   2 MiB), and the CPU time per frame;
// - pop-ups: a pop-up of the stamping page (its own stamp) streamed beside
//   its tab on Debian's Chromium, both read by one reader: p95 of the
//   pop-up's frames against the tab's (counters tab_p95_ms, popup_p95_ms,
//   ratio_p95; target at most 1.3); and 1,000 pop-ups opened and closed by
//   their page: resident memory, threads and descriptors after 100 and at
//   the end (flat: within 2 MiB, 0 and 0).
//
// Run: scripts/bench tab_stream (needs `npm ci` in tests/frontend), or on
// chosen cores: taskset -c 14,15 build/bench/bench_tab_stream
// [--benchmark_filter=FrontEnd|Cpu|Popup]; BC_BENCH_CHROMIUM=/usr/lib/chromium/chromium
// runs the engine's side on the full Chromium, headless.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/app/app_process.hpp"
#include "bench/app/bench_app.hpp"
#include "bench/app/shell_bench_app.hpp"
#include "bindings/events.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/model/testing_jpeg.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/plugins/fs/base64.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/popups/surface.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "util/json.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace cef = bc::platform::cef;
namespace wire = bc::platform::shell::bridge::wire;
namespace browser = bc::plugins::browser;
using bc::Json;
using namespace std::chrono_literals;

constexpr int stream_width = 400;
constexpr int stream_height = 300;
constexpr int samples = 300;

// Paints the stamp (16 bars across the page); reports each mousedown's time
// as hit "down". Served as /animate it paints on every animation frame, over
// a background that changes colour each time; otherwise every 50 ms.
constexpr std::string_view stamp_script = R"(
    document.body.innerHTML = '';
    document.body.style.margin = '0';
    const bars = [];
    for (let i = 0; i < 16; i++) {
        const bar = document.createElement('div');
        bar.style = `position:fixed;top:0;left:${i * 100 / 16}vw;width:${100 / 16}vw;height:100px`;
        document.body.appendChild(bar);
        bars.push(bar);
    }
    const paint = () => {
        // Tenths of a millisecond: whole ones are too coarse for ages of a few.
        const t = Math.floor((performance.timeOrigin + performance.now()) * 10) & 0xFFFF;
        for (let i = 0; i < 16; i++) bars[i].style.background = ((t >> (15 - i)) & 1) ? '#fff' : '#000';
    };
    if (location.pathname === '/animate') {
        let hue = 0;
        const frame = () => {
            hue = (hue + 3) % 360;
            document.body.style.background = `hsl(${hue} 70% 50%)`;
            paint();
            requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
    } else {
        // Stamped in the animation frame that draws it: the age then starts
        // at the page's own paint, whatever the phase of the timer against
        // the page's frame clock (which differs from run to run).
        setInterval(() => requestAnimationFrame(paint), 50);
    }
    paint();
    document.addEventListener('mousedown', () => bcHit('down', String(Date.now())));
)";

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wall clock as the stamp counts it: tenths of a millisecond.
std::int64_t wall_tenths_ms() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

// The stamp painted in a frame (16 bars across it, read on row 50), or nothing.
std::optional<int> read_stamp(std::string_view jpeg) {
    const auto image = cef::model::testing::decode_jpeg(jpeg);
    if (!image || image->width < 160 || image->height <= 50) return std::nullopt;
    int t = 0;
    for (int i = 0; i < 16; ++i) {
        const auto [r, g, b] = image->at((2 * i + 1) * image->width / 32, 50);
        t = (t << 1) | (r + g + b > 3 * 128 ? 1 : 0);
    }
    return t;
}

// Collects the age of each new stamp as its first frame is read.
struct Ages {
    std::vector<double> ms;
    std::vector<std::int64_t> taken_at;  // wall_ms() of each
    std::optional<int> last;
    void frame(std::string_view jpeg) {
        const auto stamp = read_stamp(jpeg);
        const std::int64_t now = wall_tenths_ms();
        if (!stamp || stamp == last) return;
        last = stamp;
        ms.push_back(static_cast<double>((now - *stamp) & 0xFFFF) / 10);
        taken_at.push_back(now / 10);
    }
    // The ages taken within [from, to].
    std::vector<double> between(std::int64_t from, std::int64_t to) const {
        std::vector<double> out;
        for (std::size_t i = 0; i < ms.size(); ++i) {
            if (taken_at[i] >= from && taken_at[i] <= to) out.push_back(ms[i]);
        }
        return out;
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The application, its bridge and a reader of its main web view.
class StreamBenchApp {
public:
    StreamBenchApp() : m_app({"main"}) {
        if (!m_app.error.empty()) {
            error = m_app.error;
            return;
        }
        if (auto events = bc::bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)m_app.handle->event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        browser::services::installed()->application->set(*m_app.handle);
        (void)shell::set_global_app_handle(*m_app.handle);
        m_host = shell::make_bridge_host(*m_app.handle);
        auto port = m_bridge.start(*m_host);
        if (!port) {
            error = port.error().to_string();
            return;
        }
        m_port = *port;
        m_app.handle->set_frontend_sink(shell::bridge_sink(m_bridge));
        m_token = m_app.handle->webview("main")->token();
    }
    ~StreamBenchApp() { m_bridge.stop(); }

    const bc::bench::ShellBenchApp& app() const { return m_app; }
    shell::bridge::testing::BridgeSocket connect() const { return {m_port, m_token}; }

    // One call over the socket; frames before its reply go to `on_frame`.
    template <class F>
    static Json call(shell::bridge::testing::BridgeSocket& ws, std::uint64_t id, std::string_view cmd, const Json& args,
                     F on_frame) {
        ws.send(bc::json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
        for (;;) {
            const std::string message = ws.receive();
            if (ws.got_binary()) {
                on_frame(message);
                continue;
            }
            Json parsed = Json::parse(message);
            if (parsed.contains("id")) return parsed;
        }
    }

    // Creates and shows a tab at the stream's size; false when it never loaded.
    bool shown_tab(const std::string& id, const std::string& url) {
        const Json args = {{"id", id},
                           {"url", url},
                           {"profileId", "bench"},
                           {"rect", {{"x", 0}, {"y", 0}, {"width", stream_width}, {"height", stream_height}}},
                           {"scrollPos", {{"x", 0}, {"y", 0}}}};
        if (m_app.call("create_browser_tab", args) != Json(true)) return false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!bc::plugins::browser::services::installed()->tabs->tab_browser(id)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return m_app.call("open_browser_tab", {{"id", id}}).has_value();
    }

    std::string error;

private:
    bc::bench::ShellBenchApp m_app;
    std::shared_ptr<shell::bridge::BridgeHost> m_host;
    shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
    std::string m_token;
};

std::filesystem::path data_folder(std::string_view name) {
    const auto root = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
    std::filesystem::create_directories(root);
    ::setenv("APP_DATA_DIR", root.string().c_str(), 1);
    return root;
}

std::shared_ptr<cef::chromium::ChromiumEngine> chromium_engine(const shell::AppHandle& app) {
    cef::chromium::ChromiumEngineSettings settings;
    settings.root_cache_path = browser::initialization::cef_root_cache_path();
    // BC_BENCH_CHROMIUM runs another Chromium binary (the full one, headless).
    if (const char* binary = std::getenv("BC_BENCH_CHROMIUM"); binary && *binary) settings.binary = binary;
    settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                "--disable-background-networking"};
    auto engine = cef::chromium::ChromiumEngine::on_shell(app, std::move(settings));
    return cef::install_engine(engine) ? engine : nullptr;
}

void end_engine(const std::shared_ptr<cef::Engine>& engine) {
    for (const auto& id : bc::plugins::browser::services::installed()->tabs->ids())
        (void)browser::store::close_tab(*bc::plugins::browser::services::installed()->tabs, id);
    std::this_thread::sleep_for(500ms);
    browser::services::installed()->request_contexts->drop_all_for_exit();
    engine->shutdown();
    (void)cef::uninstall_engine();
    browser::services::install(browser::services::make_services());
}

// The raw screencast of the same page over a bare process's pipe, read
// until `enough` says so (it sees the ages so far); each frame is decoded,
// as the front end decodes it.
std::optional<Ages> raw_screencast_ages(const std::filesystem::path& folder, const std::string& url, std::string& error,
                                        const std::function<bool(const Ages&)>& enough) {
    auto bare = cef::chromium::testing::BareChromium::start(folder, error);
    if (!bare) return std::nullopt;
    const auto failed = [&](std::string_view what) {
        error = std::string(what);
        return std::nullopt;
    };
    auto target = cef::chromium::testing::bare_target(*bare, url);
    if (!target) return failed("no page target");
    const auto& session = target->session;
    if (!bare->call("Page.enable", Json::object(), session)) return failed("Page.enable was refused");
    if (!bare->call(
            "Emulation.setDeviceMetricsOverride",
            Json{{"width", stream_width}, {"height", stream_height}, {"deviceScaleFactor", 1}, {"mobile", false}},
            session)) {
        return failed("the device metrics were refused");
    }
    // The page's load (slower while the other side starts beside it): the
    // stamp script goes into the loaded page, not the blank one before it.
    const Json loaded = {{"expression",
                          "location.href === " + Json(url).dump() + " && document.readyState === 'complete'"},
                         {"returnByValue", true}};
    for (const auto until = std::chrono::steady_clock::now() + 30s;;) {
        const auto answer = bare->call("Runtime.evaluate", loaded, session);
        if (answer && answer->value("result", Json::object()).value("value", false)) break;
        if (std::chrono::steady_clock::now() > until) return failed("the stamping page did not load within 30 s");
        std::this_thread::sleep_for(100ms);
    }
    if (!bare->call("Runtime.evaluate", Json{{"expression", std::string(stamp_script)}}, session)) {
        return failed("the stamp script was refused");
    }
    if (!bare->call("Page.startScreencast",
                    Json{{"format", "jpeg"},
                         {"quality", 80},
                         {"maxWidth", stream_width},
                         {"maxHeight", stream_height},
                         {"everyNthFrame", 1}},
                    session)) {
        return failed("the screencast did not start");
    }
    Ages ages;
    while (!enough(ages)) {
        auto frame = bare->wait_event("Page.screencastFrame", session);
        if (!frame) return failed("no screencast frame within 30 s");
        auto jpeg = shell::fs::base64_decode(frame->value("data", ""));
        if (jpeg) ages.frame(*jpeg);
        if (!bare->call("Page.screencastFrameAck", Json{{"sessionId", frame->value("sessionId", 0)}}, session)) {
            return failed("a frame's acknowledgement was refused");
        }
    }
    return ages;
}

// The raw screencast read on a thread of its own while the other side
// records, so both see the same load on the machine; only its frames read
// while the other side recorded count.
class RawBeside {
public:
    RawBeside(std::filesystem::path folder, std::string url)
        : m_thread([this, folder = std::move(folder), url = std::move(url)] {
              m_ages = raw_screencast_ages(folder, url, m_error, [this](const Ages&) { return m_done.load(); });
          }) {}
    ~RawBeside() { finish(); }
    RawBeside(const RawBeside&) = delete;
    RawBeside& operator=(const RawBeside&) = delete;

    void record_from() { m_from = wall_ms(); }
    void record_to() { m_to = wall_ms(); }
    // Ends the reading: the ages read between record_from() and record_to(),
    // or why there are too few.
    std::expected<std::vector<double>, std::string> finish() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
        if (!m_ages) return std::unexpected("the raw screencast failed: " + m_error);
        auto ages = m_ages->between(m_from, m_to);
        if (ages.size() < static_cast<std::size_t>(samples) / 2) {
            return std::unexpected(
                fmt::format("the raw screencast read {} frames while the other side recorded", ages.size()));
        }
        return ages;
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<std::int64_t> m_from{0};
    std::atomic<std::int64_t> m_to{0};
    std::optional<Ages> m_ages;
    std::string m_error;
    std::thread m_thread;  // last: it starts once the rest is there
};

// Both sides' p50 and p95, their samples and ratios; ours named with `prefix`.
void latency_counters(benchmark::State& state, const std::string& prefix, const std::vector<double>& ours,
                      const std::vector<double>& raw) {
    state.counters[prefix + "p50_ms"] = percentile(ours, 0.5);
    state.counters[prefix + "p95_ms"] = percentile(ours, 0.95);
    state.counters[prefix + "samples"] = static_cast<double>(ours.size());
    state.counters["raw_p50_ms"] = percentile(raw, 0.5);
    state.counters["raw_p95_ms"] = percentile(raw, 0.95);
    state.counters["raw_samples"] = static_cast<double>(raw.size());
    state.counters["ratio_p50"] = percentile(ours, 0.5) / std::max(percentile(raw, 0.5), 0.1);
    state.counters["ratio_p95"] = percentile(ours, 0.95) / std::max(percentile(raw, 0.95), 0.1);
}

void BM_FrameLatencyAgainstRawScreencast(benchmark::State& state) {
    if (!cef::chromium::testing::chromium_available()) return state.SkipWithError("Chromium is not available");
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto root = data_folder("bench-tab-stream");
    const std::string url = (*pages)->url("/tall", {{"title", "stamp"}});
    for (auto _ : state) {
        Ages ours;
        std::vector<double> input_ms;
        RawBeside raw(root / "bare", url);
        {
            StreamBenchApp bench;
            if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
            auto engine = chromium_engine(*bench.app().handle);
            if (!engine) return state.SkipWithError("the Chromium engine did not start");
            if (!bench.shown_tab("stamp", url)) return state.SkipWithError("the tab did not load");
            std::this_thread::sleep_for(1s);
            browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, "stamp",
                                                  stamp_script, "");
            auto ws = bench.connect();
            // Counted until the raw side stops recording; frames read later
            // (during the input) are left out.
            bool recording = true;
            const auto on_frame = [&](const std::string& message) {
                auto read = wire::read_binary_message(message);
                if (recording && read && read->kind == wire::BinaryKind::TabFrame) ours.frame(read->bytes);
            };
            std::uint64_t id = 1;
            StreamBenchApp::call(ws, id++, "start_browser_tab_stream", {{"id", "stamp"}, {"devicePixelRatio", 1}},
                                 on_frame);
            // As the front end's run does: the stream's first second is not counted.
            for (const auto settled = std::chrono::steady_clock::now() + 1s;
                 std::chrono::steady_clock::now() < settled;) {
                const std::string message = ws.receive();
                if (ws.got_binary()) on_frame(message);
            }
            ours.ms.clear();
            ours.taken_at.clear();
            raw.record_from();
            while (ours.ms.size() < static_cast<std::size_t>(samples)) {
                const std::string message = ws.receive();
                if (ws.got_binary()) on_frame(message);
            }
            raw.record_to();
            recording = false;
            // Input: a press to the page's handler.
            for (int i = 0; i < 40; ++i) {
                (*pages)->clear_hits();
                const std::int64_t sent = wall_ms();
                StreamBenchApp::call(ws, id++, "send_browser_tab_input",
                                     {{"id", "stamp"}, {"event", {{"type", "pointerDown"}, {"x", 350}, {"y", 200}}}},
                                     on_frame);
                const auto hit = (*pages)->wait_for_hit("down", 5s);
                StreamBenchApp::call(ws, id++, "send_browser_tab_input",
                                     {{"id", "stamp"}, {"event", {{"type", "pointerUp"}, {"x", 350}, {"y", 200}}}},
                                     on_frame);
                if (!hit) continue;
                const std::int64_t handled = std::stoll(hit->value);
                input_ms.push_back(static_cast<double>(handled - sent));
                std::this_thread::sleep_for(20ms);
            }
            // A resize: from set_browser_rect to the first frame of the new width.
            std::vector<double> resize_ms;
            for (int i = 0; i < 10; ++i) {
                const int width = stream_width + (i % 2 == 0 ? 80 : 0);
                const auto asked = std::chrono::steady_clock::now();
                if (!bench.app().call(
                        "set_browser_rect",
                        {{"id", "stamp"}, {"x", 0}, {"y", 0}, {"width", width}, {"height", stream_height}})) {
                    continue;
                }
                bool resized = false;
                for (int frames = 0; frames < 200 && !resized; ++frames) {
                    const std::string message = ws.receive();
                    if (!ws.got_binary()) continue;
                    auto read = wire::read_binary_message(message);
                    resized = read && read->frame.width == static_cast<std::uint32_t>(width);
                }
                if (!resized) continue;
                resize_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            }
            state.counters["resize_p50_ms"] = percentile(resize_ms, 0.5);
            state.counters["resize_max_ms"] = percentile(resize_ms, 1.0);
            end_engine(engine);
        }
        const auto raw_ms = raw.finish();
        if (!raw_ms) return state.SkipWithError(raw_ms.error().c_str());
        latency_counters(state, "", ours.ms, *raw_ms);
        state.counters["input_p50_ms"] = percentile(input_ms, 0.5);
        state.counters["input_p95_ms"] = percentile(input_ms, 0.95);
        state.counters["input_samples"] = static_cast<double>(input_ms.size());
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_FrameLatencyAgainstRawScreencast)->Unit(benchmark::kMillisecond)->Iterations(1);

// The real executable, its main window's page driven by tab_stream_frontend.mjs.
struct AppRun : bc::bench::PrivateAppRun {
    AppRun() : PrivateAppRun("tab-stream") {}
};

// CPU seconds (user and system) of `root` and its descendants now running,
// by process, with whether each is Chromium.
struct ProcessCpu {
    double cpu = 0;
    bool chromium = false;
};
using TreeCpu = std::map<pid_t, ProcessCpu>;
TreeCpu tree_cpu(pid_t root) {
    struct Process {
        pid_t parent = 0;
        ProcessCpu cpu;
    };
    std::map<pid_t, Process> all;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; f.size() < 13 && fields >> field;) f.push_back(field);
        if (f.size() < 13) continue;
        Process p;
        p.parent = static_cast<pid_t>(std::stol(f[1]));
        p.cpu.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        p.cpu.chromium = !ec && exe.filename().string().starts_with("chrom");
        all[static_cast<pid_t>(std::stol(name))] = p;
    }
    TreeCpu out;
    for (const auto& [pid, p] : all) {
        for (pid_t up = pid; up > 1;) {
            if (up == root) {
                out[pid] = p.cpu;
                break;
            }
            auto it = all.find(up);
            if (it == all.end()) break;
            up = it->second.parent;
        }
    }
    return out;
}

// The CPU seconds a tree used between two looks: of `root` itself and of its
// Chromium processes (one that started meanwhile counts whole; one that
// ended meanwhile is not seen).
struct CpuUsed {
    double self = 0;
    double chromium = 0;
};
CpuUsed cpu_used(pid_t root, const TreeCpu& before, const TreeCpu& after) {
    CpuUsed used;
    for (const auto& [pid, now] : after) {
        const auto it = before.find(pid);
        const double delta = now.cpu - (it == before.end() ? 0 : it->second.cpu);
        if (pid == root)
            used.self += delta;
        else if (now.chromium)
            used.chromium += delta;
    }
    return used;
}

// Runs tab_stream_frontend.mjs in `mode` against the application;
// `on_line` sees each line as it comes. The verdict is the last line that
// is a JSON object.
Json drive_frontend(const AppRun& app, std::string_view mode, const Json& settings,
                    const std::function<void(const std::string&)>& on_line) {
    const auto settings_file = app.home() / "settings.json";
    std::ofstream(settings_file) << bc::json::dump(settings);
    const auto errors = app.home() / "drive.err";
    const std::string command = fmt::format("cd {} && {} tab_stream_frontend.mjs {} {} {} 2>{}", BC_BENCH_DIR,
                                            BC_NODE_PROGRAM, mode, app.base(), settings_file.string(), errors.string());
    const Json verdict = bc::bench::node_verdict(command, errors, on_line);
    return verdict.is_object() ? verdict : Json{{"error", "the verdict is not an object: " + verdict.dump()}};
}

Json frontend_settings() {
    return Json{{"puppeteerFrom", BC_FRONTEND_TESTS_DIR},
                {"stampScript", std::string(stamp_script)},
                {"samples", samples},
                {"clicks", 40},
                {"streams", 1},
                {"seconds", 10}};
}

bool frontend_available(benchmark::State& state) {
    if (std::string_view(BC_NODE_PROGRAM).empty()) {
        state.SkipWithError("node is not available");
        return false;
    }
    if (!std::filesystem::exists(std::filesystem::path(BC_FRONTEND_TESTS_DIR) / "node_modules" / "puppeteer-core")) {
        state.SkipWithError("puppeteer-core is not installed in tests/frontend (npm ci there)");
        return false;
    }
    if (!cef::chromium::testing::chromium_available()) {
        state.SkipWithError("Chromium is not available");
        return false;
    }
    return true;
}

// The stamp's age when the front end's card draws it, against the raw
// screencast of the same page; a click in the card to the page's handler.
void BM_FrameLatencyToFrontEndCanvas(benchmark::State& state) {
    if (!frontend_available(state)) return;
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    for (auto _ : state) {
        AppRun app;
        if (const auto started = app.start(); !started.empty()) return state.SkipWithError(started.c_str());
        RawBeside raw(app.home() / "bare", (*pages)->url("/tall", {{"title", "stamp"}}));
        const Json result = drive_frontend(app, "latency", frontend_settings(), [&](const std::string& line) {
            if (line == "record-start")
                raw.record_from();
            else if (line == "record-end")
                raw.record_to();
        });
        const auto raw_ms = raw.finish();
        if (result.contains("error")) return state.SkipWithError(result["error"].dump().c_str());
        if (!raw_ms) return state.SkipWithError(raw_ms.error().c_str());
        const auto ages = result["ages"].get<std::vector<double>>();
        const auto input = result["input"].get<std::vector<double>>();
        latency_counters(state, "canvas_", ages, *raw_ms);
        state.counters["input_p50_ms"] = percentile(input, 0.5);
        state.counters["input_p95_ms"] = percentile(input, 0.95);
        state.counters["input_samples"] = static_cast<double>(input.size());
    }
}
BENCHMARK(BM_FrameLatencyToFrontEndCanvas)->Unit(benchmark::kMillisecond)->Iterations(1);

// N cards streaming a page that animates at 60 fps (the stream sends at
// most 30): the CPU of our process and of its tab Chromium per second and
// stream, the front end's Chromium apart, over a 10 s window.
void BM_CpuPerStreamedTab(benchmark::State& state) {
    if (!frontend_available(state)) return;
    const int streams = static_cast<int>(state.range(0));
    for (auto _ : state) {
        AppRun app;
        if (const auto started = app.start(); !started.empty()) return state.SkipWithError(started.c_str());
        Json settings = frontend_settings();
        settings["streams"] = streams;
        TreeCpu app_start, frontend_start;
        double rss_start = 0;
        pid_t frontend = 0;
        std::chrono::steady_clock::time_point opened;
        double window_s = 0;
        CpuUsed app_used, frontend_used;
        const std::string statm = fmt::format("/proc/{}/statm", app.pid());
        const Json result = drive_frontend(app, "cpu", settings, [&](const std::string& line) {
            if (line.starts_with("measure-start ")) {
                frontend = static_cast<pid_t>(std::stol(line.substr(14)));
                opened = std::chrono::steady_clock::now();
                app_start = tree_cpu(app.pid());
                frontend_start = tree_cpu(frontend);
                rss_start = bc::bench::resident_kib(statm);
            } else if (line == "measure-end" && frontend > 0) {
                app_used = cpu_used(app.pid(), app_start, tree_cpu(app.pid()));
                frontend_used = cpu_used(frontend, frontend_start, tree_cpu(frontend));
                window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
                state.counters["app_rss_kib"] = bc::bench::resident_kib(statm);
                state.counters["app_rss_growth_kib"] = bc::bench::resident_kib(statm) - rss_start;
            }
        });
        if (result.contains("error")) return state.SkipWithError(result["error"].dump().c_str());
        if (window_s <= 0) return state.SkipWithError("no measuring window");
        const auto fps = result["framesPerSecond"].get<std::vector<double>>();
        const double per = 1000.0 / window_s / streams;
        state.counters["app_cpu_ms_per_s_per_stream"] = app_used.self * per;
        state.counters["chromium_cpu_ms_per_s_per_stream"] = app_used.chromium * per;
        state.counters["frontend_cpu_ms_per_s"] = (frontend_used.self + frontend_used.chromium) * 1000.0 / window_s;
        state.counters["cards_drawing"] =
            static_cast<double>(std::count_if(fps.begin(), fps.end(), [](double f) { return f > 0; }));
        state.counters["fps_min"] = fps.empty() ? 0 : *std::min_element(fps.begin(), fps.end());
        state.counters["fps_mean"] =
            fps.empty() ? 0 : std::accumulate(fps.begin(), fps.end(), 0.0) / static_cast<double>(fps.size());
    }
}
BENCHMARK(BM_CpuPerStreamedTab)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ResidentMemoryOverTenThousandFrames(benchmark::State& state) {
    const auto root = data_folder("bench-tab-stream-model");
    for (auto _ : state) {
        StreamBenchApp bench;
        if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
        auto engine = cef::model::ModelEngine::on_shell(*bench.app().handle);
        if (!cef::install_engine(engine)) return state.SkipWithError("the model engine was not installed");
        // The model's own journal would grow with the run; ours must not.
        engine->set_recording(false);
        auto ws = bench.connect();
        std::uint64_t id = 1;
        std::uint64_t frames = 0;
        const auto on_frame = [&](const std::string&) { ++frames; };
        for (int i = 0; i < 6; ++i) {
            const std::string tab = "m" + std::to_string(i);
            if (!bench.shown_tab(tab, "https://example.org/" + tab)) return state.SkipWithError("a tab did not build");
            StreamBenchApp::call(ws, id++, "start_browser_tab_stream", {{"id", tab}}, on_frame);
        }
        double warm_kib = 0;
        double warm_cpu = 0;
        while (frames < 10'000) {
            const std::string message = ws.receive();
            if (!ws.got_binary()) continue;
            if (++frames == 1'000) {
                warm_kib = bc::bench::resident_kib();
                warm_cpu = cpu_seconds();
            }
        }
        state.counters["rss_after_1000_kib"] = warm_kib;
        state.counters["rss_after_10000_kib"] = bc::bench::resident_kib();
        state.counters["rss_growth_kib"] = bc::bench::resident_kib() - warm_kib;
        state.counters["cpu_us_per_frame"] = (cpu_seconds() - warm_cpu) * 1e6 / 9'000.0;
        end_engine(engine);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_ResidentMemoryOverTenThousandFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// The surface id of the tab's only pop-up, once there is one.
std::optional<std::string> only_popup(const std::string& tab, std::chrono::milliseconds wait) {
    for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
        if (bc::plugins::browser::popups::lifecycle::size() == 1 &&
            bc::plugins::browser::popups::lifecycle::has_open_popups(tab)) {
            for (int id = 1; id < 100000; ++id) {
                if (bc::plugins::browser::popups::lifecycle::parent_of(id) == tab)
                    return bc::plugins::browser::popups::surface::surface_id(tab, id);
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The bench's Chromium engine with `tab` shown on `url` and settled, or
// null once the benchmark was skipped with the reason.
std::shared_ptr<cef::chromium::ChromiumEngine> shown_on_chromium(benchmark::State& state, StreamBenchApp& bench,
                                                                 const std::string& tab, const std::string& url) {
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return nullptr;
    }
    auto engine = chromium_engine(*bench.app().handle);
    if (!engine) {
        state.SkipWithError("the Chromium engine did not start");
        return nullptr;
    }
    if (!bench.shown_tab(tab, url)) {
        state.SkipWithError("the tab did not load");
        return nullptr;
    }
    std::this_thread::sleep_for(1s);
    return engine;
}

std::size_t entries_of(const char* folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

// The opener opens a same-site pop-up of the stamping page and stamps it
// too; both are streamed to one reader.
void BM_PopupFramesAgainstItsTab(benchmark::State& state) {
    if (!cef::chromium::testing::chromium_available()) return state.SkipWithError("Chromium is not available");
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    (void)data_folder("bench-popup-stream");
    const std::string url = (*pages)->url("/tall", {{"title", "stamp"}});
    for (auto _ : state) {
        StreamBenchApp bench;
        auto engine = shown_on_chromium(state, bench, "stamp", url);
        if (!engine) return;
        browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, "stamp",
                                              std::string(stamp_script), "");
        // Opened by a click, as a person opens one (the full Chromium blocks
        // a pop-up that no gesture asked for).
        browser::store::execute_script_in_tab(
            *bc::plugins::browser::services::installed()->tabs, "stamp",
            fmt::format(
                "document.addEventListener('click', () => {{ const w = window.open({}, 'pop', 'width={},height={}');"
                "w.addEventListener('load', () => w.eval({})); }}, {{once: true}});",
                Json(url).dump(), stream_width, stream_height, Json(std::string(stamp_script)).dump()),
            "");
        auto ws = bench.connect();
        Ages tab;
        Ages pop;
        std::size_t tab_frames = 0;
        const auto on_frame = [&](const std::string& message) {
            auto read = wire::read_binary_message(message);
            if (!read || read->kind != wire::BinaryKind::TabFrame) return;
            if (read->frame.tab_id == "stamp") ++tab_frames;
            (read->frame.tab_id == "stamp" ? tab : pop).frame(read->bytes);
        };
        StreamBenchApp::call(ws, 1, "start_browser_tab_stream", {{"id", "stamp"}, {"devicePixelRatio", 1}}, on_frame);
        // Clicked as a person would, once the card shows the page: a press and
        // release around the stream's first viewport change make no click.
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             tab_frames < 5 && std::chrono::steady_clock::now() < until;) {
            const std::string message = ws.receive();
            if (ws.got_binary()) on_frame(message);
        }
        for (const char* type : {"pointerDown", "pointerUp"}) {
            StreamBenchApp::call(ws, 3, "send_browser_tab_input",
                                 {{"id", "stamp"}, {"event", {{"type", type}, {"x", 350}, {"y", 200}}}}, on_frame);
        }
        const auto popup = only_popup("stamp", 30s);
        if (!popup) return state.SkipWithError("no pop-up opened");
        std::this_thread::sleep_for(1s);
        const Json started = StreamBenchApp::call(ws, 2, "start_browser_tab_stream",
                                                  {{"id", *popup}, {"devicePixelRatio", 1}}, on_frame);
        if (!started.contains("ok")) return state.SkipWithError(("the pop-up's stream: " + started.dump()).c_str());
        for (const auto settled = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < settled;) {
            const std::string message = ws.receive();
            if (ws.got_binary()) on_frame(message);
        }
        tab = Ages{};
        pop = Ages{};
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             (tab.ms.size() < samples || pop.ms.size() < samples) && std::chrono::steady_clock::now() < until;) {
            const std::string message = ws.receive();
            if (ws.got_binary()) on_frame(message);
        }
        state.counters["tab_p50_ms"] = percentile(tab.ms, 0.5);
        state.counters["tab_p95_ms"] = percentile(tab.ms, 0.95);
        state.counters["popup_p50_ms"] = percentile(pop.ms, 0.5);
        state.counters["popup_p95_ms"] = percentile(pop.ms, 0.95);
        state.counters["tab_samples"] = static_cast<double>(tab.ms.size());
        state.counters["popup_samples"] = static_cast<double>(pop.ms.size());
        state.counters["ratio_p95"] = percentile(pop.ms, 0.95) / std::max(percentile(tab.ms, 0.95), 0.1);
        end_engine(engine);
    }
}
BENCHMARK(BM_PopupFramesAgainstItsTab)->Unit(benchmark::kMillisecond)->Iterations(1);

// 1,000 pop-ups, each opened by the page and closed by it once registered.
void BM_PopupOpenCloseCycles(benchmark::State& state) {
    if (!cef::chromium::testing::chromium_available()) return state.SkipWithError("Chromium is not available");
    auto pages = bc::platform::cef::contract::PageServer::start();
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    (void)data_folder("bench-popup-cycles");
    const std::string url = (*pages)->url("/page", {{"title", "opener"}});
    const std::string popup_url = (*pages)->url("/page", {{"title", "pop"}});
    constexpr int cycles = 1000;
    constexpr int warm = 100;
    for (auto _ : state) {
        StreamBenchApp bench;
        auto engine = shown_on_chromium(state, bench, "opener", url);
        if (!engine) return;
        double rss_warm = 0;
        std::size_t threads_warm = 0, fds_warm = 0;
        int done = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < cycles; ++i) {
            if (i == warm) {
                std::this_thread::sleep_for(1s);
                rss_warm = bc::bench::resident_kib();
                threads_warm = entries_of("/proc/self/task");
                fds_warm = entries_of("/proc/self/fd");
            }
            browser::store::execute_script_in_tab(
                *bc::plugins::browser::services::installed()->tabs, "opener",
                fmt::format("window.bcPop = window.open({}, 'p', 'width=300,height=200');", Json(popup_url).dump()),
                "");
            if (!only_popup("opener", 10s)) break;
            browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, "opener",
                                                  "window.bcPop.close();", "");
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (bc::plugins::browser::popups::lifecycle::size() != 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(2ms);
            }
            if (bc::plugins::browser::popups::lifecycle::size() != 0) break;
            ++done;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::this_thread::sleep_for(1s);
        state.counters["cycles"] = done;
        state.counters["ms_per_cycle"] = seconds * 1000 / std::max(done, 1);
        state.counters["rss_growth_kib"] = bc::bench::resident_kib() - rss_warm;
        state.counters["threads_growth"] =
            static_cast<double>(entries_of("/proc/self/task")) - static_cast<double>(threads_warm);
        state.counters["fds_growth"] = static_cast<double>(entries_of("/proc/self/fd")) - static_cast<double>(fds_warm);
        end_engine(engine);
    }
}
BENCHMARK(BM_PopupOpenCloseCycles)->Unit(benchmark::kMillisecond)->Iterations(1);
