// Contexts, splits and the context runtime on a real server with the whole
// schema: the clean-up after a context's soft deletion, the member and
// runtime checks with their messages, and the check constraints.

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

// Databases from this server already hold the whole schema, so the tests here start with data and
// run no migrations themselves.
connection::testing::TestServer* sct_server = testing::add_schema_test_server("schema-canvas");

// Placeholders in the tests' SQL and the ids they stand for.
constexpr std::pair<std::string_view, std::string_view> sct_ids[] = {
    {"{A}", "00000000-0000-4000-8000-00000000000a"},   // context
    {"{B}", "00000000-0000-4000-8000-00000000000b"},   // context
    {"{C}", "00000000-0000-4000-8000-00000000000c"},   // context, made locally
    {"{P1}", "00000000-0000-4000-8000-0000000000a1"},  // app of A
    {"{P2}", "00000000-0000-4000-8000-0000000000a2"},  // app of A
    {"{P3}", "00000000-0000-4000-8000-0000000000a3"},  // app of A, soft-deleted
    {"{PB}", "00000000-0000-4000-8000-0000000000b1"},  // app of B
    {"{PX}", "00000000-0000-4000-8000-0000000000ff"},  // no app
    {"{S1}", "00000000-0000-4000-8000-0000000000d1"},  // split of A (P1, P2)
    {"{SD}", "00000000-0000-4000-8000-0000000000d2"},  // split of A, soft-deleted
    {"{SB}", "00000000-0000-4000-8000-0000000000d3"},  // split of B
};

// Replaces every placeholder in the text with its id, so '{A}' becomes
// '00000000-0000-4000-8000-00000000000a'. The closing brace is part of the key, which keeps one
// key from matching the beginning of another. A placeholder not in the table stays as it is and
// reaches the server unchanged.
std::string sct_sql(std::string_view text) {
    std::string out(text);
    for (auto [key, value] : sct_ids) {
        // The search goes on behind the inserted id, so replaced text is not scanned again for the
        // same key.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
            out.replace(at, key.size(), value);
        }
    }
    return out;
}

// Takes the key with its braces, as in "{P3}", and is meant for expected texts, which do not pass
// through sct_sql. An unknown key gives an empty string.
std::string sct_id(std::string_view key) {
    for (auto [k, value] : sct_ids) {
        if (k == key) return std::string(value);
    }
    return {};
}

// Everything as the server sent it: synced.
constexpr std::string_view sct_setup = R"(
    SELECT set_config('electric.syncing', 'true', true);
    INSERT INTO context (id, title, color, cef_profile_id)
    SELECT ctx::uuid, 'Context', '#112233', p.id
    FROM unnest(ARRAY['{A}', '{B}']) AS ctx,
         cef_profile p WHERE p.user_id IS NULL AND p.is_default AND NOT p.deleted;
    INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, deleted) VALUES
        ('{P1}', '{A}', 'One', 0, 0, 'https://one.example', false),
        ('{P2}', '{A}', 'Two', 0, 0, 'https://two.example', false),
        ('{P3}', '{A}', 'Gone', 0, 0, 'https://gone.example', true),
        ('{PB}', '{B}', 'Other', 0, 0, 'https://other.example', false);
    INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES
        ('00000000-0000-4000-8000-0000000000b2', '{B}', 'Other two', 0, 0, 'https://other.example');
    INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES
        ('{S1}', '{A}', 0, 0, '{P1}', '{P2}'),
        ('{SB}', '{B}', 0, 0, '{PB}', '00000000-0000-4000-8000-0000000000b2');
    SELECT set_config('electric.bypass_triggers', 'true', true);
    INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id, deleted)
        VALUES ('{SD}', '{A}', 0, 0, '{P1}', '{P2}', true);)";

// Opens a fresh database for each test and fills it with sct_setup. run() and exec() keep their
// changes, while attempt() undoes them. Tests whose cases change data for good therefore call
// SetUp again for each case, and tests built on attempt() share one database.
class SctCanvasTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = EmbeddedDbConnection::connect(sct_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
        // The set-up turns its flags on with set_config(..., true), which lasts until the end of
        // the transaction. The batch thus has to run as one transaction: the flags cover its own
        // inserts and are gone for the statements a test runs later.
        exec(sct_setup);
    }

    // "OK", or the server's message.
    std::string run(std::string_view sql) { return testing::sql_outcome(*m_conn, sct_sql(sql)); }

    // On failure this prints the SQL with its placeholders, which reads more easily than the full
    // ids.
    void exec(std::string_view sql) { ASSERT_EQ(run(sql), "OK") << sql; }

    // Runs `sql` in a transaction that is always rolled back: "OK", or the
    // server's message.
    std::string attempt(std::string_view sql) {
        // Rolling back keeps the rows of the set-up unchanged, so cases can run in any order and
        // insert the same key again. It also ends any flag the SQL set with set_config(..., true).
        // A check deferred until commit would not show up here.
        auto tx = m_conn->begin();
        if (!tx) return tx.error().to_string();
        auto r = tx->execute_batch(sct_sql(sql));
        // The rollback comes before the result is looked at, so it happens after a failed
        // statement too. Its own error is returned first, since the following cases would
        // otherwise run on changed data.
        auto rolled_back = tx->rollback();
        if (!rolled_back) return rolled_back.error().to_string();
        return r ? "OK" : r.error().to_string();
    }

    // Rows as compact JSON, or "ERROR: <message>".
    std::string rows(std::string_view sql) { return testing::sql_rows(*m_conn, sct_sql(sql)); }

    // Optional, so that a test can drop the connection and run SetUp again between cases.
    std::optional<EmbeddedDbConnection> m_conn;
};

// Deletes context A once locally and once as the server would, and compares what is left of its
// apps, splits, notes and device state. B has the same kinds of rows apart from a note, and must
// not change.
TEST_F(SctCanvasTest, SoftDeletedContextTakesItsCanvasAlong) {
    struct Case {
        const char* name;
        const char* deletion;
        const char* apps;   // (id suffix, deleted) of A's apps afterwards
        const char* other;  // A's splits and notes afterwards
    };
    // In the local case e1 is missing from the result because it was never sent, while e2 counts
    // as sent through its outbox row with status 'sending' and is only marked. In the server case
    // a1, a2, e1 and e2 are live and so are removed; a3 was already soft-deleted and stays.
    const Case cases[] = {
        {"a local deletion: sent children soft-deleted, unsent ones removed", "DELETE FROM context WHERE id = '{A}'",
         R"([{"d":true,"id":"a1"},{"d":true,"id":"a2"},{"d":true,"id":"a3"},{"d":true,"id":"e2"}])",
         R"([{"d":true,"id":"c1","t":"note"},{"d":true,"id":"d1","t":"split"},{"d":true,"id":"d2","t":"split"}])"},
        {"a deletion from the server: live children removed",
         "SELECT set_config('electric.syncing', 'true', true); UPDATE context SET deleted = true WHERE id = '{A}'",
         // The deleted split goes with its apps by the foreign keys' cascade.
         R"([{"d":true,"id":"a3"}])", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The deletion is committed, so each case needs a new database. gtest calls SetUp only
        // once per test, hence the call by hand.
        m_conn.reset();
        SetUp();
        // A synced note, an unsent app (e1), an app whose insert is on its way
        // (e2), and the context's device state.
        exec(R"(
            INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES
                ('00000000-0000-4000-8000-0000000000e1', '{A}', 'Unsent', 0, 0, 'https://unsent.example'),
                ('00000000-0000-4000-8000-0000000000e2', '{A}', 'Sending', 0, 0, 'https://sending.example');
            INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, status)
                VALUES ('m1', '00000000-0000-4000-8000-000000000099', 'canvas_app', 'insert',
                        '{"id": "00000000-0000-4000-8000-0000000000e2"}', 'h', 'sending');
            INSERT INTO stage (id, relative_x, relative_y, scale) VALUES ('{A}', 0, 0, 1), ('{B}', 0, 0, 1);
            INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{S1}'), ('{B}', '{SB}');
            SELECT set_config('electric.syncing', 'true', true);
            INSERT INTO canvas_note (id, context_id, position_x, position_y)
                VALUES ('00000000-0000-4000-8000-0000000000c1', '{A}', 0, 0);)");
        // Runs as a batch of its own, after the syncing flag from the batch above has ended.
        // Otherwise the local deletion would be handled as one from the server.
        exec(c.deletion);
        // A sorts before B, so the first entry is A. Its row is still there after a plain DELETE,
        // which was turned into a soft deletion.
        EXPECT_EQ(rows("SELECT deleted FROM context ORDER BY id"), R"([{"deleted":true},{"deleted":false}])");
        // The last two characters are enough to tell the ids apart: a1 to a3 come from the set-up,
        // e1 and e2 from this test.
        EXPECT_EQ(rows("SELECT right(id::text, 2) AS id, deleted AS d FROM canvas_app WHERE context_id = '{A}' "
                       "ORDER BY id"),
                  c.apps);
        EXPECT_EQ(rows("SELECT 'split' AS t, right(id::text, 2) AS id, deleted AS d FROM canvas_split "
                       "WHERE context_id = '{A}' UNION ALL "
                       "SELECT 'note', right(id::text, 2), deleted FROM canvas_note WHERE context_id = '{A}' "
                       "ORDER BY id"),
                  c.other);
        // Device state of A is gone; B keeps everything.
        EXPECT_EQ(rows("SELECT 'stage' AS t, id = '{B}' AS b FROM stage UNION ALL "
                       "SELECT 'runtime', id = '{B}' AND active_split_id = '{SB}' FROM context_runtime"),
                  R"([{"b":true,"t":"stage"},{"b":true,"t":"runtime"}])");
        // The two live apps of B are the members of its split, {PB} and the one ending in b2.
        EXPECT_EQ(rows("SELECT count(*) AS live FROM canvas_app WHERE context_id = '{B}' AND NOT deleted"),
                  R"([{"live":2}])");
    }
}

// Whether app_state loses its active context depends on whether the row really goes away. A
// soft-deleted context is still there to be referred to, so the reference stays.
TEST_F(SctCanvasTest, ActiveContextIsClearedOnlyByAPhysicalDelete) {
    struct Case {
        const char* name;
        const char* active;  // the active context before the deletion
        const char* deletion;
        // A string rather than a pointer, because one expectation is put together from an id at
        // run time.
        std::string after;
    };
    // The same DELETE has two effects. {C} is made locally and was never sent, so its row is
    // removed, whereas {A} came from the server and is only marked as deleted. With the bypass
    // flag the row of {A} is removed as well.
    const Case cases[] = {
        {"a context never sent", "{C}", "DELETE FROM context WHERE id = '{C}'", R"([{"active":null}])"},
        {"a bypassed delete of a synced context", "{A}",
         "SELECT set_config('electric.bypass_triggers', 'true', true); DELETE FROM context WHERE id = '{A}'",
         R"([{"active":null}])"},
        {"a soft deletion keeps the row", "{A}", "DELETE FROM context WHERE id = '{A}'",
         R"([{"active":")" + sct_id("{A}") + R"("}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_conn.reset();
        SetUp();
        // Inserted after the set-up, whose syncing flag has ended by now, so {C} counts as a local
        // context. The profile is looked up because its id is not fixed in the tests.
        exec(
            "INSERT INTO context (id, title, color, cef_profile_id) SELECT '{C}', 'Local', '#112233', id "
            "FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted");
        // Needs no WHERE, as app_state holds a single row; CheckConstraints shows that an id of 2
        // is refused. It has to come before the deletion, which is what may clear the value.
        exec(std::string("UPDATE app_state SET active_context_id = '") + c.active + "'");
        exec(c.deletion);
        EXPECT_EQ(rows("SELECT active_context_id AS active FROM app_state"), c.after);
    }
}

// Covers inserts, a changed member and a changed context, and separates what the triggers check
// from what the table's own constraint checks.
TEST_F(SctCanvasTest, SplitMembersMustBeTwoLiveAppsOfItsContext) {
    struct Case {
        const char* write;
        std::string outcome;
    };
    const std::string insert =
        "INSERT INTO canvas_split (context_id, position_x, position_y, left_app_id, right_app_id) VALUES ";
    // Goes in front of the write in the same string, because the flag holds only within that
    // transaction.
    const std::string bypass = "SELECT set_config('electric.bypass_triggers', 'true', true);";
    // Holds the composed statements, since the cases below keep only pointers into them. The two
    // arrays are matched by index, so a new statement needs its outcome at the same position.
    const std::string cases_sql[] = {
        insert + "('{A}', 0, 0, '{P1}', '{P2}')",
        insert + "('{A}', 0, 0, '{P1}', '{P1}')",
        insert + "('{A}', 0, 0, '{P3}', '{P1}')",
        insert + "('{A}', 0, 0, '{P1}', '{P3}')",
        insert + "('{A}', 0, 0, '{P1}', '{PX}')",
        insert + "('{A}', 0, 0, '{P1}', '{PB}')",
        "UPDATE canvas_split SET right_app_id = '{P3}' WHERE id = '{S1}'",
        "UPDATE canvas_split SET context_id = '{B}' WHERE id = '{S1}'",
        bypass + insert + "('{A}', 0, 0, '{P3}', '{P1}')",
        bypass + insert + "('{A}', 0, 0, '{P1}', '{P1}')",
    };
    // A deleted app {P3} and an id without a row {PX} give the same message, which names the side
    // at fault. An app of B fails on the context instead. Moving {S1} to B fails too, because its
    // members stay in A. The bypass lets {P3} through but not {P1} twice, as a check constraint is
    // not a trigger and applies regardless.
    const Case cases[] = {
        {cases_sql[0].c_str(), "OK"},
        {cases_sql[1].c_str(),
         R"(new row for relation "canvas_split" violates check constraint "canvas_split_distinct_members_check")"},
        {cases_sql[2].c_str(), "canvas_split left app " + sct_id("{P3}") + " is missing or deleted"},
        {cases_sql[3].c_str(), "canvas_split right app " + sct_id("{P3}") + " is missing or deleted"},
        {cases_sql[4].c_str(), "canvas_split right app " + sct_id("{PX}") + " is missing or deleted"},
        {cases_sql[5].c_str(), "canvas_split member apps must belong to split context " + sct_id("{A}")},
        {cases_sql[6].c_str(), "canvas_split right app " + sct_id("{P3}") + " is missing or deleted"},
        {cases_sql[7].c_str(), "canvas_split member apps must belong to split context " + sct_id("{B}")},
        {cases_sql[8].c_str(), "OK"},
        {cases_sql[9].c_str(),
         R"(new row for relation "canvas_split" violates check constraint "canvas_split_distinct_members_check")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        // {S1} is still intact for the second UPDATE because attempt() rolled the first one back.
        EXPECT_EQ(attempt(c.write), c.outcome);
    }
}

// Puts an app of A into the runtime, either through a split or alone, then deletes it. The runtime
// row itself must survive with its references cleared, and the split that held the app must go
// too.
TEST_F(SctCanvasTest, SoftDeletedAppLeavesTheRuntimeAndItsSplits) {
    struct Case {
        const char* name;
        const char* runtime;  // the runtime row of A before the deletion
        const char* deletion;
        const char* after;  // runtime of A; split S1; the deleted app
    };
    // In the solo case {S1} is deleted as well, since {P1} is its left member even while shown
    // alone. The case with {SD} writes the runtime under the bypass, because the check would
    // refuse a deleted split. When the server removes the app, "app" and "split_deleted" are null
    // rather than true, as both rows are gone.
    const Case cases[] = {
        {"the left app of the active split", "INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{S1}')",
         "DELETE FROM canvas_app WHERE id = '{P1}'",
         R"([{"app":true,"side":null,"solo":null,"split":null,"split_deleted":true}])"},
        {"the right app of the active split",
         "INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{S1}')",
         "UPDATE canvas_app SET deleted = true WHERE id = '{P2}'",
         R"([{"app":true,"side":null,"solo":null,"split":null,"split_deleted":true}])"},
        {"the solo app",
         "INSERT INTO context_runtime (id, active_solo_app_id, active_solo_side) VALUES ('{A}', '{P1}', 'left')",
         "DELETE FROM canvas_app WHERE id = '{P1}'",
         R"([{"app":true,"side":null,"solo":null,"split":null,"split_deleted":true}])"},
        {"a member of an active split that is already deleted",
         "SELECT set_config('electric.bypass_triggers', 'true', true);"
         "INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{SD}')",
         "DELETE FROM canvas_app WHERE id = '{P1}'",
         R"([{"app":true,"side":null,"solo":null,"split":null,"split_deleted":true}])"},
        {"an app removed by the server", "INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{S1}')",
         "SELECT set_config('electric.syncing', 'true', true); DELETE FROM canvas_app WHERE id = '{P1}'",
         R"([{"app":null,"side":null,"solo":null,"split":null,"split_deleted":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_conn.reset();
        SetUp();
        // Two separate batches, so that a bypass flag set for the runtime row has ended before the
        // deletion, whose triggers are what is being tested.
        exec(c.runtime);
        exec(c.deletion);
        // The inner query for the app may return one row at most, or the server reports an error.
        // That holds because each case deletes just one of {P1} and {P2}. An inner query without a
        // row gives null.
        EXPECT_EQ(rows("SELECT r.active_split_id AS split, r.active_solo_app_id AS solo, r.active_solo_side AS side, "
                       "(SELECT deleted FROM canvas_split WHERE id = '{S1}') AS split_deleted, "
                       "(SELECT deleted FROM canvas_app WHERE id IN ('{P1}', '{P2}') AND deleted) AS app "
                       "FROM context_runtime r WHERE r.id = '{A}'"),
                  c.after);
    }
}

// The runtime names either a split or a solo app, and in both cases the object must exist, be live
// and belong to the same context as the runtime row.
TEST_F(SctCanvasTest, RuntimeRefersToLiveObjectsOfItsContext) {
    struct Case {
        const char* values;  // (active_split_id, active_solo_app_id, active_solo_side) of A's runtime
        std::string outcome;
        // Stays false when a case leaves it out; only the last two cases set it, to show that the
        // same values are accepted once the triggers are bypassed.
        bool bypass = false;
    };
    // As with splits, {PX} and the soft-deleted {P3} share one message. {PB} and {SB} are live but
    // belong to B, so they get past the first check and fail on the context.
    const Case cases[] = {
        {"NULL, '{P1}', 'fullscreen'", "OK"},
        {"'{S1}', NULL, NULL", "OK"},
        {"NULL, '{P3}', 'left'", "context_runtime solo app " + sct_id("{P3}") + " is missing or deleted"},
        {"NULL, '{PX}', 'left'", "context_runtime solo app " + sct_id("{PX}") + " is missing or deleted"},
        {"NULL, '{PB}', 'right'", "context_runtime solo app must belong to context " + sct_id("{A}")},
        {"'{SD}', NULL, NULL", "context_runtime split " + sct_id("{SD}") + " is missing or deleted"},
        {"'{SB}', NULL, NULL", "context_runtime split must belong to context " + sct_id("{A}")},
        {"NULL, '{P3}', 'left'", "OK", true},
        {"'{SB}', NULL, NULL", "OK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.values) + (c.bypass ? " (bypass)" : ""));
        // Each case can insert the row for {A} anew, because attempt() removed the one from the
        // case before.
        EXPECT_EQ(attempt(std::string(c.bypass ? "SELECT set_config('electric.bypass_triggers', 'true', true);" : "") +
                          "INSERT INTO context_runtime (id, active_split_id, active_solo_app_id, active_solo_side) "
                          "VALUES ('{A}', " +
                          c.values + ")"),
                  c.outcome);
    }
    // An update of the row is checked the same way.
    exec("INSERT INTO context_runtime (id) VALUES ('{A}')");
    // The row starts out with neither split nor solo app and has to be committed first, as an
    // insert inside attempt() would be gone by now.
    EXPECT_EQ(attempt("UPDATE context_runtime SET active_split_id = '{SB}' WHERE id = '{A}'"),
              "context_runtime split must belong to context " + sct_id("{A}"));
    // A change to another column must not be held up by the reference check while both references
    // are NULL.
    EXPECT_EQ(attempt("UPDATE context_runtime SET notifications_muted = true WHERE id = '{A}'"), "OK");
}

// Tries values on both sides of each limit and requires the constraint expected to refuse them.
// The helpers fill in the required columns, so a case shows only the value that matters.
TEST_F(SctCanvasTest, CheckConstraints) {
    struct Case {
        std::string write;
        const char* constraint;  // nullptr: accepted
    };
    // Extra columns go between color and cef_profile_id, so their values must follow the title and
    // colour in the same order. An INSERT from a SELECT is used because the profile id has to be
    // looked up.
    const auto context = [](std::string_view columns, std::string_view values) {
        return "INSERT INTO context (title, color" + std::string(columns) + ", cef_profile_id) SELECT " +
               std::string(values) + ", id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted";
    };
    // The text is put between quotes without escaping, so it must not contain a single quote
    // itself.
    const auto title = [&](std::string t) { return context("", "'" + t + "', '#112233'"); };
    const auto colour = [&](std::string c) { return context("", "'T', '" + c + "'"); };
    // The values begin with name, the two positions and url; those for extra columns come after
    // them.
    const auto app = [](std::string columns, std::string values) {
        return "INSERT INTO canvas_app (context_id, name, position_x, position_y, url" + columns + ") VALUES ('{A}', " +
               values + ")";
    };
    // The positions are fixed here, so both arguments must begin with a comma or be empty.
    const auto note = [](std::string columns, std::string values) {
        return "INSERT INTO canvas_note (context_id, position_x, position_y" + columns + ") VALUES ('{A}', 0, 0" +
               values + ")";
    };
    // The three values stand for split, solo app and side, in that order, and are inserted as raw
    // SQL, so ids need their own quotes.
    const auto runtime = [](std::string values) {
        return "INSERT INTO context_runtime (id, active_split_id, active_solo_app_id, active_solo_side) "
               "VALUES ('{A}', " +
               values + ")";
    };
    // Repeats a whole string, not a single char, because "ж" takes two bytes in UTF-8. 255 of them
    // are 510 bytes and still accepted as a title, so the limit counts characters.
    const auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    // Limits are tested in pairs: 255 and 256 for title and description, 1500 and 1501 for a
    // note's content, 4096 and 4097 for an app's name. A colour is # with 6 or 8 hex digits, so 5,
    // 7 and 9 digits fail. A file source needs a path, and a blank one fails on a different
    // constraint. A solo app and its side must come together, and never along with a split.
    const Case cases[] = {
        {title(""), "context_title_check"},
        {title("   "), "context_title_check"},
        {title(" a "), nullptr},
        {title(repeat("x", 255)), nullptr},
        {title(repeat("x", 256)), "context_title_check"},
        {title(repeat("ж", 255)), nullptr},
        {context(", description", "'T', '#112233', '" + repeat("d", 255) + "'"), nullptr},
        {context(", description", "'T', '#112233', '" + repeat("d", 256) + "'"), "context_description_check"},
        {colour("#a1B2c3"), nullptr},
        {colour("#a1B2c3D4"), nullptr},
        {colour("#12345"), "context_color_check"},
        {colour("#1234567"), "context_color_check"},
        {colour("#123456789"), "context_color_check"},
        {colour("123456"), "context_color_check"},
        {colour("#12345G"), "context_color_check"},
        {note("", ""), nullptr},
        {note(", color", ", '#ABCDEF80'"), nullptr},
        {note(", color", ", '#ABC'"), "canvas_note_color_check"},
        {note(", content", ", '" + repeat("n", 1500) + "'"), nullptr},
        {note(", content", ", '" + repeat("n", 1501) + "'"), "canvas_note_content_check"},
        {note(", scale", ", 0"), "canvas_note_scale_check"},
        {note(", scale", ", 0.01"), nullptr},
        {app("", "'App', 0, 0, 'https://a.example'"), nullptr},
        {app("", "'', 0, 0, 'https://a.example'"), "canvas_app_name_check"},
        {app("", "'  ', 0, 0, 'https://a.example'"), "canvas_app_name_check"},
        {app("", "'" + repeat("a", 4096) + "', 0, 0, 'https://a.example'"), nullptr},
        {app("", "'" + repeat("a", 4097) + "', 0, 0, 'https://a.example'"), "canvas_app_name_check"},
        {app("", "'App', 0, 0, '  '"), "canvas_app_url_check"},
        {app(", scale", "'App', 0, 0, 'https://a.example', -1"), "canvas_app_scale_check"},
        {app(", scroll_x", "'App', 0, 0, 'https://a.example', -0.5"), "canvas_app_scroll_check"},
        {app(", file_source", "'App', 0, 0, 'https://a.example', 'os'"), "canvas_app_file_ref_pair_check"},
        {app(", file_source, file_path", "'App', 0, 0, 'https://a.example', 'os', ' '"),
         "canvas_app_file_ref_path_check"},
        {app(", file_source, file_path", "'App', 0, 0, 'https://a.example', 'os', 'a.txt'"), nullptr},
        {"INSERT INTO canvas_split (context_id, position_x, position_y, scale, left_app_id, right_app_id) "
         "VALUES ('{A}', 0, 0, 0, '{P1}', '{P2}')",
         "canvas_split_scale_check"},
        {runtime("NULL, '{P1}', 'top'"), "context_runtime_solo_side_check"},
        {runtime("NULL, '{P1}', NULL"), "context_runtime_solo_pair_check"},
        {runtime("NULL, NULL, 'left'"), "context_runtime_solo_pair_check"},
        {runtime("'{S1}', '{P1}', 'left'"), "context_runtime_xor_check"},
        {"INSERT INTO app_state (id) VALUES (2)", "app_state_id_check"},
    };
    for (const auto& c : cases) {
        // Cut to 160 characters, since some statements carry a name of more than 4000.
        SCOPED_TRACE(c.write.substr(0, 160));
        std::string outcome = attempt(c.write);
        if (c.constraint == nullptr) {
            EXPECT_EQ(outcome, "OK");
        } else {
            // The relation's name is left open, but the quotes around the constraint's name make
            // it match as a whole. An error of another kind, such as a trigger's message or a
            // syntax error, does not pass as the expected refusal.
            EXPECT_TRUE(outcome.starts_with("new row for relation ") &&
                        outcome.ends_with(std::string(" violates check constraint \"") + c.constraint + "\""))
                << outcome;
        }
    }
}

}  // namespace
}  // namespace bc::plugins::db::migrations
