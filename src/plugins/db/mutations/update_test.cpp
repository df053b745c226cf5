/*
 * Checks the partial update in two ways: the SQL text alone, without a database, and the effect of
 * running it on the fixture's notes. The database tests fill a PartialUpdate, move it into
 * execute_update and read the rows back.
 */
#include "plugins/db/mutations/update.hpp"

#include <gtest/gtest.h>

#include <string>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

class MutationUpdateTest : public CanvasFixture {
protected:
    // "touched" tells whether updated_at has moved past the start of 2001-01-02; it reads false
    // for a note that no update reached.
    std::string note_row(const char* id) {
        return rows(fmt::format(
            "SELECT position_x AS x, position_y AS y, scale AS s, content, updated_at > '2001-01-02Z' AS touched "
            "FROM canvas_note WHERE id = '{}'",
            id));
    }
};

TEST(MutationUpdateSqlTest, StatementText) {
    EXPECT_EQ(update::update_sql("context", {"title", "description", "color"}),
              "UPDATE context SET title = $1, description = $2, color = $3 WHERE id = $4::uuid AND deleted = false");
    EXPECT_EQ(update::update_sql("canvas_note", {"content"}),
              "UPDATE canvas_note SET content = $1 WHERE id = $2::uuid AND deleted = false");
}

TEST_F(MutationUpdateTest, NoColumnRunsNothing) {
    // Not even the id is looked at.
    EXPECT_TRUE(update::execute_update(conn(), "canvas_note", {}, "not a uuid"));
    // The id is well formed here, so a statement sent for this table would fail on the missing
    // table.
    EXPECT_TRUE(update::execute_update(conn(), "no_such_table", {}, note_1));
}

TEST_F(MutationUpdateTest, ColumnsAreNumberedInOrderAndTheIdComesLast) {
    update::PartialUpdate u;
    // Added out of table order on purpose: position_y is $1, content $2, position_x $3 and the id
    // $4. A slip in the numbering would put a value in the wrong column.
    update::append_set(u, "position_y", Json(-7.5));
    update::append_set(u, "content", Json("moved"));
    update::append_set(u, "position_x", Json(3));
    ASSERT_EQ(u.params.size(), 3u);
    auto done = update::execute_update(conn(), "canvas_note", std::move(u), note_2);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(note_row(note_2), R"([{"content":"moved","s":1.0,"touched":true,"x":3.0,"y":-7.5}])");
    // The other rows are untouched.
    EXPECT_EQ(note_row(note_1), R"([{"content":"one","s":1.0,"touched":false,"x":1.0,"y":2.0}])");
}

TEST_F(MutationUpdateTest, DeletedOrMissingRowChangesNothing) {
    // One id belongs to a deleted note and the other to no row, so the WHERE clause matches
    // nothing for either.
    for (const char* id : {note_del, note_new}) {
        SCOPED_TRACE(id);
        const std::string before = canvas_state();
        update::PartialUpdate u;
        update::append_set(u, "content", Json("x"));
        EXPECT_TRUE(update::execute_update(conn(), "canvas_note", std::move(u), id));
        EXPECT_EQ(canvas_state(), before);
    }
}

TEST_F(MutationUpdateTest, RefusalCarriesTheMutationContext) {
    update::PartialUpdate u;
    // A negative scale violates a check constraint, which makes the database refuse a well-formed
    // statement.
    update::append_set(u, "scale", Json(-1));
    auto refused = update::execute_update(conn(), "canvas_note", std::move(u), note_1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "failed to execute embedded DB mutation SQL: new row for relation \"canvas_note\" violates check "
              "constraint \"canvas_note_scale_check\"");
    // The single context is the one from common::execute_sql; execute_update passes the failure on
    // without adding its own.
    EXPECT_EQ(refused.error().contexts().size(), 1u);
}

}  // namespace
}  // namespace bc::plugins::db::mutations
