// Server sync's state beside a database state: the status it answers, the
// scheduler's start and stop with the session, and the hooks it sets on the
// database's state.

#include "plugins/sync/state/sync_state.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/scheduler.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;
using sync::state::SyncState;
using sync::state::SyncStateOptions;

// Initialised before the tests run, so the pointer is set by the time a fixture's SetUp asks it
// for a database. The tests share the server, while m_conninfo is taken anew for each of them.
connection::testing::TestServer* sync_state_test_server =
    migrations::testing::add_schema_test_server("sync-state-test");

// The DbState and SyncState are locals of the test bodies, so they are destroyed before TearDown
// takes the logger away and removes the folder they work in. A test that keeps one of them in the
// fixture would have to shut it down itself.
class SyncStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Debug);
        // The exit state and the list of scheduler calls belong to the process, not to the
        // fixture, so what an earlier test left there has to go before this one starts.
        app_exit::exit::testing::reset();
        sync::testing::clear_calls();
        platform::shell::Builder builder;
        auto built = builder.build({});
        // A fatal assertion in SetUp skips the test body, but TearDown still runs, so TearDown has
        // to cope with members that were not filled in.
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        m_root = connection::testing::temp_server_folder("sync-state-root");
        ASSERT_FALSE(m_root.empty());
        m_conninfo = sync_state_test_server->fresh_database();
    }
    void TearDown() override {
        app_exit::exit::testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        // With an error code remove_all reports a failure instead of throwing, and an m_root left
        // empty by an early end of SetUp removes nothing.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Connects to this test's database; counts the threads started.
    DbStateOptions options(worker::DbHandler<worker::ExecuteMutation> mutation = {}) {
        // The counter is handed over as a shared pointer, so a test can still read m_starts after
        // the options have been moved into a DbState.
        return testing::counting_state_options(m_root, m_conninfo, m_starts, std::move(mutation));
    }
    SyncStateOptions sync_options() {
        SyncStateOptions o;
        // Names under .invalid are reserved and do not resolve, so a tick that got as far as the
        // network would reach no real host. Tests that need their own tick or runtime set those on
        // the returned options.
        o.backend_api_url = [] { return Result<std::string>("https://backend.invalid"); };
        return o;
    }

    // Messages at exactly Warn, in the order they were recorded. An Error record is not included,
    // so an empty list does not rule one out.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            if (r.level == log::Level::Warn) out.push_back(r.message);
        }
        return out;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    std::string m_conninfo;
    std::shared_ptr<std::atomic<int>> m_starts = std::make_shared<std::atomic<int>>(0);
};

// Turns a result into text, so that a failed ASSERT_EQ against "OK" prints the error itself and
// not just that the call failed.
std::string sync_state_text(const auto& result) { return result ? "OK" : result.error().to_string(); }

TEST_F(SyncStateTest, StatusBeforeAnyRequestStartsNothingAndShowsEveryKey) {
    const DbState db = DbState::create(m_app->handle(), options());
    const SyncState sync = SyncState::create(m_app->handle(), db, sync_options());
    // The folder is made on creation already, before a request needs the worker. The thread count
    // below shows that the worker thread is not.
    EXPECT_TRUE(fs::is_directory(m_root / "db"));
    const Json status = write_json(sync.status());
    // Read after status() has been called, so a status request that started the worker would show
    // up here as a count of 1.
    EXPECT_EQ(m_starts->load(), 0);
    EXPECT_FALSE(db.worker_running());
    const Json idle_lane =
        Json::parse(R"({"running":false,"nextRunAt":null,"lastRunAt":null,"lastStatus":null,"lastMessage":null})");
    Json expected = Json::object();
    expected["storagePath"] = (m_root / "db").string();
    expected["workerRunning"] = false;
    expected["startupError"] = nullptr;
    expected["sync"] = Json{{"authConfigured", false},
                            {"schedulerRunning", false},
                            {"blockedMutations", Json{{"rejected", 0}, {"failedTerminal", 0}}},
                            {"read", idle_lane},
                            {"write", idle_lane}};
    EXPECT_EQ(status, expected);
    // The text is compared as well, which makes the order in which the keys are written part of
    // the expectation. New status fields therefore need their place in the expected object, not
    // just their value.
    EXPECT_EQ(json::dump(status), json::dump(expected)) << "key order";
    EXPECT_TRUE(warnings().empty());
}

TEST_F(SyncStateTest, TheStatusShowsTheDatabasesThreadErrorAndBlockedMutations) {
    const DbState db = DbState::create(m_app->handle(), options());
    const SyncState sync = SyncState::create(m_app->handle(), db, sync_options());
    // The probe makes the worker start. Without it worker_running would still be false, as in the
    // test before.
    ASSERT_TRUE(db.probe());
    const auto status = sync.status();
    EXPECT_TRUE(status.worker_running);
    EXPECT_EQ(status.startup_error, std::nullopt);
    // Nobody signed in: no blocked mutations, and no warning.
    EXPECT_EQ(status.sync.blocked_mutations, sync::DbSyncBlockedMutationsStatus{});
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    EXPECT_EQ(db.last_error(), std::nullopt) << "the status request is not remembered";

    // The worker is running, yet the text of a failed query still appears as startup_error: the
    // field shows the database's last error, not just a failed start.
    auto failed = db.readonly_query("SELECT * FROM no_such_table", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(sync.status().startup_error, failed.error().to_string());
    db.shutdown();
    EXPECT_FALSE(sync.status().worker_running);

    // A database that could not start: no path, and its text.
    const fs::path blocker = m_root / "file";
    // A regular file stands where the data root should be, so making the folder "db" below it
    // fails with "Not a directory". The temporary stream closes at the end of this statement, so
    // the file exists before the DbState is created.
    std::ofstream(blocker) << "x";
    auto o = options();
    o.environment = testing::fixed_environment({{"APP_DATA_DIR", blocker.string()}});
    // create() hands back a state even though its folder could not be made. The failure is kept in
    // the state and shows in its status.
    const DbState broken = DbState::create(m_app->handle(), std::move(o));
    // Takes the database alone, with no SyncState beside it, so the sync part has to equal a
    // default one.
    const auto without = sync::state::database_status(broken);
    EXPECT_EQ(without.storage_path, std::nullopt);
    EXPECT_EQ(without.startup_error,
              "failed to create embedded DB data dir: " + (blocker / "db").string() + ": Not a directory");
    EXPECT_EQ(without.sync, sync::DbEmbeddedSyncStatus{});
}

TEST_F(SyncStateTest, TheDatabasesHooksWakeStopAndFollowTheSession) {
    const DbState db = DbState::create(m_app->handle(), options());
    auto so = sync_options();
    so.sync_tick = [](sync::SyncLane, sync::DbSyncRunInput, std::uint64_t) -> Result<sync::DbSyncTickOutput> {
        // 36000000 ms are ten hours, so after its first tick a lane does not come round again
        // during the test.
        return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
    };
    const SyncState sync = SyncState::create(m_app->handle(), db, std::move(so));
    sync.start_sync_scheduler();
    // Drops the "start" just recorded, so the list below begins with what the hooks do.
    sync::testing::clear_calls();
    db.synced_rows_changed();
    // No sign-in state is managed here: the mutation command's hook has no
    // session to follow.
    db.after_mutation_command();
    EXPECT_EQ(sync::testing::calls(), std::vector<std::string>{"wake"});
    // From here on the hook finds a session to follow. Nobody has signed in to the new AuthState,
    // so the same call that did nothing above now stops the scheduler.
    ASSERT_TRUE(m_app->handle().manage(auth::AuthState::create(m_app->handle())));
    db.after_mutation_command();  // signed out: the scheduler stops
    EXPECT_EQ(sync::testing::calls(), (std::vector<std::string>{"wake", "stop"}));
    sync.start_sync_scheduler();
    db.shutdown();  // the scheduler stops first
    // The list was not cleared in between, so it also holds the two earlier entries. Only "start"
    // and the last "stop" are new.
    EXPECT_EQ(sync::testing::calls(), (std::vector<std::string>{"wake", "stop", "start", "stop"}));
    EXPECT_FALSE(sync.status().sync.auth_configured);
}

TEST(SyncStateScheduler, StartStopAndTheSessionRule) {
    sync::testing::clear_calls();
    platform::shell::Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app);
    // This clock moves only when a test moves it, and this test does not, so delays between ticks
    // do not run out. The waiting loop below measures its limit on the real clock instead.
    auto clock = std::make_shared<runtime::ManualClock>();
    // The sync options hold a plain pointer to this runtime, so it has to outlive the states.
    // Being declared before them, it is destroyed after them.
    runtime::Runtime rt(runtime::RuntimeOptions{.name = "t-session", .clock = clock});
    DbStateOptions o;
    o.environment = testing::fixed_environment({});  // no data root: every request fails
    o.is_root = false;
    const DbState db = DbState::create(app->handle(), std::move(o));
    SyncStateOptions so;
    so.backend_api_url = [] { return Result<std::string>(std::string("https://api.example")); };
    so.sync_runtime = &rt;
    const SyncState sync = SyncState::create(app->handle(), db, std::move(so));
    sync.start_sync_scheduler();
    sync.start_sync_scheduler();  // already running: unchanged
    EXPECT_TRUE(sync.status().sync.auth_configured);
    // No sign-in state is registered here, so the first tick to end fails
    // for good and halts the scheduler.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends at the halt or after 20 seconds. On a timeout the assertions that follow fail, so a
    // scheduler that does not halt cannot hang the test.
    while (!sync.scheduler().snapshot().halted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto halted = sync.status();
    // A halt differs from a stop: the lanes no longer run, but authentication still counts as
    // configured until a session change stops the scheduler.
    EXPECT_TRUE(halted.sync.auth_configured);
    EXPECT_FALSE(halted.sync.scheduler_running);
    // Both lanes start together and either may be the first to fail, so the checks use the read
    // lane if it has a result and the write lane otherwise.
    const auto& lane = halted.sync.read.last_status ? halted.sync.read : halted.sync.write;
    EXPECT_EQ(lane.last_status, sync::DbSyncTickStatus::TerminalFailure);
    EXPECT_EQ(lane.last_message, "sync needs the sign-in state, which is not registered");
    // An anonymous session stops it; so does an authenticated one without a user.
    sync.sync_auth_session_changed(auth::AuthSession{});
    EXPECT_FALSE(sync.status().sync.auth_configured);
    // Authenticated, but the database user cannot be read: stays stopped.
    sync.sync_auth_session_changed(auth::AuthSession{"u-1", std::nullopt, auth::AuthSessionStatus::Authenticated});
    EXPECT_FALSE(sync.status().sync.auth_configured);
    sync.sync_auth_session_changed(
        auth::AuthSession{std::nullopt, std::nullopt, auth::AuthSessionStatus::Authenticated});
    db.shutdown();
    // The second start is recorded although it changed nothing. The three session changes and the
    // shutdown leave three stops between them, so not every one of those four calls adds an entry.
    EXPECT_EQ(sync::testing::calls(), (std::vector<std::string>{"start", "start", "stop", "stop", "stop"}));
}

TEST_F(SyncStateTest, AMutationOfSyncedRowsBringsTheIdleWriteTickToFiveSeconds) {
    auto clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime rt(runtime::RuntimeOptions{.name = "t-wake", .clock = clock});
    // Only clearing the active context "changes synced rows" here.
    auto o = options([](worker::DbWorkerContext&, worker::ExecuteMutation& m) -> Result<bool> {
        // The handler's result says whether synced rows changed, and a true wakes the write lane.
        // Deciding by the mutation's name gives the test one mutation of each kind.
        return m.input->name() == std::string_view("appState.clearActive");
    });
    SyncStateOptions so = sync_options();
    so.sync_runtime = &rt;
    so.sync_tick = [](sync::SyncLane lane, sync::DbSyncRunInput, std::uint64_t) -> Result<sync::DbSyncTickOutput> {
        // The read lane out of the way; the write lane idle.
        if (lane == sync::SyncLane::Read) return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
        // A default output names no shorter delay, and the write lane ends up due at 60 s, the
        // value awaited below.
        return sync::DbSyncTickOutput{};
    };
    const DbState db = DbState::create(m_app->handle(), std::move(o));
    const SyncState sync = SyncState::create(m_app->handle(), db, std::move(so));
    sync.start_sync_scheduler();
    // Takes a new snapshot on each call, because a stored one would not show later changes of the
    // schedule.
    const auto write_due = [&] { return sync.scheduler().snapshot().write.due_at; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the first write tick to end. Before that the due time is not yet the idle one, and
    // a wake could not be told from the start.
    while (write_due() != runtime::TimePoint(std::chrono::seconds(60)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(write_due(), runtime::TimePoint(std::chrono::seconds(60)));
    using namespace types::mutation;
    // Has to run before the clearing mutation: once the due time has dropped to 5 s, a wake that
    // should not happen could no longer be seen.
    ASSERT_EQ(sync_state_text(db.execute_mutation(ExecuteMutationInput(AppStateSetActive{{"x"}}))), "OK");
    EXPECT_EQ(write_due(), runtime::TimePoint(std::chrono::seconds(60))) << "no synced rows changed";
    ASSERT_EQ(sync_state_text(db.execute_mutation(ExecuteMutationInput(AppStateClearActive{}))), "OK");
    // Checked without waiting, so the wake must have taken effect by the time execute_mutation
    // returns. The clock has not moved, which is why the value is exactly 5 s.
    EXPECT_EQ(write_due(), runtime::TimePoint(std::chrono::seconds(5)));
    db.shutdown();
}

}  // namespace
}  // namespace bc::plugins::db::state
