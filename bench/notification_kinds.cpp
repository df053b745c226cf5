// The notification kinds against what they are built on.
//
// Messenger: 1,000 "updateNotification" events for 100 added chats through
// enqueue, the worker, the chat's lookup on the real server (through the
// database state's own query function) and the centre's publish, until the
// last published event reaches the front end; against the same 1,000 lookups
// through readonly_query in a loop (target: at most 1.3). And the memory of
// 10,000 messenger notifications over 100 chats with edits and deletions mixed
// in: the registry's entries (at most 100 x (128 + 64)), the journal's (at
// most 2,048) and the resident growth from the 2,048th to the 10,000th
// (target: at most 4 MiB).
//
// And a flood: 100,000 events for a chat in no context, far faster than the
// worker's one query each, so the queue fills to its bound and the rest is
// dropped: the longest enqueue of all (target: under 1 ms) and the mean.
//
// Web notifications: 10,000 of ordinary tabs through the kind's publish
// (bounds, envelope, centre) against 10,000 centre publications of the same
// envelopes built beforehand (target: at most 1.5). Each side starts from an
// empty journal, in the active context, without a toast server (delivery
// withheld), so both pay the same journal evictions and events.
//
// The pairs run in alternating batches, so drift of the machine hits both
// alike.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/registry.hpp"
#include "plugins/notifications/kinds/messenger/target.hpp"
#include "plugins/notifications/services.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using bc::Json;
namespace messenger = bc::plugins::notifications::kinds::messenger;
namespace store = bc::plugins::notifications::store;
namespace cef = bc::plugins::notifications::kinds::cef;
namespace envelope = bc::plugins::notifications::envelope;

constexpr int kinds_chats = 100;
constexpr const char* kinds_auth = "777";

struct BenchKindsApp : bc::bench::BenchApp {
    std::string context_id;
    std::atomic<std::uint64_t> published{0};

    BenchKindsApp()
        : BenchApp("notification-kinds",
                   [this](const bc::platform::shell::AppHandle& a) { count_frontend_events(a); }) {
        if (!ready()) return;
        context_id = new_context();
        if (context_id.starts_with("!")) {
            error = context_id;
            return;
        }
        std::string seed = "BEGIN;";
        for (int i = 0; i < kinds_chats; ++i) {
            seed += fmt::format(
                "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES "
                "(gen_random_uuid(), 'Telegram', '{0}', 'chat-{1}', '{{\"title\":\"Chat {1}\",\"chatType\":\"group\"}}');"
                "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) "
                "SELECT gen_random_uuid(), '{2}', id, messenger, auth_id, chat_id, 'Chat {1}' FROM messenger_chat "
                "WHERE auth_id = '{0}' AND chat_id = 'chat-{1}';",
                kinds_auth, i, context_id);
        }
        seed += fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1; COMMIT;", context_id);
        if (auto failed = raw_batch(seed); !failed.empty()) {
            error = failed;
            return;
        }
        (void)bc::plugins::db::active_context::replace(bc::plugins::db::active_context::Context{context_id});
        handle().listen("notification-published-event",
                        [this](const bc::platform::shell::EventDelivery&) { published.fetch_add(1); });
    }

    static messenger::types::MessengerNotificationInput message(const std::string& key, int chat, std::int64_t id,
                                                                const std::string& text) {
        return {key,        fmt::format("chat-{}", chat),
                kinds_auth, messenger::types::MessengerNotificationKind::Message,
                id,         Json{{"displayBody", Json{{"text", text}}}, {"sender", "Ann"}, {"isAction", false}}};
    }

    // The journal of this application.
    store::NotificationStore& journal() const { return bc::plugins::notifications::services_of(handle()).journal; }

    // Until `count` publications arrived since `before` (60 s at most).
    std::string wait_published(std::uint64_t before, std::uint64_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (published.load() < before + count) {
            if (std::chrono::steady_clock::now() > deadline) return "the publications did not arrive";
            std::this_thread::yield();
        }
        return {};
    }
};

void BM_MessengerEnqueueToPublishedOverResolve(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchKindsApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    constexpr int events = 1000;
    int round = 0;
    const auto prepare = [&app] {
        // A fresh journal: the publications are new each round, never evictions.
        app.journal().clear();
        return std::string();
    };
    const auto through = [&] {
        ++round;
        const std::uint64_t before = app.published.load();
        for (int i = 0; i < events; ++i) {
            messenger::lifecycle::enqueue(
                app.handle(), messenger::lifecycle::Notification{BenchKindsApp::message(
                                  fmt::format("msg:{}:chat-{}:{}:{}", kinds_auth, i % kinds_chats, round, i),
                                  i % kinds_chats, i, "Lunch?")});
        }
        return app.wait_published(before, events);
    };
    const auto direct = [&] {
        for (int i = 0; i < events; ++i) {
            auto rows = app.state().readonly_query(std::string(messenger::target::resolve_sql),
                                                   {Json("Telegram"), Json(kinds_auth),
                                                    Json(fmt::format("chat-{}", i % kinds_chats))});
            if (!rows) return rows.error().to_string();
            if (rows->size() != 1) return std::string("no target");
        }
        return std::string();
    };
    for (const auto& failed : {prepare(), through(), direct()}) {
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    const auto times = bc::bench::alternate_over_raw(state, 1, prepare, through, direct);
    if (times.rounds == 0) return;
    const double worker_ms = bc::bench::mean_us(times.through, times.rounds) / 1000.0;
    const double resolve_ms = bc::bench::mean_us(times.direct, times.rounds) / 1000.0;
    state.counters["worker_ms"] = worker_ms;
    state.counters["readonly_loop_ms"] = resolve_ms;
    state.counters["ratio"] = worker_ms / resolve_ms;
    state.counters["events_per_s"] = 1000.0 * events / worker_ms;
    // The worker ends before the application it holds handles of.
    messenger::lifecycle::testing::reset(app.handle());
}
BENCHMARK(BM_MessengerEnqueueToPublishedOverResolve)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_TenThousandMessengerNotificationsMemory(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchKindsApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    constexpr int notifications = 10000;
    constexpr int settled_at = 2048;
    double resident_at_settled = 0;
    double resident_at_end = 0;
    std::size_t registry_highest = 0;
    std::size_t journal_highest = 0;
    const auto sample = [&] {
        registry_highest = std::max(registry_highest, messenger::lifecycle::testing::registry_entries(app.handle()));
        journal_highest = std::max(journal_highest, app.journal().snapshot().order.size());
    };
    for (auto _ : state) {
        messenger::lifecycle::testing::reset(app.handle());
        app.journal().clear();
        for (int i = 0; i < notifications; ++i) {
            const int chat = i % kinds_chats;
            const std::int64_t id = i / kinds_chats;
            const std::string key = fmt::format("msg:{}:chat-{}:{}", kinds_auth, chat, id);
            // A page's texts: a few hundred bytes each.
            messenger::lifecycle::enqueue(app.handle(), messenger::lifecycle::Notification{BenchKindsApp::message(
                                                            key, chat, id, fmt::format("{:0>300}", i))});
            if (i % 3 == 0) {
                messenger::lifecycle::enqueue(app.handle(), messenger::lifecycle::NotificationEdited{
                                                                BenchKindsApp::message(key, chat, id, "edited")});
            }
            if (i % 10 == 0 && id > 2) {
                messenger::lifecycle::enqueue(app.handle(), messenger::lifecycle::NotificationsDeleted{
                                                                {fmt::format("chat-{}", chat), kinds_auth, {id - 2}}});
            }
            // Paced below the queue's bound: a drop would leave the figure short.
            if ((i + 1) % 500 == 0) {
                if (!messenger::lifecycle::testing::flush(app.handle(), 60s))
                    state.SkipWithError("the worker fell behind");
                sample();
            }
            if (i + 1 == settled_at) {
                if (!messenger::lifecycle::testing::flush(app.handle(), 60s))
                    state.SkipWithError("the worker fell behind");
                sample();
                resident_at_settled = bc::bench::resident_kib();
            }
        }
        if (!messenger::lifecycle::testing::flush(app.handle(), 60s)) state.SkipWithError("the worker fell behind");
        sample();
        resident_at_end = bc::bench::resident_kib();
    }
    state.counters["registry_entries_highest"] = static_cast<double>(registry_highest);
    state.counters["registry_bound"] = static_cast<double>(
        kinds_chats * (messenger::registry::max_messages_per_peer + messenger::registry::max_reactions_per_peer));
    state.counters["journal_highest"] = static_cast<double>(journal_highest);
    state.counters["resident_growth_kib"] = resident_at_end - resident_at_settled;
    messenger::lifecycle::testing::reset(app.handle());
}
BENCHMARK(BM_TenThousandMessengerNotificationsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 pages' notifications of 16 tabs of the context, ids new each round.
std::vector<cef::types::CefNotification> page_notifications(const std::string& context_id, int round) {
    std::vector<cef::types::CefNotification> out;
    out.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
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

void BM_CefPublishOverCenterPublish(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchKindsApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    int round = 0;
    std::vector<cef::types::CefNotification> pages;
    std::vector<envelope::NotificationEnvelope> envelopes;
    const auto prepare = [&] {
        app.journal().clear();
        pages = page_notifications(app.context_id, ++round);
        envelopes.clear();
        envelopes.reserve(pages.size());
        for (const auto& page : pages) envelopes.push_back(cef::conversions::to_envelope(page));
        return std::string();
    };
    const auto through = [&] {
        for (auto& page : pages) cef::lifecycle::publish(app.handle(), std::move(page));
        return app.journal().snapshot().order.size() == store::max_entries
                   ? std::string()
                   : std::string("the kind's publications did not reach the journal");
    };
    const auto direct = [&] {
        for (auto& built : envelopes) (void)bc::plugins::notifications::center::publish(app.handle(), std::move(built));
        return std::string();
    };
    const auto times = bc::bench::alternate_over_raw(state, 1, prepare, through, direct);
    if (times.rounds == 0) return;
    const double kind_ms = bc::bench::mean_us(times.through, times.rounds) / 1000.0;
    const double center_ms = bc::bench::mean_us(times.direct, times.rounds) / 1000.0;
    state.counters["cef_publish_ms"] = kind_ms;
    state.counters["center_publish_ms"] = center_ms;
    state.counters["ratio"] = kind_ms / center_ms;
    app.journal().clear();
}
BENCHMARK(BM_CefPublishOverCenterPublish)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

void BM_MessengerFloodEnqueue(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchKindsApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    constexpr int flood = 100000;
    std::chrono::steady_clock::duration longest{};
    std::chrono::steady_clock::duration total{};
    std::size_t queued_highest = 0;
    std::vector<std::chrono::steady_clock::duration> each(flood);
    for (auto _ : state) {
        messenger::lifecycle::testing::reset(app.handle());
        for (int i = 0; i < flood; ++i) {
            auto event = messenger::lifecycle::Notification{
                BenchKindsApp::message(fmt::format("msg:{}:nowhere:{}", kinds_auth, i), 0, i, "spam")};
            event.input.peer_id = "nowhere";
            const auto t0 = std::chrono::steady_clock::now();
            messenger::lifecycle::enqueue(app.handle(), std::move(event));
            const auto took = std::chrono::steady_clock::now() - t0;
            each[static_cast<std::size_t>(i)] = took;
            total += took;
            longest = std::max(longest, took);
            if (i % 1000 == 0)
                queued_highest = std::max(queued_highest, messenger::lifecycle::testing::queued(app.handle()));
        }
        state.PauseTiming();
        // Each event that got in still costs its query.
        if (!messenger::lifecycle::testing::flush(app.handle(), 180s)) state.SkipWithError("the worker did not drain");
        state.ResumeTiming();
    }
    const auto us = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    state.counters["longest_enqueue_us"] = us(longest);
    // The first one starts the worker.
    state.counters["first_enqueue_us"] = us(each.front());
    std::sort(each.begin(), each.end());
    state.counters["p999_enqueue_us"] = us(each[each.size() * 999 / 1000]);
    state.counters["mean_enqueue_us"] = std::chrono::duration<double, std::micro>(total).count() / flood;
    state.counters["queued_highest"] = static_cast<double>(queued_highest);
    messenger::lifecycle::testing::reset(app.handle());
}
BENCHMARK(BM_MessengerFloodEnqueue)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchKindsApp>(argc, argv); }
