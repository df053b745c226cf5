/*
 * Checks the path a local change takes from a dirty table row to a stored request: a scan turns
 * rows into JSON mutations, create_outbox_batch stores them as one batch with a row per mutation,
 * and prepare_sync_write_batch hands a batch out and marks it as sending. The fixture's helpers
 * play both sides of the database: server() writes with the triggers bypassed, while exec() lets
 * them record what changed. Scanning leaves the change flags alone, so a test can scan repeatedly
 * and must move the flags itself, through SQL, to act out a server's answer. The SyncWriteHelpers
 * cases check the building blocks without the fixture.
 */
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/testing_server.hpp"

namespace bc::plugins::db::sync {
namespace {

// The first two digits of an id tell its table: 10 for profiles, 20 for contexts, 40 for notes.
// The tests go on with 50 for groups, 60 for apps, 70 for splits, 80 for usage events and the
// nineties for client mutation ids.
constexpr const char* write_user = "00000000-0000-4000-8000-0000000000a1";
// Owns a profile and a context of its own, so that a scan for write_user has foreign rows it must
// leave out.
constexpr const char* write_other = "00000000-0000-4000-8000-0000000000b2";
constexpr const char* write_profile = "10000000-0000-4000-8000-000000000001";
constexpr const char* write_context = "20000000-0000-4000-8000-000000000001";
constexpr const char* write_note = "40000000-0000-4000-8000-000000000001";

// Each test starts with two users, each with a default profile and one context. These rows are
// written through server(), so the first scan of a test finds nothing until the test itself
// changes something.
class SyncWriteTest : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        open(testing::sync_test_server);
        set_owner(write_user);
        // The profiles are inserted before the contexts because each context names its profile.
        // Each quoted placeholder is filled by index: 0 is the profile, 1 the user, 2 the other
        // user and 3 the context.
        server(fmt::format(
            "INSERT INTO cef_profile (id, name, is_default, user_id) VALUES ('{0}', 'Main', true, '{1}'), "
            "('10000000-0000-4000-8000-000000000002', 'Theirs', true, '{2}');"
            "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES "
            "('{3}', 'Work', '#112233', '{1}', '{0}'), ('20000000-0000-4000-8000-000000000002', 'Other', '#112233', "
            "'{2}', '10000000-0000-4000-8000-000000000002')",
            write_profile, write_user, write_other, write_context));
    }

    // Rows as the server wrote them: no change flags.
    void server(const std::string& sql) {
        // The third argument of set_config limits the setting to the current transaction, so the
        // bypass ends at COMMIT and a later exec() fires the triggers again. The SQL may hold
        // several statements separated by semicolons; they share the one transaction and thus the
        // bypass.
        exec("BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); " + sql + "; COMMIT;");
    }

    // A local note (new and dirty through the triggers).
    void local_note(const std::string& id, const std::string& context = write_context,
                    const std::string& group = "NULL") {
        // The id and the context are quoted here but the group is not, so that the default can be
        // a bare NULL. A caller with a real group must bring the quotes along, as in "'" + group +
        // "'".
        exec(
            fmt::format("INSERT INTO canvas_note (id, context_id, group_id, position_x, position_y, content) VALUES "
                        "('{}', '{}', {}, 1, 2, 'hello')",
                        id, context, group));
    }

    // "op table id" of each mutation of the next scan, in order.
    std::vector<std::string> scan(std::int64_t limit = 100) {
        // A failed scan comes back as a list holding just the error text, so the comparison in the
        // calling test fails and prints the reason.
        std::vector<std::string> out;
        auto found = find_dirty_mutations(conn(), write_user, limit);
        if (!found) return {found.error().to_string()};
        for (const auto& m : *found)
            out.push_back(fmt::format("{} {} {}", m["op"].get<std::string>(), m["table"].get<std::string>(),
                                      m["pk"]["id"].get<std::string>()));
        return out;
    }

    // Gives the whole mutations where scan() gives a summary. A failure is recorded and an empty
    // list returned, so callers assert the size before they index into the result.
    std::vector<Json> scan_mutations(std::int64_t limit = 100) {
        auto found = find_dirty_mutations(conn(), write_user, limit);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(found) << found.error().to_string();
        return found ? *found : std::vector<Json>();
    }

    // Takes all that follows FROM, so a WHERE clause may be added. The result is the JSON text of
    // the row, such as [{"n":0}], and not a number.
    std::string count(const std::string& sql) { return rows("SELECT count(*) AS n FROM " + sql); }
};

// Pads n to twelve digits: id_of(40, 2) is 40000000-0000-4000-8000-000000000002, and id_of(40, 1)
// equals write_note. The prefix must have two digits, or the first group of the UUID comes out
// with the wrong length.
std::string id_of(int prefix, int n) { return fmt::format("{}000000-0000-4000-8000-{:012d}", prefix, n); }

// The note is dirty when the limits 0 and -5 are tried, so the empty results come from the limit;
// neither value means "no limit".
TEST_F(SyncWriteTest, NothingDirtyAndLimitsBelowOneGiveNoMutations) {
    EXPECT_EQ(scan(), std::vector<std::string>{});
    local_note(write_note);
    EXPECT_EQ(scan(0), std::vector<std::string>{});
    EXPECT_EQ(scan(-5), std::vector<std::string>{});
    EXPECT_EQ(scan(1).size(), 1u);
}

TEST_F(SyncWriteTest, AnInsertCarriesTheInsertColumnsAsTheDatabaseRendersThem) {
    local_note(write_note);
    // Fixes the creation time so that its rendering can be compared exactly. The row is still new,
    // so this update does not turn the mutation into an update.
    exec(fmt::format("UPDATE canvas_note SET created_at = '2026-03-04 05:06:07.5+00' WHERE id = '{}'", write_note));
    auto found = scan_mutations();
    ASSERT_EQ(found.size(), 1u);
    const Json& m = found[0];
    EXPECT_EQ(m["op"], "insert");
    EXPECT_EQ(m["table"], "canvas_note");
    EXPECT_EQ(m["pk"], (Json{{"id", write_note}}));
    // Although the row was updated after its insert, an insert names no modified columns: it sends
    // the full set of insert columns.
    EXPECT_FALSE(m.contains("modified_columns"));
    EXPECT_EQ(m["values"]["context_id"], write_context);
    EXPECT_EQ(m["values"]["position_x"], 1);
    EXPECT_EQ(m["values"]["content"], "hello");
    // A null column is sent as an explicit null and not left out of the values.
    EXPECT_TRUE(m["values"]["group_id"].is_null());
    // The time has a T between date and time and the offset in full, and the fraction keeps no
    // trailing zeros: '05:06:07.5+00' becomes 05:06:07.5+00:00.
    EXPECT_EQ(m["values"]["created_at"], "2026-03-04T05:06:07.5+00:00");
    EXPECT_FALSE(m["values"].contains("updated_at"));
    auto id = m["client_mutation_id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    // In the 36 characters of a UUID, hyphens included, index 14 is the version digit; 4 marks a
    // random UUID.
    EXPECT_EQ(id[14], '4');
}

TEST_F(SyncWriteTest, UpdatesCarryOnlyTheChangedClientColumnsSorted) {
    server(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                    "('{}', '{}', 1, 2, 'server')",
                    write_note, write_context));
    EXPECT_EQ(scan(), std::vector<std::string>{});
    // The statement sets position_y before position_x, yet modified_columns must list position_x
    // first: the order is by name and not by assignment. The values hold these two columns alone,
    // without the unchanged content.
    exec(fmt::format("UPDATE canvas_note SET position_y = 80, position_x = 120.5 WHERE id = '{}'", write_note));
    auto found = scan_mutations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["op"], "update");
    EXPECT_EQ(found[0]["modified_columns"], (Json{"position_x", "position_y"}));
    EXPECT_EQ(found[0]["values"], (Json{{"position_x", 120.5}, {"position_y", 80}}));

    // Only columns outside the client's columns changed: no mutation, still dirty.
    server(fmt::format("UPDATE canvas_note SET modified_columns = ARRAY['updated_at', 'bogus'] WHERE id = '{}'",
                       write_note));
    EXPECT_EQ(scan(), std::vector<std::string>{});
    // The trigger cleared synced at the update above, and neither the overwritten modified_columns
    // nor the empty scan sets it again.
    EXPECT_EQ(rows(fmt::format("SELECT synced FROM canvas_note WHERE id = '{}'", write_note)), R"([{"synced":false}])");
}

// Runs three scans with flag changes in between. A context can travel in the same request as its
// new children, while a new group or app must have been accepted before the rows that point to it
// may follow.
TEST_F(SyncWriteTest, DependencyRulesDecideWhatGoesInOneRequest) {
    // The note and both apps belong to the new context. The group and its member belong to
    // write_context, which the server already has, so the group alone can hold the member back.
    const std::string context = id_of(20, 9), app = id_of(60, 1), note = id_of(40, 2), group = id_of(50, 1),
                      member = id_of(40, 3), app2 = id_of(60, 2), split = id_of(70, 1);
    // A new context with a new app and a new note: one request, parents first.
    exec(
        fmt::format("INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{}', 'New', '#000000', "
                    "'{}', '{}')",
                    context, write_user, write_profile));
    exec(
        fmt::format("INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES "
                    "('{}', '{}', 'App', 0, 0, 'https://a.example')",
                    app, context));
    local_note(note, context);
    // A new group and a member note: the member waits for the group.
    exec(fmt::format("INSERT INTO canvas_group (id, context_id, color) VALUES ('{}', '{}', '#ffffff')", group,
                     write_context));
    local_note(member, write_context, "'" + group + "'");
    // A split of a new, unsent app waits; a usage event of a new app waits; one of a context does not.
    server(
        fmt::format("INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES "
                    "('{}', '{}', 'Old', 0, 0, 'https://b.example')",
                    app2, context));
    // The right app comes from server() and is no obstacle; the left one is new and unsent, and
    // that is enough to make the split wait.
    exec(
        fmt::format("INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) "
                    "VALUES ('{}', '{}', 0, 0, '{}', '{}')",
                    split, context, app, app2));
    exec(
        fmt::format("INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
                    "VALUES ('{}', '{}', 'canvas_app', '{}', 'open', now()), ('{}', '{}', 'context', '{}', 'open', "
                    "now())",
                    id_of(80, 1), context, app, id_of(80, 2), write_context, write_context));
    // The tables come in a fixed order with parents ahead of children: context, canvas_group,
    // canvas_app, canvas_note and then usage_event. The member is missing even though its group is
    // in this very request, whereas the app and the note go along with their new context.
    const std::vector<std::string> first = {"insert context " + context, "insert canvas_group " + group,
                                            "insert canvas_app " + app, "insert canvas_note " + note,
                                            "insert usage_event " + id_of(80, 2)};
    EXPECT_EQ(scan(), first);

    // Once the group's and the app's inserts are accepted, their dependants go.
    server(
        fmt::format("UPDATE context SET \"new\" = false, sent_to_server = true WHERE id = '{}';"
                    "UPDATE canvas_group SET \"new\" = false, sent_to_server = true WHERE id = '{}';"
                    "UPDATE canvas_app SET sent_to_server = true WHERE id = '{}';"
                    "UPDATE canvas_note SET sent_to_server = true WHERE id = '{}';"
                    "UPDATE usage_event SET sent_to_server = true WHERE id = '{}'",
                    context, group, app, note, id_of(80, 2)));
    // The app was only marked as sent and is still flagged new, yet its split and its usage event
    // go now: sent_to_server on the parent is enough. The five rows of the first request have
    // dropped out because they carry that flag themselves.
    const std::vector<std::string> second = {"insert canvas_note " + member, "insert canvas_split " + split,
                                             "insert usage_event " + id_of(80, 1)};
    EXPECT_EQ(scan(), second);

    // A child of a context that is new and unsent, and not in the request, waits.
    server(
        fmt::format("UPDATE context SET \"new\" = true, sent_to_server = false, modified_columns = '{{}}' WHERE "
                    "id = '{}'; UPDATE context SET deleted = true, sent_to_server = false WHERE id = '{}'",
                    write_context, context));
    // write_context is new again, and with an empty modified_columns it is still an insert. Its
    // member note goes because that insert is in the same request. The split and the app's usage
    // event belong to the context now being deleted and no longer appear.
    const std::vector<std::string> third = {"delete context " + context, "insert context " + std::string(write_context),
                                            "insert canvas_note " + member};
    EXPECT_EQ(scan(), third);
}

TEST_F(SyncWriteTest, DeletesGoFirstChildrenBeforeParentsWhateverTheirContext) {
    const std::string context = id_of(20, 9);
    server(
        fmt::format("INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{0}', 'Gone', "
                    "'#000000', '{1}', '{2}'); INSERT INTO canvas_note (id, context_id, position_x, position_y, "
                    "content) VALUES ('{3}', '{0}', 1, 2, 'x')",
                    context, write_user, write_profile, write_note));
    // The update is made before the deletes, so a scan that went by time of change would put it
    // first.
    exec(fmt::format("UPDATE context SET title = 'Renamed' WHERE id = '{}'", write_context));
    // The row outlives this DELETE as a dirty one marked deleted: the scan below reports it, and
    // the test later updates it through server().
    exec(fmt::format("DELETE FROM canvas_note WHERE id = '{}'", write_note));
    exec(fmt::format("DELETE FROM context WHERE id = '{}'", context));
    EXPECT_EQ(scan(),
              (std::vector<std::string>{"delete canvas_note " + std::string(write_note), "delete context " + context,
                                        "update context " + std::string(write_context)}));
    auto found = scan_mutations();
    ASSERT_EQ(found.size(), 3u);
    // A delete is described by its primary key alone; it has neither values nor modified columns.
    EXPECT_FALSE(found[0].contains("values"));
    EXPECT_FALSE(found[0].contains("modified_columns"));
    // New and deleted at once is a delete.
    server(fmt::format("UPDATE canvas_note SET \"new\" = true WHERE id = '{}'", write_note));
    // With a limit of one the result shows the head of the order: the note, now flagged new as
    // well as deleted, still counts as a delete and stays in front of the other changes.
    EXPECT_EQ(scan(1), std::vector<std::string>{"delete canvas_note " + std::string(write_note)});
}

TEST_F(SyncWriteTest, ABlockedPayloadIsSkippedAndTheRestStillGo) {
    local_note(id_of(40, 1));
    local_note(id_of(40, 2));
    auto found = scan_mutations();
    ASSERT_EQ(found.size(), 2u);
    // The signature is what a dirty row is compared by. The rejected row below gets another
    // client_mutation_id and an empty pk_json, so the block can rest on neither of them; the
    // hashes of the key and the values are what match.
    auto signature = mutation_signature(found[0]);
    ASSERT_TRUE(signature);
    exec(
        fmt::format("INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, "
                    "values_hash, status) VALUES ('{}', '{}', 'canvas_note', 'insert', '{{}}', '{}', '{}', "
                    "'rejected')",
                    id_of(90, 1), write_user, signature->pk_hash, *signature->values_hash));
    // The rejected insert disappears from the scan without holding up the note behind it.
    EXPECT_EQ(scan(), std::vector<std::string>{"insert canvas_note " + id_of(40, 2)});
    // Another user's dirty rows are never read.
    exec(
        fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, content) VALUES "
                    "('20000000-0000-4000-8000-000000000002', 0, 0, 'theirs')"));
    EXPECT_EQ(scan().size(), 1u);
}

TEST_F(SyncWriteTest, PagesAndTheBatchLimit) {
    exec(
        fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, content) "
                    "SELECT '{}', n, 0, 'n' FROM generate_series(1, 1100) n",
                    write_context));
    EXPECT_EQ(scan(100).size(), 100u);
    // Of 1100 dirty notes a limit of 5000 yields 1000, so a larger limit is cut down to that.
    EXPECT_EQ(scan(5000).size(), 1000u);
    // A short first table ends it; the next tables are still read.
    exec(fmt::format("INSERT INTO canvas_group (context_id, color) SELECT '{}', 'c' FROM generate_series(1, 250)",
                     write_context));
    // The 250 groups fill indexes 0 to 249, and the notes supply the remaining 50. The groups come
    // first although they were inserted last, since the order of the tables outranks the time.
    auto mixed = scan(300);
    ASSERT_EQ(mixed.size(), 300u);
    // "insert canvas_group" is 19 characters long and "insert canvas_note" is 18, so each
    // comparison covers the operation and the table but not the random id.
    EXPECT_EQ(mixed[249].substr(0, 19), "insert canvas_group");
    EXPECT_EQ(mixed[250].substr(0, 18), "insert canvas_note");
}

// Ties the SQL from first_dirty_page_sql to the scan: both must select the same rows in the same
// order, so a change to one that misses the other fails here.
TEST_F(SyncWriteTest, TheFirstPageQueryReadsTheRowsTheScanSends) {
    for (int n = 1; n <= 3; ++n) local_note(id_of(40, n));
    // This note lies in the other user's context and must be absent from both readings.
    local_note(id_of(40, 4), "20000000-0000-4000-8000-000000000002");
    server(fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{}', '{}', 0, 0)",
                       id_of(40, 5), write_context));
    // The note came from the server, so deleting it leaves a real delete to send. It is the one
    // row that the page for deletes should find.
    exec(fmt::format("UPDATE canvas_note SET deleted = true WHERE id = '{}'", id_of(40, 5)));
    const SyncTable* notes = table_by_key("canvas_note");
    ASSERT_NE(notes, nullptr);
    // Runs one page query and formats its rows as scan() does. Rows that are not deleted are
    // labelled "insert" without looking at them, which holds here because the remaining dirty
    // notes are new ones. Errors become list entries, so they show up in the comparison.
    auto page_ids = [&](bool deletes) {
        std::vector<std::string> out;
        auto sql = first_dirty_page_sql(*notes, deletes, 100);
        if (!sql) return std::vector<std::string>{sql.error().to_string()};
        auto rows = conn().query_rows(*sql, {write_user});
        if (!rows) return std::vector<std::string>{rows.error().to_string()};
        for (const auto& row : *rows) {
            auto object = parse_row_json(row);
            out.push_back(object ? (deletes ? "delete" : "insert") + std::string(" canvas_note ") +
                                       (*object)["id"].get<std::string>()
                                 : object.error().to_string());
        }
        return out;
    };
    // The page of deletes is read first because the scan puts deletes ahead of everything else:
    // one delete and then three inserts make the four lines.
    std::vector<std::string> read = page_ids(true);
    for (auto& line : page_ids(false)) read.push_back(std::move(line));
    EXPECT_EQ(read, scan());
    EXPECT_EQ(read.size(), 4u);
}

TEST_F(SyncWriteTest, RowsWithTheSameTimeCrossAPageWithoutLossOrRepeat) {
    // 150 rows of one instant; the first 60 by id yield no mutation, so the
    // limit of 100 needs a second page.
    server(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content, modified_columns, "
                    "updated_at) SELECT ('40000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, '{}', n, 0, "
                    "'n', CASE WHEN n <= 60 THEN ARRAY['bogus'] ELSE ARRAY['content'] END, "
                    "'2026-01-01 00:00:00+00' FROM generate_series(1, 150) n",
                    write_context));
    // Taking a page of 100 rows, the first yields notes 61 to 100, which is 40 mutations, and the
    // second yields notes 101 to 150, which is 50 more. As all rows share one updated_at, a page
    // boundary that went by time alone would lose or repeat rows; the id has to break the tie.
    auto found = scan(100);
    ASSERT_EQ(found.size(), 90u);
    // The total of 90 shows that no row was lost, and the set shows that none came twice.
    // Zero-padded ids sort in the order of n, so the first and last entries must be 61 and 150.
    std::set<std::string> distinct(found.begin(), found.end());
    EXPECT_EQ(distinct.size(), 90u);
    EXPECT_EQ(found.front(), "update canvas_note " + id_of(40, 61));
    EXPECT_EQ(found.back(), "update canvas_note " + id_of(40, 150));
}

TEST_F(SyncWriteTest, TheSizeBoundSendsALargeMutationAloneAndStopsBeforeOverflow) {
    // Only the app's url has room for megabytes.
    server(
        fmt::format("INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, \"new\", updated_at) "
                    "VALUES ('{}', '{}', 'a', 0, 0, repeat('x', 5 * 1024 * 1024), true, '2026-01-01 00:00:00+00'), "
                    "('{}', '{}', 'b', 0, 0, repeat('y', 3 * 1024 * 1024), true, '2026-01-02 00:00:00+00'), "
                    "('{}', '{}', 'c', 0, 0, repeat('z', 1024 * 1024), true, '2026-01-03 00:00:00+00')",
                    id_of(60, 1), write_context, id_of(60, 2), write_context, id_of(60, 3), write_context));
    // The 5 MiB app is over the bound by itself but is sent all the same, alone. If it were held
    // back, it would come first in each later scan and could never leave.
    EXPECT_EQ(scan(), std::vector<std::string>{"insert canvas_app " + id_of(60, 1)});
    // Marking the app as sent takes it out of the scan, so the 3 MiB one, next by updated_at,
    // moves to the front.
    server(fmt::format("UPDATE canvas_app SET sent_to_server = true WHERE id = '{}'", id_of(60, 1)));
    // 3 MiB fits, the next 1 MiB would pass the bound.
    EXPECT_EQ(scan(), std::vector<std::string>{"insert canvas_app " + id_of(60, 2)});
}

TEST(SyncWriteHelpers, RowJsonColumnsAndDependencyIds) {
    using testing::test_json;
    // The expected text is only a prefix of the result, which leaves room for details that follow
    // an error message.
    struct Case {
        const char* row;
        const char* expected;
    };
    // The row_json member may be JSON text or an object that is already parsed, and both give the
    // same kind of result. A missing member, a number and cut-off text each have their own error.
    for (const Case& c :
         {Case{R"({})", "dirty row is missing row_json"}, Case{R"({"row_json": 5})", "invalid row_json value"},
          Case{R"({"row_json": "[1"})", "failed to parse row_json"},
          Case{R"({"row_json": "{\"id\":\"a\"}"})", R"({"id":"a"})"},
          Case{R"({"row_json": {"id": "b"}})", R"({"id":"b"})"}}) {
        auto parsed = parse_row_json(test_json(c.row));
        const std::string text = parsed ? json::dump(*parsed) : parsed.error().to_string();
        EXPECT_EQ(text.substr(0, std::string_view(c.expected).size()), c.expected) << c.row;
    }
    const SyncTable& notes = *table_by_key("canvas_note");
    // An id column is cast to text in the select list while a text column is taken as it is. Both
    // keep their plain name as the alias.
    EXPECT_EQ(*column_expr(notes, "context_id"), "target.context_id::text AS context_id");
    EXPECT_EQ(*column_expr(notes, "content"), "target.content AS content");
    // The capital letter breaks the identifier rule, and that is reported ahead of the fact that
    // the table has no such column: the name is checked before it is looked up.
    EXPECT_EQ(column_expr(notes, "Content").error().to_string(), "unsafe SQL identifier Content");
    EXPECT_EQ(column_expr(notes, "nope").error().to_string(), "sync table canvas_note has no column nope");
    // A UUID is brought to lower case on its way into the array, so the two spellings of one id
    // give the same entry.
    EXPECT_EQ(json::dump(*dependency_id_array({"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})),
              R"(["6ba7b810-9dad-11d1-80b4-00c04fd430c8"])");
    // Text that is not a UUID is refused before it becomes part of the array. The first 36
    // characters of the message reach as far as "DR" and show that it quotes the value it refused.
    EXPECT_EQ(dependency_id_array({"x'); DROP TABLE context; --"}).error().to_string().substr(0, 36),
              "invalid sync dependency UUID x'); DR");
    // A requested column the row lacks is left out, while one that is present with null stays: c
    // is missing from the result and b is not.
    EXPECT_EQ(json::dump(value_object_for_columns(test_json(R"({"a":1,"b":null})"), {"a", "b", "c"})),
              R"({"a":1,"b":null})");
    // A table outside the identifier rule, or a wrong filter, fails before any query.
    DirtySelection selection;
    // Works on a copy, because table_by_key hands out a pointer to a const table description that
    // other code reads too.
    SyncTable odd = notes;
    odd.local_table = "canvas note";
    auto db = testing::fresh_sync_db();
    EXPECT_EQ(find_dirty_batch_for_table(db, write_user, odd, "delete", {}, selection, 10).error().to_string(),
              "unsafe SQL identifier canvas note");
    EXPECT_EQ(find_dirty_batch_for_table(db, write_user, notes, "upsert", {}, selection, 10).error().to_string(),
              "unsupported dirty operation filter upsert");
}

// The text kept from the scan is the canonical text of the mutation, and its
// values' and pk's hashes the canonical hashes, whatever members the mutation
// has.
TEST(SyncWriteHelpers, AMutationTextIsItsCanonicalTextAndValuesHash) {
    using testing::test_json;
    // The samples have unsorted members, members called "values" or "pk" at deeper levels, and
    // names that sort close to these two, such as "values2", "pj" and "~". Only the members at the
    // top level may supply the hashes. The number and the array at the end have no members and so
    // yield no hashes.
    std::vector<Json> mutations;
    for (const char* mutation :
         {R"({"op":"insert","values":{"b":1.0,"a":[1,"x\n"]},"pk":{"id":"p"},"table":"t","client_mutation_id":"m"})",
          R"({"op":"update","values":{"c":null},"modified_columns":["c"],"pk":{"id":"p"},"table":"t"})",
          R"({"values":{"a":1}})", R"({"values":null,"op":"insert"})",
          R"({"op":"insert","values":{"a":1},"zeta":{"values":2},"values2":3})",
          R"({"op":"delete","pk":{"id":"p"},"table":"t"})",
          R"({"pk":{"id":"q\"u\\o\u0001te ✓","z":[0.5,-0.0,1e300]},"values":{"pk":{"id":1}},"pj":{"pk":2}})",
          R"({"pk":"a","values":[],"~":{"values":1}})", R"({"pk":null,"values":{"":"","é":{"b":2,"a":1}}})", R"(5)",
          R"([{"values":1,"pk":2}])"})
        mutations.push_back(test_json(mutation));
    // A value the canonical form cannot write: the text is "null", as the
    // values' own hash is that of "null", and the pk goes by its own hash.
    mutations.push_back(Json{{"op", "insert"}, {"pk", {{"id", "p"}}}, {"values", Json::binary({1, 2})}});
    for (const Json& value : mutations) {
        SCOPED_TRACE(json::dump(value));
        const MutationText text = mutation_text(value);
        EXPECT_EQ(text.text, stable_json_string(value));
        const bool object = value.is_object();
        // Presence is what counts: {"values":null} has the hash of null, while a mutation without
        // the member, such as the delete, has no hash at all.
        EXPECT_EQ(text.values_hash, object && value.contains("values")
                                        ? std::optional(canonical_json_hash(value["values"]))
                                        : std::nullopt);
        EXPECT_EQ(text.pk_hash, object && value.contains("pk") && text.text != "null"
                                    ? std::optional(canonical_json_hash(value["pk"]))
                                    : std::nullopt);
    }
}

// --- stored batches ---

TEST_F(SyncWriteTest, NothingToSendWritesNothing) {
    // The result has two layers: the outer one tells whether the call failed, the inner one
    // whether there is a batch. An empty inner layer is a success with nothing to send.
    auto prepared = prepare_sync_write_batch(conn(), write_user, 100);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_FALSE(prepared->has_value());
    EXPECT_EQ(count("sync_outbox_batch"), R"([{"n":0}])");
}

TEST_F(SyncWriteTest, ANewBatchIsStoredThenMarkedSending) {
    // Two clean rows and one local note are prepared so that the batch has one mutation of each
    // kind: an update, a delete and an insert.
    server(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                    "('{}', '{}', 1, 2, 'server'), ('{}', '{}', 1, 2, 'gone')",
                    write_note, write_context, id_of(40, 2), write_context));
    exec(fmt::format("UPDATE canvas_note SET content = 'edited', color = '#000000' WHERE id = '{}'", write_note));
    exec(fmt::format("DELETE FROM canvas_note WHERE id = '{}'", id_of(40, 2)));
    local_note(id_of(40, 3));
    auto prepared = prepare_sync_write_batch(conn(), write_user, 100);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ASSERT_TRUE(prepared->has_value());
    const PreparedSyncWrite& batch = **prepared;
    EXPECT_EQ(batch.request["client_batch_id"], batch.client_batch_id);
    ASSERT_EQ(batch.request["mutations"].size(), 3u);
    // Compares the stored request and its hash inside the database and reads back only true or
    // false. The JSON text is placed between single quotes, which works because this request
    // contains none.
    EXPECT_EQ(rows("SELECT status, sent_at IS NOT NULL AS sent, request_hash = '" + canonical_json_hash(batch.request) +
                   "' AS hashed, request_json = '" + json::dump(batch.request) +
                   "'::jsonb AS stored FROM sync_outbox_batch"),
              R"([{"hashed":true,"sent":true,"status":"sending","stored":true}])");
    // Sorting by op gives delete, insert, update. Only the update lists columns, sorted by name;
    // the other two store an empty array and not NULL. The delete has no values and therefore a
    // NULL values_hash.
    EXPECT_EQ(rows("SELECT op, status, modified_columns, values_hash IS NULL AS no_values FROM sync_outbox_mutation "
                   "ORDER BY op"),
              R"([{"modified_columns":[],"no_values":true,"op":"delete","status":"sending"},)"
              R"({"modified_columns":[],"no_values":false,"op":"insert","status":"sending"},)"
              R"({"modified_columns":["color","content"],"no_values":false,"op":"update","status":"sending"}])");
    // In flight: nothing more, even with new dirty rows.
    local_note(id_of(40, 4));
    auto again = prepare_sync_write_batch(conn(), write_user, 100);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST_F(SyncWriteTest, ModifiedColumnNamesAreBoundNotSpliced) {
    // The names hold a single quote, a double quote and a bracket, each of which would end a
    // literal early if it were pasted into the SQL. The number 7 is not a name and is dropped from
    // the stored list.
    Json mutation = {{"client_mutation_id", id_of(90, 1)},
                     {"table", "canvas_note"},
                     {"op", "update"},
                     {"pk", {{"id", write_note}}},
                     {"values", {{"content", "x"}}},
                     {"modified_columns", {"it's", 7, "a\"],b"}}};
    auto batch = create_outbox_batch(conn(), write_user, {mutation});
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ(rows("SELECT modified_columns FROM sync_outbox_mutation"), R"([{"modified_columns":["it's","a\"],b"]}])");
    // The second batch needs a new client_mutation_id because the row of the first one is still
    // stored under the old id.
    mutation["client_mutation_id"] = id_of(90, 2);
    mutation["modified_columns"] = Json::array({1, 2});
    ASSERT_TRUE(create_outbox_batch(conn(), write_user, {mutation}));
    // With nothing but numbers the list becomes an empty array and the batch is still accepted.
    // The status is pending_send because creating a batch does not yet mark it as sending.
    EXPECT_EQ(rows(fmt::format("SELECT modified_columns, status FROM sync_outbox_mutation WHERE client_mutation_id = "
                               "'{}'",
                               id_of(90, 2))),
              R"([{"modified_columns":[],"status":"pending_send"}])");
}

// The mutation rows' pk and its hash are the mutation's own, whatever text the
// id holds (quotes, backslashes, braces, commas, non-ASCII, control bytes) and
// whatever else the pk holds.
TEST_F(SyncWriteTest, AMutationRowKeepsItsPkAndPkHashExactly) {
    // The first five are lone text ids with more and more awkward content, down to the empty
    // string. The last four have another shape: a numeric id, a second member, no member at all,
    // and a key that is not an object.
    const std::vector<Json> pks = {
        {{"id", write_note}},
        {{"id", "a\"b\\c{d},e f"}},
        {{"id", "Ünïcode ✓ 😀"}},
        {{"id", "tab\tnew\nline\x01"}},
        {{"id", ""}},
        {{"id", 7}},
        {{"id", "x"}, {"other", {1, "two"}}},
        Json::object(),
        Json("plain"),
    };
    std::vector<Json> mutations;
    for (std::size_t n = 0; n < pks.size(); ++n) {
        // The client ids rise with n, so ordering the stored rows by that column brings them back
        // in the order of pks.
        mutations.push_back({{"client_mutation_id", id_of(92, static_cast<int>(n))},
                             {"table", "canvas_note"},
                             {"op", "delete"},
                             {"pk", pks[n]}});
    }
    auto batch = create_outbox_batch(conn(), write_user, mutations);
    ASSERT_TRUE(batch) << batch.error().to_string();
    std::string expected = "[";
    for (std::size_t n = 0; n < pks.size(); ++n) {
        if (n > 0) expected += ',';
        expected += json::dump(Json{{"pk_hash", canonical_json_hash(pks[n])}, {"pk_json", pks[n]}});
    }
    expected += ']';
    EXPECT_EQ(rows("SELECT pk_hash, pk_json FROM sync_outbox_mutation ORDER BY client_mutation_id"), expected);
}

TEST_F(SyncWriteTest, ABadMutationLeavesNoBatchStored) {
    struct Case {
        Json mutation;
        const char* expected;
    };
    // The good mutation comes first in each batch, so a row would be left behind if the failure
    // did not roll back the whole transaction. It also has the same id each time round, which
    // could not be stored twice.
    const Json ok = {
        {"client_mutation_id", id_of(90, 1)}, {"table", "canvas_note"}, {"op", "delete"}, {"pk", {{"id", write_note}}}};
    Json no_pk = ok;
    no_pk.erase("pk");
    Json no_op = ok;
    no_op.erase("op");
    for (const Case& c :
         {Case{Json(5), "outbox mutation must be object"}, Case{no_op, "missing or invalid string field op"},
          Case{no_pk, "outbox mutation is missing pk"}}) {
        auto batch = create_outbox_batch(conn(), write_user, {ok, c.mutation});
        ASSERT_FALSE(batch);
        // The cause follows the prefix that the transaction wrapper puts in front, so the message
        // still names the faulty field.
        EXPECT_EQ(batch.error().to_string(), std::string("failed to run sync transaction: ") + c.expected);
        EXPECT_EQ(count("sync_outbox_batch"), R"([{"n":0}])");
        EXPECT_EQ(count("sync_outbox_mutation"), R"([{"n":0}])");
    }
}

// The mutation rows go to the server together: a large batch is stored whole
// and in order, and a failed INSERT among them leaves nothing, its error
// coming before a fault in a later mutation as when each went alone.
TEST_F(SyncWriteTest, ManyMutationRowsAreStoredWholeOrNotAtAll) {
    auto mutation = [](int n) {
        // Everything that varies follows from n, so calling this twice with the same n gives the
        // same client id, which the failing cases below rely on.
        return Json{{"client_mutation_id", id_of(91, n)},
                    {"table", "canvas_note"},
                    {"op", "update"},
                    {"pk", {{"id", id_of(40, n)}}},
                    {"values", {{"content", fmt::format("v{}", n)}}},
                    {"modified_columns", {"content"}}};
    };
    std::vector<Json> many;
    for (int n = 1; n <= 300; ++n) many.push_back(mutation(n));
    auto batch = create_outbox_batch(conn(), write_user, many);
    ASSERT_TRUE(batch) << batch.error().to_string();
    // Counting distinct ids as well as rows shows that none of the 300 was repeated or dropped,
    // and bool_and demands the right batch and status of each one.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n, count(DISTINCT client_mutation_id) AS ids, "
                               "bool_and(status = 'pending_send' AND client_batch_id = '{}') AS stored FROM "
                               "sync_outbox_mutation",
                               batch->client_batch_id)),
              R"([{"ids":300,"n":300,"stored":true}])");
    // One call on the batch id moves its mutation rows along with it: all 300 go from pending_send
    // to sending.
    ASSERT_TRUE(mark_batch_sending(conn(), batch->client_batch_id));
    EXPECT_EQ(rows("SELECT status, count(*) AS n FROM sync_outbox_mutation GROUP BY status"),
              R"([{"n":300,"status":"sending"}])");
    // Empties both tables, so that mutation(1) and the others can be stored again and the zero
    // counts below speak for the failed batches alone.
    exec("DELETE FROM sync_outbox_mutation; DELETE FROM sync_outbox_batch");

    struct Case {
        const char* name;
        std::vector<Json> mutations;
    };
    // In the second case both faults are present, the repeated id in third place and the bad
    // mutation in fourth. The error must be the one about the key, since that fault comes first in
    // the list.
    const Case cases[] = {
        {"a repeated id", {mutation(1), mutation(2), mutation(3), mutation(2), mutation(5)}},
        {"a repeated id, then a bad mutation", {mutation(1), mutation(2), mutation(2), Json(5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = create_outbox_batch(conn(), write_user, c.mutations);
        ASSERT_FALSE(failed);
        const std::string text = failed.error().to_string();
        EXPECT_TRUE(text.starts_with("failed to run sync transaction: failed to execute sync SQL: ")) << text;
        // The constraint's name in the text shows that the database refused the repeated id, and
        // not a check made beforehand.
        EXPECT_NE(text.find("sync_outbox_mutation_pkey"), std::string::npos) << text;
        EXPECT_EQ(count("sync_outbox_batch"), R"([{"n":0}])");
        EXPECT_EQ(count("sync_outbox_mutation"), R"([{"n":0}])");
    }
}

TEST_F(SyncWriteTest, DueBatchesAreResentAsStoredOldestFirst) {
    local_note(id_of(40, 1));
    auto first = create_outbox_batch(conn(), write_user, scan_mutations());
    ASSERT_TRUE(first);
    local_note(id_of(40, 2));
    // With the first note marked as sent, the second scan finds the second note alone, and the two
    // batches share no mutation.
    server(fmt::format("UPDATE canvas_note SET sent_to_server = true WHERE id = '{}'", id_of(40, 1)));
    auto second = create_outbox_batch(conn(), write_user, scan_mutations());
    ASSERT_TRUE(second);
    // Makes the batch stored last the older of the two, so that the order of sending can only come
    // from created_at.
    exec(
        fmt::format("UPDATE sync_outbox_batch SET created_at = now() - interval '1 minute' WHERE client_batch_id = "
                    "'{}'",
                    second->client_batch_id));
    // The batch id and the request text handed out, or "none".
    auto next = [&]() -> std::string {
        auto prepared = prepare_sync_write_batch(conn(), write_user, 100);
        if (!prepared) return prepared.error().to_string();
        return prepared->has_value() ? (*prepared)->client_batch_id + " " + stable_json_string((*prepared)->request)
                                     : "none";
    };
    auto text = [](const PreparedSyncWrite& batch) {
        return batch.client_batch_id + " " + stable_json_string(batch.request);
    };
    // The batch backdated by a minute goes first. The other one follows although the first is now
    // in flight: a batch being sent does not hold back one that is stored and still pending. After
    // that both are sending, and there is nothing left to hand out.
    EXPECT_EQ(next(), text(*second));
    EXPECT_EQ(next(), text(*first));
    EXPECT_EQ(next(), "none");
    // A retry not yet due blocks everything; a due one goes again unchanged.
    exec(fmt::format("UPDATE sync_outbox_batch SET status = 'acked' WHERE client_batch_id = '{}'",
                     first->client_batch_id));
    // Sets the batch and its mutation rows as a failed attempt would: first sent an hour ago, with
    // the next try a minute away. Doubled braces are not needed, as {0} names the same id twice.
    exec(
        fmt::format("UPDATE sync_outbox_batch SET status = 'failed_retryable', sent_at = now() - interval '1 hour', "
                    "next_retry_at = now() + interval '1 minute' WHERE client_batch_id = '{0}'; "
                    "UPDATE sync_outbox_mutation SET status = 'failed_retryable' WHERE client_batch_id = '{0}'",
                    second->client_batch_id));
    EXPECT_EQ(next(), "none");
    exec("UPDATE sync_outbox_batch SET next_retry_at = now() - interval '1 second' WHERE status = 'failed_retryable'");
    EXPECT_EQ(next(), text(*second));
    // The resend puts the status back to sending but keeps the first sent_at: it is still about an
    // hour old, and a renewed one would make "kept" false.
    EXPECT_EQ(rows(fmt::format("SELECT status, sent_at < now() - interval '59 minutes' AS kept FROM sync_outbox_batch "
                               "WHERE client_batch_id = '{}'",
                               second->client_batch_id)),
              R"([{"kept":true,"status":"sending"}])");
    EXPECT_EQ(rows(fmt::format("SELECT status FROM sync_outbox_mutation WHERE client_batch_id = '{}'",
                               second->client_batch_id)),
              R"([{"status":"sending"}])");
}

// The stored request and mutation rows of a small batch, byte for byte: a
// resend posts the stored body, and the hashes persist, so neither may change
// with how the batch is built. Ids are random and masked by their order.
TEST_F(SyncWriteTest, AStoredBatchKeepsItsExactBodyAndMutationRows) {
    const std::string context = id_of(20, 7);
    server(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content, created_at) VALUES "
                    "('{0}', '{2}', 1, 2, 'server', '2026-01-02 03:04:05+00'), "
                    "('{1}', '{2}', 1, 2, 'gone', '2026-01-02 03:04:05+00')",
                    id_of(40, 1), id_of(40, 2), write_context));
    exec(fmt::format("UPDATE canvas_note SET content = 'edited', scale = 2.5, position_x = 3 WHERE id = '{}'",
                     id_of(40, 1)));
    exec(fmt::format("DELETE FROM canvas_note WHERE id = '{}'", id_of(40, 2)));
    exec(
        fmt::format("INSERT INTO context (id, title, description, color, last_visit_at, archived, user_id, "
                    "cef_profile_id, created_at) VALUES ('{}', 'Ünïcode \"q\" \\ ✓', '', '#AABBCCDD', "
                    "'2026-02-03 04:05:06.789+00', true, '{}', '{}', '2026-02-03 04:05:06+00')",
                    context, write_user, write_profile));
    // The coordinates are SQL expressions and not strings, so the database computes them. 0.1 +
    // 0.2 as float8 gives 0.30000000000000004, and -0 is an integer negation, which gives plain 0
    // before it reaches the column.
    const struct {
        int n;
        const char* x;
        const char* y;
        const char* content;
    } notes[] = {{3, "-0.5", "1e20", "a \"quoted\" \\ back\nslash 😀 <b>"},
                 {4, "0.1::float8 + 0.2::float8", "1e-7", ""},
                 {5, "123456789.125", "-0", "tab\there"}};
    for (const auto& note : notes) {
        // Dollar quoting passes quotes, backslashes and line breaks through untouched. The
        // creation time is fixed because it is part of an insert's values and would otherwise
        // change the body and the hash on each run.
        exec(
            fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content, color, created_at) "
                        "VALUES ('{}', '{}', {}, {}, $${}$$, '#0a0B0c', '2026-03-04 05:06:07.123456+00')",
                        id_of(40, note.n), context, note.x, note.y, note.content));
    }
    auto prepared = prepare_sync_write_batch(conn(), write_user, 100);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ASSERT_TRUE(prepared->has_value());
    const PreparedSyncWrite& batch = **prepared;
    std::string body = stable_json_string(batch.request);
    // Replaces each occurrence and starts again from the front after each one. This ends because
    // the short names put in do not contain the id being looked for.
    auto mask = [&](const std::string& id, const std::string& as) {
        for (auto at = body.find(id); at != std::string::npos; at = body.find(id)) body.replace(at, id.size(), as);
    };
    mask(batch.client_batch_id, "B");
    // Numbers the mutations in request order, so M1 to M6 in the expected text also pin down the
    // order in which they are sent.
    int n = 0;
    for (const auto& m : batch.request["mutations"])
        mask(m["client_mutation_id"].get<std::string>(), fmt::format("M{}", ++n));
    // Members are sorted by name with no spaces between them, and non-ASCII text stays as it is.
    // The context's user_id was set in the INSERT but is not among the values, while scale appears
    // as 1 in the notes although their INSERT did not set it.
    EXPECT_EQ(
        body,
        R"({"client_batch_id":"B","mutations":[{"client_mutation_id":"M1","op":"delete","pk":{"id":"40000000-0000-4000-8000-000000000002"},"table":"canvas_note"},{)"
        R"("client_mutation_id":"M2","op":"insert","pk":{"id":"20000000-0000-4000-8000-000000000007"},"table":"context","values":{"archived":true,"cef_profile_id":"10000000-0000-4000-8000-000000000001","color":"#AABBCCDD","created_at":"2026-02-03T04:05:06+00:00","description":"","id":"20000000-0000-4000-8000-000000000007","last_visit_at":"2026-02-03T04:05:06.789+00:00","title":"Ünïcode \"q\" \\ ✓"}},{)"
        R"("client_mutation_id":"M3","modified_columns":["content","position_x","scale"],"op":"update","pk":{"id":"40000000-0000-4000-8000-000000000001"},"table":"canvas_note","values":{"content":"edited","position_x":3,"scale":2.5}},{)"
        R"("client_mutation_id":"M4","op":"insert","pk":{"id":"40000000-0000-4000-8000-000000000003"},"table":"canvas_note","values":{"color":"#0a0B0c","content":"a \"quoted\" \\ back\nslash 😀 <b>","context_id":"20000000-0000-4000-8000-000000000007","created_at":"2026-03-04T05:06:07.123456+00:00","group_id":null,"id":"40000000-0000-4000-8000-000000000003","position_x":-0.5,"position_y":1e+20,"scale":1}},{)"
        R"("client_mutation_id":"M5","op":"insert","pk":{"id":"40000000-0000-4000-8000-000000000004"},"table":"canvas_note","values":{"color":"#0a0B0c","content":"","context_id":"20000000-0000-4000-8000-000000000007","created_at":"2026-03-04T05:06:07.123456+00:00","group_id":null,"id":"40000000-0000-4000-8000-000000000004","position_x":0.30000000000000004,"position_y":1e-7,"scale":1}},{)"
        R"("client_mutation_id":"M6","op":"insert","pk":{"id":"40000000-0000-4000-8000-000000000005"},"table":"canvas_note","values":{"color":"#0a0B0c","content":"tab\there","context_id":"20000000-0000-4000-8000-000000000007","created_at":"2026-03-04T05:06:07.123456+00:00","group_id":null,"id":"40000000-0000-4000-8000-000000000005","position_x":123456789.125,"position_y":0,"scale":1}}]})");
    // The stored row is the body that is posted, now and on every resend.
    auto stored = query_one(conn(), "SELECT request_json, request_hash FROM sync_outbox_batch");
    // The first part checks that the query ran and the second that it found a row; both must hold
    // before the row is read.
    ASSERT_TRUE(stored && *stored);
    auto request = json_or_parse((*stored)->at("request_json"));
    ASSERT_TRUE(request) << request.error().to_string();
    EXPECT_EQ(stable_json_string(*request), stable_json_string(batch.request));
    EXPECT_EQ((*stored)->at("request_hash"), canonical_json_hash(batch.request));
    // The random client ids are left out of the query, and the keys and values being hashed are
    // fixed by the test, so the hashes can be compared literally. Sorting by table, operation and
    // key makes the order independent of how the rows were inserted.
    EXPECT_EQ(
        rows("SELECT table_key, op, pk_json, pk_hash, modified_columns, values_hash, status FROM "
             "sync_outbox_mutation ORDER BY table_key, op, pk_json::text"),
        R"([{"modified_columns":[],"op":"delete","pk_hash":"sha256:434cc1ad26bccb437fa62c614ec1c476080528f77970c11f390ed7ac7aa143d1","pk_json":{"id":"40000000-0000-4000-8000-000000000002"},"status":"sending","table_key":"canvas_note","values_hash":null},{)"
        R"("modified_columns":[],"op":"insert","pk_hash":"sha256:36a77aba3e42a88602d5507cf9d3d67d709beb15a575abe1f5360cffe650b2db","pk_json":{"id":"40000000-0000-4000-8000-000000000003"},"status":"sending","table_key":"canvas_note","values_hash":"sha256:a82bee4676aa6d1424e774c19807290959f4cd68133bc31d8ebc88b42d9a94de"},{)"
        R"("modified_columns":[],"op":"insert","pk_hash":"sha256:685fb0dadb9fd15ef211c46c2bc8d127c7d8c3aedcba716738a8d27ddea5d6a9","pk_json":{"id":"40000000-0000-4000-8000-000000000004"},"status":"sending","table_key":"canvas_note","values_hash":"sha256:77c9ce0d085fca757fd4bc251e56a89a7d131d81a2fe3634197a18072a2f9f46"},{)"
        R"("modified_columns":[],"op":"insert","pk_hash":"sha256:8097deb4f55178499d181ff448de06ecf655099e012da5e9a2aa60733ab1bb6d","pk_json":{"id":"40000000-0000-4000-8000-000000000005"},"status":"sending","table_key":"canvas_note","values_hash":"sha256:a7c96e28ca4b7571308cddf2539e7ff82de5c56a0b9d02950d97ff2aeff49bc4"},{)"
        R"("modified_columns":["content","position_x","scale"],"op":"update","pk_hash":"sha256:6a3b3eb6b2b06c564b692a89c0123851f0b31ea3f375099b6f2ec4b6eb4e06c8","pk_json":{"id":"40000000-0000-4000-8000-000000000001"},"status":"sending","table_key":"canvas_note","values_hash":"sha256:c629572611f6b394fdd06b70b3cf7a25988272c84135d46a05662450f4f38dcd"},{)"
        R"("modified_columns":[],"op":"insert","pk_hash":"sha256:528028f2668a6a08845181a1cfceb1abc8be07d1ccea934376f34555f2e08e68","pk_json":{"id":"20000000-0000-4000-8000-000000000007"},"status":"sending","table_key":"context","values_hash":"sha256:43fedfb7811b3df34c515ce2c837693a3580204962494b6fcd848009eae5f16e"}])");
}

}  // namespace
}  // namespace bc::plugins::db::sync
