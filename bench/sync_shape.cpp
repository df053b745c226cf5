// One shape response of N canvas-note rows applied through
// ApplySyncShapeResponse on the database thread (with its live batch, echo
// look-ups, membership and position), against the same rows written over
// raw libpq on the same server: one prepared INSERT per row in one
// transaction, and COPY; the same rows again as updates and as own echoes;
// how the time grows with the rows, with the membership and with the outbox;
// and the resident memory of 100 responses in a row.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/shape.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/db_thread.hpp"
#include "util/json.hpp"

namespace {

namespace sync = bc::plugins::db::sync;
using bc::Json;
using Clock = std::chrono::steady_clock;

// The raw INSERT, the COPY text and the built responses all use these same literals, so the routes
// being compared write the same column values. Ids made by new_ids differ from these in their
// middle groups and cannot collide with them.
constexpr const char* bench_sync_user = "5a5a5a5a-1111-4111-8111-111111111111";
constexpr const char* bench_sync_context = "5a5a5a5a-2222-4222-8222-222222222222";
constexpr const char* bench_sync_profile = "5a5a5a5a-4444-4444-8444-444444444444";
constexpr const char* bench_sync_stamp = "2026-03-01T10:00:00Z";

// Holds two routes to one server: the inherited raw connection for seeding and for the baselines,
// and a worker whose sender carries the apply requests. Helper methods report failure as text and
// success as an empty string; the constructor stores its failure in error and stops early.
struct BenchSyncApp : bc::bench::BenchApp {
    BenchSyncApp() : BenchApp("sync_shape") {
        // When the base set-up failed there is nothing to seed, and returning here leaves the
        // base's own error in place for the benchmarks to report.
        if (!ready()) return;
        // The placeholders are indexed because the user id is needed three times: {0} is the user,
        // {1} the context and {2} the profile. The profile is inserted before the context that
        // names it.
        const std::string seed = fmt::format(
            "UPDATE app_state SET last_authenticated_user_id = '{0}' WHERE id = 1;"
            "INSERT INTO cef_profile (id, name, user_id) VALUES ('{2}', 'Bench', '{0}');"
            "INSERT INTO context (id, title, color, cef_profile_id, user_id) VALUES ('{1}', 'Bench', '#112233', "
            "'{2}', '{0}');",
            bench_sync_user, bench_sync_context, bench_sync_profile);
        if (auto failed = raw_batch(seed); !failed.empty()) {
            error = failed;
            return;
        }
        // A worker of the production kind on a connection of its own to the
        // application's server, with the real shape apply and its effects.
        bc::plugins::db::worker::DbWorkerOptions options;
        // The lambda captures a copy of the connection string and not this, so opening a
        // connection does not depend on the app object.
        options.open = [info = conninfo] { return bc::plugins::db::connection::EmbeddedDbConnection::connect(info); };
        auto worker = bc::plugins::db::worker::DbWorkerHandle::start(std::move(options));
        if (!worker) {
            error = worker.error().to_string();
            return;
        }
        // The handle is moved into the member first and the sender is then taken from the stored
        // handle, not from the moved-from local.
        m_worker.emplace(std::move(*worker));
        m_sender = m_worker->sender();
        // Prepared once, so each row costs only an execution. Five parameters fill nine columns:
        // position_y, scale and color are literals equal to those in response(), and $5 serves
        // both timestamps. No parameter types are passed, so the casts in the text tell the server
        // how to read the strings.
        if (!raw_ok(::PQprepare(raw, "bench_note_insert",
                                "INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, "
                                "content, created_at, updated_at) VALUES ($1::uuid, $2::uuid, $3::float8, 0, 1, "
                                "'#F7EECC', $4, $5::timestamptz, $5::timestamptz)",
                                0, nullptr)))
            return;
        // $2 is the content here but the context id in the insert statement; raw_prepared fills
        // its second slot accordingly.
        raw_ok(::PQprepare(raw, "bench_note_update", "UPDATE canvas_note SET content = $2 WHERE id = $1::uuid", 0,
                           nullptr));
    }

    // The counter runs on across calls and benchmarks, so an id is not handed out twice by one app
    // and an insert always meets a new key. Asking for 2 ids at the start gives endings
    // 000000000001 and 000000000002; the next call begins at 3. Twelve hex digits fill the last
    // group of a UUID.
    std::vector<std::string> new_ids(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) ids.push_back(fmt::format("5a5a5a5a-3333-4333-8333-{:012x}", ++m_next_id));
        return ids;
    }

    // A response upserting `ids` with `content`; tagged by context, and with
    // last_client_mutation_id "m-{id}" when `echo` is set.
    sync::ShapeResponse response(const std::vector<std::string>& ids, std::string_view operation,
                                 std::string_view content, bool tagged = false, bool echo = false) {
        sync::ShapeResponse r;
        r.table_key = "canvas_note";
        r.headers.handle = "bench";
        // The offset rises with each response while the handle stays the same, so successive
        // responses read as one shape moving forward: "1_0", then "2_0".
        r.headers.offset = fmt::format("{}_0", ++m_offset);
        r.headers.cursor = "1";
        for (const auto& id : ids) {
            sync::ElectricShapeMessage m;
            m.headers = Json{{"operation", operation}};
            if (tagged) m.headers["tags"] = Json::array({bench_sync_context});
            // The full row is sent for updates as well as inserts, so an update differs from the
            // stored row only where the content passed in differs.
            Json value = {{"id", id},
                          {"context_id", bench_sync_context},
                          {"group_id", nullptr},
                          {"position_x", 1.5},
                          {"position_y", 0},
                          {"scale", 1},
                          {"color", "#F7EECC"},
                          {"content", content},
                          {"created_at", bench_sync_stamp},
                          {"updated_at", bench_sync_stamp},
                          {"deleted", false}};
            // This must equal the client_mutation_id that own_writes stores, "m-" followed by the
            // row id, or the echo would not name its outbox row.
            if (echo) value["last_client_mutation_id"] = "m-" + id;
            m.value = std::move(value);
            r.messages.push_back(std::move(m));
        }
        return r;
    }

    // Takes the response by value so that callers can move it in and large row sets are not copied
    // inside the timed section. The outcome is checked before returning, so the caller's clock
    // covers the whole request.
    std::string apply(sync::ShapeResponse response) {
        auto applied = sync::request_apply_shape_response(
            m_sender, handle(),
            {.user_id = bench_sync_user, .table_key = "canvas_note", .response = std::move(response)});
        if (!applied) return applied.error().to_string();
        // A request can succeed and still return another alternative of the variant. Treating that
        // as a failure keeps a response that was not applied out of the timings.
        if (!std::holds_alternative<sync::ShapeApplied>(*applied)) return "the apply did not apply";
        return {};
    }

    // Runs the named statement once per id inside a single transaction, so the commit cost is
    // shared by all rows. Both statements must have been prepared on the raw connection.
    std::string raw_prepared(const char* statement, const std::vector<std::string>& ids, std::string_view content) {
        if (!raw_ok(::PQexec(raw, "BEGIN"))) return error;
        // libpq reads text parameters up to a terminating zero, which a string_view does not
        // promise, so the content is copied into a string first.
        const std::string text(content);
        for (const auto& id : ids) {
            const bool insert = std::string_view(statement) == "bench_note_insert";
            // The array is laid out for the insert: id, context, position_x, content, stamp. For
            // the update the second slot holds the content and the count of 2 makes libpq ignore
            // the other three.
            const char* values[5] = {id.c_str(), insert ? bench_sync_context : text.c_str(), "1.5", text.c_str(),
                                     bench_sync_stamp};
            if (!raw_ok(::PQexecPrepared(raw, statement, insert ? 5 : 2, values, nullptr, nullptr, 0))) {
                // A failed statement leaves the transaction aborted, and the server would refuse
                // further commands on this shared connection until it is rolled back.
                raw_ok(::PQexec(raw, "ROLLBACK"));
                return error;
            }
        }
        return raw_ok(::PQexec(raw, "COMMIT")) ? std::string() : error;
    }

    std::string raw_copy(const std::vector<std::string>& ids) {
        PGresult* started = ::PQexec(raw,
                                     "COPY canvas_note (id, context_id, position_x, position_y, scale, color, "
                                     "content, created_at, updated_at) FROM STDIN");
        // The status has to be read before the result is cleared. PGRES_COPY_IN means that the
        // server is now waiting for data.
        const bool copying = ::PQresultStatus(started) == PGRES_COPY_IN;
        ::PQclear(started);
        if (!copying) return fmt::format("COPY did not start: {}", ::PQerrorMessage(raw));
        std::string data;
        for (const auto& id : ids) {
            // COPY text format: tabs between the nine columns in the order named above, and a
            // newline after each row. None of these values contains a tab, newline or backslash,
            // so no escaping is done; other content would need it.
            data += fmt::format("{}\t{}\t1.5\t0\t1\t#F7EECC\tnote\t{}\t{}\n", id, bench_sync_context, bench_sync_stamp,
                                bench_sync_stamp);
        }
        // All rows go in one buffer whose length libpq takes as an int. A row is 137 bytes, so
        // 10,000 rows come to about 1.37 MB, far below that limit.
        if (::PQputCopyData(raw, data.data(), static_cast<int>(data.size())) != 1 || ::PQputCopyEnd(raw, nullptr) != 1)
            return ::PQerrorMessage(raw);
        // The outcome of the COPY arrives only after the end marker, as the next result. The loop
        // then reads until null, because libpq accepts no new command on the connection while
        // results are pending.
        const bool copied = raw_ok(::PQgetResult(raw));
        while (PGresult* rest = ::PQgetResult(raw)) ::PQclear(rest);
        return copied ? std::string() : error;
    }

    // Accepted own writes of `ids` waiting for their echo, and the rows sent.
    std::string own_writes(const std::vector<std::string>& ids) {
        // Everything is joined into one batch with its own transaction, so the outbox rows appear
        // together and the set-up needs one call however many ids there are.
        std::string sql = "BEGIN;";
        for (const auto& id : ids) {
            const Json pk = {{"id", id}};
            // The hash is computed with the sync code's own canonical_json_hash over the same
            // object that is stored as pk_json, so the two columns agree.
            sql += fmt::format(
                "INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, "
                "modified_columns, status, accepted_at) VALUES ('m-{0}', '{1}', 'canvas_note', 'update', "
                "'{2}', '{3}', ARRAY['content'], 'accepted_waiting_echo', now());",
                id, bench_sync_user, bc::json::dump(pk), sync::canonical_json_hash(pk));
        }
        sql += "COMMIT;";
        return raw_batch(sql);
    }

    // The membership in its stored form: the rows one per row, the rest in
    // the state row.
    std::string set_membership(const std::string& json) {
        // The delete sits in a CTE so that it and the update form one statement; PostgreSQL runs a
        // data-modifying CTE even when nothing reads from it. The "- 'rows'" removes that key,
        // leaving only the remaining fields in the state row.
        std::string failed =
            raw_exec({"WITH cleared AS (DELETE FROM sync_shape_membership_row WHERE shape_key = 'canvas_note') "
                      "UPDATE sync_shape_state SET membership = $1::jsonb - 'rows' WHERE shape_key = 'canvas_note'",
                      {json}});
        if (!failed.empty()) return failed;
        // User and shape key are taken from the state row, so a state row for canvas_note has to
        // exist for entries to be written. Each key of the rows object becomes a row_id and its
        // value the entry; an empty object adds none.
        return raw_exec(
            {"INSERT INTO sync_shape_membership_row (user_id, shape_key, row_id, entry, pending) "
             "SELECT state.user_id, state.shape_key, r.key, r.value, false FROM sync_shape_state state, "
             "jsonb_each($1::jsonb -> 'rows') AS r WHERE state.shape_key = 'canvas_note'",
             {json}});
    }

    // Optional because the worker can start only after seeding has succeeded. It is declared
    // before the sender, so the sender is destroyed first.
    std::optional<bc::plugins::db::worker::DbWorkerHandle> m_worker;
    bc::plugins::db::worker::DbWorkerSender m_sender;
    std::uint64_t m_next_id = 0;
    std::uint64_t m_offset = 0;
};

// Gives the one app shared by the benchmarks, or null after marking the run as skipped with the
// app's error. Callers must return at once on null.
BenchSyncApp* bench_sync_app(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchSyncApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return nullptr;
    }
    return &a;
}

// Turns summed durations into means per round and then per row. With 1,000 rows, a mean apply of
// 50,000 us and a raw mean of 25,000 us, this gives 50 and 25 us per row, a ratio of 2 and 20,000
// rows per second. A ratio above 1 means the apply is slower.
void bench_sync_report(benchmark::State& state, const std::string& name, Clock::duration through, Clock::duration raw,
                       std::int64_t rounds, std::int64_t rows) {
    const double through_us = bc::bench::mean_us(through, rounds);
    const double raw_us = bc::bench::mean_us(raw, rounds);
    state.counters["apply_us_per_row"] = through_us / static_cast<double>(rows);
    state.counters[name + "_us_per_row"] = raw_us / static_cast<double>(rows);
    state.counters["ratio_" + name] = through_us / raw_us;
    state.counters["rows_per_s"] = 1e6 * static_cast<double>(rows) / through_us;
}

// N inserts: the apply against one prepared INSERT per row, and against COPY.
void BM_SyncShapeInsert(benchmark::State& state) {
    auto* a = bench_sync_app(state);
    if (a == nullptr) return;
    const int n = static_cast<int>(state.range(0));
    Clock::duration apply{}, insert{}, copy{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // Each of the three routes gets fresh ids, since reusing them would turn inserts into
        // conflicts. The ids and the response are built before the clock starts; the COPY text is
        // built inside raw_copy and so counts towards its time.
        auto ids = a->new_ids(n);
        auto response = a->response(ids, "insert", "note");
        auto t0 = Clock::now();
        if (auto failed = a->apply(std::move(response)); !failed.empty()) return state.SkipWithError(failed.c_str());
        apply += Clock::now() - t0;
        ids = a->new_ids(n);
        t0 = Clock::now();
        if (auto failed = a->raw_prepared("bench_note_insert", ids, "note"); !failed.empty())
            return state.SkipWithError(failed.c_str());
        insert += Clock::now() - t0;
        ids = a->new_ids(n);
        t0 = Clock::now();
        if (auto failed = a->raw_copy(ids); !failed.empty()) return state.SkipWithError(failed.c_str());
        copy += Clock::now() - t0;
        ++rounds;
    }
    bench_sync_report(state, "insert", apply, insert, rounds, n);
    state.counters["copy_us_per_row"] = bc::bench::mean_us(copy, rounds) / n;
    state.counters["ratio_copy"] = bc::bench::mean_us(apply, rounds) / bc::bench::mean_us(copy, rounds);
}
// Wall time is used because the work happens on the database thread and in the server, which the
// calling thread's CPU time would miss. The reported iteration time also includes set-up and all
// three routes, so the counters are the figures to compare.
BENCHMARK(BM_SyncShapeInsert)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same rows again as updates, and as own echoes of accepted writes.
void BM_SyncShapeUpdate(benchmark::State& state) {
    auto* a = bench_sync_app(state);
    if (a == nullptr) return;
    const bool echo = state.range(1) != 0;
    const int n = static_cast<int>(state.range(0));
    Clock::duration apply{}, update{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto ids = a->new_ids(n);
        // The rows are first inserted through the apply, outside the timed part, so that the
        // update response finds them present.
        std::string failed = a->apply(a->response(ids, "insert", "note"));
        // The outbox rows are added after the insert response and before the update, so the timed
        // response is the one that meets them waiting for their echo.
        if (failed.empty() && echo) failed = a->own_writes(ids);
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        auto response = a->response(ids, "update", fmt::format("edit {}", rounds), false, echo);
        auto t0 = Clock::now();
        if (failed = a->apply(std::move(response)); !failed.empty()) return state.SkipWithError(failed.c_str());
        apply += Clock::now() - t0;
        t0 = Clock::now();
        // The baseline updates the same rows after the apply, with different text, so it too
        // changes the stored content.
        if (failed = a->raw_prepared("bench_note_update", ids, "raw edit"); !failed.empty())
            return state.SkipWithError(failed.c_str());
        update += Clock::now() - t0;
        ++rounds;
    }
    bench_sync_report(state, "update", apply, update, rounds, n);
}
BENCHMARK(BM_SyncShapeUpdate)
    ->ArgNames({"rows", "own_echo"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// A 10-row tagged response over a membership of 10,000 tagged rows against
// the same over an empty membership: the ratio should stay near 1 (at most 3).
void BM_SyncShapeMembershipGrowth(benchmark::State& state) {
    auto* a = bench_sync_app(state);
    if (a == nullptr) return;
    Json rows = Json::object();
    // These ids exist only as membership entries; no notes are inserted for them. The tag value is
    // the same context id that tagged responses carry.
    for (const auto& id : a->new_ids(10000)) {
        rows[id] = {{"tags", Json::array({{{"pos", 0}, {"value", bench_sync_context}}})},
                    {"active_conditions", nullptr},
                    {"pending_delete", false}};
    }
    const std::string big = bc::json::dump(Json{{"disjunct_positions", {{0}}}, {"rows", rows}});
    const std::string empty = R"({"disjunct_positions":[],"rows":{}})";
    Clock::duration over_big{}, over_empty{}, big_write{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // Both sizes run in every iteration, so slow drift, such as the growing note table, falls
        // on both sums. The membership is rewritten before each apply, which discards what the
        // previous response added.
        for (const bool large : {true, false}) {
            const auto w0 = Clock::now();
            std::string failed = a->set_membership(large ? big : empty);
            if (large) big_write += Clock::now() - w0;
            auto response = a->response(a->new_ids(10), "insert", "note", true);
            const auto t0 = Clock::now();
            // If writing the membership failed, the apply is skipped and the first error is the
            // one reported.
            if (failed.empty()) failed = a->apply(std::move(response));
            (large ? over_big : over_empty) += Clock::now() - t0;
            if (!failed.empty()) return state.SkipWithError(failed.c_str());
        }
        ++rounds;
    }
    state.counters["over_10000_us"] = bc::bench::mean_us(over_big, rounds);
    state.counters["over_empty_us"] = bc::bench::mean_us(over_empty, rounds);
    // The same membership written over raw libpq, for scale.
    state.counters["raw_membership_write_us"] = bc::bench::mean_us(big_write, rounds);
    state.counters["ratio"] = bc::bench::mean_us(over_big, rounds) / bc::bench::mean_us(over_empty, rounds);
}
BENCHMARK(BM_SyncShapeMembershipGrowth)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Echo look-ups by pk hash (no last_client_mutation_id) with 100,000 other
// outbox rows against 100: about 1 when the index is used.
void BM_SyncShapeEchoLookupGrowth(benchmark::State& state) {
    auto* a = bench_sync_app(state);
    if (a == nullptr) return;
    // Replaces the whole outbox with exactly count rows. Each hash is a prefix and two md5
    // strings, 64 hex digits, made from g and not from the stored pk_json. ANALYZE refreshes the
    // planner's statistics after the size changes, so the query plan is chosen for the current row
    // count.
    auto fill = [&](int count) {
        return a->raw_batch(fmt::format(
            "DELETE FROM sync_outbox_mutation; INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, "
            "table_key, op, pk_json, pk_hash, status, accepted_at) SELECT 'other-' || g, '{}', 'canvas_note', "
            "'update', jsonb_build_object('id', gen_random_uuid()::text), 'sha256:' || md5(g::text) || md5(g::text), "
            "'accepted_waiting_echo', now() FROM generate_series(1, {}) g; ANALYZE sync_outbox_mutation;",
            bench_sync_user, count));
    };
    // The ten rows are inserted once, up front, so all the timed responses are updates of the same
    // existing rows and only the outbox size differs.
    auto ids = a->new_ids(10);
    if (auto failed = a->apply(a->response(ids, "insert", "note")); !failed.empty())
        return state.SkipWithError(failed.c_str());
    double per_count[2] = {0, 0};
    const int counts[2] = {100, 100000};
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            if (auto failed = fill(counts[k]); !failed.empty()) return state.SkipWithError(failed.c_str());
            Clock::duration total{};
            // Twenty applies are averaged for each size, with new content every round so that each
            // response carries a change. Filling the outbox and building the response stay outside
            // the clock.
            for (int round = 0; round < 20; ++round) {
                auto response = a->response(ids, "update", fmt::format("echo {}", round));
                const auto t0 = Clock::now();
                if (auto failed = a->apply(std::move(response)); !failed.empty())
                    return state.SkipWithError(failed.c_str());
                total += Clock::now() - t0;
            }
            per_count[k] = bc::bench::mean_us(total, 20);
        }
    }
    state.counters["with_100_us"] = per_count[0];
    state.counters["with_100000_us"] = per_count[1];
    state.counters["ratio"] = per_count[1] / per_count[0];
    // The app is shared, so the large outbox is removed to keep it from affecting benchmarks that
    // run later.
    a->raw_batch("DELETE FROM sync_outbox_mutation;");
}
// One iteration is enough, as the repetition is in the inner loop; more would refill 100,000 rows
// each time and keep only the last means.
BENCHMARK(BM_SyncShapeEchoLookupGrowth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 responses of 1,000 rows in a row: resident memory must stay flat.
void BM_SyncShapeHundredResponsesMemory(benchmark::State& state) {
    auto* a = bench_sync_app(state);
    if (a == nullptr) return;
    // The callback returns the failure text of apply, empty on success. Ids and response are
    // temporaries, so the benchmark itself holds no rows from one call to the next.
    bc::bench::resident_memory_run(state, *a, 5, 100, "response",
                                   [&] { return a->apply(a->response(a->new_ids(1000), "insert", "note")); });
}
BENCHMARK(BM_SyncShapeHundredResponsesMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The type given here is the one bench_sync_app asks shared_app for, so the two must be changed
// together.
int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchSyncApp>(argc, argv); }
