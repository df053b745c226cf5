// Browser extensions on the model engine, its UI thread this one (so every
// step runs inline): a listing from the cache against the first fill of 100
// extensions, the menu reader against a plain parse of the same 1 MiB text,
// the icon step against a raw base64 of the same bytes, and the memory of
// 10,000 observer reports.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/extensions/observer.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "runtime/clock.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace ext = bc::plugins::browser::extensions;

// Built on the first call and kept until exit, so the benchmarks share one engine. Callers that
// drop the result call it for its side effect: the engine is installed and holds ext0 to ext99
// before the manager is asked for anything.
std::shared_ptr<cef::model::ModelEngine>& engine() {
    static auto made = [] {
        auto e = cef::model::ModelEngine::standalone(bc::runtime::real_clock());
        e->standalone_loop()->start_pumped();
        e->set_recording(false);
        (void)cef::install_engine(e);
        for (int i = 0; i < 100; ++i) {
            cef::model::ModelExtension x;
            x.id = "ext" + std::to_string(i);
            x.name = "Extension " + std::to_string(i);
            x.version = "1.0." + std::to_string(i);
            x.description = "An extension of the benchmark";
            x.page_urls = {"chrome-extension://x/popup.html", "chrome-extension://x/options.html"};
            x.page_titles = {"Popup", "Options"};
            x.page_kinds = {1, 2};
            // The bytes are filler, not a real PNG. The size matters: 256 KiB matches the input of
            // BM_RawBase64, so the two timings compare directly. Over 100 extensions it makes 25
            // MiB of icon data.
            x.icon_pngs = {{1.0f, std::vector<std::uint8_t>(256 * 1024, 0x5a)}};
            e->set_extension(x);
        }
        return e;
    }();
    return made;
}

void BM_ListFirstFill(benchmark::State& state) {
    (void)engine();
    for (auto _ : state) {
        // Made inside the loop so that each pass starts with an empty cache; its construction and
        // destruction are therefore part of the time.
        const ext::cache::ExtensionCache unseeded;
        benchmark::DoNotOptimize(ext::manager::list_all(unseeded));
    }
}
BENCHMARK(BM_ListFirstFill);

void BM_ListFromCache(benchmark::State& state) {
    (void)engine();
    // One cache serves the whole run. The listing before the loop fills it untimed, so the loop
    // measures listings from a filled cache.
    const ext::cache::ExtensionCache cache;
    (void)ext::manager::list_all(cache);
    for (auto _ : state) benchmark::DoNotOptimize(ext::manager::list_all(cache));
}
BENCHMARK(BM_ListFromCache);

std::string menu_text() {
    std::string text = "[";
    // Stops at the first item that reaches 1,024,000 bytes, a little under a full MiB. An item
    // takes about 218 bytes, which gives some 4,700 items.
    for (int i = 0; text.size() < 1000 * 1024; ++i) {
        // The comma goes before each item but the first, so the array has no trailing comma and
        // stays valid JSON.
        if (i > 0) text += ",";
        text +=
            R"({"id":"item)" + std::to_string(i) +
            R"(","title":"A menu item","type":"radio","enabled":true,"visible":true,"checked":false,"radioGroup":3,)"
            R"("children":[{"id":"c","title":"Child","type":"normal","enabled":true,"visible":true,"checked":false}]})";
    }
    return text + "]";
}

void BM_MenuReader(benchmark::State& state) {
    // Built before the loop, so the cost of making the text stays out of the timing.
    const std::string text = menu_text();
    for (auto _ : state) benchmark::DoNotOptimize(ext::types::read_menu(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MenuReader);

void BM_PlainParse(benchmark::State& state) {
    const std::string text = menu_text();
    for (auto _ : state) benchmark::DoNotOptimize(bc::Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse);

void BM_IconStep(benchmark::State& state) {
    (void)engine();
    // The id must be one that engine() has set, here ext0 to ext99.
    for (auto _ : state) benchmark::DoNotOptimize(ext::manager::get_action_icon("none", "ext7"));
}
BENCHMARK(BM_IconStep);

void BM_RawBase64(benchmark::State& state) {
    const std::string bytes(256 * 1024, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(bc::util::base64::encode(bytes));
}
BENCHMARK(BM_RawBase64);

// The file counts in pages, so with 4,096-byte pages 2,560 resident pages give 2,560 * 4 = 10,240
// KiB. If it can't be read, both values stay 0 and so does the result.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 10,000 reports after 1,000 of warm-up: the growth of resident memory.
void BM_ObserverReports(benchmark::State& state) {
    (void)engine();
    // The reports keep this seeded cache current; no application hears them.
    const auto cache = std::make_shared<const ext::cache::ExtensionCache>();
    (void)ext::manager::list_all(*cache);
    auto observer = cef::make_ref<ext::observer::ManagerObserver>(cache, bc::platform::shell::WeakAppHandle{});
    auto object = engine()->extension_object("ext3");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) observer->on_extension_enabled(object);
        // Read after the warm-up, so memory taken once on first use doesn't count as growth.
        const long before = resident_kib();
        for (int i = 0; i < 10000; ++i) observer->on_extension_enabled(object);
        state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
    }
}
// One pass is enough, as it already holds all the reports; a further pass would overwrite the
// counter.
BENCHMARK(BM_ObserverReports)->Iterations(1);

}  // namespace
