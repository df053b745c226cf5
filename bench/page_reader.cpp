// The canvas page reader on the model engine with the real clock: ten apps
// that each need a temporary tab whose load takes 200 ms, read with 1, 3 and
// 10 permits. Targets: 3 permits against 1 at most 0.45; 10 about 0.1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/tools/page_extraction/child.hpp"
#include "plugins/agent/tools/read_canvas_page_content/reader.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace browser = bc::plugins::browser;
namespace reader = bc::plugins::agent::tools::read_canvas_page_content::reader;
using bc::plugins::agent::tools::read_canvas_page_content::CanvasApp;

// `i` becomes one character, `u'0' + i`, so it must stay within 0 to 9: 7 gives "7", but 10 would
// give ":".
std::u16string article_page(int i) {
    std::u16string page = u"<html><head><title>Page</title></head><body><article>";
    for (int p = 0; p < 5; ++p) {
        page += u"<p>Page " + std::u16string(1, static_cast<char16_t>(u'0' + i)) +
                u" goes on at length, with commas, clauses, and enough words to read like an article that people "
                u"want to read from start to end, since it says what happened and why.</p>";
    }
    return page + u"</article></body></html>";
}

void BM_ReadTenAppsWith200MsLoads(benchmark::State& state) {
    const auto permits = static_cast<std::size_t>(state.range(0));
    // The function runs again in the same process for each `Arg`, so it starts from new services
    // and a cleared app handle.
    browser::services::install(browser::services::make_services());
    bc::platform::shell::testing::clear_global_app_handle();
    std::optional<bc::platform::shell::testing::RunningApp> app;
    browser::testing::TabEventRecorder events;
    auto options = browser::testing::tab_app_options();
    options.clock = bc::runtime::real_clock();
    options.capture_log = false;
    auto engine = browser::testing::start_model_tab_core(app, std::move(options), events, {});
    bc::plugins::agent::tools::page_extraction::testing::set_child_program(BC_PAGE_EXTRACT_TEST_CHILD);
    reader::testing::set_concurrency(permits);
    // The process id keeps parallel runs apart; the removal below clears what an earlier process
    // with the same id left.
    const auto folder = std::filesystem::temp_directory_path() / ("bc-bench-reader-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    auto artifacts = bc::plugins::agent::artifacts::ArtifactSession::in_folder(folder);
    std::vector<CanvasApp> apps;
    for (int i = 0; i < 10; ++i) {
        const std::string url = "https://page" + std::to_string(i) + ".test/";
        cef::model::LoadPlan plan;
        // With 1 permit the ten loads queue for at least 2,000 ms; with 3 they take four rounds
        // (3+3+3+1), 800 ms or a ratio of 0.4; with 10, one round of 200 ms, or 0.1.
        plan.finish_after = std::chrono::milliseconds(200);
        engine->script_load(url, plan);
        engine->script_source(url, {cef::model::SourcePlan::Answer::deliver, article_page(i)});
        apps.push_back({"app-" + std::to_string(i), "c1", "p1", std::nullopt, url, {}, {}});
    }
    std::size_t attached = 0;
    for (auto _ : state) {
        auto session = std::make_shared<browser::agent_read::AgentReadSession>();
        // The task borrows `apps` and `artifacts` by reference, so an iteration has to wait for
        // its result before it goes on.
        auto [tx, rx] = bc::runtime::oneshot<std::vector<reader::PageRead>>();
        (void)bc::runtime::Runtime::global().spawn([&, session, tx = std::move(tx)]() mutable {
            (void)std::move(tx).send(reader::read_apps(apps, session, artifacts));
        });
        // `rx.wait()` blocks, so it gets a thread of its own and leaves this one free to call
        // `settle`. A deferred launch would never report ready and the loop below would not end.
        auto done = std::async(std::launch::async, [rx = std::move(rx)]() mutable { return rx.wait(); });
        // The main loop turns while the reads run.
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) app->settle();
        auto reads = done.get();
        // Counted afresh each iteration, so the check after the loop sees the last one only; a
        // missing result leaves 0 and fails it.
        attached = 0;
        if (reads) {
            for (const auto& read : *reads) attached += read.outcome.has_value() ? 1 : 0;
        }
        // Still inside the timed loop, so settling the tabs' work counts towards the measured
        // time.
        browser::testing::settle_tab_work(*app);
    }
    // `SkipWithError` does not return, so the cleanup below runs after a failure too.
    if (attached != apps.size()) state.SkipWithError("not every page was attached");
    state.counters["attached"] = static_cast<double>(attached);
    reader::testing::set_concurrency(std::nullopt);
    bc::plugins::agent::tools::page_extraction::testing::set_child_program({});
    browser::testing::finish_model_tab_core(app, *engine);
    // The session is let go before its folder is deleted.
    artifacts.reset();
    std::filesystem::remove_all(folder);
}
// Real time is reported because the reads run on other threads, whose waiting this thread's CPU
// time would not show.
BENCHMARK(BM_ReadTenAppsWith200MsLoads)
    ->Arg(1)
    ->Arg(3)
    ->Arg(10)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
