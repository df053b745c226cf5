// Page services of the tab client on Debian's Chromium, each against the
// same work by bare DevTools calls on a raw pipe to a process of its own:
// - source (row 1): read_tab_source of a loaded 1 MB page (the engine's
//   serialisation of the document reached through an isolated world, back
//   through the one-shot visitor) against DOM.getDocument +
//   DOM.getOuterHTML (target ratio 1.5);
// - agent read (row 2): AgentReadSession::read_canvas_app of an app without
//   a live tab (a temporary tab made, its load awaited, read, closed and
//   released) against createTarget, attach, Page.enable, loadEventFired,
//   getDocument, getOuterHTML, closeTarget and targetDestroyed (target 1.5).
//   Both rows time the two sides in turns on the same page after the same
//   warm-up and compare their medians.
// - cycles (rows 3 and 4): 1,000 cycles, on the model engine and on
//   Chromium, of a tab whose page has an icon (after five icons that fail,
//   new each cycle) and a file input, its chooser answered through our
//   portal on a private bus, one read of its source, 10 reads through
//   temporary agent-read tabs of one session, and the tab closed: our
//   resident memory after a 100-cycle warm-up and at the end (within 2 MiB),
//   Chromium's tree (within 5%), the descriptors back, and nothing left: no
//   load waiter, session or visitor, the failed icons at most 4,096; and the
//   same cycles by raw DevTools on a bare process, measured alike (bare_
//   counters), for what Chromium's tree grows by itself under that traffic.
// Other page services add their rows in blocks of their own below.
//
// Run: scripts/build, then build/bench/bench_page_services (no CTest test).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bench/cycles/browser_cycles.hpp"
#include "bindings/events.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_bare_chromium.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/os/file_dialog/testing/test_portal.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/favicons/favicon.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/page_services/page_content.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/page_services/string_visitor.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/base64.hpp"

namespace bc {
namespace {

namespace cef = platform::cef;
namespace shell = platform::shell;
namespace browser = plugins::browser;
namespace cycles = bench::browser_cycles;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto page_services_wait = 30s;

// The application (bench::ShellBenchApp, a "main" window) with its events
// registered and its handle the process's, a page server and a data folder
// of this run's own; each benchmark installs the engine it runs on.
class PageServicesRig {
public:
    PageServicesRig() : m_app(std::vector<std::string>{"main"}) {
        if (!m_app.error.empty()) {
            error = m_app.error;
            return;
        }
        m_root = std::filesystem::temp_directory_path() / fmt::format("bench-page-services-{}", ::getpid());
        std::filesystem::create_directories(m_root);
        ::setenv("APP_DATA_DIR", m_root.string().c_str(), 1);
        // Favicons go under the local data folder: this run's own too.
        ::setenv("XDG_DATA_HOME", (m_root / "local").string().c_str(), 1);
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
        m_app.handle->listen("favicon-event", [this](const shell::EventDelivery& delivery) {
            count_for(delivery.payload["data"].value("id", ""), m_icons);
        });
        m_app.handle->listen("browser-file-dialog-event", [this](const shell::EventDelivery& delivery) {
            if (!delivery.payload.value("open", true)) count_for(delivery.payload.value("tabId", ""), m_dialogs_closed);
        });
    }
    ~PageServicesRig() {
        m_engine.reset();
        if (pages_server) pages_server->stop();
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }

    // Chromium, installed in place of another engine; false (why in error) without it.
    bool chromium() {
        if (m_engine && !m_engine->model()) return true;
        m_engine.reset();
        if (auto engine =
                cycles::BenchEngine::chromium(*m_app.handle, browser::initialization::cef_root_cache_path())) {
            m_engine.emplace(std::move(*engine));
        } else {
            error = "Chromium is not available";
        }
        return m_engine.has_value();
    }
    // The model engine, installed in place of another engine.
    cef::model::ModelEngine* model() {
        if (m_engine && m_engine->model()) return m_engine->model();
        m_engine.reset();
        if (auto engine = cycles::BenchEngine::model(*m_app.handle)) m_engine.emplace(std::move(*engine));
        return m_engine ? m_engine->model() : nullptr;
    }
    cycles::BenchEngine& engine() { return *m_engine; }

    // A tab of context "bench" (its file choosers open in the context's folder).
    bool create_tab(const std::string& id, const std::string& url) {
        const Json args{{"id", id},
                        {"url", url},
                        {"profileId", "bench"},
                        {"contextId", "bench"},
                        {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                        {"scrollPos", {{"x", 0}, {"y", 0}}}};
        // The tab belongs to this application, also in a record installed since.
        browser::services::installed()->application->set(*m_app.handle);
        if (m_app.call("create_browser_tab", args) != Json(true)) {
            last_error = "create_browser_tab was refused";
            return false;
        }
        return true;
    }
    bool call(std::string command, Json args) { return m_app.call(std::move(command), std::move(args)).has_value(); }

    // A tab on `url` whose page reads in full; false (why in last_error) when it never did.
    bool open_tab(const std::string& id, const std::string& url, std::size_t at_least) {
        if (!create_tab(id, url)) return false;
        const auto deadline = Clock::now() + page_services_wait;
        while (Clock::now() < deadline) {
            auto read = browser::page_content::read_tab_source(*browser::services::installed()->tabs, id);
            if (read && read->html.size() >= at_least) return true;
            last_error = read ? fmt::format("{} characters", read->html.size()) : read.error().message;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static bool wait_registry_empty() {
        const auto deadline = Clock::now() + page_services_wait;
        while (!bc::plugins::browser::services::installed()->tabs->ids().empty()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::filesystem::path bare_folder(std::string_view name) const { return m_root / name; }

    // The icon and closed-dialog notices of tab `id` are counted from now.
    void watch(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_watched = id;
        m_icons = m_dialogs_closed = 0;
    }
    bool wait_icon() { return wait_count(m_icons); }
    bool wait_dialog_closed() { return wait_count(m_dialogs_closed); }

    std::string error;
    std::string last_error;
    std::unique_ptr<cef::contract::PageServer> pages_server;

private:
    void count_for(const std::string& id, int& counter) {
        std::lock_guard lock(m_mutex);
        if (id != m_watched) return;
        ++counter;
        m_cv.notify_all();
    }
    bool wait_count(const int& counter) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, page_services_wait, [&] { return counter > 0; });
    }

    bench::ShellBenchApp m_app;
    std::filesystem::path m_root;
    std::optional<cycles::BenchEngine> m_engine;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_watched;
    int m_icons = 0;
    int m_dialogs_closed = 0;
};

// Both sides of a row, timed in turns (which goes first alternating) on the
// same page after the same warm-up, so that a change of the machine's load
// falls on both; each side's median is reported, since under load a few
// runs take many times the usual.
class PageServicesTurns {
public:
    // Each side's `warm_up` untimed calls, in turns; false when one failed.
    template <class Ours, class Bare>
    static bool warm(int warm_up, Ours ours, Bare bare) {
        for (int i = 0; i < warm_up; ++i) {
            if (!ours() || !bare()) return false;
        }
        return true;
    }
    // One timed call of each side; false (which side in `failed`) when one failed.
    template <class Ours, class Bare>
    bool turn(Ours ours, Bare bare) {
        const bool ours_first = m_ours.size() % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool mine = (k == 0) == ours_first;
            const auto t0 = Clock::now();
            if (!(mine ? ours() : bare())) {
                failed = mine ? "ours" : "bare";
                return false;
            }
            (mine ? m_ours : m_bare).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return true;
    }
    // The row's counters: each side's median, their ratio and its target.
    void report(benchmark::State& state) const {
        const double ours = median(m_ours);
        const double bare = median(m_bare);
        state.counters["read_us"] = ours;
        state.counters["bare_us"] = bare;
        state.counters["ratio"] = bare > 0 ? ours / bare : 0;
        state.counters["target"] = 1.5;
    }
    std::string failed;

private:
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    }
    std::vector<double> m_ours, m_bare;
};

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
    if (!rig.error.empty() || !rig.chromium()) return state.SkipWithError(rig.error.c_str());
    const std::size_t bytes = 1024 * 1024;
    const std::string url = rig.pages_server->url("/page", {{"title", "big"}, {"bytes", std::to_string(bytes)}});
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(rig.bare_folder("bare-source"), error);
    if (!bare) return state.SkipWithError(error.c_str());
    auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
    if (!target || !bare->call("Page.enable", Json::object(), target->session) ||
        !bare->call("Page.navigate", Json{{"url", url}}, target->session) ||
        !bare->wait_event("Page.loadEventFired", target->session)) {
        return state.SkipWithError("the bare page did not load");
    }
    if (!rig.open_tab("src", url, bytes - 4096)) {
        return state.SkipWithError(("the page never read in full: " + rig.last_error).c_str());
    }
    std::size_t source_bytes = 0;
    const auto ours = [&] {
        auto read = browser::page_content::read_tab_source(*browser::services::installed()->tabs, "src");
        if (!read) {
            rig.last_error = read.error().message;
            return false;
        }
        benchmark::DoNotOptimize(read->html.data());
        source_bytes = read->html.size();
        return true;
    };
    const auto theirs = [&] { return bare_outer_html(*bare, target->session).has_value(); };
    PageServicesTurns turns;
    if (!PageServicesTurns::warm(3, ours, theirs)) return state.SkipWithError("a warm-up read failed");
    for (auto _ : state) {
        if (!turns.turn(ours, theirs)) return state.SkipWithError(("a read failed: " + turns.failed).c_str());
    }
    (void)browser::store::close_tab(*bc::plugins::browser::services::installed()->tabs, "src");
    if (!PageServicesRig::wait_registry_empty()) return state.SkipWithError("the tab was never released");
    turns.report(state);
    // Over 1 Mi characters (the slice) the world's own reading would take a
    // second evaluation.
    state.counters["source_bytes_past_slice"] = static_cast<double>(source_bytes) - 1048576.0;
}
BENCHMARK(BM_ReadTabSourceOfA1MBPageAgainstGetOuterHtml)->Unit(benchmark::kMillisecond)->Iterations(50);

// agent-read tabs
void BM_ReadCanvasAppThroughATemporaryTabAgainstARawPipe(benchmark::State& state) {
    auto& rig = page_services_rig();
    if (!rig.error.empty() || !rig.chromium()) return state.SkipWithError(rig.error.c_str());
    const std::string url = rig.pages_server->url("/page", {{"title", "app"}});
    const browser::tab::TabOwner owner{"bench", std::nullopt};
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(rig.bare_folder("bare-agent-read"), error);
    if (!bare) return state.SkipWithError(error.c_str());
    if (!bare->call("Target.setDiscoverTargets", Json{{"discover", true}})) {
        return state.SkipWithError("the bare process refused target discovery");
    }
    const auto ours = [&] {
        auto session = std::make_shared<browser::agent_read::AgentReadSession>();
        auto read = session->read_canvas_app("suspended-app", url, owner);
        if (!read) rig.last_error = read.error().message;
        return read && PageServicesRig::wait_registry_empty();
    };
    const auto theirs = [&] {
        auto target = cef::chromium::testing::bare_target(*bare, "about:blank");
        if (!target || !bare->call("Page.enable", Json::object(), target->session)) return false;
        if (!bare->call("Page.navigate", Json{{"url", url}}, target->session)) return false;
        if (!bare->wait_event("Page.loadEventFired", target->session)) return false;
        return bare_outer_html(*bare, target->session) && cef::chromium::testing::bare_close_target(*bare, *target);
    };
    PageServicesTurns turns;
    // The profile's process starts in the first of them, before the timed runs.
    if (!PageServicesTurns::warm(2, ours, theirs)) {
        return state.SkipWithError(("a warm-up read failed: " + rig.last_error).c_str());
    }
    for (auto _ : state) {
        if (!turns.turn(ours, theirs)) return state.SkipWithError(("a read failed: " + turns.failed).c_str());
    }
    turns.report(state);
}
BENCHMARK(BM_ReadCanvasAppThroughATemporaryTabAgainstARawPipe)->Unit(benchmark::kMillisecond)->Iterations(20);

// cycles
// What one cycle of a row uses.
struct PageServicesCycle {
    PageServicesRig& rig;
    // Null on Chromium.
    cef::model::ModelEngine* model = nullptr;
    // The page of cycle `n` (its failing icons new each cycle), and an app
    // that no tab shows.
    std::function<std::string(int n)> page;
    std::string app;
    // Chromium: the page server the cycle's pages come from.
    cef::contract::PageServer* pages = nullptr;
};

// The user presses and releases the mouse at (10, 10), over the file input.
void page_services_click(const std::string& id) {
    auto browser = bc::plugins::browser::services::installed()->tabs->tab_browser(id);
    if (!browser) return;
    (void)browser::ui_thread::run_on_cef_ui([browser] {
        static int next_id = 3000000;
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            const Json message = {{"id", next_id++},
                                  {"method", "Input.dispatchMouseEvent"},
                                  {"params",
                                   {{"type", type}, {"x", 10}, {"y", 10}, {"button", "left"}, {"clickCount", 1}}}};
            if (auto host = browser->host()) (void)host->send_dev_tools_message(message.dump());
        }
    });
}

// One cycle; false (why in the rig's last_error) when a step failed.
bool page_services_cycle(PageServicesCycle& c, const std::string& id, int n) {
    auto& rig = c.rig;
    const auto failed = [&](std::string why) {
        rig.last_error = fmt::format("{}: {}", id, why);
        std::fprintf(stderr, "page services cycle %s\n", rig.last_error.c_str());
        return false;
    };
    rig.watch(id);
    if (!rig.create_tab(id, c.page(n))) return false;
    if (!rig.wait_icon()) return failed("no favicon-event");
    if (!rig.call("open_browser_tab", Json{{"id", id}})) return failed("open_browser_tab failed");
    // The page's file input asks for a chooser; our portal answers with a file.
    if (c.model) {
        auto browser = bc::plugins::browser::services::installed()->tabs->tab_browser(id);
        if (!browser) return failed("no browser");
        (void)browser::ui_thread::run_on_cef_ui([model = c.model, browser_id = browser->identifier()] {
            (void)model->open_file_dialog(browser_id, cef::model::FileDialogAsk{});
        });
    } else {
        page_services_click(id);
    }
    if (!rig.wait_dialog_closed()) return failed("the chooser's closed notice never came");
    if (c.pages) {
        if (!c.pages->wait_for_hit("filechooser", page_services_wait)) return failed("the page never got the file");
        c.pages->clear_hits();
    }
    auto read = browser::page_content::read_tab_source(*browser::services::installed()->tabs, id);
    if (!read || read->html.empty()) return failed(read ? "an empty source" : read.error().message);
    {
        auto session = std::make_shared<browser::agent_read::AgentReadSession>();
        const browser::tab::TabOwner owner{"bench", std::nullopt};
        for (int i = 0; i < 10; ++i) {
            auto app = session->read_canvas_app("suspended-app", c.app, owner);
            if (!app || app->html.empty()) return failed(app ? "an empty agent read" : app.error().message);
        }
    }
    if (!rig.call("close_browser_tab", Json{{"id", id}})) return failed("close_browser_tab failed");
    if (!PageServicesRig::wait_registry_empty()) return failed("tabs were left in the registry");
    return true;
}

// A file for the portal to answer with, and the portal on a private bus.
std::unique_ptr<platform::os::file_dialog::testing::TestPortal> page_services_portal(PageServicesRig& rig,
                                                                                     std::string& error) {
    if (!platform::os::file_dialog::testing::TestPortal::available()) {
        error = "dbus-daemon is not installed";
        return nullptr;
    }
    const auto chosen = rig.bare_folder("chosen.csv");
    std::ofstream(chosen) << "a,b\n";
    auto portal =
        platform::os::file_dialog::testing::TestPortal::start(std::vector<std::string>(1200, chosen.string()));
    if (!portal) {
        error = portal.error().to_string();
        return nullptr;
    }
    return std::move(*portal);
}

// What the cycles must leave behind them, beside the tab core's records.
void page_services_leftovers(benchmark::State& state) {
    state.counters["waiters_left"] = static_cast<double>(browser::agent_read::load_wait::waiter_count());
    state.counters["sessions_left"] = static_cast<double>(browser::agent_read::session::live_sessions());
    state.counters["visitors_left"] = static_cast<double>(browser::string_visitor::live_visitors());
    state.counters["failed_urls"] = static_cast<double>(browser::services::installed()->favicons->failed_count());
    state.counters["failed_urls_limit"] = static_cast<double>(browser::favicon::kFailedUrlCapacity);
}

void BM_ThousandPageServiceCycles(benchmark::State& state) {
    auto& rig = page_services_rig();
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    auto* model = rig.model();
    if (!model) return state.SkipWithError("the model engine could not be installed");
    std::string error;
    auto portal = page_services_portal(rig, error);
    if (!portal) return state.SkipWithError(error.c_str());
    platform::os::file_dialog::testing::SessionBusScope bus(portal->bus_address());
    // The cycles' tabs get favicons of their own: the failed set starts empty.
    browser::services::install(browser::services::make_services());
    const std::string icon = "https://cycle.test/icon.png";
    cef::model::ImagePlan image;
    image.frames.push_back(platform::image::Bitmap{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)});
    model->script_image(icon, image);
    model->set_recording(false);
    PageServicesCycle cycle{rig, model, {}, "https://app.test/", nullptr};
    cycle.page = [&](int n) {
        // The same page each cycle, announcing five icons no one has before its own.
        cef::model::LoadPlan plan;
        for (int k = 0; k < 5; ++k)
            plan.favicon_urls.push_back(fmt::format("https://cycle.test/missing-{}-{}.ico", n, k));
        plan.favicon_urls.push_back(icon);
        model->script_load("https://cycle.test/", plan);
        return std::string("https://cycle.test/");
    };
    int n = 0;
    cycles::measure(
        state, rig.engine(), [&](const std::string& id) { return page_services_cycle(cycle, id, n++); }, "model",
        page_services_leftovers);
    if (!rig.last_error.empty()) state.SetLabel(rig.last_error);
}
BENCHMARK(BM_ThousandPageServiceCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThousandPageServiceCyclesOnChromium(benchmark::State& state) {
    auto& rig = page_services_rig();
    if (!rig.error.empty() || !rig.chromium()) return state.SkipWithError(rig.error.c_str());
    // Chromium's idle connections to it end after a second, so that the
    // descriptors counted settle.
    cef::contract::PageServerLimits limits;
    limits.idle_timeout = 1s;
    auto pages = cef::contract::PageServer::start(std::move(limits));
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    std::string error;
    auto portal = page_services_portal(rig, error);
    if (!portal) return state.SkipWithError(error.c_str());
    platform::os::file_dialog::testing::SessionBusScope bus(portal->bus_address());
    // The cycles' tabs get favicons of their own: the failed set starts empty.
    browser::services::install(browser::services::make_services());
    const std::string icon = (*pages)->url("/favicon/png", {{"size", "16"}});
    PageServicesCycle cycle{rig, nullptr, {}, (*pages)->url("/page", {{"title", "app"}}), pages->get()};
    // The same page each cycle (Chromium keeps its own history of the pages
    // it showed); its five failing icons are new at each load.
    const std::string page = (*pages)->url("/filechooser/input", {{"icons", icon}, {"fresh_icons", "5"}});
    cycle.page = [&](int) { return page; };
    int n = 0;
    cycles::measure(
        state, rig.engine(), [&](const std::string& id) { return page_services_cycle(cycle, id, n++); }, "chromium",
        page_services_leftovers);
    if (!rig.last_error.empty()) state.SetLabel(rig.last_error);
    (*pages)->stop();
}
BENCHMARK(BM_ThousandPageServiceCyclesOnChromium)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same cycle on a bare process of its own by raw DevTools, as the
// engine drives it: every page target attached paused with Page, Network
// and Runtime enabled; the page's icons loaded in turn through a hidden
// page of the profile (Network.loadNetworkResource) and the first image
// decoded there; its file chooser intercepted, clicked and answered; its
// source read in an isolated world; 10 temporary targets loaded and read;
// the tab closed, and the memory pressure signal the engine sends when a
// profile's last browser closes. What Chromium's tree does with this traffic
// and no engine of ours.
class BarePageServices {
public:
    BarePageServices(cef::chromium::testing::BareChromium& bare, cef::contract::PageServer& pages, std::string page,
                     std::string app, std::string chosen)
        : m_bare(bare), m_pages(pages), m_page(std::move(page)), m_app(std::move(app)), m_chosen(std::move(chosen)) {}

    bool start() {
        if (!m_bare.call("Target.setDiscoverTargets", Json{{"discover", true}}) ||
            !m_bare.call("Target.setAutoAttach",
                         Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}})) {
            return false;
        }
        auto icons = m_bare.call("Target.createTarget", Json{{"url", "about:blank"}, {"background", true}});
        if (!icons) return false;
        m_icon_target = icons->value("targetId", "");
        m_icon_session = attached(m_icon_target);
        return !m_icon_session.empty() &&
               m_bare.call("Runtime.runIfWaitingForDebugger", Json::object(), m_icon_session);
    }

    bool cycle() {
        std::string target;
        const std::string session = open(m_page, target);
        if (session.empty() || !icons(session) || !choose_file(session)) return false;
        auto world =
            m_bare.call("Page.createIsolatedWorld", Json{{"frameId", target}, {"worldName", "bc-read"}}, session);
        if (!world || !read(session, world->value("executionContextId", 0))) return false;
        for (int i = 0; i < 10; ++i) {
            std::string temporary;
            const std::string read_session = open(m_app, temporary);
            if (read_session.empty() || !read(read_session, 0) || !close(temporary)) return false;
        }
        return close(target) &&
               m_bare.call("Memory.simulatePressureNotification", Json{{"level", "critical"}}).has_value();
    }

    // Asks the tree to give back what it can: the hidden page's garbage,
    // then the browser's critical memory pressure.
    void purge() {
        (void)m_bare.call("HeapProfiler.collectGarbage", Json::object(), m_icon_session);
        (void)m_bare.call("Memory.simulatePressureNotification", Json{{"level", "critical"}});
    }

private:
    // The session of page target `target` once it attached paused.
    std::string attached(const std::string& target) {
        for (;;) {
            auto message = m_bare.wait_any({"Target.attachedToTarget"});
            if (!message) return "";
            const auto params = message->value("params", Json::object());
            if (params.value("targetInfo", Json::object()).value("targetId", "") == target) {
                return params.value("sessionId", "");
            }
        }
    }
    // A new target on `url`, loaded; its session ("" when a step failed).
    std::string open(const std::string& url, std::string& target) {
        auto created = m_bare.call("Target.createTarget",
                                   Json{{"url", "about:blank"}, {"newWindow", true}, {"width", 800}, {"height", 600}});
        if (!created) return "";
        target = created->value("targetId", "");
        const std::string session = attached(target);
        if (session.empty() || !m_bare.call("Page.enable", Json::object(), session) ||
            !m_bare.call("Network.enable", Json::object(), session) ||
            !m_bare.call("Runtime.enable", Json::object(), session) ||
            !m_bare.call("Page.setInterceptFileChooserDialog", Json{{"enabled", true}}, session) ||
            !m_bare.call("Runtime.runIfWaitingForDebugger", Json::object(), session) ||
            !m_bare.call("Page.navigate", Json{{"url", url}}, session) ||
            !m_bare.wait_event("Page.loadEventFired", session)) {
            return "";
        }
        return session;
    }
    bool close(const std::string& target) {
        if (!m_bare.call("Target.closeTarget", Json{{"targetId", target}})) return false;
        for (;;) {
            auto destroyed = m_bare.wait_event("Target.targetDestroyed");
            if (!destroyed) return false;
            if (destroyed->value("targetId", "") == target) return true;
        }
    }
    // The page's icons tried in order until one decodes.
    bool icons(const std::string& session) {
        auto listed = m_bare.call(
            "Runtime.evaluate",
            Json{{"expression", "[...document.querySelectorAll('link[rel~=\"icon\" i][href]')].map(l => l.href)"},
                 {"returnByValue", true}},
            session);
        if (!listed) return false;
        for (const auto& url : (*listed)["result"].value("value", Json::array())) {
            auto loaded = m_bare.call("Network.loadNetworkResource",
                                      Json{{"frameId", m_icon_target},
                                           {"url", url},
                                           {"options", {{"disableCache", false}, {"includeCredentials", false}}}},
                                      m_icon_session);
            if (!loaded) return false;
            const auto resource = loaded->value("resource", Json::object());
            const std::string stream = resource.value("stream", "");
            std::string bytes;
            for (bool eof = stream.empty() || !resource.value("success", false); !eof;) {
                auto chunk = m_bare.call("IO.read", Json{{"handle", stream}, {"size", 256 * 1024}}, m_icon_session);
                if (!chunk) return false;
                const std::string data = chunk->value("data", "");
                if (!chunk->value("base64Encoded", false)) {
                    bytes += data;
                } else if (auto decoded = util::base64::decode(data, util::base64::Alphabet::Standard,
                                                               util::base64::Padding::Required)) {
                    bytes += *decoded;
                }
                eof = chunk->value("eof", true);
            }
            if (!stream.empty()) (void)m_bare.call("IO.close", Json{{"handle", stream}}, m_icon_session);
            if (bytes.empty()) continue;
            const std::string decode = fmt::format(
                "(async b => {{ const bin = atob(b); const a = new Uint8Array(bin.length);"
                " for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);"
                " const bmp = await createImageBitmap(new Blob([a]));"
                " const g = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d', {{willReadFrequently: true}});"
                " g.drawImage(bmp, 0, 0); return g.getImageData(0, 0, bmp.width, bmp.height).data.length; }})({})",
                json::dump(Json(util::base64::encode(bytes))));
            return m_bare
                .call("Runtime.evaluate", Json{{"expression", decode}, {"awaitPromise", true}, {"returnByValue", true}},
                      m_icon_session)
                .has_value();
        }
        return false;
    }
    // A click on the page's file input, its chooser answered with one file.
    bool choose_file(const std::string& session) {
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            if (!m_bare.call("Input.dispatchMouseEvent",
                             Json{{"type", type}, {"x", 10}, {"y", 10}, {"button", "left"}, {"clickCount", 1}},
                             session)) {
                return false;
            }
        }
        auto opened = m_bare.wait_event("Page.fileChooserOpened", session);
        if (!opened ||
            !m_bare.call("DOM.setFileInputFiles",
                         Json{{"files", Json::array({m_chosen})}, {"backendNodeId", opened->value("backendNodeId", 0)}},
                         session)) {
            return false;
        }
        const bool got = m_pages.wait_for_hit("filechooser", page_services_wait).has_value();
        m_pages.clear_hits();
        return got;
    }
    // The document's source, in context `context` (0: the page's own).
    bool read(const std::string& session, int context) {
        Json params{{"expression", "'<!DOCTYPE html>' + document.documentElement.outerHTML"}, {"returnByValue", true}};
        if (context != 0) params["contextId"] = context;
        auto html = m_bare.call("Runtime.evaluate", std::move(params), session);
        return html && !(*html)["result"].value("value", "").empty();
    }

    cef::chromium::testing::BareChromium& m_bare;
    cef::contract::PageServer& m_pages;
    std::string m_page, m_app, m_chosen;
    std::string m_icon_target, m_icon_session;
};

// 1,000 of those cycles on a bare process, its tree measured as the
// engine's (bare_ counters): how much of the tree's growth is Chromium's own.
void BM_ThousandPageServiceCyclesOnABareProcess(benchmark::State& state) {
    auto& rig = page_services_rig();
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    if (!cef::chromium::testing::chromium_available()) return state.SkipWithError("Chromium is not available");
    cef::contract::PageServerLimits limits;
    limits.idle_timeout = 1s;
    auto pages = cef::contract::PageServer::start(std::move(limits));
    if (!pages) return state.SkipWithError(pages.error().to_string().c_str());
    const auto chosen = rig.bare_folder("bare-chosen.csv");
    std::ofstream(chosen) << "a,b\n";
    std::string error;
    auto bare = cef::chromium::testing::BareChromium::start(rig.bare_folder("bare-cycles"), error);
    if (!bare) return state.SkipWithError(error.c_str());
    const std::string icon = (*pages)->url("/favicon/png", {{"size", "16"}});
    BarePageServices services(*bare, **pages,
                              (*pages)->url("/filechooser/input", {{"icons", icon}, {"fresh_icons", "5"}}),
                              (*pages)->url("/page", {{"title", "app"}}), chosen.string());
    if (!services.start() || !services.cycle()) return state.SkipWithError("the first bare cycle failed");
    cycles::TreeMemory tree(bare->pid());
    (void)cycles::run_cycles(
        state, [&](const std::string&) { return services.cycle(); }, "bare", [&](int) { tree.sample(); },
        [&](int done) {
            tree.trace(done);
            if (!cycles::tree_purge()) return;
            services.purge();
            tree.trace(done, " purged");
        });
    tree.report(state, "bare_");
    bare.reset();
    (*pages)->stop();
}
BENCHMARK(BM_ThousandPageServiceCyclesOnABareProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace bc
