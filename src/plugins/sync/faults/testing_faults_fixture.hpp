/*
 * Lets sync fault tests drive reads by hand and then break them. A test's SetUp configures the
 * shared peer, creates a database, starts a FaultsState on it and signs in; read_once and
 * until_live then push shape data from the peer through that state into the database, and the
 * resulting pool events come back as text lines. Faults come in two ways: BackendKill cuts the
 * open database session at a named point, and the driver call runs the crash driver with the same
 * session. The row builders make the peer's operations and share fixed ids, so the profile,
 * context and note rows refer to each other.
 */
#pragma once

// For the sync fault suites: the backend peer, a fresh database owned by the
// suites' user, the database state with the app's read apply handlers and a
// started scheduler whose own timers stay out of the way (the tests run the
// ticks themselves), and a session the peer accepts.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/sync/testing/crash_driver_run.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/read_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::db::sync::testing {

inline constexpr std::string_view faults_user = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
inline constexpr std::string_view faults_token = "tok-faults";
inline constexpr std::string_view faults_stamp = "2026-03-01T10:00:00.000Z";

// A stable id per table letter and number.
inline std::string faults_id(char kind, int n) { return fmt::format("{:08x}-0000-4000-8000-{:012d}", kind, n); }
// The letter is printed as its character code in hex, so 'p' (0x70) with 1 gives
// 00000070-0000-4000-8000-000000000001. The 36-character UUID shape is what faults_context_row
// relies on when it cuts an id.
inline const std::string faults_profile = faults_id('p', 1);
inline const std::string faults_context = faults_id('c', 1);

// A row as another device made it, for the peer's "ops".
inline Json faults_insert(std::string_view table, Json row) {
    // Both fields are set here and overwrite what the caller passed, so every row built this way
    // carries the same stamp and counts as not deleted.
    row["updated_at"] = faults_stamp;
    row["deleted"] = false;
    return Json{{"op", "insert"}, {"table", table}, {"row", std::move(row)}};
}

inline Json faults_profile_row() {
    return faults_insert("cef_profile", {{"id", faults_profile},
                                         {"user_id", faults_user},
                                         {"name", "Default"},
                                         {"is_default", true},
                                         {"created_at", faults_stamp}});
}

// The title ends in the last two characters of the id: for faults_context that is "Work 01". An id
// shorter than 34 characters makes substr throw, so pass one from faults_id. The row points at
// faults_profile, which comes from faults_profile_row.
inline Json faults_context_row(const std::string& id) {
    return faults_insert("context", {{"id", id},
                                     {"user_id", faults_user},
                                     {"cef_profile_id", faults_profile},
                                     {"title", "Work " + id.substr(34)},
                                     {"description", ""},
                                     {"color", "#112233"},
                                     {"last_visit_at", faults_stamp},
                                     {"archived", false},
                                     {"created_at", faults_stamp}});
}

// Values vary with n so that rows can be told apart: n = 2 gives position_x 21.0 and content "note
// 2", while an odd n gives a fractional position. Without a group, group_id is still present,
// holding an empty Json value. The context must be the id of a context row.
inline Json faults_note_row(int n, const std::string& context, const std::optional<std::string>& group) {
    return faults_insert("canvas_note", {{"id", faults_id('n', n)},
                                         {"context_id", context},
                                         {"group_id", group ? Json(*group) : Json()},
                                         {"position_x", 10.5 * n},
                                         {"position_y", -2},
                                         {"scale", 1},
                                         {"color", "#F7EECC"},
                                         {"content", fmt::format("note {}", n)},
                                         {"created_at", faults_stamp}});
}

// The database state of one database. Its worker applies shape responses as
// the app does, and hands the pool events of each apply to `on_events`.
struct FaultsState {
    std::optional<platform::shell::App> app;
    std::filesystem::path root;
    // The scheduler's runtime, on a manual clock that nothing here advances. It is declared before
    // sync_state, which holds a pointer to it, so it is destroyed after it.
    runtime::Runtime still{
        runtime::RuntimeOptions{.name = "t-faults-still", .clock = std::make_shared<runtime::ManualClock>()}};
    std::optional<db::state::DbState> db;
    std::optional<sync::state::SyncState> sync_state;
    std::uint64_t generation = 0;

    using OnEvents = std::function<void(const live::MutationLiveEvents&)>;

    // Returns null when the app cannot be built or the temporary folder cannot be made; the
    // destructor copes with such a half-built object. The object lives on the heap because
    // sync_state keeps the address of its runtime, which must not move.
    static std::unique_ptr<FaultsState> start(const std::string& conninfo, const std::string& origin,
                                              const std::string& ca, std::chrono::milliseconds http_timeout,
                                              OnEvents on_events) {
        auto out = std::make_unique<FaultsState>();
        auto built = platform::shell::Builder().build({});
        if (!built) return nullptr;
        out->app.emplace(std::move(*built));
        out->root = connection::testing::temp_server_folder("sync-faults-root");
        if (out->root.empty()) return nullptr;
        db::state::DbStateOptions o = db::state::testing::write_state_options(out->root, conninfo);
        o.worker = [conninfo](const platform::shell::AppHandle&, const std::filesystem::path&) {
            worker::DbWorkerOptions w;
            // The connection string is copied into the closures, so each call can open a new
            // connection after start has returned.
            w.open = [conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
            queries::live::install_pool_handlers(w.handlers);
            return w;
        };
        sync::state::SyncStateOptions so;
        auto effects = worker::testing::silent_write_effects();
        // Replaces only the live event effect of the silent set. The callback may be empty, hence
        // the check.
        effects.emit_live_events = [on_events](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
            if (on_events) on_events(events);
        };
        so.sync_read_effects = std::make_shared<const worker::WriteEffects>(std::move(effects));
        so.sync_http = {.extra_ca_pem = ca};
        so.sync_http_timeout = http_timeout;
        so.backend_api_url = [origin]() -> Result<std::string> { return origin + "/"; };
        so.sync_runtime = &out->still;
        // Stands in for the scheduler's own tick: it reads nothing and asks for the next run in
        // 36000000 ms, which is ten hours. Reads therefore come only from the tests' direct calls.
        so.sync_tick = [](SyncLane, DbSyncRunInput, std::uint64_t) -> Result<DbSyncTickOutput> {
            return DbSyncTickOutput{DbSyncTickStatus::Idle, 36000000, {}};
        };
        out->db.emplace(db::state::DbState::create(out->app->handle(), std::move(o)));
        out->sync_state.emplace(sync::state::SyncState::create(out->app->handle(), *out->db, std::move(so)));
        // A tick may apply only while the scheduler of its generation runs.
        out->sync_state->start_sync_scheduler();
        // Taken after the scheduler has started, since read_once must pass the generation that is
        // now running.
        out->generation = out->sync_state->scheduler().snapshot().generation;
        return out;
    }

    // The database is shut down before its folder is removed, so nothing is still using the files.
    // Both checks matter when start gave up early: db may be unset and root empty.
    ~FaultsState() {
        if (db) db->shutdown();
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

// Ends the worker's server process once, at `point`, while its transaction
// is open there.
struct BackendKill {
    static inline std::string conninfo;
    static inline std::string point;
    static inline bool done = false;

    // Clearing done last-used state lets one test arm several kills in turn. The fields are static
    // because the hook is a plain function without an object.
    static void arm(std::string at, std::string on) {
        conninfo = std::move(on);
        point = std::move(at);
        done = false;
    }
    static void hook(std::string_view reached) {
        if (reached != point || done) return;
        // Set before connecting, so a failed connection also uses up the single attempt, and
        // reaching the point again on a retry does nothing.
        done = true;
        auto other = connection::EmbeddedDbConnection::connect(conninfo);
        if (!other) return;
        (void)other->query_rows(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND state = 'idle in transaction'");
        // pg_terminate_backend only signals the process and may return before it has gone. The
        // pause gives it time to end before the caller goes on with its transaction. Sessions that
        // are merely idle, such as the fixture's own m_db between statements, do not match the
        // query.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

// Base for the fault suites, which derive from it and pass their server, peer settings and
// time-out to the protected constructor. Each test gets its own database and state, while the peer
// is shared and so is configured again in every SetUp.
class SyncFaultsPeer : public ::testing::Test {
protected:
    // The peer's settings for the suite, the HTTP time-out of the state, and
    // the server the fresh databases come from.
    SyncFaultsPeer(connection::testing::TestServer* server, Json peer_settings, std::chrono::milliseconds http_timeout)
        : m_server(server), m_peer_settings(std::move(peer_settings)), m_http_timeout(http_timeout) {}

    void SetUp() override {
        m_peer = BackendPeer::shared();
        if (m_peer == nullptr) GTEST_SKIP() << "node is not installed";
        Json settings = m_peer_settings;
        // Replaces any "tokens" the suite supplied, so the peer's token matches the one sign_in
        // stores.
        settings["tokens"] = {{std::string(faults_token), std::string(faults_user)}};
        ASSERT_TRUE(m_peer->control(Json{{"settings", settings}}));
        m_conninfo = fresh_user_database();
        auto conn = connection::EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        start_state();
        sign_in();
        m_ca_path = fmt::format("/tmp/bc-sync-faults-ca-{}.pem", ::getpid());
        // The driver takes the certificate as a path, while the state gets the PEM text directly.
        // The process id in the name keeps parallel test processes apart, and the temporary stream
        // closes at the end of this statement, so the file is complete before a test uses it.
        std::ofstream(m_ca_path) << m_peer->ca_pem();
    }

    void TearDown() override {
        // The hook is global and would otherwise carry over into the next test; it is cleared
        // before the state shuts down.
        sync::sync_crash_hook = nullptr;
        // Must happen here and not in the fixture's destructor: the state's callback writes to
        // m_events under m_events_mutex, and both are declared after m_state, so they would be
        // destroyed first. GoogleTest calls TearDown after a skipped SetUp too, when m_state and
        // m_ca_path are still empty.
        m_state.reset();
        if (!m_ca_path.empty()) std::remove(m_ca_path.c_str());
    }

    // A fresh database whose current user is the suites' user.
    std::string fresh_user_database() {
        std::string conninfo = m_server->fresh_database();
        auto db = connection::EmbeddedDbConnection::connect(conninfo);
        EXPECT_TRUE(db) << db.error().to_string();
        // Failures are recorded with EXPECT because ASSERT cannot be used in a function that
        // returns a value. The connection string is returned even then.
        if (db) {
            EXPECT_EQ(migrations::testing::sql_outcome(
                          *db, fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1",
                                           faults_user)),
                      "OK");
        }
        return conninfo;
    }

    // A new database state on the same database: a stop and a start.
    void start_state() {
        // The old state has to be gone before the new one starts; assigning straight away would
        // run both on one database for a while. The session in m_auth and events not yet taken
        // survive the restart.
        m_state.reset();
        m_state = FaultsState::start(m_conninfo, m_peer->origin(), m_peer->ca_pem(), m_http_timeout,
                                     [this](const live::MutationLiveEvents& events) { record_pool_events(events); });
        ASSERT_NE(m_state, nullptr);
    }

    // The session the peer accepts, an hour long.
    void sign_in() {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        m_auth.with_inner([&](auth::AuthInner& inner) {
            auth::replace_tokens_inner(inner,
                                       auth::TokenData{.access_token = std::string(faults_token),
                                                       .expires_at = now + 3600,
                                                       .user_id = std::string(faults_user),
                                                       .id_token_sub = std::string(faults_user)},
                                       auth::AuthSession{std::string(faults_user), std::nullopt,
                                                         auth::AuthSessionStatus::Authenticated});
            return 0;
        });
    }

    // One read tick: the levels in order, up to the first that is not live.
    Result<DbSyncTickOutput> read_once() {
        return m_state->sync_state->sync_read_once({{}, ""}, m_auth, m_state->generation);
    }

    // Read ticks until one reads every level with every shape live; fails
    // after `max_ticks` without that, or on a tick that failed for good.
    Result<void> until_live(int max_ticks = 50) {
        for (int tick = 0; tick < max_ticks; ++tick) {
            auto out = BC_TRY(read_once());
            const bool through = out.status == DbSyncTickStatus::Idle || out.status == DbSyncTickStatus::Applied;
            // The status alone is not enough: a tick may succeed while some shape is still
            // catching up, and only the normal read interval as next delay marks the end. An
            // Applied tick with another delay leads straight to the next tick, without a wait.
            if (through && out.next_delay_ms == default_read_interval_ms) return {};
            // Retryable failures use up a tick and the loop goes on, so a passing fault is
            // tolerated up to max_ticks. An error result from read_once itself is returned at once
            // by BC_TRY.
            if (!through && out.status != DbSyncTickStatus::RetryableFailure) {
                return fail("read tick ended {}: {}", tick_status_name(out.status), out.message.value_or(""));
            }
        }
        return fail("the shapes did not all become live in {} read ticks", max_ticks);
    }

    std::string sql(std::string_view text) { return migrations::testing::sql_outcome(*m_db, text); }
    std::string rows(std::string_view text) { return migrations::testing::sql_rows(*m_db, text); }

    // The crash driver on `conninfo` with the suites' session.
    DriverRun driver(const std::string& conninfo, const std::string& point, int n, const char* mode) {
        // The driver reads its arguments by position, so the order is fixed. The mode comes last
        // and is left out when null, giving seven arguments instead of eight.
        std::vector<std::string> args = {
            conninfo, m_peer->origin(), m_ca_path, std::string(faults_user), std::string(faults_token),
            point,    std::to_string(n)};
        if (mode != nullptr) args.emplace_back(mode);
        return run_crash_driver(BC_SYNC_CRASH_DRIVER, args);
    }

    // "{pool} {op} {id} {source}" per change the applies sent, since the last call.
    std::vector<std::string> take_events() {
        std::lock_guard lock(m_events_mutex);
        return std::exchange(m_events, {});
    }

    BackendPeer* m_peer = nullptr;
    std::string m_conninfo;
    std::optional<connection::EmbeddedDbConnection> m_db;
    std::unique_ptr<FaultsState> m_state;
    auth::AuthState m_auth = auth::AuthState::with_clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    std::string m_ca_path;

private:
    void record_pool_events(const live::MutationLiveEvents& events) {
        // The lines are made before the lock is taken, and each batch is added in one piece, so
        // batches do not interleave. The lock is shared with take_events, which a test may call
        // while an apply is reporting.
        auto lines = worker::testing::pool_change_lines(events);
        std::lock_guard lock(m_events_mutex);
        m_events.insert(m_events.end(), lines.begin(), lines.end());
    }

    connection::testing::TestServer* m_server;
    Json m_peer_settings;
    std::chrono::milliseconds m_http_timeout;
    std::mutex m_events_mutex;
    std::vector<std::string> m_events;
};

}  // namespace bc::plugins::db::sync::testing
