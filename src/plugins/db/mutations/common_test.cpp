/*
 * Runs the shared mutation helpers against the fixture's database and checks their values, their
 * effect on rows and their exact failure texts. The current owner is switched with set_owner, and
 * the named ids come from the fixture's data. common_outcome folds a value or a failure into one
 * string, so a single comparison covers both and a mismatch prints the reason. Helpers that take
 * an executor get either the connection or, for the activation stamp, an open transaction. The
 * closing test of uuid_array needs no database.
 */
#include "plugins/db/mutations/common.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;
using common::CanvasTable;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MutationCommonTest : public CanvasFixture {};

// A result as a text: the value, or the failure's text.
std::string common_outcome(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().to_string(); }
// An absent owner reads as "none", a text that no UUID can spell, so it cannot be mistaken for an
// id.
std::string common_outcome(const Result<std::optional<std::string>>& r) {
    return r ? r->value_or("none") : r.error().to_string();
}

// One question to the owner-scope tests: who asks, about which id, and the expected answer.
struct CommonVisibilityCase {
    const char* owner;  // null: anonymous
    // Ignored when context is true; those cases carry App as a filler.
    CanvasTable table;
    bool context;  // the context test instead of a canvas table
    // May belong to another table than the one asked, to show that the lookup does not cross
    // tables.
    const char* id;
    bool expected;
    const char* why;
};

// The cases come in opposing pairs, because a scope test can fail in both directions: ctx_a is
// visible to the anonymous owner and hidden from user_1, and ctx_u1 is the reverse. The rows under
// a deleted context are live themselves, so only the join to context can hide them.
TEST_F(MutationCommonTest, OwnerScopeOfContextsAndCanvasRows) {
    const CommonVisibilityCase cases[] = {
        {nullptr, CanvasTable::App, true, ctx_a, true, "anonymous context, anonymous owner"},
        {nullptr, CanvasTable::App, true, ctx_b, true, "archived context stays visible"},
        {nullptr, CanvasTable::App, true, ctx_u1, false, "a user's context, anonymous owner"},
        {nullptr, CanvasTable::App, true, ctx_del, false, "deleted context"},
        {nullptr, CanvasTable::App, true, note_1, false, "no such context"},
        {user_1, CanvasTable::App, true, ctx_a, false, "anonymous context, signed-in owner"},
        {user_1, CanvasTable::App, true, ctx_u1, true, "own context"},
        {user_1, CanvasTable::App, true, ctx_u2, false, "another user's context"},
        {nullptr, CanvasTable::App, false, app_1, true, "live app"},
        {nullptr, CanvasTable::App, false, app_b, true, "app of an archived context"},
        {nullptr, CanvasTable::App, false, app_del, false, "deleted app"},
        {nullptr, CanvasTable::App, false, app_in_del, false, "live app of a deleted context"},
        {nullptr, CanvasTable::App, false, app_u1, false, "app of a user, anonymous owner"},
        {user_1, CanvasTable::App, false, app_u1, true, "own app"},
        {user_1, CanvasTable::App, false, app_1, false, "anonymous app, signed-in owner"},
        {nullptr, CanvasTable::Note, false, note_1, true, "live note"},
        {nullptr, CanvasTable::Note, false, note_del, false, "deleted note"},
        {nullptr, CanvasTable::Note, false, note_in_del, false, "note of a deleted context"},
        {nullptr, CanvasTable::Note, false, app_1, false, "an app's id is no note"},
        {user_2, CanvasTable::Note, false, note_u2, true, "own note"},
        {nullptr, CanvasTable::File, false, file_1, true, "live file"},
        {nullptr, CanvasTable::File, false, file_u2, false, "file of another owner"},
        {user_2, CanvasTable::File, false, file_u2, true, "own file"},
        {nullptr, CanvasTable::Split, false, split_1, true, "live split"},
        {user_1, CanvasTable::Split, false, split_1, false, "split of another owner"},
    };
    for (const auto& c : cases) {
        // Adds the case's description to any failure message inside the loop, where the line
        // number alone would not tell the cases apart.
        SCOPED_TRACE(c.why);
        // Set for each case, since the owner is stored in the database and would otherwise carry
        // over from the case before. Null switches back to the anonymous owner.
        set_owner(c.owner);
        Result<bool> visible = false;
        if (c.context) {
            visible = common::is_context_visible_for_current_owner(conn(), c.id);
        } else {
            // Goes through the four named wrappers and not through
            // is_canvas_row_visible_for_current_owner, so a wrapper that passed the wrong table
            // would show up here.
            switch (c.table) {
                case CanvasTable::App: visible = common::is_canvas_app_visible_for_current_owner(conn(), c.id); break;
                case CanvasTable::File: visible = common::is_canvas_file_visible_for_current_owner(conn(), c.id); break;
                case CanvasTable::Note: visible = common::is_canvas_note_visible_for_current_owner(conn(), c.id); break;
                case CanvasTable::Split:
                    visible = common::is_canvas_split_visible_for_current_owner(conn(), c.id);
                    break;
            }
        }
        // Must come before the value is read, as a failed result holds none. It ends the whole
        // test, while the EXPECT after it lets the remaining cases run.
        ASSERT_TRUE(visible) << visible.error().to_string();
        EXPECT_EQ(*visible, c.expected);
    }
}

// Without row 1 the owner subquery gives NULL, just as a stored NULL does. So ctx_a, whose user_id
// is NULL, still matches, and ctx_u1 does not.
TEST_F(MutationCommonTest, MissingAppStateRowMeansTheAnonymousOwner) {
    exec("DELETE FROM app_state");
    EXPECT_EQ(common_outcome(common::is_context_visible_for_current_owner(conn(), ctx_a)), "true");
    EXPECT_EQ(common_outcome(common::is_context_visible_for_current_owner(conn(), ctx_u1)), "false");
    EXPECT_EQ(common_outcome(common::current_owner(conn())), "none");
}

TEST_F(MutationCommonTest, CurrentOwner) {
    EXPECT_EQ(common_outcome(common::current_owner(conn())), "none");
    set_owner(user_2);
    EXPECT_EQ(common_outcome(common::current_owner(conn())), user_2);
}

// app_1 lies in ctx_a. ctx_b is visible as well, so the second answer is false purely because the
// app is not in that context. The last two are refused for a deleted app and for a deleted
// context.
TEST_F(MutationCommonTest, AppInVisibleContextNeedsThatContext) {
    EXPECT_EQ(common_outcome(common::is_canvas_app_in_visible_context(conn(), ctx_a, app_1)), "true");
    EXPECT_EQ(common_outcome(common::is_canvas_app_in_visible_context(conn(), ctx_b, app_1)), "false");
    EXPECT_EQ(common_outcome(common::is_canvas_app_in_visible_context(conn(), ctx_a, app_del)), "false");
    EXPECT_EQ(common_outcome(common::is_canvas_app_in_visible_context(conn(), ctx_del, app_in_del)), "false");
}

// A text that is no UUID must surface as a failure and not as false, or a malformed id would pass
// for a missing row.
TEST_F(MutationCommonTest, MalformedIdFailsTheQueryAndTheAssertion) {
    auto visible = common::is_context_visible_for_current_owner(conn(), "nope");
    ASSERT_FALSE(visible);
    EXPECT_EQ(visible.error().to_string(),
              "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\"");
    auto app = common::is_canvas_app_visible_for_current_owner(conn(), "nope");
    ASSERT_FALSE(app);
    // Both tests run through query_exists and fail at the same cast, hence the identical text.
    EXPECT_EQ(app.error().to_string(), visible.error().to_string());

    auto asserted = common::assert_visible_context(conn(), "nope");
    ASSERT_FALSE(asserted);
    EXPECT_EQ(asserted.error().to_string(),
              "failed to check context owner scope: failed to query embedded DB existence: invalid input syntax "
              "for type uuid: \"nope\"");
    // assert_visible_context writes the inner failure into its own message, so nothing is left in
    // the list of contexts.
    EXPECT_TRUE(asserted.error().contexts().empty());
}

TEST_F(MutationCommonTest, AssertVisibleContext) {
    EXPECT_TRUE(common::assert_visible_context(conn(), ctx_a));
    // The id comes back exactly as passed, not as the database writes it.
    const std::string upper = "C0000000-0000-4000-8000-00000000000D";
    auto asserted = common::assert_visible_context(conn(), upper);
    ASSERT_FALSE(asserted);
    EXPECT_EQ(asserted.error().to_string(), "context " + upper + " is missing or unavailable");
}

TEST_F(MutationCommonTest, ExecuteSqlWrapsTheEngineError) {
    auto ok = common::execute_sql(conn(), "UPDATE canvas_note SET content = $1 WHERE id = $2::uuid",
                                  {Json("new text"), Json(note_1)});
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", note_1)),
              R"([{"content":"new text"}])");

    // A scale of 0 breaks the table's check constraint. The expected text shows the order of
    // wrapping: the fixed context first, then the engine's message.
    auto refused =
        common::execute_sql(conn(), "UPDATE canvas_note SET scale = $1 WHERE id = $2::uuid", {Json(0), Json(note_1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "failed to execute embedded DB mutation SQL: new row for relation \"canvas_note\" violates check "
              "constraint \"canvas_note_scale_check\"");
}

TEST_F(MutationCommonTest, ActivationStampsTheTransactionStartOnce) {
    // An app whose stamp lies ahead (as the sync may bring) keeps it.
    exec(fmt::format("UPDATE canvas_app SET last_activated_at = '2999-01-01Z' WHERE id = '{}'", app_2));
    // The update above leaves change marks of its own. Clearing them and setting an old updated_at
    // means that any mark found later comes from activate_canvas_app. The doubled braces are fmt's
    // escape and reach the database as '{}', an empty array.
    exec(fmt::format("UPDATE canvas_app SET modified_columns = '{{}}', updated_at = '2001-01-01Z' WHERE id = '{}'",
                     app_2));
    // now() stays the same throughout a transaction, so the stamps and the query that compares
    // them with now() must share one. Read in a later transaction, the comparison would be false.
    auto stamped = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<std::string> {
        BC_TRY(common::activate_canvas_app(tx, app_1));
        // The repeated call finds the stamp already equal to now() and must leave
        // last_activated_at listed once in modified_columns.
        BC_TRY(common::activate_canvas_app(tx, app_1));
        BC_TRY(common::activate_canvas_app(tx, app_2));
        BC_TRY(common::activate_canvas_app(tx, app_del));
        // Reduces each stamp to 'now' or its year, so the expected text does not depend on when
        // the test runs.
        auto r = BC_TRY(tx.query_rows(fmt::format(
            "SELECT id, CASE WHEN last_activated_at = now() THEN 'now' ELSE to_char(last_activated_at, 'YYYY') END AS l, "
            "updated_at = now() AS touched, modified_columns AS m FROM canvas_app WHERE id IN ('{}', '{}', '{}') "
            "ORDER BY id",
            app_1, app_2, app_del)));
        return json::dump(Json(r));
    });
    ASSERT_TRUE(stamped) << stamped.error().to_string();
    // app_1 is stamped, app_2 keeps its 2999, and app_del keeps the stamp it had because the
    // update skips deleted rows. The last two also show no change marks.
    EXPECT_EQ(*stamped, fmt::format(R"([{{"id":"{}","l":"now","m":["last_activated_at"],"touched":true}},)"
                                    R"({{"id":"{}","l":"2999","m":[],"touched":false}},)"
                                    R"({{"id":"{}","l":"2001","m":[],"touched":false}}])",
                                    app_1, app_2, app_del));
}

TEST_F(MutationCommonTest, VisibleIdsTravelAsOneArray) {
    std::vector<std::string> ids = {note_2, note_u2, note_1, note_del, note_new, note_2, note_in_del};
    auto visible = common::visible_canvas_ids(conn(), CanvasTable::Note, ids);
    ASSERT_TRUE(visible) << visible.error().to_string();
    // Three of the seven ids remain. note_2 appears twice because it was given twice, and it still
    // precedes note_1 as in the input.
    EXPECT_EQ(*visible, (std::vector<std::string>{note_2, note_1, note_2}));

    // A long list is still one parameter.
    std::vector<std::string> many(5000, app_1);
    // With this app of another owner at the end, 5001 ids go in and 5000 come out: the repeats are
    // not merged and the foreign one is dropped.
    many.push_back(app_u2);
    auto apps = common::visible_canvas_ids(conn(), CanvasTable::App, many);
    ASSERT_TRUE(apps) << apps.error().to_string();
    EXPECT_EQ(apps->size(), 5000u);

    // An empty list returns before any query is sent.
    auto none = common::visible_canvas_ids(conn(), CanvasTable::Split, {});
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty());

    // file_1 alone would be found, but the malformed neighbour fails the whole array and no
    // partial list comes back.
    auto bad = common::visible_canvas_ids(conn(), CanvasTable::File, {file_1, "nope"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\"");
}

// The empty list must stay an array, because the statements cast this parameter to uuid[].
TEST(MutationCommonIdsTest, UuidArrayIsOneJsonArray) {
    EXPECT_EQ(json::dump(common::uuid_array({"a", "b"})), R"(["a","b"])");
    EXPECT_EQ(json::dump(common::uuid_array({})), "[]");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
