/*
 * Runs canvas card mutations against PostgreSQL and compares the stored rows or the failure text
 * word for word. JSON and SQL are written with short names in braces, which entities_ids turns
 * into ids before anything is parsed or run. Table cases that should succeed mostly go through
 * run_then_look, which reads the rows inside the mutation's transaction and then rolls back, so
 * each starts from the same rows. Refusals go through expect_refusals, which compares a snapshot
 * taken before and after. Tests with non-finite numbers, and the one that counts updated rows,
 * call the handlers directly.
 */
#include "plugins/db/mutations/canvas_entities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// No row exists under these two ids when a test starts. The create tests insert under them, and
// the refusal tables use them as ids that name nothing, also in the place of a context id.
inline constexpr const char* entities_app_new = "50000000-0000-4000-8000-0000000000ff";
inline constexpr const char* entities_file_new = "60000000-0000-4000-8000-0000000000ff";
// The rows of this id and the next are inserted by CanvasFilesTest::SetUp, so they exist in that
// suite alone: one file removed from a live context, one live file left in a deleted context.
inline constexpr const char* entities_file_del = "60000000-0000-4000-8000-00000000000d";     // A, deleted
inline constexpr const char* entities_file_in_del = "60000000-0000-4000-8000-0000000000dd";  // DEL

// Replaces the seed's short names ({A}, {N1}, ...) in a text with their ids.
std::string entities_ids(std::string text) {
    // The braces belong to each name, so {P1} is not found inside a longer name, and the bare
    // braces of JSON or of the SQL array literal '{}' are left alone. {ID} is deliberately not
    // listed: the look queries use it as a placeholder that their callers replace first, usually
    // by one of these names. A new seed row needs an entry here before a test can name it.
    const std::pair<const char*, const char*> names[] = {
        {"{A}", ctx_a},
        {"{B}", ctx_b},
        {"{U1}", ctx_u1},
        {"{U2}", ctx_u2},
        {"{DEL}", ctx_del},
        {"{G}", group_g},
        {"{N1}", note_1},
        {"{N2}", note_2},
        {"{NDEL}", note_del},
        {"{NU2}", note_u2},
        {"{NINDEL}", note_in_del},
        {"{NNEW}", note_new},
        {"{P1}", app_1},
        {"{PDEL}", app_del},
        {"{PU2}", app_u2},
        {"{PINDEL}", app_in_del},
        {"{P2}", app_2},
        {"{PB}", app_b},
        {"{PU1}", app_u1},
        {"{ANEW}", entities_app_new},
        {"{F1}", file_1},
        {"{FU2}", file_u2},
        {"{FNEW}", entities_file_new},
        {"{FDEL}", entities_file_del},
        {"{FINDEL}", entities_file_in_del},
    };
    return replace_names(std::move(text), names);
}

// One row of a table test. The fields are borrowed pointers, so a text built at run time and
// passed by c_str() must be a named string that outlives the table; a temporary would leave the
// case pointing at freed memory.
struct EntitiesLookCase {
    const char* name;
    // A whole envelope when the helper gets no mutation name, otherwise only the JSON of its args,
    // as an object or as an array by position.
    const char* envelope;
    // Rows as JSON text, or the text of the failure. Short names are allowed here too, because the
    // helpers replace them before comparing. The keys of a row stand in alphabetical order,
    // whatever the order in the SELECT.
    const char* expected;
};

// Gives the note tests, and the app and file suites derived from it, two ways to run a mutation:
// run_ids, whose changes stay for the rest of the test, and run_then_look, whose changes are
// undone. A sequence of steps needs the first; independent cases need the second.
class CanvasEntitiesTest : public CanvasFixture {
protected:
    // Answers "OK" or the failure's text. A text that begins with "READ: " comes from turning the
    // JSON into arguments, so no handler has run in that case.
    std::string run_ids(const std::string& envelope) { return run(entities_ids(envelope)); }

    // Runs the envelope in a transaction, reads `sql` inside it and rolls
    // back: the rows, or the mutation's failure.
    std::string run_then_look(const std::string& envelope, const std::string& sql) {
        // Names are replaced in the raw text before parsing, so they work in the object form and
        // in the array form alike. Each early stage puts its own prefix before its error, while a
        // failure of the mutation itself has none; an expected text therefore also pins the stage
        // that refused.
        auto parsed = json::parse(entities_ids(envelope));
        if (!parsed) return "PARSE: " + parsed.error().to_string();
        auto read = json::read<types::mutation::ExecuteMutationInput>(*parsed);
        if (!read) return "READ: " + read.error().to_string();
        // The mutation and the look must share this transaction. PostgreSQL's now() is the start
        // time of the transaction, so a column stamped with now() by the mutation still equals
        // now() in the look, which several queries below rely on.
        auto tx = conn().begin();
        if (!tx) return "BEGIN: " + tx.error().to_string();
        auto done = execute_mutation(*tx, types::mutation::DbMutationInput(std::move(*read)));
        // The look runs only after a success. After a failed statement PostgreSQL refuses further
        // ones until the rollback, so a look would replace the interesting error with a complaint
        // about the aborted transaction.
        std::string out = done ? migrations::testing::sql_rows(*tx, entities_ids(sql)) : done.error().to_string();
        // Rolled back after success and failure alike, because the next case of a table expects
        // the rows as they were. A failed rollback is reported but does not hide the result, which
        // the caller still compares.
        auto rolled_back = tx->rollback();
        EXPECT_TRUE(rolled_back) << rolled_back.error().to_string();
        return out;
    }

    // An envelope of `mutation`, or `args` alone when no mutation is named.
    static std::string envelope(std::string_view mutation, std::string_view args) {
        // Passing the text through lets one table mix several mutations, as the failure tables of
        // the notes and the app cards do.
        if (mutation.empty()) return std::string(args);
        // The doubled braces are fmt's escape for a literal brace. The args go in unquoted, as
        // JSON: canvasNote.update with {"id": "x"} becomes {"name": "canvasNote.update", "args":
        // {"id": "x"}}.
        return fmt::format(R"({{"name": "{}", "args": {}}})", mutation, args);
    }

    // Each case fails with its text and leaves `state()` as it was.
    template <class State>
    void expect_refusals(std::span<const EntitiesLookCase> cases, State state, std::string_view mutation = {}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Taken anew for each case and not once for the table, so that a case which does write
            // is reported itself and does not make the cases after it fail.
            const std::string before = state();
            // Uses run_ids because the forced rollback of run_then_look would undo a stray write
            // before the comparison below could notice it.
            EXPECT_EQ(run_ids(envelope(mutation, c.envelope)), entities_ids(c.expected));
            EXPECT_EQ(state(), before);
        }
    }

    // Each case, rolled back afterwards, shows its rows through `looked`.
    void expect_looks(std::span<const EntitiesLookCase> cases, std::string_view mutation, const std::string& looked) {
        // All cases share one look query but not their effects: none sees the rows another case
        // wrote, so cases can be added, dropped or reordered freely. An expected text may also be
        // a failure, since run_then_look returns either.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run_then_look(envelope(mutation, c.envelope), looked), entities_ids(c.expected));
        }
    }

    // One note as JSON text. `old` tells a kept created_at from a new one: rows that existed
    // before the test are dated before 2001-01-01, a row inserted by the test is not. The change
    // marks are sorted, so an expected list does not depend on the order in which columns were
    // marked. An id without a row gives an empty result and not an error.
    std::string note(const char* id) {
        return rows(fmt::format(
            "SELECT context_id AS c, position_x AS x, position_y AS y, scale AS s, color, content, group_id AS g, "
            "deleted AS d, \"new\" AS n, sent_to_server AS sent, created_at < '2001-01-01Z' AS old, "
            "ARRAY(SELECT unnest(modified_columns) ORDER BY 1) AS m FROM canvas_note WHERE id = '{}'",
            id));
    }
};

TEST_F(CanvasEntitiesTest, CreateInsertsANewTrackedNote) {
    // Inside a raw string \r\n is a JSON escape, so the content that arrives holds a real carriage
    // return and line feed and is stored with a single line feed. The short colour has each digit
    // doubled and raised to capitals, #abc to #AABBCC, and the absent scale becomes 1.
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}",
                          "positionX": 5, "positionY": -6.5, "color": "#abc", "content": "a\r\nb"}})"),
              "OK");
    // Every tracked column is marked for the server, the row is new.
    EXPECT_EQ(note(note_new),
              entities_ids(R"([{"c":"{A}","color":"#AABBCC","content":"a\nb","d":false,"g":null,)"
                           R"("m":["color","content","context_id","group_id","position_x","position_y","scale"],)"
                           R"("n":true,"old":false,"s":1.0,"sent":false,"x":5.0,"y":-6.5}])"));
}

// Used by one test, which wraps the args in an envelope itself and compares `expected` as it
// stands. Short names work in `args` but would not be replaced in `expected`.
struct EntitiesCreateCase {
    const char* name;
    const char* args;      // of canvasNote.create, with the new id and context A
    const char* expected;  // color, content and scale as stored
};

// An unusable colour is no error for a note: null, a colour word and a number out of range all
// store the default #F7EECC. Numbers are read as RGB, so 255 is 0x0000FF and gives #0000FF, while
// 16777216 is 0x1000000, one past the largest colour. Surrounding white space is dropped and so
// are the two alpha digits: " #a1b2c3d4\n" is stored as #A1B2C3.
TEST_F(CanvasEntitiesTest, CreateNormalisesColourAndTextAndDefaults) {
    // 500 characters more than a note keeps; the last expectation of the test finds exactly the
    // first 1500.
    const std::string big(2000, 'x');
    // `cut` is true only if the text is exactly 1500 times x, so it is false in the table's cases,
    // whose content is empty. It checks what was kept, where a length alone would accept other
    // text.
    const std::string looked =
        "SELECT color, char_length(content) AS len, content = repeat('x', 1500) AS cut, "
        "scale AS s FROM canvas_note WHERE id = '{NNEW}'";
    // The array form goes by position: id, context, x, y, then optionally scale and colour. So
    // [.., 0, 0, 2, 255] means scale 2 and colour 255, and four elements leave everything after
    // them at its default.
    const EntitiesCreateCase cases[] = {
        {"all defaults", R"({"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0})",
         R"([{"color":"#F7EECC","cut":false,"len":0,"s":1.0}])"},
        {"array of four", R"(["{NNEW}", "{A}", 0, 0])", R"([{"color":"#F7EECC","cut":false,"len":0,"s":1.0}])"},
        {"array with colour", R"(["{NNEW}", "{A}", 0, 0, 2, 255])",
         R"([{"color":"#0000FF","cut":false,"len":0,"s":2.0}])"},
        {"colour null", R"({"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "color": null})",
         R"([{"color":"#F7EECC","cut":false,"len":0,"s":1.0}])"},
        {"colour red", R"({"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "color": "red"})",
         R"([{"color":"#F7EECC","cut":false,"len":0,"s":1.0}])"},
        {"colour too large",
         R"({"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "color": 16777216})",
         R"([{"color":"#F7EECC","cut":false,"len":0,"s":1.0}])"},
        {"colour 255", R"({"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "color": 255})",
         R"([{"color":"#0000FF","cut":false,"len":0,"s":1.0}])"},
        {"colour with alpha and blanks",
         R"({"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "color": " #a1b2c3d4\n"})",
         R"([{"color":"#A1B2C3","cut":false,"len":0,"s":1.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_then_look(std::string(R"({"name": "canvasNote.create", "args": )") + c.args + "}", looked),
                  c.expected);
    }
    // Stands apart from the table because its content is assembled at run time, while the table's
    // args are literals. Too long a text is shortened without an error, unlike the path or name of
    // a canvas file, which is refused.
    EXPECT_EQ(run_then_look(R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}",
                                "positionX": 0, "positionY": 0, "content": ")" +
                                big + R"("}})",
                            looked),
              R"([{"color":"#F7EECC","cut":true,"len":1500,"s":1.0}])");
}

TEST_F(CanvasEntitiesTest, RestoreRevivesADeletedNoteOutsideItsGroup) {
    // Puts the deleted note back into a group, so that the null expected afterwards shows that
    // restore took it out and not that it never had one.
    exec(entities_ids("UPDATE canvas_note SET group_id = '{G}' WHERE id = '{NDEL}'"));
    // A second statement, run after the group was set, so that any mark left by that change is
    // gone. The marks read at the end are then those of the restore alone. The sent flag is raised
    // for the same reason: the restore has to lower it.
    exec(entities_ids("UPDATE canvas_note SET modified_columns = '{}', sent_to_server = true WHERE id = '{NDEL}'"));
    // Restores with a complete set of values. Colour 65280 is 0x00FF00, stored as #00FF00.
    // context_id and scale are sent as well but are absent from the expected marks, because the
    // row already held those values; group_id is marked although no argument names it, because
    // restore clears it.
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{NDEL}", "contextId": "{A}",
                          "positionX": 50, "positionY": 60, "scale": 2, "color": 65280, "content": "back"}})"),
              "OK");
    // created_at is kept; only the columns whose value changed are marked.
    EXPECT_EQ(note(note_del),
              entities_ids(
                  R"([{"c":"{A}","color":"#00FF00","content":"back","d":false,"g":null,)"
                  R"("m":["color","content","group_id","position_x","position_y"],"n":false,"old":true,"s":2.0,)"
                  R"("sent":false,"x":50.0,"y":60.0}])"));
}

// A restore rewrites the row and does not merge into it: colour and content are left out here, so
// the note's own #010203 and "one" give way to the defaults. A live note may also change its
// context this way, which restore refuses for a live app card.
TEST_F(CanvasEntitiesTest, RestoreOfALiveNoteTakesItOutOfItsGroupAndFollowsTheContext) {
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{N1}", "contextId": "{B}",
                          "positionX": 1, "positionY": 2}})"),
              "OK");
    // x, y and scale are missing from the marks because N1 already stood at 1, 2 with scale 1. The
    // row still counts as known to the server (`n` is false) but is due to be sent again (`sent`
    // is false).
    EXPECT_EQ(note(note_1),
              entities_ids(
                  R"([{"c":"{B}","color":"#F7EECC","content":"","d":false,"g":null,)"
                  R"("m":["color","content","context_id","group_id"],"n":false,"old":true,"s":1.0,"sent":false,)"
                  R"("x":1.0,"y":2.0}])"));
    // Its partner is not left alone in the group: the fallout released it
    // and the group went with it.
    EXPECT_EQ(rows(entities_ids("SELECT (SELECT group_id FROM canvas_note WHERE id = '{N2}') AS partner, "
                                "(SELECT count(*) FROM canvas_group WHERE deleted = false) AS live_groups")),
              R"([{"live_groups":0,"partner":null}])");
}

// Restore is an upsert: with no row it inserts, with a row it overwrites, so running it twice is
// no error and the later values win. Create has no such tolerance and fails on the primary key,
// even for a row that a restore made.
TEST_F(CanvasEntitiesTest, RestoreWithoutARowInsertsAndASecondRestoreOverwrites) {
    const std::string first = R"({"name": "canvasNote.restore", "args": {"id": "{NNEW}", "contextId": "{A}",
                                  "positionX": 1, "positionY": 1, "content": "first"}})";
    ASSERT_EQ(run_ids(first), "OK");
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{NNEW}", "contextId": "{A}",
                          "positionX": 2, "positionY": 2, "content": "second"}})"),
              "OK");
    EXPECT_EQ(rows(entities_ids("SELECT content, position_x AS x, deleted AS d FROM canvas_note WHERE id = '{NNEW}'")),
              R"([{"content":"second","d":false,"x":2.0}])");
    // Create is never an overwrite.
    EXPECT_EQ(run_ids(R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}",
                          "positionX": 3, "positionY": 3}})"),
              "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
              "\"canvas_note_pkey\"");
}

// The target context is visible to the current owner in each refused case, so the refusal can only
// come from the context the note lives in now. That is why the text names the note and not the
// context. Without this test an owner could pull a foreign note into their own canvas by knowing
// its id.
TEST_F(CanvasEntitiesTest, RestoreNeverTakesANoteOfAContextTheOwnerCannotSee) {
    struct Case {
        // nullptr means that nobody is signed in; that anonymous owner is the one who sees context
        // A.
        const char* owner;
        const char* note;
        const char* context;
    };
    // Another owner's note, and a note left in a deleted context, each restored
    // into a visible context of the current owner.
    for (const Case& c :
         {Case{nullptr, "{NU2}", "{A}"}, Case{nullptr, "{NINDEL}", "{A}"}, Case{user_1, "{NU2}", "{U1}"}}) {
        SCOPED_TRACE(c.note);
        set_owner(c.owner);
        // Taken inside the loop, after the owner was switched, so each refusal is compared with
        // the state directly before it.
        const std::string before = canvas_state();
        EXPECT_EQ(run_ids(std::string(R"({"name": "canvasNote.restore", "args": {"id": ")") + c.note +
                          R"(", "contextId": ")" + c.context + R"(", "positionX": 0, "positionY": 0}})"),
                  entities_ids(std::string("canvasNote ") + c.note + " is missing or unavailable"));
        EXPECT_EQ(canvas_state(), before);
    }
    // Its owner restores it.
    set_owner(user_2);
    // The counterpart of the refusals: the same note is restored without trouble once its own user
    // is the current owner, so it was the scope and not the row that stopped the cases above.
    EXPECT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{NU2}", "contextId": "{U2}",
                          "positionX": 0, "positionY": 0, "content": "mine"}})"),
              "OK");
    EXPECT_EQ(rows(entities_ids("SELECT content FROM canvas_note WHERE id = '{NU2}'")), R"([{"content":"mine"}])");
}

TEST_F(CanvasEntitiesTest, UpdateChangesOnlyTheGivenColumns) {
    // `touched` is true once updated_at has moved past its seeded date. Together with the marks
    // and the sent flag it shows whether the update changed the row at all, which the colour and
    // text alone cannot show.
    const std::string looked =
        "SELECT color, content, updated_at > '2001-01-02Z' AS touched, modified_columns AS m, "
        "sent_to_server AS sent FROM canvas_note WHERE id = '{N1}'";
    // A key that is absent and a key that is null differ: without "color" the colour stays
    // #010203, with null it goes back to the default. An empty text is a value like others and
    // clears the note. "neither" and "same value" both leave the date, the marks and the sent flag
    // alone, so a repeated update causes no new upload. A lone \r becomes a line feed just as \r\n
    // does.
    const EntitiesLookCase cases[] = {
        {"colour", R"({"id": "{N1}", "color": "#123"})",
         R"([{"color":"#112233","content":"one","m":["color"],"sent":false,"touched":true}])"},
        {"colour number", R"({"id": "{N1}", "color": 255})",
         R"([{"color":"#0000FF","content":"one","m":["color"],"sent":false,"touched":true}])"},
        {"colour null resets", R"({"id": "{N1}", "color": null})",
         R"([{"color":"#F7EECC","content":"one","m":["color"],"sent":false,"touched":true}])"},
        {"text", R"({"id": "{N1}", "content": "x\r\ny\rz"})",
         R"([{"color":"#010203","content":"x\ny\nz","m":["content"],"sent":false,"touched":true}])"},
        {"empty text", R"({"id": "{N1}", "content": ""})",
         R"([{"color":"#010203","content":"","m":["content"],"sent":false,"touched":true}])"},
        {"both", R"(["{N1}", "#FFF", "z"])",
         R"([{"color":"#FFFFFF","content":"z","m":["color","content"],"sent":false,"touched":true}])"},
        {"neither", R"({"id": "{N1}"})", R"([{"color":"#010203","content":"one","m":[],"sent":true,"touched":false}])"},
        {"same value", R"({"id": "{N1}", "color": "#010203"})",
         R"([{"color":"#010203","content":"one","m":[],"sent":true,"touched":false}])"},
    };
    expect_looks(cases, "canvasNote.update", looked);
}

TEST_F(CanvasEntitiesTest, RectUpdatesMoveAndScaleOnly) {
    // `grouped` compares with the group itself, so it would also fail if the note landed in
    // another group. The marks are read unsorted here, so the expected lists follow the order in
    // which they are stored.
    const std::string note_looked =
        "SELECT position_x AS x, position_y AS y, scale AS s, group_id = '{G}' AS grouped, "
        "updated_at > '2001-01-02Z' AS touched, modified_columns AS m FROM canvas_note "
        "WHERE id = '{N1}'";
    // A rect update sets no bounds: 1e300 is stored as sent, and the note stays in its group
    // however far it moves. With the id alone the call succeeds and changes nothing. The array
    // form is id, x, y, scale, and three elements leave the scale untouched. An integer such as 3
    // is accepted for a position and read back as 3.0.
    const EntitiesLookCase cases[] = {
        {"only the id", R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}"}})",
         R"([{"grouped":true,"m":[],"s":1.0,"touched":false,"x":1.0,"y":2.0}])"},
        {"far away, still grouped",
         R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "positionX": -1e6, "positionY": 1e300}})",
         R"([{"grouped":true,"m":["position_x","position_y"],"s":1.0,"touched":true,"x":-1000000.0,"y":1e+300}])"},
        {"scale only", R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "scale": 0.01}})",
         R"([{"grouped":true,"m":["scale"],"s":0.01,"touched":true,"x":1.0,"y":2.0}])"},
        {"integer position", R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "positionX": 3}})",
         R"([{"grouped":true,"m":["position_x"],"s":1.0,"touched":true,"x":3.0,"y":2.0}])"},
        {"array of three", R"({"name": "canvasNote.updateRect", "args": ["{N1}", 10, 20]})",
         R"([{"grouped":true,"m":["position_x","position_y"],"s":1.0,"touched":true,"x":10.0,"y":20.0}])"},
    };
    // The empty mutation name tells the helper that each case already carries a whole envelope.
    expect_looks(cases, {}, note_looked);
    // The app card: its activation stamp and the other apps stay.
    EXPECT_EQ(run_then_look(R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "positionX": -5, "scale": 2}})",
                            "SELECT id, position_x AS x, position_y AS y, scale AS s, to_char(last_activated_at, "
                            "'YYYY') AS l, modified_columns AS m FROM canvas_app WHERE id IN ('{P1}', '{PU2}') "
                            "ORDER BY id"),
              entities_ids(R"([{"id":"{P1}","l":"2001","m":["position_x","scale"],"s":2.0,"x":-5.0,"y":20.0},)"
                           R"({"id":"{PU2}","l":"2001","m":[],"s":1.0,"x":0.0,"y":0.0}])"));
}

TEST_F(CanvasEntitiesTest, NonFiniteNumbersReachTheTableAsNull) {
    // JSON cannot carry them, but native callers (the clipboard's paste) can.
    const double inf = std::numeric_limits<double>::infinity();
    // Only the id and the scale are set, so the update has a single column to write and the
    // refusal can only concern that column.
    types::mutation::RectUpdateArgs rect;
    rect.id = note_1;
    rect.scale = std::nan("");
    // Nothing in the rect handler tests for finite numbers. The NaN is turned into null on its way
    // into the statement, and the NOT NULL column is what stops it, hence the text of the
    // database. Canvas files behave differently: their handlers refuse such numbers themselves.
    auto moved = canvas_entities::update_canvas_note_rect(conn(), rect);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(),
              "failed to execute embedded DB mutation SQL: null value in column \"scale\" of relation "
              "\"canvas_note\" violates not-null constraint");

    types::mutation::CanvasNoteCreateArgs note;
    note.id = note_new;
    note.context_id = ctx_a;
    // The scale and the other fields keep the defaults of the struct, so the null made from minus
    // infinity is the one value the table can object to.
    note.position_x = -inf;
    auto created = canvas_entities::create_canvas_note(conn(), note, canvas_entities::CreateMode::Create);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(),
              "failed to execute embedded DB mutation SQL: null value in column \"position_x\" of relation "
              "\"canvas_note\" violates not-null constraint");

    // Checks the helper by itself: the absent y adds no column, while the infinite scale adds its
    // column with a null parameter. Columns and parameters must stay in step, because the values
    // are matched to the columns by position: here position_x with 1.0 and scale with null.
    update::PartialUpdate u;
    canvas_entities::append_rect_update(u, 1.0, std::nullopt, inf);
    EXPECT_EQ(u.columns, (std::vector<std::string_view>{"position_x", "scale"}));
    EXPECT_EQ(json::dump(Json(u.params)), "[1.0,null]");
}

// Fixes which refusal wins and its exact wording. Arguments come first, then the owner scope, then
// the database. The prefix tells the last two apart: "failed to query embedded DB existence" comes
// from the lookup before the write, "failed to execute embedded DB mutation SQL" from the write
// itself.
TEST_F(CanvasEntitiesTest, FailuresAndTheirTexts) {
    // Several cases hold two faults at once, to show which is reported: with an empty id and an
    // empty context the id wins, and an empty id wins over scale 0. An id of two blanks is not
    // empty, so it gets as far as the uuid column. Notes that are deleted, foreign, unknown or
    // left in a deleted context all give the same text, so a caller cannot tell from it which
    // applies.
    const EntitiesLookCase cases[] = {
        // Argument errors, in the order of the checks.
        {"create: empty id",
         R"({"name": "canvasNote.create", "args": {"id": "", "contextId": "", "positionX": 0, "positionY": 0}})",
         "id must be a non-empty string"},
        {"create: empty context",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "", "positionX": 0, "positionY": 0}})",
         "contextId must be a non-empty string"},
        {"restore: empty id",
         R"({"name": "canvasNote.restore", "args": {"id": "", "contextId": "{A}", "positionX": 0, "positionY": 0}})",
         "id must be a non-empty string"},
        {"update: empty id", R"({"name": "canvasNote.update", "args": {"id": ""}})", "id must be a non-empty string"},
        {"note rect: empty id", R"({"name": "canvasNote.updateRect", "args": {"id": "", "scale": 0}})",
         "id must be a non-empty string"},
        {"app rect: empty id", R"({"name": "canvasApp.updateRect", "args": {"id": ""}})",
         "id must be a non-empty string"},
        // Owner scope.
        {"create: another owner's context",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{U2}", "positionX": 0, "positionY": 0}})",
         "context {U2} is missing or unavailable"},
        {"create: deleted context",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{DEL}", "positionX": 0, "positionY": 0}})",
         "context {DEL} is missing or unavailable"},
        {"create: no such context",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{NNEW}", "positionX": 0, "positionY": 0}})",
         "context {NNEW} is missing or unavailable"},
        {"restore: another owner's context",
         R"({"name": "canvasNote.restore", "args": {"id": "{NNEW}", "contextId": "{U1}", "positionX": 0, "positionY": 0}})",
         "context {U1} is missing or unavailable"},
        {"update: deleted note", R"({"name": "canvasNote.update", "args": {"id": "{NDEL}", "content": "x"}})",
         "canvasNote {NDEL} is missing or unavailable"},
        {"update: nothing to write, still missing", R"({"name": "canvasNote.update", "args": {"id": "{NNEW}"}})",
         "canvasNote {NNEW} is missing or unavailable"},
        {"update: another owner's note", R"({"name": "canvasNote.update", "args": {"id": "{NU2}", "color": 1}})",
         "canvasNote {NU2} is missing or unavailable"},
        {"update: note of a deleted context", R"({"name": "canvasNote.update", "args": {"id": "{NINDEL}"}})",
         "canvasNote {NINDEL} is missing or unavailable"},
        {"note rect: deleted note", R"({"name": "canvasNote.updateRect", "args": {"id": "{NDEL}"}})",
         "canvasNote {NDEL} is missing or unavailable"},
        {"note rect: another owner's note", R"({"name": "canvasNote.updateRect", "args": {"id": "{NU2}"}})",
         "canvasNote {NU2} is missing or unavailable"},
        {"app rect: deleted app", R"({"name": "canvasApp.updateRect", "args": {"id": "{PDEL}", "positionX": 1}})",
         "canvasApp {PDEL} is missing or unavailable"},
        {"app rect: app of a deleted context", R"({"name": "canvasApp.updateRect", "args": {"id": "{PINDEL}"}})",
         "canvasApp {PINDEL} is missing or unavailable"},
        {"app rect: another owner's app", R"({"name": "canvasApp.updateRect", "args": {"id": "{PU2}"}})",
         "canvasApp {PU2} is missing or unavailable"},
        {"app rect: a note's id", R"({"name": "canvasApp.updateRect", "args": {"id": "{N1}"}})",
         "canvasApp {N1} is missing or unavailable"},
        // The engine's refusals.
        {"create: context id not a uuid",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "nope", "positionX": 0, "positionY": 0}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"create: blank id passes the handler",
         R"({"name": "canvasNote.create", "args": {"id": "  ", "contextId": "{A}", "positionX": 0, "positionY": 0}})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"  \""},
        {"create: existing id",
         R"({"name": "canvasNote.create", "args": {"id": "{N1}", "contextId": "{A}", "positionX": 0, "positionY": 0}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint \"canvas_note_pkey\""},
        {"create: deleted id",
         R"({"name": "canvasNote.create", "args": {"id": "{NDEL}", "contextId": "{A}", "positionX": 0, "positionY": 0}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint \"canvas_note_pkey\""},
        {"create: scale 0",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "scale": 0}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_note\" violates check constraint "
         "\"canvas_note_scale_check\""},
        {"update: id not a uuid", R"({"name": "canvasNote.update", "args": {"id": "nope"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"note rect: scale 0", R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "scale": 0}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_note\" violates check constraint "
         "\"canvas_note_scale_check\""},
        {"app rect: scale -1",
         R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "positionX": 4, "scale": -1}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_scale_check\""},
        {"app rect: id not a uuid", R"({"name": "canvasApp.updateRect", "args": {"id": "nope"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
    };
    // The snapshot also covers mutations that carry one good value and one bad one: the x of 4
    // sent together with scale -1 must not be stored.
    expect_refusals(cases, [&] { return canvas_state(); });
}

// Null is not the same as absent for the reader: scale, content and the positions may be left out
// but not sent as null. The colour is the exception, since null is one of its forms, but true is
// not. Array lengths have bounds on both sides: a note needs its first four elements, and a rect
// takes at most four. Unknown keys such as "width" are refused and not ignored.
TEST_F(CanvasEntitiesTest, ReaderRefusalsNeverReachTheHandler) {
    const EntitiesLookCase cases[] = {
        {"colour true",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "color": true}})",
         "READ: data did not match any variant of untagged enum CanvasNoteColorInput"},
        {"scale null",
         R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0, "scale": null}})",
         "READ: invalid type: null, expected f64"},
        {"content null", R"({"name": "canvasNote.update", "args": {"id": "{N1}", "content": null}})",
         "READ: invalid type: null, expected a string"},
        {"create array of three", R"({"name": "canvasNote.create", "args": ["{NNEW}", "{A}", 0]})",
         "READ: invalid length 3, expected struct CanvasNoteCreateArgs with 7 elements"},
        {"rect position null", R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "positionX": null}})",
         "READ: invalid type: null, expected f64"},
        {"rect position text", R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "positionX": "10"}})",
         "READ: invalid type: string \"10\", expected f64"},
        {"rect array of five", R"({"name": "canvasApp.updateRect", "args": ["{P1}", 1, 2, 3, 4]})",
         "READ: invalid length 5, expected fewer elements in array"},
        {"rect width", R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "width": 4}})",
         "READ: unknown field `width`, expected one of `id`, `positionX`, `positionY`, `scale`"},
    };
    expect_refusals(cases, [&] { return canvas_state(); });
}

// ---- App cards ----

class CanvasAppsTest : public CanvasEntitiesTest {
protected:
    // Every app, group and note membership, whole.
    std::string apps_state() {
        // Whole rows as JSON, so changed dates, marks or sent flags count as a difference too.
        // Groups and the group of each note are included because a change to an app card can
        // release its partners and remove the group.
        return rows("SELECT to_jsonb(canvas_app) AS r FROM canvas_app ORDER BY id") +
               rows("SELECT to_jsonb(canvas_group) AS r FROM canvas_group ORDER BY id") +
               rows("SELECT id, group_id AS g FROM canvas_note ORDER BY id");
    }
};

// The inside of an args object without its braces, so that a test can append further keys. A key
// given again later replaces this one: the name tests append a second "name", and that is the one
// stored.
constexpr const char* apps_base =
    R"("id": "{ANEW}", "contextId": "{A}", "name": "New", "positionX": 1, "positionY": 2)";

// The columns a create writes; "now" for the transaction's start time.
constexpr const char* apps_created_look =
    "SELECT name, icon, visible_on_canvas AS v, is_attached AS att, position_x AS x, position_y AS y, scale AS s, "
    "url, scroll_x AS sx, scroll_y AS sy, file_source AS fs, file_path AS fp, app_type AS t, group_id AS g, "
    "deleted AS d, CASE WHEN last_activated_at = now() THEN 'now' "
    "ELSE to_char(last_activated_at, 'YYYY-MM-DD\"T\"HH24:MI:SS.US') END AS l FROM canvas_app WHERE id = '{ANEW}'";

TEST_F(CanvasAppsTest, CreateStoresTheRecordWithItsDefaults) {
    // The row that results when only the required keys are sent: visible, not attached, scale 1,
    // no scrolling, of type webview, activated at the time of the transaction. Three cases below
    // point into this string, so it must stay alive as long as the table.
    const std::string defaults =
        R"([{"att":false,"d":false,"fp":null,"fs":null,"g":null,"icon":null,"l":"now","name":"New","s":1.0,)"
        R"("sx":0.0,"sy":0.0,"t":"webview","url":"https://n.test","v":true,"x":1.0,"y":2.0}])";
    // For icon, file source and file path null means the same as absent. Ten array elements end at
    // the URL, and the rest take their defaults. A file card may have an empty URL, which a web
    // card may not. Activation times are stored as instants: 10:15:30+02:00 reads back as
    // 08:15:30, and microseconds survive. A visible context accepts cards even when it is
    // archived, and blanks around the texts are kept.
    const EntitiesLookCase cases[] = {
        {"defaults", R"({"id": "{ANEW}", "contextId": "{A}", "name": "New", "positionX": 1, "positionY": 2,
                        "url": "https://n.test"})",
         defaults.c_str()},
        {"nulls of the nullable keys", R"({"id": "{ANEW}", "contextId": "{A}", "name": "New", "positionX": 1,
            "positionY": 2, "url": "https://n.test", "icon": null, "fileSource": null, "filePath": null})",
         defaults.c_str()},
        {"array of ten", R"(["{ANEW}", "{A}", "New", null, true, false, 1, 2, 1, "https://n.test"])", defaults.c_str()},
        {"every key, a file card without a URL",
         R"({"id": "{ANEW}", "contextId": "{A}", "name": "New", "icon": "i.png", "visibleOnCanvas": false,
             "isAttached": true, "positionX": 1, "positionY": 2, "scale": 2.5, "url": "", "scrollX": 3,
             "scrollY": 4.5, "fileSource": "os", "filePath": "/tmp/a.pdf",
             "lastActivatedAt": "2025-03-01T08:15:30.123456Z", "appType": "file"})",
         R"([{"att":true,"d":false,"fp":"/tmp/a.pdf","fs":"os","g":null,"icon":"i.png",)"
         R"("l":"2025-03-01T08:15:30.123456","name":"New","s":2.5,"sx":3.0,"sy":4.5,"t":"file","url":"",)"
         R"("v":false,"x":1.0,"y":2.0}])"},
        {"a time with an offset, the type in its object form",
         R"({"id": "{ANEW}", "contextId": "{A}", "name": "New", "positionX": 1, "positionY": 2, "url": "u",
             "lastActivatedAt": "2025-03-01T10:15:30+02:00", "appType": {"webview": null}})",
         R"([{"att":false,"d":false,"fp":null,"fs":null,"g":null,"icon":null,"l":"2025-03-01T08:15:30.000000",)"
         R"("name":"New","s":1.0,"sx":0.0,"sy":0.0,"t":"webview","url":"u","v":true,"x":1.0,"y":2.0}])"},
        {"an archived context, blanks around the texts kept",
         R"({"id": "{ANEW}", "contextId": "{B}", "name": " New ", "positionX": 1, "positionY": 2,
             "url": " https://n.test "})",
         R"([{"att":false,"d":false,"fp":null,"fs":null,"g":null,"icon":null,"l":"now","name":" New ","s":1.0,)"
         R"("sx":0.0,"sy":0.0,"t":"webview","url":" https://n.test ","v":true,"x":1.0,"y":2.0}])"},
    };
    // The expected "now" depends on the look running in the transaction of the insert; read later,
    // the same row would show a date instead.
    expect_looks(cases, "canvasApp.create", apps_created_look);
}

// The limit counts characters and not bytes, and create and update apply the same cut. A longer
// name is no error here, whereas the name of a canvas file is refused when it is too long.
TEST_F(CanvasAppsTest, NamesAreCutToTheirFirst4096Characters) {
    std::string three_byte;
    // This character takes three bytes in UTF-8, so the text has 5000 characters in 15000 bytes.
    // The first 4096 of them take 12288 bytes; a limit on bytes would have left only 1365
    // characters.
    for (int i = 0; i < 5000; ++i) three_byte += "日";
    const std::string looked =
        "SELECT char_length(name) AS len, octet_length(name) AS bytes FROM canvas_app "
        "WHERE id = '{ANEW}'";
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // The sizes on both sides of the limit: 4097 letters lose one, 4096 are kept whole.
    const Case cases[] = {
        {"5000 three-byte characters", three_byte, R"([{"bytes":12288,"len":4096}])"},
        {"4097 letters", std::string(4097, 'a'), R"([{"bytes":4096,"len":4096}])"},
        {"4096 letters", std::string(4096, 'b'), R"([{"bytes":4096,"len":4096}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base args already hold a name, and the long one is appended as a second "name" key;
        // the stored length shows that the later key counts.
        EXPECT_EQ(run_then_look(envelope("canvasApp.create",
                                         std::string("{") + apps_base + R"(, "url": "u", "name": ")" + c.text + "\"}"),
                                looked),
                  c.expected)
            << "create";
        // The same text sent as an update of an existing card must give the same length, since an
        // update that skipped the cut would let long names in by the back door.
        EXPECT_EQ(run_then_look(R"({"name": "canvasApp.update", "args": {"id": "{P1}", "name": ")" + c.text + "\"}}",
                                "SELECT char_length(name) AS len, octet_length(name) AS bytes FROM canvas_app "
                                "WHERE id = '{P1}'"),
                  c.expected)
            << "update";
    }
    // The first 4096 characters, not any 4096.
    EXPECT_EQ(run_then_look(envelope("canvasApp.create", std::string("{") + apps_base + R"(, "url": "u", "name": ")" +
                                                             three_byte + "xyz\"}"),
                            "SELECT name = repeat('日', 4096) AS kept FROM canvas_app WHERE id = '{ANEW}'"),
              R"([{"kept":true}])");
}

// Pins the order of refusals that create and restore share: the URL of a web card, id, context id,
// name, activation time, then the owner scope of the target context. Faults of the values left
// over, such as a blank name or scale 0, are found by the constraints of the table at the write.
TEST_F(CanvasAppsTest, CreateAndRestoreRefuseInTheirOrder) {
    // The early cases carry later faults as well: the first has an empty URL, id, context and name
    // and a bad time, and only the URL is reported. "infinity" is a timestamp PostgreSQL itself
    // would accept, so it has to be refused before the statement. An empty name is caught by the
    // handler, but three blanks pass it and meet the name check of the table. An id that is no
    // uuid fails in the lookup on restore and in the insert on create, hence the two prefixes.
    const EntitiesLookCase cases[] = {
        // The handler's own tests, first fault first.
        {"web card: empty url before everything",
         R"({"name": "canvasApp.create", "args": {"id": "", "contextId": "", "name": "", "positionX": 0,
             "positionY": 0, "url": "", "lastActivatedAt": "now"}})",
         "url must be a non-empty string"},
        {"file card: empty url passes, empty id",
         R"({"name": "canvasApp.create", "args": {"id": "", "contextId": "", "name": "", "positionX": 0,
             "positionY": 0, "url": "", "appType": "file"}})",
         "id must be a non-empty string"},
        {"empty context id",
         R"({"name": "canvasApp.restore", "args": {"id": "{ANEW}", "contextId": "", "name": "", "positionX": 0,
             "positionY": 0, "url": "u"}})",
         "contextId must be a non-empty string"},
        {"empty name", R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{U2}", "name": "",
             "positionX": 0, "positionY": 0, "url": "u", "lastActivatedAt": "now"}})",
         "name must be a non-empty string"},
        {"a time the engine would take, before the owner scope",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{U2}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u", "lastActivatedAt": "infinity"}})",
         "lastActivatedAt must be an RFC 3339 timestamp"},
        {"a date without a time",
         R"({"name": "canvasApp.restore", "args": {"id": "{PDEL}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u", "lastActivatedAt": "2026-12-15"}})",
         "lastActivatedAt must be an RFC 3339 timestamp"},
        // The owner scope of the target context.
        {"another owner's context",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{U2}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "context {U2} is missing or unavailable"},
        {"a deleted context",
         R"({"name": "canvasApp.restore", "args": {"id": "{PDEL}", "contextId": "{DEL}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "context {DEL} is missing or unavailable"},
        {"an unknown context",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{ANEW}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "context {ANEW} is missing or unavailable"},
        {"a context id that is no uuid",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "nope", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        // What a restore may not take over.
        {"restore: another owner's app",
         R"({"name": "canvasApp.restore", "args": {"id": "{PU2}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "canvasApp {PU2} is missing or unavailable"},
        {"restore: an app left in a deleted context",
         R"({"name": "canvasApp.restore", "args": {"id": "{PINDEL}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "canvasApp {PINDEL} is missing or unavailable"},
        {"restore: a live app of another context",
         R"({"name": "canvasApp.restore", "args": {"id": "{P1}", "contextId": "{B}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "canvasApp {P1} belongs to another context"},
        {"restore: an id that is no uuid",
         R"({"name": "canvasApp.restore", "args": {"id": "nope", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        // The table's refusals.
        {"create: an id that is no uuid",
         R"({"name": "canvasApp.create", "args": {"id": "nope", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        {"create: a live id",
         R"({"name": "canvasApp.create", "args": {"id": "{P1}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_app_pkey\""},
        {"create: a deleted id",
         R"({"name": "canvasApp.create", "args": {"id": "{PDEL}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_app_pkey\""},
        {"blank name",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "   ",
             "positionX": 0, "positionY": 0, "url": "u"}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check "
         "constraint \"canvas_app_name_check\""},
        {"blank url of a web card",
         R"({"name": "canvasApp.restore", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "  "}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check "
         "constraint \"canvas_app_url_check\""},
        {"scale 0",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u", "scale": 0}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check "
         "constraint \"canvas_app_scale_check\""},
        {"negative scroll",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u", "scrollY": -1}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check "
         "constraint \"canvas_app_scroll_check\""},
        {"a file source without a path",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u", "fileSource": "os", "filePath": null}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check "
         "constraint \"canvas_app_file_ref_pair_check\""},
        {"a blank file path",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "", "appType": "file", "fileSource": "context",
             "filePath": "  "}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check "
         "constraint \"canvas_app_file_ref_path_check\""},
        // The reader's.
        {"visibleOnCanvas null",
         R"({"name": "canvasApp.create", "args": {"id": "{ANEW}", "contextId": "{A}", "name": "n",
             "positionX": 0, "positionY": 0, "url": "u", "visibleOnCanvas": null}})",
         "READ: invalid type: null, expected a boolean"},
        {"array of seventeen",
         R"({"name": "canvasApp.create", "args": ["{ANEW}", "{A}", "n", null, true, false, 0, 0, 1, "u", 0, 0,
             null, null, "2025-01-01T00:00:00Z", "file", 1]})",
         "READ: invalid length 17, expected fewer elements in array"},
    };
    // Restores are among these cases, so the snapshot also shows that a refused restore neither
    // revived a removed card nor took a live one out of a group.
    expect_refusals(cases, [&] { return apps_state(); });
}

// The refusal table above runs without a signed-in owner; here one is signed in. Signing in does
// not widen the reach of a restore: neither the card of another user nor one from an anonymous
// context can be moved into the user's own context, although that target context is visible.
TEST_F(CanvasAppsTest, RestoreNeverTakesARowAnotherOwnerSees) {
    // A signed-in owner restoring an app of the other user into their own context.
    set_owner(user_1);
    // One snapshot covers both refused restores, so it is compared only after the second.
    const std::string before = apps_state();
    EXPECT_EQ(run_ids(R"({"name": "canvasApp.restore", "args": {"id": "{PU2}", "contextId": "{U1}", "name": "n",
                          "positionX": 0, "positionY": 0, "url": "u"}})"),
              entities_ids("canvasApp {PU2} is missing or unavailable"));
    // Nor an anonymous one.
    EXPECT_EQ(run_ids(R"({"name": "canvasApp.restore", "args": {"id": "{P1}", "contextId": "{U1}", "name": "n",
                          "positionX": 0, "positionY": 0, "url": "u"}})"),
              entities_ids("canvasApp {P1} is missing or unavailable"));
    EXPECT_EQ(apps_state(), before);
    // Its own owner may.
    set_owner(user_2);
    // The same card is restored by its own user, which shows that the refusals above depended on
    // the owner alone.
    EXPECT_EQ(run_ids(R"({"name": "canvasApp.restore", "args": {"id": "{PU2}", "contextId": "{U2}", "name": "Mine",
                          "positionX": 0, "positionY": 0, "url": "u"}})"),
              "OK");
    EXPECT_EQ(rows(entities_ids("SELECT name FROM canvas_app WHERE id = '{PU2}'")), R"([{"name":"Mine"}])");
}

TEST_F(CanvasAppsTest, RestoreRevivesOrOverwritesAndKeepsTheActivationTime) {
    // The removed card still names its old group.
    exec(entities_ids("UPDATE canvas_app SET group_id = '{G}' WHERE id = '{PDEL}'"));
    // Clears what setting the group may have marked, so that "group_id" in an expected list comes
    // from the restore.
    exec(entities_ids("UPDATE canvas_app SET modified_columns = '{}' WHERE id = '{PDEL}'"));
    // Reads three rows at once, so each case also shows that its neighbours were left alone.
    // `fresh` is true only for a row created in this same transaction, which separates an insert
    // from an overwrite. The id order fixes the order of the expected rows: P1, PDEL, ANEW.
    const std::string looked =
        "SELECT id, context_id AS c, name, url, group_id AS g, deleted AS d, to_char(last_activated_at, 'YYYY') AS l, "
        "created_at = now() AS fresh, ARRAY(SELECT unnest(modified_columns) ORDER BY 1) AS m FROM canvas_app "
        "WHERE id IN ('{PDEL}', '{P1}', '{ANEW}') ORDER BY id";
    // P1 as it stands before each case, expected unchanged wherever another card is restored.
    const std::string p1 = R"({"c":"{A}","d":false,"fresh":false,"g":null,"id":"{P1}","l":"2001","m":[],)"
                           R"("name":"P1","url":"https://a.test"})";
    // PDEL before each case: removed, but still naming the group it was given above.
    const std::string pdel = R"({"c":"{A}","d":true,"fresh":false,"g":"{G}","id":"{PDEL}","l":"2001","m":[],)"
                             R"("name":"PD","url":"https://d.test"})";
    // `expected` is an owned string here because most of the texts are put together from the two
    // rows above.
    struct Case {
        const char* name;
        const char* args;
        std::string expected;
    };
    // A restore that finds a row keeps its activation time: 2030 is sent, but 2001 stays. Only an
    // insert stores the time sent. A live card must name its own context, and ids are compared by
    // value, so the same uuid in capital letters is accepted and changes nothing. The insert marks
    // its columns for the server without the icon, which is therefore stored but not tracked.
    const Case cases[] = {
        {"a removed card comes back outside its group",
         R"({"id": "{PDEL}", "contextId": "{A}", "name": "Back", "positionX": 0, "positionY": 0, "url": "https://d.test",
             "lastActivatedAt": "2030-01-01T00:00:00Z"})",
         "[" + p1 +
             R"(,{"c":"{A}","d":false,"fresh":false,"g":null,"id":"{PDEL}","l":"2001","m":["group_id","name"],)"
             R"("name":"Back","url":"https://d.test"}])"},
        {"a removed card follows the context",
         R"({"id": "{PDEL}", "contextId": "{B}", "name": "PD", "positionX": 0, "positionY": 0, "url": "https://d.test"})",
         "[" + p1 +
             R"(,{"c":"{B}","d":false,"fresh":false,"g":null,"id":"{PDEL}","l":"2001","m":["context_id","group_id"],)"
             R"("name":"PD","url":"https://d.test"}])"},
        {"a live card is overwritten in place",
         R"({"id": "{P1}", "contextId": "{A}", "name": "Again", "positionX": 10, "positionY": 20, "url": "https://z.test",
             "lastActivatedAt": "2030-01-01T00:00:00Z"})",
         R"([{"c":"{A}","d":false,"fresh":false,"g":null,"id":"{P1}","l":"2001","m":["name","url"],"name":"Again",)"
         R"("url":"https://z.test"},)" +
             pdel + "]"},
        {"its context named in upper case is its own context",
         R"({"id": "{P1}", "contextId": "C0000000-0000-4000-8000-00000000000A", "name": "P1", "positionX": 10,
             "positionY": 20, "url": "https://a.test"})",
         "[" + p1 + "," + pdel + "]"},
        {"no row: a plain insert",
         R"({"id": "{ANEW}", "contextId": "{A}", "name": "New", "positionX": 0, "positionY": 0, "url": "u",
             "lastActivatedAt": "2030-01-01T00:00:00Z"})",
         "[" + p1 + "," + pdel +
             R"(,{"c":"{A}","d":false,"fresh":true,"g":null,"id":"{ANEW}","l":"2030",)"
             R"("m":["app_type","context_id","created_at","file_path","file_source","group_id","is_attached",)"
             R"("last_activated_at","name","position_x","position_y","scale","scroll_x","scroll_y","url",)"
             R"("visible_on_canvas"],"name":"New","url":"u"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_then_look(envelope("canvasApp.restore", c.args), looked), entities_ids(c.expected));
    }
}

TEST_F(CanvasAppsTest, RestoreOfAGroupedLiveCardRunsTheFalloutFirst) {
    // A pair: the restored card and a touching note. The note must not be
    // left alone in the group.
    exec(
        entities_ids("UPDATE canvas_app SET group_id = '{G}', position_x = 0, position_y = 0 WHERE id = '{P1}';"
                     "UPDATE canvas_note SET group_id = NULL WHERE id = '{N2}';"
                     "UPDATE canvas_note SET position_x = 0.34, position_y = 0 WHERE id = '{N1}'"));
    // Sends P1 with the position, name and URL it already has, so leaving the group is the change
    // that matters. N2 was released beforehand, so P1 and N1 are the whole group, and taking P1
    // out would leave a group of one.
    ASSERT_EQ(run_ids(R"({"name": "canvasApp.restore", "args": {"id": "{P1}", "contextId": "{A}", "name": "P1",
                          "positionX": 0, "positionY": 0, "url": "https://a.test"}})"),
              "OK");
    // A subquery without a row gives null, so a null `group_deleted` means that the group's row no
    // longer exists; a group that was only marked as deleted would read true.
    EXPECT_EQ(rows(entities_ids("SELECT (SELECT group_id FROM canvas_app WHERE id = '{P1}') AS app, "
                                "(SELECT group_id FROM canvas_note WHERE id = '{N1}') AS note, "
                                "(SELECT deleted FROM canvas_group WHERE id = '{G}') AS group_deleted")),
              // The group was never sent, so it is gone for good.
              R"([{"app":null,"group_deleted":null,"note":null}])");
}

// The columns an update writes, of the row {ID}.
constexpr const char* apps_updated_look =
    "SELECT name, icon, visible_on_canvas AS v, is_attached AS att, position_x AS x, position_y AS y, scale AS s, "
    "url, scroll_x AS sx, scroll_y AS sy, file_source AS fs, file_path AS fp, updated_at > '2001-01-02Z' AS touched, "
    "ARRAY(SELECT unnest(modified_columns) ORDER BY 1) AS m FROM canvas_app WHERE id = '{ID}'";

TEST_F(CanvasAppsTest, UpdateWritesOnlyTheGivenColumns) {
    // P2 has an icon and a file reference to clear.
    exec(
        entities_ids("UPDATE canvas_app SET icon = 'old.png', file_source = 'os', file_path = '/old', "
                     "updated_at = '2001-01-01Z' WHERE id = '{P2}'"));
    // Empties the marks after the setup, so the expected lists hold nothing but the columns of the
    // update under test.
    exec(entities_ids("UPDATE canvas_app SET modified_columns = '{}' WHERE id = '{P2}'"));
    // `row` names the card to look at, because the table works on two cards: P1 has no icon and no
    // file reference, P2 has both and can show them being cleared.
    struct Case {
        const char* name;
        const char* row;
        const char* args;
        const char* expected;
    };
    // Absent keeps a column and null clears it, for the icon and for the file reference. Source
    // and path have to be cleared together, since the table allows no half reference. An icon
    // change moves updated_at but marks nothing, so `m` is empty while `touched` is true. In
    // "every column" visible_on_canvas is not marked because it was already true. The case with an
    // empty path expects a failure: the handler passes it on and the table's check refuses it.
    const Case cases[] = {
        {"only the id", "{P1}", R"({"id": "{P1}"})",
         R"([{"att":false,"fp":null,"fs":null,"icon":null,"m":[],"name":"P1","s":1.0,"sx":0.0,"sy":0.0,)"
         R"("touched":false,"url":"https://a.test","v":true,"x":10.0,"y":20.0}])"},
        {"hide an ungrouped card and move it", "{P1}", R"({"id": "{P1}", "visibleOnCanvas": false, "positionX": 11})",
         R"([{"att":false,"fp":null,"fs":null,"icon":null,"m":["position_x","visible_on_canvas"],"name":"P1","s":1.0,)"
         R"("sx":0.0,"sy":0.0,"touched":true,"url":"https://a.test","v":false,"x":11.0,"y":20.0}])"},
        {"every column", "{P1}",
         R"({"id": "{P1}", "name": "N", "icon": "i.png", "visibleOnCanvas": true, "isAttached": true, "positionX": 3,
             "positionY": -4, "scale": 2, "url": "https://z.test", "scrollX": 1, "scrollY": 2.5,
             "fileSource": "absolute", "filePath": "/a"})",
         R"([{"att":true,"fp":"/a","fs":"absolute","icon":"i.png","m":["file_path","file_source","is_attached",)"
         R"("name","position_x","position_y","scale","scroll_x","scroll_y","url"],"name":"N","s":2.0,"sx":1.0,)"
         R"("sy":2.5,"touched":true,"url":"https://z.test","v":true,"x":3.0,"y":-4.0}])"},
        {"an empty icon", "{P1}", R"({"id": "{P1}", "icon": ""})",
         R"([{"att":false,"fp":null,"fs":null,"icon":"","m":[],"name":"P1","s":1.0,"sx":0.0,"sy":0.0,)"
         R"("touched":true,"url":"https://a.test","v":true,"x":10.0,"y":20.0}])"},
        {"icon null clears it, icon absent keeps it", "{P2}", R"({"id": "{P2}", "icon": null})",
         R"([{"att":false,"fp":"/old","fs":"os","icon":null,"m":[],"name":"P2","s":1.0,"sx":0.0,"sy":0.0,)"
         R"("touched":true,"url":"https://b.test","v":true,"x":30.0,"y":40.0}])"},
        {"the file reference cleared whole", "{P2}", R"({"id": "{P2}", "fileSource": null, "filePath": null})",
         R"([{"att":false,"fp":null,"fs":null,"icon":"old.png","m":["file_path","file_source"],"name":"P2","s":1.0,)"
         R"("sx":0.0,"sy":0.0,"touched":true,"url":"https://b.test","v":true,"x":30.0,"y":40.0}])"},
        {"only the path changes", "{P2}", R"({"id": "{P2}", "filePath": ""})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_file_ref_path_check\""},
        {"two elements rename", "{P1}", R"(["{P1}", "Renamed"])",
         R"([{"att":false,"fp":null,"fs":null,"icon":null,"m":["name"],"name":"Renamed","s":1.0,"sx":0.0,"sy":0.0,)"
         R"("touched":true,"url":"https://a.test","v":true,"x":10.0,"y":20.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string looked = apps_updated_look;
        // Replaces the four characters of {ID} by a short name such as {P1}, which run_then_look
        // then turns into the real id. The order matters, as {ID} itself is not a known name and
        // would reach the SQL unreplaced.
        looked.replace(looked.find("{ID}"), 4, c.row);
        EXPECT_EQ(run_then_look(envelope("canvasApp.update", c.args), looked), entities_ids(c.expected));
    }
}

TEST_F(CanvasAppsTest, OnlyTheIdRunsNoStatement) {
    // The rows the transaction updated tell an UPDATE that changed nothing
    // apart from no UPDATE at all.
    const auto updates_by = [&](const types::mutation::CanvasAppUpdateArgs& args) -> std::string {
        // This PostgreSQL view counts the rows updated within the current transaction and includes
        // rows written with unchanged values. That is the difference this test needs, since the
        // stored row looks the same either way.
        const std::string counted = "SELECT n_tup_upd AS n FROM pg_stat_xact_user_tables WHERE relname = 'canvas_app'";
        auto tx = conn().begin();
        if (!tx) return "BEGIN: " + tx.error().to_string();
        // Counted before and after the call in the same transaction, so the result does not depend
        // on what the counter starts at.
        const std::string before = migrations::testing::sql_rows(*tx, counted);
        // Calls the handler itself and not a whole mutation, so the count covers its own
        // statements and nothing that runs around them.
        auto done = canvas_entities::update_canvas_app(*tx, args);
        const std::string after = migrations::testing::sql_rows(*tx, counted);
        // Undoes the update, so that the calls of this helper do not build on one another.
        EXPECT_TRUE(tx->rollback());
        if (!done) return done.error().to_string();
        return before == after ? "no update" : "updated";
    };
    types::mutation::CanvasAppUpdateArgs args;
    args.id = app_1;
    // Fields that are not set count as absent; with the id alone there is nothing to write and no
    // UPDATE may be sent.
    EXPECT_EQ(updates_by(args), "no update");
    args.name = std::string("P1");  // its own name: the row is written, nothing changes
    EXPECT_EQ(updates_by(args), "updated");
    EXPECT_EQ(rows(entities_ids("SELECT updated_at = '2001-01-01Z' AS kept FROM canvas_app WHERE id = '{P1}'")),
              R"([{"kept":true}])");
    // Another owner's card is still reported missing.
    args = {};
    // Again only the id is set, so no UPDATE runs that could come back without a row. The refusal
    // must therefore come from a lookup that happens even when there is nothing to write.
    args.id = app_u2;
    EXPECT_EQ(updates_by(args), entities_ids("canvasApp {PU2} is missing or unavailable"));
}

TEST_F(CanvasAppsTest, UpdateRefusesInItsOrder) {
    // Puts P1 into a group and turns P2 into a file card without a URL. The first lets the
    // snapshot show whether a failed hide took the card out of its group; the second lets the
    // table test an empty URL on a file card.
    exec(
        entities_ids("UPDATE canvas_app SET group_id = '{G}' WHERE id = '{P1}';"
                     "UPDATE canvas_app SET app_type = 'file', url = '' WHERE id = '{P2}'"));
    // The order is: an empty id, the lookup of the card within the owner scope, the name, the URL,
    // then the constraints of the table. So another owner's card with an empty name is reported as
    // unavailable and its name is not mentioned. An update refuses an empty URL even for a file
    // card, although create takes one. The context cannot be changed here: the reader does not
    // know the key.
    const EntitiesLookCase cases[] = {
        {"empty id", R"({"id": "", "name": "", "url": ""})", "id must be a non-empty string"},
        {"an id that is no uuid", R"({"id": "nope", "name": ""})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"another owner's card before its values", R"({"id": "{PU2}", "name": ""})",
         "canvasApp {PU2} is missing or unavailable"},
        {"a removed card", R"({"id": "{PDEL}", "visibleOnCanvas": false})",
         "canvasApp {PDEL} is missing or unavailable"},
        {"a card of a deleted context", R"({"id": "{PINDEL}"})", "canvasApp {PINDEL} is missing or unavailable"},
        {"an unknown card", R"({"id": "{ANEW}"})", "canvasApp {ANEW} is missing or unavailable"},
        // Hiding fails with its name, and the card stays in its group.
        {"hide with an empty name", R"({"id": "{P1}", "visibleOnCanvas": false, "name": ""})",
         "name must be a non-empty string"},
        {"empty name before empty url", R"({"id": "{P1}", "url": "", "name": ""})", "name must be a non-empty string"},
        {"empty url", R"({"id": "{P1}", "url": ""})", "url must be a non-empty string"},
        {"empty url of a file card", R"({"id": "{P2}", "url": ""})", "url must be a non-empty string"},
        {"blank name", R"({"id": "{P1}", "name": "  "})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_name_check\""},
        {"blank url of a web card", R"({"id": "{P1}", "url": " "})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_url_check\""},
        {"scale 0", R"({"id": "{P1}", "scale": 0})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_scale_check\""},
        {"negative scroll", R"({"id": "{P1}", "scrollX": -1})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_scroll_check\""},
        {"a file source alone", R"({"id": "{P1}", "fileSource": "os"})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_file_ref_pair_check\""},
        {"name null", R"({"id": "{P1}", "name": null})", "READ: invalid type: null, expected a string"},
        {"a context id", R"({"id": "{P1}", "contextId": "{B}"})",
         "READ: unknown field `contextId`, expected one of `id`, `name`, `icon`, `visibleOnCanvas`, `isAttached`, "
         "`positionX`, `positionY`, `scale`, `url`, `scrollX`, `scrollY`, `fileSource`, `filePath`"},
    };
    // The cases hold only args, so the name of the mutation is passed along. The snapshot includes
    // the groups, which matters for the hide with an empty name: it must not leave P1 released.
    expect_refusals(
        cases, [&] { return apps_state(); }, "canvasApp.update");
}

TEST_F(CanvasAppsTest, HidingAGroupedCardTakesItOutOfItsGroup) {
    // A row of three touching cards in G (P1, N1, N2), and a pair in a second
    // group (P2 and a note beside it).
    exec(entities_ids(
        "UPDATE canvas_app SET group_id = '{G}', position_x = 0, position_y = 0 WHERE id = '{P1}';"
        "UPDATE canvas_note SET position_x = 0.34, position_y = 0 WHERE id = '{N1}';"
        "UPDATE canvas_note SET position_x = 0.51, position_y = 0 WHERE id = '{N2}';"
        "INSERT INTO canvas_group (id, context_id, color) VALUES ('90000000-0000-4000-8000-000000000002', '{A}', "
        "'#123456');"
        "UPDATE canvas_app SET group_id = '90000000-0000-4000-8000-000000000002', position_x = 0, position_y = 2 "
        "WHERE id = '{P2}';"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id) VALUES "
        "('40000000-0000-4000-8000-0000000000a1', '{A}', 0.34, 2, '90000000-0000-4000-8000-000000000002')"));
    // `groups` counts the live groups of the whole table, so it shows that the second group is
    // gone without naming it.
    const std::string looked =
        "SELECT (SELECT group_id FROM canvas_app WHERE id = '{P1}') AS p1, "
        "(SELECT group_id FROM canvas_note WHERE id = '{N1}') AS n1, "
        "(SELECT group_id FROM canvas_note WHERE id = '{N2}') AS n2, "
        "(SELECT group_id FROM canvas_app WHERE id = '{P2}') AS p2, "
        "(SELECT group_id FROM canvas_note WHERE id = '40000000-0000-4000-8000-0000000000a1') "
        "AS beside, (SELECT count(*) FROM canvas_group WHERE deleted = false) AS groups";
    // The trio loses the card and keeps its group; the pair dissolves.
    ASSERT_EQ(run_ids(R"({"name": "canvasApp.update", "args": {"id": "{P1}", "visibleOnCanvas": false}})"), "OK");
    // P2 shares its group with one note, so hiding it would leave that note alone; the note is
    // released and the group removed. The first group still has two members after P1 has left,
    // which is enough for it to live on.
    ASSERT_EQ(run_ids(R"({"name": "canvasApp.update", "args": {"id": "{P2}", "visibleOnCanvas": false}})"), "OK");
    // One live group is left, G with N1 and N2. Both hidden cards have no group, and neither has
    // the note that stood beside P2.
    EXPECT_EQ(rows(entities_ids(looked)),
              entities_ids(R"([{"beside":null,"groups":1,"n1":"{G}","n2":"{G}","p1":null,"p2":null}])"));
    // Shown again, it stays outside any group.
    ASSERT_EQ(run_ids(R"({"name": "canvasApp.update", "args": {"id": "{P1}", "visibleOnCanvas": true}})"), "OK");
    // Hiding does not remember the group. Showing the card again restores its visibility and
    // nothing more, so it has to be grouped anew.
    EXPECT_EQ(rows(entities_ids("SELECT visible_on_canvas AS v, group_id AS g FROM canvas_app WHERE id = '{P1}'")),
              R"([{"g":null,"v":true}])");
}

// ---- Files and folders ----

class CanvasFilesTest : public CanvasEntitiesTest {
protected:
    void SetUp() override {
        // Must come first: the inserts below refer to contexts A and DEL, which the base set-up
        // provides along with the connection.
        CanvasEntitiesTest::SetUp();
        // Adds a removed file and a live file in a deleted context. The final UPDATE has no WHERE,
        // so it brings all files to the same state: known to the server, sent, without marks and
        // dated 2001. A mark found later in a test was therefore left by that test.
        exec(entities_ids(
            "INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, "
            "position_y, deleted) VALUES ('{FDEL}', '{A}', 'os', '/gone', 'gone', false, 0, 0, true), "
            "('{FINDEL}', '{DEL}', 'os', '/old', 'old', false, 0, 0, false);"
            "UPDATE canvas_file SET \"new\" = false, modified_columns = '{}', sent_to_server = true, "
            "updated_at = '2001-01-01Z'"));
    }

    // Whole rows as JSON in id order, so a refused mutation that touched only a date or a mark
    // would still be noticed.
    std::string files_state() { return rows("SELECT to_jsonb(canvas_file) AS r FROM canvas_file ORDER BY id"); }

    void expect_file_refusals(std::span<const EntitiesLookCase> cases, std::string_view mutation) {
        expect_refusals(
            cases, [&] { return files_state(); }, mutation);
    }
};

// `count` characters: a blank, three-byte characters, a blank.
std::string files_wide_text(std::size_t count) {
    std::string out = " ";
    // Starts at 2 because the leading and the trailing blank count as characters: 255 gives one
    // blank, 253 wide characters and one blank. `count` must be at least 2, since both blanks are
    // added in any case. The result takes 3 * (count - 2) + 2 bytes.
    for (std::size_t i = 2; i < count; ++i) out += "日";
    return out + " ";
}

constexpr const char* files_look =
    "SELECT context_id AS c, file_source AS fs, file_path AS fp, name, is_directory AS dir, position_x AS x, "
    "position_y AS y, scale AS s, group_id AS g, deleted AS d, ARRAY(SELECT unnest(modified_columns) ORDER BY 1) "
    "AS m FROM canvas_file WHERE id = '{ID}'";

// Takes a short name as well as an id, because run_then_look replaces names in the query later.
// Only the first {ID} is replaced, and the query must contain one: replace throws if find has
// found nothing.
std::string files_look_at(const char* id) {
    std::string looked = files_look;
    looked.replace(looked.find("{ID}"), 4, id);
    return looked;
}

TEST_F(CanvasFilesTest, CreateStoresTheTextsAsSent) {
    // The array form is id, context, source, path, name, directory flag, x, y, scale, and all nine
    // are required. Blanks around path and name are stored as sent. Positions may be negative
    // while the scale must be above zero. An archived context takes new files, as it does app
    // cards.
    const EntitiesLookCase cases[] = {
        {"object, blanks kept, negative position",
         R"({"id": "{FNEW}", "contextId": "{A}", "fileSource": "os", "filePath": " /tmp/x ", "name": " a ",
             "isDirectory": true, "positionX": -1, "positionY": 0, "scale": 0.5})",
         R"([{"c":"{A}","d":false,"dir":true,"fp":" /tmp/x ","fs":"os","g":null,"m":["context_id","file_path",)"
         R"("file_source","group_id","is_directory","name","position_x","position_y","scale"],"name":" a ","s":0.5,"x":-1.0,)"
         R"("y":0.0}])"},
        {"array of nine, an archived context", R"(["{FNEW}", "{B}", "absolute", "/x", "x", false, 0, -2.5, 3])",
         R"([{"c":"{B}","d":false,"dir":false,"fp":"/x","fs":"absolute","g":null,"m":["context_id","file_path",)"
         R"("file_source","group_id","is_directory","name","position_x","position_y","scale"],"name":"x","s":3.0,"x":0.0,)"
         R"("y":-2.5}])"},
    };
    expect_looks(cases, "canvasFile.create", files_look_at("{FNEW}"));
}

// The texts begin and end with a blank, which tells a limit on the whole text from one on the
// trimmed text: 256 characters with their blanks are 254 without, which would pass a limit of 255
// if blanks did not count.
TEST_F(CanvasFilesTest, TextLimitsCountCharactersWithTheirBlanks) {
    struct Case {
        const char* name;
        std::string path;
        std::string file_name;
        const char* expected;  // the stored lengths, or the refusal
    };
    // The longest path is 32767 characters long but 98297 bytes, 3 * 32765 + 2, so the limit
    // cannot be one on bytes. One character more is refused and not cut, unlike the name of an app
    // card.
    const Case cases[] = {
        {"longest path", files_wide_text(32767), "n", R"([{"bytes":98297,"name":1,"path":32767}])"},
        {"path one too long", files_wide_text(32768), "n", "filePath must not exceed 32767 characters"},
        {"longest name", "/p", files_wide_text(255), R"([{"bytes":2,"name":255,"path":2}])"},
        {"name one too long", "/p", files_wide_text(256), "name must not exceed 255 characters"},
    };
    const std::string looked =
        "SELECT char_length(file_path) AS path, octet_length(file_path) AS bytes, "
        "char_length(name) AS name FROM canvas_file WHERE id = '{ID}'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two copies of one query, for the new row and for F1, so that both mutations can be held
        // against the same expected text.
        std::string at_new = looked, at_f1 = looked;
        at_new.replace(at_new.find("{ID}"), 4, "{FNEW}");
        at_f1.replace(at_f1.find("{ID}"), 4, "{F1}");
        EXPECT_EQ(run_then_look(R"({"name": "canvasFile.create", "args": {"id": "{FNEW}", "contextId": "{A}",
                                    "fileSource": "os", "filePath": ")" +
                                    c.path + R"(", "name": ")" + c.file_name +
                                    R"(", "isDirectory": false, "positionX": 0, "positionY": 0, "scale": 1}})",
                                at_new),
                  c.expected)
            << "create";
        // Sends the same path and name as an update of F1. Both ways of writing a reference have
        // to enforce the same limits, otherwise a file could be renamed to a text that create
        // would refuse.
        EXPECT_EQ(run_then_look(R"({"name": "canvasFile.updateReference", "args": {"id": "{F1}",
                                    "fileSource": "os", "filePath": ")" +
                                    c.path + R"(", "name": ")" + c.file_name + R"("}})",
                                at_f1),
                  c.expected)
            << "update";
    }
}

TEST_F(CanvasFilesTest, UnicodeWhiteSpaceIsBlank) {
    // A blank, a tab, a line break, an ideographic space, a no-break space, and all of them.
    const char* blanks[] = {R"( )", R"(\t)", R"(\n)", R"(\u3000)", R"(\u00a0)", R"( \t\r\n\u3000 )"};
    for (const char* blank : blanks) {
        SCOPED_TRACE(blank);
        const std::string before = files_state();
        // Both texts are blank, and the path is reported because it is tested first.
        EXPECT_EQ(run_ids(std::string(R"({"name": "canvasFile.create", "args": {"id": "{FNEW}", "contextId": "{A}",
                              "fileSource": "os", "filePath": ")") +
                          blank + R"(", "name": ")" + blank +
                          R"(", "isDirectory": false, "positionX": 0, "positionY": 0, "scale": 1}})"),
                  "filePath must be a non-blank string");
        // With a good path the same blank name is now the first fault.
        EXPECT_EQ(run_ids(std::string(R"({"name": "canvasFile.create", "args": {"id": "{FNEW}", "contextId": "{A}",
                              "fileSource": "os", "filePath": "/p", "name": ")") +
                          blank + R"(", "isDirectory": false, "positionX": 0, "positionY": 0, "scale": 1}})"),
                  "name must be a non-blank string");
        EXPECT_EQ(run_ids(std::string(R"({"name": "canvasFile.updateReference", "args": {"id": "{F1}",
                              "fileSource": "os", "filePath": ")") +
                          blank + R"("}})"),
                  "filePath must be a non-blank string");
        // The name is sent alone, without a file reference, so its test must not depend on a path
        // being present.
        EXPECT_EQ(run_ids(std::string(R"({"name": "canvasFile.updateReference", "args": {"id": "{F1}", "name": ")") +
                          blank + R"("}})"),
                  "name must be a non-blank string");
        // One comparison for the four refusals above: none of them may have inserted the new file
        // or altered F1.
        EXPECT_EQ(files_state(), before);
    }
}

TEST_F(CanvasFilesTest, CreateRefusesInItsOrder) {
    // Named strings and not temporaries, because the table keeps only pointers to the texts built
    // from them.
    const std::string long_path = files_wide_text(32768);
    const std::string long_name = files_wide_text(256);
    // Three faults in one: a path that is too long, a blank name and the context of another owner.
    // The expected text shows that the length of the path is tested before the name is looked at.
    const std::string path_then_name = R"({"id": "{FNEW}", "contextId": "{U2}", "fileSource": "os", "filePath": ")" +
                                       long_path +
                                       R"(", "name": " ", "isDirectory": false, "positionX": 0, "positionY": 0,
                                       "scale": 1})";
    const std::string long_name_args = R"({"id": "{FNEW}", "contextId": "{U2}", "fileSource": "os", "filePath": "/p",
        "name": ")" + long_name + R"(", "isDirectory": false, "positionX": 0, "positionY": 0, "scale": 1})";
    // Create tests the scale before the id, then the context id, the path, the name and the owner
    // scope; a bad or used id is left to the insert. Negative zero is refused like zero, since it
    // is not greater than zero. A removed file still occupies its id, so creating it again fails
    // on the primary key. The source must be in lower case and is refused by the reader otherwise.
    const EntitiesLookCase cases[] = {
        {"scale 0 before an empty id",
         R"({"id": "", "contextId": "", "fileSource": "os", "filePath": "", "name": "", "isDirectory": false,
             "positionX": 0, "positionY": 0, "scale": 0})",
         "scale must be positive"},
        {"negative zero", R"(["", "", "os", "", "", false, 0, 0, -0.0])", "scale must be positive"},
        {"negative scale", R"(["{FNEW}", "{A}", "os", "/p", "p", false, 0, 0, -2])", "scale must be positive"},
        {"empty id", R"(["", "", "os", "", "", false, 0, 0, 1])", "id must be a non-empty string"},
        {"empty context", R"(["{FNEW}", "", "os", "", "", false, 0, 0, 1])", "contextId must be a non-empty string"},
        {"blank path before a blank name", R"(["{FNEW}", "{U2}", "os", " ", " ", false, 0, 0, 1])",
         "filePath must be a non-blank string"},
        {"long path before a blank name", path_then_name.c_str(), "filePath must not exceed 32767 characters"},
        {"blank name", R"(["{FNEW}", "{U2}", "os", "/p", "", false, 0, 0, 1])", "name must be a non-blank string"},
        {"long name before the owner scope", long_name_args.c_str(), "name must not exceed 255 characters"},
        {"another owner's context", R"(["{FNEW}", "{U2}", "os", "/p", "p", false, 0, 0, 1])",
         "context {U2} is missing or unavailable"},
        {"a deleted context", R"(["{FNEW}", "{DEL}", "os", "/p", "p", false, 0, 0, 1])",
         "context {DEL} is missing or unavailable"},
        {"an unknown context", R"(["{FNEW}", "{FNEW}", "os", "/p", "p", false, 0, 0, 1])",
         "context {FNEW} is missing or unavailable"},
        {"a context id that is no uuid", R"(["{FNEW}", "nope", "os", "/p", "p", false, 0, 0, 1])",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"an id that is no uuid", R"(["nope", "{A}", "os", "/p", "p", false, 0, 0, 1])",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        {"a live id", R"(["{F1}", "{A}", "os", "/p", "p", false, 0, 0, 1])",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_file_pkey\""},
        {"a removed id", R"(["{FDEL}", "{A}", "os", "/p", "p", false, 0, 0, 1])",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"canvas_file_pkey\""},
        {"a source in capitals", R"(["{FNEW}", "{A}", "Context", "/p", "p", false, 0, 0, 1])",
         "READ: unknown variant `Context`, expected one of `context`, `os`, `absolute`"},
        {"eight elements", R"(["{FNEW}", "{A}", "os", "/p", "p", false, 0, 0])",
         "READ: invalid length 8, expected struct CanvasFileCreateArgs with 9 elements"},
    };
    expect_file_refusals(cases, "canvasFile.create");
}

TEST_F(CanvasFilesTest, NumbersThatAreNotFiniteAreRefusedFirst) {
    // JSON cannot carry them; native callers can.
    const double inf = std::numeric_limits<double>::infinity();
    // NaN needs a test of its own because comparisons with it are false: a check written as "less
    // than or equal to zero" would let it through.
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double scale, x, y;
        const char* expected;
    };
    // The order is scale, x, y. The second case has three bad numbers and reports the scale.
    // Infinity is greater than zero, so being positive is not enough for it to be accepted. Note
    // and app cards instead leave such numbers to the NOT NULL columns.
    const Case cases[] = {
        {"NaN scale", nan, 0, 0, "scale must be finite"},
        {"infinite scale", inf, nan, nan, "scale must be finite"},
        {"x before y", 1, -inf, nan, "positionX must be finite"},
        {"y", 1, 0, inf, "positionY must be finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        types::mutation::CanvasFileCreateArgs file;
        file.id = entities_file_new;
        file.context_id = ctx_u2;  // invisible: the owner scope comes later
        file.file_path = "/p";
        file.name = "p";
        file.scale = c.scale;
        file.position_x = c.x;
        file.position_y = c.y;
        // Called directly with typed arguments, since there is no JSON that could hold these
        // values.
        auto created = canvas_entities::create_canvas_file(conn(), file);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().to_string(), c.expected);
    }
    types::mutation::CanvasFileUpdatePositionArgs moved;
    // A file of another user, so the texts below also show that the numbers are tested before the
    // owner scope.
    moved.id = file_u2;
    moved.position_x = nan;
    moved.position_y = inf;
    auto refused = canvas_entities::update_canvas_file_position(conn(), moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "positionX must be finite");
    // With x repaired the infinite y becomes the first fault.
    moved.position_x = 0;
    refused = canvas_entities::update_canvas_file_position(conn(), moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "positionY must be finite");
    // The y is still infinite, yet the empty id is reported: a position update tests the id before
    // its numbers, while create tests the scale before the id.
    moved.id = "";
    refused = canvas_entities::update_canvas_file_position(conn(), moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "id must be a non-empty string");
}

TEST_F(CanvasFilesTest, ReferenceUpdatesChangeOnlyWhatIsGiven) {
    // Turns F1 into a directory, so that sending false is a real change. Otherwise a handler that
    // took false for "not given" would pass unnoticed.
    exec(entities_ids("UPDATE canvas_file SET is_directory = true WHERE id = '{F1}'"));
    // Removes any mark left by the line above, since the expected lists name is_directory only
    // where the mutation itself changed it.
    exec(entities_ids("UPDATE canvas_file SET modified_columns = '{}' WHERE id = '{F1}'"));
    // Each part is optional, but source and path go as a pair. The array form is id, source, path,
    // so three elements change the reference and leave name and directory flag alone. Position and
    // scale are read as well, to show that a new reference does not move the card.
    const EntitiesLookCase cases[] = {
        {"all four", R"({"id": "{F1}", "fileSource": "os", "filePath": "/b", "name": "b", "isDirectory": false})",
         R"([{"c":"{A}","d":false,"dir":false,"fp":"/b","fs":"os","g":null,"m":["file_path","file_source",)"
         R"("is_directory","name"],"name":"b","s":1.0,"x":0.0,"y":0.0}])"},
        {"a name with blanks", R"({"id": "{F1}", "name": " b "})",
         R"([{"c":"{A}","d":false,"dir":true,"fp":"a.txt","fs":"context","g":null,"m":["name"],"name":" b ",)"
         R"("s":1.0,"x":0.0,"y":0.0}])"},
        {"isDirectory false alone", R"({"id": "{F1}", "isDirectory": false})",
         R"([{"c":"{A}","d":false,"dir":false,"fp":"a.txt","fs":"context","g":null,"m":["is_directory"],)"
         R"("name":"a.txt","s":1.0,"x":0.0,"y":0.0}])"},
        {"the reference as an array", R"(["{F1}", "absolute", "/c"])",
         R"([{"c":"{A}","d":false,"dir":true,"fp":"/c","fs":"absolute","g":null,"m":["file_path","file_source"],)"
         R"("name":"a.txt","s":1.0,"x":0.0,"y":0.0}])"},
    };
    expect_looks(cases, "canvasFile.updateReference", files_look_at("{F1}"));
}

// The order is: an empty id, half a file reference, nothing to change, the path, the name, the
// owner scope. The shape of the request thus comes before its values, and the values come before
// any look at the database.
TEST_F(CanvasFilesTest, ReferenceUpdatesRefuseInTheirOrder) {
    // The path is one character too long and the name is blank; the path has to win.
    const std::string long_path =
        R"({"id": "{F1}", "fileSource": "os", "filePath": ")" + files_wide_text(32768) + R"(", "name": " "})";
    // The file belongs to another user, so the text about its length shows that the name is tested
    // before the owner scope.
    const std::string long_name = R"({"id": "{FU2}", "name": ")" + files_wide_text(256) + R"("})";
    // A path without its source is refused for being alone, even though it is blank too. With only
    // the id the call is an error, also for a removed file, whereas the updates of notes and app
    // cards accept that form and do nothing. Null is refused for the source, because a canvas file
    // cannot lose its reference as an app card can.
    const EntitiesLookCase cases[] = {
        {"empty id first", R"({"id": "", "fileSource": "os"})", "id must be a non-empty string"},
        {"a source alone, even with a good name", R"({"id": "{F1}", "fileSource": "os", "name": "n"})",
         "canvasFile.updateReference requires fileSource and filePath together"},
        {"a path alone, before its value", R"({"id": "{F1}", "filePath": " ", "name": " "})",
         "canvasFile.updateReference requires fileSource and filePath together"},
        {"only the id", R"({"id": "{F1}"})", "canvasFile.updateReference requires fileRef, name, or isDirectory"},
        {"only the id of a missing file", R"(["{FDEL}"])",
         "canvasFile.updateReference requires fileRef, name, or isDirectory"},
        {"blank path before a blank name", R"({"id": "{F1}", "fileSource": "os", "filePath": "", "name": " "})",
         "filePath must be a non-blank string"},
        {"long path before a blank name", long_path.c_str(), "filePath must not exceed 32767 characters"},
        {"values before the owner scope", long_name.c_str(), "name must not exceed 255 characters"},
        {"another owner's file", R"({"id": "{FU2}", "isDirectory": true})",
         "canvasFile {FU2} is missing or unavailable"},
        {"a removed file", R"({"id": "{FDEL}", "name": "n"})", "canvasFile {FDEL} is missing or unavailable"},
        {"a file of a deleted context", R"({"id": "{FINDEL}", "name": "n"})",
         "canvasFile {FINDEL} is missing or unavailable"},
        {"an unknown file", R"({"id": "{FNEW}", "name": "n"})", "canvasFile {FNEW} is missing or unavailable"},
        {"an id that is no uuid", R"({"id": "nope", "name": "n"})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"name null", R"({"id": "{F1}", "name": null})", "READ: invalid type: null, expected a string"},
        {"source null", R"({"id": "{F1}", "fileSource": null, "filePath": "/p"})",
         "READ: invalid type: null, expected string or map"},
    };
    expect_file_refusals(cases, "canvasFile.updateReference");
}

TEST_F(CanvasFilesTest, PositionUpdatesMoveOnly) {
    // Both axes are written, but only a changed one is marked: F1 stands at 0, 0, so moving it to
    // 0, 7 marks position_y alone.
    const EntitiesLookCase moves[] = {
        {"object", R"({"id": "{F1}", "positionX": -3, "positionY": 0.25})",
         R"([{"c":"{A}","d":false,"dir":false,"fp":"a.txt","fs":"context","g":null,"m":["position_x","position_y"],)"
         R"("name":"a.txt","s":1.0,"x":-3.0,"y":0.25}])"},
        {"array, one axis unchanged", R"(["{F1}", 0, 7])",
         R"([{"c":"{A}","d":false,"dir":false,"fp":"a.txt","fs":"context","g":null,"m":["position_y"],)"
         R"("name":"a.txt","s":1.0,"x":0.0,"y":7.0}])"},
    };
    expect_looks(moves, "canvasFile.updatePosition", files_look_at("{F1}"));
    // Both axes are required here, while the rect updates of notes and app cards take either one.
    // The id is looked up among the files only, so the id of an existing note counts as missing.
    const EntitiesLookCase refusals[] = {
        {"empty id", R"(["", 1, 1])", "id must be a non-empty string"},
        {"another owner's file", R"(["{FU2}", 1, 1])", "canvasFile {FU2} is missing or unavailable"},
        {"a removed file", R"(["{FDEL}", 1, 1])", "canvasFile {FDEL} is missing or unavailable"},
        {"a file of a deleted context", R"(["{FINDEL}", 1, 1])", "canvasFile {FINDEL} is missing or unavailable"},
        {"a note's id", R"(["{N1}", 1, 1])", "canvasFile {N1} is missing or unavailable"},
        {"an id that is no uuid", R"(["nope", 1, 1])",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"one axis missing", R"({"id": "{F1}", "positionX": 1})", "READ: missing field `positionY`"},
    };
    expect_file_refusals(refusals, "canvasFile.updatePosition");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
