// Change tracking of the synced tables, on a real server with the whole
// schema: what local writes, server writes and bypassed writes leave in the
// bookkeeping columns, when a local DELETE becomes a soft deletion, and what
// the attach function accepts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::migrations {
namespace {

using connection::EmbeddedDbConnection;

// Writes to the synced tables in one of three modes and compares the bookkeeping left behind as
// compact JSON. A plain statement counts as a local write, one after electric.syncing as a server
// write, and one after electric.bypass_triggers is stored as given. The tests use the last mode to
// put rows into a known state before the write under test. The server is registered while globals
// are initialised, and the fixture takes a fresh database from it for each test, so ids, tables
// and rows can be reused freely between tests.
connection::testing::TestServer* stt_server = testing::add_schema_test_server("schema-tracking");

// Placeholders in the tests' SQL and the ids they stand for.
constexpr std::pair<std::string_view, std::string_view> stt_ids[] = {
    {"{A}", "00000000-0000-4000-8000-00000000000a"},   // context
    {"{B}", "00000000-0000-4000-8000-00000000000b"},   // context
    {"{P1}", "00000000-0000-4000-8000-0000000000a1"},  // app
    {"{P2}", "00000000-0000-4000-8000-0000000000a2"},  // app
    {"{N1}", "00000000-0000-4000-8000-0000000000c1"},  // note
    {"{S1}", "00000000-0000-4000-8000-0000000000d1"},  // split
    {"{Q1}", "00000000-0000-4000-8000-0000000000e1"},  // search entry
    {"{R1}", "00000000-0000-4000-8000-0000000000f1"},  // scratch row
};

// Works on a copy and replaces the placeholders key by key. Only the exact keys of stt_ids match,
// so PostgreSQL array literals such as '{}' or '{title}' pass through unchanged. A new key must
// not equal an array literal that some test needs to keep.
std::string stt_sql(std::string_view text) {
    std::string out(text);
    for (auto [key, value] : stt_ids) {
        // The search resumes behind the inserted id: a "{A}" found at position 10 becomes 36
        // characters, so the next search starts at 46. Inserted text is therefore not scanned
        // again for the same key.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
            out.replace(at, key.size(), value);
        }
    }
    return out;
}

// The anonymous default profile, which every anonymous context must use.
constexpr std::string_view stt_profile =
    "(SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted)";

// A table with the seven bookkeeping columns and two of its own.
constexpr std::string_view stt_item_table = R"(
    CREATE TABLE stt_item (
        id UUID PRIMARY KEY,
        label TEXT,
        size INT,
        updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
        deleted BOOLEAN NOT NULL DEFAULT false,
        "new" BOOLEAN NOT NULL DEFAULT false,
        modified_columns TEXT[] NOT NULL DEFAULT '{}',
        sent_to_server BOOLEAN NOT NULL DEFAULT false,
        synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new")
            STORED))";

// Holds one connection per test. The start data is written as server rows, so later local writes
// stand out against an empty modified_columns.
class SttTrackingTest : public ::testing::Test {
protected:
    // A failed assertion here, also one inside exec, keeps gtest from running the test body, so
    // tests may dereference m_conn unchecked. The two apps are dated 2000 so that a test can
    // detect a touch by comparing updated_at with 2001.
    void SetUp() override {
        auto c = EmbeddedDbConnection::connect(stt_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
        // Two contexts and two apps as the server sent them: synced.
        exec(std::string(R"(
            SELECT set_config('electric.syncing', 'true', true);
            INSERT INTO context (id, title, color, cef_profile_id) VALUES
                ('{A}', 'A', '#112233', )") +
             std::string(stt_profile) + R"(),
                ('{B}', 'B', '#112233', )" +
             std::string(stt_profile) + R"();
            INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, updated_at) VALUES
                ('{P1}', '{A}', 'One', 0, 0, 'https://one.example', '2000-01-01Z'),
                ('{P2}', '{A}', 'Two', 0, 0, 'https://two.example', '2000-01-01Z');)");
    }

    // "OK", or the server's message.
    std::string run(std::string_view sql) { return testing::sql_outcome(*m_conn, stt_sql(sql)); }

    // The third argument of set_config makes a setting last for the current transaction only. A
    // mode therefore has to stand in the same string as the writes it governs, and the next exec
    // is an ordinary local write again. A failure ends just this helper; the calling test goes on
    // with its next statement.
    void exec(std::string_view sql) { ASSERT_EQ(run(sql), "OK") << sql; }

    // Rows as compact JSON, or "ERROR: <message>".
    std::string rows(std::string_view sql) { return testing::sql_rows(*m_conn, stt_sql(sql)); }

    // One SET clause and whether it should move updated_at.
    struct TouchCase {
        const char* update;
        bool moves;
    };
    // Each update of `cases` on `table`'s one row, after `reset` with the
    // triggers bypassed (it dates the row 2000): whether updated_at moved.
    void expect_touch(std::string_view table, std::string_view reset, std::span<const TouchCase> cases) {
        // The cases share one row but not their effects, because the reset runs before each of
        // them. It has to restore the columns on which a later case relies: without status =
        // 'idle' in it, for example, a second case setting 'live' would change nothing.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.update);
            exec(fmt::format("SELECT set_config('electric.bypass_triggers', 'true', true); UPDATE {} SET {}", table,
                             reset));
            // Sent separately from the reset, since the bypass setting would otherwise still be in
            // force and keep the touch from running. There is no WHERE clause, so the table must
            // hold exactly one row.
            exec(fmt::format("UPDATE {} SET {}", table, c.update));
            // The reset dates the row 2000 and a touch brings it to the present, so any limit
            // between the two tells them apart without depending on the exact clock.
            EXPECT_EQ(rows(fmt::format("SELECT updated_at > '2001-01-01Z' AS moved FROM {}", table)),
                      c.moves ? R"([{"moved":true}])" : R"([{"moved":false}])");
        }
    }

    // Empty until SetUp has connected, because the connection comes from a call that can fail and
    // not from a constructor.
    std::optional<EmbeddedDbConnection> m_conn;
};

// A local insert lists the whole tracked set, not just the columns the statement names: the note's
// insert gives neither color nor content, yet both are expected. The key id is not in the lists.
// Adding a tracked column to one of these tables, or reordering them, means changing the expected
// list here.
TEST_F(SttTrackingTest, LocalInsertIsNewWithTheWholeTrackedList) {
    struct Case {
        const char* table;
        const char* insert;
        const char* tracked;
    };
    // The same id {R1} serves all four tables, as their keys are independent. The split refers to
    // the two apps from SetUp. The canvas_app list has no icon, which
    // UntrackedColumnMovesUpdatedAtOnly relies on.
    const Case cases[] = {
        {"context",
         "INSERT INTO context (id, title, color, cef_profile_id) VALUES ('{R1}', 'C', '#112233', "
         "(SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted))",
         R"(["title","description","color","last_visit_at","archived","cef_profile_id"])"},
        {"canvas_app",
         "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) "
         "VALUES ('{R1}', '{A}', 'App', 0, 0, 'https://app.example')",
         R"(["context_id","group_id","name","visible_on_canvas","is_attached","position_x","position_y","scale",)"
         R"("url","scroll_x","scroll_y","file_source","file_path","created_at","last_activated_at","app_type"])"},
        {"canvas_split",
         "INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) "
         "VALUES ('{R1}', '{A}', 0, 0, '{P1}', '{P2}')",
         R"(["context_id","group_id","position_x","position_y","scale","left_app_id","right_app_id"])"},
        {"canvas_note", "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{R1}', '{A}', 0, 0)",
         R"(["context_id","group_id","position_x","position_y","scale","color","content"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        exec(c.insert);
        // The keys of the expected JSON are in alphabetical order, whatever the order of the
        // SELECT list: "new" is selected first here, but m comes first in the text. Expectations
        // throughout these tests follow that order.
        EXPECT_EQ(rows(std::string("SELECT \"new\", modified_columns AS m, sent_to_server, synced FROM ") + c.table +
                       " WHERE id = '{R1}'"),
                  std::string(R"([{"m":)") + c.tracked + R"(,"new":true,"sent_to_server":false,"synced":false}])");
    }
}

TEST_F(SttTrackingTest, LocalUpdatesRecordEachColumnOnceInOrderOfFirstChange) {
    // Inserted as a server row so that modified_columns starts empty. After a local insert it
    // would already hold all the tracked columns, and the order in which changes are recorded
    // could not be seen.
    exec(
        "SELECT set_config('electric.syncing', 'true', true);"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{N1}', '{A}', 0, 0)");
    const auto state = [&] {
        return rows("SELECT modified_columns AS m, sent_to_server AS s FROM canvas_note WHERE id = '{N1}'");
    };
    exec("UPDATE canvas_note SET content = 'first' WHERE id = '{N1}'");
    EXPECT_EQ(state(), R"([{"m":["content"],"s":false}])");
    // A second change of a column already listed adds no duplicate.
    exec("UPDATE canvas_note SET content = 'second' WHERE id = '{N1}'");
    EXPECT_EQ(state(), R"([{"m":["content"],"s":false}])");
    // The SET clause names color first, but content keeps its earlier place and color is appended,
    // giving content, color.
    exec("UPDATE canvas_note SET color = '#000000', content = 'third' WHERE id = '{N1}'");
    EXPECT_EQ(state(), R"([{"m":["content","color"],"s":false}])");

    // Handed to the outbox: only a real change of a tracked column or of
    // the deletion flag takes that back.
    exec("UPDATE canvas_note SET sent_to_server = true WHERE id = '{N1}'");
    // Both columns are assigned the values they already hold, 'third' and 0. Being named in an
    // UPDATE is not a change, so position_x is not recorded and sent_to_server stays true.
    exec("UPDATE canvas_note SET content = 'third', position_x = 0 WHERE id = '{N1}'");
    EXPECT_EQ(state(), R"([{"m":["content","color"],"s":true}])");
    // Now position_x really goes from 0 to 5: it is appended and the row counts as not handed
    // over, so the new value is still to be sent.
    exec("UPDATE canvas_note SET position_x = 5 WHERE id = '{N1}'");
    EXPECT_EQ(state(), R"([{"m":["content","color","position_x"],"s":false}])");
    exec("UPDATE canvas_note SET sent_to_server = true WHERE id = '{N1}'");
    // The deletion flag resets sent_to_server like a tracked column would, but it is not itself
    // entered in modified_columns.
    exec("UPDATE canvas_note SET deleted = true WHERE id = '{N1}'");
    EXPECT_EQ(state(), R"([{"m":["content","color","position_x"],"s":false}])");
}

TEST_F(SttTrackingTest, UntrackedColumnMovesUpdatedAtOnly) {
    const auto state = [&] {
        return rows(
            "SELECT updated_at > '2001-01-01Z' AS moved, modified_columns AS m, sent_to_server AS s "
            "FROM canvas_app WHERE id = '{P1}'");
    };
    // Bookkeeping alone is not a change of content.
    exec("UPDATE canvas_app SET sent_to_server = true, modified_columns = '{name}' WHERE id = '{P1}'");
    // The values written by hand are kept as they are, and updated_at stays in 2000.
    EXPECT_EQ(state(), R"([{"m":["name"],"moved":false,"s":true}])");
    // An untracked column is still content, so updated_at moves, but there is nothing to send:
    // neither the list nor sent_to_server changes.
    exec("UPDATE canvas_app SET icon = 'icon.png' WHERE id = '{P1}'");
    EXPECT_EQ(state(), R"([{"m":["name"],"moved":true,"s":true}])");
}

// A DELETE removes the row only while it is still "new" and the outbox holds no unfinished insert
// for the same table and id. Otherwise the server has, or may yet get, the row, so it stays with
// deleted = true. The statuses pending_send, sending, accepted_waiting_echo and failed_retryable
// count as unfinished; echoed, rejected and failed_terminal do not.
TEST_F(SttTrackingTest, LocalDeleteRemovesOnlyRowsTheServerNeverSaw) {
    struct Case {
        const char* name;
        const char* setup;  // the note, and any outbox row
        const char* left;   // the note's row afterwards
    };
    // Ends in a semicolon because the case's setup is appended to it and both go to the server as
    // one string.
    constexpr const char* local_note =
        "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{N1}', '{A}', 0, 0);";
    // The note is marked sent before the DELETE, so the false here shows that the soft deletion
    // itself has to be handed over.
    constexpr const char* soft = R"([{"deleted":true,"new":true,"sent_to_server":false}])";
    const std::string outbox =
        "INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, status) "
        "VALUES ('m1', '00000000-0000-4000-8000-000000000099', ";
    // The cases below point into these strings and pick them by index, so the array must outlive
    // them and its order must match. The last two entries each differ from the 'sending' insert in
    // one respect, the operation or the table, and must not hold the row back.
    const std::string cases_sql[] = {
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'pending_send')",
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'sending')",
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'accepted_waiting_echo')",
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'failed_retryable')",
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'echoed')",
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'rejected')",
        outbox + "'canvas_note', 'insert', '{\"id\": \"{N1}\"}', 'h', 'failed_terminal')",
        outbox + "'canvas_note', 'update', '{\"id\": \"{N1}\"}', 'h', 'sending')",
        outbox + "'canvas_app', 'insert', '{\"id\": \"{N1}\"}', 'h', 'sending')",
    };
    // In the first case the note is new but marked sent, and it is still removed: sent_to_server
    // alone does not turn a DELETE into a soft one. The outbox row decides that.
    const Case cases[] = {
        {"new, nothing in the outbox", "", "[]"},
        {"not new", "UPDATE canvas_note SET \"new\" = false, modified_columns = '{}' WHERE id = '{N1}';",
         R"([{"deleted":true,"new":false,"sent_to_server":false}])"},
        {"insert pending_send", cases_sql[0].c_str(), soft},
        {"insert sending", cases_sql[1].c_str(), soft},
        {"insert accepted_waiting_echo", cases_sql[2].c_str(), soft},
        {"insert failed_retryable", cases_sql[3].c_str(), soft},
        {"insert echoed is finished", cases_sql[4].c_str(), "[]"},
        {"insert rejected is finished", cases_sql[5].c_str(), "[]"},
        {"insert failed_terminal is finished", cases_sql[6].c_str(), "[]"},
        {"an update in flight is no insert", cases_sql[7].c_str(), "[]"},
        {"another table's insert", cases_sql[8].c_str(), "[]"},
    };
    // The cleanup is bypassed because an ordinary DELETE could leave a soft-deleted note, and the
    // next insert of {N1} would collide with it. Emptying the outbox also frees the mutation id m1
    // and keeps one case's status out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "SELECT set_config('electric.bypass_triggers', 'true', true);"
            "DELETE FROM sync_outbox_mutation; DELETE FROM canvas_note");
        exec(std::string(local_note) + c.setup);
        // Settle sent_to_server so that the soft deletion must reset it.
        exec(
            "SELECT set_config('electric.bypass_triggers', 'true', true);"
            "UPDATE canvas_note SET sent_to_server = true WHERE id = '{N1}'");
        // Runs without any setting, so it is the local DELETE under test.
        exec("DELETE FROM canvas_note WHERE id = '{N1}'");
        EXPECT_EQ(rows("SELECT deleted, \"new\", sent_to_server FROM canvas_note WHERE id = '{N1}'"), c.left);
    }
}

// A column listed in modified_columns keeps its local value against a server write, while columns
// not listed take the server's. Only an own echo of a row that is marked sent confirms the local
// values: it lets the server's title in and clears the list and the sent flag.
TEST_F(SttTrackingTest, ServerWritesKeepUnconfirmedLocalColumns) {
    struct Case {
        const char* name;
        const char* modified;  // the row's modified_columns before the server write
        bool sent_to_server;
        bool own_echo;
        const char* after;
    };
    // Only title is ever listed, so description turns to 'server' in all five cases. While title
    // is held back, updated_at stays at 2001 as well; once nothing is pending it becomes the
    // server's 2002. In the second case the row is not marked sent, so the echo cannot stand for
    // the current title and it survives.
    const Case cases[] = {
        {"local title not yet confirmed", "{title}", false, false,
         R"([{"d":"server","m":["title"],"new":false,"s":false,"synced":false,"t":"local","u":"2001"}])"},
        {"an echo of a write not handed over", "{title}", false, true,
         R"([{"d":"server","m":["title"],"new":false,"s":false,"synced":false,"t":"local","u":"2001"}])"},
        {"a sent write not echoed", "{title}", true, false,
         R"([{"d":"server","m":["title"],"new":false,"s":true,"synced":false,"t":"local","u":"2001"}])"},
        {"the echo of our own sent write", "{title}", true, true,
         R"([{"d":"server","m":[],"new":false,"s":false,"synced":true,"t":"server","u":"2002"}])"},
        {"a synced row", "{}", false, false,
         R"([{"d":"server","m":[],"new":false,"s":false,"synced":true,"t":"server","u":"2002"}])"},
    };
    // The cases reuse context {A}; the bypassed update sets all the columns the expectation reads,
    // apart from the generated synced. It makes the row "new" whenever the list is filled, and
    // each expectation has new as false, so a server write clears it even when it confirms
    // nothing. The string_view makes the comparison with "{}" one of text and not of pointers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(std::string("SELECT set_config('electric.bypass_triggers', 'true', true);"
                         "UPDATE context SET title = 'local', description = 'local', updated_at = '2001-01-01Z', "
                         "\"new\" = ") +
             (std::string_view(c.modified) == "{}" ? "false" : "true") + ", modified_columns = '" + c.modified +
             "', sent_to_server = " + (c.sent_to_server ? "true" : "false") + " WHERE id = '{A}'");
        // Both settings must be in this string with the UPDATE, as they end with its transaction.
        // An echo is a server write with a second setting, not a mode of its own.
        exec(std::string("SELECT set_config('electric.syncing', 'true', true);") +
             (c.own_echo ? "SELECT set_config('electric.own_echo', 'true', true);" : "") +
             "UPDATE context SET title = 'server', description = 'server', updated_at = '2002-01-01Z' "
             "WHERE id = '{A}'");
        EXPECT_EQ(rows("SELECT title AS t, description AS d, to_char(updated_at, 'YYYY') AS u, modified_columns AS m,"
                       " \"new\", sent_to_server AS s, synced FROM context WHERE id = '{A}'"),
                  c.after);
    }
}

// The first insert carries new = true, a filled list and sent_to_server = true, and the row must
// still come out synced: for server inserts these values are overwritten.
TEST_F(SttTrackingTest, ServerInsertsAreSyncedAndSkipRowsThatExist) {
    exec(
        "SELECT set_config('electric.syncing', 'true', true);"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, content, \"new\", modified_columns, "
        "sent_to_server) VALUES ('{N1}', '{A}', 0, 0, 'server', true, '{content}', true)");
    // Repeats the primary key with other content. The statement must succeed without a duplicate
    // key error, and the stored 'server' content must remain.
    exec(
        "SELECT set_config('electric.syncing', 'true', true);"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, content) "
        "VALUES ('{N1}', '{A}', 0, 0, 'again')");
    EXPECT_EQ(rows("SELECT content, \"new\", modified_columns AS m, sent_to_server AS s, synced FROM canvas_note"),
              R"([{"content":"server","m":[],"new":false,"s":false,"synced":true}])");
}

// The insert uses values the other modes would replace: a local one would set new and list all the
// tracked columns, a server one would empty the list.
TEST_F(SttTrackingTest, BypassLeavesRowsAsWritten) {
    exec(
        "SELECT set_config('electric.bypass_triggers', 'true', true);"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, \"new\", modified_columns, sent_to_server,"
        " updated_at) VALUES ('{N1}', '{A}', 0, 0, false, '{color}', true, '2000-01-01Z')");
    const auto state = [&] {
        return rows(
            "SELECT content, \"new\", modified_columns AS m, sent_to_server AS s, "
            "to_char(updated_at, 'YYYY') AS u FROM canvas_note");
    };
    // The insert gives no content, so the empty string is the column's default.
    EXPECT_EQ(state(), R"([{"content":"","m":["color"],"new":false,"s":true,"u":"2000"}])");
    exec(
        "SELECT set_config('electric.bypass_triggers', 'true', true);"
        "UPDATE canvas_note SET content = 'changed', deleted = true WHERE id = '{N1}'");
    // Although content changed and the deletion flag was set, content is not recorded,
    // sent_to_server stays true and updated_at stays in 2000.
    EXPECT_EQ(state(), R"([{"content":"changed","m":["color"],"new":false,"s":true,"u":"2000"}])");
    // A bypassed delete is physical even for a row the server knows.
    exec("SELECT set_config('electric.bypass_triggers', 'true', true); DELETE FROM canvas_note");
    EXPECT_EQ(state(), "[]");
}

// Without a list, attaching tracks what remains after id and the bookkeeping columns, here label
// and size. The insert also shows that a local insert keeps a sent_to_server given in the
// statement.
TEST_F(SttTrackingTest, AttachTracksEveryOtherColumnByDefaultAndReattachReplacesTheTriggers) {
    exec(stt_item_table);
    exec("SELECT client_sync_attach_table('stt_item'::regclass)");
    exec("INSERT INTO stt_item (id, label, size, sent_to_server) VALUES ('{R1}', 'a', 1, true)");
    EXPECT_EQ(rows("SELECT modified_columns AS m, sent_to_server AS s FROM stt_item"),
              R"([{"m":["label","size"],"s":true}])");

    // Attaching again with only size must replace the earlier triggers. Exactly three remain, and
    // none of them is the updated_at touch, which attaching does not add.
    exec("SELECT client_sync_attach_table('stt_item'::regclass, ARRAY['size']::text[])");
    EXPECT_EQ(rows("SELECT tgname FROM pg_trigger WHERE tgrelid = 'stt_item'::regclass ORDER BY tgname"),
              R"([{"tgname":"stt_item_sync_delete_trigger"},{"tgname":"stt_item_sync_insert_trigger"},)"
              R"({"tgname":"stt_item_sync_update_trigger"}])");
    exec(
        "UPDATE stt_item SET modified_columns = '{}', \"new\" = false WHERE id = '{R1}';"
        "UPDATE stt_item SET label = 'b' WHERE id = '{R1}'");
    // label was tracked under the first attachment. The empty list shows that the old column set
    // no longer has any effect.
    EXPECT_EQ(rows("SELECT modified_columns AS m FROM stt_item"), R"([{"m":[]}])");
    exec("UPDATE stt_item SET size = 2 WHERE id = '{R1}'");
    EXPECT_EQ(rows("SELECT modified_columns AS m FROM stt_item"), R"([{"m":["size"]}])");
}

// The refusals come as error messages, which run returns as text. stt_bare lacks five of the
// bookkeeping columns, while stt_only has them all but nothing else to track.
TEST_F(SttTrackingTest, AttachRefusesWhatItCannotTrack) {
    exec(stt_item_table);
    exec(R"(
        CREATE VIEW stt_view AS SELECT 1 AS id;
        CREATE TABLE stt_bare (id UUID PRIMARY KEY, updated_at TIMESTAMPTZ, label TEXT);
        CREATE TABLE stt_only (
            id UUID PRIMARY KEY, updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
            deleted BOOLEAN NOT NULL DEFAULT false, "new" BOOLEAN NOT NULL DEFAULT false,
            modified_columns TEXT[] NOT NULL DEFAULT '{}', sent_to_server BOOLEAN NOT NULL DEFAULT false,
            synced BOOLEAN GENERATED ALWAYS AS (NOT deleted) STORED);)");
    struct Case {
        const char* call;
        const char* message;
    };
    // An index such as stt_item_pkey is a relation too, so the regclass cast accepts it and the
    // function itself has to refuse it. Missing names are reported sorted and without those that
    // exist: size, zeta, label, alpha gives alpha, zeta. An explicit empty list is an error and
    // does not fall back to the default.
    const Case cases[] = {
        {"SELECT client_sync_attach_table('stt_view'::regclass)",
         "client_sync_attach_table target stt_view is not a table"},
        {"SELECT client_sync_attach_table('stt_item_pkey'::regclass)",
         "client_sync_attach_table target stt_item_pkey is not a table"},
        {"SELECT client_sync_attach_table('stt_bare'::regclass)",
         "client_sync_attach_table(stt_bare): missing required columns: deleted, modified_columns, new, "
         "sent_to_server, synced"},
        {"SELECT client_sync_attach_table('stt_item'::regclass, ARRAY[]::text[])",
         "client_sync_attach_table(stt_item): tracked columns are empty"},
        {"SELECT client_sync_attach_table('stt_only'::regclass)",
         "client_sync_attach_table(stt_only): tracked columns are empty"},
        {"SELECT client_sync_attach_table('stt_item'::regclass, ARRAY['size', 'zeta', 'label', 'alpha'])",
         "client_sync_attach_table(stt_item): missing tracked columns: alpha, zeta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(c.call), c.message);
    }
    // The calls refused for their column lists must not leave triggers on stt_item.
    EXPECT_EQ(rows("SELECT tgname FROM pg_trigger WHERE tgrelid = 'stt_item'::regclass"), "[]");
}

// PostgreSQL computes stored generated columns after the BEFORE triggers, so a touch that compared
// label_length or synced could take label = label for a change. Calling
// client_ensure_updated_at_triggers twice checks that it can be repeated.
TEST_F(SttTrackingTest, TouchIgnoresGeneratedAndBookkeepingColumns) {
    exec(R"(
        CREATE TABLE stt_generated (
            id UUID PRIMARY KEY,
            label TEXT NOT NULL,
            label_length INT GENERATED ALWAYS AS (char_length(label)) STORED,
            updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
            deleted BOOLEAN NOT NULL DEFAULT false,
            "new" BOOLEAN NOT NULL DEFAULT false,
            modified_columns TEXT[] NOT NULL DEFAULT '{}',
            sent_to_server BOOLEAN NOT NULL DEFAULT false,
            synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted
                                                AND NOT "new") STORED);
        SELECT client_ensure_updated_at_triggers();
        SELECT client_ensure_updated_at_triggers();
        INSERT INTO stt_generated (id, label, updated_at) VALUES ('{R1}', 'a', '2000-01-01Z');)");
    // The deletion flag counts as content and moves updated_at, unlike sent_to_server,
    // modified_columns and new.
    const TouchCase cases[] = {
        {"sent_to_server = true", false}, {"modified_columns = '{label}', \"new\" = true", false},
        {"label = label", false},         {"label = 'longer'", true},
        {"deleted = true", true},
    };
    expect_touch("stt_generated", "label = 'a', deleted = false, updated_at = '2000-01-01Z'", cases);
}

// The shape state has its own touch, which compares its columns directly
// instead of rebuilding the (large) membership as jsonb.
TEST_F(SttTrackingTest, ShapeStateTouchMovesOnlyForARealChange) {
    exec(
        "INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status, membership, updated_at) "
        "VALUES ('{R1}', 'canvas_note', 'v1', '/v1/shape', 'idle', '{\"rows\": {\"a\": {\"pending_delete\": true}}}', "
        "'2000-01-01Z')");
    // NULL set to NULL must count as unchanged and NULL to 'h' as a change, which a plain <>
    // comparison would miss. The membership cases differ only in a nested flag, so the comparison
    // has to cover the whole document.
    const TouchCase cases[] = {
        {"status = status", false},
        {"membership = '{\"rows\": {\"a\": {\"pending_delete\": true}}}'", false},
        {"handle = NULL, last_error = NULL", false},
        {"membership = '{\"rows\": {\"a\": {\"pending_delete\": false}}}'", true},
        {"status = 'live'", true},
        {"handle = 'h'", true},
        {"last_synced_at = now()", true},
    };
    expect_touch("sync_shape_state",
                 "status = 'idle', handle = NULL, last_synced_at = NULL, "
                 "membership = '{\"rows\": {\"a\": {\"pending_delete\": true}}}', updated_at = '2000-01-01Z'",
                 cases);
}

// The outbox mutation has its own touch too: a batch marks up to 1,000 rows at once.
TEST_F(SttTrackingTest, OutboxMutationTouchMovesOnlyForARealChange) {
    exec(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, status, "
        "response_json, updated_at) VALUES ('m1', '{R1}', 'canvas_note', 'update', '{\"id\": \"{R1}\"}', 'h', "
        "'sending', '{\"a\": 1}', '2000-01-01Z')");
    // The second case really changes modified_columns, from '{}' to '{content}', and still must
    // not move updated_at. For response_json an equal document is no change, while 1 to 2 is.
    const TouchCase cases[] = {
        {"status = status", false},
        {"modified_columns = '{content}'", false},
        {"response_json = '{\"a\": 1}', last_error = NULL", false},
        {"status = 'accepted_waiting_echo'", true},
        {"response_json = '{\"a\": 2}'", true},
        {"last_error = 'x'", true},
        {"echoed_at = now()", true},
        {"values_hash = 'v'", true},
    };
    // The reset puts modified_columns back to '{}' and the nullable columns back to NULL, so that
    // the cases on them start from a different value.
    expect_touch("sync_outbox_mutation",
                 "status = 'sending', modified_columns = '{}', response_json = '{\"a\": 1}', last_error = NULL, "
                 "echoed_at = NULL, values_hash = NULL, updated_at = '2000-01-01Z'",
                 cases);
}

// The outbox files this table's rows under the key search_history, while the table is named
// search_query_history. The lookup has to find the mutation by either name, and still tell other
// tables and other ids apart.
TEST_F(SttTrackingTest, UnfinishedInsertOfSearchHistoryMatchesItsSyncKey) {
    exec(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, status) "
        "VALUES ('m1', '00000000-0000-4000-8000-000000000099', 'search_history', 'insert', "
        "'{\"id\": \"{Q1}\"}', 'h', 'sending')");
    EXPECT_EQ(rows("SELECT client_sync_has_unfinished_insert('search_query_history', '{Q1}') AS by_table,"
                   " client_sync_has_unfinished_insert('search_history', '{Q1}') AS by_key,"
                   " client_sync_has_unfinished_insert('canvas_note', '{Q1}') AS other,"
                   " client_sync_has_unfinished_insert('search_query_history', '{R1}') AS other_row"),
              R"([{"by_key":true,"by_table":true,"other":false,"other_row":false}])");

    // So a local delete of that entry waits for the server as a soft deletion.
    exec("INSERT INTO search_query_history (id, context_id, query) VALUES ('{Q1}', '{A}', 'find')");
    // The entry is new and would be removed outright, but the insert recorded above is still
    // 'sending', so the row stays with deleted set.
    exec("DELETE FROM search_query_history WHERE id = '{Q1}'");
    EXPECT_EQ(rows("SELECT deleted, \"new\" FROM search_query_history"), R"([{"deleted":true,"new":true}])");
}

// A migration that adds a table with updated_at must extend the sorted list below. PostgreSQL
// fires triggers of the same kind on a table in order of their names, so the second check, that no
// other trigger name sorts earlier, is what guarantees the touch runs first.
TEST_F(SttTrackingTest, TouchTriggerIsOnEveryTableWithUpdatedAt) {
    EXPECT_EQ(
        rows("SELECT string_agg(c.relname, ' ' ORDER BY c.relname) AS tables FROM pg_trigger t "
             "JOIN pg_class c ON c.oid = t.tgrelid WHERE t.tgname = 'a_client_touch_updated_at'"),
        R"([{"tables":"ai_agent ai_chat canvas_app canvas_file canvas_group canvas_note canvas_split )"
        R"(cef_profile context context_runtime file_browser_link file_browser_navigation )"
        R"(file_browser_trash_entry llm_provider messenger_added_chat messenger_chat search_query_history statistics_consent )"
        R"(sync_outbox_mutation sync_shape_state usage_event user_tutorial_state"}])");
    // It runs before every other BEFORE trigger, so they all see the settled updated_at.
    EXPECT_EQ(rows("SELECT tgname FROM pg_trigger WHERE NOT tgisinternal AND tgname < 'a_client_touch_updated_at'"),
              "[]");
}

}  // namespace
}  // namespace bc::plugins::db::migrations
