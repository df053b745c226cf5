// The write side of server sync against the backend peer (Node, HTTPS on
// 127.0.0.1) and the application's own database server:
// - PrepareSyncWrite of 1,000 dirty notes through the worker, against a plain
//   SELECT of the same rows over raw libpq (target: at most 3x);
// - the same PrepareSyncWrite with 100,000 settled mutations kept, against
//   none (target: at most 1.2x);
// - own echoes of 1,000, 10,000 and 100,000 accepted edits in one shape
//   response, against the raw statements that make the same change (target:
//   at most 2x), quiet and beside busy loops on half of the benchmark's cores
//   (BC_BENCH_HOG_CPUS="12,13" names them instead);
// - the membership update (10 tagged notes over a membership of 10,000
//   rows) against its floor, the same statements raw (target: at most 1.5x),
//   and PrepareSyncWrite against its own floor (target: at most 1.5x);
// - a drain of 5,000 note edits through the real write tick (prepare, POST,
//   reply apply) at batch limits 100 and 1000: mutations per second with the
//   write lane's 100 ms re-arm added per batch, and the share of each step
//   (prepare and apply timed on the database thread, the POST the rest of the
//   tick);
// - a reply of 1,000 results applied, against one UPDATE of the same outbox
//   rows by an id array;
// - growth: after the drain, its echoes and a clean-up at +72 h both outbox
//   tables are empty (the benchmark fails otherwise); resident memory over a
//   soak of drains, and over read ticks that find nothing new; a live change
//   on one shape reaching the tables, against the peer's hold time plus
//   100 ms.
// The read side runs through the database state's read tick; echoes arrive
// through it.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "bench/app/sync_peer_state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/tables.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/sync/testing/write_reply.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/db_thread.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

namespace sync = bc::plugins::db::sync;
namespace worker = bc::plugins::db::worker;
namespace state = bc::plugins::db::state;
using bc::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* outbox_bench_user = "5b5b5b5b-1111-4111-8111-111111111111";
constexpr const char* outbox_bench_profile = "5b5b5b5b-4444-4444-8444-444444444444";
// The drained notes live in the first context; rows made for one benchmark
// and removed after it in the second.
constexpr const char* outbox_bench_context = "5b5b5b5b-2222-4222-8222-222222222222";
constexpr const char* outbox_scratch_context = "5b5b5b5b-2222-4222-8222-333333333333";
constexpr const char* outbox_bench_token = "tok-outbox-bench";
constexpr const char* outbox_bench_stamp = "2026-03-01T10:00:00.000Z";
// The server's time of the own writes its echoes bring back.
constexpr const char* outbox_echo_stamp = "2026-03-02T10:00:00.000Z";
constexpr int outbox_drained_notes = 5000;
constexpr int outbox_dirty_notes = 1000;
// The write lane's re-arm after a batch that did work.
constexpr double outbox_rearm_ms = 100;
// Held live reads while echoes are read; the live-change figure uses the
// peer's default.
constexpr int outbox_echo_hold_ms = 200;
constexpr int outbox_live_hold_ms = 1000;

Json outbox_peer_row(std::string_view table, Json row) {
    return bc::bench::peer_insert(table, std::move(row), outbox_bench_stamp);
}

std::string outbox_note_id(int n) { return fmt::format("5b5b5b5b-3333-4333-8333-{:012d}", n); }

// Time spent in each step of a drain, and its batches.
struct DrainTimes {
    Clock::duration prepare{};
    Clock::duration post{};
    Clock::duration apply{};
    std::int64_t batches = 0;
    std::int64_t mutations = 0;
};

struct BenchOutboxApp : bc::bench::BenchApp {
    BenchOutboxApp() : BenchApp("sync_outbox") {
        if (!ready()) return;
        auto started = sync::testing::BackendPeer::start();
        if (!started) {
            error = "backend peer: " + started.error().to_string();
            return;
        }
        peer = std::move(*started);
        if (auto failed = peer_settings(outbox_echo_hold_ms); !failed.empty()) {
            error = failed;
            return;
        }
        // The user's profile, two contexts and the notes to edit, at the peer;
        // they reach the local tables through the read side.
        Json ops = Json::array();
        ops.push_back(outbox_peer_row("cef_profile", {{"id", outbox_bench_profile},
                                                      {"user_id", outbox_bench_user},
                                                      {"name", "Bench"},
                                                      {"is_default", true},
                                                      {"created_at", outbox_bench_stamp}}));
        for (const char* context : {outbox_bench_context, outbox_scratch_context}) {
            ops.push_back(outbox_peer_row("context", {{"id", context},
                                                      {"user_id", outbox_bench_user},
                                                      {"cef_profile_id", outbox_bench_profile},
                                                      {"title", "Bench"},
                                                      {"description", ""},
                                                      {"color", "#112233"},
                                                      {"last_visit_at", outbox_bench_stamp},
                                                      {"archived", false},
                                                      {"created_at", outbox_bench_stamp}}));
        }
        for (int n = 1; n <= outbox_drained_notes; ++n) {
            ops.push_back(outbox_peer_row("canvas_note", {{"id", outbox_note_id(n)},
                                                          {"context_id", outbox_bench_context},
                                                          {"group_id", nullptr},
                                                          {"position_x", 1.5 * n},
                                                          {"position_y", 0},
                                                          {"scale", 1},
                                                          {"color", "#F7EECC"},
                                                          {"content", fmt::format("note {}", n)},
                                                          {"created_at", outbox_bench_stamp}}));
        }
        if (auto seeded = peer->apply(ops); !seeded) {
            error = "peer seed: " + seeded.error().to_string();
            return;
        }
        if (auto failed = raw_batch(
                fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1", outbox_bench_user));
            !failed.empty()) {
            error = failed;
            return;
        }
        // A worker of the production kind on a connection of its own, with
        // the real shape apply; the write requests are the worker's own.
        worker::DbWorkerOptions options;
        options.open = [info = conninfo] { return bc::plugins::db::connection::EmbeddedDbConnection::connect(info); };
        auto started_worker = worker::DbWorkerHandle::start(std::move(options));
        if (!started_worker) {
            error = started_worker.error().to_string();
            return;
        }
        m_worker.emplace(std::move(*started_worker));
        sender = m_worker->sender();
        if (auto failed = start_write_state(); !failed.empty()) {
            error = failed;
            return;
        }
        if (auto failed = read_until_live(); !failed.empty()) {
            error = "first read: " + failed;
            return;
        }
        const std::string synced = raw_value({"SELECT count(*) FROM canvas_note WHERE synced", {}});
        if (synced != std::to_string(outbox_drained_notes)) {
            error = fmt::format("expected {} synced notes after the first read, got {}", outbox_drained_notes, synced);
            return;
        }
        if (!raw_ok(::PQprepare(raw, "bench_dirty_notes",
                                "SELECT id, context_id, group_id, position_x, position_y, scale, color, content, "
                                "created_at, updated_at, modified_columns, new, deleted FROM canvas_note WHERE "
                                "synced = false AND sent_to_server = false AND deleted = false ORDER BY updated_at, "
                                "id LIMIT 1000",
                                0, nullptr)))
            return;
        if (auto failed = prepare_floor_statements(); !failed.empty()) {
            error = failed;
            return;
        }
        raw_ok(
            ::PQprepare(raw, "bench_membership_rows",
                        "SELECT row_id, entry FROM sync_shape_membership_row WHERE user_id = $1::uuid AND shape_key = "
                        "'canvas_note' AND row_id = ANY($2::text[])",
                        0, nullptr));
        raw_ok(::PQprepare(raw, "bench_accept_mutations",
                           "UPDATE sync_outbox_mutation SET status = 'accepted_waiting_echo', accepted_at = now(), "
                           "updated_at = now() WHERE client_mutation_id = ANY($1::text[])",
                           0, nullptr));
    }

    ~BenchOutboxApp() {
        if (ticking) ticking->shutdown();
        ticking_sync.reset();
        ticking.reset();
        m_worker.reset();
        peer.reset();
    }

    // A database state of its own pointed at the peer, signed in with the
    // peer's token, whose write tick the drain runs; its worker times the
    // two write requests where they run. The scheduler is started for its
    // generation only: its own timers wait on a clock that never moves.
    std::string start_write_state() {
        state::DbStateOptions o = state::testing::write_state_options(folder, conninfo);
        o.worker = [this](const bc::platform::shell::AppHandle& app, const std::filesystem::path&) {
            worker::DbWorkerOptions w;
            w.open = [info = conninfo] { return bc::plugins::db::connection::EmbeddedDbConnection::connect(info); };
            worker::install_write_handlers(w.handlers, app);
            // The two write requests timed where they run.
            w.handlers.set<worker::RunOnDatabaseThread>(
                [this](worker::DbWorkerContext& context, worker::RunOnDatabaseThread& request) {
                    const auto t0 = Clock::now();
                    auto out = request.run(context);
                    if (request.name == sync::write_preparation_name) tick_prepare += Clock::now() - t0;
                    if (request.name == sync::write_response_apply_name) tick_apply += Clock::now() - t0;
                    return out;
                });
            return w;
        };
        sync::state::SyncStateOptions so;
        so.sync_http = {.extra_ca_pem = peer->ca_pem()};
        so.backend_api_url = [origin = peer->origin()]() -> bc::Result<std::string> { return origin + "/"; };
        so.sync_runtime = &still;
        so.sync_tick = [](sync::SyncLane, sync::DbSyncRunInput, std::uint64_t) -> bc::Result<sync::DbSyncTickOutput> {
            return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
        };
        ticking.emplace(state::DbState::create(handle(), std::move(o)));
        ticking_sync.emplace(sync::state::SyncState::create(handle(), *ticking, std::move(so)));
        ticking_sync->start_sync_scheduler();
        bc::bench::sign_in_with_token(auth, outbox_bench_user, outbox_bench_token);
        return {};
    }

    // One tick of the state's read lane.
    bc::Result<sync::DbSyncTickOutput> read_tick() {
        return ticking_sync->sync_read_once({}, auth, scheduler_generation);
    }

    // Read ticks until one reads every level with every shape live.
    std::string read_until_live() {
        for (int tick = 0; tick < 100; ++tick) {
            auto out = read_tick();
            if (!out) return "read tick: " + out.error().to_string();
            const bool through =
                out->status == sync::DbSyncTickStatus::Idle || out->status == sync::DbSyncTickStatus::Applied;
            if (through && out->next_delay_ms == sync::default_read_interval_ms) return {};
            if (!through && out->status != sync::DbSyncTickStatus::RetryableFailure)
                return fmt::format("read tick ended {}: {}", sync::tick_status_name(out->status),
                                   out->message.value_or(""));
        }
        return "the shapes were not all live after 100 read ticks";
    }

    std::string peer_settings(int hold_ms) {
        auto set = peer->control(Json{
            {"settings",
             {{"tokens", {{outbox_bench_token, outbox_bench_user}}}, {"pageSize", 1000}, {"liveHoldMs", hold_ms}}}});
        return set ? std::string() : "peer settings: " + set.error().to_string();
    }

    // The write preparation through the worker: the batch, or nothing to send.
    std::string prepare(std::int64_t limit, std::optional<sync::PreparedSyncWrite>& out) {
        auto prepared = sync::request_prepare_write(sender, std::string(outbox_bench_user), limit);
        if (!prepared) return "prepare: " + prepared.error().to_string();
        out = std::move(*prepared);
        return {};
    }

    std::string apply_reply(const std::string& batch_id, Json body) {
        auto applied = sync::request_apply_write_response(
            sender, {.user_id = outbox_bench_user, .client_batch_id = batch_id, .response = std::move(body)});
        return applied ? std::string() : "apply: " + applied.error().to_string();
    }

    // Write ticks until one finds nothing to send.
    std::string drain(std::int64_t limit, DrainTimes& times) {
        const sync::DbSyncRunInput input{.overrides = {.batch_limit = limit}, .api_url = ""};
        for (int guard = 0; guard < 10000; ++guard) {
            tick_prepare = {};
            tick_apply = {};
            const auto t0 = Clock::now();
            auto out = ticking_sync->sync_write_drain_once(input, auth, scheduler_generation);
            const auto took = Clock::now() - t0;
            if (!out) return "write tick: " + out.error().to_string();
            if (out->status == sync::DbSyncTickStatus::Idle) {
                times.prepare += tick_prepare;
                return {};
            }
            if (out->status != sync::DbSyncTickStatus::Sent)
                return fmt::format("write tick ended {}: {}", static_cast<int>(out->status), out->message.value_or(""));
            const std::string counts = out->message.value_or("");
            if (!counts.ends_with("rejected=0")) return "write tick: " + counts;
            times.prepare += tick_prepare;
            times.apply += tick_apply;
            times.post += took - tick_prepare - tick_apply;
            ++times.batches;
            times.mutations += std::stoll(counts.substr(counts.find('=') + 1));
        }
        return "the drain did not end";
    }

    // Every drained note edited once more, as a user's edits are recorded.
    std::string edit_notes(int count) {
        return raw_exec(
            {"UPDATE canvas_note SET content = 'edit ' || $1 || ' ' || id WHERE context_id = $2::uuid AND "
             "id IN (SELECT id FROM canvas_note WHERE context_id = $2::uuid ORDER BY id LIMIT $3::int)",
             {std::to_string(++m_edits), outbox_bench_context, std::to_string(count)}});
    }

    std::string count_of(const std::string& sql) { return raw_value({sql, {}}); }

    // Read ticks until no accepted mutation waits for its echo.
    std::string settle_echoes() {
        auto settled = bc::bench::settle_outbox_echoes(
            [this] { return read_tick(); },
            [this] { return count_of("SELECT count(*) FROM sync_outbox_mutation WHERE status <> 'echoed'"); });
        if (!settled.starts_with("the echoes did not settle")) return settled;
        return settled + ": " +
               count_of(
                   "SELECT string_agg(status || '=' || n, ', ') FROM (SELECT status, count(*) n FROM "
                   "sync_outbox_mutation GROUP BY status) s");
    }

    // `count` dirty notes in the scratch context (new, unsent).
    std::string dirty_scratch_notes(int count) {
        return raw_exec(
            {"INSERT INTO canvas_note (context_id, position_x, position_y, content) SELECT $1::uuid, n, 0, "
             "'scratch ' || n FROM generate_series(1, $2::int) n",
             {outbox_scratch_context, std::to_string(count)}});
    }

    // The scratch notes and every unsettled outbox row gone, as before.
    std::string clear_scratch() {
        return raw_batch(fmt::format(
            "BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); DELETE FROM canvas_note WHERE "
            "context_id = '{}'; DELETE FROM sync_outbox_mutation WHERE status <> 'echoed'; DELETE FROM "
            "sync_outbox_batch b WHERE NOT EXISTS (SELECT 1 FROM sync_outbox_mutation m WHERE m.client_batch_id = "
            "b.client_batch_id); COMMIT;",
            outbox_scratch_context));
    }

    // The unsent batches gone, and their dead rows with them: the application
    // never deletes unsent mutations, so a round should not pay for the
    // previous round's in its scans of the outbox.
    std::string clear_unsent_batches() {
        if (auto failed = raw_batch(
                "BEGIN; DELETE FROM sync_outbox_mutation WHERE status <> 'echoed'; DELETE FROM sync_outbox_batch b "
                "WHERE NOT EXISTS (SELECT 1 FROM sync_outbox_mutation m WHERE m.client_batch_id = b.client_batch_id); "
                "COMMIT;");
            !failed.empty())
            return failed;
        return raw_batch("VACUUM sync_outbox_mutation, sync_outbox_batch");
    }

    // `count` settled mutations of the user, kept from the last 72 hours as
    // a user's history would be: echoed edits of as many notes, in batches
    // of 1,000, echoed over the last 70 hours; then analysed, as the
    // automatic analyse would have done after so many rows.
    std::string seed_settled(int count) {
        const std::string batches = fmt::format(
            "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status, sent_at, "
            "acked_at, echoed_at, created_at) SELECT 'settled-b-' || b, '{0}', 'sha256:settled', '{{}}', 'echoed', "
            "t, t, t, t FROM generate_series(0, ({1} - 1) / 1000) b, LATERAL (SELECT now() - (b % 70) * interval "
            "'1 hour' AS t) at_time",
            outbox_bench_user, count);
        const std::string mutations = fmt::format(
            "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
            "pk_hash, modified_columns, values_hash, status, response_json, created_at, accepted_at, echoed_at, "
            "updated_at) SELECT 'settled-m-' || n, 'settled-b-' || (n / 1000), '{0}', 'canvas_note', 'update', "
            "jsonb_build_object('id', id), 'sha256:' || md5(id), ARRAY['content'], 'sha256:' || md5('v' || n), "
            "'echoed', jsonb_build_object('client_mutation_id', 'settled-m-' || n, 'status', 'applied'), t, t, t, t "
            "FROM generate_series(0, {1} - 1) n, LATERAL (SELECT '5b5b5b5b-6666-4666-8666-' || lpad(n::text, 12, "
            "'0') AS id, now() - ((n / 1000) % 70) * interval '1 hour' AS t) row_at",
            outbox_bench_user, count);
        if (auto failed = raw_batch("BEGIN;" + batches + ";" + mutations + "; COMMIT;"); !failed.empty()) return failed;
        return raw_batch("VACUUM ANALYZE sync_outbox_mutation, sync_outbox_batch");
    }

    // The seeded settled rows gone again.
    std::string clear_settled() {
        if (auto failed = raw_batch("BEGIN; DELETE FROM sync_outbox_mutation WHERE client_mutation_id LIKE "
                                    "'settled-m-%'; DELETE FROM sync_outbox_batch WHERE client_batch_id LIKE "
                                    "'settled-b-%'; COMMIT;");
            !failed.empty())
            return failed;
        return raw_batch("VACUUM ANALYZE sync_outbox_mutation, sync_outbox_batch");
    }

    // Notes of the scratch context as the server wrote them (synced), in
    // sets of `count` for the own-echo benchmark: set s, note n.
    static std::string echo_note_id(int set, int n) {
        return fmt::format("5b5b5b5b-7777-4777-8{:03d}-{:012d}", set, n);
    }

    std::string echo_notes(int sets, int count) {
        return raw_batch(fmt::format(
            "BEGIN; SELECT set_config('electric.syncing', 'true', true); INSERT INTO canvas_note (id, context_id, "
            "position_x, position_y, scale, color, content, created_at, updated_at) SELECT ('5b5b5b5b-7777-4777-8' || "
            "lpad(s::text, 3, '0') || '-' || lpad(n::text, 12, '0'))::uuid, '{0}', n, 0, 1, '#F7EECC', 'note', "
            "'{1}', '{1}' FROM generate_series(0, {2} - 1) s, generate_series(1, {3}) n; COMMIT;",
            outbox_scratch_context, outbox_bench_stamp, sets, count));
    }

    // One set's notes edited locally and sent: prepared and accepted batch
    // by batch, as the write lane leaves them waiting for their echo. The
    // mutation of each note, and the batches, come back.
    std::string accepted_edits(int set, int count, const std::string& content, std::vector<std::string>& mutations,
                               std::vector<std::string>& batches) {
        std::string failed = raw_exec(
            {"UPDATE canvas_note SET content = $1 || ' ' || id WHERE context_id = $2::uuid AND id::text LIKE $3",
             {content, outbox_scratch_context, fmt::format("5b5b5b5b-7777-4777-8{:03d}-%", set)}});
        if (!failed.empty()) return failed;
        mutations.assign(static_cast<std::size_t>(count), std::string());
        for (int sent = 0; sent < count;) {
            std::optional<sync::PreparedSyncWrite> batch;
            if (failed = prepare(1000, batch); !failed.empty()) return failed;
            if (!batch) return fmt::format("only {} of {} edits were sent", sent, count);
            for (const auto& m : batch->request["mutations"]) {
                const std::string id = m["pk"]["id"].get<std::string>();
                const int n = std::stoi(id.substr(id.size() - 12));
                if (n < 1 || n > count) return "a batch held a note of another set: " + id;
                mutations[static_cast<std::size_t>(n - 1)] = m["client_mutation_id"].get<std::string>();
                ++sent;
            }
            batches.push_back(batch->client_batch_id);
            if (failed = apply_reply(batch->client_batch_id, sync::testing::full_write_reply(batch->request));
                !failed.empty())
                return failed;
        }
        return {};
    }

    // A note of the scratch context as the server sends it.
    static Json scratch_note(const std::string& id, double x, const std::string& content, const char* updated_at) {
        return Json{{"id", id},
                    {"context_id", outbox_scratch_context},
                    {"group_id", nullptr},
                    {"position_x", x},
                    {"position_y", 0},
                    {"scale", 1},
                    {"color", "#F7EECC"},
                    {"content", content},
                    {"created_at", outbox_bench_stamp},
                    {"updated_at", updated_at},
                    {"deleted", false}};
    }

    // The echo of a set's edits: every note as the server now has it, naming
    // the mutation that wrote it, in one response.
    sync::ShapeResponse echo_response(int set, int count, const std::string& content,
                                      const std::vector<std::string>& mutations) {
        sync::ShapeResponse r;
        r.table_key = "canvas_note";
        r.headers.handle = raw_value({"SELECT handle FROM sync_shape_state WHERE shape_key = 'canvas_note'", {}});
        r.headers.offset = fmt::format("{}_0", 900000000 + ++m_echo_offset);
        r.headers.cursor = "1";
        for (int n = 1; n <= count; ++n) {
            const std::string id = echo_note_id(set, n);
            sync::ElectricShapeMessage m;
            m.headers = Json{{"operation", "update"}};
            m.value = scratch_note(id, n, content + " " + id, outbox_echo_stamp);
            (*m.value)["last_client_mutation_id"] = mutations[static_cast<std::size_t>(n - 1)];
            r.messages.push_back(std::move(m));
        }
        return r;
    }

    // A shape response applied through the worker; its own echoes counted.
    std::string apply_shape(sync::ShapeResponse response) {
        auto applied = sync::request_apply_shape_response(
            sender, handle(),
            {.user_id = outbox_bench_user, .table_key = "canvas_note", .response = std::move(response)});
        if (!applied) return "shape apply: " + applied.error().to_string();
        const auto* done = std::get_if<sync::ShapeApplied>(&*applied);
        if (done == nullptr) return "the response was not applied";
        m_echo_own = done->result.own_echoes;
        return {};
    }

    // The same change as an echo's apply, made by raw statements with every
    // value made beforehand: the rows marked sent, each row written with the
    // server's values (one prepared UPDATE per row, or one UPDATE of them
    // all), the mutations and batches echoed and the shape's position kept.
    // With `change_log` the writes also log their rows for the live pools,
    // as the application's own writes do, and the logged rows are taken back
    // in one statement before the commit, as the application takes them.
    std::string raw_echo(int set, int count, const std::string& content, const std::vector<std::string>& mutations,
                         const std::vector<std::string>& batches, bool one_statement, bool change_log = false) {
        std::vector<std::string> ids, contents, positions;
        for (int n = 1; n <= count; ++n) {
            ids.push_back(echo_note_id(set, n));
            contents.push_back(content + " " + ids.back());
            positions.push_back(std::to_string(n));
        }
        const std::string id_array = array_literal({ids.begin(), ids.end()});
        const std::string content_array = array_literal({contents.begin(), contents.end()});
        const std::string position_array = array_literal({positions.begin(), positions.end()});
        const std::string mutation_array = array_literal({mutations.begin(), mutations.end()});
        const std::string batch_array = array_literal({batches.begin(), batches.end()});
        const std::string offset = fmt::format("{}_0", 900000000 + ++m_echo_offset);
        // A batch of its own each time, as the application's writes have:
        // one name for all would have its take walk the index entries that
        // the earlier rounds' taken rows leave until the next vacuum.
        const std::string log_batch = fmt::format("bench-raw-echo-{}", m_echo_offset);
        const auto t0 = Clock::now();
        bool done =
            raw_ok(::PQexec(raw, "BEGIN")) &&
            (change_log ? floor_step("echo_settings_logged", {log_batch.c_str()}) : floor_step("echo_settings", {})) &&
            floor_step("echo_mark_sent", {id_array.c_str()});
        if (one_statement) {
            done = done && floor_step("echo_rows", {id_array.c_str(), position_array.c_str(), content_array.c_str(),
                                                    outbox_bench_stamp, outbox_echo_stamp});
        } else {
            for (std::size_t i = 0; done && i < ids.size(); ++i) {
                done = floor_step("echo_row", {ids[i].c_str(), outbox_scratch_context, positions[i].c_str(),
                                               contents[i].c_str(), outbox_bench_stamp, outbox_echo_stamp});
            }
        }
        done = done && floor_step("echo_mutations", {mutation_array.c_str()}) &&
               floor_step("echo_batches", {outbox_bench_user, batch_array.c_str()}) &&
               floor_step("echo_position", {outbox_bench_user, offset.c_str()}) &&
               (!change_log || floor_step("echo_take_log", {log_batch.c_str()})) && raw_ok(::PQexec(raw, "COMMIT"));
        m_echo_raw += Clock::now() - t0;
        if (done) return {};
        raw_ok(::PQexec(raw, "ROLLBACK"));
        return "raw echo: " + error;
    }

    std::string prepare_echo_statements() {
        if (m_echo_prepared) return {};
        m_echo_prepared = true;
        const std::pair<const char*, const char*> statements[] = {
            {"echo_settings",
             "SELECT set_config('electric.syncing', 'true', true), set_config('electric.own_echo', 'true', true)"},
            {"echo_settings_logged",
             "SELECT set_config('electric.syncing', 'true', true), set_config('electric.own_echo', 'true', true), "
             "set_config('brindlecourt.pool_change_batch_id', $1, true)"},
            {"echo_take_log",
             "WITH taken AS (DELETE FROM meta.pool_change_log WHERE batch_id = $1 RETURNING id, "
             "table_name, pool_name, snapshot, op, row_id, context_id, row_json) SELECT table_name, pool_name, "
             "snapshot, op, row_id, context_id, row_json FROM taken ORDER BY id"},
            {"echo_mark_sent",
             "UPDATE canvas_note SET sent_to_server = true WHERE id = ANY($1::uuid[]) AND updated_at <= now()"},
            {"echo_row",
             "UPDATE canvas_note SET context_id = $2::uuid, group_id = NULL, position_x = $3::float8, position_y = 0, "
             "scale = 1, color = '#F7EECC', content = $4, created_at = $5::timestamptz, updated_at = $6::timestamptz, "
             "deleted = false WHERE id = $1::uuid"},
            {"echo_rows",
             "UPDATE canvas_note AS target SET group_id = NULL, position_x = row_value.x, position_y = 0, scale = 1, "
             "color = '#F7EECC', content = row_value.content, created_at = $4::timestamptz, updated_at = "
             "$5::timestamptz, deleted = false FROM unnest($1::uuid[], $2::float8[], $3::text[]) AS row_value(id, x, "
             "content) WHERE target.id = row_value.id"},
            {"echo_mutations",
             "UPDATE sync_outbox_mutation SET status = 'echoed', echoed_at = COALESCE(echoed_at, now()), updated_at = "
             "now(), last_error = NULL WHERE client_mutation_id = ANY($1::text[])"},
            {"echo_batches",
             "UPDATE sync_outbox_batch SET status = 'echoed', echoed_at = now(), last_error = NULL WHERE user_id = "
             "$1::uuid AND client_batch_id = ANY($2::text[]) AND NOT EXISTS (SELECT 1 FROM sync_outbox_mutation m "
             "WHERE m.client_batch_id = sync_outbox_batch.client_batch_id AND m.status <> 'echoed')"},
            {"echo_position",
             "UPDATE sync_shape_state SET \"offset\" = $2, cursor = '1', last_synced_at = now() WHERE user_id = "
             "$1::uuid AND shape_key = 'canvas_note'"},
        };
        for (const auto& [name, sql] : statements) {
            if (!raw_ok(::PQprepare(raw, name, sql, 0, nullptr))) return fmt::format("{}: {}", name, error);
        }
        return {};
    }

    // What a set ends as after its echo: every note synced with the
    // server's content, every mutation and batch echoed.
    std::string echo_outcome(int set, int count, const std::string& content, const std::vector<std::string>& batches) {
        return raw_value({"SELECT (SELECT count(*) FROM canvas_note WHERE id::text LIKE $1 AND synced AND NOT "
                          "sent_to_server AND content = $2 || ' ' || id) || '/' || (SELECT count(*) FROM "
                          "sync_outbox_mutation WHERE client_batch_id = ANY($3::text[]) AND status = 'echoed') || '/' "
                          "|| (SELECT count(*) FROM sync_outbox_batch WHERE client_batch_id = ANY($3::text[]) AND "
                          "status = 'echoed')",
                          {fmt::format("5b5b5b5b-7777-4777-8{:03d}-%", set), content,
                           array_literal({batches.begin(), batches.end()})}}) ==
                       fmt::format("{0}/{0}/{1}", count, batches.size())
                   ? std::string()
                   : fmt::format("set {} did not end synced and echoed", set);
    }

    // The shape's stored state, kept aside while responses of the benchmark's
    // own are applied, and put back after.
    std::string save_shape_state() {
        return raw_batch(
            "DROP TABLE IF EXISTS bench_saved_shape_state, bench_saved_shape_rows; CREATE TABLE "
            "bench_saved_shape_state AS SELECT * FROM sync_shape_state WHERE shape_key = 'canvas_note'; "
            "CREATE TABLE bench_saved_shape_rows AS SELECT * FROM sync_shape_membership_row WHERE "
            "shape_key = 'canvas_note'");
    }

    std::string restore_shape_state() {
        return raw_batch(
            "BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); DELETE FROM "
            "sync_shape_state WHERE shape_key = 'canvas_note'; INSERT INTO sync_shape_state SELECT * FROM "
            "bench_saved_shape_state; INSERT INTO sync_shape_membership_row SELECT * FROM "
            "bench_saved_shape_rows; DROP TABLE bench_saved_shape_state, bench_saved_shape_rows; COMMIT;");
    }

    // The shape's stored state back and the scratch notes gone after a
    // benchmark's own responses; the first failure, `failed` first.
    std::string put_shape_back(const std::string& failed) {
        std::string restored = restore_shape_state();
        if (restored.empty()) restored = clear_scratch();
        return failed.empty() ? restored : failed;
    }

    // The shape's membership as 10,000 tagged rows of the scratch context
    // (stored one per row), as a user with that many notes has it.
    std::string tagged_membership(int rows) {
        return raw_batch(fmt::format(
            "BEGIN; DELETE FROM sync_shape_membership_row WHERE shape_key = 'canvas_note'; UPDATE sync_shape_state "
            "SET membership = '{{\"disjunct_positions\": [[0]]}}' WHERE shape_key = 'canvas_note'; INSERT INTO "
            "sync_shape_membership_row (user_id, shape_key, row_id, entry, pending) SELECT '{0}', 'canvas_note', "
            "'5b5b5b5b-8888-4888-8888-' || lpad(n::text, 12, '0'), jsonb_build_object('tags', jsonb_build_array("
            "jsonb_build_object('pos', 0, 'value', '{1}')), 'active_conditions', NULL, 'pending_delete', false), false "
            "FROM generate_series(1, {2}) n; COMMIT; ANALYZE sync_shape_membership_row;",
            outbox_bench_user, outbox_scratch_context, rows));
    }

    // Ten notes new to the shape, tagged with their context, in one response.
    std::vector<std::string> membership_ids(int count) {
        std::vector<std::string> ids;
        for (int n = 0; n < count; ++n) ids.push_back(fmt::format("5b5b5b5b-8888-4888-9888-{:012d}", ++m_member_id));
        return ids;
    }

    sync::ShapeResponse tagged_response(const std::vector<std::string>& ids) {
        sync::ShapeResponse r;
        r.table_key = "canvas_note";
        r.headers.handle = raw_value({"SELECT handle FROM sync_shape_state WHERE shape_key = 'canvas_note'", {}});
        r.headers.offset = fmt::format("{}_0", 900000000 + ++m_echo_offset);
        r.headers.cursor = "1";
        for (const auto& id : ids) {
            sync::ElectricShapeMessage m;
            m.headers = Json{{"operation", "insert"}, {"tags", Json::array({outbox_scratch_context})}};
            m.value = scratch_note(id, 1.5, "member", outbox_bench_stamp);
            r.messages.push_back(std::move(m));
        }
        return r;
    }

    // The plain read of what the update touched: its membership rows.
    std::string raw_membership_select(const std::string& id_array) {
        const char* values[2] = {outbox_bench_user, id_array.c_str()};
        PGresult* r = ::PQexecPrepared(raw, "bench_membership_rows", 2, values, nullptr, nullptr, 0);
        const bool found = ::PQresultStatus(r) == PGRES_TUPLES_OK && ::PQntuples(r) == 10;
        if (!raw_ok(r)) return error;
        return found ? std::string() : "the membership rows were not all there";
    }

    // The statements the membership update runs, prepared on the raw
    // connection, in the order it runs them.
    std::string prepare_membership_floor() {
        if (m_member_prepared) return {};
        m_member_prepared = true;
        const std::pair<const char*, const char*> statements[] = {
            {"member_user", "SELECT last_authenticated_user_id::text AS user_id FROM app_state WHERE id = 1"},
            {"member_setting", "SELECT set_config($1, $2, true)"},
            {"member_state",
             "SELECT handle, \"offset\", cursor, status, last_error, membership FROM sync_shape_state WHERE user_id = "
             "$1::uuid AND shape_key = $2"},
            {"member_rows",
             "SELECT row_id, entry FROM sync_shape_membership_row WHERE user_id = $1::uuid AND shape_key = $2 AND "
             "(pending OR row_id = ANY($3::text[]))"},
            {"member_local",
             "SELECT id::text AS id, context_id::text AS context_id, deleted, synced, \"new\", updated_at::text AS "
             "updated_at FROM canvas_note WHERE id = ANY($1::uuid[])"},
            {"member_latest",
             "SELECT DISTINCT ON (mutation.pk_hash) mutation.pk_hash, mutation.client_mutation_id, mutation.op, "
             "mutation.status, batch.sent_at::text AS sent_at FROM sync_outbox_mutation mutation LEFT JOIN "
             "sync_outbox_batch batch ON batch.client_batch_id = mutation.client_batch_id WHERE mutation.user_id = "
             "$1::uuid AND mutation.table_key = $2 AND mutation.pk_hash = ANY($3::text[]) ORDER BY mutation.pk_hash, "
             "mutation.created_at DESC"},
            {"member_contexts",
             "SELECT id::text AS id, user_id::text AS user_id, deleted FROM context WHERE id = ANY($1::uuid[])"},
            {"member_insert",
             "INSERT INTO canvas_note (id, context_id, group_id, position_x, position_y, scale, color, content, "
             "created_at, updated_at, deleted) VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5, $6, $7, $8, "
             "$9::timestamptz, $10::timestamptz, $11)"},
            {"member_upsert",
             "INSERT INTO sync_shape_membership_row (user_id, shape_key, row_id, entry, pending) SELECT $1::uuid, $2, "
             "changed.key, changed.value -> 'entry', (changed.value ->> 'pending')::boolean FROM jsonb_each($3::jsonb) "
             "AS changed WHERE EXISTS (SELECT 1 FROM sync_shape_state WHERE user_id = $1::uuid AND shape_key = $2) ON "
             "CONFLICT (user_id, shape_key, row_id) DO UPDATE SET entry = EXCLUDED.entry, pending = EXCLUDED.pending"},
            {"member_position",
             "UPDATE sync_shape_state SET shape_version = $3, endpoint = $4, handle = $5, \"offset\" = $6, cursor = "
             "$7, status = $8, membership = CASE WHEN $10::boolean THEN membership ELSE $9::jsonb END, last_synced_at "
             "= now(), last_error = NULL, updated_at = now() WHERE user_id = $1::uuid AND shape_key = $2"},
            {"member_changes",
             "WITH taken AS (DELETE FROM meta.pool_change_log WHERE batch_id = $1 RETURNING id, table_name, "
             "pool_name, snapshot, op, row_id, context_id, row_json) SELECT table_name, pool_name, snapshot, op, "
             "row_id, context_id, row_json FROM taken ORDER BY id"},
            {"member_embedding_row",
             "SELECT context_id::text AS context_id, content FROM canvas_note WHERE id = $1::uuid AND deleted = false"},
            {"member_embedding_hash",
             "SELECT content_hash FROM agent_resource_embedding WHERE context_id = $1::uuid AND resource_type = "
             "$2::agent_resource_type AND resource_key = $3"},
            {"member_consent",
             "SELECT statistics_consent.granted AS granted FROM app_state JOIN statistics_consent ON "
             "statistics_consent.user_id IS NOT DISTINCT FROM app_state.last_authenticated_user_id WHERE app_state.id "
             "= 1"},
            {"member_prune", "DELETE FROM meta.pool_change_log WHERE created_at < now() - interval '1 hour'"},
        };
        for (const auto& [name, sql] : statements) {
            if (!raw_ok(::PQprepare(raw, name, sql, 0, nullptr))) return fmt::format("{}: {}", name, error);
        }
        return {};
    }

    // Every value of one floor run, made beforehand.
    struct MembershipFloorValues {
        std::vector<std::string> ids;
        std::string batch_id, id_array, hash_array, changed, handle, offset;
    };

    MembershipFloorValues membership_floor_values(const std::vector<std::string>& ids) {
        MembershipFloorValues v;
        v.ids = ids;
        v.batch_id = bc::uuid::new_v4();
        Json changed = Json::object();
        std::vector<std::string> hashes;
        for (const auto& id : ids) {
            hashes.push_back(sync::canonical_json_hash(Json{{"id", id}}));
            changed[id] = Json{{"entry",
                                {{"tags", Json::array({{{"pos", 0}, {"value", outbox_scratch_context}}})},
                                 {"pending_delete", false},
                                 {"active_conditions", nullptr}}},
                               {"pending", false}};
        }
        v.id_array = array_literal({ids.begin(), ids.end()});
        v.hash_array = array_literal({hashes.begin(), hashes.end()});
        v.changed = bc::json::dump(changed);
        v.handle = raw_value({"SELECT handle FROM sync_shape_state WHERE shape_key = 'canvas_note'", {}});
        v.offset = fmt::format("{}_0", 900000000 + ++m_echo_offset);
        return v;
    }

    // The membership update's statements over raw libpq, one round trip each.
    std::string raw_membership_floor(const MembershipFloorValues& v) {
        const char* user = outbox_bench_user;
        const char* context = outbox_scratch_context;
        const std::string contexts = fmt::format("{{{}}}", context);
        bool done = raw_ok(::PQexec(raw, "BEGIN")) && floor_step("member_user", {}) &&
                    floor_step("member_setting", {"brindlecourt.pool_change_batch_id", v.batch_id.c_str()}) &&
                    floor_step("member_setting", {"electric.syncing", "true"}) &&
                    floor_step("member_state", {user, "canvas_note"}) &&
                    floor_step("member_rows", {user, "canvas_note", v.id_array.c_str()}) &&
                    floor_step("member_local", {v.id_array.c_str()}) &&
                    floor_step("member_latest", {user, "canvas_note", v.hash_array.c_str()}) &&
                    floor_step("member_contexts", {contexts.c_str()});
        for (std::size_t i = 0; done && i < v.ids.size(); ++i) {
            done = floor_step("member_setting", {"electric.own_echo", "false"}) &&
                   floor_step("member_insert", {v.ids[i].c_str(), context, nullptr, "1.5", "0", "1", "#F7EECC",
                                                "member", outbox_bench_stamp, outbox_bench_stamp, "f"});
        }
        done = done && floor_step("member_upsert", {user, "canvas_note", v.changed.c_str()}) &&
               floor_step("member_position", {user, "canvas_note", "local:canvas-note-read-v2",
                                              "/sync/shapes/canvas-note", v.handle.c_str(), v.offset.c_str(), "1",
                                              "catching_up", "{\"disjunct_positions\": [[0]]}", "f"}) &&
               floor_step("member_setting", {"electric.own_echo", "false"}) &&
               floor_step("member_changes", {v.batch_id.c_str()});
        for (std::size_t i = 0; done && i < v.ids.size(); ++i)
            done = floor_step("member_embedding_row", {v.ids[i].c_str()});
        for (std::size_t i = 0; done && i < v.ids.size(); ++i)
            done = floor_step("member_embedding_hash", {context, "canvas_note", v.ids[i].c_str()});
        done = done && floor_step("member_consent", {}) && raw_ok(::PQexec(raw, "COMMIT")) &&
               floor_step("member_prune", {});
        if (done) return {};
        raw_ok(::PQexec(raw, "ROLLBACK"));
        return "membership floor: " + error;
    }

    // The plain read of the same dirty rows, every value touched.
    std::string raw_dirty_select(std::size_t& bytes) {
        PGresult* r = ::PQexecPrepared(raw, "bench_dirty_notes", 0, nullptr, nullptr, nullptr, 0);
        if (::PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int row = 0; row < ::PQntuples(r); ++row) {
                for (int column = 0; column < ::PQnfields(r); ++column) bytes += ::PQgetlength(r, row, column);
            }
        }
        return raw_ok(r) ? std::string() : error;
    }

    // The statements the outbox's data model asks of a new batch, prepared on
    // the raw connection: the scan's own page query, the batch row, its
    // mutation rows in one INSERT, and the two sending marks.
    std::string prepare_floor_statements() {
        const sync::SyncTable* notes = sync::table_by_key("canvas_note");
        if (notes == nullptr) return "no canvas_note table in the catalogue";
        auto page = sync::first_dirty_page_sql(*notes, false, outbox_dirty_notes);
        if (!page) return "page query: " + page.error().to_string();
        const std::pair<const char*, std::string> statements[] = {
            {"floor_page", *page},
            {"floor_batch",
             "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, response_json, "
             "status) VALUES ($1, $2::uuid, $3, $4::text::jsonb, NULL, 'pending')"},
            {"floor_mutations",
             "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
             "pk_hash, modified_columns, values_hash, status) SELECT m.id, $1, $2::uuid, m.table_key, m.op, m.pk, "
             "m.pk_hash, m.modified::text[], m.values_hash, 'pending_send' FROM unnest($3::text[], $4::text[], "
             "$5::text[], $6::jsonb[], $7::text[], $8::text[], $9::text[]) AS m(id, table_key, op, pk, pk_hash, "
             "modified, values_hash)"},
            {"floor_batch_sending",
             "UPDATE sync_outbox_batch SET status = 'sending', sent_at = COALESCE(sent_at, now()), last_error = NULL "
             "WHERE client_batch_id = $1"},
            {"floor_mutations_sending",
             "UPDATE sync_outbox_mutation SET status = 'sending', updated_at = now(), last_error = NULL WHERE "
             "client_batch_id = $1 AND status IN ('pending_send', 'failed_retryable')"},
        };
        for (const auto& [name, sql] : statements) {
            if (!raw_ok(::PQprepare(raw, name, sql.c_str(), 0, nullptr))) return fmt::format("{}: {}", name, error);
        }
        return {};
    }

    // The values of one floor run, made from a batch the app prepared, with
    // ids of its own.
    struct FloorValues {
        std::string batch_id;
        std::string request_hash;
        std::string body;
        // Array literals: ids, tables, ops, pks, pk hashes, modified columns,
        // values hashes.
        std::vector<std::string> arrays;
    };

    static std::string array_literal(const std::vector<std::optional<std::string>>& items) {
        std::string out = "{";
        for (const auto& item : items) {
            if (out.size() > 1) out += ',';
            if (!item) {
                out += "NULL";
                continue;
            }
            out += '"';
            for (char c : *item) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
        return out + "}";
    }

    static FloorValues floor_values(const Json& request) {
        FloorValues v;
        v.batch_id = bc::uuid::new_v4();
        std::vector<std::optional<std::string>> columns[7];
        std::string mutations;
        for (Json mutation : request["mutations"]) {
            mutation["client_mutation_id"] = bc::uuid::new_v4();
            const sync::MutationText text = sync::mutation_text(mutation);
            if (!mutations.empty()) mutations += ',';
            mutations += text.text;
            std::string modified = "{";
            if (auto it = mutation.find("modified_columns"); it != mutation.end()) {
                for (const auto& name : *it) modified += (modified.size() > 1 ? "," : "") + name.get<std::string>();
            }
            columns[0].emplace_back(mutation["client_mutation_id"].get<std::string>());
            columns[1].emplace_back(mutation["table"].get<std::string>());
            columns[2].emplace_back(mutation["op"].get<std::string>());
            columns[3].emplace_back(sync::stable_json_string(mutation["pk"]));
            columns[4].emplace_back(sync::canonical_json_hash(mutation["pk"]));
            columns[5].emplace_back(modified + "}");
            columns[6].push_back(text.values_hash);
        }
        v.body = fmt::format("{{\"client_batch_id\":\"{}\",\"mutations\":[{}]}}", v.batch_id, mutations);
        v.request_hash = sync::canonical_text_hash(v.body);
        for (const auto& column : columns) v.arrays.push_back(array_literal(column));
        return v;
    }

    bool floor_step(const char* name, std::vector<const char*> values) {
        return raw_ok(::PQexecPrepared(raw, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
    }

    // The floor: the page query and the batch's two transactions, raw.
    std::string raw_floor(const FloorValues& v) {
        const char* user = outbox_bench_user;
        const bool done =
            floor_step("floor_page", {user}) && raw_ok(::PQexec(raw, "BEGIN")) &&
            floor_step("floor_batch", {v.batch_id.c_str(), user, v.request_hash.c_str(), v.body.c_str()}) &&
            floor_step("floor_mutations",
                       {v.batch_id.c_str(), user, v.arrays[0].c_str(), v.arrays[1].c_str(), v.arrays[2].c_str(),
                        v.arrays[3].c_str(), v.arrays[4].c_str(), v.arrays[5].c_str(), v.arrays[6].c_str()}) &&
            raw_ok(::PQexec(raw, "COMMIT")) && raw_ok(::PQexec(raw, "BEGIN")) &&
            floor_step("floor_batch_sending", {v.batch_id.c_str()}) &&
            floor_step("floor_mutations_sending", {v.batch_id.c_str()}) && raw_ok(::PQexec(raw, "COMMIT"));
        if (done) return {};
        raw_ok(::PQexec(raw, "ROLLBACK"));
        return "floor: " + error;
    }

    std::unique_ptr<sync::testing::BackendPeer> peer;
    std::optional<worker::DbWorkerHandle> m_worker;
    worker::DbWorkerSender sender;
    std::uint64_t m_edits = 0;
    std::uint64_t m_echo_offset = 0;
    std::uint64_t m_echo_own = 0;
    std::uint64_t m_member_id = 0;
    bool m_member_prepared = false;
    bool m_echo_prepared = false;
    Clock::duration m_echo_raw{};
    bc::runtime::Runtime still{
        bc::runtime::RuntimeOptions{.name = "outbox-still", .clock = std::make_shared<bc::runtime::ManualClock>()}};
    bc::plugins::auth::AuthState auth = bc::plugins::auth::AuthState::with_clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    std::optional<state::DbState> ticking;
    std::optional<sync::state::SyncState> ticking_sync;
    // The first start of a fresh scheduler.
    std::uint64_t scheduler_generation = 1;
    Clock::duration tick_prepare{};
    Clock::duration tick_apply{};
};

BenchOutboxApp* bench_outbox_app(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchOutboxApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return nullptr;
    }
    return &a;
}

// PrepareSyncWrite of 1,000 new notes (clean-up, stuck-send reset, scan,
// the stored batch and its marks) against a plain SELECT of the same rows.
void BM_SyncOutboxPrepare(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    if (auto failed = a->dirty_scratch_notes(outbox_dirty_notes); !failed.empty())
        return state.SkipWithError(failed.c_str());
    std::size_t mutations = 0;
    std::size_t bytes = 0;
    Json last_request;
    // The prepare, the SELECT and the floor in turn, three runs each, so that
    // the three share the machine's load. The floor is the same batch stored
    // and marked by the data model's own statements, raw, with the values
    // made beforehand: the part of the figure that no code of ours can take
    // away.
    bc::bench::OverRawTimes times;
    Clock::duration floor{};
    std::optional<BenchOutboxApp::FloorValues> values;
    auto side = [&](Clock::duration& total, auto&& before, auto&& step) -> std::string {
        for (int i = 0; i < 3; ++i) {
            std::string failed = a->clear_unsent_batches();
            if (failed.empty()) failed = before();
            if (!failed.empty()) return failed;
            const auto t0 = Clock::now();
            failed = step();
            total += Clock::now() - t0;
            if (!failed.empty()) return failed;
        }
        return {};
    };
    auto nothing = [] { return std::string(); };
    for (auto _ : state) {
        std::string failed = side(times.through, nothing, [&] {
            std::optional<sync::PreparedSyncWrite> batch;
            std::string out = a->prepare(outbox_dirty_notes, batch);
            if (out.empty() && !batch) out = "nothing to send";
            if (out.empty()) {
                mutations = batch->request["mutations"].size();
                last_request = std::move(batch->request);
            }
            return out;
        });
        if (failed.empty()) failed = side(times.direct, nothing, [&] { return a->raw_dirty_select(bytes); });
        if (failed.empty())
            failed = side(
                floor,
                [&] {
                    values = BenchOutboxApp::floor_values(last_request);
                    return std::string();
                },
                [&] { return a->raw_floor(*values); });
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        times.rounds += 3;
    }
    const std::int64_t floor_rounds = times.rounds;
    if (auto failed = a->clear_scratch(); !failed.empty()) return state.SkipWithError(failed.c_str());
    if (times.rounds == 0) return;
    if (mutations != static_cast<std::size_t>(outbox_dirty_notes))
        return state.SkipWithError(fmt::format("the batch held {} mutations", mutations).c_str());
    state.counters["prepare_ms"] = bc::bench::mean_us(times.through, times.rounds) / 1000;
    state.counters["select_ms"] = bc::bench::mean_us(times.direct, times.rounds) / 1000;
    state.counters["ratio"] =
        bc::bench::mean_us(times.through, times.rounds) / bc::bench::mean_us(times.direct, times.rounds);
    if (floor_rounds > 0) {
        const double floor_us = bc::bench::mean_us(floor, floor_rounds);
        state.counters["floor_ms"] = floor_us / 1000;
        state.counters["floor_ratio"] = floor_us / bc::bench::mean_us(times.direct, times.rounds);
        state.counters["over_floor"] = bc::bench::mean_us(times.through, times.rounds) / floor_us;
        state.counters["over_floor_target"] = 1.5;
    }
}
BENCHMARK(BM_SyncOutboxPrepare)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same PrepareSyncWrite of 1,000 new notes with 100,000 settled mutations
// kept (the 72-hour history of a busy user) and with none, in alternating
// blocks: the preparation must not read the kept rows (target: at most 1.2x).
void BM_SyncOutboxPrepareOverSettled(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    constexpr int settled = 100000;
    constexpr int per_block = 4;
    if (auto failed = a->dirty_scratch_notes(outbox_dirty_notes); !failed.empty())
        return state.SkipWithError(failed.c_str());
    // Settled rows that earlier benchmarks left are in both figures alike.
    const std::string others = a->count_of("SELECT count(*) FROM sync_outbox_mutation WHERE status = 'echoed'");
    Clock::duration over_none{}, over_settled{};
    std::int64_t rounds = 0;
    auto block = [&](Clock::duration& total) -> std::string {
        for (int i = 0; i < per_block; ++i) {
            if (auto failed = a->clear_unsent_batches(); !failed.empty()) return failed;
            std::optional<sync::PreparedSyncWrite> batch;
            const auto t0 = Clock::now();
            std::string failed = a->prepare(outbox_dirty_notes, batch);
            total += Clock::now() - t0;
            if (failed.empty() &&
                (!batch || batch->request["mutations"].size() != static_cast<std::size_t>(outbox_dirty_notes)))
                failed = "the batch did not hold the 1,000 notes";
            if (!failed.empty()) return failed;
        }
        return {};
    };
    for (auto _ : state) {
        std::string failed = block(over_none);
        if (failed.empty()) failed = a->seed_settled(settled);
        if (failed.empty()) failed = block(over_settled);
        if (failed.empty()) failed = a->clear_settled();
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        rounds += per_block;
    }
    if (auto failed = a->clear_scratch(); !failed.empty()) return state.SkipWithError(failed.c_str());
    state.counters["over_none_ms"] = bc::bench::mean_us(over_none, rounds) / 1000;
    state.counters["over_100000_ms"] = bc::bench::mean_us(over_settled, rounds) / 1000;
    state.counters["ratio"] = bc::bench::mean_us(over_settled, rounds) / bc::bench::mean_us(over_none, rounds);
    state.counters["target"] = 1.2;
    state.counters["other_settled"] = std::stod(others);
}
BENCHMARK(BM_SyncOutboxPrepareOverSettled)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A reply of 1,000 applied results through ApplySyncWriteResponse against one
// UPDATE of the same 1,000 outbox rows by an id array.
void BM_SyncOutboxReplyApply(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    Clock::duration through{}, direct{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        std::string failed = a->dirty_scratch_notes(outbox_dirty_notes);
        std::optional<sync::PreparedSyncWrite> batch;
        if (failed.empty()) failed = a->prepare(outbox_dirty_notes, batch);
        if (failed.empty() && !batch) failed = "nothing to send";
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        Json reply = sync::testing::full_write_reply(batch->request);
        std::string id_array = "{";
        for (const auto& m : batch->request["mutations"])
            id_array += (id_array.size() > 1 ? "," : "") + m["client_mutation_id"].get<std::string>();
        id_array += "}";
        auto t0 = Clock::now();
        failed = a->apply_reply(batch->client_batch_id, std::move(reply));
        through += Clock::now() - t0;
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        const char* values[1] = {id_array.c_str()};
        t0 = Clock::now();
        const bool updated =
            a->raw_ok(::PQexecPrepared(a->raw, "bench_accept_mutations", 1, values, nullptr, nullptr, 0));
        direct += Clock::now() - t0;
        if (!updated) return state.SkipWithError(a->error.c_str());
        if (failed = a->clear_scratch(); !failed.empty()) return state.SkipWithError(failed.c_str());
        ++rounds;
    }
    state.counters["apply_ms"] = bc::bench::mean_us(through, rounds) / 1000;
    state.counters["update_ms"] = bc::bench::mean_us(direct, rounds) / 1000;
    state.counters["ratio"] = bc::bench::mean_us(through, rounds) / bc::bench::mean_us(direct, rounds);
}
BENCHMARK(BM_SyncOutboxReplyApply)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// 5,000 note edits drained to the peer at one batch limit; the echoes are
// read between rounds, untimed, so each round starts from a settled outbox.
void BM_SyncOutboxDrain(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    const std::int64_t limit = state.range(0);
    DrainTimes times;
    std::int64_t rounds = 0;
    // The read ticks that bring the drained edits' echoes back, untimed.
    Clock::duration echoes{};
    for (auto _ : state) {
        state.PauseTiming();
        std::string failed = a->edit_notes(outbox_drained_notes);
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        state.ResumeTiming();
        DrainTimes round;
        if (failed = a->drain(limit, round); !failed.empty()) return state.SkipWithError(failed.c_str());
        state.PauseTiming();
        if (round.mutations != outbox_drained_notes)
            return state.SkipWithError(fmt::format("the drain sent {} mutations", round.mutations).c_str());
        const auto echoes_start = Clock::now();
        if (failed = a->settle_echoes(); !failed.empty()) return state.SkipWithError(failed.c_str());
        echoes += Clock::now() - echoes_start;
        state.ResumeTiming();
        times.prepare += round.prepare;
        times.post += round.post;
        times.apply += round.apply;
        times.batches += round.batches;
        times.mutations += round.mutations;
        ++rounds;
    }
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double rearm = outbox_rearm_ms * static_cast<double>(times.batches);
    const double total = ms(times.prepare) + ms(times.post) + ms(times.apply) + rearm;
    state.counters["batches"] = static_cast<double>(times.batches) / static_cast<double>(rounds);
    state.counters["drain_ms"] = total / static_cast<double>(rounds);
    state.counters["mutations_per_s"] = 1000.0 * static_cast<double>(times.mutations) / total;
    state.counters["mutations_per_s_no_rearm"] = 1000.0 * static_cast<double>(times.mutations) / (total - rearm);
    state.counters["share_prepare"] = ms(times.prepare) / total;
    state.counters["share_post"] = ms(times.post) / total;
    state.counters["share_apply"] = ms(times.apply) / total;
    state.counters["share_rearm"] = rearm / total;
    state.counters["echo_ticks_ms"] = ms(echoes) / static_cast<double>(rounds);
}
BENCHMARK(BM_SyncOutboxDrain)
    ->ArgName("batch_limit")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// After a drain and its echoes, a clean-up 72 hours later (the times
// backdated in SQL) leaves both outbox tables empty.
void BM_SyncOutboxEmptyAfterCleanUp(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    for (auto _ : state) {
        DrainTimes times;
        std::string failed = a->edit_notes(outbox_drained_notes);
        if (failed.empty()) failed = a->drain(100, times);
        if (failed.empty()) failed = a->settle_echoes();
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        state.counters["mutations_before"] = std::stod(a->count_of("SELECT count(*) FROM sync_outbox_mutation"));
        state.counters["batches_before"] = std::stod(a->count_of("SELECT count(*) FROM sync_outbox_batch"));
        failed = a->raw_batch(
            "UPDATE sync_outbox_mutation SET echoed_at = echoed_at - interval '73 hours', updated_at = updated_at - "
            "interval '73 hours', created_at = created_at - interval '73 hours';"
            "UPDATE sync_outbox_batch SET echoed_at = echoed_at - interval '73 hours', acked_at = acked_at - interval "
            "'73 hours', sent_at = sent_at - interval '73 hours', created_at = created_at - interval '73 hours';");
        std::optional<sync::PreparedSyncWrite> batch;
        if (failed.empty()) failed = a->prepare(100, batch);
        if (failed.empty() && batch) failed = "a batch was prepared with nothing dirty";
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        const std::string mutations = a->count_of("SELECT count(*) FROM sync_outbox_mutation");
        const std::string batches = a->count_of("SELECT count(*) FROM sync_outbox_batch");
        if (mutations != "0" || batches != "0")
            return state.SkipWithError(
                fmt::format("the outbox is not empty after the clean-up: {} mutations, {} batches", mutations, batches)
                    .c_str());
        state.counters["mutations_after"] = 0;
        state.counters["batches_after"] = 0;
    }
}
BENCHMARK(BM_SyncOutboxEmptyAfterCleanUp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Repeated drains of 1,000 edits with their echoes: resident memory stays flat.
void BM_SyncOutboxSoakMemory(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    bc::bench::resident_memory_run(state, *a, 3, static_cast<int>(state.range(0)), "drain", [&] {
        DrainTimes times;
        std::string failed = a->edit_notes(1000);
        if (failed.empty()) failed = a->drain(100, times);
        if (failed.empty()) failed = a->settle_echoes();
        return failed;
    });
}
BENCHMARK(BM_SyncOutboxSoakMemory)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Read ticks with every shape live and nothing new (ten held long polls
// each): resident memory stays flat.
void BM_SyncOutboxReadTickMemory(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    bc::bench::resident_memory_run(state, *a, 20, static_cast<int>(state.range(0)), "tick", [&] {
        auto out = a->read_tick();
        return out ? std::string() : "read tick: " + out.error().to_string();
    });
}
BENCHMARK(BM_SyncOutboxReadTickMemory)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A change at the peer while every shape's live read is held reaches the
// local table; reported against the hold time plus 100 ms.
void BM_SyncOutboxLiveChange(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    if (auto failed = a->peer_settings(outbox_live_hold_ms); !failed.empty())
        return state.SkipWithError(failed.c_str());
    double worst_ms = 0;
    double sum_ms = 0;
    double since_pass_ms = 0;
    int changes = 0;
    std::string failed;
    for (auto _ : state) {
        for (int round = 0; round < 5 && failed.empty(); ++round) {
            // A tick to come back up to date, then one whose reads are held.
            if (auto caught_up = a->read_tick(); !caught_up) {
                failed = caught_up.error().to_string();
                break;
            }
            const auto pass_start = Clock::now();
            auto held = std::async(std::launch::async, [a] { return a->read_tick(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string content = fmt::format("remote {}", round);
            const std::string id = outbox_note_id(1 + round);
            const auto t0 = Clock::now();
            auto changed = a->peer->apply(Json::array({{{"op", "update"},
                                                        {"table", "canvas_note"},
                                                        {"id", id},
                                                        {"set", {{"content", content}}},
                                                        {"partial", true}}}));
            if (!changed) {
                failed = changed.error().to_string();
                held.wait();
                break;
            }
            bool arrived = false;
            while (Clock::now() - t0 < std::chrono::seconds(10)) {
                if (a->raw_value({"SELECT content FROM canvas_note WHERE id = $1::uuid", {id}}) == content) {
                    arrived = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            since_pass_ms += std::chrono::duration<double, std::milli>(Clock::now() - pass_start).count();
            auto pass = held.get();
            if (!pass) failed = pass.error().to_string();
            if (!arrived) failed = "the change did not reach the table within 10 s";
            worst_ms = std::max(worst_ms, took);
            sum_ms += took;
            ++changes;
        }
    }
    if (auto restored = a->peer_settings(outbox_echo_hold_ms); !restored.empty() && failed.empty()) failed = restored;
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    state.counters["hold_ms"] = outbox_live_hold_ms;
    state.counters["bound_ms"] = outbox_live_hold_ms + 100;
    state.counters["mean_ms"] = sum_ms / changes;
    state.counters["worst_ms"] = worst_ms;
    // The read tick applies a level only once all its reads have ended, so
    // waits for the held reads of the shapes before it.
    state.counters["since_pass_start_ms"] = since_pass_ms / changes;
    state.counters["within_bound"] = worst_ms <= outbox_live_hold_ms + 100 ? 1 : 0;
}
BENCHMARK(BM_SyncOutboxLiveChange)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Busy loops, one pinned to each CPU it names, for as long as it lives:
// by default the upper half of the CPUs this process may run on, so that the
// application, its database server and the loops share them.
class OutboxCpuHog {
public:
    OutboxCpuHog() {
        for (int cpu : cpus()) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                (void)::sched_setaffinity(0, sizeof one, &one);
                volatile std::uint64_t spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~OutboxCpuHog() {
        for (pid_t pid : m_pids) ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
    }
    OutboxCpuHog(const OutboxCpuHog&) = delete;
    OutboxCpuHog& operator=(const OutboxCpuHog&) = delete;

    std::size_t loops() const { return m_pids.size(); }

private:
    static std::vector<int> cpus() {
        std::vector<int> out;
        if (const char* named = std::getenv("BC_BENCH_HOG_CPUS"); named != nullptr && *named != '\0') {
            const std::string text(named);
            for (std::size_t at = 0; at < text.size() && out.size() < CPU_SETSIZE;) {
                const std::size_t end = std::min(text.find(',', at), text.size());
                const int cpu = std::atoi(text.substr(at, end - at).c_str());
                if (cpu >= 0 && cpu < CPU_SETSIZE) out.push_back(cpu);
                at = end + 1;
            }
            return out;
        }
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) out.push_back(cpu);
        }
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2));
        return out;
    }

    std::vector<pid_t> m_pids;
};

// Own echoes of `rows` accepted note edits in one shape response applied
// through ApplySyncShapeResponse, against the raw statements that make the
// same change: one prepared UPDATE per row (target: at most 2x), one
// UPDATE of all rows (reported), and one prepared UPDATE per row with the
// rows logged for the live pools and taken back, as the application's own
// writes are (reported: the part of the apply the plain statements leave
// out). Each side has its own notes, edited, sent and accepted the same way
// before each round; the shape's stored state is put back afterwards. With
// hog 1 the rounds run beside OutboxCpuHog.
void BM_SyncOutboxOwnEchoes(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    const int rows = static_cast<int>(state.range(0));
    std::string failed = a->prepare_echo_statements();
    if (failed.empty()) failed = a->save_shape_state();
    if (failed.empty()) failed = a->echo_notes(4, rows);
    // The notes just written vacuumed now, not by the automatic vacuum in
    // the middle of the rounds.
    if (failed.empty()) failed = a->raw_batch("VACUUM ANALYZE canvas_note");
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    std::optional<OutboxCpuHog> hog;
    if (state.range(1) != 0) hog.emplace();
    Clock::duration through{}, per_row{}, one_statement{}, change_logged{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const std::string content = fmt::format("echo {}", rounds);
        for (int set = 0; set < 4 && failed.empty(); ++set) {
            std::vector<std::string> mutations, batches;
            failed = a->accepted_edits(set, rows, content, mutations, batches);
            if (!failed.empty()) break;
            if (set == 0) {
                auto response = a->echo_response(set, rows, content, mutations);
                const auto t0 = Clock::now();
                failed = a->apply_shape(std::move(response));
                through += Clock::now() - t0;
                if (failed.empty() && a->m_echo_own != static_cast<std::uint64_t>(rows))
                    failed = fmt::format("the apply counted {} own echoes", a->m_echo_own);
            } else {
                a->m_echo_raw = {};
                failed = a->raw_echo(set, rows, content, mutations, batches, set == 2, set == 3);
                (set == 1 ? per_row : set == 2 ? one_statement : change_logged) += a->m_echo_raw;
            }
            if (failed.empty()) failed = a->echo_outcome(set, rows, content, batches);
        }
        if (!failed.empty()) break;
        ++rounds;
    }
    const std::size_t loops = hog ? hog->loops() : 0;
    hog.reset();
    if (failed = a->put_shape_back(failed); !failed.empty()) return state.SkipWithError(failed.c_str());
    state.counters["hog_loops"] = static_cast<double>(loops);
    state.counters["apply_ms"] = bc::bench::mean_us(through, rounds) / 1000;
    state.counters["apply_us_per_row"] = bc::bench::mean_us(through, rounds) / rows;
    state.counters["raw_us_per_row"] = bc::bench::mean_us(per_row, rounds) / rows;
    state.counters["raw_ms"] = bc::bench::mean_us(per_row, rounds) / 1000;
    state.counters["raw_one_statement_ms"] = bc::bench::mean_us(one_statement, rounds) / 1000;
    state.counters["ratio"] = bc::bench::mean_us(through, rounds) / bc::bench::mean_us(per_row, rounds);
    state.counters["ratio_one_statement"] =
        bc::bench::mean_us(through, rounds) / bc::bench::mean_us(one_statement, rounds);
    state.counters["raw_logged_us_per_row"] = bc::bench::mean_us(change_logged, rounds) / rows;
    state.counters["ratio_logged"] = bc::bench::mean_us(through, rounds) / bc::bench::mean_us(change_logged, rounds);
    state.counters["target"] = 2;
}
BENCHMARK(BM_SyncOutboxOwnEchoes)
    ->ArgNames({"rows", "hog"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncOutboxOwnEchoes)
    ->ArgNames({"rows", "hog"})
    ->ArgsProduct({{100000}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The membership update: a response of 10 tagged notes new to the shape
// applied through ApplySyncShapeResponse over a membership of 10,000 tagged
// rows (the rows, the membership rows they add and the shape's position),
// against its floor, the same statements over raw libpq with every value
// made beforehand (target: at most 1.5x), and the floor against a plain
// SELECT of the 10 membership rows it wrote (reported).
void BM_SyncOutboxMembershipUpdate(benchmark::State& state) {
    auto* a = bench_outbox_app(state);
    if (a == nullptr) return;
    std::string failed = a->prepare_membership_floor();
    if (failed.empty()) failed = a->save_shape_state();
    if (failed.empty()) failed = a->tagged_membership(10000);
    // The rows earlier benchmarks changed vacuumed now, not by the
    // automatic vacuum in the middle of the rounds.
    if (failed.empty())
        failed =
            a->raw_batch("VACUUM ANALYZE canvas_note, sync_outbox_mutation, sync_outbox_batch, meta.pool_change_log");
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    // Microseconds per round: the update, the SELECT, the floor.
    std::vector<double> sides[3];
    auto timed = [](std::vector<double>& side, auto&& run) {
        const auto t0 = Clock::now();
        std::string out = run();
        side.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        return out;
    };
    for (auto _ : state) {
        const auto ids = a->membership_ids(10);
        auto response = a->tagged_response(ids);
        failed = timed(sides[0], [&] { return a->apply_shape(std::move(response)); });
        if (!failed.empty()) break;
        const std::string id_array = BenchOutboxApp::array_literal({ids.begin(), ids.end()});
        failed = timed(sides[1], [&] { return a->raw_membership_select(id_array); });
        if (!failed.empty()) break;
        const auto values = a->membership_floor_values(a->membership_ids(10));
        failed = timed(sides[2], [&] { return a->raw_membership_floor(values); });
        if (!failed.empty()) break;
    }
    if (failed = a->put_shape_back(failed); !failed.empty()) return state.SkipWithError(failed.c_str());
    if (sides[2].empty()) return;
    // Means, and medians, which a stall of the shared cores in a few rounds
    // does not move.
    double mean[3], median[3];
    for (int side = 0; side < 3; ++side) {
        auto& times = sides[side];
        double sum = 0;
        for (double t : times) sum += t;
        mean[side] = sum / static_cast<double>(times.size());
        std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
        median[side] = times[times.size() / 2];
    }
    state.counters["update_us"] = mean[0];
    state.counters["select_us"] = mean[1];
    state.counters["floor_us"] = mean[2];
    state.counters["floor_ratio"] = mean[2] / mean[1];
    state.counters["over_floor"] = mean[0] / mean[2];
    state.counters["median_update_us"] = median[0];
    state.counters["median_floor_us"] = median[2];
    state.counters["median_over_floor"] = median[0] / median[2];
    state.counters["median_floor_ratio"] = median[2] / median[1];
    state.counters["over_floor_target"] = 1.5;
}
BENCHMARK(BM_SyncOutboxMembershipUpdate)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchOutboxApp>(argc, argv); }
