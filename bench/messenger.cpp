// "messenger.replaceChatsCache" refreshing an account's unchanged chat list,
// as the front end sends it (in-process invoke, the dispatcher, DbState, the
// database thread's mutation frame with its live batch), against the same
// statements over raw libpq in one transaction: the DELETE of the chats the
// list does not hold, then one conditional upsert per chat, prepared once and
// sent together in one pipeline, as the application's connection sends them.
// Lists of 100, 1,000 and 10,000 chats; each run shows the rows changed and
// the events the front end was sent (both 0 for an unchanged list). And
// 10,000 refreshes in a row with the process's resident memory around them.
//
// The pairs run in alternating batches, so drift of the machine hits both
// alike. Each account is seeded once over the raw connection.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "plugins/db/embedding_hook/embedding_hook.hpp"
#include "plugins/db/mutations/messenger.hpp"
#include "util/json.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace messenger = bc::plugins::db::mutations::messenger;
using bc::Json;

constexpr const char* bench_messenger_seed_time = "2001-01-01Z";

// One account of n chats: its list as the front end sends it and the raw
// side's parameters.
struct BenchMessengerAccount {
    std::string auth_id;
    Json args;
    std::vector<std::string> ids;
    std::vector<std::string> chat_ids;
    std::vector<std::string> data;
    std::string id_array;
    std::string seed_xmin;
};

// A descriptor as a messenger page reports it: a title, a 64-bit peer id
// and a few flags.
Json bench_messenger_descriptor(std::int64_t i) {
    return Json{{"title", fmt::format("Chat {}", i)},
                {"url", fmt::format("https://chat.test/{}.png", i)},
                {"peerId", 9007199254740993LL + i},
                {"unread", i % 7},
                {"muted", i % 3 == 0}};
}

struct BenchMessengerApp : bc::bench::BenchApp {
    std::map<std::int64_t, BenchMessengerAccount> accounts;
    bool prepared = false;

    // With the debounce state that start-up registers, so the run can look at it.
    BenchMessengerApp()
        : BenchApp("messenger", [this](const shell::AppHandle& app) {
              count_frontend_events(app);
              app.manage(bc::plugins::db::embedding_hook::EmbeddingDebounceState{});
          }) {}

    // The account of n chats, seeded on first use; an error text or empty.
    std::string account(std::int64_t n, BenchMessengerAccount*& out) {
        if (auto it = accounts.find(n); it != accounts.end()) {
            out = &it->second;
            return {};
        }
        BenchMessengerAccount a;
        a.auth_id = fmt::format("bench-{}", n);
        Json chats = Json::array();
        for (std::int64_t i = 0; i < n; ++i) {
            a.ids.push_back(fmt::format("{:08x}-0000-4000-8000-{:012x}", static_cast<std::uint32_t>(n), i));
            a.chat_ids.push_back(fmt::format("c{}", i));
            Json data = bench_messenger_descriptor(i);
            a.data.push_back(bc::json::dump(data));
            chats.push_back(Json{{"id", a.ids.back()},
                                 {"messenger", "Telegram"},
                                 {"authId", a.auth_id},
                                 {"chatId", a.chat_ids.back()},
                                 {"data", std::move(data)}});
        }
        a.args = Json{{"messenger", "Telegram"}, {"authId", a.auth_id}, {"chats", std::move(chats)}};
        a.id_array = fmt::format("{{{}}}", fmt::join(a.ids, ","));
        if (auto failed = raw_exec({"INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, updated_at) "
                                    "SELECT given.id, 'Telegram', $1, $3::jsonb ->> (given.at - 1)::int, "
                                    "($4::jsonb ->> (given.at - 1)::int)::jsonb, $5::timestamptz "
                                    "FROM unnest($2::uuid[]) WITH ORDINALITY AS given (id, at)",
                                    {a.auth_id, a.id_array, bc::json::dump(Json(a.chat_ids)),
                                     bc::json::dump(Json(a.data)), bench_messenger_seed_time}});
            !failed.empty()) {
            return "seed: " + failed;
        }
        a.seed_xmin = raw_value({"SELECT min(xmin::text) FROM messenger_chat WHERE auth_id = $1", {a.auth_id}});
        if (a.seed_xmin.starts_with("!")) return a.seed_xmin;
        out = &accounts.emplace(n, std::move(a)).first->second;
        return {};
    }

    // BEGIN, the DELETE, the upserts and COMMIT in one pipeline.
    std::string raw_refresh(const BenchMessengerAccount& a) {
        if (!prepared) {
            const std::string delete_sql(messenger::chats_replace_delete_sql);
            if (!raw_ok(::PQprepare(raw, "bench_delete", delete_sql.c_str(), 0, nullptr)) ||
                !raw_ok(::PQprepare(raw, "bench_upsert", messenger::chat_refresh_sql().c_str(), 0, nullptr))) {
                return "prepare: " + error;
            }
            prepared = true;
        }
        if (::PQenterPipelineMode(raw) != 1) return "no pipeline mode";
        std::size_t sent = 0;
        auto send = [&](const char* name, std::vector<const char*> params) {
            const int ok = name == nullptr
                               ? ::PQsendQueryParams(raw, params.front(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                               : ::PQsendQueryPrepared(raw, name, static_cast<int>(params.size()), params.data(),
                                                       nullptr, nullptr, 0);
            if (ok == 1) ++sent;
        };
        send(nullptr, {"BEGIN"});
        send("bench_delete", {"Telegram", a.auth_id.c_str(), a.id_array.c_str()});
        for (std::size_t i = 0; i < a.ids.size(); ++i) {
            send("bench_upsert",
                 {a.ids[i].c_str(), "Telegram", a.auth_id.c_str(), a.chat_ids[i].c_str(), a.data[i].c_str()});
        }
        send(nullptr, {"COMMIT"});
        std::string failed = sent == a.ids.size() + 3 ? "" : "a statement was not sent";
        if (::PQpipelineSync(raw) != 1) failed = "no pipeline sync";
        for (std::size_t i = 0; i < sent; ++i) {
            while (PGresult* r = ::PQgetResult(raw)) {
                if (!raw_ok(r) && failed.empty()) failed = error;
            }
        }
        while (PGresult* r = ::PQgetResult(raw)) {
            const bool synced = ::PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            ::PQclear(r);
            if (synced) break;
        }
        ::PQexitPipelineMode(raw);
        return failed;
    }

    // Rows of the account that a refresh wrote (a new row version or a moved
    // updated_at): none for an unchanged list; -1 when the count failed.
    double rows_changed(const BenchMessengerAccount& a) {
        const std::string n = raw_value(
            {"SELECT count(*) FROM messenger_chat WHERE auth_id = $1 AND (xmin::text <> $2 OR updated_at <> $3)",
             {a.auth_id, a.seed_xmin, bench_messenger_seed_time}});
        return n.starts_with("!") ? -1 : std::stod(n);
    }
};

std::map<std::int64_t, double>& bench_messenger_means() {
    static std::map<std::int64_t, double> means;
    return means;
}

// Mean of each path in microseconds, app / raw (target at most 2 at 1,000),
// the time per chat, the growth from the list a tenth as long (linear: about
// 10), and the rows changed and front-end events over the run (both 0).
void BM_MessengerReplaceUnchangedOverRaw(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchMessengerApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    const std::int64_t n = state.range(0);
    BenchMessengerAccount* account = nullptr;
    if (auto failed = app.account(n, account); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    const auto through = [&] { return app.mutation("messenger.replaceChatsCache", account->args); };
    const auto direct = [&] { return app.raw_refresh(*account); };
    // A warm-up of both paths outside the figures.
    for (const auto& failed : {through(), direct()}) {
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    const std::uint64_t events_before = app.events.load();
    const int batch = n <= 100 ? 20 : n <= 1000 ? 5 : 2;
    const auto times = bc::bench::alternate_over_raw(state, batch, through, direct);
    if (times.rounds == 0) return;
    bc::bench::report_over_raw(state, times.through, times.direct, times.rounds, "refreshes_per_s");
    const double through_us = bc::bench::mean_us(times.through, times.rounds);
    state.counters["chats"] = static_cast<double>(n);
    state.counters["us_per_chat"] = through_us / static_cast<double>(n);
    state.counters["rows_changed"] = app.rows_changed(*account);
    state.counters["events"] = static_cast<double>(app.events.load() - events_before);
    auto& means = bench_messenger_means();
    means[n] = through_us;
    if (auto smaller = means.find(n / 10); smaller != means.end()) {
        state.counters["growth_from_tenth"] = through_us / smaller->second;
    }
}
BENCHMARK(BM_MessengerReplaceUnchangedOverRaw)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(1.0);

// 10,000 refreshes of an unchanged list of 100 chats in a row: resident
// memory before and after, and the embedding debounce map, which must stay
// empty (an unchanged list finds no embedding work).
void BM_TenThousandRefreshesMemory(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchMessengerApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    BenchMessengerAccount* account = nullptr;
    if (auto failed = app.account(100, account); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    bc::bench::resident_memory_run(state, app, 100, 10'000, "refresh",
                                   [&] { return app.mutation("messenger.replaceChatsCache", account->args); });
    const auto* debounce = app.handle().try_state<bc::plugins::db::embedding_hook::EmbeddingDebounceState>();
    std::size_t pending = 0;
    if (debounce != nullptr) {
        std::lock_guard lock(debounce->pending->mutex);
        pending = debounce->pending->tasks.size();
    }
    state.counters["debounce_pending"] = static_cast<double>(pending);
    state.counters["rows_changed"] = app.rows_changed(*account);
}
BENCHMARK(BM_TenThousandRefreshesMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchMessengerApp>(argc, argv); }
