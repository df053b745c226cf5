#include "plugins/db/mutations/canvas_entities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// Replaces the seed's short names ({A}, {N1}, ...) in a text with their ids.
std::string entities_ids(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"{A}", ctx_a},         {"{B}", ctx_b},       {"{U1}", ctx_u1},         {"{U2}", ctx_u2},
        {"{DEL}", ctx_del},     {"{G}", group_g},     {"{N1}", note_1},         {"{N2}", note_2},
        {"{NDEL}", note_del},   {"{NU2}", note_u2},   {"{NINDEL}", note_in_del}, {"{NNEW}", note_new},
        {"{P1}", app_1},        {"{PDEL}", app_del},  {"{PU2}", app_u2},        {"{PINDEL}", app_in_del},
    };
    for (const auto& [name, id] : names) {
        const std::string key = name;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), id);
    }
    return text;
}

class CanvasEntitiesTest : public CanvasFixture {
protected:
    std::string run_ids(const std::string& envelope) { return run(entities_ids(envelope)); }

    // Runs the envelope in a transaction, reads `sql` inside it and rolls
    // back: the rows, or the mutation's failure.
    std::string run_then_look(const std::string& envelope, const std::string& sql) {
        auto parsed = json::parse(entities_ids(envelope));
        if (!parsed) return "PARSE: " + parsed.error().to_string();
        auto read = json::read<types::mutation::ExecuteMutationInput>(*parsed);
        if (!read) return "READ: " + read.error().to_string();
        auto tx = conn().begin();
        if (!tx) return "BEGIN: " + tx.error().to_string();
        auto done = execute_mutation(*tx, types::mutation::DbMutationInput(std::move(*read)));
        std::string out = done ? migrations::testing::sql_rows(*tx, entities_ids(sql)) : done.error().to_string();
        auto rolled_back = tx->rollback();
        EXPECT_TRUE(rolled_back) << rolled_back.error().to_string();
        return out;
    }

    std::string note(const char* id) {
        return rows(fmt::format(
            "SELECT context_id AS c, position_x AS x, position_y AS y, scale AS s, color, content, group_id AS g, "
            "deleted AS d, \"new\" AS n, sent_to_server AS sent, created_at < '2001-01-01Z' AS old, "
            "ARRAY(SELECT unnest(modified_columns) ORDER BY 1) AS m FROM canvas_note WHERE id = '{}'",
            id));
    }
};

TEST_F(CanvasEntitiesTest, CreateInsertsANewTrackedNote) {
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}",
                          "positionX": 5, "positionY": -6.5, "color": "#abc", "content": "a\r\nb"}})"),
              "OK");
    // Every tracked column is marked for the server, the row is new.
    EXPECT_EQ(note(note_new),
              entities_ids(R"([{"c":"{A}","color":"#AABBCC","content":"a\nb","d":false,"g":null,)"
                           R"("m":["color","content","context_id","group_id","position_x","position_y","scale"],)"
                           R"("n":true,"old":false,"s":1.0,"sent":false,"x":5.0,"y":-6.5}])"));
}

struct EntitiesCreateCase {
    const char* name;
    const char* args;  // of canvasNote.create, with the new id and context A
    const char* expected;  // color, content and scale as stored
};

TEST_F(CanvasEntitiesTest, CreateNormalisesColourAndTextAndDefaults) {
    const std::string big(2000, 'x');
    const std::string looked = "SELECT color, char_length(content) AS len, content = repeat('x', 1500) AS cut, "
                               "scale AS s FROM canvas_note WHERE id = '{NNEW}'";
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
    EXPECT_EQ(run_then_look(R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}",
                                "positionX": 0, "positionY": 0, "content": ")" + big + R"("}})",
                            looked),
              R"([{"color":"#F7EECC","cut":true,"len":1500,"s":1.0}])");
}

TEST_F(CanvasEntitiesTest, RestoreRevivesADeletedNoteOutsideItsGroup) {
    exec(entities_ids("UPDATE canvas_note SET group_id = '{G}' WHERE id = '{NDEL}'"));
    exec(entities_ids("UPDATE canvas_note SET modified_columns = '{}', sent_to_server = true WHERE id = '{NDEL}'"));
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{NDEL}", "contextId": "{A}",
                          "positionX": 50, "positionY": 60, "scale": 2, "color": 65280, "content": "back"}})"),
              "OK");
    // created_at is kept; only the columns whose value changed are marked.
    EXPECT_EQ(note(note_del),
              entities_ids(R"([{"c":"{A}","color":"#00FF00","content":"back","d":false,"g":null,)"
                           R"("m":["color","content","group_id","position_x","position_y"],"n":false,"old":true,"s":2.0,)"
                           R"("sent":false,"x":50.0,"y":60.0}])"));
}

TEST_F(CanvasEntitiesTest, RestoreOfALiveNoteTakesItOutOfItsGroupAndFollowsTheContext) {
    ASSERT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{N1}", "contextId": "{B}",
                          "positionX": 1, "positionY": 2}})"),
              "OK");
    EXPECT_EQ(note(note_1),
              entities_ids(R"([{"c":"{B}","color":"#F7EECC","content":"","d":false,"g":null,)"
                           R"("m":["color","content","context_id","group_id"],"n":false,"old":true,"s":1.0,"sent":false,)"
                           R"("x":1.0,"y":2.0}])"));
}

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

TEST_F(CanvasEntitiesTest, RestoreNeverTakesANoteOfAContextTheOwnerCannotSee) {
    struct Case {
        const char* owner;
        const char* note;
        const char* context;
    };
    // Another owner's note, and a note left in a deleted context, each restored
    // into a visible context of the current owner.
    for (const Case& c : {Case{nullptr, "{NU2}", "{A}"}, Case{nullptr, "{NINDEL}", "{A}"},
                          Case{user_1, "{NU2}", "{U1}"}}) {
        SCOPED_TRACE(c.note);
        set_owner(c.owner);
        const std::string before = canvas_state();
        EXPECT_EQ(run_ids(std::string(R"({"name": "canvasNote.restore", "args": {"id": ")") + c.note +
                          R"(", "contextId": ")" + c.context + R"(", "positionX": 0, "positionY": 0}})"),
                  entities_ids(std::string("canvasNote ") + c.note + " is missing or unavailable"));
        EXPECT_EQ(canvas_state(), before);
    }
    // Its owner restores it.
    set_owner(user_2);
    EXPECT_EQ(run_ids(R"({"name": "canvasNote.restore", "args": {"id": "{NU2}", "contextId": "{U2}",
                          "positionX": 0, "positionY": 0, "content": "mine"}})"),
              "OK");
    EXPECT_EQ(rows(entities_ids("SELECT content FROM canvas_note WHERE id = '{NU2}'")), R"([{"content":"mine"}])");
}

struct EntitiesLookCase {
    const char* name;
    const char* envelope;
    const char* expected;
};

TEST_F(CanvasEntitiesTest, UpdateChangesOnlyTheGivenColumns) {
    const std::string looked = "SELECT color, content, updated_at > '2001-01-02Z' AS touched, modified_columns AS m, "
                               "sent_to_server AS sent FROM canvas_note WHERE id = '{N1}'";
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
        {"neither", R"({"id": "{N1}"})",
         R"([{"color":"#010203","content":"one","m":[],"sent":true,"touched":false}])"},
        {"same value", R"({"id": "{N1}", "color": "#010203"})",
         R"([{"color":"#010203","content":"one","m":[],"sent":true,"touched":false}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_then_look(std::string(R"({"name": "canvasNote.update", "args": )") + c.envelope + "}", looked),
                  c.expected);
    }
}

TEST_F(CanvasEntitiesTest, RectUpdatesMoveAndScaleOnly) {
    const std::string note_looked = "SELECT position_x AS x, position_y AS y, scale AS s, group_id = '{G}' AS grouped, "
                                    "updated_at > '2001-01-02Z' AS touched, modified_columns AS m FROM canvas_note "
                                    "WHERE id = '{N1}'";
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_then_look(c.envelope, note_looked), c.expected);
    }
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
    types::mutation::RectUpdateArgs rect;
    rect.id = note_1;
    rect.scale = std::nan("");
    auto moved = canvas_entities::update_canvas_note_rect(conn(), rect);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(),
              "failed to execute embedded DB mutation SQL: null value in column \"scale\" of relation "
              "\"canvas_note\" violates not-null constraint");

    types::mutation::CanvasNoteCreateArgs note;
    note.id = note_new;
    note.context_id = ctx_a;
    note.position_x = -inf;
    auto created = canvas_entities::create_canvas_note(conn(), note, canvas_entities::CreateMode::Create);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(),
              "failed to execute embedded DB mutation SQL: null value in column \"position_x\" of relation "
              "\"canvas_note\" violates not-null constraint");

    update::PartialUpdate u;
    canvas_entities::append_rect_update(u, 1.0, std::nullopt, inf);
    EXPECT_EQ(u.columns, (std::vector<std::string_view>{"position_x", "scale"}));
    EXPECT_EQ(json::dump(Json(u.params)), "[1.0,null]");
}

TEST_F(CanvasEntitiesTest, FailuresAndTheirTexts) {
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
        {"app rect: scale -1", R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "positionX": 4, "scale": -1}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"canvas_app\" violates check constraint "
         "\"canvas_app_scale_check\""},
        {"app rect: id not a uuid", R"({"name": "canvasApp.updateRect", "args": {"id": "nope"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = canvas_state();
        EXPECT_EQ(run_ids(c.envelope), entities_ids(c.expected));
        EXPECT_EQ(canvas_state(), before);
    }
}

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = canvas_state();
        EXPECT_EQ(run_ids(c.envelope), entities_ids(c.expected));
        EXPECT_EQ(canvas_state(), before);
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
