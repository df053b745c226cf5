// Sync as the application runs it: a sign-in through the provider peer, the
// claim, and the scheduler on a real runtime ticking both lanes against the
// backend peer, which checks our tokens at the provider. Waits are bounded
// polls of what the user would see: rows, outbox marks and status.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bindings/events.hpp"
#include "lib/app_exit/exit.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/sync/state/testing_sign_in.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/read_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

using sync::state::SyncAuthSnapshot;
using sync::state::SyncState;
using sync::state::SyncStateOptions;
using sync::state::normalize_sync_run_input;

namespace fs = std::filesystem;
using auth::AuthSession;
using auth::AuthSessionStatus;
using auth::testing::ProviderPeer;
using sync::DbSyncTickStatus;

// Registered while the program's static objects are built, so the server is known before any test
// runs; SetUp opens it.
connection::testing::TestServer* e2e_server = migrations::testing::add_schema_test_server("db-sync-e2e");

// The account the provider peer signs in, and the id that claimed rows must carry both here and at
// the backend peer.
constexpr const char* e2e_user = "3f6b2a10-8c4d-4e5f-9a1b-2c3d4e5f6a7b";
const std::string e2e_profile = "e2e00000-0000-4000-8000-0000000000a1";
const std::string e2e_ctx = "e2e00000-0000-4000-8000-0000000000c1";
// Two padded digits complete the last group of the UUID: n = 1 ends in 000000000101. Keep n within
// 0 to 99, as 100 would make that group thirteen digits long.
std::string e2e_note(int n) { return fmt::format("e2e00000-0000-4000-8000-0000000001{:02d}", n); }

// Whole seconds since the epoch, the unit in which the auth clock and the tokens' expiry are
// compared.
std::int64_t e2e_wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds a fresh application, provider, runtime and database state for each test around one shared
// backend peer. The pieces hold pointers and references to one another, so the order of SetUp and
// the reverse order in TearDown both matter.
class SyncEndToEnd : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once, but TearDown still runs, which is why TearDown checks what
        // was actually built.
        if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
        m_backend = sync::testing::BackendPeer::shared();
        if (m_backend == nullptr) GTEST_SKIP() << "node is not installed";
        testing::start_provider_and_log(e2e_user, m_log, m_provider, m_browser);
        // A failed ASSERT inside a helper returns only from that helper, so SetUp has to look for
        // it and stop here itself.
        if (HasFatalFailure()) return;

        // The peer is shared between tests, so rows, counters and faults of an earlier one must go
        // before this one starts.
        ASSERT_TRUE(m_backend->reset());
        ASSERT_TRUE(m_backend->control(Json{{"settings", {{"pageSize", 100}, {"liveHoldMs", 400}}}}));
        // The address, secret and certificate belong to the provider started above, so this step
        // cannot come before it.
        ASSERT_TRUE(m_backend->use_introspection(m_provider->introspection_url(),
                                                 std::string(ProviderPeer::backend_client_id),
                                                 m_provider->backend_client_secret(), m_provider->ca_pem()));

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        // As at start-up: a context switch tells the notifications by their registered events.
        auto events = bindings::build_event_registry();
        ASSERT_TRUE(events);
        for (const auto& entry : events->entries()) {
            ASSERT_TRUE(m_app->handle().event_registry().insert(entry.type_name, entry.event_name));
        }
        // Holds the token store and the state's files; TearDown removes the whole folder.
        m_root = connection::testing::temp_server_folder("db-sync-e2e-root");
        ASSERT_FALSE(m_root.empty());
        open(e2e_server);
        // The anonymous workspace of a first run, before anyone signs in.
        exec(fmt::format("INSERT INTO cef_profile (id, name, user_id, is_default) VALUES ('{}', 'Work', NULL, false)",
                         e2e_profile));
        exec(
            fmt::format("INSERT INTO context (id, title, color, cef_profile_id) VALUES ('{}', 'Work', '#112233', '{}')",
                        e2e_ctx, e2e_profile));

        // The lambda holds its own share of the atomic, so a test can move the auth clock with
        // m_now->store while other threads read it, and no real time has to pass for a token to
        // near its expiry.
        auto auth = auth::AuthState::with_clock([now = m_now] { return now->load(); });
        // Secrets go to the fake store, so a run leaves the machine's own keychain alone.
        auth.set_token_store(auth::TokenStore(m_secrets, m_root / "auth-store"));
        ASSERT_TRUE(auth.configure([this] {
            return auth::oauth::make_config(m_provider->issuer(), "brindlecourt-desktop",
                                            {.extra_ca_pem = m_provider->ca_pem()});
        }));
        ASSERT_TRUE(m_app->handle().manage(std::move(auth)));
        // Taken only after manage has moved the state into the application: a pointer to the local
        // `auth` would dangle. It is valid as long as m_app is.
        m_auth = &m_app->handle().state<auth::AuthState>();

        DbStateOptions o = testing::write_state_options(m_root, m_conninfo);
        SyncStateOptions so;
        // Replaces the worker's usual set-up: it connects to the test server by conninfo, and the
        // folder it is handed is ignored.
        o.worker = [this](const platform::shell::AppHandle& app, const fs::path&) {
            worker::DbWorkerOptions w;
            // The connection string is copied into the closure, so opening a connection does not
            // reach back into the fixture.
            w.open = [conninfo = m_conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
            worker::install_write_handlers(w.handlers, app);
            queries::live::install_pool_handlers(w.handlers);
            return w;
        };
        auto effects = worker::testing::silent_write_effects();
        // Of the effects of applied shapes only the live events are kept, as text lines that a
        // test can search; the others stay silent.
        effects.emit_live_events = [this](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
            record_pool_events(events);
        };
        so.sync_read_effects = std::make_shared<const worker::WriteEffects>(std::move(effects));
        so.sync_http = {.extra_ca_pem = m_backend->ca_pem()};
        so.backend_api_url = [origin = m_backend->origin()]() -> Result<std::string> { return origin; };
        // A raw pointer: the runtime has to outlive the sync state, so TearDown resets m_sync
        // before m_runtime.
        so.sync_runtime = m_runtime.get();
        m_db.emplace(DbState::create(m_app->handle(), std::move(o)));
        // Sync works through the database state it is given here, so m_db is created first and
        // destroyed after it.
        m_sync.emplace(SyncState::create(m_app->handle(), *m_db, std::move(so)));
    }

    void TearDown() override {
        // The database state is shut down while the sync state and the runtime still exist; then
        // sync goes, then the database it refers to, and the runtime last.
        if (m_db) m_db->shutdown();
        m_sync.reset();
        m_db.reset();
        m_runtime.reset();
        // Clears faults and settings a test has put on the shared peer, also when that test failed
        // half-way.
        if (m_backend != nullptr) (void)m_backend->reset();
        testing::stop_provider_and_log();
        std::error_code ignored;
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // fail the test.
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    // The lines are made before the lock is taken, so the mutex is held only for the append.
    void record_pool_events(const live::MutationLiveEvents& events) {
        auto lines = worker::testing::pool_change_lines(events);
        std::lock_guard lock(m_events_mutex);
        m_events.insert(m_events.end(), lines.begin(), lines.end());
    }
    // Returns a copy, so the caller can search it while further events are being recorded.
    std::vector<std::string> events() {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    // Polls `holds` every 20 ms until it does or `limit` passes.
    static bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        // The condition is checked before the deadline, so it is tried at least once even with a
        // limit of zero. The limit is looked at between tries and does not cut short a slow call
        // of `holds`.
        while (!holds()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Hands a session change to sync along with its side effects, the step that starts or stops
    // the scheduler. A failure here marks the test as failed but returns only to the caller.
    void finalize(auth::AuthSessionTransition transition) {
        auto session = m_sync->finalize_auth_transition(*m_auth, m_sync->session_side_effects(), std::move(transition));
        ASSERT_TRUE(session) << session.error().to_string();
    }

    // A sign-in through the provider as the browser would do it, then the
    // session's side effects (the claim and the scheduler's start).
    void sign_in() { testing::sign_in_and_finalize(*m_sync, *m_auth, *m_browser, "login-e2e"); }

    // A logout takes the same path through finalize as a refreshed session does.
    void sign_out() {
        auto [transition, pending] = m_auth->logout();
        finalize(std::move(transition));
    }

    // The front end's mutation, as the bridge hands it over.
    void mutate(const std::string& envelope) {
        auto input = json::read<types::mutation::ExecuteMutationInput>(Json::parse(envelope));
        ASSERT_TRUE(input) << input.error().to_string();
        auto done = m_db->execute_mutation(std::move(*input));
        ASSERT_TRUE(done) << done.error().to_string();
    }
    void create_note(int n, std::string_view content) {
        // Doubled braces are literal braces to fmt. The content is put into the JSON unescaped, so
        // pass text without quotes or backslashes. The note hangs on the context that SetUp
        // inserted.
        mutate(fmt::format(R"({{"name": "canvasNote.create", "args": {{"id": "{}", "contextId": "{}",
            "positionX": 1, "positionY": 2, "content": "{}"}}}})",
                           e2e_note(n), e2e_ctx, content));
    }
    void edit_note(int n, std::string_view content) {
        mutate(fmt::format(R"({{"name": "canvasNote.update", "args": {{"id": "{}", "content": "{}"}}}})", e2e_note(n),
                           content));
    }

    // The note's content at the peer, or "absent".
    std::string peer_note(int n) {
        // A failed read gives a text that matches no expected content: a poll goes on trying, and
        // the final message shows the reason. It also differs from "absent", so a check for a
        // missing note cannot pass on an unreadable peer.
        auto notes = m_backend->rows("canvas_note");
        if (!notes) return "unreadable: " + notes.error().to_string();
        for (const auto& row : *notes) {
            if (row.value("id", "") == e2e_note(n)) return row.value("content", "");
        }
        return "absent";
    }
    // Gives the query's rows as JSON text, so expectations read like [{"content":"v1"}] and not
    // just v1.
    std::string local_note(int n) {
        return rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", e2e_note(n)));
    }
    // A path not yet requested counts as 0, while -1 means the counters could not be read.
    std::int64_t peer_count(const std::string& path) {
        auto counters = m_backend->counters();
        return counters ? counters->value(path, std::int64_t{0}) : -1;
    }

    // Every local change is at the server and settled by its echo.
    bool outbox_settled() {
        return rows("SELECT count(*) AS n FROM sync_outbox_batch WHERE status <> 'echoed'") == R"([{"n":0}])" &&
               rows("SELECT count(*) AS n FROM sync_outbox_mutation WHERE status <> 'echoed'") == R"([{"n":0}])" &&
               // A settled row is the server's state again: not new, nothing
               // modified, and no longer marked as handed over.
               rows("SELECT count(*) AS n FROM canvas_note WHERE NOT synced OR sent_to_server") == R"([{"n":0}])";
    }
    // Text for failure messages: mutations by status, each batch with its last error and whether
    // its retry still lies ahead, and the marks on every note.
    std::string outbox() {
        return rows("SELECT status, count(*) AS n FROM sync_outbox_mutation GROUP BY status ORDER BY status") +
               rows(
                   "SELECT status, last_error, next_retry_at > now() AS waiting FROM sync_outbox_batch "
                   "ORDER BY created_at") +
               rows("SELECT \"new\", sent_to_server, modified_columns FROM canvas_note ORDER BY id");
    }

    // A lane has a last status once it has finished a tick, so this is true only when both have
    // done so and the scheduler is still running.
    bool both_lanes_ticked() {
        const auto s = m_sync->status().sync;
        return s.scheduler_running && s.read.last_status && s.write.last_status;
    }
    // The count is exact: nine live shapes, or eleven, do not pass. Adding or removing a synced
    // shape means changing this number.
    bool all_shapes_live() {
        return rows("SELECT count(*) AS n FROM sync_shape_state WHERE status = 'live'") == R"([{"n":10}])";
    }
    sync::SyncSchedulerState scheduler() const { return m_sync->scheduler().snapshot(); }

    // Signed in, everything sent and echoed, every shape live.
    void signed_in_and_settled() {
        sign_in();
        // Both conditions are checked in one try, so they hold together when the test goes on.
        // Starting from here, later requests and outbox rows come from the test's own steps.
        ASSERT_TRUE(eventually([&] { return all_shapes_live() && outbox_settled(); }, std::chrono::seconds(20)))
            << outbox();
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::unique_ptr<ProviderPeer> m_provider;
    // Not owned: the shared peer lives on after the fixture.
    sync::testing::BackendPeer* m_backend = nullptr;
    std::unique_ptr<net::http::Client> m_browser;
    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    // Starts at the real time, since the provider issues tokens by the real clock.
    std::shared_ptr<std::atomic<std::int64_t>> m_now = std::make_shared<std::atomic<std::int64_t>>(e2e_wall_now());
    std::shared_ptr<platform::os::keychain::FakeSecretStore> m_secrets =
        std::make_shared<platform::os::keychain::FakeSecretStore>();
    auth::AuthState* m_auth = nullptr;
    // Declared before m_db and m_sync, so it would be destroyed after them even without TearDown's
    // explicit resets.
    std::unique_ptr<runtime::Runtime> m_runtime =
        std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.name = "t-e2e"});
    std::optional<DbState> m_db;
    std::optional<SyncState> m_sync;
    // Guards m_events, which the sync effects append to while the test's thread reads.
    std::mutex m_events_mutex;
    std::vector<std::string> m_events;
};

TEST_F(SyncEndToEnd, ASignInClaimsTheDataAndLocalNotesDrainToThePeerAndSettle) {
    // Made with no session at all: the change must wait in the outbox, with no scheduler and no
    // request to the peer.
    create_note(1, "before sign-in");
    EXPECT_FALSE(m_sync->status().sync.scheduler_running);
    EXPECT_EQ(peer_count("/sync/writes") + peer_count("/sync/shapes/context"), 0);

    sign_in();
    // The anonymous workspace is the user's now.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM context WHERE user_id IS DISTINCT FROM '" + std::string(e2e_user) + "'"),
              R"([{"n":0}])");
    ASSERT_TRUE(eventually([&] { return both_lanes_ticked(); }, std::chrono::seconds(10)));
    // Read from the written JSON, so the field names the front end sees are checked too.
    const Json shown = write_json(m_sync->status())["sync"];
    EXPECT_TRUE(shown["schedulerRunning"].get<bool>());
    EXPECT_TRUE(shown["read"]["lastStatus"].is_string()) << shown.dump();
    EXPECT_TRUE(shown["write"]["lastStatus"].is_string()) << shown.dump();

    // What was made before the sign-in goes at the lanes' first ticks.
    ASSERT_TRUE(eventually([&] { return peer_note(1) == "before sign-in"; }, std::chrono::seconds(10))) << peer_note(1);
    auto contexts = m_backend->rows("context");
    ASSERT_TRUE(contexts);
    ASSERT_EQ(contexts->size(), 1u);
    // The context was inserted without a user; arriving with one shows that the claim came before
    // the upload.
    EXPECT_EQ((*contexts)[0]["user_id"], e2e_user);

    // New changes wake the write lane: they reach the peer within the wake.
    ASSERT_TRUE(eventually([&] { return outbox_settled(); }, std::chrono::seconds(10))) << outbox();
    create_note(2, "second");
    edit_note(1, "edited here");
    // The limit is the wake delay plus three seconds for the request itself.
    ASSERT_TRUE(eventually([&] { return peer_note(1) == "edited here" && peer_note(2) == "second"; },
                           std::chrono::milliseconds(sync::wake_delay_ms + 3000)))
        << peer_note(1) << " / " << peer_note(2) << " / " << outbox();
    ASSERT_TRUE(eventually([&] { return outbox_settled(); }, std::chrono::seconds(10))) << outbox();
    // A single row reading "echoed" also proves that batches existed, which the zero counts of
    // outbox_settled do not.
    EXPECT_EQ(rows("SELECT DISTINCT status FROM sync_outbox_batch"), R"([{"status":"echoed"}])");
    EXPECT_EQ(local_note(1), R"([{"content":"edited here"}])");
    auto breach = m_backend->write_oracle_breach();
    ASSERT_TRUE(breach);
    EXPECT_EQ(*breach, "");

    // Another device's edit arrives through the read lane as server echoes.
    ASSERT_TRUE(m_backend->apply(
        Json::array({{{"op", "update"},
                      {"table", "canvas_note"},
                      {"id", e2e_note(2)},
                      {"set", {{"content", "from elsewhere"}, {"last_client_mutation_id", "other-device-1"}}}}})));
    const std::string echo = fmt::format("pool.canvasNote.byContext INSERT {} server-echo", e2e_note(2));
    ASSERT_TRUE(eventually(
        [&] {
            // One copy is searched from begin to end; two calls of events() would give iterators
            // into different vectors.
            const auto seen = events();
            return std::find(seen.begin(), seen.end(), echo) != seen.end();
        },
        std::chrono::seconds(10)))
        << fmt::format("{}", fmt::join(events(), "\n"));
    EXPECT_EQ(local_note(2), R"([{"content":"from elsewhere"}])");
    // Applying a server row must not look like a local edit, or it would be sent straight back.
    EXPECT_TRUE(outbox_settled()) << outbox();
    EXPECT_TRUE(m_sync->status().sync.scheduler_running);
    // No tick on the way failed, not even once. (The front end's events
    // are not registered in this bare application; their lines are not sync's.)
    std::vector<std::string> warnings;
    for (const auto& r : m_log->records()) {
        if (r.level <= log::Level::Warn && r.message.starts_with("[db-sync]")) warnings.push_back(r.message);
    }
    // Compared as lists and not by size, so a failure prints the warnings themselves.
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(SyncEndToEnd, ASignOutDuringALongPollStopsBothLanesAndAppliesNothing) {
    create_note(1, "v1");
    signed_in_and_settled();
    // The next long poll of the notes is held at the peer while the row changes there.
    const auto polls = peer_count("/sync/shapes/canvas-note");
    ASSERT_TRUE(m_backend->control(Json{{"faults", {{{"shape", "canvas-note"}, {"kind", "delay"}, {"ms", 2500}}}}}));
    // A count above the earlier one shows that a new poll has reached the peer and is being held.
    // Only then does the row change, so the sign-out falls while that request is in flight.
    ASSERT_TRUE(eventually([&] { return peer_count("/sync/shapes/canvas-note") > polls; }, std::chrono::seconds(5)));
    ASSERT_TRUE(m_backend->apply(Json::array(
        {{{"op", "update"}, {"table", "canvas_note"}, {"id", e2e_note(1)}, {"set", {{"content", "changed there"}}}}})));
    (void)m_log->take();
    sign_out();
    EXPECT_FALSE(m_sync->status().sync.scheduler_running);

    // The held answer comes back with the change, and is dropped.
    ASSERT_TRUE(eventually(
        [&] {
            // This line is logged by the read tick after the answer is back. Without waiting for
            // it, the check of the local note could pass simply because the answer had not arrived
            // yet; six seconds leave room for the 2.5 second hold.
            for (const auto& r : m_log->records()) {
                if (r.message == "[db-sync] read tick aborted: sync auth changed before apply") return true;
            }
            return false;
        },
        std::chrono::seconds(6)));
    EXPECT_EQ(local_note(1), R"([{"content":"v1"}])");
    const auto s = scheduler();
    EXPECT_FALSE(s.running);
    // With no next run on either lane, the aborted tick did not schedule a successor.
    EXPECT_FALSE(s.read.next_run_at.has_value());
    EXPECT_FALSE(s.write.next_run_at.has_value());
    EXPECT_FALSE(m_sync->status().sync.scheduler_running);
}

TEST_F(SyncEndToEnd, A401HaltsBothLanesTheOutboxKeepsEveryChangeAndARestartDrainsIt) {
    signed_in_and_settled();
    // Only writes are refused, so a stopped read lane below shows that one lane's failure halts
    // both.
    ASSERT_TRUE(m_backend->control(Json{{"faults", {{{"writes", true}, {"kind", "status"}, {"status", 401}}}}}));
    create_note(1, "first");
    ASSERT_TRUE(eventually([&] { return scheduler().halted; }, std::chrono::milliseconds(sync::wake_delay_ms + 3000)))
        << outbox();
    auto s = scheduler();
    EXPECT_EQ(s.write.last_status, std::optional(DbSyncTickStatus::TerminalFailure));
    EXPECT_FALSE(s.read.next_run_at.has_value());
    EXPECT_FALSE(s.write.next_run_at.has_value());
    // Halted, a change asks for no wake and nothing reaches the peer.
    create_note(2, "second");
    edit_note(1, "first, edited");
    // Checked right after the edits: a wake would already have set the next run.
    EXPECT_FALSE(scheduler().write.next_run_at.has_value());
    EXPECT_EQ(peer_note(1), "absent");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_note WHERE NOT sent_to_server OR \"new\""), R"([{"n":2}])");

    // The session goes and comes back: the outbox drains as it stood. The
    // refused batch's back-off is not what this checks, so it is due now.
    exec("UPDATE sync_outbox_batch SET next_retry_at = now() - interval '1 second' WHERE status = 'failed_retryable'");
    m_sync->stop_sync_scheduler();
    m_sync->start_sync_scheduler();
    // Note 1 was created and then edited while halted, so the peer must end with the edit, not
    // with "first".
    ASSERT_TRUE(eventually([&] { return peer_note(1) == "first, edited" && peer_note(2) == "second"; },
                           std::chrono::seconds(10)))
        << outbox();
    ASSERT_TRUE(eventually([&] { return outbox_settled(); }, std::chrono::seconds(10))) << outbox();
    auto breach = m_backend->write_oracle_breach();
    ASSERT_TRUE(breach);
    EXPECT_EQ(*breach, "");
    // The restart has cleared the halt as well as started the lanes.
    EXPECT_FALSE(scheduler().halted);
}

TEST_F(SyncEndToEnd, AnOfflineSessionStopsSyncAndTheNextAuthenticatedSessionStartsItAgain) {
    signed_in_and_settled();
    // The provider is down when the token has to be refreshed.
    ASSERT_TRUE(m_provider->control({{"status", {{"/token", 503}}}}));
    // Moves the clock to 20 seconds before expiry, so 5000 would become 4980: the token is not yet
    // expired but is due for a refresh, which then meets the 503.
    m_now->store(m_auth->current_tokens()->second.expires_at - 20);
    ASSERT_TRUE(eventually([&] { return m_auth->session().status == AuthSessionStatus::AuthOffline; },
                           std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] { return !m_sync->status().sync.scheduler_running; }, std::chrono::seconds(5)));
    // Read after the scheduler has stopped, so a higher count later can only come from the new
    // session.
    const auto writes = peer_count("/sync/writes");
    create_note(1, "made offline");

    // The provider is back: the next refresh authenticates the same user.
    ASSERT_TRUE(m_provider->control({{"status", Json::object()}}));
    // Back to real time before the refresh, so the new token's expiry is judged by the clock it
    // was issued under.
    m_now->store(e2e_wall_now());
    auto refreshed = m_auth->refresh_session();
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    finalize(std::move(*refreshed));
    ASSERT_EQ(m_auth->session().status, AuthSessionStatus::Authenticated);
    // No polling is needed: finalize has started the scheduler by the time it returns.
    EXPECT_TRUE(m_sync->status().sync.scheduler_running);
    ASSERT_TRUE(eventually([&] { return peer_note(1) == "made offline"; }, std::chrono::seconds(10))) << outbox();
    EXPECT_GT(peer_count("/sync/writes"), writes);
    ASSERT_TRUE(eventually([&] { return outbox_settled(); }, std::chrono::seconds(10))) << outbox();
}

}  // namespace
}  // namespace bc::plugins::db::state
