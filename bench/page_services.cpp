// Page services of the tab client on Debian's Chromium, each against the
// same work by bare DevTools calls on a raw pipe to a process of its own:
// - source (row 1): read_tab_source of a loaded 1 MB page (an isolated world,
//   its serialisation and its slices, back through the one-shot visitor)
//   against DOM.getDocument + DOM.getOuterHTML (target ratio 1.5);
// - agent read (row 2): AgentReadSession::read_canvas_app of an app without
//   a live tab (a temporary tab made, its load awaited, read, closed and
//   released) against createTarget, attach, Page.enable, loadEventFired,
//   getDocument, getOuterHTML, closeTarget and targetDestroyed (target 1.5).
// Other page services add their rows in blocks of their own below.
//
// Run: scripts/build, then build/bench/bench_page_services (no CTest test).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bindings/events.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/agent_read.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/page_content.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/store.hpp"

namespace bc {
namespace {

namespace cef = platform::cef;
namespace shell = platform::shell;
namespace browser = plugins::browser;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto page_services_wait = 30s;

double page_services_mean_us(Clock::duration total, std::int64_t runs) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(std::max<std::int64_t>(runs, 1));
}

// The application (bench::ShellBenchApp, a "main" window) with its events
// registered and its handle the process's, the Chromium engine, a page server
// and a data folder of this run's own.
class PageServicesRig {
public:
    PageServicesRig() : m_app(std::vector<std::string>{"main"}) {
        if (!m_app.error.empty() || !cef::chromium::testing::chromium_available()) {
            error = m_app.error.empty() ? "Chromium is not available" : m_app.error;
            return;
        }
        m_root = std::filesystem::temp_directory_path() / fmt::format("bench-page-services-{}", ::getpid());
        std::filesystem::create_directories(m_root);
        ::setenv("APP_DATA_DIR", m_root.string().c_str(), 1);
        auto pages = cef::contract::PageServer::start();
        if (!pages) {
            error = pages.error().to_string();
            return;
        }
        pages_server = std::move(*pages);
        if (auto events = bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)m_app.handle->event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        (void)shell::set_global_app_handle(*m_app.handle);
        cef::chromium::ChromiumEngineSettings settings;
        settings.root_cache_path = browser::initialization::cef_root_cache_path();
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        m_engine = cef::chromium::ChromiumEngine::on_shell(*m_app.handle, std::move(settings));
        if (!cef::install_engine(m_engine)) error = "the engine could not be installed";
    }
    ~PageServicesRig() {
        if (m_engine) {
            browser::request_context::drop_all_for_exit();
            m_engine->shutdown();
            (void)cef::uninstall_engine();
        }
        if (pages_server) pages_server->stop();
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }

    // A tab on `url` whose page reads in full; false (why in last_error) when it never did.
    bool open_tab(const std::string& id, const std::string& url, std::size_t at_least) {
        const Json args{{"id", id},
                        {"url", url},
                        {"profileId", "bench"},
                        {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                        {"scrollPos", {{"x", 0}, {"y", 0}}}};
        if (m_app.call("create_browser_tab", args) != Json(true)) {
            last_error = "create_browser_tab was refused";
            return false;
        }
        const auto deadline = Clock::now() + page_services_wait;
        while (Clock::now() < deadline) {
            auto read = browser::page_content::read_tab_source(id);
            if (read && read->html.size() >= at_least) return true;
            last_error = read ? fmt::format("{} characters", read->html.size()) : read.error().message;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static bool wait_registry_empty() {
        const auto deadline = Clock::now() + page_services_wait;
        while (!browser::store::testing::ids().empty()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::filesystem::path bare_folder(std::string_view name) const { return m_root / name; }

    std::string error;
    std::string last_error;
    std::unique_ptr<cef::contract::PageServer> pages_server;

private:
    bench::ShellBenchApp m_app;
    std::filesystem::path m_root;
    std::shared_ptr<cef::chromium::ChromiumEngine> m_engine;
};

// Times `runs` calls of `step`; nothing when one failed.
template <class Step>
std::optional<Clock::duration> page_services_time(std::int64_t runs, Step step) {
    Clock::duration total{};
    for (std::int64_t i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        if (!step()) return std::nullopt;
        total += Clock::now() - t0;
    }
    return total;
}

// The counters of one row: ours, the bare side's, their ratio and its target.
void page_services_counters(benchmark::State& state, Clock::duration ours, Clock::duration bare, std::int64_t runs) {
    state.counters["read_us"] = page_services_mean_us(ours, runs);
    state.counters["bare_us"] = page_services_mean_us(bare, runs);
    state.counters["ratio"] = page_services_mean_us(ours, runs) / page_services_mean_us(bare, runs);
    state.counters["target"] = 1.5;
}

// One rig for the whole run: the application handle is the process's.
PageServicesRig& page_services_rig() {
    static PageServicesRig rig;
    return rig;
}

// The bare reading of a loaded target's document.
std::optional<std::size_t> bare_outer_html(cef::chromium::testing::BareChromium& bare, const std::string& session) {
    auto document = bare.call("DOM.getDocument", Json{{"depth", 0}}, session);
    if (!document) return std::nullopt;
    const auto node = (*document)["root"].value("nodeId", 0);
    auto html = bare.call("DOM.getOuterHTML", Json{{"nodeId", node}}, session);
    if (!html) return std::nullopt;
    return html->value("outerHTML", "").size();
}

// page source
void BM_ReadTabSourceOfA1MBPageAgainstGetOuterHtml(benchmark::State& state) {
    auto& rig = page_services_rig();
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const std::size_t bytes = 1024 * 1024;
    const std::string url = rig.pages_server->url("/page", {{"title", "big"}, {"bytes", std::to_string(bytes)}});
    if (!rig.open_tab("src", url, bytes - 4096)) {
        return state.SkipWithError(("the page never read in full: " + rig.last_error).c_str());
    }
    Clock::duration total{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto read = browser::page_content::read_tab_source("src");
        total += Clock::now() - t0;
        if (!read) return state.SkipWithError(read.error().message.c_str());
        benchmark::DoNotOptimize(read->html.data());
        ++runs;
    }
    (void)browser::store::close_tab("src");
    if (!PageServicesRig::wait_registry_empty()) return state.SkipWithError("the tab was never released");

    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(rig.bare_folder("bare-source"), error);
    if (!bare) return state.SkipWithError(error.c_str());
    auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
    if (!target || !bare->call("Page.enable", Json::object(), target->session) ||
        !bare->call("Page.navigate", Json{{"url", url}}, target->session) ||
        !bare->wait_event("Page.loadEventFired", target->session)) {
        return state.SkipWithError("the bare page did not load");
    }
    const auto bare_total = page_services_time(runs, [&] { return bare_outer_html(*bare, target->session).has_value(); });
    if (!bare_total) return state.SkipWithError("the bare read failed");
    page_services_counters(state, total, *bare_total, runs);
}
BENCHMARK(BM_ReadTabSourceOfA1MBPageAgainstGetOuterHtml)->Unit(benchmark::kMillisecond)->Iterations(50);

// agent-read tabs
void BM_ReadCanvasAppThroughATemporaryTabAgainstARawPipe(benchmark::State& state) {
    auto& rig = page_services_rig();
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const std::string url = rig.pages_server->url("/page", {{"title", "app"}});
    const browser::tab::TabOwner owner{"bench", std::nullopt};
    const auto read_once = [&] {
        auto session = std::make_shared<browser::agent_read::AgentReadSession>();
        auto read = session->read_canvas_app("suspended-app", url, owner);
        if (!read) rig.last_error = read.error().message;
        return read && PageServicesRig::wait_registry_empty();
    };
    // The profile's process starts once, before the timed runs.
    if (!read_once()) return state.SkipWithError(("the warm-up read failed: " + rig.last_error).c_str());
    Clock::duration total{};
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!read_once()) return state.SkipWithError("a read failed");
        total += Clock::now() - t0;
        ++runs;
    }

    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(rig.bare_folder("bare-agent-read"), error);
    if (!bare) return state.SkipWithError(error.c_str());
    if (!bare->call("Target.setDiscoverTargets", Json{{"discover", true}})) {
        return state.SkipWithError("the bare process refused target discovery");
    }
    const auto bare_read = [&] {
        auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
        if (!target || !bare->call("Page.enable", Json::object(), target->session)) return false;
        if (!bare->call("Page.navigate", Json{{"url", url}}, target->session)) return false;
        if (!bare->wait_event("Page.loadEventFired", target->session)) return false;
        return bare_outer_html(*bare, target->session) && cef::chromium::testing::bare_close_target(*bare, *target);
    };
    if (!bare_read()) return state.SkipWithError("the bare warm-up read failed");
    const auto bare_total = page_services_time(runs, bare_read);
    if (!bare_total) return state.SkipWithError("a bare read failed");
    page_services_counters(state, total, *bare_total, runs);
}
BENCHMARK(BM_ReadCanvasAppThroughATemporaryTabAgainstARawPipe)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace bc
