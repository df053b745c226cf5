// The notification journal's costs: a publication into a full journal (each
// insert evicts the oldest) against one into an empty journal; a raise of the
// oldest entry (a "replace" publication, moved to the newest end) against an
// insert; and listing a full journal of 2,048. Envelopes are built before the
// timing; both sides of a pair copy the same envelope into the store.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "plugins/notifications/store.hpp"

namespace {

namespace envelope = bc::plugins::notifications::envelope;
namespace store = bc::plugins::notifications::store;

envelope::NotificationEnvelope bench_envelope(std::string id, envelope::Dedup dedup = envelope::Dedup::Once) {
    envelope::NotificationEnvelope out;
    out.id = std::move(id);
    out.kind = envelope::NotificationKind::Messenger;
    out.audience = envelope::Audience::context("0f8a2c1e-5b7d-4e21-9c3a-6d2f1b0e9a77");
    out.received_at = 1700000000000;
    out.content.source = {"https://web.telegram.org", "Telegram"};
    out.content.title = "Alice";
    out.content.body = "See you at the station at half past seven, the usual platform";
    out.dedup = dedup;
    return out;
}

void fill(store::NotificationStore& journal, int count) {
    for (int i = 0; i < count; ++i) journal.take(bench_envelope("msg:" + std::to_string(i)));
}

// New ids into a journal that starts empty; refilled from empty every 1,024.
void BM_JournalPublishIntoEmpty(benchmark::State& state) {
    std::vector<envelope::NotificationEnvelope> envelopes;
    for (int i = 0; i < 1024; ++i) envelopes.push_back(bench_envelope("new:" + std::to_string(i)));
    store::NotificationStore journal;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == envelopes.size()) {
            state.PauseTiming();
            journal.clear();
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(journal.take(envelopes[next++]));
    }
}
BENCHMARK(BM_JournalPublishIntoEmpty);

// New ids into a journal of 2,048: every insert evicts the oldest.
void BM_JournalPublishIntoFull(benchmark::State& state) {
    std::vector<envelope::NotificationEnvelope> envelopes;
    for (int i = 0; i < 4096; ++i) envelopes.push_back(bench_envelope("new:" + std::to_string(i)));
    store::NotificationStore journal;
    fill(journal, static_cast<int>(store::max_entries));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == envelopes.size()) {
            state.PauseTiming();
            journal.clear();
            fill(journal, static_cast<int>(store::max_entries));
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(journal.take(envelopes[next++]));
    }
}
BENCHMARK(BM_JournalPublishIntoFull);

// A "replace" of the oldest entry of a full journal, which moves it to the
// newest end; the next oldest is raised next.
void BM_JournalRaiseOldest(benchmark::State& state) {
    std::vector<envelope::NotificationEnvelope> envelopes;
    for (int i = 0; i < static_cast<int>(store::max_entries); ++i) {
        envelopes.push_back(bench_envelope("msg:" + std::to_string(i), envelope::Dedup::Replace));
    }
    store::NotificationStore journal;
    fill(journal, static_cast<int>(store::max_entries));
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(journal.take(envelopes[next]));
        next = (next + 1) % envelopes.size();
    }
}
BENCHMARK(BM_JournalRaiseOldest);

void BM_JournalListFull(benchmark::State& state) {
    store::NotificationStore journal;
    fill(journal, static_cast<int>(store::max_entries));
    for (auto _ : state) {
        auto listed = journal.list();
        benchmark::DoNotOptimize(listed.data());
    }
    state.counters["entries"] = static_cast<double>(journal.list().size());
}
BENCHMARK(BM_JournalListFull)->Unit(benchmark::kMicrosecond);

}  // namespace
