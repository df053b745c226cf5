/*
 * Runs the four split-screen operations against a real embedded database and compares the rows
 * they leave, or the error text they return, with fixed expectations. Envelopes, SQL and expected
 * texts use short names in braces, which screen_ids turns into ids before they are used. Tables of
 * successful transitions go through look_after, which rolls back, so their cases start from the
 * same rows; refusals go through expect_refusals, which compares the state before and after. Many
 * expectations rest on SetUp, where context A shows split S1. One test calls the C++ function
 * directly to inspect the statements it sends.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>

#include "plugins/db/mutations/splits.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// Rows of these tests, beside the shared seed (A: P1 | P2 is split S1).
inline constexpr const char* screen_app_3 = "50000000-0000-4000-8000-0000000005a3";      // A, group G
// The only attached app added here, so closing it hides it where closing the others removes them.
inline constexpr const char* screen_app_4 = "50000000-0000-4000-8000-0000000005a4";      // A, attached
// P5 is in the live S25, so replace refuses it as an incoming app, while create accepts it because
// it does not look at other splits.
inline constexpr const char* screen_app_5 = "50000000-0000-4000-8000-0000000005a5";      // A
inline constexpr const char* screen_app_6 = "50000000-0000-4000-8000-0000000005a6";      // A, in no split
inline constexpr const char* screen_app_b2 = "50000000-0000-4000-8000-0000000005b2";     // B
inline constexpr const char* screen_app_u2b = "50000000-0000-4000-8000-0000000005c2";    // U2
inline constexpr const char* screen_split_34 = "70000000-0000-4000-8000-000000000534";   // A: P3 | P4
// Shares P2 with S1, so closing P2 in S1 has a second split to take along.
inline constexpr const char* screen_split_25 = "70000000-0000-4000-8000-000000000525";   // A: P2 | P5
// Stays in the table as a removed row. It shows that operations treat it as missing although its
// id is still taken.
inline constexpr const char* screen_split_del = "70000000-0000-4000-8000-0000000005d6";  // A: P5 | P6, deleted
inline constexpr const char* screen_split_b = "70000000-0000-4000-8000-0000000005b1";    // B: PB | PB2
inline constexpr const char* screen_split_u2 = "70000000-0000-4000-8000-000000000522";   // U2
// Create uses this id for its new split, destroy uses it as a split that never existed, and one
// close case inserts it as a second split of P4.
inline constexpr const char* screen_split_new = "70000000-0000-4000-8000-0000000005ff";  // not in the table

// The closing brace is part of each name, so "{PB}" does not match inside "{PB2}". Braces of the
// JSON and the SQL literal '{}' match no name and pass through unchanged.
std::string screen_ids(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"{A}", ctx_a},
        {"{B}", ctx_b},
        {"{U2}", ctx_u2},
        {"{DEL}", ctx_del},
        {"{G}", group_g},
        {"{N1}", note_1},
        {"{N2}", note_2},
        {"{P1}", app_1},
        {"{P2}", app_2},
        {"{P3}", screen_app_3},
        {"{P4}", screen_app_4},
        {"{P5}", screen_app_5},
        {"{P6}", screen_app_6},
        {"{PB}", app_b},
        {"{PB2}", screen_app_b2},
        {"{PDEL}", app_del},
        {"{PU2}", app_u2},
        {"{PU2B}", screen_app_u2b},
        {"{S1}", split_1},
        {"{S34}", screen_split_34},
        {"{S25}", screen_split_25},
        {"{SDEL}", screen_split_del},
        {"{SB}", screen_split_b},
        {"{SU2}", screen_split_u2},
        {"{SNEW}", screen_split_new},
    };
    return replace_names(std::move(text), names);
}

// The runtime of A as "split" or "solo side", "none" without a row.
constexpr const char* screen_shown_a =
    "SELECT active_split_id AS s, active_solo_app_id AS a, active_solo_side AS d "
    "FROM context_runtime WHERE id = '{A}'";

// One refused envelope. Both envelope and expected may hold names in braces, and expected is the
// whole error text, not a part of it.
struct ScreenCase {
    const char* name;
    const char* envelope;
    const char* expected;
};

// Adds the rows for the split tests to the shared seed and offers two ways to run an envelope:
// run_ids, whose writes stay for the rest of the test, and look_after, whose writes are undone.
class SplitscreenTest : public CanvasFixture {
protected:
    // The base fixture must run first, because the rows below refer to its contexts, its group G
    // and its apps.
    void SetUp() override {
        CanvasFixture::SetUp();
        // Order matters within the batch. Apps come before the splits that name them, and SDEL is
        // marked deleted only after the server flags are set. The runtime rows come last, since
        // they point at splits. The activation times lie in 2001, so a later time proves that an
        // operation activated the app. P3 is in group G and in split S34 at once, which several
        // tests need.
        exec(screen_ids(R"(
            INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, is_attached,
                                    last_activated_at, updated_at) VALUES
              ('{P3}', '{A}', 'P3', 'https://p3.test', 2, 3, false, '2001-01-01Z', '2001-01-01Z'),
              ('{P4}', '{A}', 'P4', 'https://p4.test', 500, 500, true, '2001-01-01Z', '2001-01-01Z'),
              ('{P5}', '{A}', 'P5', 'https://p5.test', 900, 900, false, '2001-01-01Z', '2001-01-01Z'),
              ('{P6}', '{A}', 'P6', 'https://p6.test', 1300, 1300, false, '2001-01-01Z', '2001-01-01Z'),
              ('{PB2}', '{B}', 'PB2', 'https://pb2.test', 0, 0, false, '2001-01-01Z', '2001-01-01Z'),
              ('{PU2B}', '{U2}', 'PU2B', 'https://pu2b.test', 0, 0, false, '2001-01-01Z', '2001-01-01Z');
            UPDATE canvas_app SET group_id = '{G}' WHERE id = '{P3}';
            INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES
              ('{S34}', '{A}', 1, 1, '{P3}', '{P4}'),
              ('{S25}', '{A}', 2, 2, '{P2}', '{P5}'),
              ('{SDEL}', '{A}', 3, 3, '{P5}', '{P6}'),
              ('{SB}', '{B}', 4, 4, '{PB}', '{PB2}'),
              ('{SU2}', '{U2}', 5, 5, '{PU2}', '{PU2B}');
            -- As if the server knew every row: removals are soft and visible.
            UPDATE canvas_app SET "new" = false, modified_columns = '{}', sent_to_server = true;
            UPDATE canvas_split SET "new" = false, modified_columns = '{}', sent_to_server = true;
            UPDATE canvas_group SET "new" = false, modified_columns = '{}', sent_to_server = true;
            UPDATE canvas_split SET deleted = true WHERE id = '{SDEL}';
            INSERT INTO context_runtime (id, active_split_id) VALUES ('{A}', '{S1}'), ('{B}', '{SB}');)"));
    }

    // The writes stay in the database, so a test can query them afterwards with rows.
    std::string run_ids(const std::string& envelope) { return run(screen_ids(envelope)); }

    // Every row an operation may touch, whole.
    std::string screen_state() {
        // Whole rows are compared, including the columns that track changes for the server, so a
        // refusal that only marks a row as modified is caught too. Notes give just their group,
        // the one thing about them a fallout could alter here. Sorting by id makes two equal
        // states equal as text.
        return rows("SELECT to_jsonb(canvas_split) AS r FROM canvas_split ORDER BY id") +
               rows("SELECT to_jsonb(canvas_app) AS r FROM canvas_app ORDER BY id") +
               rows("SELECT to_jsonb(canvas_group) AS r FROM canvas_group ORDER BY id") +
               rows("SELECT to_jsonb(context_runtime) AS r FROM context_runtime ORDER BY id") +
               rows("SELECT id, group_id AS g FROM canvas_note ORDER BY id");
    }

    // In one transaction that is rolled back: `setup`, the envelope, then
    // the rows of `look`; or the mutation's failure.
    std::string look_after(const std::string& setup, const std::string& envelope, const std::string& look) {
        // The envelope is parsed and read before the transaction begins, so a malformed one
        // returns early with nothing to roll back. The prefixes PARSE, READ, BEGIN and SETUP tell
        // a broken test apart from a failure of the mutation, which comes back without a prefix.
        auto parsed = json::parse(screen_ids(envelope));
        if (!parsed) return "PARSE: " + parsed.error().to_string();
        auto read = json::read<types::mutation::ExecuteMutationInput>(*parsed);
        if (!read) return "READ: " + read.error().to_string();
        auto tx = conn().begin();
        if (!tx) return "BEGIN: " + tx.error().to_string();
        std::string out;
        // An empty setup skips the batch and counts as success; the rows of SetUp are then used as
        // they are.
        auto prepared = setup.empty() ? Result<void>() : tx->execute_batch(screen_ids(setup));
        if (!prepared) {
            out = "SETUP: " + prepared.error().to_string();
        } else {
            // The query of look runs in the same transaction, so it sees the writes before they
            // are undone. It runs only after success: once a statement has failed, PostgreSQL
            // refuses further queries in that transaction.
            auto done = execute_mutation(*tx, types::mutation::DbMutationInput(std::move(*read)));
            out = done ? migrations::testing::sql_rows(*tx, screen_ids(look)) : done.error().to_string();
        }
        // Reached on success and on failure alike. EXPECT is used because the ASSERT macros of
        // GoogleTest need a function that returns void.
        auto rolled_back = tx->rollback();
        EXPECT_TRUE(rolled_back) << rolled_back.error().to_string();
        return out;
    }

    // Each case fails with its text and changes no row.
    void expect_refusals(std::span<const ScreenCase> cases) {
        // The state is read anew for each case, so a case that does leave a write behind fails by
        // itself and does not make the following comparisons fail as well.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = screen_state();
            EXPECT_EQ(run_ids(c.envelope), screen_ids(c.expected));
            EXPECT_EQ(screen_state(), before);
        }
    }
};

// From each of the three view states, what each operation leaves shown.
TEST_F(SplitscreenTest, EachOperationMovesTheViewAsItsTransitionSays) {
    // Here the runtime row exists with nothing shown. The missing row is a different state and has
    // its own cases in the table.
    const char* nothing = "UPDATE context_runtime SET active_split_id = NULL WHERE id = '{A}'";
    // No setup is needed, because SetUp already shows S1 in A.
    const char* split = "";
    // P6 and "fullscreen" are values that none of the operations below writes, so if they appear
    // in a result, the old view was left standing.
    const char* solo =
        "UPDATE context_runtime SET active_split_id = NULL, active_solo_app_id = '{P6}', active_solo_side = "
        "'fullscreen' WHERE id = '{A}'";
    // P5 and P1 are both members of live splits, S25 and S1, and create still takes them. It
    // checks no other split, unlike replace.
    const char* create = R"({"name": "splitscreen.createAndActivateSplit", "args": {"contextId": "{A}",
        "splitId": "{SNEW}", "sourceAppId": "{P5}", "leftAppId": "{P5}", "rightAppId": "{P1}",
        "placement": {"x": 0, "y": 0, "scale": 1}}})";
    // Fully valid except for the view: P6 is in no live split and the expected members match S1.
    // The result therefore depends on the setup alone.
    const char* replace = R"({"name": "splitscreen.replaceActiveMember", "args": {"contextId": "{A}",
        "splitId": "{S1}", "expectedLeftAppId": "{P1}", "expectedRightAppId": "{P2}", "outgoingAppId": "{P2}",
        "incomingAppId": "{P6}"}})";
    // P1 is the left member of S1, so each starting view should end with P1 alone on the "left".
    const char* close = R"({"name": "splitscreen.closeMember", "args": {"contextId": "{A}", "splitId": "{S1}",
        "closingAppId": "{P2}", "remainingAppId": "{P1}"}})";
    // Destroy writes the view only if it shows S1, so it is the one operation whose result differs
    // between a shown split and a solo app.
    const char* destroy = R"({"name": "splitscreen.destroyRelation", "args": {"contextId": "{A}",
        "splitId": "{S1}"}})";
    struct Case {
        const char* name;
        const char* setup;
        const char* envelope;
        const char* expected;
    };
    // The keys of an expected row are in alphabetical order (a, d, s), not in the order of the
    // SELECT. Create and close end the same from every view, because they overwrite all three
    // columns. Replace demands that S1 is shown. Destroy leaves P6 in "fullscreen" and gives "[]"
    // where there was no row, since it does not create one.
    const Case cases[] = {
        {"create from nothing", nothing, create, R"([{"a":null,"d":null,"s":"{SNEW}"}])"},
        {"create from a split", split, create, R"([{"a":null,"d":null,"s":"{SNEW}"}])"},
        {"create from a solo app", solo, create, R"([{"a":null,"d":null,"s":"{SNEW}"}])"},
        {"create without a runtime row", "DELETE FROM context_runtime WHERE id = '{A}'", create,
         R"([{"a":null,"d":null,"s":"{SNEW}"}])"},
        {"replace from nothing", nothing, replace, "canvasSplit {S1} is not active"},
        {"replace from the split", split, replace, R"([{"a":null,"d":null,"s":"{S1}"}])"},
        {"replace from a solo app", solo, replace, "canvasSplit {S1} is not active"},
        {"replace without a runtime row", "DELETE FROM context_runtime WHERE id = '{A}'", replace,
         "canvasSplit {S1} is not active"},
        {"close from nothing", nothing, close, R"([{"a":"{P1}","d":"left","s":null}])"},
        {"close from the split", split, close, R"([{"a":"{P1}","d":"left","s":null}])"},
        {"close from a solo app", solo, close, R"([{"a":"{P1}","d":"left","s":null}])"},
        {"destroy from nothing", nothing, destroy, R"([{"a":null,"d":null,"s":null}])"},
        {"destroy from the split", split, destroy, R"([{"a":null,"d":null,"s":null}])"},
        {"destroy from a solo app", solo, destroy, R"([{"a":"{P6}","d":"fullscreen","s":null}])"},
        {"destroy of another split leaves the split shown", split,
         R"({"name": "splitscreen.destroyRelation", "args": {"contextId": "{A}", "splitId": "{S34}"}})",
         R"([{"a":null,"d":null,"s":"{S1}"}])"},
        {"destroy without a runtime row writes none", "DELETE FROM context_runtime WHERE id = '{A}'", destroy, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is rolled back, so "DELETE FROM context_runtime" in one setup does not reach
        // the next case.
        EXPECT_EQ(look_after(c.setup, c.envelope, screen_shown_a), screen_ids(c.expected));
    }
}

// A row of G: note 1, note 2, then P3, each touching the next (a note is
// 245 wide, apps and splits 487.67, on a canvas 1440 wide).
constexpr const char* screen_group_row =
    "UPDATE canvas_note SET position_x = 0, position_y = 0 WHERE id = '{N1}';"
    "UPDATE canvas_note SET position_x = 245.0 / 1440, position_y = 0 WHERE id = '{N2}';"
    "UPDATE canvas_app SET position_x = 490.0 / 1440, position_y = 0 WHERE id = '{P3}'";

TEST_F(SplitscreenTest, CreatePlacesTheSplitInTheSourceGroupWhichBothAppsLeave) {
    // The split takes P3's place in G and anchors the group's new plan.
    exec(screen_ids(screen_group_row));
    // Here the arguments are a plain array in the order context, split, source, left, right,
    // placement. The x is 490 / 1440, the place where P3 began: note 2 starts at 245 and is 245
    // wide, so it ends at 490 and touches the new split.
    ASSERT_EQ(run_ids(R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}", "{P3}", "{P3}",
                         "{P5}", {"x": 0.3402777777777778, "y": 0, "scale": 0.75}]})"),
              "OK");
    // The group comes from P3, the source. P5 has no group to give.
    EXPECT_EQ(rows(screen_ids("SELECT context_id AS c, position_x AS x, position_y AS y, scale AS s, left_app_id AS l, "
                              "right_app_id AS r, group_id AS g, deleted AS d FROM canvas_split WHERE id = '{SNEW}'")),
              screen_ids(R"([{"c":"{A}","d":false,"g":"{G}","l":"{P3}","r":"{P5}","s":0.75,"x":0.3402777777777778,)"
                         R"("y":0.0}])"));
    // P1 takes no part and serves as the control: its activation time stays at the seeded value
    // while both members get a new one. P3 has lost G, as the split now stands there in its place.
    EXPECT_EQ(rows(screen_ids("SELECT id, group_id AS g, last_activated_at > '2001-01-01Z' AS stamped "
                              "FROM canvas_app WHERE id IN ('{P3}', '{P5}', '{P1}') ORDER BY id")),
              screen_ids(R"([{"g":null,"id":"{P1}","stamped":false},{"g":null,"id":"{P3}","stamped":true},)"
                         R"({"g":null,"id":"{P5}","stamped":true}])"));
    // fmt runs first and turns the doubled braces around G into single ones; screen_ids then
    // replaces the name. The notes still touch each other and the split, so both stay in G.
    EXPECT_EQ(rows(screen_ids("SELECT id, group_id AS g FROM canvas_note WHERE group_id IS NOT NULL ORDER BY id")),
              screen_ids(fmt::format(R"([{{"g":"{{G}}","id":"{}"}},{{"g":"{{G}}","id":"{}"}}])", note_1, note_2)));
    // The group lives on with two notes and the split as its members.
    EXPECT_EQ(rows(screen_ids("SELECT deleted AS d FROM canvas_group WHERE id = '{G}'")), R"([{"d":false}])");
    EXPECT_EQ(rows(screen_ids(screen_shown_a)), screen_ids(R"([{"a":null,"d":null,"s":"{SNEW}"}])"));
}

// Calls the function itself, without an envelope, because the point is which statements are sent
// and not only what they leave behind.
TEST_F(SplitscreenTest, CreateWithoutAGroupWritesNoGroupRow) {
    auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        // Passes statements on to the transaction and keeps each one in sent, so the test can
        // search their text after the call.
        RecordingExecutor recording(tx);
        // The fields are filled by position: source P6, left P5, right P6. Neither app is in a
        // group, so the source gives a null group and the fallout has nothing to do.
        BC_TRY(splits::create_and_activate_split(
            recording, types::mutation::SplitscreenCreateAndActivateArgs{
                           ctx_a, screen_split_new, screen_app_6, screen_app_5, screen_app_6, {7, 8, 1}}));
        std::size_t group_writes = 0;
        for (const auto& s : recording.sent) {
            // The search goes by exact text. "SET group_id" catches a change of membership on apps
            // and notes, while the INSERT of the split, which merely lists group_id among its
            // columns, does not match.
            const bool writes = s.sql.find("UPDATE canvas_group") != std::string::npos ||
                                s.sql.find("INSERT INTO canvas_group") != std::string::npos ||
                                s.sql.find("DELETE FROM canvas_group") != std::string::npos ||
                                s.sql.find("SET group_id") != std::string::npos;
            group_writes += writes ? 1 : 0;
        }
        EXPECT_EQ(group_writes, 0u);
        return {};
    });
    ASSERT_TRUE(done) << done.error().to_string();
    // Read after the transaction has ended, so this also shows that the split was kept and that
    // its group is null.
    EXPECT_EQ(rows(screen_ids("SELECT group_id AS g, left_app_id AS l FROM canvas_split WHERE id = '{SNEW}'")),
              screen_ids(R"([{"g":null,"l":"{P5}"}])"));
}

// Most envelopes carry more than one fault, and the text shows which check comes first.
TEST_F(SplitscreenTest, CreateRefusesInItsOrder) {
    // The source stands third in the array but is checked last of the ids, after left and right.
    // The context "nope" in the neither-member case would fail as a uuid if a query ran, so that
    // text proves the comparison needs no database. The later cases get past the member checks and
    // fail in the INSERT: the primary key covers S34 and also the removed SDEL, whose row still
    // exists. The last two never reach the operation, because the reader rejects them.
    const ScreenCase cases[] = {
        {"every id empty", R"({"name": "splitscreen.createAndActivateSplit", "args": ["", "", "", "", "",
            {"x": 0, "y": 0, "scale": 1}]})",
         "contextId must be a non-empty string"},
        {"empty split id", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "", "", "", "",
            {"x": 0, "y": 0, "scale": 1}]})",
         "splitId must be a non-empty string"},
        {"left app tested before the source", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}",
            "{SNEW}", "", "", "", {"x": 0, "y": 0, "scale": 1}]})",
         "leftAppId must be a non-empty string"},
        {"right app tested before the source", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}",
            "{SNEW}", "", "{P5}", "", {"x": 0, "y": 0, "scale": 1}]})",
         "rightAppId must be a non-empty string"},
        {"empty source", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}", "", "{P5}",
            "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "sourceAppId must be a non-empty string"},
        {"source is neither member, before any query", R"({"name": "splitscreen.createAndActivateSplit",
            "args": ["nope", "{SNEW}", "{P1}", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "invalid split source or members"},
        {"one app on both sides", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}",
            "{P5}", "{P5}", "{P5}", {"x": 0, "y": 0, "scale": 1}]})",
         "invalid split source or members"},
        {"source in upper case", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}",
            "50000000-0000-4000-8000-0000000005A5", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "invalid split source or members"},
        {"another owner's context", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{U2}", "{SNEW}",
            "{PU2}", "{PU2}", "{PU2B}", {"x": 0, "y": 0, "scale": 1}]})",
         "context {U2} is missing or unavailable"},
        {"a deleted context", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{DEL}", "{SNEW}",
            "{P5}", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "context {DEL} is missing or unavailable"},
        {"a context id that is no uuid", R"({"name": "splitscreen.createAndActivateSplit", "args": ["nope",
            "{SNEW}", "{P5}", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"left app of another context before a removed right one",
         R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}", "{PB}", "{PB}", "{PDEL}",
            {"x": 0, "y": 0, "scale": 1}]})",
         "canvasApp {PB} is missing or belongs to another context"},
        {"a removed right app", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}",
            "{P5}", "{P5}", "{PDEL}", {"x": 0, "y": 0, "scale": 1}]})",
         "canvasApp {PDEL} is missing or belongs to another context"},
        {"the id of a live split", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{S34}",
            "{P5}", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_split_pkey\""},
        {"the id of a removed split", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SDEL}",
            "{P5}", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_split_pkey\""},
        {"scale 0", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}", "{P5}", "{P5}",
            "{P6}", {"x": 0, "y": 0, "scale": 0}]})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_split\" violates check "
         "constraint \"canvas_split_scale_check\""},
        {"a split id that is no uuid", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "nope",
            "{P5}", "{P5}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        // The reader's.
        {"placement without scale", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}",
            "{P5}", "{P5}", "{P6}", {"x": 0, "y": 0}]})",
         "READ: missing field `scale`"},
        {"a null id", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", null, "{P5}", "{P5}",
            "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "READ: invalid type: null, expected a string"},
    };
    expect_refusals(cases);
}

// No check forbids a second split with the same pair, and the older one is neither reused nor
// removed.
TEST_F(SplitscreenTest, CreateOfAPairThatIsAlreadyASplitSucceeds) {
    // The source is the right member this time; either side will do.
    ASSERT_EQ(run_ids(R"({"name": "splitscreen.createAndActivateSplit", "args": {"contextId": "{A}",
                         "splitId": "{SNEW}", "sourceAppId": "{P2}", "leftAppId": "{P1}", "rightAppId": "{P2}",
                         "placement": {"x": 0, "y": 0, "scale": 1}}})"),
              "OK");
    // Both S1 and the new split are live afterwards and hold P1 | P2.
    EXPECT_EQ(rows(screen_ids("SELECT id FROM canvas_split WHERE left_app_id = '{P1}' AND right_app_id = '{P2}' "
                              "AND deleted = false ORDER BY id")),
              screen_ids(R"([{"id":"{S1}"},{"id":"{SNEW}"}])"));
}

TEST_F(SplitscreenTest, ReplaceSwapsOnlyTheNamedSide) {
    // The incoming app P3 leaves G; the outgoing app and the view stay.
    const std::string before_p1 = rows(
        screen_ids("SELECT position_x AS x, visible_on_canvas AS v, group_id AS g FROM canvas_app WHERE id = '{P1}'"));
    // P3 is a member of S34, and while that split is live, replace would refuse P3 as belonging to
    // another split.
    exec(screen_ids("UPDATE canvas_split SET deleted = true WHERE id = '{S34}'"));
    // The outgoing app is P1, the expected left member, so left_app_id is the column that gets P3.
    ASSERT_EQ(run_ids(R"({"name": "splitscreen.replaceActiveMember", "args": {"contextId": "{A}", "splitId": "{S1}",
                         "expectedLeftAppId": "{P1}", "expectedRightAppId": "{P2}", "outgoingAppId": "{P1}",
                         "incomingAppId": "{P3}"}})"),
              "OK");
    EXPECT_EQ(rows(screen_ids("SELECT left_app_id AS l, right_app_id AS r FROM canvas_split WHERE id = '{S1}'")),
              screen_ids(R"([{"l":"{P3}","r":"{P2}"}])"));
    // The replaced app is not hidden, moved or regrouped. It merely stops being a member.
    EXPECT_EQ(rows(screen_ids(
                  "SELECT position_x AS x, visible_on_canvas AS v, group_id AS g FROM canvas_app WHERE id = '{P1}'")),
              before_p1);
    // P3 was in G and is now in no group. Unlike create, replace puts no split into the group for
    // it.
    EXPECT_EQ(rows(screen_ids("SELECT group_id AS g, last_activated_at > '2001-01-01Z' AS stamped FROM canvas_app "
                              "WHERE id = '{P3}'")),
              R"([{"g":null,"stamped":true}])");
    // Replace writes no runtime row; S1 was shown before and still is.
    EXPECT_EQ(rows(screen_ids(screen_shown_a)), screen_ids(R"([{"a":null,"d":null,"s":"{S1}"}])"));
}

// As with create, several envelopes have a second fault that a later check would have reported.
TEST_F(SplitscreenTest, ReplaceRefusesInItsOrder) {
    // The array order is context, split, expected left, expected right, outgoing, incoming. Two
    // cases use the context "nope" to show that the comparisons among the arguments come before
    // any query. SB and the swapped pair both give "members changed", since context and sides are
    // tested in one condition. S34 passes that test and fails only because A shows S1. The cases
    // for the incoming app come last, and P5 is refused because of S25.
    const ScreenCase cases[] = {
        {"empty context", R"({"name": "splitscreen.replaceActiveMember", "args": ["", "", "", "", "", ""]})",
         "contextId must be a non-empty string"},
        {"empty incoming last", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S1}", "{P1}",
            "{P2}", "{P2}", ""]})",
         "incomingAppId must be a non-empty string"},
        {"expected members equal", R"({"name": "splitscreen.replaceActiveMember", "args": ["nope", "{S1}",
            "{P1}", "{P1}", "{P1}", "{P6}"]})",
         "split replacement members must be distinct"},
        {"incoming is an expected member", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S1}",
            "{P1}", "{P2}", "{P2}", "{P1}"]})",
         "split replacement members must be distinct"},
        {"outgoing is not expected", R"({"name": "splitscreen.replaceActiveMember", "args": ["nope", "{S1}",
            "{P1}", "{P2}", "{P5}", "{P6}"]})",
         "outgoing app is not a member of the expected split"},
        {"another owner's context", R"({"name": "splitscreen.replaceActiveMember", "args": ["{U2}", "{SU2}",
            "{PU2}", "{PU2B}", "{PU2}", "{P6}"]})",
         "context {U2} is missing or unavailable"},
        {"a removed split", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{SDEL}", "{P5}",
            "{P6}", "{P5}", "{P1}"]})",
         "canvasSplit {SDEL} is missing"},
        {"a split id that is no uuid", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "nope",
            "{P1}", "{P2}", "{P2}", "{P6}"]})",
         "failed to query split members: invalid input syntax for type uuid: \"nope\""},
        {"a split of another context", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{SB}",
            "{PB}", "{PB2}", "{PB}", "{P6}"]})",
         "canvasSplit {SB} members changed"},
        {"stale expected members", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S1}", "{P1}",
            "{P5}", "{P5}", "{P6}"]})",
         "canvasSplit {S1} members changed"},
        {"members named the other way round", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}",
            "{S1}", "{P2}", "{P1}", "{P1}", "{P6}"]})",
         "canvasSplit {S1} members changed"},
        {"a split that is not shown", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S34}",
            "{P3}", "{P4}", "{P4}", "{P6}"]})",
         "canvasSplit {S34} is not active"},
        {"an incoming app of another context", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}",
            "{S1}", "{P1}", "{P2}", "{P2}", "{PB}"]})",
         "canvasApp {PB} is missing or belongs to another context"},
        {"a removed incoming app", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S1}", "{P1}",
            "{P2}", "{P2}", "{PDEL}"]})",
         "canvasApp {PDEL} is missing or belongs to another context"},
        {"an incoming app in another live split", R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}",
            "{S1}", "{P1}", "{P2}", "{P2}", "{P5}"]})",
         "canvasApp {P5} already belongs to another split"},
    };
    expect_refusals(cases);
}

// What makes this pass is the condition "deleted = false" in the query for other splits: the row
// of SDEL still names P6 as its right app.
TEST_F(SplitscreenTest, ReplaceMayTakeAnAppOfARemovedSplit) {
    // P6 is only in the removed SDEL.
    EXPECT_EQ(run_ids(R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S1}", "{P1}", "{P2}",
                         "{P2}", "{P6}"]})"),
              "OK");
    // The outgoing app was the expected right member, so this is the right_app_id counterpart of
    // the left-side test above.
    EXPECT_EQ(rows(screen_ids("SELECT left_app_id AS l, right_app_id AS r FROM canvas_split WHERE id = '{S1}'")),
              screen_ids(R"([{"l":"{P1}","r":"{P6}"}])"));
}

// The two branches of close_split_member side by side: P4 is attached and gets hidden, while P1
// and P2 are free and get removed.
TEST_F(SplitscreenTest, CloseHidesAnAttachedAppAndRemovesAFreeOneWithItsSplits) {
    struct Case {
        const char* name;
        const char* setup;
        const char* envelope;
        // A single query per case, so facts from several tables are packed into one row with
        // subqueries.
        const char* look;
        const char* expected;
    };
    // In the first case the setup gives P4 a second split, and that split stays live although its
    // member is now hidden. In the other two, gone_splits lists SDEL because SetUp had already
    // removed it. P1 is only in S1 among the live splits, so S1 is all that is added; P2 is in S1
    // and S25, so both are. The side follows the remaining app's place in the closed split: P3 in
    // S34 and P1 in S1 are left, P2 in S1 is right.
    const Case cases[] = {
        {"an attached closing app stays, hidden, with its other split; the left member is shown on the left",
         "INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) "
         "VALUES ('{SNEW}', '{A}', 0, 0, '{P4}', '{P6}')",
         R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S34}", "{P4}", "{P3}"]})",
         "SELECT (SELECT deleted FROM canvas_split WHERE id = '{S34}') AS split_gone, "
         "(SELECT deleted FROM canvas_split WHERE id = '{SNEW}') AS other_gone, "
         "(SELECT jsonb_build_object('d', deleted, 'v', visible_on_canvas) FROM canvas_app WHERE id = '{P4}') AS "
         "closing, (SELECT visible_on_canvas FROM canvas_app WHERE id = '{P3}') AS remaining, "
         "(SELECT to_jsonb(r) FROM ("
         "SELECT active_split_id AS s, active_solo_app_id AS a, active_solo_side AS d "
         "FROM context_runtime WHERE id = '{A}') r) AS shown",
         R"([{"closing":{"d":false,"v":false},"other_gone":false,"remaining":true,)"
         R"("shown":{"a":"{P3}","d":"left","s":null},"split_gone":true}])"},
        {"a free closing app goes with every split holding it; the right member on the right", "",
         R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S1}", "{P1}", "{P2}"]})",
         "SELECT (SELECT array_agg(id ORDER BY id) FROM canvas_split WHERE deleted) AS gone_splits, "
         "(SELECT deleted FROM canvas_app WHERE id = '{P1}') AS closing_gone, "
         "(SELECT to_jsonb(r) FROM (SELECT active_split_id AS s, active_solo_app_id AS a, active_solo_side AS d "
         "FROM context_runtime WHERE id = '{A}') r) AS shown",
         R"([{"closing_gone":true,"gone_splits":["{S1}","{SDEL}"],"shown":{"a":"{P2}","d":"right","s":null}}])"},
        {"closing the left member of a split that another split shares removes both splits", "",
         R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S1}", "{P2}", "{P1}"]})",
         "SELECT (SELECT array_agg(id ORDER BY id) FROM canvas_split WHERE deleted) AS gone_splits, "
         "(SELECT to_jsonb(r) FROM (SELECT active_split_id AS s, active_solo_app_id AS a, active_solo_side AS d "
         "FROM context_runtime WHERE id = '{A}') r) AS shown",
         R"([{"gone_splits":["{S1}","{S25}","{SDEL}"],"shown":{"a":"{P1}","d":"left","s":null}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(look_after(c.setup, c.envelope, c.look), screen_ids(c.expected));
    }
}

TEST_F(SplitscreenTest, CloseOfAGroupedSplitReplansItsGroup) {
    // S34 sits between the notes and P3 in G; without it P3 touches nothing.
    exec(screen_ids(screen_group_row));
    // P3 is moved on to make room for S34. The notes cover 0 to 490, S34 covers 490 to 977.67 (490
    // + 487.67), and P3 starts at 977.67. S34 is thus the only link between P3 and the notes.
    exec(
        screen_ids("UPDATE canvas_app SET position_x = 977.6666666666666 / 1440 WHERE id = '{P3}';"
                   "UPDATE canvas_split SET group_id = '{G}', position_x = 490.0 / 1440, position_y = 0 "
                   "WHERE id = '{S34}'"));
    // P4 is attached, so this takes the branch that calls the fallout itself before it deletes the
    // split.
    ASSERT_EQ(run_ids(R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S34}", "{P4}", "{P3}"]})"), "OK");
    // With S34 gone there is a gap from 490 to 977.67, and P3 drops out of G. The notes still meet
    // at 245 and keep the group. The removed split row no longer names a group either.
    EXPECT_EQ(rows(screen_ids("SELECT (SELECT jsonb_build_object('g', group_id, 'd', deleted) FROM canvas_split "
                              "WHERE id = '{S34}') AS split, "
                              "(SELECT group_id FROM canvas_app WHERE id = '{P3}') AS p3, "
                              "(SELECT array_agg(DISTINCT group_id) FROM canvas_note WHERE id IN ('{N1}', '{N2}')) "
                              "AS notes")),
              screen_ids(R"([{"notes":["{G}"],"p3":null,"split":{"d":true,"g":null}}])"));
}

// Close has no comparison that comes before its queries: apart from empty ids, each refusal here
// is given after the context has been looked up.
TEST_F(SplitscreenTest, CloseRefusesInItsOrder) {
    // The array order is context, split, closing, remaining. This is why "nope" as context fails
    // with a database text, where replace can refuse such an envelope for its members first. One
    // shared text covers an app named twice and an app outside the split; P5 is in S25 but not in
    // S1. SB exists and is live, so it fails by its context and not as missing.
    const ScreenCase cases[] = {
        {"empty context", R"({"name": "splitscreen.closeMember", "args": ["", "", "", ""]})",
         "contextId must be a non-empty string"},
        {"empty remaining app", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S1}", "{P1}", ""]})",
         "remainingAppId must be a non-empty string"},
        {"another owner's context", R"({"name": "splitscreen.closeMember", "args": ["{U2}", "{SU2}", "{PU2}",
            "{PU2B}"]})",
         "context {U2} is missing or unavailable"},
        {"a context id that is no uuid", R"({"name": "splitscreen.closeMember", "args": ["nope", "{S1}", "{P1}",
            "{P2}"]})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"a removed split", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{SDEL}", "{P5}", "{P6}"]})",
         "canvasSplit {SDEL} is missing"},
        {"a split of another context", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{SB}", "{PB}",
            "{PB2}"]})",
         "canvasSplit {SB} belongs to another context"},
        {"closing equals remaining", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S1}", "{P1}",
            "{P1}"]})",
         "canvasSplit {S1} does not contain requested members"},
        {"a closing app outside the split", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S1}", "{P5}",
            "{P2}"]})",
         "canvasSplit {S1} does not contain requested members"},
    };
    expect_refusals(cases);
}

TEST_F(SplitscreenTest, CloseRefusesARemovedMemberClosingFirst) {
    // The schema keeps no live split of a removed app, so make one by hand.
    exec(
        screen_ids("ALTER TABLE canvas_app DISABLE TRIGGER USER; "
                   "UPDATE canvas_app SET deleted = true WHERE id IN ('{P3}', '{P4}'); "
                   "ALTER TABLE canvas_app ENABLE TRIGGER USER"));
    // S34 is still live and still names both apps, so the membership check passes and the lookup
    // of the apps is reached. Both members are removed, and each case reports the app it asked to
    // close: P4 in the first, P3 in the second. The remaining app is looked up only after the
    // closing one was found.
    const ScreenCase cases[] = {
        {"the closing app first", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S34}", "{P4}",
            "{P3}"]})",
         "canvasApp {P4} is missing or invalid"},
        {"then the remaining app", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S34}", "{P3}",
            "{P4}"]})",
         "canvasApp {P3} is missing or invalid"},
    };
    expect_refusals(cases);
}

// Covers the split on view, one that is not on view, and two ids for which there is no live split.
TEST_F(SplitscreenTest, DestroyKeepsBothAppsAndToleratesAGoneSplit) {
    struct Case {
        const char* name;
        const char* envelope;
        const char* expected;
    };
    // One row with three facts: removed splits, removed apps and the split A shows. Removed rows
    // are listed by id, so the expected arrays have a fixed order.
    const char* look =
        "SELECT (SELECT array_agg(id ORDER BY id) FROM canvas_split WHERE deleted) AS gone, "
        "(SELECT array_agg(id ORDER BY id) FROM canvas_app WHERE deleted) AS gone_apps, "
        "(SELECT active_split_id FROM context_runtime WHERE id = '{A}') AS shown";
    // The seed already holds one removed app. It must stay the only one in every case, which
    // proves that destroying a split removes neither member.
    const std::string gone_apps = fmt::format(R"("gone_apps":["{}"])", app_del);
    // Left without the closing brackets on purpose of reuse: the two strings below that contain it
    // add "}]" themselves.
    const std::string shown_s1 = gone_apps + R"(,"shown":"{S1}")";
    const std::string destroyed_s1 = R"([{"gone":["{S1}","{SDEL}"],)" + gone_apps + R"(,"shown":null}])";
    const std::string destroyed_s34 = R"([{"gone":["{S34}","{SDEL}"],)" + shown_s1 + "}]";
    // Equal to the state before the call, SDEL being the one split that SetUp removed.
    const std::string untouched = R"([{"gone":["{SDEL}"],)" + shown_s1 + "}]";
    // The cases keep pointers into the strings above, so those strings must outlive the table and
    // stay unchanged. For S34 the view remains on S1, as only the split on view is cleared from
    // the runtime. SDEL and SNEW both count as gone, and the call succeeds without a write.
    const Case cases[] = {
        {"the shown split", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", "{S1}"]})",
         destroyed_s1.c_str()},
        {"another split", R"({"name": "splitscreen.destroyRelation", "args": {"contextId": "{A}",
            "splitId": "{S34}"}})",
         destroyed_s34.c_str()},
        {"a removed split", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", "{SDEL}"]})", untouched.c_str()},
        {"a split that never was", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", "{SNEW}"]})",
         untouched.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setup is empty, so each case starts with S1 shown.
        EXPECT_EQ(look_after("", c.envelope, look), screen_ids(c.expected));
    }
}

// Destroy forgives a split that is gone, but not one that exists in another context or an id the
// database cannot read.
TEST_F(SplitscreenTest, DestroyRefusesInItsOrder) {
    // "nope" passes the check for empty text and fails only in the query for the members, after
    // the context was accepted. The undeclared key "force" is rejected by the reader, so the
    // otherwise valid envelope destroys nothing.
    const ScreenCase cases[] = {
        {"empty context", R"({"name": "splitscreen.destroyRelation", "args": ["", ""]})",
         "contextId must be a non-empty string"},
        {"empty split", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", ""]})",
         "splitId must be a non-empty string"},
        {"another owner's context", R"({"name": "splitscreen.destroyRelation", "args": ["{U2}", "{SU2}"]})",
         "context {U2} is missing or unavailable"},
        {"a split of another context", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", "{SB}"]})",
         "canvasSplit {SB} belongs to another context"},
        {"a split id that is no uuid", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", "nope"]})",
         "failed to query split members: invalid input syntax for type uuid: \"nope\""},
        {"an undeclared key", R"({"name": "splitscreen.destroyRelation", "args": {"contextId": "{A}",
            "splitId": "{S1}", "force": true}})",
         "READ: unknown field `force`, expected `contextId` or `splitId`"},
    };
    expect_refusals(cases);
}

// The database finds rows by ids in upper case; the comparisons here do not.
TEST_F(SplitscreenTest, AnIdInUpperCaseIsAnotherText) {
    // With S34 on view, the replace envelope would succeed if its ids were in lower case, so the
    // letter case is the only thing that can make it fail.
    const char* show_s34 = "UPDATE context_runtime SET active_split_id = '{S34}' WHERE id = '{A}'";
    // Upper case changes only letters, so the test needs ids that contain some: P3 ends in 5a3 and
    // becomes 5A3. The id of S34 is all digits and would stay the same.
    const std::string p3 = upper_case(screen_app_3);
    const std::string p4 = upper_case(screen_app_4);
    // The expected left app is the altered id. The outgoing P4 matches the expected right app, so
    // the early checks pass and the comparison with the stored members is what fails.
    const std::string replace = R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S34}", ")" + p3 +
                                R"(", "{P4}", "{P4}", "{P6}"]})";
    const std::string close =
        R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S34}", ")" + p4 + R"(", "{P3}"]})";
    // Source and left app are the same app in two spellings. The source equals neither member as
    // text, and create refuses before it asks the database.
    const std::string create = R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}", ")" + p3 +
                               R"(", "{P3}", "{P6}", {"x": 0, "y": 0, "scale": 1}]})";
    // The envelope is a std::string here because it is put together at run time, unlike the
    // literals of the other tables.
    struct Case {
        const char* name;
        std::string envelope;
        const char* expected;
    };
    const Case cases[] = {
        {"replace: expected left app", replace, "canvasSplit {S34} members changed"},
        {"close: closing app", close, "canvasSplit {S34} does not contain requested members"},
        {"create: source app", create, "invalid split source or members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three cases fail, so the query for the view is not run and the result is the error
        // text.
        EXPECT_EQ(look_after(show_s34, c.envelope, screen_shown_a), screen_ids(c.expected));
    }
}

// A failure after the first writes leaves nothing of them.
TEST_F(SplitscreenTest, AFailingLaterStepRollsBackTheEarlierWrites) {
    // The runtime write fails: the split of another context cannot be shown
    // by A, because the trigger refuses it after the insert and the fallout.
    exec(screen_ids(R"(
        CREATE FUNCTION refuse_runtime() RETURNS TRIGGER LANGUAGE plpgsql AS $$
        BEGIN RAISE EXCEPTION 'runtime refused'; END $$;
        CREATE TRIGGER refuse_runtime BEFORE INSERT OR UPDATE ON context_runtime
          FOR EACH ROW EXECUTE FUNCTION refuse_runtime();)"));
    // Create fails after it has inserted the split and taken P3 out of G, and close fails after it
    // has removed S1 and P1. Destroy writes the runtime first, so there it is the removal of S1
    // that must not follow. It needs S1 to be the split on view, since for any other split it
    // would not touch the runtime and the trigger would stay silent.
    const ScreenCase cases[] = {
        {"create", R"({"name": "splitscreen.createAndActivateSplit", "args": ["{A}", "{SNEW}", "{P3}", "{P3}",
            "{P6}", {"x": 0, "y": 0, "scale": 1}]})",
         "failed to execute embedded DB mutation SQL: runtime refused"},
        {"close", R"({"name": "splitscreen.closeMember", "args": ["{A}", "{S1}", "{P1}", "{P2}"]})",
         "failed to execute embedded DB mutation SQL: runtime refused"},
        {"destroy", R"({"name": "splitscreen.destroyRelation", "args": ["{A}", "{S1}"]})",
         "failed to execute embedded DB mutation SQL: runtime refused"},
    };
    // This runs the envelopes without a rollback by the test, so an unchanged state means that the
    // mutation undid its own writes.
    expect_refusals(cases);
}

}  // namespace
}  // namespace bc::plugins::db::mutations
