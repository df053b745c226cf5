/*
 * Tests the split card handlers and the two member reads against a real database, seeded with
 * live, removed and foreign splits. Texts name rows by placeholders such as {S1}, which splits_ids
 * turns into ids in envelopes, SQL and expected results alike. Successful creates and restores run
 * in a transaction that is rolled back, so their cases don't affect each other; refusals run
 * through the fixture and are compared with a snapshot of the tables. The rectangle tests also
 * record the statements sent, and the member reads are called directly.
 */
#include "plugins/db/mutations/splits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// Rows of these tests, beside the shared seed.
inline constexpr const char* splits_app_3 = "50000000-0000-4000-8000-0000000000a3";      // A, sent
inline constexpr const char* splits_app_b2 = "50000000-0000-4000-8000-0000000000b2";     // B
inline constexpr const char* splits_app_u2b = "50000000-0000-4000-8000-0000000000c2";    // U2
inline constexpr const char* splits_app_new = "50000000-0000-4000-8000-0000000000ff";    // not in the table
inline constexpr const char* splits_split_p3 = "70000000-0000-4000-8000-0000000000a3";   // A: app 3 | app 2, sent
inline constexpr const char* splits_split_del = "70000000-0000-4000-8000-0000000000d1";  // A: app 1 | app 3, deleted, G
inline constexpr const char* splits_split_b = "70000000-0000-4000-8000-0000000000b1";    // B: app B | app B2
inline constexpr const char* splits_split_bdel = "70000000-0000-4000-8000-0000000000bd";   // B, deleted
inline constexpr const char* splits_split_u2 = "70000000-0000-4000-8000-000000000022";     // U2
inline constexpr const char* splits_split_u2del = "70000000-0000-4000-8000-0000000000ed";  // U2, deleted
inline constexpr const char* splits_split_new = "70000000-0000-4000-8000-0000000000ff";    // not in the table

// The closing brace is part of each name, so {PB} is not found inside {PB2}, and the ordinary
// braces of JSON stay as they are. {ID} is not in this list; the test that uses it fills it in
// itself.
std::string splits_ids(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"{A}", ctx_a},
        {"{B}", ctx_b},
        {"{U1}", ctx_u1},
        {"{U2}", ctx_u2},
        {"{DEL}", ctx_del},
        {"{G}", group_g},
        {"{N1}", note_1},
        {"{N2}", note_2},
        {"{P1}", app_1},
        {"{P2}", app_2},
        {"{P3}", splits_app_3},
        {"{PB}", app_b},
        {"{PB2}", splits_app_b2},
        {"{PDEL}", app_del},
        {"{PU2}", app_u2},
        {"{PU2B}", splits_app_u2b},
        {"{PNEW}", splits_app_new},
        {"{S1}", split_1},
        {"{SP3}", splits_split_p3},
        {"{SDEL}", splits_split_del},
        {"{SB}", splits_split_b},
        {"{SBDEL}", splits_split_bdel},
        {"{SU2}", splits_split_u2},
        {"{SU2DEL}", splits_split_u2del},
        {"{SNEW}", splits_split_new},
    };
    return replace_names(std::move(text), names);
}

// One refused envelope with the failure expected; both texts may hold placeholders.
struct SplitsCase {
    const char* name;
    const char* envelope;
    const char* expected;
};

class SplitsTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // The order matters. {SDEL} gets its group before it is marked deleted, so that a removed
        // row with a group_id exists for the restore test. The sync columns of apps and splits are
        // reset before the removals, so that reset does not touch what the removals write. Last,
        // context A shows {S1} and B shows {SB}, which lets the tests see whether a handler
        // changes the runtime.
        exec(splits_ids(R"(
            INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, updated_at) VALUES
              ('{P3}', '{A}', 'P3', 'https://p3.test', 50, 60, '2001-01-01Z'),
              ('{PB2}', '{B}', 'PB2', 'https://pb2.test', 0, 0, '2001-01-01Z'),
              ('{PU2B}', '{U2}', 'PU2B', 'https://pu2b.test', 0, 0, '2001-01-01Z');
            INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES
              ('{SP3}', '{A}', 1, 1, '{P3}', '{P2}'),
              ('{SDEL}', '{A}', 2, 2, '{P1}', '{P3}'),
              ('{SB}', '{B}', 3, 3, '{PB}', '{PB2}'),
              ('{SBDEL}', '{B}', 4, 4, '{PB}', '{PB2}'),
              ('{SU2}', '{U2}', 5, 5, '{PU2}', '{PU2B}'),
              ('{SU2DEL}', '{U2}', 6, 6, '{PU2}', '{PU2B}');
            UPDATE canvas_split SET group_id = '{G}' WHERE id = '{SDEL}';
            UPDATE canvas_app SET "new" = false, modified_columns = '{}', sent_to_server = true;
            UPDATE canvas_split SET "new" = false, modified_columns = '{}', sent_to_server = true;
            UPDATE canvas_split SET deleted = true WHERE id IN ('{SDEL}', '{SBDEL}', '{SU2DEL}');
            INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{S1}'), ('{B}', '{SB}');)"));
    }

    std::string run_ids(const std::string& envelope) { return run(splits_ids(envelope)); }

    // Every row a split mutation may touch, whole.
    std::string splits_state() {
        // Whole rows as JSON, so a change in any column shows, including the sync columns that no
        // case names. Notes give only their group, the one thing in them that a split leaving a
        // group could change.
        return rows("SELECT to_jsonb(canvas_split) AS r FROM canvas_split ORDER BY id") +
               rows("SELECT to_jsonb(canvas_app) AS r FROM canvas_app ORDER BY id") +
               rows("SELECT to_jsonb(canvas_group) AS r FROM canvas_group ORDER BY id") +
               rows("SELECT to_jsonb(context_runtime) AS r FROM context_runtime ORDER BY id") +
               rows("SELECT id, group_id AS g FROM canvas_note ORDER BY id");
    }

    // Runs the envelope in a transaction, reads `sql` inside it and rolls
    // back: the rows, or the mutation's failure.
    std::string run_then_look(const std::string& envelope, const std::string& sql) {
        // Does by hand what a plain run hides: it parses, reads and executes inside a transaction
        // that this function holds, so the result can be queried before it is undone. The prefixes
        // PARSE, READ and BEGIN tell a failure of the preparation from one of the mutation.
        auto parsed = json::parse(splits_ids(envelope));
        if (!parsed) return "PARSE: " + parsed.error().to_string();
        auto read = json::read<types::mutation::ExecuteMutationInput>(*parsed);
        if (!read) return "READ: " + read.error().to_string();
        auto tx = conn().begin();
        if (!tx) return "BEGIN: " + tx.error().to_string();
        auto done = execute_mutation(*tx, types::mutation::DbMutationInput(std::move(*read)));
        // The query runs only after a success, since PostgreSQL refuses further statements in a
        // transaction once one has failed. The SQL goes through splits_ids here, so callers may
        // pass placeholders.
        std::string out = done ? migrations::testing::sql_rows(*tx, splits_ids(sql)) : done.error().to_string();
        // Rolled back after a failure as well. EXPECT and not ASSERT, because the function returns
        // a string and the text already gathered is still worth comparing.
        auto rolled_back = tx->rollback();
        EXPECT_TRUE(rolled_back) << rolled_back.error().to_string();
        return out;
    }

    // Each case fails with its text and changes no row.
    void expect_refusals(std::span<const SplitsCase> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Taken anew for each case, so a case that does write something is blamed alone and
            // does not make all later ones fail.
            const std::string before = splits_state();
            // The expected text is translated too, because failures quote the ids that were sent.
            EXPECT_EQ(run_ids(c.envelope), splits_ids(c.expected));
            EXPECT_EQ(splits_state(), before);
        }
    }

    // Reads the committed row outside any test transaction; the keys come back alphabetically: c,
    // d, g, l, r, s, x, y.
    std::string split_row(const char* id) {
        return rows(splits_ids(
            fmt::format("SELECT context_id AS c, position_x AS x, position_y AS y, scale AS s, left_app_id AS l, "
                        "right_app_id AS r, group_id AS g, deleted AS d FROM canvas_split WHERE id = '{}'",
                        id)));
    }
};

// The written split and what else the case looks at: the runtime of A and B
// and group G.
constexpr const char* splits_look =
    "SELECT id, context_id AS c, position_x AS x, position_y AS y, scale AS s, left_app_id AS l, "
    "right_app_id AS r, group_id AS g, deleted AS d, "
    "(SELECT array_agg(active_split_id ORDER BY id) FROM context_runtime) AS shown, "
    "(SELECT deleted FROM canvas_group WHERE id = '{G}') AS gd "
    "FROM canvas_split WHERE id = '{ID}'";

// Compares the full row and also what must not move: the split shown in context A and the deleted
// flag of group G. Every expected row has "g" null, since neither a create nor a restore leaves
// the split in a group.
TEST_F(SplitsTest, CreateAndRestoreWriteTheSentRecord) {
    struct Case {
        const char* name;
        const char* envelope;
        const char* id;
        const char* expected;
    };
    // The array form has the order id, context, x, y, scale, left, right. Whole numbers come back
    // with a fraction, so 10 is expected as 10.0. The case with {P1} and {P2} uses the apps of
    // {S1}, which shows that apps may be in several splits. {SBDEL} may move from B to A only
    // because it is removed; the live {SB} is refused in the next test.
    const Case cases[] = {
        {"create: scale left out is 1",
         R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{A}", "positionX": 10,
             "positionY": 20, "leftAppId": "{P1}", "rightAppId": "{P3}"}})",
         "{SNEW}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{SNEW}","l":"{P1}","r":"{P3}","s":1.0,)"
         R"("shown":["{S1}"],"x":10.0,"y":20.0}])"},
        {"create: the array of seven values",
         R"({"name": "canvasSplit.create", "args": ["{SNEW}", "{A}", 10, 20, 2.5, "{P3}", "{P1}"]})", "{SNEW}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{SNEW}","l":"{P3}","r":"{P1}","s":2.5,)"
         R"("shown":["{S1}"],"x":10.0,"y":20.0}])"},
        {"create: the apps of another split form a new one",
         R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}", "scale": 0.5}})",
         "{SNEW}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{SNEW}","l":"{P1}","r":"{P2}","s":0.5,)"
         R"("shown":["{S1}"],"x":0.0,"y":0.0}])"},
        {"create: an archived context",
         R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{B}", "positionX": 0,
             "positionY": 0, "leftAppId": "{PB2}", "rightAppId": "{PB}"}})",
         "{SNEW}",
         R"([{"c":"{B}","d":false,"g":null,"gd":false,"id":"{SNEW}","l":"{PB2}","r":"{PB}","s":1.0,)"
         R"("shown":["{S1}"],"x":0.0,"y":0.0}])"},
        {"restore without a row is the insert",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SNEW}", "contextId": "{A}", "positionX": 1,
             "positionY": 2, "leftAppId": "{P2}", "rightAppId": "{P3}"}})",
         "{SNEW}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{SNEW}","l":"{P2}","r":"{P3}","s":1.0,)"
         R"("shown":["{S1}"],"x":1.0,"y":2.0}])"},
        {"restore revives a removed split outside its group, with the sent values",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SDEL}", "contextId": "{A}", "positionX": 7,
             "positionY": 8, "scale": 3, "leftAppId": "{P3}", "rightAppId": "{P2}"}})",
         "{SDEL}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{SDEL}","l":"{P3}","r":"{P2}","s":3.0,)"
         R"("shown":["{S1}"],"x":7.0,"y":8.0}])"},
        {"restore moves a removed split of another context to the apps' context",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SBDEL}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P3}"}})",
         "{SBDEL}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{SBDEL}","l":"{P1}","r":"{P3}","s":1.0,)"
         R"("shown":["{S1}"],"x":0.0,"y":0.0}])"},
        {"restore overwrites a live split in place; its context still shows it",
         R"({"name": "canvasSplit.restore", "args": {"id": "{S1}", "contextId": "{A}", "positionX": 4,
             "positionY": 5, "leftAppId": "{P2}", "rightAppId": "{P1}"}})",
         "{S1}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{S1}","l":"{P2}","r":"{P1}","s":1.0,)"
         R"("shown":["{S1}"],"x":4.0,"y":5.0}])"},
        {"restore with the context in upper case is its own context",
         R"({"name": "canvasSplit.restore", "args": {"id": "{S1}", "contextId": "C0000000-0000-4000-8000-00000000000A",
             "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "{S1}",
         R"([{"c":"{A}","d":false,"g":null,"gd":false,"id":"{S1}","l":"{P1}","r":"{P2}","s":1.0,)"
         R"("shown":["{S1}"],"x":0.0,"y":0.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, because the replacements below alter the text. {ID} is
        // replaced by another placeholder such as {SNEW}, which run_then_look then turns into the
        // real id.
        std::string look = splits_look;
        look.replace(look.find("{ID}"), 4, c.id);
        // The runtime of B shows its split too; only A's is listed here.
        look.replace(look.find("FROM context_runtime"), 20, "FROM context_runtime WHERE id = '{A}'");
        // The rollback inside leaves the seed untouched, so several cases can create {SNEW}
        // without a duplicate key.
        EXPECT_EQ(run_then_look(c.envelope, look), splits_ids(c.expected));
    }
}

// Each envelope with several faults must fail on the one checked first, and a refusal must leave
// every compared row as it was.
TEST_F(SplitsTest, CreateAndRestoreRefuseInTheirOrder) {
    // Empty ids come before any query: an empty left app is reported although {U2} is out of
    // scope, and an empty right app although {PNEW} does not exist. The id "nope" fails
    // differently by handler: a restore reads the existing row first and fails in that query,
    // while a create meets the bad id only in its INSERT. Equal apps pass the member check and are
    // stopped by the table's constraint, as are scales of 0 and below. In the array of six, the
    // left app lands in the fifth place, where the scale is expected.
    const SplitsCase cases[] = {
        // The handler's own tests, first fault first.
        {"every id empty", R"({"name": "canvasSplit.create", "args": {"id": "", "contextId": "", "positionX": 0,
             "positionY": 0, "leftAppId": "", "rightAppId": ""}})",
         "id must be a non-empty string"},
        {"empty context id", R"({"name": "canvasSplit.restore", "args": {"id": "{SNEW}", "contextId": "",
             "positionX": 0, "positionY": 0, "leftAppId": "", "rightAppId": ""}})",
         "contextId must be a non-empty string"},
        {"empty left app", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{U2}",
             "positionX": 0, "positionY": 0, "leftAppId": "", "rightAppId": ""}})",
         "leftAppId must be a non-empty string"},
        {"empty right app", R"({"name": "canvasSplit.restore", "args": {"id": "{SNEW}", "contextId": "{U2}",
             "positionX": 0, "positionY": 0, "leftAppId": "{PNEW}", "rightAppId": ""}})",
         "rightAppId must be a non-empty string"},
        // The context, then the left app, then the right one.
        {"another owner's context", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}",
             "contextId": "{U2}", "positionX": 0, "positionY": 0, "leftAppId": "{PU2}", "rightAppId": "{PU2B}"}})",
         "context {U2} is missing or unavailable"},
        {"a deleted context", R"({"name": "canvasSplit.restore", "args": {"id": "{SNEW}", "contextId": "{DEL}",
             "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "context {DEL} is missing or unavailable"},
        {"a context id that is no uuid", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}",
             "contextId": "nope", "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"a left app of another context named before a missing right app",
         R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{PB}", "rightAppId": "{PNEW}"}})",
         "canvasApp {PB} is missing or belongs to another context"},
        {"a removed left app", R"({"name": "canvasSplit.restore", "args": {"id": "{SNEW}", "contextId": "{A}",
             "positionX": 0, "positionY": 0, "leftAppId": "{PDEL}", "rightAppId": "{P1}"}})",
         "canvasApp {PDEL} is missing or belongs to another context"},
        {"a right app of another context", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}",
             "contextId": "{A}", "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{PB}"}})",
         "canvasApp {PB} is missing or belongs to another context"},
        {"a left app id that is no uuid", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}",
             "contextId": "{A}", "positionX": 0, "positionY": 0, "leftAppId": "nope", "rightAppId": "{P1}"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        // What a restore may not take over.
        {"restore: a live split of a context the owner cannot see",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SU2}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "canvasSplit {SU2} is missing or unavailable"},
        {"restore: a removed split of a context the owner cannot see",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SU2DEL}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "canvasSplit {SU2DEL} is missing or unavailable"},
        {"restore: a live split of another context",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SB}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "canvasSplit {SB} belongs to another context"},
        {"restore: a live, shown split moved to another context whose apps pass",
         R"({"name": "canvasSplit.restore", "args": {"id": "{S1}", "contextId": "{B}", "positionX": 0,
             "positionY": 0, "leftAppId": "{PB}", "rightAppId": "{PB2}"}})",
         "canvasSplit {S1} belongs to another context"},
        {"restore: an id that is no uuid", R"({"name": "canvasSplit.restore", "args": {"id": "nope",
             "contextId": "{A}", "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        // The table's refusals.
        {"create: an id that is no uuid", R"({"name": "canvasSplit.create", "args": {"id": "nope",
             "contextId": "{A}", "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        {"create: a live id", R"({"name": "canvasSplit.create", "args": {"id": "{S1}", "contextId": "{A}",
             "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_split_pkey\""},
        {"create: the id of a removed split", R"({"name": "canvasSplit.create", "args": {"id": "{SDEL}",
             "contextId": "{A}", "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P3}"}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_split_pkey\""},
        {"the same app on both sides", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}",
             "contextId": "{A}", "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P1}"}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_split\" violates check "
         "constraint \"canvas_split_distinct_members_check\""},
        {"restore: the same app on both sides of a removed split",
         R"({"name": "canvasSplit.restore", "args": {"id": "{SDEL}", "contextId": "{A}", "positionX": 0,
             "positionY": 0, "leftAppId": "{P3}", "rightAppId": "{P3}"}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_split\" violates check "
         "constraint \"canvas_split_distinct_members_check\""},
        {"scale 0", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{A}",
             "positionX": 0, "positionY": 0, "scale": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_split\" violates check "
         "constraint \"canvas_split_scale_check\""},
        {"restore: a negative scale", R"({"name": "canvasSplit.restore", "args": {"id": "{S1}", "contextId": "{A}",
             "positionX": 0, "positionY": 0, "scale": -1, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_split\" violates check "
         "constraint \"canvas_split_scale_check\""},
        // The reader's.
        {"scale null", R"({"name": "canvasSplit.create", "args": {"id": "{SNEW}", "contextId": "{A}",
             "positionX": 0, "positionY": 0, "scale": null, "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
         "READ: invalid type: null, expected f64"},
        {"an array of six", R"({"name": "canvasSplit.create", "args": ["{SNEW}", "{A}", 0, 0, "{P1}", "{P2}"]})",
         "READ: invalid type: string \"{P1}\", expected f64"},
        {"an array of eight", R"({"name": "canvasSplit.restore", "args": ["{SNEW}", "{A}", 0, 0, 1, "{P1}", "{P2}",
             "x"]})",
         "READ: invalid length 8, expected fewer elements in array"},
    };
    expect_refusals(cases);
}

// A split cannot come back before its apps, because the member check accepts only live ones.
TEST_F(SplitsTest, RestoreAfterItsAppWasRemovedFailsUntilTheAppIsBack) {
    // Removing an app takes its splits with it.
    ASSERT_EQ(run_ids(R"({"name": "canvasApp.remove", "args": {"id": "{P3}"}})"), "OK");
    // {SP3} is marked deleted but keeps its members and geometry, so the restore below finds a row
    // to take over and does not insert a new one.
    ASSERT_EQ(split_row(splits_split_p3),
              splits_ids(R"([{"c":"{A}","d":true,"g":null,"l":"{P3}","r":"{P2}","s":1.0,"x":1.0,"y":1.0}])"));
    const char* restore = R"({"name": "canvasSplit.restore", "args": {"id": "{SP3}", "contextId": "{A}",
                             "positionX": 1, "positionY": 1, "leftAppId": "{P3}", "rightAppId": "{P2}"}})";
    // Taken after the removal, so it holds the state that the refused restore has to leave alone.
    const std::string before = splits_state();
    EXPECT_EQ(run_ids(restore), splits_ids("canvasApp {P3} is missing or belongs to another context"));
    EXPECT_EQ(splits_state(), before);
    ASSERT_EQ(run_ids(R"({"name": "canvasApp.restore", "args": {"id": "{P3}", "contextId": "{A}", "name": "P3",
                          "positionX": 50, "positionY": 60, "url": "https://p3.test"}})"),
              "OK");
    // The same envelope as before; only the app's return makes the difference.
    EXPECT_EQ(run_ids(restore), "OK");
    // The row equals the one after the removal except for "d", since the envelope sends the
    // geometry and members it already had.
    EXPECT_EQ(split_row(splits_split_p3),
              splits_ids(R"([{"c":"{A}","d":false,"g":null,"l":"{P3}","r":"{P2}","s":1.0,"x":1.0,"y":1.0}])"));
}

// Covers the one path where a restore writes more than its own row: the split is live and grouped,
// so its departure is handled before the row is overwritten.
TEST_F(SplitsTest, RestoreOfAGroupedLiveSplitReleasesItsPartnerThroughTheFallout) {
    // A pair of the split and a touching note; restoring the split must not
    // leave the note alone in the group.
    exec(
        splits_ids("UPDATE canvas_note SET group_id = NULL WHERE id = '{N2}';"
                   "UPDATE canvas_note SET position_x = 0.34, position_y = 0 WHERE id = '{N1}';"
                   "UPDATE canvas_split SET group_id = '{G}', position_x = 0, position_y = 0 WHERE id = '{S1}'"));
    // The envelope sends the split's present place and apps, so the change of group is the only
    // real effect to look for.
    ASSERT_EQ(run_ids(R"({"name": "canvasSplit.restore", "args": {"id": "{S1}", "contextId": "{A}",
                          "positionX": 0, "positionY": 0, "leftAppId": "{P1}", "rightAppId": "{P2}"}})"),
              "OK");
    // Four things in one row: the split is out of the group, the note has been released as well,
    // no live group G is left, and context A still shows {S1}, because a restore does not write
    // the runtime.
    EXPECT_EQ(rows(splits_ids("SELECT (SELECT group_id FROM canvas_split WHERE id = '{S1}') AS split, "
                              "(SELECT group_id FROM canvas_note WHERE id = '{N1}') AS note, "
                              "(SELECT count(*) FROM canvas_group WHERE id = '{G}' AND deleted = false) AS live, "
                              "(SELECT active_split_id FROM context_runtime WHERE id = '{A}') AS shown")),
              splits_ids(R"([{"live":0,"note":null,"shown":"{S1}","split":null}])"));
}

// Calls the handler directly with a recording executor, so the test sees the SQL itself and not
// just the resulting row; an update that also rewrote unchanged columns would leave the same row
// behind.
TEST_F(SplitsTest, UpdateRectMovesOnlyTheGivenColumns) {
    // Puts the split in a group, so the expected rows can show that moving or scaling it leaves
    // group_id alone.
    exec(splits_ids("UPDATE canvas_split SET group_id = '{G}' WHERE id = '{S1}'"));
    struct Case {
        const char* name;
        const char* args;
        std::vector<std::string> updates;  // the UPDATE statements sent
        const char* row;
    };
    // Parameters are numbered without gaps over the columns given: x and scale take $1 and $2, and
    // the id follows as $3; with all three columns the id is $4. With only the id there is no
    // UPDATE at all, and the row keeps its seeded values.
    const Case cases[] = {
        {"only the id",
         R"({"id": "{S1}"})",
         {},
         R"([{"c":"{A}","d":false,"g":"{G}","l":"{P1}","r":"{P2}","s":1.0,"x":0.0,"y":0.0}])"},
        {"x and scale",
         R"({"id": "{S1}", "positionX": 4.5, "scale": 2})",
         {"UPDATE canvas_split SET position_x = $1, scale = $2 WHERE id = $3::uuid AND deleted = false"},
         R"([{"c":"{A}","d":false,"g":"{G}","l":"{P1}","r":"{P2}","s":2.0,"x":4.5,"y":0.0}])"},
        {"all three",
         R"({"id": "70000000-0000-4000-8000-000000000001", "positionX": 1,
             "positionY": -2, "scale": 0.5})",
         {"UPDATE canvas_split SET position_x = $1, position_y = $2, scale = $3 WHERE id = $4::uuid AND deleted = false"},
         R"([{"c":"{A}","d":false,"g":"{G}","l":"{P1}","r":"{P2}","s":0.5,"x":1.0,"y":-2.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read from JSON and not filled in by hand, so a field left out of the text arrives as the
        // reader represents it.
        auto read = json::read<types::mutation::RectUpdateArgs>(*json::parse(splits_ids(c.args)));
        ASSERT_TRUE(read) << read.error().to_string();
        auto tx = conn().begin();
        ASSERT_TRUE(tx) << tx.error().to_string();
        // Passes statements on to the transaction and keeps them in sent, in place of a plain
        // executor.
        RecordingExecutor recording(*tx);
        auto done = splits::update_canvas_split_rect(recording, *read);
        ASSERT_TRUE(done) << done.error().to_string();
        std::vector<std::string> updates;
        for (const auto& sent : recording.sent) {
            // The visibility query is recorded too, so only statements that begin with UPDATE are
            // gathered for the comparison.
            if (sent.sql.starts_with("UPDATE")) updates.push_back(sent.sql);
        }
        EXPECT_EQ(updates, c.updates);
        // Catches extra reads that the filtered list would miss. For the case with only the id
        // this is 0 + 1: the visibility test still runs.
        EXPECT_EQ(recording.sent.size(), c.updates.size() + 1) << "the owner-scope test and the update alone";
        // Read through the same transaction, since the change is not committed and is undone
        // below.
        EXPECT_EQ(migrations::testing::sql_rows(
                      *tx, splits_ids("SELECT context_id AS c, position_x AS x, position_y AS y, scale AS s, "
                                      "left_app_id AS l, right_app_id AS r, group_id AS g, deleted AS d "
                                      "FROM canvas_split WHERE id = '{S1}'")),
                  splits_ids(c.row));
        // Gives the next case the seeded row again; otherwise the x of 4.5 and the scale of 2
        // would carry over into it.
        ASSERT_TRUE(tx->rollback());
    }
    // The removed split is sent without geometry to show that visibility is tested even when there
    // is nothing to update. In the case of scale 0, the x of 3 must not be stored either, as both
    // columns are in one statement.
    const SplitsCase refusals[] = {
        {"empty id", R"({"name": "canvasSplit.updateRect", "args": {"id": "", "positionX": 1}})",
         "id must be a non-empty string"},
        {"an id that is no uuid", R"({"name": "canvasSplit.updateRect", "args": {"id": "nope", "positionX": 1}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"a removed split, only the id", R"({"name": "canvasSplit.updateRect", "args": {"id": "{SDEL}"}})",
         "canvasSplit {SDEL} is missing or unavailable"},
        {"another owner's split", R"({"name": "canvasSplit.updateRect", "args": {"id": "{SU2}", "scale": 2}})",
         "canvasSplit {SU2} is missing or unavailable"},
        {"an unknown split", R"({"name": "canvasSplit.updateRect", "args": {"id": "{SNEW}", "positionY": 2}})",
         "canvasSplit {SNEW} is missing or unavailable"},
        {"scale 0", R"({"name": "canvasSplit.updateRect", "args": {"id": "{S1}", "positionX": 3, "scale": 0}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_split\" violates check "
         "constraint \"canvas_split_scale_check\""},
        {"scale null", R"({"name": "canvasSplit.updateRect", "args": {"id": "{S1}", "scale": null}})",
         "READ: invalid type: null, expected f64"},
    };
    expect_refusals(refusals);
}

// Covers the two reads directly. They differ in scope: split_members looks at any live split,
// while canvas_app_for_split_close also demands a context that the current owner can see.
TEST_F(SplitsTest, MemberReadsForTheSplitScreen) {
    // Makes {P2} the attached app, so that true and false both occur among the expected answers;
    // {P1} stays free.
    exec(splits_ids("UPDATE canvas_app SET is_attached = true WHERE id = '{P2}'"));
    using Members = std::optional<splits::SplitMembers>;
    // Expected for two cases: the id as stored and the same id in upper case. The parameter is
    // cast to uuid, so both find the row, and the members come back in lower case.
    const splits::SplitMembers s1{ctx_a, app_1, app_2};
    struct MembersCase {
        const char* name;
        std::string id;
        Members expected;
    };
    // The split of {U2} is found although its context is hidden from the current owner, which is
    // why callers have to check the context themselves. Removed and unknown splits both give
    // nullopt, not a failure.
    const MembersCase members[] = {
        {"a live split", split_1, s1},
        {"its id in upper case, the texts as the database writes them", upper_case(split_1), s1},
        {"no owner scope", splits_split_u2, splits::SplitMembers{ctx_u2, app_u2, splits_app_u2b}},
        {"a removed split", splits_split_del, std::nullopt},
        {"an unknown split", splits_split_new, std::nullopt},
    };
    for (const auto& c : members) {
        SCOPED_TRACE(c.name);
        auto read = splits::split_members(conn(), c.id);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, c.expected);
    }
    // A malformed id is a failure, not nullopt: the cast to uuid fails in the database, and the
    // handler puts its own context before the engine's text.
    auto bad = splits::split_members(conn(), "nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "failed to query split members: invalid input syntax for type uuid: \"nope\"");

    struct AppCase {
        const char* name;
        const char* context_id;
        const char* app_id;
        // Three answers: true for attached, false for free, and nullopt when the app was not found
        // in that context.
        std::optional<bool> expected;
    };
    // {PU2} is live and asked for in its own context, so only the owner test can turn it away;
    // likewise, the app of the deleted context fails on the context's state. Neither gives a
    // failure, so a caller sees the same nullopt as for an app of another context.
    const AppCase apps[] = {
        {"a free app", ctx_a, app_1, false},
        {"an attached app", ctx_a, app_2, true},
        {"an app of another context", ctx_a, app_b, std::nullopt},
        {"a removed app", ctx_a, app_del, std::nullopt},
        {"another owner's app in its own context", ctx_u2, app_u2, std::nullopt},
        {"an app of a deleted context", ctx_del, app_in_del, std::nullopt},
    };
    for (const auto& c : apps) {
        SCOPED_TRACE(c.name);
        auto read = splits::canvas_app_for_split_close(conn(), c.context_id, c.app_id);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, c.expected);
    }
    // The context id is valid here, so the failure comes from the app id alone and carries this
    // read's own context text.
    auto bad_app = splits::canvas_app_for_split_close(conn(), ctx_a, "nope");
    ASSERT_FALSE(bad_app);
    EXPECT_EQ(bad_app.error().to_string(),
              "failed to query canvas app for split close: invalid input syntax for type uuid: \"nope\"");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
