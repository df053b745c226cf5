/*
 * Runs run_migrations and relation_exists against a real server and compares what they return, log
 * and leave behind with exact texts. The fixture opens a fresh database for each test and then
 * swaps in a capturing logger. A test runs a small table of migrations, possibly edits the history
 * by SQL, runs again, and reads the outcome back through SQL queries and the captured lines.
 * Results are folded into strings, so one comparison covers both success and the precise error
 * message.
 */
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/migrations/testing_schema.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/locale/native.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::migrations {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

// One server for the whole program; each test gets a fresh, empty database.
connection::testing::TestServer* runner_test_server = connection::testing::add_test_server({"migrations-test", {}, {}});

// V10 comes after V2 in the table although it sorts before it as text.
constexpr Migration runner_test_migrations[] = {
    {"V1__one", "CREATE TABLE one (id INT);\nINSERT INTO one VALUES (1);\n"},
    {"V2__two", "CREATE TABLE two (id INT);\r\nINSERT INTO two SELECT id + 1 FROM one;\r\n"},
    {"V10__ten",
     "CREATE TABLE ten AS SELECT current_setting('brindlecourt.default_cef_profile_name') AS profile_name;"},
};

// Folds success and failure into one string, so a failed comparison prints the error text rather
// than a bare false.
std::string runner_test_text(const Result<void>& r) { return r ? "OK" : r.error().to_string(); }

class RunnerTest : public ::testing::Test {
protected:
    // A fatal failure in here makes gtest skip the test body, so the bodies can rely on an open
    // connection.
    void SetUp() override {
        // The test server starts with the first database; its lines are not ours.
        use_fresh_database();
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        // At Trace level no line is filtered out by severity, which is what lets the tests read an
        // empty take() as "nothing was logged".
        log::testing::replace_logger(m_logs, log::Level::Trace);
    }
    // gtest calls this even when SetUp failed, so it must not use the connection.
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    void use_fresh_database() {
        // The old connection is dropped before the next database is asked for. If connecting then
        // fails, m_conn stays empty instead of still pointing at the previous case's database.
        m_conn.reset();
        auto c = EmbeddedDbConnection::connect(runner_test_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    // Needs a successful use_fresh_database() first, because dereferencing an empty optional is
    // undefined.
    EmbeddedDbConnection& conn() { return *m_conn; }

    Result<void> run(std::span<const Migration> migrations) { return run_migrations(conn(), migrations); }

    // Rows as compact JSON, or "ERROR: <text>".
    std::string rows(std::string_view sql) { return testing::sql_rows(conn(), sql); }

    // Returns void because gtest's ASSERT macros can only be used in functions that do.
    void exec(std::string_view sql) {
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    // Sorts by applied_at because now() is the start time of a transaction and each migration has
    // its own, so the rows come back in the order of application. Sorting by version alone would
    // put V10__ten before V2__two; here it only breaks ties.
    std::string history() {
        return rows("SELECT version, checksum FROM meta.schema_migrations ORDER BY applied_at, version");
    }

    // Gives the whole captured line, with level and log target, so a change of either fails the
    // tests as well as a change of the message.
    static std::string applied_line(std::string_view version) {
        return "INFO brindlecourt_lib::plugins::db::migrations [db] applied embedded DB migration " +
               std::string(version);
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::optional<EmbeddedDbConnection> m_conn;
};

// Builds the text that history() should return once exactly these migrations are recorded, in the
// order of the span. An empty span gives "[]".
std::string runner_test_history_of(std::span<const Migration> migrations) {
    Json all = Json::array();
    for (const auto& m : migrations) {
        Json row = Json::object();
        // The keys go in alphabetically, checksum before version, as they stand in the text from
        // rows(), whatever the order of columns in the SELECT.
        row["checksum"] = m.checksum();
        row["version"] = std::string(m.version);
        all.push_back(std::move(row));
    }
    return json::dump(all);
}

TEST_F(RunnerTest, FirstRunAppliesAllInTableOrderAndSecondRunNothing) {
    ASSERT_EQ(runner_test_text(run(runner_test_migrations)), "OK");
    EXPECT_EQ(history(), runner_test_history_of(runner_test_migrations));
    EXPECT_EQ(m_logs->take(),
              (std::vector<std::string>{applied_line("V1__one"), applied_line("V2__two"), applied_line("V10__ten")}));
    // The value 2 shows that V2 ran after V1 and saw its data: V1 inserts 1 and V2 stores id + 1.
    EXPECT_EQ(rows("SELECT id FROM two"), R"([{"id":2}])");
    EXPECT_EQ(rows("SELECT count(*) = 3 AS ok FROM meta.schema_migrations WHERE applied_at <= now()"),
              R"([{"ok":true}])");

    // The migrations' SQL would fail if it ran again (CREATE TABLE).
    const std::string before = rows("SELECT version, applied_at FROM meta.schema_migrations ORDER BY version");
    // The table is unchanged, so the history already holds every version with its checksum and the
    // run has nothing left to do.
    ASSERT_EQ(runner_test_text(run(runner_test_migrations)), "OK");
    EXPECT_TRUE(m_logs->take().empty());
    // Comparing applied_at too shows that the rows were left alone, not deleted and written again
    // with new times.
    EXPECT_EQ(rows("SELECT version, applied_at FROM meta.schema_migrations ORDER BY version"), before);
}

TEST_F(RunnerTest, LaterRunAppliesOnlyTheNewMigrations) {
    ASSERT_EQ(runner_test_text(run(std::span(runner_test_migrations).first(2))), "OK");
    // take() empties the capture, so the next check sees only what the second run logs.
    m_logs->take();
    ASSERT_EQ(runner_test_text(run(runner_test_migrations)), "OK");
    EXPECT_EQ(m_logs->take(), std::vector<std::string>{applied_line("V10__ten")});
    // Two partial runs must leave the same history as a single full run.
    EXPECT_EQ(history(), runner_test_history_of(runner_test_migrations));
}

// V10__ten copies the setting into a table while it runs, so the value the migration saw can still
// be read after its transaction has ended.
TEST_F(RunnerTest, DefaultProfileNameIsSetOnlyInsideTheMigration) {
    ASSERT_EQ(runner_test_text(run(runner_test_migrations)), "OK");
    const std::string name(locale::native::t("cefProfile.defaultName"));
    // The name depends on the locale of the machine, so both translations are accepted. Neither
    // has a quote or backslash, which allows it to be spliced unescaped into the expected JSON
    // below.
    ASSERT_TRUE(name == "Default" || name == "По умолчанию") << name;
    EXPECT_EQ(rows("SELECT profile_name FROM ten"), R"([{"profile_name":")" + name + R"("}])");
    // The argument true makes current_setting return NULL for an unknown setting instead of
    // raising an error. coalesce then treats "never defined" and "reset at the end of the
    // transaction" alike.
    EXPECT_EQ(rows("SELECT coalesce(current_setting('brindlecourt.default_cef_profile_name', true), '') AS v"),
              R"([{"v":""}])");
}

struct RunnerHistoryCase {
    const char* name;
    // Run first with the first two migrations, then this SQL, then with all three.
    const char* edit;
    // The complete error text of the third step.
    const char* expected;
};

TEST_F(RunnerTest, HistoryChecksRefuseAndApplyNothing) {
    // The local checksum is computed, not written out, so the SQL of V2__two can change without
    // touching the expected text. The cases keep pointers into mismatch_v2, which therefore has to
    // outlive them.
    const std::string v2 = std::to_string(runner_test_migrations[1].checksum());
    const std::string mismatch_v2 = "embedded DB migration checksum mismatch for V2__two: applied=-5, local=" + v2;
    // Each range case widens the column first, since INTEGER could not store the value. 2147483648
    // and -2147483649 lie one step outside 32 bits and are "out of range". 1.5 and
    // 9223372036854775808, one past the 64-bit maximum, are reported like NULL, as a missing
    // checksum.
    const RunnerHistoryCase cases[] = {
        {"edited checksum", "UPDATE meta.schema_migrations SET checksum = -5 WHERE version = 'V2__two'",
         mismatch_v2.c_str()},
        {"missing middle row", "DELETE FROM meta.schema_migrations WHERE version = 'V1__one'",
         "embedded DB migration history has a gap before V2__two"},
        {"unknown version", "INSERT INTO meta.schema_migrations (version, checksum) VALUES ('V11__later', 0)",
         "embedded DB schema is newer than this app build: unknown migration V11__later"},
        // The first offender in text order of the version is named.
        {"unknown before mismatch",
         "UPDATE meta.schema_migrations SET checksum = -5 WHERE version = 'V2__two';"
         "INSERT INTO meta.schema_migrations (version, checksum) VALUES ('V0__zero', 0)",
         "embedded DB schema is newer than this app build: unknown migration V0__zero"},
        {"mismatch before unknown",
         "UPDATE meta.schema_migrations SET checksum = -5 WHERE version = 'V2__two';"
         "INSERT INTO meta.schema_migrations (version, checksum) VALUES ('V3__three', 0)",
         mismatch_v2.c_str()},
        {"null checksum", "UPDATE meta.schema_migrations SET checksum = NULL WHERE version = 'V1__one'",
         "embedded DB migration history has missing checksum for V1__one"},
        {"checksum beyond 32 bits",
         "ALTER TABLE meta.schema_migrations ALTER COLUMN checksum TYPE BIGINT;"
         "UPDATE meta.schema_migrations SET checksum = 2147483648 WHERE version = 'V2__two'",
         "embedded DB migration checksum is out of range for V2__two"},
        {"checksum below 32 bits",
         "ALTER TABLE meta.schema_migrations ALTER COLUMN checksum TYPE BIGINT;"
         "UPDATE meta.schema_migrations SET checksum = -2147483649 WHERE version = 'V2__two'",
         "embedded DB migration checksum is out of range for V2__two"},
        {"fractional checksum",
         "ALTER TABLE meta.schema_migrations ALTER COLUMN checksum TYPE NUMERIC;"
         "UPDATE meta.schema_migrations SET checksum = 1.5 WHERE version = 'V1__one'",
         "embedded DB migration history has missing checksum for V1__one"},
        {"checksum beyond 64 bits",
         "ALTER TABLE meta.schema_migrations ALTER COLUMN checksum TYPE NUMERIC;"
         "UPDATE meta.schema_migrations SET checksum = 9223372036854775808 WHERE version = 'V1__one'",
         "embedded DB migration history has missing checksum for V1__one"},
        {"version not text",
         "DROP TABLE meta.schema_migrations;"
         "CREATE TABLE meta.schema_migrations (version INT PRIMARY KEY, checksum INTEGER,"
         " applied_at TIMESTAMPTZ NOT NULL DEFAULT now());"
         "INSERT INTO meta.schema_migrations (version, checksum) VALUES (1, 0)",
         "embedded DB migration history has invalid version"},
        // A history written before checksums existed.
        {"no checksum column", "ALTER TABLE meta.schema_migrations DROP COLUMN checksum",
         "embedded DB migration history has missing checksum for V1__one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The edits change column types or even drop the history table, so no case can build on
        // the database of the one before.
        use_fresh_database();
        ASSERT_EQ(runner_test_text(run(std::span(runner_test_migrations).first(2))), "OK");
        exec(c.edit);
        // SELECT * also catches a changed set of columns: a checksum column added by the refused
        // run and not rolled back would show up as a new key. ORDER BY 1 sorts by version, the
        // first column in all the cases.
        const std::string before = rows("SELECT * FROM meta.schema_migrations ORDER BY 1");
        m_logs->take();
        EXPECT_EQ(runner_test_text(run(runner_test_migrations)), c.expected);
        EXPECT_TRUE(m_logs->take().empty());
        // V10__ten is the one migration still pending, so its table would exist if the run had
        // gone on after the failed check. to_regclass gives NULL for a missing relation instead of
        // an error.
        EXPECT_EQ(rows("SELECT to_regclass('public.ten') IS NULL AS absent"), R"([{"absent":true}])");
        // The refused database is left as it was, the metadata set-up included.
        EXPECT_EQ(rows("SELECT * FROM meta.schema_migrations ORDER BY 1"), before);
    }
}

TEST_F(RunnerTest, SchemaWithoutHistoryIsRefusedAndLeftAsItWas) {
    exec("CREATE TABLE public.context (id TEXT PRIMARY KEY)");
    EXPECT_EQ(runner_test_text(run(runner_test_migrations)),
              "embedded DB schema exists without migration history; reset local DB storage");
    // The absent meta schema shows that the metadata set-up was rolled back together with the
    // refusal.
    EXPECT_EQ(rows("SELECT to_regnamespace('meta') IS NULL AS no_meta, to_regclass('public.one') IS NULL AS no_one,"
                   " to_regclass('public.context') IS NOT NULL AS kept"),
              R"([{"kept":true,"no_meta":true,"no_one":true}])");
    EXPECT_TRUE(m_logs->take().empty());

    // An empty history table with the schema is refused the same way.
    exec(
        "CREATE SCHEMA meta; CREATE TABLE meta.schema_migrations (version TEXT PRIMARY KEY,"
        " applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
    EXPECT_EQ(runner_test_text(run(runner_test_migrations)),
              "embedded DB schema exists without migration history; reset local DB storage");
    // The two columns are version and applied_at; a checksum column left behind by the run would
    // make it 3.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM information_schema.columns WHERE table_schema = 'meta'"), R"([{"n":2}])");
}

// Only the SQL of the second migration differs from the normal table, and it fails after its
// CREATE TABLE has already succeeded.
TEST_F(RunnerTest, FailingMigrationRollsBackAloneAndTheNextRunRetriesIt) {
    const Migration failing[] = {
        runner_test_migrations[0],
        {"V2__two", "CREATE TABLE two (id INT);\nSELECT 1 / 0;\n"},
        runner_test_migrations[2],
    };
    EXPECT_EQ(runner_test_text(run(failing)), "failed to apply embedded DB migration V2__two: division by zero");
    EXPECT_EQ(m_logs->take(), std::vector<std::string>{applied_line("V1__one")});
    EXPECT_EQ(history(), runner_test_history_of(std::span(runner_test_migrations).first(1)));
    // Table two is gone because the failed transaction took its CREATE TABLE along, and table ten
    // was never made because the run stops at the first failure.
    EXPECT_EQ(rows("SELECT to_regclass('public.two') IS NULL AS a, to_regclass('public.ten') IS NULL AS b"),
              R"([{"a":true,"b":true}])");

    // The corrected SQL has another checksum under the same version, but the failed attempt left
    // no history row, so there is nothing for it to mismatch.
    ASSERT_EQ(runner_test_text(run(runner_test_migrations)), "OK");
    EXPECT_EQ(m_logs->take(), (std::vector<std::string>{applied_line("V2__two"), applied_line("V10__ten")}));
    EXPECT_EQ(history(), runner_test_history_of(runner_test_migrations));
}

// The migration writes its own history row, so the runner's insert of the same version hits the
// primary key. Script and record share a transaction, which is why the failure also undoes the
// table and the row the script wrote.
TEST_F(RunnerTest, MigrationThatCannotBeRecordedIsRolledBack) {
    const Migration self_recording[] = {
        {"V1__self",
         "CREATE TABLE self (id INT);"
         "INSERT INTO meta.schema_migrations (version, checksum) VALUES ('V1__self', 0);"},
    };
    EXPECT_EQ(runner_test_text(run(self_recording)),
              "failed to record embedded DB migration V1__self: duplicate key value violates unique constraint "
              "\"schema_migrations_pkey\"");
    EXPECT_EQ(history(), "[]");
    EXPECT_EQ(rows("SELECT to_regclass('public.self') IS NULL AS absent"), R"([{"absent":true}])");
    EXPECT_TRUE(m_logs->take().empty());
}

TEST_F(RunnerTest, RelationExistsByQualifiedName) {
    exec("CREATE SCHEMA s; CREATE TABLE s.t (id INT)");
    // In "public.t" the table exists but in another schema, so the schema part must count. A name
    // with four parts is an error from the server, not a plain "false".
    const std::pair<const char*, const char*> cases[] = {
        {"s.t", "true"},
        {"public.t", "false"},
        {"public.context", "false"},
        {"a.b.c.d",
         "failed to inspect embedded DB relation a.b.c.d: improper relation name (too many dotted names): a.b.c.d"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        auto r = relation_exists(conn(), name);
        // Three outcomes, true, false and error, become one string so that a single table of cases
        // can hold them.
        EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().to_string(), expected);
    }
}

}  // namespace
}  // namespace bc::plugins::db::migrations
