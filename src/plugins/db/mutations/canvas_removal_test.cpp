/*
 * Runs canvas removals against a seeded database and checks both the rows left behind and the
 * statements sent. The fixture adds a third app, a second split and a runtime row to the seed, and
 * its remove() wraps each call in a transaction with a recording executor. The recorded statements
 * let the tests check order and count, which the final rows alone could not show. One test goes
 * through the dispatcher instead, and the last one feeds hand-made rows to the row parser without
 * a database.
 */
#include "plugins/db/mutations/canvas_removal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;
namespace mt = types::mutation;
using K = mt::CanvasGroupMemberKind;

// A second split that shows app 1 (beside the seed's split of apps 1 and 2),
// and is the one the context shows.
constexpr const char* split_2 = "70000000-0000-4000-8000-000000000002";
// The left app of split_2, and the app to remove when split_2 should go but split_1 should stay.
constexpr const char* app_3 = "50000000-0000-4000-8000-000000000003";

// Adds to the base fixture what removals need: an app shown by two splits, a split the runtime
// points at, and helpers that turn rows and statements into comparable text.
class CanvasRemovalTest : public CanvasFixture {
protected:
    // The base seed has to come first, since the new rows refer to its context and to app 1. The
    // closing updates mark all apps and splits as known to the server, so that deleting them
    // leaves rows with deleted = true for the tests to read; a row that was never sent would
    // vanish instead.
    void SetUp() override {
        CanvasFixture::SetUp();
        exec(fmt::format(
            R"(INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y) VALUES
                 ('{p3}', '{a}', 'P3', 'https://h.test', 0, 0);
               INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id)
                 VALUES ('{s2}', '{a}', 0, 0, '{p3}', '{p1}');
               INSERT INTO context_runtime (id, active_split_id) VALUES ('{a}', '{s2}');
               UPDATE canvas_split SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
               UPDATE canvas_app SET "new" = false, modified_columns = '{{}}', sent_to_server = true;)",
            fmt::arg("a", ctx_a), fmt::arg("p1", app_1), fmt::arg("p3", app_3), fmt::arg("s2", split_2)));
    }

    // remove_members in one transaction through a recording executor.
    std::string remove(const std::vector<mt::CanvasGroupMemberRef>& members) {
        // The statements are copied out before the result is returned, because the recorder ends
        // with the lambda. This way they can be read after a refused removal as well.
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            RecordingExecutor recording(tx);
            auto result = canvas_removal::remove_members(recording, members);
            m_sent = recording.sent;
            return result;
        });
        return done ? "OK" : done.error().to_string();
    }

    // The ids of the rows not marked deleted, in id order, as JSON text that can be compared whole
    // or searched for one id.
    std::string live(const char* table) {
        return rows(fmt::format("SELECT id FROM {} WHERE deleted = false ORDER BY id", table));
    }

    // A snapshot of the object tables, the groups and the runtime rows. Comparing two of them also
    // shows changes made by triggers or by the fallout, which the list of deletes would miss.
    std::string everything() {
        return rows("SELECT id, deleted, group_id FROM canvas_app ORDER BY id") +
               rows("SELECT id, deleted, group_id FROM canvas_split ORDER BY id") +
               rows("SELECT id, deleted, group_id FROM canvas_file ORDER BY id") +
               rows("SELECT id, deleted, group_id FROM canvas_note ORDER BY id") +
               rows("SELECT id, deleted FROM canvas_group ORDER BY id") +
               rows("SELECT * FROM context_runtime ORDER BY id");
    }

    // Each recorded delete as its SQL, a space and its id array, such as a statement followed by
    // ["id1","id2"]. Comparing the whole list checks the order of the tables and the ids of each
    // statement at once.
    std::vector<std::string> deletes() const {
        std::vector<std::string> out;
        for (const auto& s : m_sent) {
            if (s.sql.starts_with("DELETE")) out.push_back(s.sql + " " + json::dump(s.params.at(0)));
        }
        return out;
    }

    // Holds the statements of the latest remove() call; each call replaces them.
    std::vector<RecordingExecutor::Sent> m_sent;
};

// App 1 stands in both splits, and in split_2 it is the right app, so the query has to match on
// either side. The single reference grows to three rows: one app and two splits.
TEST_F(CanvasRemovalTest, AnAppTakesEverySplitThatShowsItAndTheRuntimeForgetsThem) {
    ASSERT_EQ(remove({{K::App, app_1}}), "OK");
    const std::vector<std::string> expected = {
        fmt::format(R"(DELETE FROM canvas_app WHERE id = ANY($1::uuid[]) ["{}"])", app_1),
        fmt::format(R"(DELETE FROM canvas_split WHERE id = ANY($1::uuid[]) ["{}","{}"])", split_1, split_2),
    };
    EXPECT_EQ(deletes(), expected);
    EXPECT_EQ(rows(fmt::format("SELECT deleted FROM canvas_app WHERE id = '{}'", app_1)), R"([{"deleted":true}])");
    EXPECT_EQ(rows("SELECT id, deleted FROM canvas_split ORDER BY id"),
              fmt::format(R"([{{"deleted":true,"id":"{}"}},{{"deleted":true,"id":"{}"}}])", split_1, split_2));
    // The removed split_2 was the active one, so its reference in the runtime row must be cleared
    // too.
    EXPECT_EQ(rows("SELECT active_split_id, active_solo_app_id FROM context_runtime"),
              R"([{"active_solo_app_id":null,"active_split_id":null}])");
    // The other apps of the splits stay.
    EXPECT_EQ(live("canvas_app").find(app_2) != std::string::npos, true);
    EXPECT_EQ(live("canvas_app").find(app_3) != std::string::npos, true);
}

// The widening goes one way, from an app to its splits. Removing split_2 sends a single delete and
// leaves app 3 live, along with split_1.
TEST_F(CanvasRemovalTest, ASplitAloneLeavesItsAppsAndTheRuntimeForgetsIt) {
    ASSERT_EQ(remove({{K::Split, split_2}}), "OK");
    EXPECT_EQ(deletes(), std::vector<std::string>{
                             fmt::format(R"(DELETE FROM canvas_split WHERE id = ANY($1::uuid[]) ["{}"])", split_2)});
    EXPECT_EQ(live("canvas_split"), fmt::format(R"([{{"id":"{}"}}])", split_1));
    EXPECT_NE(live("canvas_app").find(app_3), std::string::npos);
    EXPECT_EQ(rows("SELECT active_split_id FROM context_runtime"), R"([{"active_split_id":null}])");
}

TEST_F(CanvasRemovalTest, ASplitNamedWithOneOfItsAppsStandsOnce) {
    // Named in upper case and found again through its app in the database's
    // form: still one entry.
    ASSERT_EQ(remove({{K::Split, upper_case(split_2).c_str()}, {K::App, app_3}}), "OK");
    // The split was named first, yet the app's delete comes first: the order follows the list of
    // kinds and not the caller's list. Had the two spellings of split_2 been kept apart, its id
    // would stand twice in the second array.
    EXPECT_EQ(deletes(), (std::vector<std::string>{
                             fmt::format(R"(DELETE FROM canvas_app WHERE id = ANY($1::uuid[]) ["{}"])", app_3),
                             fmt::format(R"(DELETE FROM canvas_split WHERE id = ANY($1::uuid[]) ["{}"])", split_2),
                         }));
    EXPECT_EQ(live("canvas_split"), fmt::format(R"([{{"id":"{}"}}])", split_1));
}

// Each case names something outside the owner's view: unknown, already removed, owned by someone
// else or inside a deleted context. All of them must report OK, since passing over is not an
// error.
TEST_F(CanvasRemovalTest, WhatTheOwnerCannotSeeIsPassedOverWithoutAWrite) {
    struct Case {
        const char* name;
        mt::CanvasGroupMemberRef member;
    };
    // The last case uses the id of a live note under the wrong kind. The lookup goes by kind, so
    // the note is not found as an app and stays.
    const Case cases[] = {
        {"unknown note", {K::Note, note_new}},
        {"removed note", {K::Note, note_del}},
        {"removed app", {K::App, app_del}},
        {"another owner's note", {K::Note, note_u2}},
        {"another owner's file", {K::File, file_u2}},
        {"a note of a deleted context", {K::Note, note_in_del}},
        {"an app of a deleted context", {K::App, app_in_del}},
        {"a note named as an app", {K::App, note_1}},
    };
    // One snapshot serves every case, because none of them may change anything. It also covers
    // updates, which deletes() does not list.
    const std::string before = everything();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove({c.member}), "OK");
        EXPECT_TRUE(deletes().empty());
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(CanvasRemovalTest, RefusalsComeBeforeAnyStatement) {
    // The repeated note stands at positions 0 and 2 with an app between them, so the check has to
    // look past the direct neighbour.
    EXPECT_EQ(remove({{K::Note, note_1}, {K::App, app_1}, {K::Note, note_1}}),
              "canvas members to delete must not contain duplicates");
    EXPECT_TRUE(m_sent.empty());
    // The same id under two kinds is two references.
    EXPECT_EQ(remove({{K::Note, note_1}, {K::App, note_1}}), "OK");

    // The empty id is checked in remove_one, which remove() does not go through, so this needs a
    // transaction and a recorder of its own. The recorder is inspected inside the lambda, while it
    // still exists.
    auto empty = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        RecordingExecutor recording(tx);
        auto result = canvas_removal::remove_one(recording, K::File, {""});
        EXPECT_TRUE(recording.sent.empty());
        return result;
    });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "id must be a non-empty string");
    // A text that is no UUID fails at the owner-scope read.
    EXPECT_EQ(remove({{K::Note, "not-a-uuid"}}).starts_with("failed to query canvas note not-a-uuid"), true);
}

// One call with two kinds shows both outcomes of the same DELETE statement: the file's row is
// gone, while the note's row stays, marked deleted and without its group.
TEST_F(CanvasRemovalTest, ARowNeverSentIsGoneOneFromTheServerStaysDeleted) {
    // The seed's file was made here and never sent; its notes came from the
    // server.
    ASSERT_EQ(remove({{K::File, file_1}, {K::Note, note_2}}), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM canvas_file WHERE id = '{}'", file_1)), R"([{"n":0}])");
    EXPECT_EQ(rows(fmt::format("SELECT deleted, group_id FROM canvas_note WHERE id = '{}'", note_2)),
              R"([{"deleted":true,"group_id":null}])");
}

TEST_F(CanvasRemovalTest, TheFalloutRunsBeforeTheDeleteAndReleasesALoneMember) {
    // Notes 1 and 2 are the two members of group G; removing one (named in
    // upper case) leaves a group of one, which the fallout dissolves.
    ASSERT_EQ(remove({{K::Note, upper_case(note_1).c_str()}}), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT group_id FROM canvas_note WHERE id = '{}'", note_2)), R"([{"group_id":null}])");
    // The seed's group never went to the server: it is gone for good.
    EXPECT_EQ(rows(fmt::format("SELECT deleted FROM canvas_group WHERE id = '{}'", group_g)), "[]");
    // The group's changes come before the deletion.
    std::size_t group_at = m_sent.size();
    std::size_t delete_at = m_sent.size();
    for (std::size_t i = 0; i < m_sent.size(); ++i) {
        // Keeps the first statement that names canvas_group and is no SELECT. Reads are left out
        // because they change nothing and would say nothing about the order of the writes.
        if (group_at == m_sent.size() && m_sent[i].sql.find("canvas_group") != std::string::npos &&
            !m_sent[i].sql.starts_with("SELECT")) {
            group_at = i;
        }
        if (m_sent[i].sql.starts_with("DELETE FROM canvas_note")) delete_at = i;
    }
    EXPECT_LT(group_at, delete_at);
}

// Sends each removal as JSON by its mutation name, so the name, the reading of the arguments and
// the kind passed on are tested together.
TEST_F(CanvasRemovalTest, ThroughTheDispatcherEachKindRemovesItsObject) {
    struct Case {
        const char* mutation;
        const char* id;
        const char* table;
    };
    const Case cases[] = {
        {"canvasApp.remove", app_2, "canvas_app"},
        {"canvasSplit.remove", split_1, "canvas_split"},
        {"canvasFile.remove", file_1, "canvas_file"},
        {"canvasNote.remove", note_2, "canvas_note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mutation);
        EXPECT_EQ(run(fmt::format(R"({{"name":"{}","args":{{"id":"{}"}}}})", c.mutation, c.id)), "OK");
        EXPECT_EQ(live(c.table).find(c.id), std::string::npos);
    }
    // The two failures come from different stages: an empty id is readable and refused by the
    // removal, while an array in place of the argument object already fails on reading.
    EXPECT_EQ(run(R"({"name":"canvasNote.remove","args":{"id":""}})"), "id must be a non-empty string");
    EXPECT_EQ(run(R"({"name":"canvasNote.remove","args":[]})").starts_with("READ: "), true);
}

// Guards against one query or one delete per split. With split_1 the removal covers 301 splits,
// and each of the two statements still has to be sent once.
TEST_F(CanvasRemovalTest, AnAppShownByThreeHundredSplitsGoesWithOneSplitQueryAndOneSplitDelete) {
    // The ids are built from the row number padded to twelve digits, so n = 7 ends in
    // 000000000007. Each new split has app 2 on the left and its own new app on the right.
    exec(fmt::format(
        R"(INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y)
             SELECT ('51000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, '{a}', 'many', 'https://m.test', 0, 0
             FROM generate_series(1, 300) AS n;
           INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id)
             SELECT ('71000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, '{a}', 0, 0, '{p2}',
                    ('51000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid
             FROM generate_series(1, 300) AS n;)",
        fmt::arg("a", ctx_a), fmt::arg("p2", app_2)));
    ASSERT_EQ(remove({{K::App, app_2}}), "OK");
    std::size_t split_queries = 0;
    std::size_t split_deletes = 0;
    for (const auto& s : m_sent) {
        // The column name tells the search for an app's splits from other statements that read
        // canvas_split.
        if (s.sql.find("FROM canvas_split") != std::string::npos && s.sql.find("left_app_id") != std::string::npos) {
            ++split_queries;
        }
        if (s.sql.starts_with("DELETE FROM canvas_split")) {
            ++split_deletes;
            // All the ids share one array parameter; a parameter per id would make the statement
            // grow with the count.
            EXPECT_EQ(s.params.size(), 1u);
        }
    }
    EXPECT_EQ(split_queries, 1u);
    EXPECT_EQ(split_deletes, 1u);
    // Of 302 live splits, split_2 is the one without app 2, so it alone remains.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_split WHERE deleted = false"), R"([{"n":1}])");
}

// The parser works on plain JSON rows, so malformed ones can be tried here that the real query,
// with its id::text column, would not return.
TEST(CanvasRemovalRows, SplitRowsNeedATextId) {
    const auto good = canvas_removal::parse_split_rows({Json{{"id", "x"}}, Json{{"id", "y"}}});
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (std::vector<mt::CanvasGroupMemberRef>{{K::Split, "x"}, {K::Split, "y"}}));
    // Covers a number, a null, a missing key and a row that is no object. A good row stands before
    // each bad one, which shows that no partial list is returned.
    for (const Json& bad : {Json{{"id", 5}}, Json{{"id", nullptr}}, Json{{"other", "x"}}, Json::array()}) {
        SCOPED_TRACE(json::dump(bad));
        const auto read = canvas_removal::parse_split_rows({Json{{"id", "x"}}, bad});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "canvas split id is invalid");
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
