/*
 * Drives the two group mutations and their look-up helpers against a seeded database and compares
 * messages, statements sent and rows left behind. Most texts are written with short names in
 * braces, which groups_ids turns into real ids in the arguments and in the expected answers alike.
 * A mutation goes in either as JSON through the named mutation, which yields "OK" or an error
 * text, or directly through a recording executor, which also yields the statements in the order
 * they were sent. The state of the tables is read back as JSON text in a fixed order, so that
 * before and after can be compared as strings. The last test needs no database, since the function
 * under it works on the arguments alone.
 */
#include "plugins/db/mutations/canvas_groups.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;
namespace mt = types::mutation;
using canvas_groups::MemberState;

// Rows of these tests, beside the shared seed.
constexpr const char* group_three = "91000000-0000-4000-8000-000000000003";   // A: T1 T2 T3
// The row exists but is marked deleted, so the id gets two different answers: creating it fails
// with "already exists", while using or deleting it fails with "is missing or unavailable".
constexpr const char* group_dead = "91000000-0000-4000-8000-00000000000d";    // A, deleted
// Its context belongs to the same owner as context A, so the group is found by the look-up and
// refused for being in another context, not for being missing.
constexpr const char* group_in_b = "91000000-0000-4000-8000-00000000000b";    // B: B1 B2
constexpr const char* group_u2 = "91000000-0000-4000-8000-000000000022";      // U2: U21 U22
// The group row itself is live and only its context is deleted, which shows that the look-ups test
// the context as well as the group.
constexpr const char* group_in_del = "91000000-0000-4000-8000-0000000000dd";  // DEL
// Absent from the seeded rows until a test creates it. A later update in the same test may then
// name it as an existing group.
constexpr const char* group_new = "91000000-0000-4000-8000-0000000000aa";     // not in the table
// Not created by the updates here, so it stands for an id that no look-up can find.
constexpr const char* group_nope = "91000000-0000-4000-8000-0000000000ff";    // not in the table
// Letters in the ids, so that an upper-case form differs.
constexpr const char* t_1 = "41000000-0000-4000-8000-0000000000a1";
constexpr const char* t_2 = "41000000-0000-4000-8000-0000000000a2";
constexpr const char* t_3 = "41000000-0000-4000-8000-0000000000a3";
constexpr const char* free_1 = "41000000-0000-4000-8000-000000000011";  // A, no group
constexpr const char* free_2 = "41000000-0000-4000-8000-000000000012";  // A, no group
constexpr const char* b_1 = "41000000-0000-4000-8000-0000000000b1";
constexpr const char* b_2 = "41000000-0000-4000-8000-0000000000b2";
constexpr const char* u2_1 = "41000000-0000-4000-8000-000000000021";
constexpr const char* u2_2 = "41000000-0000-4000-8000-000000000022";

// Replaces the names in braces by the ids they stand for. The same call is made on arguments, on
// SQL and on expected messages, so a case can say {T1} on both sides and still compare full ids.
std::string groups_ids(std::string text) {
    // Both braces are part of each name. This keeps {G} from matching inside {G3}, and leaves the
    // braces of the surrounding JSON alone, because no JSON object here has the form of a listed
    // name. A new name must be added here before a text can use it.
    const std::pair<const char*, const char*> names[] = {
        {"{A}", ctx_a},          {"{B}", ctx_b},
        {"{U2}", ctx_u2},        {"{DEL}", ctx_del},
        {"{G}", group_g},        {"{G3}", group_three},
        {"{GDEAD}", group_dead}, {"{GB}", group_in_b},
        {"{GU2}", group_u2},     {"{GDEL}", group_in_del},
        {"{X}", group_new},      {"{NOPE}", group_nope},
        {"{N1}", note_1},        {"{N2}", note_2},
        {"{NDEL}", note_del},    {"{NU2}", note_u2},
        {"{NNEW}", note_new},    {"{T1}", t_1},
        {"{T2}", t_2},           {"{T3}", t_3},
        {"{F1}", free_1},        {"{F2}", free_2},
        {"{B1}", b_1},           {"{U21}", u2_1},
        {"{P1}", app_1},         {"{FILE1}", file_1},
        {"{S1}", split_1},
    };
    return replace_names(std::move(text), names);
}

// Adds groups and notes that differ in one respect at a time (deleted, other context, other owner,
// deleted context) to the shared canvas rows, and holds the helpers that run an update and read
// the result back.
class CanvasGroupsTest : public CanvasFixture {
protected:
    // The base set-up must run first: the rows below refer to contexts that are not inserted here.
    void SetUp() override {
        CanvasFixture::SetUp();
        // The closing UPDATE has no WHERE, so it also covers the groups of the shared seed, such
        // as {G}. The tests that send a DELETE and then read deleted = true depend on it, because
        // they need the row to survive its deletion.
        exec(groups_ids(R"(
            INSERT INTO canvas_group (id, context_id, color, deleted) VALUES
              ('{G3}', '{A}', '#123456', false), ('{GDEAD}', '{A}', '#654321', true),
              ('{GB}', '{B}', '#222222', false), ('{GU2}', '{U2}', '#333333', false),
              ('{GDEL}', '{DEL}', '#444444', false);
            INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id) VALUES
              ('{T1}', '{A}', 0, 0, '{G3}'), ('{T2}', '{A}', 0.2, 0, '{G3}'), ('{T3}', '{A}', 0.4, 0, '{G3}'),
              ('{F1}', '{A}', 1, 1, NULL), ('{F2}', '{A}', 1.2, 1, NULL),
              ('41000000-0000-4000-8000-0000000000b1', '{B}', 0, 0, '{GB}'),
              ('41000000-0000-4000-8000-0000000000b2', '{B}', 0, 0, '{GB}'),
              ('{U21}', '{U2}', 0, 0, '{GU2}'), ('41000000-0000-4000-8000-000000000022', '{U2}', 0, 0, '{GU2}');
            -- As if the server knew the groups: their deletion is a soft one.
            UPDATE canvas_group SET "new" = false, modified_columns = '{}', sent_to_server = true;)"));
    }

    // Takes only the "args" object and wraps it in the named mutation, so the JSON reader is
    // exercised too. Names in braces are replaced here, and callers pass them unreplaced.
    std::string update(const std::string& args) {
        return run(groups_ids(R"({"name": "canvasGroup.update", "args": )" + args + "}"));
    }

    // Every group and every member's group and geometry.
    std::string groups_state() {
        // Both parts are ordered by id, so two equal states give equal texts. The time of the last
        // update is among the columns, so a change to that alone also makes the texts differ.
        return rows("SELECT id, context_id AS c, color, deleted AS d FROM canvas_group ORDER BY id") +
               rows(
                   "SELECT id, group_id AS g, position_x AS x, position_y AS y, scale AS s, deleted AS d, "
                   "updated_at AS u FROM (SELECT id, group_id, position_x, position_y, scale, deleted, updated_at "
                   "FROM canvas_note UNION ALL SELECT id, group_id, position_x, position_y, scale, deleted, "
                   "updated_at FROM canvas_app UNION ALL SELECT id, group_id, position_x, position_y, scale, "
                   "deleted, updated_at FROM canvas_split UNION ALL SELECT id, group_id, position_x, position_y, "
                   "scale, deleted, updated_at FROM canvas_file) AS m ORDER BY id");
    }

    // Runs the update directly through a recording executor in one
    // transaction: the outcome, and the first line of every statement sent.
    std::pair<std::string, std::vector<std::string>> recorded(const mt::CanvasGroupUpdateArgs& args) {
        // Declared outside the transaction so that the statements are still at hand when the
        // update fails and its writes are rolled back.
        std::vector<std::string> heads;
        // The lambda returns the update's own result, so an error ends the transaction as a failed
        // one, while success leaves the rows for the reads that follow in the test.
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            RecordingExecutor recording(tx);
            auto result = canvas_groups::apply_group_update(recording, args);
            // Copied before the recorder goes out of scope, and on failure as well: the number of
            // statements sent before a refusal shows how far the checks had come.
            heads = recording.heads();
            return result;
        });
        return {done ? "OK" : done.error().to_string(), heads};
    }

    // Builds typed arguments from the same JSON notation that update() takes, for the tests that
    // go through recorded(). The text here is the bare arguments object, without the mutation's
    // name around it.
    mt::CanvasGroupUpdateArgs read_update(const std::string& args) {
        auto parsed = json::parse(groups_ids(args));
        EXPECT_TRUE(parsed) << parsed.error().to_string();
        auto read = json::read<mt::CanvasGroupUpdateArgs>(*parsed);
        EXPECT_TRUE(read) << read.error().to_string();
        // A failed read has already been reported by the expectation above, which does not stop
        // the test, so a value must still be returned: empty arguments.
        return read ? *read : mt::CanvasGroupUpdateArgs{};
    }

    // Reads notes only; members of other kinds need their own query. The condition may use names
    // in braces. In the resulting JSON the keys stand in alphabetical order, not in the order of
    // the SELECT, which is why the expected texts have "g" before "id".
    std::string member_groups(const std::string& where) {
        return rows(groups_ids("SELECT id, group_id AS g FROM canvas_note WHERE " + where + " ORDER BY id"));
    }
};

// One refused update: the arguments and the exact message. Both may hold names in braces, which
// are replaced when the case runs.
struct GroupRefusalCase {
    const char* name;
    const char* args;
    const char* expected;
};

// The cases follow the order of the checks: context, member list, delete ids, create ids and
// colours, each patch's own values, groups, member rows, and last the rules on whole groups. A
// created id is looked up regardless of owner or deletion, so {GU2} "already exists" here although
// it is "missing" when named for deletion. The upper-case case finds the row of T1, but the id as
// sent differs as text from the lower-case one in the live set, so the membership counts as stale.
TEST_F(CanvasGroupsTest, UpdateRefusesInCheckOrderAndWritesNothing) {
    // Each row also carries faults of later checks, so the message shows
    // which check ran first.
    const std::vector<GroupRefusalCase> cases = {
        {"empty context id before an empty member list",
         R"({"contextId": "", "createGroups": [], "deleteGroupIds": [""], "members": []})",
         "contextId must be a non-empty string"},
        {"deleted context", R"({"contextId": "{DEL}", "createGroups": [], "deleteGroupIds": [], "members": []})",
         "context {DEL} is missing or unavailable"},
        {"another owner's context", R"({"contextId": "{U2}", "createGroups": [], "deleteGroupIds": [], "members": []})",
         "context {U2} is missing or unavailable"},
        {"not a uuid", R"({"contextId": "nope", "createGroups": [], "deleteGroupIds": [], "members": []})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\""},
        {"no patches", R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [""], "members": []})",
         "members must not be empty"},
        {"same member twice",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [""],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}, {"member": {"kind": "note", "id": "{F1}"}}]})",
         "members must not contain duplicates"},
        {"empty delete id",
         R"({"contextId": "{A}", "createGroups": [{"id": "", "color": "x"}], "deleteGroupIds": ["{G}", ""],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "deleteGroupIds must be a non-empty string"},
        {"repeated delete id",
         R"({"contextId": "{A}", "createGroups": [{"id": "", "color": "x"}], "deleteGroupIds": ["{G}", "{G}"],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "deleteGroupIds must not contain duplicates"},
        {"empty create id",
         R"({"contextId": "{A}", "createGroups": [{"id": "", "color": "x"}], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": ""}}]})",
         "createGroups.id must be a non-empty string"},
        {"repeated create id",
         R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#111111"}, {"id": "{X}", "color": "x"}],
             "deleteGroupIds": [], "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "createGroups must not contain duplicate ids"},
        {"bad colour before create-and-delete",
         R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#12345"}], "deleteGroupIds": ["{X}"],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "createGroups.color must be a hex color"},
        {"created and deleted",
         R"({"contextId": "{A}", "createGroups": [{"id": "{G}", "color": "#123456"}], "deleteGroupIds": ["{G}"],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "new canvas group cannot also be deleted"},
        {"created id is a live group",
         R"({"contextId": "{A}", "createGroups": [{"id": "{G}", "color": "#123456"}], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": ""}}]})",
         "canvasGroup {G} already exists"},
        {"created id is a deleted group",
         R"({"contextId": "{A}", "createGroups": [{"id": "{GDEAD}", "color": "#123456"}], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": ""}}]})",
         "canvasGroup {GDEAD} already exists"},
        {"created id is another owner's group",
         R"({"contextId": "{A}", "createGroups": [{"id": "{GU2}", "color": "#123456"}], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": ""}}]})",
         "canvasGroup {GU2} already exists"},
        {"empty member id before a bad scale",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": ""}, "scale": 0}]})",
         "member.id must be a non-empty string"},
        {"zero scale before an empty group id",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "expectedGroupId": "", "scale": 0}]})",
         "member scale must be finite and positive"},
        {"negative scale",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "scale": -1}]})",
         "member scale must be finite and positive"},
        {"empty expected group",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "expectedGroupId": ""}]})",
         "groupId must be a non-empty string"},
        {"empty target group",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "groupId": ""}]})",
         "groupId must be a non-empty string"},
        {"a new group as expected group before an unknown group",
         R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#123456"}], "deleteGroupIds": ["{NOPE}"],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "expectedGroupId": "{X}"}]})",
         "new canvas group cannot be an expected group"},
        {"unknown target group before an unknown member",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{NNEW}"}, "groupId": "{NOPE}"}]})",
         "canvasGroup {NOPE} is missing or unavailable"},
        {"deleted group",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": ["{GDEAD}"],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "canvasGroup {GDEAD} is missing or unavailable"},
        {"another owner's group",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": ["{GU2}"],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}]})",
         "canvasGroup {GU2} is missing or unavailable"},
        {"group of a deleted context",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "expectedGroupId": "{GDEL}"}]})",
         "canvasGroup {GDEL} is missing or unavailable"},
        {"group of another context",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{NNEW}"}, "groupId": "{GB}"}]})",
         "canvasGroup {GB} belongs to another context"},
        {"unknown member",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}}, {"member": {"kind": "note", "id": "{NNEW}"}}]})",
         "canvas note {NNEW} is missing or unavailable"},
        {"deleted member", R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{NDEL}"}}]})",
         "canvas note {NDEL} is missing or unavailable"},
        {"a note named as an app", R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "app", "id": "{N1}"}}]})",
         "canvas app {N1} is missing or unavailable"},
        {"another owner's member", R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{NU2}"}}]})",
         "canvas note {NU2} is missing or unavailable"},
        {"member of another context", R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{B1}"}}]})",
         "canvas note {B1} belongs to another context"},
        {"member is in another group than expected",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{T1}"}, "expectedGroupId": "{G}", "groupId": "{G}"}]})",
         "canvas note {T1} group changed since update started"},
        {"member is in a group, none expected",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{N1}"}, "groupId": "{G}"}]})",
         "canvas note {N1} group changed since update started"},
        {"a member named in upper case is not in its group's live set",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": ["{G3}"],
             "members": [{"member": {"kind": "note", "id": "UPPER_T1"}, "expectedGroupId": "{G3}"},
                         {"member": {"kind": "note", "id": "{T2}"}, "expectedGroupId": "{G3}"},
                         {"member": {"kind": "note", "id": "{T3}"}, "expectedGroupId": "{G3}"}]})",
         "expected canvas group membership is stale"},
        {"deleted group keeps a member",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": ["{G}"],
             "members": [{"member": {"kind": "note", "id": "{N1}"}, "expectedGroupId": "{G}"}]})",
         "all live members of deleted canvasGroup {G} must be moved"},
        {"new group of one",
         R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#123456"}], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{F1}"}, "groupId": "{X}"}]})",
         "live canvasGroup {X} must have at least two members"},
        {"kept group left with one",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{N1}"}, "expectedGroupId": "{G}"},
                         {"member": {"kind": "note", "id": "{N2}"}, "expectedGroupId": "{G}", "groupId": "{G}"}]})",
         "live canvasGroup {G} must have at least two members"},
        {"one member of three moved without the others",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{T1}"}, "expectedGroupId": "{G3}", "groupId": "{G3}",
                          "position": {"positionX": 0.01, "positionY": 0}}]})",
         "updating canvasGroup {G3} requires its full member snapshot"},
        {"one member of three rescaled with one other",
         R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
             "members": [{"member": {"kind": "note", "id": "{T1}"}, "expectedGroupId": "{G3}", "groupId": "{G3}",
                          "scale": 2},
                         {"member": {"kind": "note", "id": "{T2}"}, "expectedGroupId": "{G3}", "groupId": "{G3}"}]})",
         "updating canvasGroup {G3} requires its full member snapshot"},
    };
    // Taken once for the whole table: no case may change anything, so the same text must hold
    // after each of them.
    const std::string before = groups_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args;
        // UPPER_T1 has no braces, so groups_ids would leave it as it is, and it must be replaced
        // before update() is called. The 8 is the length of that word. The loop ends because the
        // inserted id does not contain the word again.
        for (auto at = args.find("UPPER_T1"); at != std::string::npos; at = args.find("UPPER_T1")) {
            args.replace(at, 8, upper_case(t_1));
        }
        EXPECT_EQ(update(args), groups_ids(c.expected));
        // Compared after each case and not once at the end, so that the trace names the case that
        // wrote something.
        EXPECT_EQ(groups_state(), before);
    }
}

// JSON has no notation for infinity or NaN, so these values can't be sent as text. The arguments
// are built in C++ and given to the update directly.
TEST_F(CanvasGroupsTest, NonFiniteGeometryIsRefusedBeforeAnyLookUp) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<mt::CanvasGroupPositionArgs> position;
        std::optional<double> scale;
        const char* expected;
    };
    // The first row has a scale of 0 as well, so its message shows that the position is checked
    // before the scale. Negative zero compares equal to zero and is therefore not positive. NaN
    // fails every ordered comparison, so a test written only as "scale <= 0" would let it through.
    const std::vector<Case> cases = {
        {"infinite x", mt::CanvasGroupPositionArgs{inf, 0}, 0.0, "member position must be finite"},
        {"NaN y", mt::CanvasGroupPositionArgs{0, nan}, std::nullopt, "member position must be finite"},
        {"infinite scale", std::nullopt, inf, "member scale must be finite and positive"},
        {"NaN scale", std::nullopt, nan, "member scale must be finite and positive"},
        {"negative zero scale", std::nullopt, -0.0, "member scale must be finite and positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mt::CanvasGroupUpdateArgs args;
        // The context must be a visible one, because its check comes before the geometry check and
        // would otherwise answer first.
        args.context_id = ctx_a;
        // An unknown member: only a check before the look-ups can answer.
        args.members.push_back(
            {{mt::CanvasGroupMemberKind::Note, note_new}, std::nullopt, std::nullopt, c.position, c.scale});
        const auto [outcome, sent] = recorded(args);
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(sent.size(), 1u);  // the context's visibility only
    }
}

// A colour counts 7 or 9 characters with the hash. The length alone does not decide: several
// refused rows have an accepted length and fail on the hash or on a digit.
TEST_F(CanvasGroupsTest, ColoursAreSixOrEightHexDigitsAfterTheHash) {
    // "abcdef0" is 7 characters long but lacks the hash, and "#abcdeg" has the right length with a
    // letter outside a to f. The accented letter takes two bytes in UTF-8, so that row is 1 + 2 +
    // 2 + 2 = 7 bytes long and only the test of each digit can refuse it.
    const std::vector<std::pair<const char*, bool>> colours = {
        {"#abcdef", true},     {"#ABCDEF", true},   {"#aBc123", true},      {"#abcdef12", true}, {"#ABCDEF12", true},
        {"#abc", false},       {"abcdef0", false},  {"#abcdeg", false},     {"#abcdef1", false}, {"", false},
        {"#abcdef123", false}, {"#ab cdef", false}, {"#ab\u00e9cd", false}, {"#", false},
    };
    for (const auto& [colour, accepted] : colours) {
        SCOPED_TRACE(colour);
        // The next check names the id in the delete list: it runs only for an
        // accepted colour.
        const std::string args =
            std::string(R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": )") + json::dump(Json(colour)) +
            R"(}], "deleteGroupIds": ["{X}"], "members": [{"member": {"kind": "note", "id": "{F1}"}}]})";
        // Both possible answers are refusals, so no row creates {X} and the rows do not influence
        // each other.
        EXPECT_EQ(update(args),
                  accepted ? "new canvas group cannot also be deleted" : "createGroups.color must be a hex color");
    }
}

// The insert has to come before the member updates, which point the notes at the new group. The
// patches carry neither position nor scale, so each UPDATE sets group_id alone.
TEST_F(CanvasGroupsTest, NewGroupForTwoFreeNotesIsOneInsertAndTwoGroupUpdates) {
    const auto [outcome, sent] = recorded(read_update(
        R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#aBcDeF"}], "deleteGroupIds": [],
            "members": [{"member": {"kind": "note", "id": "{F1}"}, "groupId": "{X}"},
                        {"member": {"kind": "note", "id": "{F2}"}, "groupId": "{X}"}]})"));
    ASSERT_EQ(outcome, "OK");
    // Keeps the writes and drops the reads, so the number and order of writes are fixed exactly
    // while the look-ups before them may change without breaking this test.
    std::vector<std::string> writes;
    for (const auto& head : sent) {
        if (head.starts_with("INSERT") || head.starts_with("UPDATE") || head.starts_with("DELETE"))
            writes.push_back(head);
    }
    EXPECT_EQ(writes, (std::vector<std::string>{
                          "INSERT INTO canvas_group (id, context_id, color)",
                          "UPDATE canvas_note SET group_id = $1 WHERE id = $2::uuid AND deleted = false",
                          "UPDATE canvas_note SET group_id = $1 WHERE id = $2::uuid AND deleted = false",
                      }));
    // The colour is stored with the letter case it was sent in.
    EXPECT_EQ(rows(groups_ids("SELECT context_id AS c, color, deleted AS d FROM canvas_group WHERE id = '{X}'")),
              groups_ids(R"([{"c":"{A}","color":"#aBcDeF","d":false}])"));
    EXPECT_EQ(member_groups("id IN ('{F1}', '{F2}')"),
              groups_ids(R"([{"g":"{X}","id":"{F1}"},{"g":"{X}","id":"{F2}"}])"));
}

// Two notes are sent, so a look-up per member would show as two state reads where one is expected.
TEST_F(CanvasGroupsTest, MemberStatesAreReadInOneStatementPerKind) {
    const auto [outcome, sent] = recorded(read_update(
        R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#abcdef"}], "deleteGroupIds": [],
            "members": [{"member": {"kind": "note", "id": "{F1}"}, "groupId": "{X}"},
                        {"member": {"kind": "note", "id": "{F2}"}, "groupId": "{X}"}]})"));
    ASSERT_EQ(outcome, "OK");
    std::size_t state_reads = 0;
    // Counts the statements that begin like the joint read of member states. If that statement's
    // first line is reworded, this prefix must be changed with it, or the count falls to 0.
    for (const auto& head : sent) state_reads += head.starts_with("SELECT requested.ord") ? 1 : 0;
    EXPECT_EQ(state_reads, 1u);
    // An id the database cannot read is looked up alone, and its own error
    // comes back (in the array it would have failed the whole read).
    const auto [bad, bad_sent] = recorded(read_update(
        R"({"contextId": "{A}", "createGroups": [{"id": "91000000-0000-4000-8000-0000000000bb", "color": "#abcdef"}],
            "deleteGroupIds": [],
            "members": [{"member": {"kind": "note", "id": "not-a-uuid"},
                         "groupId": "91000000-0000-4000-8000-0000000000bb"},
                        {"member": {"kind": "note", "id": "{F2}"}, "expectedGroupId": "{X}",
                         "groupId": "91000000-0000-4000-8000-0000000000bb"}]})"));
    // The first update was committed, so {X} exists and holds {F2}. The second therefore passes
    // the group look-ups and gets as far as the member states, where the id that is no uuid stops
    // it. The message names the kind and the id, which tells the caller which member was at fault.
    EXPECT_EQ(bad, "failed to query canvas note not-a-uuid: invalid input syntax for type uuid: \"not-a-uuid\"");
}

// Changing T1 makes {G3} a reshaped group, so T2 and T3 must be listed too, although their patches
// change nothing. They serve as proof that the caller knew the full membership, and no statement
// is written for them.
TEST_F(CanvasGroupsTest, MovingOneOfThreeWithTheFullSnapshotUpdatesOnlyThatMember) {
    // Selects all columns, so a write to either of the other two notes shows even if it touches
    // something other than group or geometry.
    const std::string before = rows(groups_ids("SELECT * FROM canvas_note WHERE id IN ('{T2}', '{T3}') ORDER BY id"));
    const auto [outcome, sent] = recorded(read_update(
        R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": [],
            "members": [{"member": {"kind": "note", "id": "{T2}"}, "expectedGroupId": "{G3}", "groupId": "{G3}"},
                        {"member": {"kind": "note", "id": "{T1}"}, "expectedGroupId": "{G3}", "groupId": "{G3}",
                         "position": {"positionX": -0.5, "positionY": 0.25}, "scale": 1.5},
                        {"member": {"kind": "note", "id": "{T3}"}, "expectedGroupId": "{G3}", "groupId": "{G3}"}]})"));
    ASSERT_EQ(outcome, "OK");
    std::size_t updates = 0;
    for (const auto& head : sent) updates += head.starts_with("UPDATE") ? 1 : 0;
    EXPECT_EQ(updates, 1u);
    // The only write is the last statement, after the checks. Its parameters are numbered by the
    // columns that are set: group, x, y and scale take $1 to $4 and the id becomes $5, whereas an
    // update of the group alone has the id at $2.
    EXPECT_EQ(sent.back(),
              "UPDATE canvas_note SET group_id = $1, position_x = $2, position_y = $3, scale = $4 WHERE id = $5::uuid "
              "AND deleted = false");
    EXPECT_EQ(rows(groups_ids("SELECT group_id AS g, position_x AS x, position_y AS y, scale AS s FROM canvas_note "
                              "WHERE id = '{T1}'")),
              groups_ids(R"([{"g":"{G3}","s":1.5,"x":-0.5,"y":0.25}])"));
    EXPECT_EQ(rows(groups_ids("SELECT * FROM canvas_note WHERE id IN ('{T2}', '{T3}') ORDER BY id")), before);
}

// One patch leaves "groupId" out and the other gives null; both mean that the member ends in no
// group. With both notes gone, {G} has no remaining member and may be deleted in the same update.
TEST_F(CanvasGroupsTest, EmptyingAGroupDeletesItAfterTheMemberUpdates) {
    const auto [outcome, sent] = recorded(read_update(
        R"({"contextId": "{A}", "createGroups": [], "deleteGroupIds": ["{G}"],
            "members": [{"member": {"kind": "note", "id": "{N1}"}, "expectedGroupId": "{G}"},
                        {"member": {"kind": "note", "id": "{N2}"}, "expectedGroupId": "{G}", "groupId": null}]})"));
    ASSERT_EQ(outcome, "OK");
    // Must stop the test on failure: the next check steps back three places from the end, which is
    // undefined for a shorter list.
    ASSERT_GE(sent.size(), 3u);
    // Looks only at the tail, since the reads before it are of no interest here. The members are
    // released first, so the group is already empty when its DELETE is sent.
    EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
              (std::vector<std::string>{
                  "UPDATE canvas_note SET group_id = $1 WHERE id = $2::uuid AND deleted = false",
                  "UPDATE canvas_note SET group_id = $1 WHERE id = $2::uuid AND deleted = false",
                  "DELETE FROM canvas_group WHERE id = $1::uuid AND deleted = false",
              }));
    // The statement was a DELETE, yet the row is still there and marked deleted.
    EXPECT_EQ(rows(groups_ids("SELECT deleted AS d FROM canvas_group WHERE id = '{G}'")), R"([{"d":true}])");
    EXPECT_EQ(member_groups("id IN ('{N1}', '{N2}')"),
              groups_ids(R"([{"g":null,"id":"{N1}"},{"g":null,"id":"{N2}"}])"));
}

// {G} gives up its two notes and gains three members, and {X} starts with two, so both end with at
// least two. Because the notes leave {G}, it is a changed source and both of them must be listed.
// The app, the file and the split are in no group yet and so send no expected group.
TEST_F(CanvasGroupsTest, MembersOfEveryKindMoveBetweenGroupsInOneUpdate) {
    // The app, the file and the split join G; its notes leave for a new group.
    ASSERT_EQ(update(R"({"contextId": "{A}", "createGroups": [{"id": "{X}", "color": "#48C2FF"}], "deleteGroupIds": [],
        "members": [{"member": {"kind": "app", "id": "{P1}"}, "groupId": "{G}"},
                    {"member": {"kind": "file", "id": "{FILE1}"}, "groupId": "{G}"},
                    {"member": {"kind": "split", "id": "{S1}"}, "groupId": "{G}"},
                    {"member": {"kind": "note", "id": "{N1}"}, "expectedGroupId": "{G}", "groupId": "{X}"},
                    {"member": {"kind": "note", "id": "{N2}"}, "expectedGroupId": "{G}", "groupId": "{X}"}]})"),
              "OK");
    // One subquery per table puts the three kinds in a single row. It also shows that each patch
    // was written to the table of its own kind.
    EXPECT_EQ(rows(groups_ids("SELECT (SELECT group_id FROM canvas_app WHERE id = '{P1}') AS a, "
                              "(SELECT group_id FROM canvas_file WHERE id = '{FILE1}') AS f, "
                              "(SELECT group_id FROM canvas_split WHERE id = '{S1}') AS s")),
              groups_ids(R"([{"a":"{G}","f":"{G}","s":"{G}"}])"));
    EXPECT_EQ(member_groups("id IN ('{N1}', '{N2}')"),
              groups_ids(R"([{"g":"{X}","id":"{N1}"},{"g":"{X}","id":"{N2}"}])"));
}

// Dissolving a group that is gone or invisible succeeds, so "OK" alone does not tell whether
// something happened. The count of DELETE statements and the state of the tables make the
// difference.
TEST_F(CanvasGroupsTest, DissolveDeletesOnlyALiveVisibleGroup) {
    struct Case {
        const char* name;
        const char* group;
        const char* expected;
        bool writes;
    };
    // The live group comes last, as it is the one case that writes; the rows before it must find
    // the tables as seeded.
    const std::vector<Case> cases = {
        {"empty id", "", "groupId must be a non-empty string", false},
        {"unknown group", group_nope, "OK", false},
        {"already dissolved", group_dead, "OK", false},
        {"another owner's", group_u2, "OK", false},
        {"in a deleted context", group_in_del, "OK", false},
        {"live", group_g, "OK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = groups_state();
        std::size_t deletes = 0;
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            RecordingExecutor recording(tx);
            auto result = canvas_groups::dissolve_canvas_group(recording, {c.group});
            // Counting the statements is stricter than comparing rows: a DELETE that matched
            // nothing would leave the rows equal but still be counted.
            deletes = recording.count("DELETE");
            return result;
        });
        EXPECT_EQ(done ? "OK" : done.error().to_string(), c.expected);
        EXPECT_EQ(deletes, c.writes ? 1u : 0u);
        // The live case is left out here and its effect is checked after the loop.
        if (!c.writes) {
            EXPECT_EQ(groups_state(), before);
        }
    }
    EXPECT_EQ(rows(groups_ids("SELECT deleted AS d FROM canvas_group WHERE id = '{G}'")), R"([{"d":true}])");
    // The notes were released although only the group's DELETE was recorded: the schema does that,
    // not the function.
    EXPECT_EQ(member_groups("id IN ('{N1}', '{N2}')"),
              groups_ids(R"([{"g":null,"id":"{N1}"},{"g":null,"id":"{N2}"}])"));
    // Runs the second mutation once by its name and with JSON arguments, since the loop above
    // calls the function directly. {G3} has three members, and each of them must be released.
    EXPECT_EQ(run(groups_ids(R"({"name": "canvasGroup.dissolve", "args": {"groupId": "{G3}"}})")), "OK");
    EXPECT_EQ(member_groups("id IN ('{T1}', '{T2}', '{T3}')"),
              groups_ids(R"([{"g":null,"id":"{T1}"},{"g":null,"id":"{T2}"},{"g":null,"id":"{T3}"}])"));
}

// Turns the three outcomes into texts that can't be confused: a failure starts with "ERROR: ", a
// member that was not found is just "none", and a live member without a group ends in "group
// none". The outer test is for the failure, the inner one for the missing value.
std::string groups_state_text(const Result<std::optional<MemberState>>& state) {
    if (!state) return "ERROR: " + state.error().to_string();
    if (!*state) return "none";
    return (*state)->id + " in " + (*state)->context_id + " group " + (*state)->group_id.value_or("none");
}

TEST_F(CanvasGroupsTest, MemberStateSeesOnlyLiveRowsOfTheOwnersLiveContexts) {
    using K = mt::CanvasGroupMemberKind;
    // A null owner stands for nobody being signed in. The id is a std::string because one row
    // computes its upper-case form at run time, while the other texts are constants.
    struct Case {
        const char* name;
        const char* owner;
        K kind;
        std::string id;
        const char* expected;
    };
    // Most rows hide the member for one reason, and all those reasons give the same "none", so a
    // caller can't tell a deleted row from another owner's. Note {N1} is found as a note and not
    // found as an app, because the kind selects the table. Signing in hides the anonymous rows
    // just as it reveals the user's own.
    const std::vector<Case> cases = {
        {"grouped note", nullptr, K::Note, note_1, "{N1} in {A} group {G}"},
        {"upper-case id comes back as the database writes it", nullptr, K::Note, upper_case(t_1),
         "{T1} in {A} group {G3}"},
        {"ungrouped app", nullptr, K::App, app_1, "{P1} in {A} group none"},
        {"file", nullptr, K::File, file_1, "{FILE1} in {A} group none"},
        {"split", nullptr, K::Split, split_1, "{S1} in {A} group none"},
        {"archived context is visible", nullptr, K::Note, b_1, "{B1} in {B} group {GB}"},
        {"the id with another kind", nullptr, K::App, note_1, "none"},
        {"soft-deleted note", nullptr, K::Note, note_del, "none"},
        {"soft-deleted app", nullptr, K::App, app_del, "none"},
        {"deleted context", nullptr, K::Note, note_in_del, "none"},
        {"deleted context's app", nullptr, K::App, app_in_del, "none"},
        {"another owner's note", nullptr, K::Note, u2_1, "none"},
        {"unknown", nullptr, K::Note, note_new, "none"},
        {"the owner's own, signed in", user_2, K::Note, u2_1, "{U21} in {U2} group {GU2}"},
        {"anonymous rows once signed in", user_2, K::Note, note_1, "none"},
        {"empty id", nullptr, K::Note, "", "ERROR: member.id must be a non-empty string"},
        {"not a uuid", nullptr, K::File, "nope",
         "ERROR: failed to query canvas file nope: invalid input syntax for type uuid: \"nope\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, also when it is null, so that a signed-in case does not carry its
        // owner over to the next one.
        set_owner(c.owner);
        EXPECT_EQ(groups_state_text(canvas_groups::member_state(conn(), {c.kind, c.id})), groups_ids(c.expected));
    }
}

// Visibility follows the group's context: an archived one still counts, a deleted one or another
// owner's does not. Only the context id is returned, and comparing it with the wanted context is
// left to the caller.
TEST_F(CanvasGroupsTest, GroupContextIdSeesOnlyLiveGroupsOfTheOwnersLiveContexts) {
    struct Case {
        const char* name;
        const char* owner;
        const char* group;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"live", nullptr, group_g, "{A}"},
        {"archived context", nullptr, group_in_b, "{B}"},
        {"soft-deleted group", nullptr, group_dead, "none"},
        {"deleted context", nullptr, group_in_del, "none"},
        {"another owner's", nullptr, group_u2, "none"},
        {"unknown", nullptr, group_nope, "none"},
        {"the owner's own, signed in", user_2, group_u2, "{U2}"},
        {"anonymous groups once signed in", user_2, group_g, "none"},
        {"not a uuid", nullptr, "nope",
         "ERROR: failed to query canvas group: invalid input syntax for type uuid: \"nope\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_owner(c.owner);
        // Two layers are unwrapped: the result may be an error, and a success may still hold no
        // value, which is shown as "none".
        auto context = canvas_groups::group_context_id(conn(), c.group);
        EXPECT_EQ(context ? context->value_or("none") : "ERROR: " + context.error().to_string(),
                  groups_ids(c.expected));
    }
}

TEST_F(CanvasGroupsTest, GroupMembersAreTheLiveRowsOfEveryKind) {
    // Puts one member of each other kind into {G3} and soft-deletes T3 without touching its
    // group_id here. The expected set is then app, split, file, T1 and T2: five members from four
    // tables, without the deleted note.
    exec(
        groups_ids("UPDATE canvas_app SET group_id = '{G3}' WHERE id = '{P1}';"
                   "UPDATE canvas_file SET group_id = '{G3}' WHERE id = '{FILE1}';"
                   "UPDATE canvas_split SET group_id = '{G3}' WHERE id = '{S1}';"
                   "UPDATE canvas_note SET deleted = true WHERE id = '{T3}';"));
    auto members = canvas_groups::group_members(conn(), upper_case(group_three));
    // Must stop the test on failure, because the set is taken out of the result right after it.
    ASSERT_TRUE(members) << members.error().to_string();
    using K = mt::CanvasGroupMemberKind;
    EXPECT_EQ(*members, (canvas_groups::MemberSet{
                            {K::App, app_1}, {K::Split, split_1}, {K::File, file_1}, {K::Note, t_1}, {K::Note, t_2}}));
}

// Uses no fixture: the function reads its argument and nothing else, so plain letters can serve as
// ids.
TEST(CanvasGroupSnapshots, OnlyPatchesThatChangeAGroupedMemberMakeASource) {
    using K = mt::CanvasGroupMemberKind;
    const mt::CanvasGroupMemberRef a{K::Note, "a"}, b{K::App, "b"}, c{K::Note, "c"}, d{K::File, "d"};
    const mt::CanvasGroupPositionArgs at{1, 2};
    struct Case {
        const char* name;
        // The values of a patch are, in order: member, expected group, target group, position,
        // scale. So {a, "g", "x", {}, {}} moves a from g to x, and an empty second value means the
        // member was in no group.
        std::vector<mt::CanvasGroupMemberPatchArgs> patches;
        std::unordered_map<std::string, canvas_groups::MemberSet> expected;
    };
    // In the move within g, only a is moved, yet b is in the snapshot too, because it names g as
    // expected; h is absent, since c changes nothing. In the case of leaving, d goes from h to g
    // and counts for h, the group it came from, not for g. A patch without an expected group adds
    // nothing, whatever it changes.
    const std::vector<Case> cases = {
        {"nothing changes", {{a, "g", "g", {}, {}}, {b, {}, {}, {}, {}}}, {}},
        {"joining a group from none makes no source", {{a, {}, "g", {}, {}}, {b, {}, "g", at, 2.0}}, {}},
        {"a move within the group",
         {{a, "g", "g", at, {}}, {b, "g", "g", {}, {}}, {c, "h", "h", {}, {}}},
         {{"g", {a, b}}}},
        {"a scale", {{a, "g", "g", {}, 3.0}, {c, "g", "x", {}, {}}}, {{"g", {a, c}}}},
        {"leaving to no group", {{a, "g", {}, {}, {}}, {d, "h", "g", {}, {}}}, {{"g", {a}}, {"h", {d}}}},
        {"the same id with two kinds are two members",
         {{a, "g", {}, {}, {}}, {{K::App, "a"}, "g", "g", {}, {}}},
         {{"g", {a, {K::App, "a"}}}}},
    };
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        mt::CanvasGroupUpdateArgs update;
        update.members = c_.patches;
        // Maps and sets compare by content, so neither the order of the patches nor that of the
        // hash tables matters.
        EXPECT_EQ(canvas_groups::changed_source_member_snapshots(update), c_.expected);
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
