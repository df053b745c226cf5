// Web notifications of a page on Debian's Chromium (the headless shell),
// through the running application up to a listener of the front end's
// "notification-published-event".
//
// - latency: from `new Notification()` in a context's tab (the page's fine
//   clock, aligned to the wall clock) to the event, against the same page
//   handing the same texts over a plain DevTools binding of the bench's own
//   that publishes them through the notification centre directly (targets:
//   median at most 50 ms, and at most 1.5x that road). The application's
//   tabs have no DevTools pass-through session, so the bench's binding lives
//   on the tab's own page session (the engine's bind_in_page); both roads are
//   timed from the page's clock. The two take turns, 20 of each a round, 10 rounds.
// - memory: 10,000 notifications raised by the page (in bursts of 100, the
//   per-tab rate lifted for the run): our resident memory, threads and open
//   descriptors after a 3,000 warm-up (the journal keeps 2,048) and at the end (targets: within 2 MiB,
//   0 and 0).

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/shell_bench_app.hpp"
#include "bench/resident.hpp"
#include "bindings/events.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/browser/web_notifications/notifications.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/log_capture.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace browser = bc::plugins::browser;
using bc::Json;
using Clock = std::chrono::steady_clock;

// The active context, the benched tab and the owner of directly published notifications all carry
// this one id, so both roads publish for the same context.
constexpr const char* k_context = "a0000000-0000-4000-8000-0000000000b1";

// Milliseconds since the Unix epoch with the fraction kept, the same scale as the page's
// performance.timeOrigin + performance.now(), so the two can be subtracted directly.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Names starting with a dot are skipped, which leaves out "." and "..". For /proc/self/fd the
// descriptor that opendir holds is counted too, but it is there in both readings and cancels out
// in their difference. A folder that can't be opened counts as 0.
std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// The events' arrival: how many, and each title's page time against the wall clock.
class Ear {
public:
    // The listener captures `this`, so the object has to stay where it is until the destructor
    // unlistens.
    explicit Ear(const bc::platform::shell::AppHandle& app) : m_app(app) {
        m_id = m_app.listen("notification-published-event", [this](const bc::platform::shell::EventDelivery& d) {
            // Read before the lock is taken, so that waiting for the mutex does not count as
            // latency.
            const double now = wall_ms();
            const auto& title = d.payload["envelope"]["content"].value("title", "");
            std::lock_guard lock(m_mutex);
            ++m_count;
            // Only titles stamped by the page give a latency: "t:1000.5" heard at 1004.0 adds 3.5
            // ms. Others, such as "warm-up" or "burst 7", raise the count and nothing else.
            if (title.starts_with("t:")) m_latencies.push_back(now - std::stod(title.substr(2)));
            m_changed.notify_all();
        });
    }
    ~Ear() { m_app.unlisten(m_id); }
    std::uint64_t count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // `n` is a total since construction, not a number of further events: callers read count()
    // first, raise k notifications, then wait for that value plus k. An event that lands before
    // the wait starts is therefore not missed. False means the limit passed first.
    bool wait_for(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= n; });
    }
    // Hands over the latencies gathered since the last call and leaves the list empty, so each
    // batch belongs to the road that was just run. The count is left alone, as waits depend on it
    // only growing.
    std::vector<double> take_latencies() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_latencies, {});
    }

private:
    bc::platform::shell::AppHandle m_app;
    bc::platform::shell::ListenerId m_id{};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_count = 0;
    std::vector<double> m_latencies;
};

// The direct road: the page hands the same texts to a plain binding of the
// bench's own on the tab's page session, whose calls are published through
// the centre straight away, as the observer would publish them.
constexpr std::string_view k_bench_binding = "__benchNotify";
// Reference counted because the binding's callback keeps a reference of its own and may outlive
// the scope that made the object.
class DirectRoad final : public cef::RefCounted {
public:
    DirectRoad(bc::platform::shell::AppHandle app, std::string tab) : m_app(std::move(app)), m_tab(std::move(tab)) {}
    void publish(const std::string& payload) {
        const auto text = bc::json::parse(payload);
        // A payload that does not parse is dropped without an event, so the benchmark sees it as a
        // wait that times out.
        if (!text) return;
        bc::plugins::notifications::kinds::cef::types::CefNotification n;
        // Ids run d1, d2 and so on, so no two notifications of one road share an id. The counter
        // is a plain integer and expects one call at a time.
        n.notification_id = fmt::format("d{}", ++m_next);
        n.page_origin = text->value("origin", "");
        n.document_url = text->value("url", "");
        n.title = text->value("title", "");
        n.body = text->value("body", "");
        // The time of publishing, in whole milliseconds. The measured latency does not use it;
        // that comes from the stamp in the title.
        n.timestamp = static_cast<std::int64_t>(wall_ms());
        n.page_owner = bc::plugins::notifications::kinds::cef::types::InContext{k_context, m_tab};
        (void)bc::plugins::notifications::center::publish(
            m_app, bc::plugins::notifications::kinds::cef::conversions::to_envelope(n));
    }

private:
    bc::platform::shell::AppHandle m_app;
    std::string m_tab;
    std::uint64_t m_next = 0;
};

// Owns the whole running application for one benchmark: shell, page server, engine, observer,
// listener and one tab that may raise notifications. A Road returned by start() has already
// delivered a warm-up notification, so the measurements begin on a path known to work.
class Road {
public:
    static std::unique_ptr<Road> start(double rate, std::string& error) {
        // Kept in memory, shown when the page never raises one.
        (void)bc::log::testing::process_capture();
        if (!cef::chromium::testing::chromium_available()) {
            error = "Chromium is not installed";
            return nullptr;
        }
        // Held by the owning pointer from here on, so each early return below runs ~Road on a
        // partly built object; that is why the destructor tests the engine and the page server
        // before using them.
        std::unique_ptr<Road> out(new Road());
        if (!out->m_shell.error.empty()) {
            error = out->m_shell.error;
            return nullptr;
        }
        out->m_root = std::filesystem::temp_directory_path() / fmt::format("bench-page-notifications-{}", ::getpid());
        std::filesystem::create_directories(out->m_root);
        ::setenv("APP_DATA_DIR", (out->m_root / "data").string().c_str(), 1);
        auto pages = cef::contract::PageServer::start();
        if (!pages) {
            error = pages.error().to_string();
            return nullptr;
        }
        out->m_pages = std::move(*pages);
        cef::chromium::ChromiumEngineSettings settings;
        settings.root_cache_path = browser::initialization::cef_root_cache_path();
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        settings.page_notifications_per_second = rate;
        out->m_engine = cef::chromium::ChromiumEngine::on_shell(*out->m_shell.handle, std::move(settings));
        if (!cef::install_engine(out->m_engine)) {
            // With the pointer empty, ~Road skips the UI thread work and the shutdown, which are
            // meant for an installed engine.
            out->m_engine.reset();
            error = "the engine could not be installed";
            return nullptr;
        }
        if (auto events = bc::bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)out->m_shell.handle->event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        (void)bc::platform::shell::set_global_app_handle(*out->m_shell.handle);
        browser::services::installed()->application->set(*out->m_shell.handle);
        (void)bc::plugins::db::active_context::replace(bc::plugins::db::active_context::Context{k_context});
        // The observer is set up on the engine's UI thread. Waiting here keeps the local promise
        // alive until the task has set it, and makes sure the observer is in place before the tab
        // exists.
        std::promise<void> observed;
        out->m_web = std::make_unique<browser::notifications::WebNotifications>(out->m_shell.handle->downgrade(),
                                                                                browser::services::installed()->tabs);
        (void)browser::ui_thread::run_on_cef_ui([&observed, web = out->m_web.get()] {
            web->init_observer();
            observed.set_value();
        });
        observed.get_future().wait();
        // Listening starts before the tab is created, so no notification of the page can come too
        // early to be counted.
        out->m_ear = std::make_unique<Ear>(*out->m_shell.handle);
        const std::string page = out->m_pages->url("/page", {{"title", "notifying"}});
        // Static, so a second Road in the same process gets a new tab id: bench-notifying-1, then
        // bench-notifying-2.
        static int next_tab = 0;
        out->m_tab = fmt::format("bench-notifying-{}", ++next_tab);
        const Json create{{"id", out->m_tab},
                          {"url", page},
                          {"profileId", "bench"},
                          {"contextId", k_context},
                          {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                          {"scrollPos", {{"x", 0}, {"y", 0}}}};
        if (out->m_shell.call("create_browser_tab", create) != Json(true)) {
            error = "no tab";
            return nullptr;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        // The grant is tried only once the permissions list answers with an array; a failed call
        // turns into a null value and leads to another turn. The loop ends when setting the
        // permission answers true, or with an error at the first failed turn after 30 seconds.
        while (!out->m_shell.call("list_site_permissions", Json{{"id", out->m_tab}}).value_or(Json()).is_array() ||
               out->m_shell.call("set_site_permission",
                                 Json{{"id", out->m_tab}, {"key", "notifications"}, {"value", "allow"}}) !=
                   Json(true)) {
            if (Clock::now() >= deadline) {
                error = "the site's permission could not be set";
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The page hears of the grant a moment later.
        for (int i = 0; i < 60; ++i) {
            // Each try raises a new notification and gives it one second, so the page gets about a
            // minute in all. The count is read before the script runs, so a quick arrival still
            // satisfies the wait.
            const auto before = out->m_ear->count();
            out->run_in_page("new Notification('warm-up');");
            if (out->m_ear->wait_for(before + 1, std::chrono::seconds(1))) return out;
        }
        for (const auto& r : bc::log::testing::process_capture()->records()) {
            if (r.level <= bc::log::Level::Debug) std::fprintf(stderr, "%s\n", r.message.substr(0, 300).c_str());
        }
        error = "the page never raised a notification";
        return nullptr;
    }
    // The order matters: the listener goes first, then the tab is closed while the engine still
    // runs, then the observer and the engine, and the page server only after the engine that loads
    // from it. The folder is removed last, once nothing above should still be using it.
    ~Road() {
        m_ear.reset();
        if (bc::plugins::browser::services::installed()->tabs->tab_exists(m_tab)) {
            (void)m_shell.call("close_browser_tab", Json{{"id", m_tab}});
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            // Closing is only requested by the call, so the tab is polled until it is gone. After
            // 30 seconds the teardown goes on regardless.
            while (bc::plugins::browser::services::installed()->tabs->tab_exists(m_tab) && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (m_engine) {
            std::promise<void> done;
            (void)browser::ui_thread::run_on_cef_ui([&done, this] {
                // Destroyed on the UI thread, where init_observer ran.
                m_web.reset();
                done.set_value();
            });
            done.get_future().wait();
            browser::services::installed()->request_contexts->drop_all_for_exit();
            m_engine->shutdown();
            (void)cef::uninstall_engine();
        }
        if (m_pages) m_pages->stop();
        bc::platform::shell::testing::clear_global_app_handle();
        // A failed removal is ignored, as a destructor must not throw.
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    // Gives no result back; callers learn that the script worked from the events the Ear counts.
    void run_in_page(std::string_view script) {
        browser::store::execute_script_in_tab(*bc::plugins::browser::services::installed()->tabs, m_tab, script,
                                              "bench://page");
    }
    const std::string& tab() const { return m_tab; }
    cef::Engine& engine() { return *m_engine; }
    cef::chromium::ChromiumEngine& chromium() { return *m_engine; }
    Ear& ear() { return *m_ear; }
    bc::bench::ShellBenchApp& shell() { return m_shell; }

private:
    Road() : m_shell({"main"}) {}
    // Declared first and so destroyed last: the members below are released while the shell still
    // exists.
    bc::bench::ShellBenchApp m_shell;
    std::filesystem::path m_root;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::shared_ptr<cef::chromium::ChromiumEngine> m_engine;
    std::unique_ptr<Ear> m_ear;
    std::unique_ptr<browser::notifications::WebNotifications> m_web;
    std::string m_tab;
};

// Runs `fn` on the engine's UI thread and waits for it.
template <class F>
void on_cef_ui(F&& fn) {
    // The task refers to `fn` and to this promise by reference, which holds because the function
    // does not return before the task has finished.
    std::promise<void> done;
    (void)browser::ui_thread::run_on_cef_ui([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Sorts its own copy. An even count gives the upper of the two middle values: 4, 1, 3, 2 gives 3,
// and 200 samples give the 101st smallest. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The page's wall time, finer than Date.now().
constexpr std::string_view k_now = "(performance.timeOrigin + performance.now())";

void BM_PageNotificationToTheCentresEvent(benchmark::State& state) {
    bc::log::set_max_level(bc::log::Level::Info);
    std::string error;
    auto road = Road::start(1000, error);
    if (!road) return state.SkipWithError(error.c_str());
    // At the application's own level (the capture keeps every line).
    bc::log::set_max_level(bc::log::Level::Info);
    auto b = bc::plugins::browser::services::installed()->tabs->tab_browser(road->tab());
    if (!b) return state.SkipWithError("the tab has no browser");
    auto direct = cef::make_ref<DirectRoad>(*road->shell().handle, road->tab());
    // Written on the UI thread and read here only after on_cef_ui has waited, so the two accesses
    // never overlap.
    bool bound = false;
    on_cef_ui([&] {
        bound = road->chromium().bind_in_page(b, std::string(k_bench_binding),
                                              [direct](std::string payload) { direct->publish(payload); });
    });
    if (!bound) return state.SkipWithError("the tab's page session took no binding");
    // The doubled braces are fmt's escape for single ones. The clock expression is pasted in as
    // code, so the page evaluates it at each run, just before the notification is constructed.
    const std::string ours = fmt::format("new Notification('t:' + {}, {{body: 'a body of some length'}});", k_now);
    // The stamp is taken before JSON.stringify runs, so serialising counts towards this road's
    // latency. Origin and address are sent along because DirectRoad fills the notification from
    // them.
    const std::string theirs = fmt::format(
        "{}(JSON.stringify({{title: 't:' + {}, body: 'a body of some length', origin: location.origin,"
        " url: location.href}}));",
        k_bench_binding, k_now);
    std::vector<double> ours_ms, direct_ms;
    for (auto _ : state) {
        for (int round = 0; round < 10; ++round) {
            for (int side = 0; side < 2; ++side) {
                // Swaps which road goes first: round 0 runs ours then direct, round 1 direct then
                // ours. A slow drift of the machine then falls on both alike.
                const bool is_ours = (round + side) % 2 == 0;
                for (int i = 0; i < 20; ++i) {
                    // One notification is in flight at a time: the next is raised only after the
                    // previous one's event has arrived, so the samples measure delay and not
                    // queueing.
                    const auto before = road->ear().count();
                    road->run_in_page(is_ours ? ours : theirs);
                    if (!road->ear().wait_for(before + 1, std::chrono::seconds(10))) {
                        return state.SkipWithError(is_ours ? "a page notification never came"
                                                           : "a direct notification never came");
                    }
                    // A pause, so that no two share a turn of the loop.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // All 20 events of this side have been waited for, so the batch holds no sample of
                // the other road.
                auto got = road->ear().take_latencies();
                (is_ours ? ours_ms : direct_ms).insert((is_ours ? ours_ms : direct_ms).end(), got.begin(), got.end());
            }
        }
    }
    const double m_ours = median(ours_ms), m_direct = median(direct_ms);
    state.counters["ours_median_ms"] = m_ours;
    state.counters["direct_median_ms"] = m_direct;
    state.counters["ratio"] = m_direct > 0 ? m_ours / m_direct : 0;
    // 10 rounds of 20 make 200 for a full run, and the direct road has as many.
    state.counters["samples"] = static_cast<double>(ours_ms.size());
}
// One iteration, since the rounds are inside the body. Real time is used because the work happens
// on other threads and processes while this one waits.
BENCHMARK(BM_PageNotificationToTheCentresEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenThousandPageNotificationsMemory(benchmark::State& state) {
    bc::log::set_max_level(bc::log::Level::Info);
    std::string error;
    auto road = Road::start(1e6, error);
    if (!road) return state.SkipWithError(error.c_str());
    bc::log::set_max_level(bc::log::Level::Info);
    // Raises `n` notifications from a single script and returns once all have arrived, so bursts
    // do not pile up on each other. False after the default limit of 60 seconds.
    const auto burst = [&](int n) {
        const auto before = road->ear().count();
        road->run_in_page(
            fmt::format("for (let i = 0; i < {}; i++) new Notification('burst ' + i, {{body: 'b'}});", n));
        return road->ear().wait_for(before + static_cast<std::uint64_t>(n));
    };
    long rss_warm = 0, rss_end = 0;
    std::size_t threads_warm = 0, threads_end = 0, fds_warm = 0, fds_end = 0;
    for (auto _ : state) {
        // 30 bursts of 100 make the 3,000 of the warm-up; the 70 further down bring the total to
        // 10,000.
        for (int i = 0; i < 30; ++i) {
            if (!burst(100)) return state.SkipWithError("a burst never arrived");
        }
        // Half a second for work that trails the last event to settle. The same pause comes before
        // the second reading, so both are taken on equal terms.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss_warm = bc::bench::resident_kib();
        // Linux lists one entry per thread of the process here.
        threads_warm = count_entries("/proc/self/task");
        fds_warm = count_entries("/proc/self/fd");
        for (int i = 0; i < 70; ++i) {
            if (!burst(100)) return state.SkipWithError("a burst never arrived");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss_end = bc::bench::resident_kib();
        threads_end = count_entries("/proc/self/task");
        fds_end = count_entries("/proc/self/fd");
    }
    state.counters["rss_growth_kib"] = static_cast<double>(rss_end - rss_warm);
    // Converted before subtracting: the counts are unsigned, and a fall from 40 to 38 has to show
    // as -2, not wrap to a huge number.
    state.counters["thread_change"] = static_cast<double>(threads_end) - static_cast<double>(threads_warm);
    state.counters["fd_change"] = static_cast<double>(fds_end) - static_cast<double>(fds_warm);
    // Includes the warm-up notification from start(), so it comes out slightly above 10,000.
    state.counters["notifications"] = static_cast<double>(road->ear().count());
}
BENCHMARK(BM_TenThousandPageNotificationsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
