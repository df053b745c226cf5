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
#include "plugins/db/state/testing_options.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "plugins/notifications/kinds/query/query.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

connection::testing::TestServer* state_test_server = migrations::testing::add_schema_test_server("db-state-test");

class DbStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Debug);
        app_exit::exit::testing::reset();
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
        return testing::counting_state_options(m_root, m_conninfo, m_starts, std::move(mutation));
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

TEST_F(DbStateTest, ProbeStartsTheThreadAndReportsTheSchema) {
    const DbState db = make();
    auto probe = db.probe();
    ASSERT_TRUE(probe) << probe.error().to_string();
    EXPECT_TRUE(probe->version.starts_with("PostgreSQL 15")) << probe->version;
    EXPECT_GT(probe->table_count, 10);
    EXPECT_EQ(m_starts->load(), 1);
    EXPECT_TRUE(db.worker_running());
    EXPECT_EQ(db.last_error(), std::nullopt);
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(DbStateTest, TheLastErrorIsRememberedUntilTheNextSuccess) {
    const DbState db = make();
    const DbState other = db.clone();
    auto failed = db.readonly_query("SELECT * FROM no_such_table", {});
    ASSERT_FALSE(failed);
    const std::string text = failed.error().to_string();
    EXPECT_NE(text.find("no_such_table"), std::string::npos) << text;
    EXPECT_EQ(other.last_error(), text) << "clones share the last error";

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

TEST_F(DbStateTest, AMutationCallsItsHookOnlyWhenSyncedRowsChanged) {
    auto seen = std::make_shared<std::vector<std::string>>();
    const DbState db = make([seen](worker::DbWorkerContext&, worker::ExecuteMutation& m) -> Result<bool> {
        seen->push_back(std::string(m.input->name()));
        if (m.input->position() == 1) return fail("refused: by the test");
        // A profile removal changes synced rows; the other mutations do not.
        return m.input->public_mutation() == nullptr;
    });
    const auto calls = std::make_shared<std::vector<std::string>>();
    db.set_hooks({.synced_rows_changed = [calls] { calls->push_back("wake"); },
                  .before_shutdown = {},
                  .after_mutation_command = {}});
    using namespace types::mutation;
    EXPECT_EQ(state_test_text(db.execute_mutation(ExecuteMutationInput(AppStateSetActive{{"x"}}))), "OK");
    EXPECT_TRUE(calls->empty());
    EXPECT_EQ(state_test_text(db.execute_mutation(ExecuteMutationInput(AppStateClearActive{}))),
              "refused: by the test");
    EXPECT_EQ(db.last_error(), "refused: by the test");
    EXPECT_TRUE(calls->empty());
    EXPECT_EQ(state_test_text(db.remove_cef_profile("p-1")), "OK");
    EXPECT_EQ(*calls, (std::vector<std::string>{"wake"}));
    EXPECT_EQ(state_test_text(db.set_context_cef_profile("c-1", "p-2")), "OK");
    EXPECT_EQ(*calls, (std::vector<std::string>{"wake", "wake"}));
    EXPECT_EQ(db.last_error(), std::nullopt);
    EXPECT_EQ(*seen, (std::vector<std::string>{"appState.setActive", "appState.clearActive", "RemoveCefProfile",
                                               "SetContextCefProfile"}));
}

TEST_F(DbStateTest, TheHooksAreSharedByCopiesAndShutdownRunsItsOneFirst) {
    const DbState db = make();
    const auto calls = std::make_shared<std::vector<std::string>>();
    db.synced_rows_changed();  // no hooks yet: nothing happens
    db.clone().set_hooks(
        {.synced_rows_changed = [calls] { calls->push_back("changed"); },
         .before_shutdown = [calls,
                             &db] { calls->push_back(db.worker_running() ? "before, thread running" : "before"); },
         .after_mutation_command = [calls] { calls->push_back("after"); }});
    ASSERT_TRUE(db.probe());
    db.synced_rows_changed();
    db.after_mutation_command();
    db.shutdown();
    EXPECT_FALSE(db.worker_running());
    EXPECT_EQ(*calls, (std::vector<std::string>{"changed", "after", "before, thread running"}));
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
        o.environment = testing::fixed_environment({{"APP_DATA_DIR", root.string()}});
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
    o.environment = testing::fixed_environment({{"APP_DATA_DIR", blocker.string()}});
    const DbState db = DbState::create(m_app->handle(), std::move(o));
    const std::string text =
        "failed to create embedded DB data dir: " + (blocker / "db").string() + ": Not a directory";
    EXPECT_EQ(db.storage_path(), std::nullopt);
    EXPECT_EQ(db.last_error(), text);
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
        auto root = db_storage_root(testing::fixed_environment(c.vars), c.is_root);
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

}  // namespace
}  // namespace bc::plugins::db::state
