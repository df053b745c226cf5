// Web notifications of ordinary tabs: 10,000 through the kind's publish
// (bounds, envelope, centre) against 10,000 centre publications of the same
// envelopes built beforehand. Each side starts from an empty journal, in the
// active context, without a toast server (delivery withheld), so both pay
// the same journal evictions and events. Rounds alternate the sides; the
// counters give each side's median and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bindings/events.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/active_context/value/value.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "plugins/notifications/store.hpp"

namespace {

namespace notifications = bc::plugins::notifications;
namespace cef = notifications::kinds::cef;

// Each round builds fresh pages, converts copies of them to envelopes, then times the two publish
// loops one after the other over the same application handle. Both loops write to one journal,
// which is emptied before each of them and again at the end. The event registry and the active
// context are set up once, before the first round, and serve both sides. Building and converting
// stay outside the timed sections, so the ratio compares the publish calls.
constexpr int publications = 10000;
constexpr int rounds = 7;
constexpr const char* context_id = "0f8a2c1e-5b7d-4e21-9c3a-6d2f1b0e9a77";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Ids carry the round and the index, so none repeats within a run; tabs and URLs cycle through 16
// values, giving 625 notifications to each tab.
std::vector<cef::types::CefNotification> page_notifications(int round) {
    std::vector<cef::types::CefNotification> out;
    out.reserve(publications);
    for (int i = 0; i < publications; ++i) {
        out.push_back(cef::types::CefNotification{
            .timestamp = 1700000000000 + i,
            .page_owner = cef::types::InContext{context_id, fmt::format("tab-{}", i % 16)},
            .notification_id = fmt::format("r{}-n{}", round, i),
            .page_origin = "https://mail.example.org",
            .document_url = fmt::format("https://mail.example.org/inbox/{}?view=thread", i % 16),
            .title = "  New mail from Ada Lovelace  ",
            .body = "Re: the analytical engine, the notes on Bernoulli numbers and the next meeting",
        });
    }
    return out;
}

// Takes a copy, so sorting leaves the caller's order alone. The input must not be empty. Seven
// values give index 3, the true middle; an even count would give the upper of the two middle
// values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class F>
double elapsed_ms(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A shell whose event registry knows the notification events, as start-up mounts it.
bc::platform::shell::App notification_app() {
    bc::platform::shell::Builder builder;
    auto built = builder.build({});
    auto registry = bc::bindings::build_event_registry();
    if (!built || !registry) fail("no application with the event registry");
    for (const auto& entry : registry->entries()) {
        // A refused insert ends the process, so no timing is taken with an incomplete registry.
        if (!built->handle().event_registry().insert(entry.type_name, entry.event_name)) fail("event registry insert");
    }
    return std::move(*built);
}

void BM_CefPublishAgainstCenterPublish(benchmark::State& state) {
    bc::plugins::db::active_context::testing::reset();
    std::optional<bc::platform::shell::App> app(notification_app());
    (void)bc::plugins::db::active_context::replace(bc::plugins::db::active_context::Context{context_id});
    const auto& handle = app->handle();

    std::vector<double> kind_ms;
    std::vector<double> center_ms;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto pages = page_notifications(round);
            std::vector<notifications::envelope::NotificationEnvelope> envelopes;
            envelopes.reserve(pages.size());
            // Must come before the timed loops: the first one moves the pages away.
            for (const auto& page : pages) envelopes.push_back(cef::conversions::to_envelope(page));

            notifications::store::testing::reset();
            kind_ms.push_back(elapsed_ms([&] {
                for (auto& page : pages) cef::lifecycle::publish(handle, std::move(page));
            }));
            // 10,000 publications exceed the journal's 2,048 entries, so a full journal is
            // expected here. The check runs after the clock has stopped.
            if (notifications::center::list(handle).size() != notifications::store::max_entries) {
                state.SkipWithError("the kind's publications did not reach the journal");
            }
            // Without this the centre's side would start on a full journal and evict from its
            // first insert.
            notifications::store::testing::reset();
            center_ms.push_back(elapsed_ms([&] {
                for (auto& envelope : envelopes) (void)notifications::center::publish(handle, std::move(envelope));
            }));
        }
    }
    const double kind = median(kind_ms);
    const double center = median(center_ms);
    state.counters["cef_publish_ms"] = kind;
    state.counters["center_publish_ms"] = center;
    // 12 ms against 10 ms gives 1.2, the kind's own work adding a fifth.
    state.counters["ratio"] = kind / center;
    notifications::store::testing::reset();
    app.reset();
}
// One iteration already holds all seven rounds. The benchmark's own time also includes building
// the pages, so the counters carry the result.
BENCHMARK(BM_CefPublishAgainstCenterPublish)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
