/*
 * Sends "stage.upsert" envelopes through the fixture's run(), which commits or rolls back one
 * transaction per call, then compares the stage table as JSON text. Each test starts from the
 * seeded canvas plus one stage row for ctx_u2, a context of user_2, while the current owner is
 * anonymous. That row belongs in the full listings, so a write straying onto another context's row
 * shows up.
 */
#include "plugins/db/mutations/stage.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations::stage_test {
namespace {

using namespace testing;

class StageTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // Inserted by SQL because the mutation, run as the anonymous owner, would refuse this
        // context.
        exec(fmt::format("INSERT INTO stage (id, relative_x, relative_y, scale) VALUES ('{}', 0.5, 0.25, 2)", ctx_u2));
    }

    static std::string upsert(const Json& args) { return json::dump(Json{{"name", "stage.upsert"}, {"args", args}}); }

    std::string stages() { return rows("SELECT id, relative_x AS x, relative_y AS y, scale FROM stage ORDER BY id"); }

    // A snapshot for the refusal test: it also covers context_runtime and the apps' and splits'
    // deleted flags and times, so a refused upsert that touched one of these tables would change
    // the text.
    std::string everything() {
        return stages() + rows("SELECT * FROM context_runtime ORDER BY id") +
               rows("SELECT id, deleted, updated_at FROM canvas_app ORDER BY id") +
               rows("SELECT id, deleted, updated_at FROM canvas_split ORDER BY id");
    }

    // The numbers are doubles so that a whole one prints with a fraction, 1 as 1.0, which is how
    // the columns come back.
    static std::string stage_row(const char* id, double x, double y, double scale) {
        return json::dump(Json{{"id", id}, {"scale", scale}, {"x", x}, {"y", y}});
    }
};

TEST_F(StageTest, TheFirstUpsertInsertsAndTheNextOverwritesAllThreeNumbers) {
    ASSERT_EQ(run(upsert({{"id", ctx_a}, {"relativeX", 0.125}, {"relativeY", -3.5}, {"scale", 1.75}})), "OK");
    // Rows are ordered by id, so ctx_u2 (ending in 02) stands before ctx_a (ending in 0a).
    EXPECT_EQ(stages(), fmt::format("[{},{}]", stage_row(ctx_u2, 0.5, 0.25, 2), stage_row(ctx_a, 0.125, -3.5, 1.75)));
    // Integers, a zero and a negative scale are stored as sent; the array
    // form reads id, relativeX, relativeY, scale.
    ASSERT_EQ(run(fmt::format(R"({{"name": "stage.upsert", "args": ["{}", 1, 0, -2]}})", ctx_a)), "OK");
    EXPECT_EQ(stages(), fmt::format("[{},{}]", stage_row(ctx_u2, 0.5, 0.25, 2), stage_row(ctx_a, 1, 0, -2)));
}

TEST_F(StageTest, AnArchivedContextKeepsItsStage) {
    // ctx_b is the anonymous owner's archived context: unlike a deleted one, it still passes the
    // owner test.
    ASSERT_EQ(run(upsert({{"id", ctx_b}, {"relativeX", 2}, {"relativeY", 3}, {"scale", 0.5}})), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT relative_x AS x FROM stage WHERE id = '{}'", ctx_b)), R"([{"x":2.0}])");
}

TEST_F(StageTest, WhatTheOwnerCannotSeeIsRefusedAndNothingChanges) {
    struct Case {
        const char* name;
        std::string id;
        std::string expected;
    };
    // The refusal repeats the id as sent, so the upper-case one stays in upper case. "ctx" is not
    // a uuid at all: the owner test itself fails in the engine, and that error comes back instead
    // of the refusal.
    const Case cases[] = {
        {"an empty id", "", "id must be a non-empty string"},
        {"another owner's context", ctx_u2, fmt::format("context {} is missing or unavailable", ctx_u2)},
        {"a deleted context", ctx_del, fmt::format("context {} is missing or unavailable", ctx_del)},
        {"a context that never was", note_new, fmt::format("context {} is missing or unavailable", note_new)},
        {"the other owner's id in upper case", upper_case(ctx_u2),
         fmt::format("context {} is missing or unavailable", upper_case(ctx_u2))},
        {"no id at all", "ctx", R"(failed to query embedded DB existence: invalid input syntax for type uuid: "ctx")"},
    };
    const std::string before = everything();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(upsert({{"id", c.id}, {"relativeX", 9}, {"relativeY", 9}, {"scale", 9}})), c.expected);
        EXPECT_EQ(everything(), before);
    }
    // The same context is writable once its owner is the current one.
    set_owner(user_2);
    // Overwrites the row seeded in SetUp, so the earlier refusal hung on the owner and not on the
    // row.
    ASSERT_EQ(run(upsert({{"id", ctx_u2}, {"relativeX", 9}, {"relativeY", 8}, {"scale", 7}})), "OK");
    EXPECT_EQ(stages(), fmt::format("[{}]", stage_row(ctx_u2, 9, 8, 7)));
}

TEST_F(StageTest, TheRowGoesWithItsSoftDeletedContext) {
    ASSERT_EQ(run(upsert({{"id", ctx_a}, {"relativeX", 1}, {"relativeY", 1}, {"scale", 1}})), "OK");
    // Plain SQL, so it is the schema and not a mutation handler that has to remove the stage row.
    exec(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", ctx_a));
    EXPECT_EQ(stages(), fmt::format("[{}]", stage_row(ctx_u2, 0.5, 0.25, 2)));
    EXPECT_EQ(run(upsert({{"id", ctx_a}, {"relativeX", 1}, {"relativeY", 1}, {"scale", 1}})),
              fmt::format("context {} is missing or unavailable", ctx_a));
}

}  // namespace
}  // namespace bc::plugins::db::mutations::stage_test
