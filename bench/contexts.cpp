// Contexts as the front end and sign-in drive them (in-process invoke or the
// DbState call, the dispatcher, the database thread's mutation frame with its
// live batch, pool events and profile bindings), against the same writes over
// raw libpq on the same private server:
// - "context.switchActive" between two contexts against the guarded UPDATE
//   with RETURNING, the mute reset, the visibility test and the visit stamp
//   in one transaction, then the usage row in a transaction of its own;
// - a long run of switches with the process's resident memory around it;
// - the sign-in adoption of an anonymous workspace of N contexts (10 notes,
//   5 apps, 2 added chats and a group each; 3 profiles, one clashing with
//   the user's; 20 tutorial keys; a consent) against one UPDATE per table
//   with an array parameter and the two app_state updates, with the triggers
//   bypassed, in one transaction.
//
// Switches run in alternating batches, so drift of the machine hits both
// sides alike. Each adoption gets a workspace seeded again for a fresh user,
// and the user's rows are dropped afterwards; seed and clean-up are outside
// the measured time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "plugins/db/mutations/statistics_consent.hpp"
#include "plugins/db/mutations/tutorial.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

namespace shell = bc::platform::shell;
using bc::Json;
using bc::bench::RawStatement;
using bench_contexts_clock = std::chrono::steady_clock;

// The statements "context.switchActive" sends, with the same parameters.
constexpr const char* bench_contexts_set_active_sql = R"(UPDATE app_state SET active_context_id = $1::uuid
         WHERE id = 1
           AND EXISTS (
             SELECT 1 FROM context
             WHERE context.id = $1::uuid
               AND context.deleted = false
               AND context.user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1)
           )
         RETURNING 1 AS updated)";

constexpr const char* bench_contexts_reset_mute_sql = R"(UPDATE context_runtime
         SET notifications_muted = false
         FROM context
         WHERE context_runtime.id = $1::uuid
           AND context.id = context_runtime.id
           AND context_runtime.notifications_muted = true
           AND context.last_visit_at < now() - INTERVAL '8 hours')";

constexpr const char* bench_contexts_visible_sql = R"(SELECT EXISTS (
           SELECT 1
           FROM context
           WHERE id = $1::uuid
             AND deleted = false
             AND user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         ) AS exists)";

constexpr const char* bench_contexts_stamp_sql =
    "UPDATE context SET last_visit_at = now() WHERE id = $1::uuid AND deleted = false";

constexpr const char* bench_contexts_visit_sql =
    "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
    "VALUES ($1::uuid, $2::uuid, 'context', $2::uuid, 'open', now())";

struct BenchContextsApp : bc::bench::BenchApp {
    BenchContextsApp() : BenchApp("contexts", [this](const shell::AppHandle& app) { count_frontend_events(app); }) {}
};

bc::bench::BenchApp* bench_contexts_ready(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchContextsApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return nullptr;
    }
    return &a;
}

// ---- context.switchActive ----

struct BenchSwitch {
    bc::bench::BenchApp& app;
    std::string here;
    std::string there;

    // Goes to the other context: an error text, or empty.
    std::string through_app() {
        std::string failed =
            app.mutation("context.switchActive", Json{{"fromContextId", here}, {"toContextId", there}});
        std::swap(here, there);
        return failed;
    }

    std::string raw() {
        std::string failed = app.raw_transaction({{bench_contexts_set_active_sql, {there}},
                                                  {bench_contexts_reset_mute_sql, {there}},
                                                  {bench_contexts_visible_sql, {here}},
                                                  {bench_contexts_stamp_sql, {here}}});
        if (failed.empty()) failed = app.raw_transaction({{bench_contexts_visit_sql, {bc::uuid::new_v4(), there}}});
        std::swap(here, there);
        return failed;
    }
};

std::optional<BenchSwitch> bench_switch(benchmark::State& state) {
    auto* app = bench_contexts_ready(state);
    if (app == nullptr) return std::nullopt;
    // Anonymous contexts: the benchmark signs nobody in before it.
    if (auto failed = app->raw_exec({"UPDATE app_state SET last_authenticated_user_id = NULL", {}}); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return std::nullopt;
    }
    BenchSwitch s{*app, app->new_context(), app->new_context()};
    for (const std::string* id : {&s.here, &s.there}) {
        if (id->front() == '!') {
            state.SkipWithError(id->c_str());
            return std::nullopt;
        }
    }
    // One switch each way on each side, then the active context checked.
    std::string failed = s.through_app();
    if (failed.empty()) failed = s.raw();
    const std::string active = app->raw_value({"SELECT active_context_id::text FROM app_state", {}});
    if (failed.empty() && active != s.here) failed = fmt::format("active context '{}', expected '{}'", active, s.here);
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return std::nullopt;
    }
    return s;
}

// Mean of one switch on each path in microseconds, app / raw (target at most
// 2.5) and switches per second through the app.
void BM_ContextSwitchActiveOverRaw(benchmark::State& state) {
    auto s = bench_switch(state);
    if (!s) return;
    const auto times = bc::bench::alternate_over_raw(
        state, 100, [&] { return s->through_app(); }, [&] { return s->raw(); });
    if (times.rounds == 0) return;
    bc::bench::report_over_raw(state, times.through, times.direct, times.rounds, "switches_per_s");
    state.counters["switches"] = static_cast<double>(times.rounds);
}
BENCHMARK(BM_ContextSwitchActiveOverRaw)->UseRealTime()->MinTime(2.0);

// 10,000 switches in a row: resident memory before and after.
void BM_TenThousandSwitchesMemory(benchmark::State& state) {
    auto s = bench_switch(state);
    if (!s) return;
    bc::bench::resident_memory_run(state, s->app, 100, 10'000, "switch", [&] { return s->through_app(); });
}
BENCHMARK(BM_TenThousandSwitchesMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the adoption at sign-in ----

// Per context: 10 notes, 5 apps, 2 added chats and a group; the anonymous
// profiles 'work' (clashing with the user's 'Work'), 'Bench' and the default.
constexpr const char* bench_contexts_seed_sql = R"(
    BEGIN;
    SELECT set_config('electric.bypass_triggers', 'true', true);
    UPDATE app_state SET last_authenticated_user_id = NULL, active_context_id = NULL;
    INSERT INTO cef_profile (id, name, user_id, is_default) VALUES
      (gen_random_uuid(), 'Work', '{user}', true),
      (gen_random_uuid(), 'work', NULL, false),
      (gen_random_uuid(), 'Bench', NULL, false),
      ('{anonymous_default}', 'Default', NULL, true);
    INSERT INTO context (id, title, color, cef_profile_id)
      SELECT gen_random_uuid(), 'Bench ' || i, '#112233', '{anonymous_default}' FROM generate_series(1, {n}) AS i;
    INSERT INTO canvas_note (id, context_id, position_x, position_y, content)
      SELECT gen_random_uuid(), c.id, k * 0.2, 0, 'note ' || k FROM context c, generate_series(1, 10) AS k
      WHERE c.user_id IS NULL;
    INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y)
      SELECT gen_random_uuid(), c.id, 'App ' || k, 'https://bench.test/' || k, k * 0.4, 1
      FROM context c, generate_series(1, 5) AS k WHERE c.user_id IS NULL;
    INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title)
      SELECT gen_random_uuid(), c.id, gen_random_uuid(), 'Telegram', 'bench', c.id::text || k, 'Chat ' || k
      FROM context c, generate_series(1, 2) AS k WHERE c.user_id IS NULL;
    INSERT INTO canvas_group (id, context_id, color) SELECT gen_random_uuid(), c.id, '#48C2FF' FROM context c
      WHERE c.user_id IS NULL;
    {tutorial}
    INSERT INTO statistics_consent (id, user_id, granted) VALUES ('{consent}', NULL, true);
    COMMIT;)";

// The user's rows, dropped with the triggers bypassed so the deletes are real.
constexpr const char* bench_contexts_cleanup_sql = R"(
    BEGIN;
    SELECT set_config('electric.bypass_triggers', 'true', true);
    UPDATE app_state SET last_authenticated_user_id = NULL, active_context_id = NULL;
    DELETE FROM context WHERE user_id = '{user}';
    DELETE FROM cef_profile WHERE user_id = '{user}';
    DELETE FROM user_tutorial_state WHERE user_id = '{user}';
    DELETE FROM statistics_consent WHERE user_id = '{user}';
    DELETE FROM meta.pool_change_log;
    COMMIT;)";

constexpr const char* bench_contexts_raw_children[] = {
    "messenger_added_chat", "canvas_group", "canvas_app", "canvas_split", "canvas_note", "canvas_file", "usage_event",
};

struct BenchClaim {
    bc::bench::BenchApp& app;
    std::int64_t contexts = 0;
    std::string tutorial_sql;
    std::string consent_id;

    std::string seed(const std::string& user) {
        return app.raw_batch(fmt::format(bench_contexts_seed_sql, fmt::arg("user", user),
                                         fmt::arg("anonymous_default", bc::uuid::new_v4()), fmt::arg("n", contexts),
                                         fmt::arg("tutorial", tutorial_sql), fmt::arg("consent", consent_id)));
    }

    std::string cleanup(const std::string& user) {
        return app.raw_batch(fmt::format(bench_contexts_cleanup_sql, fmt::arg("user", user)));
    }

    std::string through_app(const std::string& user) const {
        auto done = app.state().claim_local_data_for_user(user);
        return done ? std::string() : done.error().to_string();
    }

    // `captured`: with the live pools' change capture on, as the mutation
    // frame runs every write, to show what the capture itself costs.
    std::string raw(const std::string& user, bool captured) {
        std::vector<std::string> ids;
        if (auto failed = app.raw_exec({"BEGIN", {}}); !failed.empty()) return failed;
        auto run = [&](const RawStatement& s, std::vector<std::string>* rows = nullptr) {
            return app.raw_exec(s, rows);
        };
        std::string failed = run({"SELECT set_config('electric.bypass_triggers', 'true', true)", {}});
        if (failed.empty() && captured) {
            failed = run({"SELECT set_config('brindlecourt.pool_change_batch_id', $1, true)", {bc::uuid::new_v4()}});
        }
        if (failed.empty()) {
            // The clash renamed as the handler would.
            failed =
                run({"UPDATE cef_profile SET user_id = $1::uuid, is_default = false, \"new\" = true, "
                     "sent_to_server = false, name = CASE WHEN lower(name) IN (SELECT lower(name) FROM "
                     "cef_profile WHERE user_id = $1::uuid AND deleted = false) THEN name || ' (2)' ELSE name "
                     "END WHERE user_id IS NULL",
                     {user}});
        }
        if (failed.empty()) {
            failed = run({"UPDATE context SET user_id = $1::uuid, \"new\" = true, sent_to_server = false "
                          "WHERE user_id IS NULL RETURNING id::text",
                          {user}},
                         &ids);
        }
        std::string array = "{";
        for (const auto& id : ids) array += (array.size() > 1 ? "," : "") + id;
        array += "}";
        for (const char* table : bench_contexts_raw_children) {
            if (!failed.empty()) break;
            failed = run({fmt::format("UPDATE {} SET \"new\" = true, sent_to_server = false "
                                      "WHERE context_id = ANY($1::uuid[])",
                                      table),
                          {array}});
        }
        if (failed.empty()) {
            failed = run({"UPDATE user_tutorial_state SET user_id = $1::uuid WHERE user_id IS NULL", {user}});
        }
        if (failed.empty()) {
            failed = run({"UPDATE statistics_consent SET user_id = $1::uuid WHERE user_id IS NULL", {user}});
        }
        if (failed.empty()) {
            failed = run({"UPDATE app_state SET last_authenticated_user_id = $1::uuid WHERE id = 1", {user}});
        }
        if (failed.empty()) {
            failed =
                run({"UPDATE app_state SET active_context_id = NULL WHERE id = 1 AND active_context_id IS NOT "
                     "NULL AND NOT EXISTS (SELECT 1 FROM context WHERE context.id = app_state.active_context_id "
                     "AND context.user_id = $1::uuid AND context.deleted = false)",
                     {user}});
        }
        if (!failed.empty()) {
            (void)app.raw_exec({"ROLLBACK", {}});
            return failed;
        }
        return app.raw_exec({"COMMIT", {}});
    }

    // Whether the user owns every seeded context and nothing is anonymous.
    std::string check(const std::string& user, const char* side) {
        const std::string found =
            app.raw_value({"SELECT format('%s %s', (SELECT count(*) FROM context WHERE user_id = $1::uuid), "
                           "(SELECT count(*) FROM context WHERE user_id IS NULL))",
                           {user}});
        const std::string expected = fmt::format("{} 0", contexts);
        if (found == expected) return {};
        return fmt::format("{} left '{}', expected '{}'", side, found, expected);
    }
};

std::optional<BenchClaim> bench_claim(benchmark::State& state) {
    auto* app = bench_contexts_ready(state);
    if (app == nullptr) return std::nullopt;
    BenchClaim c{*app, state.range(0), {}, {}};
    // The anonymous rows must carry the ids the merge expects.
    std::string tutorial = "INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision) VALUES ";
    for (int k = 1; k <= 20; ++k) {
        const std::string key = fmt::format("step:bench-{:02}", k);
        auto id = bc::plugins::db::mutations::tutorial::state_id(std::nullopt, key);
        auto consent = bc::plugins::db::mutations::statistics_consent::consent_id(std::nullopt);
        if (!id || !consent) {
            state.SkipWithError("no SHA-1 for the row ids");
            return std::nullopt;
        }
        tutorial += fmt::format("{}('{}', NULL, '{}', {})", k > 1 ? ", " : "", *id, key, k);
        c.consent_id = *consent;
    }
    c.tutorial_sql = tutorial + ";";
    // Drop what the migrations left anonymous, so each seed is the whole workspace.
    const std::string start = app->raw_batch(
        "BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); "
        "DELETE FROM context WHERE user_id IS NULL; DELETE FROM cef_profile WHERE user_id IS NULL; "
        "DELETE FROM user_tutorial_state WHERE user_id IS NULL; DELETE FROM statistics_consent WHERE user_id IS NULL; "
        "COMMIT");
    if (!start.empty()) {
        state.SkipWithError(start.c_str());
        return std::nullopt;
    }
    return c;
}

// One adoption per side and iteration, each of a fresh workspace: the mean
// of each in milliseconds and app / raw (target at most 2 at N = 1,000; the
// growth from 100 to 10,000 contexts is read across the three runs), and the
// raw writes once more with the change capture on, which the mutation frame
// cannot leave out: app / that (target at most 1.15 at N = 1,000).
void BM_ClaimAnonymousWorkspaceOverRaw(benchmark::State& state) {
    auto c = bench_claim(state);
    if (!c) return;
    bench_contexts_clock::duration through{};
    bench_contexts_clock::duration direct{};
    bench_contexts_clock::duration captured{};
    std::int64_t rounds = 0;
    auto once = [&](bench_contexts_clock::duration& total, bool raw, bool capture = false) {
        const std::string user = bc::uuid::new_v4();
        std::string failed = c->seed(user);
        if (failed.empty()) {
            const auto t0 = bench_contexts_clock::now();
            failed = raw ? c->raw(user, capture) : c->through_app(user);
            total += bench_contexts_clock::now() - t0;
        }
        if (failed.empty()) failed = c->check(user, raw ? "the raw claim" : "the app's claim");
        if (failed.empty()) failed = c->cleanup(user);
        if (!failed.empty()) state.SkipWithError(failed.c_str());
        return failed.empty();
    };
    for (auto _ : state) {
        if (!once(through, false) || !once(direct, true) || !once(captured, true, true)) break;
        ++rounds;
    }
    if (rounds == 0) return;
    const double through_ms = bc::bench::mean_us(through, rounds) / 1000.0;
    const double direct_ms = bc::bench::mean_us(direct, rounds) / 1000.0;
    state.counters["claim_ms"] = through_ms;
    state.counters["raw_ms"] = direct_ms;
    state.counters["ratio"] = through_ms / direct_ms;
    const double captured_ms = bc::bench::mean_us(captured, rounds) / 1000.0;
    state.counters["raw_captured_ms"] = captured_ms;
    state.counters["over_captured"] = through_ms / captured_ms;
    if (c->contexts == 1'000) {
        state.counters["target"] = 2;
        state.counters["over_captured_target"] = 1.15;
    }
    state.counters["claim_us_per_context"] = through_ms * 1000.0 / static_cast<double>(c->contexts);
}
BENCHMARK(BM_ClaimAnonymousWorkspaceOverRaw)->Arg(100)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimAnonymousWorkspaceOverRaw)->Arg(1'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimAnonymousWorkspaceOverRaw)->Arg(10'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchContextsApp>(argc, argv); }
