// Product analytics, each as a ratio in one run:
// - AnalyticsState::capture with consent granted against a peer that stalls
//   every batch, against one that answers (capture never waits: at most 1.1);
// - reading the 42 sample events (one per catalogue entry) from their texts
//   against json::parse of the same texts alone (at most 1.5);
// - a 100-event batch body against dump() of the same events prebuilt as one
//   array (at most 1.2);
// - resident memory over 1,000,000 captures while the consent is undecided
//   (flat after the first 100), and with consent granted against a stalled
//   peer (bounded by the client's buffer of 1,000 events).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analytics/client.hpp"
#include "analytics/consent.hpp"
#include "analytics/events.hpp"
#include "analytics/state.hpp"
#include "net/http/testing/peer.hpp"

namespace {

using namespace bc;
using namespace bc::analytics;

// The number starts after the six characters of "VmRSS:"; atof skips the blanks before it and
// stops at the unit, so "VmRSS:   12345 kB" gives 12345. Without such a line the result is 0.
double bench_analytics_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6);
    }
    return 0;
}

// One sample text per event: every field filled from its type.
std::vector<std::string> bench_analytics_samples() {
    std::vector<std::string> texts;
    // Walking the catalogue keeps the samples in step with it: a new event is sampled without a
    // change here, but a new field type needs its own case below.
    for (const auto& e : events::catalogue().events) {
        Json properties = Json::object();
        for (const auto& f : e.fields) {
            switch (f.type) {
                case events::FieldType::Text:
                    properties[std::string(f.key)] = "4f1c2a9e-0d3b-4c8e-9f6a-1b2c3d4e5f60";
                    break;
                case events::FieldType::Bool: properties[std::string(f.key)] = true; break;
                // The largest 32-bit value, 2^32 - 1. The U64 sample below does not fit in 32
                // bits, so the two types exercise different widths.
                case events::FieldType::U32: properties[std::string(f.key)] = 4294967295u; break;
                case events::FieldType::U64: properties[std::string(f.key)] = 123456789012ull; break;
                case events::FieldType::Enum:
                    // Takes the last value listed, so an Enum field must have an enumeration with
                    // at least one value.
                    properties[std::string(f.key)] = std::string(f.enumeration->values.back().wire);
                    break;
            }
        }
        Json event{{"event", e.wire}};
        // An event without fields carries no "properties" key at all, rather than an empty object.
        if (!e.fields.empty()) event["properties"] = properties;
        // The name sits under "event" inside an outer "event" object, which is why the readers
        // below index the parsed payload once before calling read_event.
        texts.push_back(json::dump(Json{{"event", event}}));
    }
    return texts;
}

// The baseline for BM_AnalyticsParseAndRead. One iteration covers the whole sample set, so times
// compare per set, and the item count turns them into a rate per event.
void BM_AnalyticsParseOnly(benchmark::State& state) {
    const auto texts = bench_analytics_samples();
    for (auto _ : state) {
        for (const auto& t : texts) benchmark::DoNotOptimize(json::parse(t));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_AnalyticsParseOnly);

// Parses again inside the loop, so that the time holds the parse of the baseline plus read_event,
// and the ratio of the two rows shows what reading adds.
void BM_AnalyticsParseAndRead(benchmark::State& state) {
    const auto texts = bench_analytics_samples();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto payload = json::parse(t);
            auto event = events::read_event((*payload)["event"]);
            if (!event) state.SkipWithError(event.error().to_string().c_str());
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_AnalyticsParseAndRead);

// Builds the input that both body benchmarks share, so that they serialise the same values.
std::vector<client::ClientEvent> bench_analytics_batch() {
    std::vector<client::ClientEvent> batch;
    const auto texts = bench_analytics_samples();
    for (int i = 0; i < 100; ++i) {
        // The samples repeat until there are 100 events: with 42 samples, event 42 is sample 0
        // again, so the first 16 appear three times and the other 26 twice.
        auto payload = json::parse(texts[static_cast<std::size_t>(i) % texts.size()]);
        auto split = events::split_event(*events::read_event((*payload)["event"]));
        // Only the properties are moved out; split.name is still read further down.
        Json p = std::move(split.properties);
        // These eight properties are added to every event, so even one without fields has a body
        // of some size.
        p["$process_person_profile"] = false;
        p["analytics_session_id"] = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
        p["analytics_schema_version"] = 1;
        p["analytics_app_version"] = "0.7.62";
        p["analytics_build_channel"] = "release";
        p["analytics_arch"] = "x86_64";
        p["analytics_auth_status"] = "authenticated";
        p["analytics_telegram_status"] = "unknown";
        // The index is padded to twelve digits, so event 7 ends in 000000000007: each uuid differs
        // while all have the same length.
        batch.push_back({std::string(split.name), "67e55044-10b1-426f-9247-bb680e5fe0c8", std::move(p),
                         "2026-12-18T01:02:03.456Z", fmt::format("00000000-0000-4000-8000-{:012}", i)});
    }
    return batch;
}

// The batch is made once; each iteration builds the full body anew from the ClientEvent structs.
void BM_AnalyticsBatchBody(benchmark::State& state) {
    const auto batch = bench_analytics_batch();
    for (auto _ : state) benchmark::DoNotOptimize(client::batch_body("phc_bench", batch));
}
BENCHMARK(BM_AnalyticsBatchBody);

void BM_AnalyticsDumpPrebuilt(benchmark::State& state) {
    const auto batch = bench_analytics_batch();
    Json array = Json::array();
    // All copying into JSON happens here, before the loop, which leaves serialisation as the only
    // measured work.
    for (const auto& e : batch) {
        array.push_back(Json{{"event", e.event},
                             {"distinct_id", e.distinct_id},
                             {"properties", e.properties},
                             {"timestamp", e.timestamp},
                             {"uuid", e.uuid}});
    }
    const Json body{{"api_key", "phc_bench"}, {"batch", array}};
    for (auto _ : state) benchmark::DoNotOptimize(json::dump(body));
}
BENCHMARK(BM_AnalyticsDumpPrebuilt);

// A loopback peer that answers each batch, or holds it unanswered.
std::unique_ptr<net::http::testing::Peer> bench_analytics_peer(bool stall, std::atomic<bool>& release) {
    // The handler keeps a reference to release, so the flag must outlive the peer; the callers
    // declare it first for that reason. A stalled handler looks at the flag every 20 ms and
    // answers once it is set.
    return net::http::testing::Peer::start(
        [stall, &release](const net::http::testing::PeerRequest&, net::http::testing::PeerResponse& response) {
            while (stall && !release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            response.send(200, {{"Content-Type", "application/json"}}, R"({"status":1})");
        });
}

// The host is the loopback peer's origin. If the client cannot be made, the state is built with a
// null client instead.
AnalyticsState bench_analytics_state(const std::string& host) {
    client::ClientOptions options;
    options.api_key = "phc_bench";
    options.host = host;
    options.shutdown_timeout = std::chrono::milliseconds(200);
    auto made = client::Client::make(options);
    return AnalyticsState(made ? std::move(*made) : nullptr, "67e55044-10b1-426f-9247-bb680e5fe0c8",
                          AnalyticsOptions{});
}

// Argument 0 runs against the answering peer and 1 against the stalled one. Building the event is
// inside the loop, so its cost is in both rows.
void BM_AnalyticsCapture(benchmark::State& state) {
    const bool stall = state.range(0) == 1;
    std::atomic<bool> release{false};
    auto peer = bench_analytics_peer(stall, release);
    // Consent is set through a free function and not on the state object, so it outlasts this
    // benchmark unless it is put back at the end.
    consent::set(consent::Consent::Granted);
    {
        const auto analytics = bench_analytics_state(peer->origin());
        for (auto _ : state) {
            analytics.capture(
                events::CanvasAppClosed{.context_id = "4f1c2a9e-0d3b-4c8e-9f6a-1b2c3d4e5f60", .duration_ms = 1234});
        }
        // Set before the shutdown, so that held requests can finish; a stalled handler would
        // otherwise keep looping. Both steps come after the loop and are not timed.
        release = true;
        analytics.shutdown_client();
    }
    consent::set(consent::Consent::Undecided);
    state.SetLabel(stall ? "peer stalled" : "peer answering");
}
// Real time matters here: a capture that blocked would show in wall time but use hardly any CPU
// time.
BENCHMARK(BM_AnalyticsCapture)->Arg(0)->Arg(1)->UseRealTime();

// The peer stalls in both runs; the argument selects only whether consent is granted.
void BM_AnalyticsMemory(benchmark::State& state) {
    const bool granted = state.range(0) == 1;
    std::atomic<bool> release{false};
    auto peer = bench_analytics_peer(true, release);
    consent::set(granted ? consent::Consent::Granted : consent::Consent::Undecided);
    for (auto _ : state) {
        const auto analytics = bench_analytics_state(peer->origin());
        // The baseline follows 1,000 captures, as many as the client's buffer is said to hold, so
        // filling it is mostly not counted as growth.
        for (int i = 0; i < 1000; ++i) analytics.capture(events::FileDownloaded{.context_id = std::to_string(i)});
        const double after_first = bench_analytics_resident_kib();
        for (int i = 0; i < 1000000; ++i) analytics.capture(events::FileDownloaded{.context_id = std::to_string(i)});
        state.counters["rss_growth_kib"] = bench_analytics_resident_kib() - after_first;
        // Read before the release and the shutdown, while the peer is still holding its requests.
        state.counters["pending"] = static_cast<double>(analytics.pending_count());
        release = true;
        analytics.shutdown_client();
    }
    consent::set(consent::Consent::Undecided);
    state.SetLabel(granted ? "granted, peer stalled" : "undecided");
}
// One iteration only: release stays set after the first, so the peer would no longer stall in a
// second.
BENCHMARK(BM_AnalyticsMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
