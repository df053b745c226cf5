#include "plugins/db/state/db_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context/identity.hpp"
#include "lib/app_exit/exit.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/scheduler.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "plugins/notifications/kinds/query/query.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::state {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

connection::testing::TestServer* state_test_server = migrations::testing::add_schema_test_server("db-state-test");

// An environment of fixed variables; everything else is unset.
browser::paths::Environment state_test_environment(std::map<std::string, std::string> vars) {
    auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    browser::paths::Environment env;
    env.getenv = [held](const char* name) -> const char* {
        const auto it = held->find(name);
        return it == held->end() ? nullptr : it->second.c_str();
    };
    env.account_home = [] { return std::optional<std::string>(); };
    return env;
}

class DbStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Debug);
        app_exit::exit::testing::reset();
        sync::testing::clear_calls();
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        m_root = connection::testing::temp_server_folder("db-state-root");
        ASSERT_FALSE(m_root.empty());
        m_conninfo = state_test_server->fresh_database();
    }
    void TearDown() override {
        app_exit::exit::testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Connects to this test's database; counts the threads started.
    DbStateOptions options(worker::DbHandler<worker::ExecuteMutation> mutation = {}) {
        DbStateOptions o;
        o.environment = state_test_environment({{"APP_DATA_DIR", m_root.string()}});
        o.is_root = false;
        o.backend_api_url = [] { return Result<std::string>("https://backend.invalid"); };
        o.backend_api_url = [] { return Result<std::string>("https://backend.invalid"); };
        o.worker = [conninfo = m_conninfo, starts = m_starts, mutation](const platform::shell::AppHandle&,
                                                                        const fs::path&) {
            ++*starts;
            worker::DbWorkerOptions w;
            w.open = [conninfo] { return EmbeddedDbConnection::connect(conninfo); };
            if (mutation) w.handlers.set<worker::ExecuteMutation>(mutation);
            return w;
        };
        return o;
    }

    DbState make(worker::DbHandler<worker::ExecuteMutation> mutation = {}) {
        return DbState::create(m_app->handle(), options(std::move(mutation)));
    }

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

std::string state_test_text(const auto& result) { return result ? "OK" : result.error().to_string(); }

TEST_F(DbStateTest, StatusBeforeAnyRequestStartsNothingAndShowsEveryKey) {
    const DbState db = make();
    EXPECT_TRUE(fs::is_directory(m_root / "db"));
    const Json status = write_json(db.status());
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
    EXPECT_EQ(json::dump(status), json::dump(expected)) << "key order";
    EXPECT_TRUE(warnings().empty());
}

TEST_F(DbStateTest, ProbeStartsTheThreadAndReportsTheSchema) {
    const DbState db = make();
    auto probe = db.probe();
    ASSERT_TRUE(probe) << probe.error().to_string();
    EXPECT_TRUE(probe->version.starts_with("PostgreSQL 15")) << probe->version;
    EXPECT_GT(probe->table_count, 10);
    EXPECT_EQ(m_starts->load(), 1);
    const auto status = db.status();
    EXPECT_TRUE(status.worker_running);
    EXPECT_EQ(status.startup_error, std::nullopt);
    // Nobody signed in: no blocked mutations, and no warning.
    EXPECT_EQ(status.sync.blocked_mutations, DbSyncBlockedMutationsStatus{});
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    EXPECT_EQ(db.last_error(), std::nullopt) << "the status request is not remembered";
}

TEST_F(DbStateTest, TheLastErrorIsRememberedUntilTheNextSuccess) {
    const DbState db = make();
    const DbState other = db.clone();
    auto failed = db.readonly_query("SELECT * FROM no_such_table", {});
    ASSERT_FALSE(failed);
    const std::string text = failed.error().to_string();
    EXPECT_NE(text.find("no_such_table"), std::string::npos) << text;
    EXPECT_EQ(other.last_error(), text) << "clones share the last error";
    EXPECT_EQ(other.status().startup_error, text);

    auto rows = other.readonly_query("SELECT $1::int + 1 AS n", {Json(41)});
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows, (connection::Rows{Json{{"n", 42}}}));
    EXPECT_EQ(db.last_error(), std::nullopt);
    EXPECT_EQ(m_starts->load(), 1) << "clones share the thread";
}

TEST_F(DbStateTest, TheNotificationKindsQueryFindsTheStateAtEachCall) {
    namespace query = notifications::kinds::query;
    query::install({});
    EXPECT_FALSE(query::run(m_app->handle(), "SELECT 1 AS one", {}).has_value()) << "nothing installed";

    // Another application without a DbState: the installed function answers none.
    platform::shell::Builder builder;
    auto bare = builder.build({});
    ASSERT_TRUE(bare) << bare.error().to_string();

    // As the application wires them: the notifications' hooks, then the state.
    notifications::install_database_hooks();
    init_db_state(m_app->handle(), options());
    auto rows = query::run(m_app->handle(), "SELECT $1::text AS t, $2::messenger_variant::text AS m",
                           {Json("a"), Json("Telegram")});
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(*rows) << rows->error().to_string();
    EXPECT_EQ(json::dump(Json(**rows)), R"([{"m":"Telegram","t":"a"}])");
    EXPECT_FALSE(query::run(bare->handle(), "SELECT 1 AS one", {}).has_value());
    // Read-only and on the reader's login, as every readonly_query.
    auto user = query::run(m_app->handle(), "SELECT current_user AS u", {});
    ASSERT_TRUE(user && *user);
    EXPECT_EQ(json::dump(Json(**user)), R"([{"u":"brindlecourt_reader"}])");
    auto write = query::run(m_app->handle(), "DELETE FROM context", {});
    ASSERT_TRUE(write.has_value());
    EXPECT_FALSE(*write);
    m_app->handle().state<DbState>().shutdown();
    query::install({});
}

TEST_F(DbStateTest, InReadyNothingReachesTheDatabaseAndTheLastErrorStays) {
    const DbState db = make();
    ASSERT_FALSE(db.readonly_query("SELEC 1", {}));
    const auto remembered = db.last_error();
    ASSERT_TRUE(remembered);
    app_exit::exit::testing::set_phase(app_exit::exit::ExitPhase::Ready, app_exit::exit::ExitKind::Normal);
    EXPECT_EQ(state_test_text(db.probe()), "Application is shutting down");
    EXPECT_EQ(state_test_text(db.readonly_query("SELECT 1", {})), "Application is shutting down");
    EXPECT_EQ(db.last_error(), remembered);

    // Once shut down, no new thread starts either.
    db.shutdown();
    EXPECT_FALSE(db.worker_running());
    EXPECT_EQ(state_test_text(db.probe()), "Application is shutting down");
    EXPECT_FALSE(db.worker_running());
    EXPECT_EQ(m_starts->load(), 1);
}

TEST_F(DbStateTest, ShutdownJoinsTheThreadAndALaterRequestStartsAnother) {
    const DbState db = make();
    ASSERT_TRUE(db.probe());
    db.shutdown();
    EXPECT_FALSE(db.worker_running());
    EXPECT_FALSE(db.status().worker_running);
    ASSERT_TRUE(db.probe());
    EXPECT_EQ(m_starts->load(), 2);
    db.shutdown();
    db.shutdown();  // a second release is harmless
    EXPECT_FALSE(db.worker_running());
}

TEST_F(DbStateTest, ConcurrentFirstRequestsStartOneThread) {
    const DbState db = make();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i) {
        answers.push_back(std::async(std::launch::async, [db] { return state_test_text(db.probe()); }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "OK");
    EXPECT_EQ(m_starts->load(), 1);
}

TEST_F(DbStateTest, AMutationWakesTheWriteLaneOnlyWhenSyncedRowsChanged) {
    auto seen = std::make_shared<std::vector<std::string>>();
    const DbState db = make([seen](worker::DbWorkerContext&, worker::ExecuteMutation& m) -> Result<bool> {
        seen->push_back(std::string(m.input.name()));
        if (m.input.position() == 1) return fail("refused: by the test");
        // A profile removal changes synced rows; the other mutations do not.
        return m.input.public_mutation() == nullptr;
    });
    using namespace types::mutation;
    EXPECT_EQ(state_test_text(db.execute_mutation(ExecuteMutationInput(AppStateSetActive{{"x"}}))), "OK");
    EXPECT_TRUE(sync::testing::calls().empty());
    EXPECT_EQ(state_test_text(db.execute_mutation(ExecuteMutationInput(AppStateClearActive{}))),
              "refused: by the test");
    EXPECT_EQ(db.last_error(), "refused: by the test");
    EXPECT_TRUE(sync::testing::calls().empty());
    EXPECT_EQ(state_test_text(db.remove_cef_profile("p-1")), "OK");
    EXPECT_EQ(sync::testing::calls(), (std::vector<std::string>{"wake"}));
    EXPECT_EQ(state_test_text(db.set_context_cef_profile("c-1", "p-2")), "OK");
    EXPECT_EQ(sync::testing::calls(), (std::vector<std::string>{"wake", "wake"}));
    EXPECT_EQ(db.last_error(), std::nullopt);
    EXPECT_EQ(*seen, (std::vector<std::string>{"appState.setActive", "appState.clearActive", "RemoveCefProfile",
                                               "SetContextCefProfile"}));
}

TEST_F(DbStateTest, TheDataRootIsMadePrivateOrPassableForThePostgresAccount) {
    struct Case {
        const char* name;
        bool is_root;
        unsigned mode;
    };
    const Case cases[] = {{"as a user", false, 0700}, {"as root", true, 0711}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_root / (c.is_root ? "as-root" : "as-user") / "data";
        auto o = options();
        o.environment = state_test_environment({{"APP_DATA_DIR", root.string()}});
        o.is_root = c.is_root;
        const DbState db = DbState::create(m_app->handle(), std::move(o));
        EXPECT_EQ(db.storage_path(), root / "db");
        struct stat info {};
        ASSERT_EQ(::stat(root.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

TEST_F(DbStateTest, AFailedInitialisationAnswersEveryRequestWithItsText) {
    // A file where the data root's folder should be.
    const fs::path blocker = m_root / "file";
    std::ofstream(blocker) << "x";
    auto o = options();
    o.environment = state_test_environment({{"APP_DATA_DIR", blocker.string()}});
    const DbState db = DbState::create(m_app->handle(), std::move(o));
    const std::string text =
        "failed to create embedded DB data dir: " + (blocker / "db").string() + ": Not a directory";
    EXPECT_EQ(db.storage_path(), std::nullopt);
    const auto status = db.status();
    EXPECT_EQ(status.storage_path, std::nullopt);
    EXPECT_EQ(status.startup_error, text);
    EXPECT_EQ(state_test_text(db.probe()), text);
    EXPECT_EQ(state_test_text(db.readonly_query("SELECT 1", {})), text);
    EXPECT_EQ(m_starts->load(), 0);
    bool logged = false;
    for (const auto& r : m_log->records()) {
        logged |= r.level == log::Level::Error && r.message == "[db] failed to initialize embedded DB state: " + text;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(state_test_text(DbState::failed(m_app->handle(), "").probe()), "embedded DB storage path is unavailable");
}

TEST(DbStateRoot, AppDataDirWinsUnlessEmpty) {
    struct Case {
        std::map<std::string, std::string> vars;
        bool is_root;
        std::string root;
    };
    const std::vector<Case> cases = {
        {{{"APP_DATA_DIR", "/data/here"}, {"XDG_DATA_HOME", "/xdg"}}, false, "/data/here"},
        {{{"APP_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}},
         false,
         "/xdg/" + std::string(::bc::context::app_identifier)},
        {{{"APP_DATA_DIR", ""}}, true, "/var/lib/" + std::string(::bc::context::app_identifier)},
        {{{"HOME", "/home/u"}}, false, "/home/u/.local/share/" + std::string(::bc::context::app_identifier)},
        {{}, false, "failed to resolve app local data dir: root_path: failed to read HOME: HOME is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        auto root = db_storage_root(state_test_environment(c.vars), c.is_root);
        EXPECT_EQ(root ? root->string() : root.error().to_string(), c.root);
    }
}

TEST(DbStateVectorModule, InstalledBesideTheExecutableElseTheBuildsOnlyInsideTheBuild) {
    std::string pattern = "/tmp/bc-module-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tmp = pattern;
    fs::create_directories(tmp / "prefix" / "lib" / "brindlecourt");
    std::ofstream(tmp / "prefix" / "lib" / "brindlecourt" / "vector.so") << "module";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path build_module = BC_TEST_VECTOR_MODULE_DIR;
    struct Case {
        const char* name;
        fs::path exe;
        fs::path expected;
    };
    const Case cases[] = {
        {"installed with its module", tmp / "prefix" / "bin" / "brindlecourt", tmp / "prefix" / "lib" / "brindlecourt"},
        {"installed without its module", tmp / "bare" / "bin" / "brindlecourt", tmp / "bare" / "lib" / "brindlecourt"},
        {"inside the build folder", self, build_module},
        {"elsewhere inside the build folder", self.parent_path() / "x" / "bin" / "brindlecourt", build_module},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vector_module_dir_for(c.exe), c.expected);
    }
    EXPECT_EQ(vector_module_dir(), build_module);
    fs::remove_all(tmp);
}

TEST(DbStateScheduler, StartStopAndTheSessionRule) {
    sync::testing::clear_calls();
    platform::shell::Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app);
    auto clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime rt(runtime::RuntimeOptions{.name = "t-session", .clock = clock});
    DbStateOptions o;
    o.environment = state_test_environment({});  // no data root: every request fails
    o.is_root = false;
    o.backend_api_url = [] { return Result<std::string>(std::string("https://api.example")); };
    o.sync_runtime = &rt;
    const DbState db = DbState::create(app->handle(), std::move(o));
    db.start_sync_scheduler();
    db.start_sync_scheduler();  // already running: unchanged
    EXPECT_TRUE(db.status().sync.auth_configured);
    // No sign-in state is registered here, so the first tick to end fails
    // for good and halts the scheduler.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!db.scheduler().snapshot().halted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto halted = db.status();
    EXPECT_TRUE(halted.sync.auth_configured);
    EXPECT_FALSE(halted.sync.scheduler_running);
    const auto& lane = halted.sync.read.last_status ? halted.sync.read : halted.sync.write;
    EXPECT_EQ(lane.last_status, sync::DbSyncTickStatus::TerminalFailure);
    EXPECT_EQ(lane.last_message, "sync needs the sign-in state, which is not registered");
    // An anonymous session stops it; so does an authenticated one without a user.
    db.sync_auth_session_changed(auth::AuthSession{});
    EXPECT_FALSE(db.status().sync.auth_configured);
    // Authenticated, but the database user cannot be read: stays stopped.
    db.sync_auth_session_changed(auth::AuthSession{"u-1", std::nullopt, auth::AuthSessionStatus::Authenticated});
    EXPECT_FALSE(db.status().sync.auth_configured);
    db.sync_auth_session_changed(auth::AuthSession{std::nullopt, std::nullopt, auth::AuthSessionStatus::Authenticated});
    db.shutdown();
    EXPECT_EQ(sync::testing::calls(), (std::vector<std::string>{"start", "start", "stop", "stop", "stop"}));
}

TEST_F(DbStateTest, AMutationOfSyncedRowsBringsTheIdleWriteTickToFiveSeconds) {
    auto clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime rt(runtime::RuntimeOptions{.name = "t-wake", .clock = clock});
    // Only clearing the active context "changes synced rows" here.
    auto o = options([](worker::DbWorkerContext&, worker::ExecuteMutation& m) -> Result<bool> {
        return m.input.name() == std::string_view("appState.clearActive");
    });
    o.sync_runtime = &rt;
    o.sync_tick = [](sync::SyncLane lane, sync::DbSyncRunInput, std::uint64_t) -> Result<sync::DbSyncTickOutput> {
        // The read lane out of the way; the write lane idle.
        if (lane == sync::SyncLane::Read) return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
        return sync::DbSyncTickOutput{};
    };
    const DbState db = DbState::create(m_app->handle(), std::move(o));
    db.start_sync_scheduler();
    const auto write_due = [&] { return db.scheduler().snapshot().write.due_at; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (write_due() != runtime::TimePoint(std::chrono::seconds(60)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(write_due(), runtime::TimePoint(std::chrono::seconds(60)));
    using namespace types::mutation;
    ASSERT_EQ(state_test_text(db.execute_mutation(ExecuteMutationInput(AppStateSetActive{{"x"}}))), "OK");
    EXPECT_EQ(write_due(), runtime::TimePoint(std::chrono::seconds(60))) << "no synced rows changed";
    ASSERT_EQ(state_test_text(db.execute_mutation(ExecuteMutationInput(AppStateClearActive{}))), "OK");
    EXPECT_EQ(write_due(), runtime::TimePoint(std::chrono::seconds(5)));
    db.shutdown();
}

}  // namespace
}  // namespace bc::plugins::db::state
