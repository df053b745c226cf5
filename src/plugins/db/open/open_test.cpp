/*
 * Runs open_embedded_db and db_open_function against real PostgreSQL servers in temporary folders
 * and checks what an opening leaves behind. The fixture joins a folder, a shell that records
 * front-end deliveries and a capturing logger, so each test can compare SQL results, emitted
 * events and log lines. Connections and worker handles are locals of the test bodies, so their
 * servers stop before the fixture removes the folder beneath them. Log lines pile up until taken,
 * which makes the order of warnings() and take_applied() matter.
 */
#include "plugins/db/open/open.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/worker/handle.hpp"
#include "util/json.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::open {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

// A literal rather than a call to bindings::kebab_case, so a change in the conversion or in the
// event type shows up as a frame mismatch.
constexpr std::string_view open_test_event = "canvas-app-usage-stats-invalidated-event";
// The trailing space counts: take_applied keeps whatever follows this prefix as the version and
// compares it exactly.
constexpr std::string_view open_test_applied_prefix = "[db] applied embedded DB migration ";

// A data root's parent under /tmp that the postgres account can pass through
// (as root the server runs as that account); removed at the end.
class OpenTestFolder {
public:
    OpenTestFolder() : m_path(connection::testing::temp_server_folder("open-test")) {}
    ~OpenTestFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor. The
        // path can be empty, which SetUp turns into a failed test.
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A shell with the windows "main" and "canvas" whose front-end deliveries are
// recorded as "<web view> <event> <payload>"; deliveries to "main" fail while
// `fail_main` is set.
class OpenTestShell {
public:
    OpenTestShell() {
        platform::shell::Builder builder;
        auto built = builder.build({});
        EXPECT_TRUE(built.has_value());
        m_app.emplace(std::move(*built));
        for (const char* label : {"main", "canvas"}) {
            platform::shell::WindowConfig config;
            config.label = label;
            EXPECT_TRUE(handle().create_window(config).has_value());
        }
        platform::shell::FrontendSink sink;
        // The sink holds its own shared_ptr to the record, so a handle clone that still emits
        // never writes to freed memory, whatever the order of destruction.
        sink.event = [seen = m_seen](const platform::shell::Webview& target, std::string_view event,
                                     const Json& payload) -> Result<void> {
            // Checked before anything is recorded, so a refused delivery leaves no frame. The text
            // given here comes back as the tail of the logged warning.
            if (target.label() == "main" && seen->fail_main) return fail(std::string("connection lost"));
            std::lock_guard lock(seen->mutex);
            seen->frames.push_back(target.label() + " " + std::string(event) + " " + json::dump(payload));
            return {};
        };
        handle().set_frontend_sink(std::move(sink));
    }

    const platform::shell::AppHandle& handle() const { return m_app->handle(); }
    void fail_main(bool on) { m_seen->fail_main = on; }
    std::vector<std::string> frames() const {
        std::lock_guard lock(m_seen->mutex);
        return m_seen->frames;
    }

private:
    // Shared between the test thread and the database thread: in the worker tests the listener
    // emits from the latter while the test reads from the former. Hence the mutex around frames
    // and the atomic flag.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> frames;
        std::atomic<bool> fail_main{false};
    };
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
    // Optional because the App only exists once the builder has run in the constructor body;
    // handle() must not be called before that.
    std::optional<platform::shell::App> m_app;
};

// For "ctx-1" this gives: main canvas-app-usage-stats-invalidated-event {"contextId":"ctx-1"}. The
// payload of the notification arrives under the key contextId.
std::string open_test_frame(std::string_view context_id) {
    return "main " + std::string(open_test_event) + " " + json::dump(Json{{"contextId", context_id}});
}

// Rows as compact JSON, or "ERROR: <text>".
std::string open_test_rows(EmbeddedDbConnection& conn, std::string_view sql) {
    auto rows = conn.query_rows(sql);
    if (!rows) return "ERROR: " + rows.error().to_string();
    Json all = Json::array();
    for (auto& row : *rows) all.push_back(std::move(row));
    return json::dump(all);
}

std::vector<std::string> open_test_history(EmbeddedDbConnection& conn) {
    std::vector<std::string> versions;
    // Migrations that share an applied_at fall back to version order, so that comparing the result
    // with the embedded table does not depend on how the server returns ties.
    auto rows = conn.query_rows("SELECT version FROM meta.schema_migrations ORDER BY applied_at, version");
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    // EXPECT_TRUE records the failure but carries on, so this return is what keeps the loop from
    // reading the rows of a failed result.
    if (!rows) return versions;
    for (const auto& row : *rows) versions.push_back(row.at("version").get<std::string>());
    return versions;
}

// The expected history comes from the embedded table itself, so adding a migration needs no change
// in these tests.
std::vector<std::string> open_test_table_versions() {
    std::vector<std::string> versions;
    for (const auto& m : migrations::embedded_migrations()) versions.emplace_back(m.version);
    return versions;
}

class DbOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so no server is ever started under an
        // empty path.
        ASSERT_FALSE(m_folder.path().empty());
        log::testing::replace_logger(m_logs, log::Level::Trace);
    }
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    // The last part must be "db", or open_data_root refuses it. The engine is then given the
    // parent, data-root, which does not exist before the first opening.
    fs::path storage_path() const { return m_folder.path() / "data-root" / "db"; }

    DbOpenOptions options() const {
        DbOpenOptions options(storage_path(), m_shell.handle());
        // Needed for the vector type. The tests that open a bare engine leave it out and so get a
        // server without that type.
        options.engine.module_dir = BC_TEST_VECTOR_MODULE_DIR;
        return options;
    }

    // The versions named by "[db] applied embedded DB migration" lines since
    // the last call; forgets every line so far.
    std::vector<std::string> take_applied() {
        std::vector<std::string> applied;
        for (const auto& r : m_logs->records()) {
            if (r.level == log::Level::Info && r.message.starts_with(open_test_applied_prefix)) {
                applied.push_back(r.message.substr(open_test_applied_prefix.size()));
            }
        }
        (void)m_logs->take();
        // The take() above drops warnings along with the rest, so a test that wants both has to
        // call warnings() first.
        return applied;
    }

    // Reads without clearing, so repeated calls see the same lines again. Each entry is the log
    // target, a space and the message, which pins the target too.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : m_logs->records()) {
            if (r.level == log::Level::Warn) out.push_back(r.target + " " + r.message);
        }
        return out;
    }

    OpenTestFolder m_folder;
    OpenTestShell m_shell;
    std::shared_ptr<log::testing::CaptureLogger> m_logs = std::make_shared<log::testing::CaptureLogger>();
};

TEST_F(DbOpenTest, FirstOpenAppliesEveryMigrationAndAReopenAppliesNone) {
    const auto table = open_test_table_versions();
    ASSERT_FALSE(table.empty());

    auto hooked = options();
    std::vector<std::string> hook_calls;
    // A hook that returns an error must cost no more than a warning: the opening still succeeds
    // and the next hook still runs.
    hooked.after_open.push_back([&](EmbeddedDbConnection&) -> Result<void> {
        hook_calls.emplace_back("failing");
        return std::unexpected(Failure("no row").context("[prime_active_context] failed to read active context"));
    });
    hooked.after_open.push_back([&](EmbeddedDbConnection& conn) -> Result<void> {
        // Runs after the migrations: the history is complete.
        hook_calls.push_back("history " + std::to_string(open_test_history(conn).size()));
        return {};
    });

    {
        // Lives in its own block because the engine must have stopped before the same folder is
        // opened again below.
        auto first = open_embedded_db(hooked);
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
        EXPECT_EQ(open_test_history(*first), table);
        // The order shows the hooks ran in sequence, and the second one already saw as many
        // history rows as there are embedded migrations.
        EXPECT_EQ(hook_calls, (std::vector<std::string>{"failing", "history " + std::to_string(table.size())}));
        // Has to come before take_applied, which empties the log. The failure prints its context
        // first and its cause last, hence "no row" at the end.
        EXPECT_EQ(warnings(), std::vector<std::string>{"brindlecourt_lib::plugins::db::worker [prime_active_context] "
                                                       "failed to read active context: no row"});
        EXPECT_EQ(take_applied(), table);
        EXPECT_EQ(open_test_rows(*first, "SELECT current_setting('pg_trgm.word_similarity_threshold') AS t"),
                  R"([{"t":"0.5"}])");
        // Succeeds only if the vector type exists in this database; the literal has three
        // components, so the answer is 3.
        EXPECT_EQ(open_test_rows(*first, "SELECT vector_dims('[1,2,3]'::vector) AS d"), R"([{"d":3}])");
    }

    // The first connection is gone with its engine; the same folder opens again.
    auto second = open_embedded_db(options());
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    // The log was emptied after the first opening, so an empty list means that the second one
    // applied nothing.
    EXPECT_EQ(take_applied(), std::vector<std::string>{});
    EXPECT_EQ(open_test_history(*second), table);
    EXPECT_EQ(open_test_rows(*second, "SELECT current_setting('pg_trgm.word_similarity_threshold') AS t"),
              R"([{"t":"0.5"}])");
    // The session keeps the setting across transactions (a plain SET).
    auto tx = second->transaction(
        [](connection::EmbeddedDbTransaction& t) -> Result<void> { return t.execute_batch("SELECT 1"); });
    ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
    // SHOW names its column after the setting, so the key differs from the "t" of the earlier
    // queries.
    EXPECT_EQ(open_test_rows(*second, "SHOW pg_trgm.word_similarity_threshold"),
              R"([{"pg_trgm.word_similarity_threshold":"0.5"}])");
}

TEST_F(DbOpenTest, NotificationsReachOnlyTheMainWindowAndAFailedEmitOnlyWarns) {
    auto opened = open_embedded_db(options());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EmbeddedDbConnection& conn = *opened;

    // The session notifies itself, and the frame is expected as soon as the call returns, with no
    // waiting. Nothing listens on "elsewhere", so the second notification must leave no trace.
    ASSERT_TRUE(conn.execute_batch("NOTIFY canvas_app_usage_stats_invalidated, 'ctx-1'; NOTIFY elsewhere, 'x'"));
    // The shell also has a "canvas" window; an emit to every window would add a second frame here.
    EXPECT_EQ(m_shell.frames(), std::vector<std::string>{open_test_frame("ctx-1")});

    m_shell.fail_main(true);
    // Sent through query_rows this time, so the rows of the caller's own statement are at stake
    // while the listener fails.
    auto notified = conn.query_rows("SELECT pg_notify('canvas_app_usage_stats_invalidated', 'ctx-2') AS n");
    ASSERT_TRUE(notified.has_value()) << "a failed emit must not fail the statement: " << notified.error().to_string();
    EXPECT_EQ(warnings(), std::vector<std::string>{"brindlecourt_lib::plugins::db::worker [db] failed to invalidate "
                                                   "canvas app usage stats: connection lost"});

    m_shell.fail_main(false);
    ASSERT_TRUE(conn.execute_batch("SELECT pg_notify('canvas_app_usage_stats_invalidated', 'ctx-3')"));
    // ctx-2 is absent: a notification whose emit failed is logged and dropped, not sent again once
    // the window recovers.
    EXPECT_EQ(m_shell.frames(), (std::vector<std::string>{open_test_frame("ctx-1"), open_test_frame("ctx-3")}));
    EXPECT_EQ(open_test_rows(conn, "SELECT pg_listening_channels() AS channel"),
              R"([{"channel":"canvas_app_usage_stats_invalidated"}])");
}

TEST_F(DbOpenTest, AFailedEngineOpenCarriesTheStoragePath) {
    const fs::path base = m_folder.path();
    // Regular files stand where a folder is needed, which stops the engine even when the test runs
    // as root, unlike a permission bit. The byte 0xff cannot occur in UTF-8, and the message must
    // show U+FFFD in its place, the bytes EF BF BD.
    for (const char* file : {"plain-file", "\xff-file"}) {
        std::ofstream(base / file) << "not a folder";
    }
    struct Case {
        fs::path storage;
        std::string context;
        std::optional<std::string> cause;  // when it is ours rather than the engine's
    };
    const std::string root = base.string();
    const std::vector<Case> cases = {
        {base / "plain-file" / "db", "failed to open embedded DB at " + root + "/plain-file/db", std::nullopt},
        {base / "\xff-file" / "db", "failed to open embedded DB at " + root + "/\xEF\xBF\xBD-file/db", std::nullopt},
        {base / "data-root" / "database", "failed to open embedded DB at " + root + "/data-root/database",
         "the database folder must be named db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage.string());
        DbOpenOptions o = options();
        o.storage_path = c.storage;
        auto opened = open_embedded_db(o);
        ASSERT_FALSE(opened.has_value());
        ASSERT_FALSE(opened.error().contexts().empty()) << opened.error().to_string();
        EXPECT_EQ(opened.error().contexts().front(), c.context);
        // Only the wrongly named folder has a fixed cause, since open_data_root refuses it before
        // any engine starts. Its whole text reads "failed to open embedded DB at", the path, then
        // ": the database folder must be named db".
        if (c.cause) {
            EXPECT_EQ(opened.error().to_string(), c.context + ": " + *c.cause);
        }
    }
}

TEST_F(DbOpenTest, TheWorkerOpensThroughTheOpenerAndRetriesAfterAFailedOpening) {
    // A schema the runner did not make: the opening fails after the engine started.
    {
        engine::EngineOptions raw;
        // The engine takes the data root and not the database folder, so this is the parent of
        // storage_path and both ways of opening meet in the same cluster.
        raw.data_root = storage_path().parent_path();
        auto conn = EmbeddedDbConnection::open(std::move(raw));
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE public.context (id TEXT)"));
        // Without our module there is no vector type: the warm-up fails silently.
        (void)m_logs->take();
        warm_up_vector(*conn);
        EXPECT_EQ(m_logs->take(), std::vector<std::string>{});
        // The failed cast must leave the session usable for the next statement.
        EXPECT_EQ(open_test_rows(*conn, "SELECT 1 AS one"), R"([{"one":1}])");
    }

    worker::DbWorkerOptions worker_options;
    worker_options.open = db_open_function(options());
    auto handle = worker::DbWorkerHandle::start(std::move(worker_options));
    // Starting succeeds although the folder cannot be opened yet: the refusal arrives with the
    // first request.
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    auto sender = handle->sender();

    auto refused = worker::request_probe(sender);
    ASSERT_FALSE(refused.has_value());
    // No storage path in front: that context is added only when the engine fails to open, while
    // the migration runner's text passes through as it is.
    EXPECT_EQ(refused.error().to_string(),
              "embedded DB schema exists without migration history; reset local DB storage");

    // The failed opening dropped its engine: the folder is free again.
    {
        engine::EngineOptions raw;
        raw.data_root = storage_path().parent_path();
        auto conn = EmbeddedDbConnection::open(std::move(raw));
        ASSERT_TRUE(conn.has_value()) << "the failed opening kept the folder: " << conn.error().to_string();
        // to_regclass yields null for a missing relation instead of an error, so the check works
        // although the meta schema was never made.
        EXPECT_EQ(open_test_rows(*conn, "SELECT to_regclass('meta.schema_migrations')::text AS t"), R"([{"t":null}])")
            << "a refused database is left as it was";
        // Removes the cause of the refusal. The block then ends and stops this server, so that the
        // worker can have the folder.
        ASSERT_TRUE(conn->execute_batch("DROP TABLE public.context"));
    }

    // The same worker, still closed after its failure, calls the opener again, and this time the
    // migrations run to the end.
    auto probe = worker::request_probe(sender);
    ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
    EXPECT_TRUE(probe->version.starts_with("PostgreSQL 15")) << probe->version;
    EXPECT_GE(probe->table_count, 1);
    // The log was last emptied before the worker started, so equality also shows that the refused
    // opening applied no migration.
    EXPECT_EQ(take_applied(), open_test_table_versions());

    // A session of the test's own on the worker's server.
    auto own = EmbeddedDbConnection::connect(engine::socket_conninfo((storage_path() / "run").string(), "",
                                                                     engine::default_database, engine::database_user));
    ASSERT_TRUE(own.has_value()) << own.error().to_string();
    EXPECT_EQ(open_test_rows(*own, "SELECT count(*)::int8 AS n FROM meta.schema_migrations"),
              json::dump(Json::array({Json{{"n", open_test_table_versions().size()}}})));
    // The read-only query reads the workspace as its own role, never the history.
    auto read = worker::request_readonly_query(sender, "SELECT current_user AS u, count(*)::int AS n FROM context", {});
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // The rows are compared as dumped text, where "n" comes before "u" although the query selects
    // them the other way round.
    EXPECT_EQ(json::dump(Json(*read)), R"([{"n":0,"u":"brindlecourt_reader"}])");
    auto history = worker::request_readonly_query(sender, "SELECT count(*) FROM meta.schema_migrations", {});
    ASSERT_FALSE(history.has_value());
    EXPECT_EQ(history.error().to_string(), "the read-only query was refused: permission denied for schema meta");

    // The listener runs on the database thread, after a request's statement.
    ASSERT_EQ(open_test_rows(*own, "SELECT pg_notify('canvas_app_usage_stats_invalidated', 'ctx-worker')::text AS n"),
              R"([{"n":""}])");
    // Gives the worker a statement to run, after which its connection drains the pending
    // notification and calls the listener. Without it the frame below would not be there yet.
    ASSERT_TRUE(worker::request_probe(sender).has_value());
    EXPECT_EQ(m_shell.frames(), std::vector<std::string>{open_test_frame("ctx-worker")});
}

TEST_F(DbOpenTest, AFolderFromAnOlderBuildServesTheReadOnlyQueryAfterItsOpening) {
    // A migrated folder whose access file maps nobody to the reader.
    {
        // Opened and dropped at once: this leaves a complete, migrated cluster on disk with no
        // server running, so its files can be edited.
        auto first = open_embedded_db(options());
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
    }
    const fs::path ident = storage_path() / "data" / "pg_ident.conf";
    std::string current;
    {
        std::ifstream in(ident);
        // Reads just the first line, the mapping for the main account; the rewrite below puts back
        // that line alone, so the reader's mapping is gone.
        std::getline(in, current);
    }
    ASSERT_TRUE(current.starts_with("brindlecourt ")) << current;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the worker starts the server.
    std::ofstream(ident, std::ios::trunc) << current << "\n";

    worker::DbWorkerOptions worker_options;
    worker_options.open = db_open_function(options());
    auto handle = worker::DbWorkerHandle::start(std::move(worker_options));
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    auto sender = handle->sender();
    // The first request, so it also triggers the opening, which has to restore the reader's
    // mapping. session_user names the role that logged in and ignores SET ROLE, so it proves a
    // real login as the reader.
    auto rows =
        worker::request_readonly_query(sender, "SELECT session_user AS s, count(*)::int AS profiles FROM cef_profile",
                                       {});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(json::dump(Json(*rows)), R"([{"profiles":1,"s":"brindlecourt_reader"}])");
    // The reader has the main session's word-similarity threshold.
    auto threshold =
        worker::request_readonly_query(sender, "SELECT current_setting('pg_trgm.word_similarity_threshold') AS t", {});
    ASSERT_TRUE(threshold.has_value()) << threshold.error().to_string();
    // A plain SET reaches one session only and pg_trgm's default is 0.6, so 0.5 here means that
    // the reader's session was configured as well.
    EXPECT_EQ(json::dump(Json(*threshold)), R"([{"t":"0.5"}])");
}

}  // namespace
}  // namespace bc::plugins::db::open
