// The global search on a workspace of 200 contexts and 2,000 or 20,000
// entities (apps with real-looking hosts, notes, messenger chats, splits):
// a two-word query through the command (dispatcher, DbState, the database
// thread), the search run alone on a connection of its own, and the run's
// candidate statement alone over raw libpq on the same server; the ratios;
// and, once, the statement's plan (EXPLAIN ANALYZE) on stderr.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "bench/app/bench_app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/open/open.hpp"
#include "plugins/db/queries/search/run.hpp"
#include "plugins/db/queries/search/sql.hpp"
#include "plugins/db/queries/search_text/search_config.hpp"
#include "plugins/db/queries/search_text/text.hpp"
#include "util/json_record.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = bc::platform::shell;
namespace db = bc::plugins::db;
using bc::Json;

constexpr const char* bench_search_query = "design review";

// Entities are numbered; n % 20 picks the kind (0-7 app, 8-15 note, 16-18
// chat, 19 a split of the apps n-19 and n-18) and n / 20 the context, so a
// workspace grows by adding numbers and a split's apps share its context.
std::string bench_search_seed_sql(std::int64_t from, std::int64_t to) {
    return fmt::format(R"(
CREATE TEMP TABLE IF NOT EXISTS bench_n AS SELECT 0::bigint AS n, 0 AS c, 0 AS k WHERE false;
TRUNCATE bench_n;
INSERT INTO bench_n SELECT n, ((n / 20) % 200)::int, (n % 20)::int FROM generate_series({0}, {1}) AS n;
INSERT INTO canvas_app (id, context_id, name, url, icon, position_x, position_y)
SELECT ('e0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid,
       (ARRAY['GitHub','Figma','Google Docs','Jira','Notion','Slack','Linear','Confluence','Miro','Trello','Gmail',
              'Calendar','Stack Overflow','YouTube','Spotify','Dropbox','Asana','Zoom','Airtable','Vercel','Sentry',
              'Grafana','Booking'])[1 + n % 23] || ' ' ||
       (ARRAY['dashboard','review','pull requests','roadmap','docs','design system','board','inbox','metrics',
              'settings','release'])[1 + (n / 7) % 11],
       'https://' || (ARRAY['www.','','app.','docs.'])[1 + n % 4] ||
       (ARRAY['github.com','figma.com','google.com','atlassian.net','notion.so','slack.com','linear.app',
              'miro.com','trello.com','mail.google.com','youtube.com','spotify.com','dropbox.com','asana.com',
              'zoom.us','airtable.com','vercel.com','sentry.io','grafana.net','booking.com'])[1 + (n / 3) % 20] ||
       '/' || (ARRAY['team','projects','files','design','review','issues'])[1 + n % 6] || '/' || n || '?tab=1',
       CASE WHEN n % 3 = 0 THEN 'icon-' || n ELSE NULL END, 0, 0
FROM bench_n WHERE k < 8;
INSERT INTO canvas_note (id, context_id, position_x, position_y, content)
SELECT ('e0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid, 0, 0,
       (ARRAY['Review','Prepare','Discuss','Share','Finish','Plan','Check','Send'])[1 + n % 8] || ' the ' ||
       (ARRAY['design','budget','hiring plan','release notes','roadmap','travel booking','contract','mockups',
              'API docs','quarterly report','customer feedback'])[1 + (n / 8) % 11] || ' ' ||
       (ARRAY['before Friday','with the team','for the review','after lunch','in the weekly sync',
              'with Anna and Борис','by the end of the sprint'])[1 + (n / 88) % 7] ||
       '. Notes #' || n || ': ' || repeat('details and follow-ups, ', (1 + n % 5)::int)
FROM bench_n WHERE k BETWEEN 8 AND 15;
INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title)
SELECT ('e0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid,
       ('d0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       (CASE WHEN n % 2 = 0 THEN 'Telegram' ELSE 'External' END)::messenger_variant, 'auth', n::text,
       (ARRAY['Design team','Family','Project Alpha','Review squad','Book club','Мама','Product leads',
              'Café crew','Engineering'])[1 + n % 9] || ' ' || (n % 97)
FROM bench_n WHERE k BETWEEN 16 AND 18;
INSERT INTO image_cache (id, kind, ref, url)
SELECT ('f0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, 'messenger-avatar',
       'd0000000-0000-4000-8000-' || lpad(n::text, 12, '0'), 'https://avatars.test/' || n || '.png'
FROM bench_n WHERE k BETWEEN 16 AND 18 AND n % 2 = 0;
INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id)
SELECT ('e0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
       ('c0000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid, 0, 0,
       ('e0000000-0000-4000-8000-' || lpad((n - 19)::text, 12, '0'))::uuid,
       ('e0000000-0000-4000-8000-' || lpad((n - 18)::text, 12, '0'))::uuid
FROM bench_n WHERE k = 19;
ANALYZE;
)",
                       from, to - 1);
}

constexpr const char* bench_search_contexts_sql = R"(
INSERT INTO context (id, title, color, last_visit_at, cef_profile_id)
SELECT ('c0000000-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid,
       (ARRAY['Design','Marketing','Engineering','Travel','Home','Research','Finance','Hiring','Product',
              'Sales'])[1 + c % 10] || ' ' ||
       (ARRAY['sprint','review','roadmap','planning','notes','launch','ops','archive'])[1 + (c / 10) % 8] || ' ' || c,
       '#336699', now() - c * interval '1 hour', (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default)
FROM generate_series(0, 199) AS c;
)";

// The application with the seeded workspace and a connection of our own to
// the same server. Removed at exit.
struct BenchSearchApp : bc::bench::BenchApp {
    std::optional<db::connection::EmbeddedDbConnection> own;
    std::int64_t entities = 0;
    // The candidate statement and its parameters in text form.
    std::string statement;
    std::vector<std::string> raw_values;

    BenchSearchApp() : BenchApp("search") {
        if (!ready()) return;
        // The same session setting as the database thread's connection.
        if (!raw_ok(::PQexec(raw, "SET pg_trgm.word_similarity_threshold = 0.5"))) return;
        if (!raw_ok(::PQexec(raw, bench_search_contexts_sql))) return;
        auto connected = db::connection::EmbeddedDbConnection::connect(conninfo);
        if (!connected) {
            error = connected.error().to_string();
            return;
        }
        own.emplace(std::move(*connected));
        if (auto t = db::open::configure_word_similarity_threshold(*own); !t) {
            error = t.error().to_string();
            return;
        }
        auto search_config = db::queries::search::build_search_config(input());
        if (!search_config) {
            error = search_config.error().to_string();
            return;
        }
        auto built_query =
            db::queries::search::sql::candidate_query(*search_config,
                                                      db::queries::search::text::query_tokens(bench_search_query));
        statement = built_query.sql;
        raw_values = {"false", "{"};
        for (const auto& token : built_query.params.back()) {
            if (raw_values[1].size() > 1) raw_values[1] += ",";
            raw_values[1] += "\"" + token.get<std::string>() + "\"";
        }
        raw_values[1] += "}";
    }

    static db::types::search::DbGlobalSearchInput input() {
        db::types::search::DbGlobalSearchInput in;
        in.query = bench_search_query;
        return in;
    }

    // Grows the workspace to `count` entities.
    bool grow_to(std::int64_t count) {
        if (count <= entities) return true;
        if (!raw_ok(::PQexec(raw, bench_search_seed_sql(entities, count).c_str()))) return false;
        // A settled workspace: autovacuum has merged the new rows into the
        // trigram indexes (fresh rows wait in a list that every scan reads).
        if (!raw_ok(::PQexec(raw, "VACUUM ANALYZE"))) return false;
        entities = count;
        return true;
    }

    // Hands the whole workspace to a signed-in owner (as after sign-in and
    // adoption), so the owner filter compares real user ids.
    bool sign_in() {
        if (signed_in) return true;
        signed_in = raw_ok(::PQexec(raw, R"(
INSERT INTO cef_profile (id, name, user_id, is_default)
  VALUES ('bbbbbbbb-0000-4000-8000-000000000001', 'Owner', 'aaaaaaaa-0000-4000-8000-000000000001', true);
UPDATE context SET user_id = 'aaaaaaaa-0000-4000-8000-000000000001',
                   cef_profile_id = 'bbbbbbbb-0000-4000-8000-000000000001';
UPDATE app_state SET last_authenticated_user_id = 'aaaaaaaa-0000-4000-8000-000000000001' WHERE id = 1;)")) &&
                    raw_ok(::PQexec(raw, "VACUUM ANALYZE"));
        return signed_in;
    }
    bool signed_in = false;

    // The front end's search: an error text, or empty; `hits` counts hits.
    std::string command(std::size_t& hits) {
        auto outcome = invoke("db_query_global_search", Json{{"input", Json{{"query", bench_search_query}}}});
        if (outcome.kind != shell::InvokeOutcome::Kind::Resolved) return bc::json::dump(outcome.value);
        hits = outcome.value["contexts"].size();
        for (const auto& group : outcome.value["entityGroups"]) hits += group["entities"].size();
        return {};
    }

    // The run alone, on our own connection.
    std::string run(std::size_t& hits) {
        auto output = db::queries::search::global_search(*own, input());
        if (!output) return output.error().to_string();
        hits = output->contexts.size();
        for (const auto& group : output->entity_groups) hits += group.entities.size();
        return {};
    }

    // The candidate statement alone; `rows` is its row count.
    std::string raw_statement(std::size_t& rows) {
        const char* values[] = {raw_values[0].c_str(), raw_values[1].c_str()};
        PGresult* r = ::PQexecParams(raw, statement.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
        rows = static_cast<std::size_t>(::PQntuples(r));
        if (!raw_ok(r)) return error;
        return {};
    }

    void explain() {
        const char* values[] = {raw_values[0].c_str(), raw_values[1].c_str()};
        const std::string sql = "EXPLAIN (ANALYZE, COSTS OFF) " + statement;
        PGresult* r = ::PQexecParams(raw, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
        std::fprintf(stderr, "---- plan of the candidate statement, %lld entities, %s ----\n",
                     static_cast<long long>(entities), signed_in ? "signed-in owner" : "anonymous owner");
        for (int i = 0; i < ::PQntuples(r); ++i) std::fprintf(stderr, "%s\n", ::PQgetvalue(r, i, 0));
        if (::PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "EXPLAIN failed: %s\n", ::PQerrorMessage(raw));
        ::PQclear(r);
    }
};

BenchSearchApp* bench_search_app(benchmark::State& state) {
    auto& slot = bc::bench::app_slot<BenchSearchApp>();
    if (!slot) slot = std::make_unique<BenchSearchApp>();
    if (slot->ready()) slot->grow_to(state.range(0));
    if (!slot->ready()) {
        state.SkipWithError(slot->error.c_str());
        return nullptr;
    }
    return slot.get();
}

// The three paths in alternating rounds, so drift hits all alike: the mean
// of each in milliseconds, the hits and candidate rows, and the ratios
// (target: run / raw at most 1.5).
void BM_GlobalSearch(benchmark::State& state) {
    BenchSearchApp* a = bench_search_app(state);
    if (a == nullptr) return;
    using clock = std::chrono::steady_clock;
    clock::duration command{};
    clock::duration run{};
    clock::duration raw{};
    std::size_t hits = 0;
    std::size_t rows = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        if (auto failed = a->command(hits); !failed.empty()) state.SkipWithError(failed.c_str());
        auto t1 = clock::now();
        if (auto failed = a->run(hits); !failed.empty()) state.SkipWithError(failed.c_str());
        auto t2 = clock::now();
        if (auto failed = a->raw_statement(rows); !failed.empty()) state.SkipWithError(failed.c_str());
        auto t3 = clock::now();
        command += t1 - t0;
        run += t2 - t1;
        raw += t3 - t2;
        ++rounds;
    }
    if (rounds == 0) return;
    auto ms = [&](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(rounds);
    };
    state.counters["command_ms"] = ms(command);
    state.counters["run_ms"] = ms(run);
    state.counters["raw_statement_ms"] = ms(raw);
    state.counters["run_over_raw"] = ms(run) / ms(raw);
    state.counters["command_over_raw"] = ms(command) / ms(raw);
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["candidate_rows"] = static_cast<double>(rows);
    if (state.range(0) == 20000 && state.iterations() > 0) a->explain();
}
BENCHMARK(BM_GlobalSearch)->Arg(2000)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same workspace of 20,000 entities owned by a signed-in user.
void BM_GlobalSearchSignedIn(benchmark::State& state) {
    BenchSearchApp* a = bench_search_app(state);
    if (a == nullptr) return;
    if (!a->sign_in()) {
        state.SkipWithError(a->error.c_str());
        return;
    }
    BM_GlobalSearch(state);
}
BENCHMARK(BM_GlobalSearchSignedIn)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    bc::bench::app_slot<BenchSearchApp>().reset();
    benchmark::Shutdown();
    return 0;
}
