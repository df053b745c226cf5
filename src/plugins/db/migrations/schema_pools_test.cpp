// The live-change log on a real server with the whole schema: which writes
// log rows, with which operation, scope and public columns, and in which
// order.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::migrations {
namespace {

using connection::EmbeddedDbConnection;

// No migration count is given, so the databases of this server come with the whole schema.
connection::testing::TestServer* spt_server = testing::add_schema_test_server("schema-pools");

// Placeholders in the tests' SQL and the ids they stand for.
constexpr std::pair<std::string_view, std::string_view> spt_ids[] = {
    {"{A}", "00000000-0000-4000-8000-00000000000a"},   // context
    {"{B}", "00000000-0000-4000-8000-00000000000b"},   // context
    {"{P1}", "00000000-0000-4000-8000-0000000000a1"},  // app of A
    {"{N1}", "00000000-0000-4000-8000-0000000000c1"},  // note of A
};

// Works like a small template step for SQL. Text in braces that is not in the table stays as it
// is, such as the array literal '{name}' in a test below.
std::string spt_sql(std::string_view text) {
    std::string out(text);
    for (auto [key, value] : spt_ids) {
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
            // Uses the key's own length, since the placeholders differ: "{A}" has three characters
            // and "{P1}" four.
            out.replace(at, key.size(), value);
        }
    }
    return out;
}

// For expected texts, which do not pass through spt_sql(). An unknown key gives an empty string,
// so a misspelt placeholder shows up as a failed comparison and not as an error here.
std::string spt_id(std::string_view key) {
    for (auto [k, value] : spt_ids) {
        if (k == key) return std::string(value);
    }
    return {};
}

// Starts a live batch for the rest of the transaction.
std::string spt_batch(std::string_view id) {
    // Ends in a semicolon so that a caller can append its write directly. The two must go out in
    // one string, because the setting is gone when the transaction ends. The id is pasted in
    // unescaped and so must not contain a quote.
    return "SELECT set_config('brindlecourt.pool_change_batch_id', '" + std::string(id) + "', true);";
}

// A batch's log rows in log order, with the row id shortened to its last two characters.
std::string spt_log_query(std::string_view batch) {
    // Two characters are enough to tell the test rows apart, such as "a1" for the app and "c1" for
    // the note. The row itself is reduced to whether it is null; tests that care about its content
    // query row_json on their own.
    return "SELECT op, pool_name AS pool, table_name AS tab, snapshot AS snap, right(row_id, 2) AS row, "
           "context_id AS ctx, row_json IS NULL AS no_row FROM meta.pool_change_log WHERE batch_id = '" +
           std::string(batch) + "' ORDER BY id";
}

// Two contexts, an app and a note as the server sent them: synced.
constexpr std::string_view spt_setup = R"(
    SELECT set_config('electric.syncing', 'true', true);
    INSERT INTO context (id, title, color, cef_profile_id)
    SELECT ctx::uuid, 'Context', '#112233', p.id
    FROM unnest(ARRAY['{A}', '{B}']) AS ctx,
         cef_profile p WHERE p.user_id IS NULL AND p.is_default AND NOT p.deleted;
    INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url)
        VALUES ('{P1}', '{A}', 'One', 0, 0, 'https://one.example');
    INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{N1}', '{A}', 0, 0);)";

// Each test gets its own database with the same small set of rows. A test writes under a batch id
// of its choice and reads back just that batch through log(), so several writes can be checked one
// by one on the same database.
class SptPoolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = EmbeddedDbConnection::connect(spt_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
        // The setup carries no batch id, so the log is still empty when a test begins.
        exec(spt_setup);
    }

    // "OK", or the server's message.
    std::string run(std::string_view sql) { return testing::sql_outcome(*m_conn, spt_sql(sql)); }

    // The assertion returns from this helper only; the calling test is marked as failed and goes
    // on.
    void exec(std::string_view sql) { ASSERT_EQ(run(sql), "OK") << sql; }

    // Rows as compact JSON, or "ERROR: <message>".
    std::string rows(std::string_view sql) { return testing::sql_rows(*m_conn, spt_sql(sql)); }

    std::string log(std::string_view batch) { return rows(spt_log_query(batch)); }

    std::optional<EmbeddedDbConnection> m_conn;
};

// One log row of `pool` on `tab` for the row ending in `row`, scoped to `ctx` (a placeholder or null).
std::string spt_row(std::string_view op, std::string_view pool, std::string_view tab, std::string_view row,
                    std::string_view ctx, bool snap = false) {
    // A null scope must appear as a bare null in the JSON, while an id needs its quotes.
    std::string c = ctx == "null" ? "null" : "\"" + spt_id(ctx) + "\"";
    // The keys are written in alphabetical order because that is how rows() prints them; the
    // comparison is on plain text. The row is expected to be absent exactly for DELETE, so an
    // INSERT without its row_json would fail.
    return R"({"ctx":)" + c + R"(,"no_row":)" + (op == "DELETE" ? "true" : "false") + R"(,"op":")" + std::string(op) +
           R"(","pool":")" + std::string(pool) + R"(","row":")" + std::string(row) + R"(","snap":)" +
           (snap ? "true" : "false") + R"(,"tab":")" + std::string(tab) + R"("})";
}

TEST_F(SptPoolsTest, WritesWithoutABatchIdLogNothing) {
    // An insert, an update, a soft deletion and the write to app_state: the kinds of change that
    // the other tests show being logged under a batch id.
    exec(R"(
        INSERT INTO canvas_app (context_id, name, position_x, position_y, url) VALUES ('{A}', 'A', 0, 0, 'https://a.x');
        UPDATE canvas_note SET content = 'changed';
        DELETE FROM canvas_app WHERE id = '{P1}';
        UPDATE app_state SET active_context_id = '{B}';)");
    exec(spt_batch("") + "UPDATE canvas_note SET content = 'again'; DELETE FROM context WHERE id = '{A}'");
    // Counts the whole table and not one batch, so a row stored under an unexpected batch id would
    // be noticed too.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM meta.pool_change_log"), R"([{"n":0}])");
}

TEST_F(SptPoolsTest, InsertedAppLogsItsPublicColumns) {
    // Gives few columns on purpose: the others, such as scale=1 and visible_on_canvas=true, must
    // reach the log with the defaults the table filled in. Of the 19 keys counted below, 16 are
    // compared by value and the three timestamps only by presence. Bookkeeping columns such as
    // sent_to_server are not among them.
    exec(spt_batch("b1") +
         "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) "
         "VALUES ('00000000-0000-4000-8000-0000000000e1', '{A}', 'New', 1.5, 2, 'https://new.example')");
    EXPECT_EQ(log("b1"), "[" + spt_row("INSERT", "pool.canvasApp.byContext", "canvas_app", "e1", "{A}") + "]");
    // The public columns in name order, timestamps left out (their values are the transaction's time).
    EXPECT_EQ(rows("SELECT (SELECT count(*) FROM jsonb_object_keys(row_json)) AS keys, "
                   "(SELECT string_agg(key || '=' || value::text, ' ' ORDER BY key) FROM jsonb_each(row_json) "
                   " WHERE key NOT IN ('created_at', 'last_activated_at', 'updated_at')) AS r, "
                   "row_json ?& ARRAY['created_at', 'last_activated_at', 'updated_at'] AS times "
                   "FROM meta.pool_change_log WHERE batch_id = 'b1'"),
              R"([{"keys":19,"r":"app_type=\"webview\" context_id=\")" + spt_id("{A}") +
                  R"(\" file_path=null file_source=null group_id=null icon=null )"
                  R"(id=\"00000000-0000-4000-8000-0000000000e1\" is_attached=false name=\"New\" position_x=1.5 )"
                  R"(position_y=2 scale=1 scroll_x=0 scroll_y=0 url=\"https://new.example\" )"
                  R"(visible_on_canvas=true","times":true}])");
}

TEST_F(SptPoolsTest, OnlyChangesOfPublicColumnsLog) {
    struct Case {
        const char* update;
        bool logs;
    };
    // The first three touch columns that exist only for syncing, and "name = name" writes a value
    // that is already there, so none of them is a change to a reader of the pool. The cases work
    // on the same row one after another.
    const Case cases[] = {
        {"modified_columns = '{name}'", false},
        {"sent_to_server = true", false},
        {"\"new\" = true", false},
        {"name = name", false},
        {"name = 'Renamed'", true},
        {"icon = 'icon.png'", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        // Batches are numbered from u1 in the order of the cases. The check after the loop reads
        // u5, the rename, so a case inserted before it would shift that number.
        const std::string batch = "u" + std::to_string(++n);
        exec(spt_batch(batch) + "UPDATE canvas_app SET " + c.update + " WHERE id = '{P1}'");
        EXPECT_EQ(log(batch),
                  c.logs ? "[" + spt_row("INSERT", "pool.canvasApp.byContext", "canvas_app", "a1", "{A}") + "]" : "[]");
    }
    EXPECT_EQ(rows("SELECT row_json ->> 'name' AS name FROM meta.pool_change_log WHERE batch_id = 'u5'"),
              R"([{"name":"Renamed"}])");
}

// One UPDATE gives two log rows, as the note leaves one scope and enters another. The deletion
// carries the old context and comes first, so a reader applying them in order ends with the note
// in B alone.
TEST_F(SptPoolsTest, MovedNoteLeavesItsOldContextFirst) {
    exec(spt_batch("m1") + "UPDATE canvas_note SET context_id = '{B}' WHERE id = '{N1}'");
    EXPECT_EQ(log("m1"), "[" + spt_row("DELETE", "pool.canvasNote.byContext", "canvas_note", "c1", "{A}") + "," +
                             spt_row("INSERT", "pool.canvasNote.byContext", "canvas_note", "c1", "{B}") + "]");
}

TEST_F(SptPoolsTest, DeletionAndRestoreLog) {
    struct Case {
        const char* name;
        const char* write;
        const char* op;  // nullptr: nothing logged
    };
    // The cases form a chain, each starting from the row the previous one left. Only a change in
    // what is visible counts for updates: live to deleted logs DELETE, deleted to live logs
    // INSERT, and a write to a row that stays deleted logs nothing. A physical delete logs DELETE
    // even though the row was already hidden. It also frees the id, without which the last case
    // could not insert {N1} again.
    const Case cases[] = {
        {"soft deletion", "DELETE FROM canvas_note WHERE id = '{N1}'", "DELETE"},
        {"a local delete of a soft-deleted row", "DELETE FROM canvas_note WHERE id = '{N1}'", nullptr},
        {"restore", "UPDATE canvas_note SET deleted = false WHERE id = '{N1}'", "INSERT"},
        {"soft deletion again", "UPDATE canvas_note SET deleted = true WHERE id = '{N1}'", "DELETE"},
        {"an update of a soft-deleted row", "UPDATE canvas_note SET content = 'hidden' WHERE id = '{N1}'", nullptr},
        {"a physical delete of a soft-deleted row",
         "SELECT set_config('electric.syncing', 'true', true); DELETE FROM canvas_note WHERE id = '{N1}'", "DELETE"},
        {"an insert of a deleted row",
         "INSERT INTO canvas_note (id, context_id, position_x, position_y, deleted) VALUES ('{N1}', '{A}', 0, 0, true)",
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string batch = "d" + std::to_string(++n);
        exec(spt_batch(batch) + c.write);
        EXPECT_EQ(log(batch),
                  c.op ? "[" + spt_row(c.op, "pool.canvasNote.byContext", "canvas_note", "c1", "{A}") + "]" : "[]");
    }
}

TEST_F(SptPoolsTest, AppStateLogsASnapshotWithoutScope) {
    // app_state belongs to no context, so its scope is null and its row is flagged as a snapshot.
    // Its row id is "1", which the shortening to two characters leaves whole.
    exec(spt_batch("s1") + "UPDATE app_state SET active_context_id = '{A}'");
    EXPECT_EQ(log("s1"), "[" + spt_row("INSERT", "pool.appState", "app_state", "1", "null", true) + "]");
    EXPECT_EQ(rows("SELECT row_id, row_json FROM meta.pool_change_log WHERE batch_id = 's1'"),
              R"([{"row_id":"1","row_json":{"active_context_id":")" + spt_id("{A}") +
                  R"(","last_authenticated_user_id":null}}])");
}

TEST_F(SptPoolsTest, ContextDeletionIsLoggedAfterItsCleanUp) {
    // Adds rows in two more tables that the clean-up empties. No batch is set, so they do not show
    // in the log themselves.
    exec(
        "INSERT INTO context_runtime (id) VALUES ('{A}');"
        "INSERT INTO stage (id, relative_x, relative_y, scale) VALUES ('{A}', 0, 0, 1)");
    exec(spt_batch("c1") + "DELETE FROM context WHERE id = '{A}'");
    // PostgreSQL fires triggers of the same kind in the order of their names. The log's trigger
    // starts with "z_", so the context's clean-up triggers run first and the rows they delete are
    // logged before the context itself. A new trigger on a logged table whose name sorts after it
    // would break this order, which the second query guards against.
    EXPECT_EQ(rows("SELECT pool_name AS pool, op FROM meta.pool_change_log WHERE batch_id = 'c1' ORDER BY id"),
              R"([{"op":"DELETE","pool":"pool.contextRuntime.byContext"},)"
              R"({"op":"DELETE","pool":"pool.canvasNote.byContext"},)"
              R"({"op":"DELETE","pool":"pool.canvasApp.byContext"},)"
              R"({"op":"DELETE","pool":"pool.stage.byContext"},)"
              R"({"op":"DELETE","pool":"pool.context"}])");
    // No other trigger runs after the log's.
    EXPECT_EQ(rows("SELECT tgname FROM pg_trigger WHERE NOT tgisinternal AND tgname > 'z_pool_change_log_trigger'"),
              "[]");
}

TEST_F(SptPoolsTest, AttachReplacesTheDeclarationAndRefusesNonTables) {
    // The two declarations differ in pool name, scope column and public columns, so each of these
    // can show which one is in force. The name 'missing' matches no column of the table; it is
    // accepted and simply does not appear in the logged row.
    exec(R"(
        CREATE TABLE spt_item (key TEXT PRIMARY KEY, scope UUID, a INT, b INT);
        CREATE VIEW spt_view AS SELECT 1 AS key;
        SELECT pool_change_attach_table('spt_item'::regclass, 'pool.first', false, 'key', '', ARRAY['a']);
        SELECT pool_change_attach_table('spt_item'::regclass, 'pool.item', false, 'key', 'scope',
                                        ARRAY['b', 'missing']);)");
    // Still one trigger after two calls: with two, each write would be logged twice.
    EXPECT_EQ(rows("SELECT tgname FROM pg_trigger WHERE tgrelid = 'spt_item'::regclass"),
              R"([{"tgname":"z_pool_change_log_trigger"}])");
    // Only b is logged, with the value of scope as context_id. Under the first declaration the row
    // would have held a, and no context.
    exec(spt_batch("i1") + "INSERT INTO spt_item VALUES ('k', '{B}', 1, 2)");
    EXPECT_EQ(rows("SELECT pool_name, row_id, context_id, row_json FROM meta.pool_change_log WHERE batch_id = 'i1'"),
              R"([{"context_id":")" + spt_id("{B}") + R"(","pool_name":"pool.item","row_id":"k","row_json":{"b":2}}])");
    // A change outside the public columns is no change of the pool's row.
    exec(spt_batch("i2") + "UPDATE spt_item SET a = 5");
    EXPECT_EQ(log("i2"), "[]");
    // A view is refused with an error when it is attached, not silently left unlogged.
    EXPECT_EQ(run("SELECT pool_change_attach_table('spt_view'::regclass, 'pool.view', false, 'key', '', NULL)"),
              "pool_change_attach_table target spt_view is not a table");
}

TEST_F(SptPoolsTest, TablesWhoseNamesShareTheirFirst63BytesEachLogAsTheirOwnPool) {
    // 60 letters plus "one" or "two" make 63 bytes, the longest identifier PostgreSQL keeps. The
    // names differ only in their last three bytes, so a name built by putting a prefix before them
    // would be cut to the same text for both tables, and one declaration could take the place of
    // the other.
    const std::string stem(60, 'l');
    for (const char* end : {"one", "two"}) {
        exec("CREATE TABLE " + stem + end + " (key TEXT PRIMARY KEY, a INT); SELECT pool_change_attach_table('" + stem +
             end + "'::regclass, 'pool.long." + end + "', false, 'key', '', ARRAY['key', 'a'])");
    }
    // The writes alternate between the tables within one batch, so a mix-up would show as a wrong
    // pool or a wrong order. The later update and delete check that both declarations hold for
    // more than the first insert.
    exec(spt_batch("l1") + "INSERT INTO " + stem + "one VALUES ('k1', 1); INSERT INTO " + stem +
         "two VALUES ('k2', 2); UPDATE " + stem + "one SET a = 3; DELETE FROM " + stem + "two");
    EXPECT_EQ(rows("SELECT op, pool_name AS pool, right(table_name, 3) AS tab, row_json AS r FROM "
                   "meta.pool_change_log WHERE batch_id = 'l1' ORDER BY id"),
              R"([{"op":"INSERT","pool":"pool.long.one","r":{"a":1,"key":"k1"},"tab":"one"},)"
              R"({"op":"INSERT","pool":"pool.long.two","r":{"a":2,"key":"k2"},"tab":"two"},)"
              R"({"op":"INSERT","pool":"pool.long.one","r":{"a":3,"key":"k1"},"tab":"one"},)"
              R"({"op":"DELETE","pool":"pool.long.two","r":null,"tab":"two"}])");
}

}  // namespace
}  // namespace bc::plugins::db::migrations
