/*
 * Checks what the local database holds after server rows, deletes and whole shape responses have
 * been applied to it, and how the outbox's mutations and batches settle when their echoes arrive.
 * Tests write their starting state in SQL, either as server data with the triggers bypassed or as
 * local edits that the triggers mark, then call the apply functions in a transaction and compare
 * the resulting rows as JSON text. Time matters as much as content: a batch's send time, a
 * mutation's creation and acceptance times and the moment of a local edit decide whether an echo
 * replaces a row. A few tests instead run EXPLAIN on the outbox statements and bound the rows they
 * read.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/delete_conflict.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/shape.hpp"
#include "plugins/sync/testing_server.hpp"

namespace bc::plugins::db::sync {
namespace {

// The two users differ so that ownership checks have something to refuse. In the row ids below,
// the first digit tells the kind of row: 1 a profile, 2 a context, 4 a note, 5 a group, 6 an app;
// tests write 7 for a split and 8 for a usage event. New literals should keep to this, and must
// not reuse an id that SetUp has already inserted.
constexpr const char* apply_user = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* apply_other = "00000000-0000-4000-8000-0000000000b2";
constexpr const char* apply_profile = "10000000-0000-4000-8000-000000000001";
constexpr const char* apply_context = "20000000-0000-4000-8000-000000000001";
// Belongs to apply_other from SetUp on. A row that names it is therefore well formed and has an
// existing parent, and fails only on the ownership check.
constexpr const char* apply_foreign_context = "20000000-0000-4000-8000-000000000002";
constexpr const char* apply_note = "40000000-0000-4000-8000-000000000001";
constexpr const char* apply_group = "50000000-0000-4000-8000-000000000001";
constexpr const char* apply_app = "60000000-0000-4000-8000-000000000001";
constexpr const char* apply_app2 = "60000000-0000-4000-8000-000000000002";

// What the server says of a note over the content limit, as a held write.
constexpr const char* apply_refused_content_text =
    "failed to execute sync SQL: new row for relation \"canvas_note\" violates check constraint "
    "\"canvas_note_content_check\"";

// The key must name a known table, because the caller gets a reference. The function returns a
// value, so it cannot use a fatal ASSERT; the expectation prints the key that was not found.
const SyncTable& apply_table(std::string_view key) {
    const SyncTable* table = table_by_key(key);
    EXPECT_NE(table, nullptr) << key;
    return *table;
}

// A full server row of a note in the user's context.
Json apply_note_row(const std::string& id, const std::string& content) {
    // Names no writer: a test that wants the row to be an echo adds last_client_mutation_id
    // itself. The context is fixed to the user's own, and tests for a foreign, absent or deleted
    // parent overwrite context_id afterwards. The value of updated_at is later than the one
    // server_note stores, so the row reads as newer than such a local row.
    return Json{{"id", id},
                {"context_id", apply_context},
                {"group_id", nullptr},
                {"position_x", 1.5},
                {"position_y", 2},
                {"scale", 1},
                {"color", "#A1B2C3"},
                {"content", content},
                {"created_at", "2026-01-01T00:00:00Z"},
                {"updated_at", "2026-01-02T00:00:00Z"}};
}

// Compact JSON with every object's members sorted, so that row texts compare
// whatever order the columns came in.
std::string apply_sorted(const std::string& text) {
    // Text that is not JSON, such as an error message, comes back unchanged, so that it is still
    // compared and appears in the failure output instead of ending the test with an exception.
    try {
        // nlohmann::json keeps an object's members in key order, so parsing and dumping is enough
        // to sort them. The order of array elements is left alone, which is why a query that
        // returns several rows needs its own ORDER BY for a stable comparison.
        return nlohmann::json::parse(text).dump();
    } catch (const std::exception&) {
        return text;
    }
}
// A macro and not a function, so that a failure is reported at the line of the test that used it.
#define EXPECT_ROWS(actual, expected) EXPECT_EQ(apply_sorted(actual), apply_sorted(expected))

// Gives the tests two ways to write and two ways to apply. SQL sent through server() counts as
// data from the server, while SQL sent through exec() fires the triggers and counts as a local
// edit. upsert() and remove() apply one row with an echo chosen by the test, and respond() applies
// a whole response that finds its echoes by itself. All three return text: an outcome, the
// response's counts, or the error.
class SyncApplyTest : public migrations::testing::SchemaFixture {
protected:
    // Each test starts with two users who own one default profile and one context apiece. Tests
    // lean on these details: the profile name Main collides with MAIN, its default flag collides
    // with a second default profile, and the other user's rows serve as foreign parents.
    // RemoteDeleteDecisionTable also calls this directly to start again for each of its cases.
    void SetUp() override {
        open(testing::sync_test_server);
        set_owner(apply_user);
        server(
            fmt::format("INSERT INTO cef_profile (id, name, is_default, user_id) VALUES ('{0}', 'Main', true, '{1}'), "
                        "('10000000-0000-4000-8000-000000000002', 'Theirs', true, '{2}');"
                        "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES "
                        "('{3}', 'Work', '#112233', '{1}', '{0}'), ('{4}', 'Other', '#112233', '{2}', "
                        "'10000000-0000-4000-8000-000000000002');",
                        apply_profile, apply_user, apply_other, apply_context, apply_foreign_context));
    }

    // Fails the test unless the exact echo look-up reads each of `ids` by its key.
    void expect_look_up_by_key(const std::string& sql, const std::set<std::string>& ids, int asked);

    // Rows exactly as written, as if they had come from the server.
    void server(const std::string& sql) {
        // The third argument of set_config makes the setting last for this transaction only, so
        // the BEGIN and COMMIT around it are needed: after the COMMIT, local writes are marked by
        // the triggers again. Without the bypass the rows written here would look like unsent
        // local changes. The SQL may hold several statements, and a trailing semicolon in it only
        // adds an empty one.
        exec("BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); " + sql + "; COMMIT;");
    }

    // Makes a synced row to start from: a later exec() on it then marks just the columns that
    // update changes, for example modified_columns of content alone. The content is put into the
    // SQL unescaped, so it must hold no single quote.
    void server_note(const std::string& id, const std::string& content = "server") {
        server(
            fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content, updated_at) "
                        "VALUES ('{}', '{}', 1, 2, '{}', '2026-01-01 10:00:00+00')",
                        id, apply_context, content));
    }

    // sent_at_sql is an SQL expression and not a value. Tests pass now() + interval '1 hour' to
    // place every local edit before the send, and now() - interval '1 hour' to place an edit made
    // in the test after it. The doubled braces reach the database as an empty object, so the
    // stored request names no mutations and no sent values; tests that need those insert the batch
    // themselves.
    void batch(const std::string& id, const std::string& status, const std::string& sent_at_sql) {
        exec(
            fmt::format("INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status, "
                        "sent_at) VALUES ('{}', '{}', 'sha256:x', '{{}}', '{}', {})",
                        id, apply_user, status, sent_at_sql));
    }

    // An outbox mutation as the write side stores it: pk {"id": row}, its canonical hash.
    void mutation(const std::string& id, const std::string& batch_id, const std::string& table, const std::string& op,
                  const std::string& row_id, const std::string& status, const std::string& created_sql = "now()",
                  const std::string& accepted_sql = "NULL") {
        // The hash is taken from the same JSON that is stored as pk_json. Look-ups that go by row
        // and not by mutation id depend on this pair, so a test that writes mutations with its own
        // SQL has to build both in the same way.
        const Json pk = {{"id", row_id}};
        // An empty batch_id becomes NULL, which is a mutation that no batch has picked up yet.
        // created_sql and accepted_sql go in as raw SQL expressions: the first gives the order of
        // several mutations of one row, the second the age that decides whether a recovery takes
        // an unanswered echo for stale.
        exec(fmt::format(
            "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, "
            "pk_json, pk_hash, status, created_at, accepted_at) VALUES ('{}', {}, '{}', '{}', '{}', '{}', "
            "'{}', '{}', {}, {})",
            id, batch_id.empty() ? "NULL" : "'" + batch_id + "'", apply_user, table, op, json::dump(pk),
            canonical_json_hash(pk), status, created_sql, accepted_sql));
    }

    // Runs `body` in one transaction with electric.syncing on, as the shape apply does.
    template <class F>
    std::string in_apply(F&& body) {
        // Both the body's outcome and an error end up in one string, so a test can expect the word
        // applied or a full error message in the same way. An error inside the body leaves through
        // BC_TRY and fails the transaction, so nothing the body wrote before it stays.
        std::string out;
        auto done = conn().transaction([&](connection::DbExecutor& tx) -> Result<void> {
            // Must come before the body, since the rows it writes are to be taken as server data.
            // The setting is local to the transaction, so edits that a test makes afterwards with
            // exec() are marked as usual.
            BC_TRY(set_local(tx, "electric.syncing", "true"));
            out = BC_TRY(body(tx));
            return {};
        });
        // out is filled only when the body succeeded. After a failure it would be empty, so the
        // error's text is returned in its place.
        return done ? out : done.error().to_string();
    }

    // Without an echo the row is treated as somebody else's write. The words that come back in
    // these tests are applied, skipped for a row that is to be left alone for good, and deferred
    // for one that cannot be written yet; a check that fails gives its message.
    std::string upsert(std::string_view key, const Json& row, std::optional<EchoMutation> echo = std::nullopt) {
        return in_apply(
            [&](connection::DbExecutor& tx) { return apply_upsert(tx, apply_user, apply_table(key), row, echo); });
    }

    // Besides skipped and deferred, a delete can answer deleted, or restore_prepared when the
    // local row holds unsent changes and is kept to be sent to the server again.
    std::string remove(std::string_view key, const std::string& id, std::optional<EchoMutation> echo = std::nullopt) {
        return in_apply(
            [&](connection::DbExecutor& tx) { return apply_delete(tx, apply_user, apply_table(key), id, echo); });
    }

    // Runs the look-up for a single row, the one that a response does for its rows together. With
    // a mutation id the match goes by that id first; with none it goes by the row, optionally
    // narrowed to one op. Passing the result on to upsert() or remove() applies the echo alone,
    // without a response around it.
    std::optional<EchoMutation> echo_of(std::string_view key, const std::string& row_id,
                                        const std::optional<std::string>& mutation_id,
                                        const std::optional<std::string>& op = std::nullopt) {
        std::optional<EchoMutation> echo;
        auto done = conn().transaction([&](connection::DbExecutor& tx) -> Result<void> {
            echo = BC_TRY(find_echo_mutation(tx, apply_user, key, Json{{"id", row_id}}, mutation_id, op));
            return {};
        });
        // A failed query fails the test here, so that an empty result can only mean that no
        // mutation matched. The streamed text is evaluated on failure alone, so error() is not
        // asked of a successful result.
        EXPECT_TRUE(done) << done.error().to_string();
        return echo;
    }

    // A response of `messages` (their JSON form) at handle h1 and `offset`.
    std::string respond(std::string_view key, const std::string& messages, const std::string& offset = "1_0",
                        bool up_to_date = false, ShapeApplyResult* counts = nullptr) {
        // The handle is always h1, so successive calls within a test continue one shape, and only
        // the offset tells them apart. up_to_date stands for the response header; a control
        // message in the body can bring the shape live as well.
        ShapeResponse response;
        response.table_key = std::string(key);
        response.headers.handle = "h1";
        response.headers.offset = offset;
        response.headers.up_to_date = up_to_date;
        // Messages are decoded before the transaction opens. A message that cannot be decoded
        // therefore returns its error text with nothing written.
        for (const auto& element : testing::test_json(messages)) {
            auto message = decode_shape_message(element);
            if (!message) return message.error().to_string();
            response.messages.push_back(std::move(*message));
        }
        std::string out;
        auto done = conn().transaction([&](connection::DbExecutor& tx) -> Result<void> {
            auto applied = BC_TRY(apply_shape_response(tx, apply_user, apply_table(key), response));
            // The apply answers with one of three results, and each gets a text of its own form,
            // so an unexpected kind shows up as a plain mismatch. The counts are copied out in the
            // applied case only; for the other two the caller's object keeps what it held.
            if (auto* shape = std::get_if<ShapeApplied>(&applied)) {
                if (counts) *counts = shape->result;
                out = fmt::format("applied={} deleted={} skipped={} own={} {}", shape->result.applied,
                                  shape->result.deleted, shape->result.skipped, shape->result.own_echoes,
                                  shape_apply_status_name(shape->result.status));
            } else if (auto* refetch = std::get_if<RefetchRequested>(&applied)) {
                out = "refetch: " + refetch->message;
            } else {
                out = "recovery failed: " + std::get<RecoveryFailed>(applied).message;
            }
            // A request to refetch is a result and not an error, so its transaction commits as
            // well. RowsThatOutliveARefetchGoUnlessTheyHoldUnsentChanges needs that: the state
            // stored with the refetch request is what the next responses are tracked against.
            return {};
        });
        return done ? out : done.error().to_string();
    }

    // These columns together tell whether a note still has to go out. In the expected results,
    // synced is true only where new and sent_to_server are false and modified_columns is empty; a
    // column left in modified_columns means that the local value differs from what the server is
    // known to hold.
    std::string note_flags(const std::string& id) {
        return rows(
            fmt::format("SELECT content, \"new\", sent_to_server, modified_columns, synced FROM canvas_note "
                        "WHERE id = '{}'",
                        id));
    }
    // last_error is read too, because the status alone does not tell how a mutation ended. One
    // settled by its real echo is echoed with a null error, while one that a recovery gave up
    // waiting for is also echoed but carries a text.
    std::string mutation_states() {
        return rows(
            "SELECT client_mutation_id, status, last_error FROM sync_outbox_mutation ORDER BY client_mutation_id");
    }
};

// The same id sent twice has to end as one row, with the second content in place of the first. No
// flag may be left behind by the write itself, since a row marked as changed would be sent back to
// the server that it has just come from.
TEST_F(SyncApplyTest, AnUpsertInsertsThenUpdatesInPlaceWithCleanFlags) {
    EXPECT_EQ(upsert("canvas_note", apply_note_row(apply_note, "first")), "applied");
    EXPECT_ROWS(rows(fmt::format("SELECT content, color, position_x, deleted, \"new\", sent_to_server, synced, "
                                 "updated_at::text AS updated_at FROM canvas_note WHERE id = '{}'",
                                 apply_note)),
                R"([{"content":"first","color":"#A1B2C3","position_x":1.5,"deleted":false,"new":false,)"
                R"("sent_to_server":false,"synced":true,"updated_at":"2026-01-02 00:00:00+00"}])");
    EXPECT_EQ(upsert("canvas_note", apply_note_row(apply_note, "second")), "applied");
    // The count of 1 shows that the second upsert updated the existing row and did not add
    // another. With one row, min(content) simply returns its content.
    EXPECT_ROWS(rows("SELECT count(*) AS n, min(content) AS content FROM canvas_note"),
                R"([{"n":1,"content":"second"}])");
    // The write alone, as the apply makes it.
    auto written = conn().transaction([&](connection::DbExecutor& tx) {
        // Only id and content are passed, and the colour from the earlier full row has to survive.
        // This transaction does not set electric.syncing as in_apply does, so the check that
        // follows looks at the two data columns and leaves the flags out.
        return upsert_row(tx, apply_table("canvas_note"), Json{{"id", apply_note}, {"content", "third"}});
    });
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_ROWS(rows("SELECT content, color FROM canvas_note"), R"([{"content":"third","color":"#A1B2C3"}])");
}

// The stored membership is rewritten only when the response changed it: a
// membership left in its text form stays so through an untagged update, and
// a tagged insert writes the new one.
TEST_F(SyncApplyTest, AnUnchangedMembershipIsNotRewritten) {
    // The same note goes through three responses. The second and third are both updates, and what
    // makes the third one change the membership is the tag it carries, not its operation.
    auto note = apply_note_row(apply_note, "first");
    ASSERT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "insert"}}}, {"value", note}}}))),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // Casting to text before to_jsonb stores the membership as one JSON string and not as an
    // object. That makes jsonb_typeof a witness: it reads string for as long as nobody rewrites
    // the column, and object after the first rewrite.
    server("UPDATE sync_shape_state SET membership = to_jsonb('{\"disjunct_positions\":[],\"rows\":{}}'::text)");
    note["content"] = "second";
    ASSERT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "update"}}}, {"value", note}}})), "2_0"),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // The offset has moved to 2_0 while the membership is still the string. So the state row
    // itself was updated by the response, and just the membership column was left out.
    EXPECT_ROWS(rows("SELECT jsonb_typeof(membership) AS kind, \"offset\" FROM sync_shape_state"),
                R"([{"kind":"string","offset":"2_0"}])");

    // From here the response carries a tag, so the stored text has to be replaced. The result is
    // an object without a rows member, and the note's own entry is found in the separate row
    // table.
    note["content"] = "third";
    ASSERT_EQ(
        respond("canvas_note",
                json::dump(Json::array({{{"headers", {{"operation", "update"}, {"tags", Json::array({apply_context})}}},
                                         {"value", note}}})),
                "3_0"),
        "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    EXPECT_ROWS(rows("SELECT jsonb_typeof(membership) AS kind, membership ? 'rows' AS rows_inside, EXISTS (SELECT 1 "
                     "FROM sync_shape_membership_row WHERE row_id = '" +
                     std::string(apply_note) + "') AS member, \"offset\" FROM sync_shape_state"),
                R"([{"kind":"object","rows_inside":false,"member":true,"offset":"3_0"}])");
}

// The membership is stored a row at a time: a response reads and rewrites
// only the rows it names (untouched rows keep their row version), while a
// move-out reaches every stored row.
TEST_F(SyncApplyTest, AResponseWritesOnlyTheMembershipRowsItTouches) {
    // Three notes get the same tag in two responses: two in the first and one in the second. The
    // first two then act as untouched neighbours of the third, and the shared tag lets one
    // move-out pattern reach all three.
    const std::string second = "40000000-0000-4000-8000-000000000002";
    const std::string third = "40000000-0000-4000-8000-000000000003";
    auto tagged_insert = [](const std::string& id) {
        return Json{{"headers", {{"operation", "insert"}, {"tags", Json::array({apply_context})}}},
                    {"value", apply_note_row(id, "tagged")}};
    };
    ASSERT_EQ(respond("canvas_note", json::dump(Json::array({tagged_insert(apply_note), tagged_insert(second)}))),
              "applied=2 deleted=0 skipped=0 own=0 CatchingUp");
    // xmin is the id of the transaction that wrote a row's current version, so it changes even
    // when a row is rewritten with equal values. Comparing contents could not show such a rewrite.
    // The third row is left out of the query because it does not exist yet at the first reading.
    const std::string versions_sql =
        "SELECT row_id, xmin::text AS version FROM sync_shape_membership_row WHERE row_id <> '" + third +
        "' ORDER BY row_id";
    // Taken between the two responses. The later comparison would prove nothing if this were read
    // after the second one.
    const std::string before = rows(versions_sql);
    ASSERT_EQ(respond("canvas_note", json::dump(Json::array({tagged_insert(third)})), "2_0"),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    EXPECT_EQ(rows(versions_sql), before);
    // The tag is stored split into position and value: here the one value, the context's id, at
    // position 0. The state row keeps only the list of positions, [[0]], and no longer any rows.
    EXPECT_ROWS(rows("SELECT row_id, entry, pending FROM sync_shape_membership_row WHERE row_id = '" + third + "'"),
                fmt::format(R"([{{"row_id":"{}","entry":{{"tags":[{{"pos":0,"value":"{}"}}],"active_conditions":null,)"
                            R"("pending_delete":false}},"pending":false}}])",
                            third, apply_context));
    EXPECT_ROWS(rows("SELECT membership FROM sync_shape_state"), R"([{"membership":{"disjunct_positions":[[0]]}}])");

    // The pattern names position 0 and the context's id, which matches the entries of all three
    // rows, though the message itself names none of them. Each row loses its only tag and is
    // deleted, so notes and members both fall to 0 and the result counts three deletes.
    ASSERT_EQ(
        respond("canvas_note",
                json::dump(Json::array({{{"headers",
                                          {{"event", "move-out"},
                                           {"patterns", Json::array({{{"pos", 0}, {"value", apply_context}}})}}}}})),
                "3_0"),
        "applied=0 deleted=3 skipped=0 own=0 CatchingUp");
    EXPECT_ROWS(rows("SELECT (SELECT count(*) FROM canvas_note) AS notes, "
                     "(SELECT count(*) FROM sync_shape_membership_row) AS members"),
                R"([{"notes":0,"members":0}])");
}

// A membership stored whole in the state row (by an older build, or in a
// form its migration left) is read from there and moves to the row table
// the first time it changes.
TEST_F(SyncApplyTest, AMembershipStoredWholeMovesToItsRowTableWhenItChanges) {
    // This id is inserted by the later response. The note that is already in the database must
    // come through the move as well, although that response does not mention it.
    const std::string second = "40000000-0000-4000-8000-000000000002";
    ASSERT_EQ(respond("canvas_note", json::dump(Json::array({{{"headers", {{"operation", "insert"}}},
                                                              {"value", apply_note_row(apply_note, "old")}}}))),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // Puts back the whole form by hand: positions and rows together, stored as one JSON string.
    // The braces are doubled because the text passes through fmt, which reduces each pair to one.
    server(
        fmt::format("UPDATE sync_shape_state SET membership = to_jsonb('{{\"disjunct_positions\":[[0]],\"rows\":{{"
                    "\"{}\":{{\"tags\":[{{\"pos\":0,\"value\":\"{}\"}}],\"pending_delete\":false}}}}}}'::text)",
                    apply_note, apply_context));
    ASSERT_EQ(
        respond("canvas_note",
                json::dump(Json::array({{{"headers", {{"operation", "insert"}, {"tags", Json::array({apply_context})}}},
                                         {"value", apply_note_row(second, "new")}}})),
                "2_0"),
        "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // After a change to any row, the state keeps the positions only. If the rows stayed here too,
    // the two places could disagree about who is a member.
    EXPECT_ROWS(rows("SELECT membership FROM sync_shape_state"), R"([{"membership":{"disjunct_positions":[[0]]}}])");
    // Two rows are expected although the response named one. The older note came over from the
    // stored text, and without that a later move-out would not find it.
    EXPECT_ROWS(rows("SELECT row_id FROM sync_shape_membership_row ORDER BY row_id"),
                fmt::format(R"([{{"row_id":"{}"}},{{"row_id":"{}"}}])", apply_note, second));
    // The moved row is a member like any other.
    ASSERT_EQ(
        respond("canvas_note",
                json::dump(Json::array({{{"headers",
                                          {{"event", "move-out"},
                                           {"patterns", Json::array({{{"pos", 0}, {"value", apply_context}}})}}}}})),
                "3_0"),
        "applied=0 deleted=2 skipped=0 own=0 CatchingUp");
}

// A column that the row leaves out and a column it sets to null mean different things: the first
// keeps the local value, the second writes NULL. The checks on parent and owner have to work with
// the same partial row, so what it leaves out is taken from the local one, while a context_id that
// it does carry is checked as given.
TEST_F(SyncApplyTest, APartialUpdateWritesOnlyTheColumnsItCarries) {
    ASSERT_EQ(upsert("canvas_note", apply_note_row(apply_note, "whole")), "applied");
    // No context_id either: the checks read it from the local row.
    EXPECT_EQ(upsert("canvas_note", Json{{"id", apply_note}, {"content", "changed"}}), "applied");
    // Colour, position and context come from the first full row, content from the partial one. A
    // write that filled absent columns with defaults would show here as a changed colour or
    // position.
    EXPECT_ROWS(rows(fmt::format("SELECT content, color, position_x, context_id::text AS c, deleted FROM canvas_note "
                                 "WHERE id = '{}'",
                                 apply_note)),
                fmt::format(R"([{{"content":"changed","color":"#A1B2C3","position_x":1.5,"c":"{}","deleted":false}}])",
                            apply_context));
    // An explicit null still writes NULL (here refused by the column).
    EXPECT_EQ(upsert("canvas_note", Json{{"id", apply_note}, {"content", nullptr}}).substr(0, 27),
              "failed to execute sync SQL:");
    // A partial row moved to another user's context is still refused.
    EXPECT_EQ(upsert("canvas_note", Json{{"id", apply_note}, {"context_id", apply_foreign_context}}),
              "shape row parent context user_id mismatch");
}

// All the setup is done before the first case, and the cases then run in order against one
// database. Each case therefore works on a row id that no earlier case changes. The two words for
// not writing differ in what follows: skipped drops the server's row, while deferred means that it
// may still be applied once something else has arrived or been sent.
TEST_F(SyncApplyTest, OutcomeWordsOfUpsertsAndDeletes) {
    server_note("40000000-0000-4000-8000-000000000002");
    server_note("40000000-0000-4000-8000-000000000003");
    // Sent through exec(), so the trigger marks content as changed. This is the unsent edit that
    // later turns the delete of this row into a restore.
    exec("UPDATE canvas_note SET content = 'local edit' WHERE id = '40000000-0000-4000-8000-000000000003'");
    server_note("40000000-0000-4000-8000-000000000004");
    // No batch and pending_send: an update that has not left the device. It blocks both the upsert
    // and the delete of this note, and both answer deferred so that the local change is sent
    // first.
    mutation("m-pending", "", "canvas_note", "update", "40000000-0000-4000-8000-000000000004", "pending_send");
    server(
        "INSERT INTO context (id, title, color, user_id, cef_profile_id, deleted) VALUES "
        "('20000000-0000-4000-8000-000000000009', 'Gone', '#112233', '" +
        std::string(apply_user) + "', '" + apply_profile + "', true)");
    // The parent of this note is present but deleted, so the note can never be shown under it and
    // is skipped. The next one names a context that does not exist locally at all; that one may
    // still arrive, so its note is deferred.
    Json under_deleted = apply_note_row("40000000-0000-4000-8000-000000000005", "x");
    under_deleted["context_id"] = "20000000-0000-4000-8000-000000000009";
    Json orphan = apply_note_row("40000000-0000-4000-8000-000000000006", "x");
    orphan["context_id"] = "20000000-0000-4000-8000-00000000000f";
    // Correct in every field except that its profile is not in the database. Like a note without
    // its context, it has to wait for the parent and is not an error.
    Json context_without_profile = {{"id", "20000000-0000-4000-8000-000000000010"},
                                    {"user_id", apply_user},
                                    {"cef_profile_id", "10000000-0000-4000-8000-00000000000f"},
                                    {"title", "T"},
                                    {"description", ""},
                                    {"color", "#112233"},
                                    {"last_visit_at", "2026-01-01T00:00:00Z"},
                                    {"archived", false}};

    // A note deleted locally whose delete has not been echoed yet.
    server_note("40000000-0000-4000-8000-000000000007");
    exec("UPDATE canvas_note SET deleted = true WHERE id = '40000000-0000-4000-8000-000000000007'");
    mutation("m-local-delete", "", "canvas_note", "delete", "40000000-0000-4000-8000-000000000007", "pending_send");
    // A usage event still new locally, and one of an app deleted locally.
    exec(
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES "
        "('80000000-0000-4000-8000-000000000001', '" +
        std::string(apply_context) + "', 'context', '" + apply_context + "', 'open', '2026-01-01 00:00:00+00')");
    // Written as server data with deleted already set, so that no trigger marks it as a local
    // change. Only the state of the app matters to the usage event that refers to it.
    server(
        fmt::format("INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, deleted) VALUES "
                    "('{}', '{}', 'A', 0, 0, 'https://a', true)",
                    apply_app, apply_context));
    // Has the id and the same payload as the event inserted above through exec(), which is still
    // marked as new. The server's copy is deferred because the local one has not yet been settled.
    const Json usage_new = {{"id", "80000000-0000-4000-8000-000000000001"},
                            {"context_id", apply_context},
                            {"entity_type", "context"},
                            {"entity_id", apply_context},
                            {"event_type", "open"},
                            {"occurred_at", "2026-01-01T00:00:00Z"}};
    Json usage_of_deleted_app = usage_new;
    usage_of_deleted_app["id"] = "80000000-0000-4000-8000-000000000002";
    usage_of_deleted_app["entity_type"] = "canvas_app";
    usage_of_deleted_app["entity_id"] = apply_app;
    // SetUp has already given this user the default profile Main. A second default is not refused
    // with an error but deferred, since the other profile's update may still come and clear the
    // conflict.
    const Json second_default = {{"id", "10000000-0000-4000-8000-000000000009"},
                                 {"user_id", apply_user},
                                 {"name", "Second"},
                                 {"is_default", true}};

    // run is a closure, so building the table executes nothing. The calls happen one by one in the
    // loop, after all the setup and inside the trace that names the case.
    struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"upsert of a row deleted locally",
         [&] { return upsert("canvas_note", apply_note_row("40000000-0000-4000-8000-000000000007", "back")); },
         "skipped"},
        {"usage event still new locally", [&] { return upsert("usage_event", usage_new); }, "deferred"},
        {"usage event of an app deleted locally", [&] { return upsert("usage_event", usage_of_deleted_app); },
         "skipped"},
        {"a second default profile", [&] { return upsert("cef_profile", second_default); }, "deferred"},
        {"upsert under an absent context", [&] { return upsert("canvas_note", orphan); }, "deferred"},
        {"upsert under a deleted context", [&] { return upsert("canvas_note", under_deleted); }, "skipped"},
        {"upsert over a newer unfinished update",
         [&] { return upsert("canvas_note", apply_note_row("40000000-0000-4000-8000-000000000004", "srv")); },
         "deferred"},
        {"context whose profile is absent", [&] { return upsert("context", context_without_profile); }, "deferred"},
        {"delete of an absent row", [&] { return remove("canvas_note", "40000000-0000-4000-8000-0000000000ff"); },
         "skipped"},
        {"delete of a synced row", [&] { return remove("canvas_note", "40000000-0000-4000-8000-000000000002"); },
         "deleted"},
        {"delete of a row with unsent edits",
         [&] { return remove("canvas_note", "40000000-0000-4000-8000-000000000003"); }, "restore_prepared"},
        {"delete of a row with a newer unfinished update",
         [&] { return remove("canvas_note", "40000000-0000-4000-8000-000000000004"); }, "deferred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.outcome);
    }
    // Shows what the outcomes left behind. The note ending in 3 was prepared for a restore: it is
    // new again with all its columns listed, so that it can be sent as a complete row. The note
    // ending in 4 kept its content and flags, because deferring must not write. The synced note
    // ending in 2 is gone, and the locally deleted one is filtered out by the WHERE.
    EXPECT_ROWS(
        rows("SELECT id::text AS id, content, \"new\", sent_to_server, modified_columns FROM canvas_note "
             "WHERE deleted = false ORDER BY id"),
        R"([{"id":"40000000-0000-4000-8000-000000000003","content":"local edit","new":true,"sent_to_server":false,)"
        R"("modified_columns":["context_id","group_id","position_x","position_y","scale","color","content"]},)"
        R"({"id":"40000000-0000-4000-8000-000000000004","content":"server","new":false,"sent_to_server":false,)"
        R"("modified_columns":[]}])");
}

// Goes through the refusals of the per-table checks. A failed check rolls its transaction back, so
// the cases do not affect one another, and the base rows can be applied with success at the end.
TEST_F(SyncApplyTest, OwnershipAndCheckErrors) {
    // Pairs of rows, one in the user's context and one in the foreign one, for groups and for
    // apps, and a note in the foreign context. A wrong reference then names a row that really
    // exists, so the error is about ownership or context and not about an absent row.
    server(
        fmt::format("INSERT INTO canvas_group (id, context_id, color) VALUES ('{}', '{}', '#000000'), "
                    "('50000000-0000-4000-8000-000000000002', '{}', '#000000');"
                    "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES "
                    "('{}', '{}', 'A', 0, 0, 'https://a'), ('{}', '{}', 'B', 0, 0, 'https://b');"
                    "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES "
                    "('40000000-0000-4000-8000-000000000009', '{}', 0, 0)",
                    apply_group, apply_context, apply_foreign_context, apply_app, apply_context, apply_app2,
                    apply_foreign_context, apply_foreign_context));
    server(
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES "
        "('80000000-0000-4000-8000-000000000001', '" +
        std::string(apply_context) + "', 'context', '" + apply_context + "', 'open', '2026-01-01 00:00:00+00')");
    // Takes the base row by value, so the constants below stay as they are, and replaces or adds
    // the given fields. Each case then differs from a good row in just the fields it names, which
    // ties the expected error to them.
    auto with = [](Json row, std::initializer_list<std::pair<const char*, Json>> changes) {
        for (const auto& [k, v] : changes) row[k] = v;
        return row;
    };
    const Json note = apply_note_row(apply_note, "x");
    // Leaves out most of the table's columns. The group exists locally, so the row counts as a
    // partial update.
    const Json group = {{"id", apply_group}, {"context_id", apply_context}, {"color", "#a1B2c3"}};
    // The left app lies in the user's context and the right one in the foreign context. Both
    // members have to match the split's own context, so one wrong side is enough.
    const Json split = {{"id", "70000000-0000-4000-8000-000000000001"},
                        {"context_id", apply_context},
                        {"group_id", nullptr},
                        {"position_x", 0},
                        {"position_y", 0},
                        {"scale", 1},
                        {"left_app_id", apply_app},
                        {"right_app_id", apply_app2}};
    const Json usage = {{"id", "80000000-0000-4000-8000-000000000001"},
                        {"context_id", apply_context},
                        {"entity_type", "context"},
                        {"entity_id", apply_context},
                        {"event_type", "open"},
                        {"occurred_at", "2026-01-01T00:00:00Z"}};
    // Wrong from the start, as its user_id is the other user. The first context case uses it
    // unchanged; the second puts the right user back and borrows the other user's profile, so that
    // the check on the profile is reached.
    const Json context = {{"id", apply_context},
                          {"user_id", apply_other},
                          {"cef_profile_id", apply_profile},
                          {"title", "Work"},
                          {"description", ""},
                          {"color", "#112233"},
                          {"last_visit_at", "2026-01-01T00:00:00Z"},
                          {"archived", false}};
    // MAIN differs from the existing Main only in case, which is enough for a name conflict.
    // Unlike a second default profile, which is deferred, this conflict is reported as an error.
    const Json profile = {{"id", "10000000-0000-4000-8000-000000000003"},
                          {"user_id", apply_user},
                          {"name", "MAIN"},
                          {"is_default", false}};

    struct Case {
        const char* key;
        Json row;
        std::string error;
    };
    // The colour cases mark out the accepted form: a hash sign and then six or eight hex digits. A
    // text without the sign, one with seven digits and one with the letter g are refused here,
    // while #a1b2c3 in mixed case followed by FF passes further down. The usage event cases change
    // one part of the stored event at a time, since an event that already exists may be sent again
    // but not altered.
    const std::vector<Case> cases = {
        {"canvas_note", with(note, {{"context_id", apply_foreign_context}}),
         "shape row parent context user_id mismatch"},
        {"canvas_note", with(note, {{"context_id", 7}}), "missing or invalid string field context_id"},
        {"canvas_note", with(note, {{"id", nullptr}}), "missing or invalid string field id"},
        {"canvas_note", with(note, {{"group_id", 5}}), "canvas member group_id must be a UUID string or null"},
        {"canvas_note", with(note, {{"group_id", "50000000-0000-4000-8000-000000000002"}}),
         "canvas member group context mismatch"},
        {"canvas_group", with(group, {{"color", "a1b2c3"}}), "canvas_group color must be a hex color"},
        {"canvas_group", with(group, {{"color", "#a1b2c3f"}}), "canvas_group color must be a hex color"},
        {"canvas_group", with(group, {{"color", "#g1b2c3"}}), "canvas_group color must be a hex color"},
        {"canvas_group", with(group, {{"id", "50000000-0000-4000-8000-000000000002"}}),
         "canvas_group context_id is immutable"},
        {"canvas_split", split, "canvas_split member context mismatch"},
        {"usage_event", with(usage, {{"event_type", "close"}}), "unsupported usage event entity or action"},
        {"usage_event", with(usage, {{"entity_type", "canvas_note"}}), "unsupported usage event entity or action"},
        {"usage_event", with(usage, {{"entity_id", apply_foreign_context}}), "usage event context entity mismatch"},
        {"usage_event", with(usage, {{"occurred_at", "2026-01-01T00:00:01Z"}}),
         "usage_event event payload is immutable"},
        {"usage_event", with(usage, {{"occurred_at", "infinity"}}), "usage history timestamp must be finite"},
        {"usage_event",
         with(usage, {{"id", "80000000-0000-4000-8000-000000000002"},
                      {"entity_type", "canvas_app"},
                      {"entity_id", apply_app2}}),
         "usage event parent app context mismatch"},
        {"context", context, "context shape row user_id mismatch"},
        {"context",
         with(context, {{"user_id", apply_user}, {"cef_profile_id", "10000000-0000-4000-8000-000000000002"}}),
         "context shape cef_profile user_id mismatch"},
        {"cef_profile", with(profile, {{"is_default", "false"}}), "cef_profile shape row is missing is_default"},
        {"cef_profile", profile, "cef_profile shape contains unresolved name conflict for MAIN"},
        {"cef_profile", with(profile, {{"user_id", apply_other}}), "cef_profile shape row user_id mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.row));
        EXPECT_EQ(upsert(c.key, c.row), c.error);
    }
    // Checks that pass: the colour forms, the same usage event twice, an
    // upper-case context entity.
    EXPECT_EQ(upsert("canvas_group", with(group, {{"color", "#a1B2c3FF"}})), "applied");
    // This id is already stored with the same payload, and applying it again is accepted. Moving
    // occurred_at by one second, as a case above does, is what turns it into a change of an
    // immutable event.
    EXPECT_EQ(upsert("usage_event", usage), "applied");
    std::string upper(apply_context);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(upsert("usage_event", with(usage, {{"entity_id", upper}})), "applied");

    // Deletes of rows that are not the user's.
    server("INSERT INTO cef_profile (id, name, user_id) VALUES ('10000000-0000-4000-8000-000000000004', 'X', '" +
           std::string(apply_other) + "')");
    // A delete carries little more than an id, so the owner is read from the local row. For a
    // profile that is its own user_id, for a note the user of its context, which is why the two
    // messages differ.
    EXPECT_EQ(remove("cef_profile", "10000000-0000-4000-8000-000000000004"), "cef_profile delete user_id mismatch");
    EXPECT_EQ(remove("canvas_note", "40000000-0000-4000-8000-000000000009"),
              "child delete parent context user_id mismatch");
    // A UUID column given another text: the cast's error.
    EXPECT_EQ(upsert("canvas_note", with(note, {{"id", "not-a-uuid"}})).substr(0, 24), "failed to query sync SQL");
}

// Follows one note from being held to being applied. A held row counts as skipped when it first
// comes, and as applied in the later response that finally writes it.
TEST_F(SyncApplyTest, ADeferredRowIsHeldThenAppliedWhenItsParentArrives) {
    const std::string context = "20000000-0000-4000-8000-000000000005";
    Json note = apply_note_row(apply_note, "held");
    note["context_id"] = context;
    EXPECT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "insert"}}}, {"value", note}}}))),
              "applied=0 deleted=0 skipped=1 own=0 CatchingUp");
    EXPECT_ROWS(rows("SELECT count(*) AS n FROM canvas_note"), R"([{"n":0}])");
    // The offset has advanced to 1_0 although the note was not written, so the stream has moved
    // past it. The value therefore has to be kept locally, under pending_value in the membership
    // row, or it would be lost. The pending column marks the row as waiting.
    EXPECT_ROWS(rows("SELECT entry -> 'pending_value' ->> 'content' AS held, pending, \"offset\" FROM "
                     "sync_shape_membership_row JOIN sync_shape_state USING (user_id, shape_key) WHERE row_id = '" +
                     std::string(apply_note) + "'"),
                R"([{"held":"held","pending":true,"offset":"1_0"}])");

    // A partial update while held keeps the held columns.
    EXPECT_EQ(respond("canvas_note",
                      R"([{"headers":{"operation":"update"},"value":{"id":")" + std::string(apply_note) +
                          R"(","color":"#000000"}}])",
                      "2_0"),
              "applied=0 deleted=0 skipped=1 own=0 CatchingUp");

    // The parent arrives in the response of another shape. That response counts only the context
    // itself; the held note is taken up by the next response of the note's own shape.
    Json parent = {{"id", context},
                   {"user_id", apply_user},
                   {"cef_profile_id", apply_profile},
                   {"title", "Later"},
                   {"description", ""},
                   {"color", "#112233"},
                   {"last_visit_at", "2026-01-01T00:00:00Z"},
                   {"archived", false},
                   {"updated_at", "2026-01-01T00:00:00Z"}};
    EXPECT_EQ(respond("context",
                      json::dump(Json::array({{{"headers", {{"operation", "insert"}}}, {"value", parent}}}))),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // This response carries no row, yet one is applied: the held note, now that its context
    // exists. The header flag is left false, so it is the control message in the body that brings
    // the shape to Live.
    EXPECT_EQ(respond("canvas_note", R"([{"headers":{"control":"up-to-date"}}])", "3_0"),
              "applied=1 deleted=0 skipped=0 own=0 Live");
    // Content comes from the first message and the colour from the partial update that followed,
    // so the two were merged while the note was held. Had the second replaced the first, the note
    // would have had no content or position to insert.
    EXPECT_ROWS(rows("SELECT content, color, synced FROM canvas_note"),
                R"([{"content":"held","color":"#000000","synced":true}])");
    // Once the note is written, its held entry is removed. The subquery counts the whole
    // membership table, so nothing of the waiting state is left in it.
    EXPECT_ROWS(rows("SELECT shape_key, status, \"offset\", (SELECT count(*) FROM sync_shape_membership_row) AS rows "
                     "FROM sync_shape_state WHERE shape_key = 'canvas_note'"),
                R"([{"shape_key":"canvas_note","status":"live","offset":"3_0","rows":0}])");
}

// Two messages of one response concern the same note: the echo of our insert, then another
// device's update. Only the last one is written, so the first counts as skipped, but dropping it
// altogether would leave m1 waiting for an echo that has already come.
TEST_F(SyncApplyTest, TheLastMessageOfARowIsAppliedAndEarlierEchoesSettle) {
    batch("b1", "acked", "now() + interval '1 hour'");
    mutation("m1", "b1", "canvas_note", "insert", apply_note, "accepted_waiting_echo");
    exec(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                    "('{}', '{}', 1, 2, 'mine')",
                    apply_note, apply_context));
    // This message names m1 and the next one names no writer. The second is what the note must end
    // as; the first serves only to settle the mutation, and with it the batch that has no other.
    Json first = apply_note_row(apply_note, "mine");
    first["last_client_mutation_id"] = "m1";
    Json second = apply_note_row(apply_note, "other device");
    ShapeApplyResult counts;
    EXPECT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "insert"}}}, {"value", first}},
                                              {{"headers", {{"operation", "update"}}}, {"value", second}}})),
                      "1_0", false, &counts),
              "applied=1 deleted=0 skipped=1 own=1 CatchingUp");
    EXPECT_ROWS(
        note_flags(apply_note),
        R"([{"content":"other device","new":false,"sent_to_server":false,"modified_columns":[],"synced":true}])");
    EXPECT_ROWS(mutation_states(), R"([{"client_mutation_id":"m1","status":"echoed","last_error":null}])");
    EXPECT_ROWS(rows("SELECT status FROM sync_outbox_batch"), R"([{"status":"echoed"}])");
}

TEST_F(SyncApplyTest, OwnEchoesLatestNotLatestAndEditedAfterTheSend) {
    // Latest echo of an edit made before the send: the server's row replaces it.
    server_note(apply_note, "old");
    // A local edit through the trigger, so content is marked as changed. The batch is given a send
    // time one hour ahead, which places this edit before the send: the echo may replace the row
    // and clear the mark.
    exec(fmt::format("UPDATE canvas_note SET content = 'sent' WHERE id = '{}'", apply_note));
    batch("b1", "acked", "now() + interval '1 hour'");
    mutation("m1", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo");
    auto echo = echo_of("canvas_note", apply_note, std::string("m1"));
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->is_latest);
    Json row = apply_note_row(apply_note, "sent");
    row["last_client_mutation_id"] = "m1";
    // The echo is passed in as found, so the upsert knows that the row is our own write coming
    // back. All the flags are expected to be cleared, since nothing was edited after the send.
    EXPECT_EQ(upsert("canvas_note", row, echo), "applied");
    EXPECT_ROWS(note_flags(apply_note),
                R"([{"content":"sent","new":false,"sent_to_server":false,"modified_columns":[],"synced":true}])");

    // Not the latest: a newer local update waits; the echo is settled, the row not written.
    const std::string second = "40000000-0000-4000-8000-000000000002";
    // The older m2 was created two hours ago and has been accepted, while m3 was created one hour
    // ago and is still unsent. An echo of m2 is therefore out of date before it arrives, and
    // is_latest has to be false.
    server_note(second, "old");
    batch("b2", "acked", "now() - interval '1 hour'");
    mutation("m2", "b2", "canvas_note", "update", second, "accepted_waiting_echo", "now() - interval '2 hours'");
    mutation("m3", "", "canvas_note", "update", second, "pending_send", "now() - interval '1 hour'");
    exec(fmt::format("UPDATE canvas_note SET content = 'newer' WHERE id = '{}'", second));
    auto stale = echo_of("canvas_note", second, std::string("m2"));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->is_latest);
    // deferred refers to the row alone. The mutation m2 is settled all the same, as the status
    // list at the end of the test shows, so it does not wait for a second echo that would never
    // come.
    EXPECT_EQ(upsert("canvas_note", apply_note_row(second, "echo of m2"), stale), "deferred");
    EXPECT_ROWS(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", second)),
                R"([{"content":"newer"}])");

    // Edited after the send: the echo settles the mutation, the edit survives.
    const std::string third = "40000000-0000-4000-8000-000000000003";
    // The send time lies one hour back and the edit is made now, so the edit is later than what
    // was sent. The stored request is an empty object and offers no sent values to compare with.
    server_note(third, "old");
    batch("b3", "acked", "now() - interval '1 hour'");
    mutation("m4", "b3", "canvas_note", "update", third, "accepted_waiting_echo", "now() - interval '2 hours'");
    exec(fmt::format("UPDATE canvas_note SET content = 'edited after send' WHERE id = '{}'", third));
    auto edited = echo_of("canvas_note", third, std::string("m4"));
    ASSERT_TRUE(edited);
    // The outcome is applied even though the local content stays. What the echo does here is
    // settle m4 and clear the sent mark; content remains in modified_columns, so the newer text
    // goes out with a later batch.
    EXPECT_EQ(upsert("canvas_note", apply_note_row(third, "as sent"), edited), "applied");
    EXPECT_ROWS(
        note_flags(third),
        R"([{"content":"edited after send","new":false,"sent_to_server":false,"modified_columns":["content"],"synced":false}])");
    EXPECT_ROWS(
        rows("SELECT client_mutation_id, status FROM sync_outbox_mutation ORDER BY client_mutation_id"),
        R"([{"client_mutation_id":"m1","status":"echoed"},{"client_mutation_id":"m2","status":"echoed"},)"
        R"({"client_mutation_id":"m3","status":"pending_send"},{"client_mutation_id":"m4","status":"echoed"}])");
}

// A response's own echoes read their rows, outbox rows and sent payloads
// together before the rows are applied; each case ends as the same echo
// applied alone, row by row.
TEST_F(SyncApplyTest, OwnEchoesOfAWholeResponseEndAsEachAppliedAlone) {
    // One line of the table below. For each, the test builds two equal sets of rows and checks
    // that both ways of applying end in the same flags and the same outbox statuses.
    struct EchoCase {
        const char* name;
        // Goes into the outbox mutation only. The server's message is an update in all the cases,
        // so an insert is recognised by the mutation and not by the message.
        const char* op;
        // The local row: a server row edited, or a local insert.
        bool local_insert;
        // The values the mutation sent, and what the row holds at the echo.
        const char* sent;
        // When this equals sent, the row is unchanged since the mutation was made, unless the send
        // time says otherwise. When it differs, the echo has to leave it alone.
        const char* now;
        // The batch's send time; the values hash is left out when false.
        const char* sent_at;
        // With the hash, the values in the batch's request can be told from other values stored
        // under the same mutation id. The case without one still has to work from the request and
        // the send time.
        bool hashed;
        // A newer local edit waits in the outbox.
        bool newer_pending;
        // Compared with the result of note_flags for both twins, so one text states the outcome of
        // the lone apply and of the response.
        const char* expected;
        // Where the mutation's id is also named with other values: later in
        // its own batch's request, or in another batch's.
        enum class Named { Once, AgainLater, InAnotherBatch } named = Named::Once;
    };
    using Named = EchoCase::Named;
    // The first three cases show what the send time adds. With sent equal to now and a send one
    // hour ahead, the note takes the server's echo and is synced. With a changed text it keeps
    // changed. With the same text but a send one hour back, the local edit is later than the send,
    // so sent stays and content remains marked, although the values are equal.
    const EchoCase cases[] = {
        {"edit as sent", "update", false, "sent", "sent", "now() + interval '1 hour'", true, false,
         R"([{"content":"echo","new":false,"sent_to_server":false,"modified_columns":[],"synced":true}])"},
        {"edit changed after the send", "update", false, "sent", "changed", "now() + interval '1 hour'", true, false,
         R"([{"content":"changed","new":false,"sent_to_server":false,"modified_columns":["content"],"synced":false}])"},
        {"edit sent after a later change", "update", false, "sent", "sent", "now() - interval '1 hour'", true, false,
         R"([{"content":"sent","new":false,"sent_to_server":false,"modified_columns":["content"],"synced":false}])"},
        {"insert without a values hash", "insert", true, "sent", "sent", "now() + interval '1 hour'", false, false,
         R"([{"content":"echo","new":false,"sent_to_server":false,"modified_columns":[],"synced":true}])"},
        {"insert changed after the send", "insert", true, "sent", "changed", "now() + interval '1 hour'", true, false,
         R"([{"content":"changed","new":false,"sent_to_server":false,"modified_columns":["context_id","group_id","position_x","position_y","scale","color","content"],"synced":false}])"},
        {"edit with a newer one waiting", "update", false, "sent", "newer", "now() + interval '1 hour'", true, true,
         R"([{"content":"newer","new":false,"sent_to_server":false,"modified_columns":["content"],"synced":false}])"},
        {"edit named again later in its batch", "update", false, "sent", "sent", "now() + interval '1 hour'", true,
         false, R"([{"content":"echo","new":false,"sent_to_server":false,"modified_columns":[],"synced":true}])",
         Named::AgainLater},
        {"edit named in another batch too", "update", false, "sent", "sent", "now() + interval '1 hour'", true, false,
         R"([{"content":"echo","new":false,"sent_to_server":false,"modified_columns":[],"synced":true}])",
         Named::InAnotherBatch},
    };
    // Ten digits for the case and two for the twin fill the last group of the id. Case 3, twin 2
    // gives 0000000003 and 02, so the id ends in 000000000302.
    auto note_id = [](std::size_t n, int twin) {
        return fmt::format("41000000-0000-4000-8000-{:010d}{:02d}", n, twin);
    };
    // Twin 1 is applied alone, twin 2 with the others in one response.
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const EchoCase& c = cases[n];
        for (int twin = 1; twin <= 2; ++twin) {
            // The names follow the same pattern: case 3, twin 2 has mutation m-3-2 in batch
            // b-m-3-2. The statements at the end select by these prefixes and suffixes, so they
            // must change together.
            const std::string id = note_id(n, twin), m = fmt::format("m-{}-{}", n, twin), b = "b-" + m;
            if (c.local_insert) {
                exec(
                    fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                                "('{}', '{}', 1, 2, '{}')",
                                id, apply_context, c.now));
            } else {
                // The server's row comes first and the edit second. The edit goes through exec()
                // so that the trigger marks content; with server() the row would look synced and
                // the echo would have nothing to decide.
                server_note(id, "old");
                exec(fmt::format("UPDATE canvas_note SET content = '{}' WHERE id = '{}'", c.now, id));
            }
            const Json values = {{"content", c.sent}};
            // Other values under the same id, which must not decide the marks.
            const Json other = {{"client_mutation_id", m}, {"values", {{"content", c.sent}, {"color", "#000000"}}}};
            // The request holds the real values first. In the AgainLater case, other values for
            // the same id follow in the same list, and the echo has to go by the first entry,
            // whose hash is the stored one.
            Json sent = Json::array({{{"client_mutation_id", m}, {"values", values}}});
            if (c.named == Named::AgainLater) sent.push_back(other);
            // Hides the fixture's helper of the same name inside this loop, because these batches
            // need a request that lists the sent values, which the helper stores as an empty
            // object.
            auto batch = [&](const std::string& id, const Json& mutations) {
                exec(
                    fmt::format("INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, "
                                "status, sent_at) VALUES ('{}', '{}', 'sha256:x', '{}', 'acked', {})",
                                id, apply_user, json::dump(Json{{"mutations", mutations}}), c.sent_at));
            };
            // The prefix makes this batch sort before the real one, and it is also inserted
            // earlier. A look-up that went by the mutation id alone could meet it first, so it has
            // to go by the batch that the mutation belongs to.
            if (c.named == Named::InAnotherBatch) batch("a-" + m, Json::array({other}));
            batch(b, sent);
            // Created two hours ago, so that the newer mutation added further down, created one
            // hour ago, really is later than this one.
            mutation(m, b, "canvas_note", c.op, id, "accepted_waiting_echo", "now() - interval '2 hours'");
            if (c.hashed)
                exec(fmt::format("UPDATE sync_outbox_mutation SET values_hash = '{}' WHERE client_mutation_id = '{}'",
                                 canonical_json_hash(values), m));
            // No batch and still unsent. It makes the echo of the first mutation out of date, in
            // the same way as m3 does in the test of single echoes.
            if (c.newer_pending)
                mutation(m + "-newer", "", "canvas_note", "update", id, "pending_send", "now() - interval '1 hour'");
        }
    }
    std::string messages = "[";
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        Json row = apply_note_row(note_id(n, 1), "echo");
        row["last_client_mutation_id"] = fmt::format("m-{}-1", n);
        // Only the case with a newer edit waiting is deferred. Cases where the local text is kept
        // still answer applied, because their echo has been taken into account.
        EXPECT_EQ(upsert("canvas_note", row, echo_of("canvas_note", note_id(n, 1), fmt::format("m-{}-1", n))),
                  cases[n].newer_pending ? "deferred" : "applied");
        row["id"] = note_id(n, 2);
        row["last_client_mutation_id"] = fmt::format("m-{}-2", n);
        messages += (n > 0 ? "," : "") + json::dump(Json{{"headers", {{"operation", "update"}}}, {"value", row}});
    }
    // The lone applies settle their echoes at once; the response at its end.
    exec(
        "UPDATE sync_outbox_mutation SET status = 'echoed', echoed_at = now() WHERE client_mutation_id LIKE 'm-%-1' "
        "AND status = 'accepted_waiting_echo' AND NOT EXISTS (SELECT 1 FROM sync_outbox_mutation newer WHERE "
        "newer.client_mutation_id = sync_outbox_mutation.client_mutation_id || '-newer')");
    // Of the eight cases, seven are applied and counted as own echoes. The one with a newer edit
    // waiting is skipped and not counted as own. The statement above, which settles the lone
    // applies by hand, leaves that case out, so its status comes from the upsert itself and the
    // comparison below still tests it.
    EXPECT_EQ(respond("canvas_note", messages + "]"), "applied=7 deleted=0 skipped=1 own=7 CatchingUp");
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        EXPECT_ROWS(note_flags(note_id(n, 1)), cases[n].expected);
        EXPECT_ROWS(note_flags(note_id(n, 2)), cases[n].expected);
        // The pattern ends in a wildcard so that it also takes in the newer mutation where there
        // is one. Joining the statuses in id order gives a single text for each twin, for example
        // one echoed and one pending_send.
        EXPECT_EQ(rows(fmt::format("SELECT string_agg(status, ',' ORDER BY client_mutation_id) AS s FROM "
                                   "sync_outbox_mutation WHERE client_mutation_id LIKE 'm-{}-2%'",
                                   n)),
                  rows(fmt::format("SELECT string_agg(status, ',' ORDER BY client_mutation_id) AS s FROM "
                                   "sync_outbox_mutation WHERE client_mutation_id LIKE 'm-{}-1%'",
                                   n)));
    }
}

// Rows the plan read from the outbox's mutations, and rows any join threw
// away, over the whole EXPLAIN (ANALYZE, FORMAT JSON) tree of `node`.
double outbox_rows_touched(const Json& node) {
    // EXPLAIN prints a counter only where it applies, so an absent one counts as 0. The counters
    // are averages for one loop and have to be multiplied: an index scan that finds 1 row in each
    // of 400 loops has read 400 rows, not 1.
    auto count = [&](const char* key) { return node.contains(key) ? node[key].get<double>() : 0.0; };
    const double loops = count("Actual Loops");
    // Counted on any node, whatever it joins. A nested loop that compares each asked id with each
    // row reads little from the table but throws many pairs away, and this is where that shows.
    double touched = count("Rows Removed by Join Filter") * loops;
    // Rows that a filter or a recheck threw away were read as well, so they count as much as the
    // rows returned. A bitmap index scan does not name the table, so its rows are counted once, at
    // the heap scan above it.
    if (node.value("Relation Name", "") == "sync_outbox_mutation")
        touched +=
            (count("Actual Rows") + count("Rows Removed by Filter") + count("Rows Removed by Index Recheck")) * loops;
    if (node.contains("Plans"))
        for (const auto& child : node["Plans"]) touched += outbox_rows_touched(child);
    return touched;
}

// The exact echo look-up of `ids`, prepared and run under a custom and a
// generic plan: each asked row and a few rows for each, never the other
// waiting rows, the kept ones or the asked ids once per row; every asked row back.
void SyncApplyTest::expect_look_up_by_key(const std::string& sql, const std::set<std::string>& ids, int asked) {
    // Prepared under a fixed name, so that one statement can be run with both kinds of plan. The
    // parameter types are the user, the table key and the array of mutation ids, in the order of
    // the EXECUTE below.
    exec("PREPARE exact_look_up (uuid, text, text[]) AS " + sql);
    // The triple braces give one literal brace around the joined ids, which makes an array literal
    // such as {waiting-1,waiting-2}. The ids are not quoted, so they must hold no comma, brace or
    // quote.
    const std::string run =
        fmt::format("EXECUTE exact_look_up ('{}', 'canvas_note', '{{{}}}')", apply_user, fmt::join(ids, ","));
    // A custom plan is made for the actual array, while a generic one is made without knowing the
    // values or how many there are. The two can choose different indexes, so both are held to the
    // same bound.
    for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
        SCOPED_TRACE(mode);
        exec(fmt::format("SET plan_cache_mode = {}", mode));
        auto explained = conn().query_rows("EXPLAIN (ANALYZE, FORMAT JSON) " + run, {});
        ASSERT_TRUE(explained) << explained.error().to_string();
        ASSERT_EQ(explained->size(), 1u);
        // The row has one column, whose name does not matter here, so its first member is taken.
        // Depending on how the value is delivered it is a JSON array or its text, and the text is
        // parsed before use.
        Json plan = explained->front().begin().value();
        if (plan.is_string()) plan = testing::test_json(plan.get<std::string>());
        // Four rows for each asked id leave room for a few reads per key: 400 ids allow 1600.
        // Reading the 4000 other waiting rows even once would already go over it, and the whole
        // plan is printed in that case.
        EXPECT_LE(outbox_rows_touched(plan[0]["Plan"]), 4.0 * asked) << json::dump(plan);
        // The bound on reading would also hold for a statement that finds nothing. This checks
        // that the top node returned one row for each asked id.
        EXPECT_EQ(plan[0]["Plan"]["Actual Rows"].get<double>(), asked);
    }
    // The setting and the prepared statement belong to the session and not to a transaction, so
    // they are taken back here.
    exec("RESET plan_cache_mode; DEALLOCATE exact_look_up");
}

// The exact echo look-up of a response reads each asked mutation by its key,
// with the custom plan and the generic one a session caches after a few
// runs, however many mutations the user keeps or has waiting and whatever
// the statistics say of the unsettled ones (analysed while none waited): a
// plan that read all of them, or the asked ids once for each row, grew with
// the outbox's history and made later echoes cost more.
TEST_F(SyncApplyTest, TheExactEchoLookUpReadsOnlyTheAskedMutations) {
    // 3000 settled mutations stand for the history, 400 are asked for, and 4000 more wait without
    // being asked for. The last two share user, table and status, so only the mutation id tells
    // them apart.
    constexpr int kept = 3000;
    constexpr int asked = 400;
    constexpr int waiting_others = 4000;
    batch("b-settled", "echoed", "now() - interval '1 hour'");
    // ANALYZE runs at the end of this statement, while every mutation is settled. The planner's
    // statistics therefore hold no row that waits for its echo, although 4400 are added next.
    exec(fmt::format(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status, echoed_at) SELECT 'settled-' || n, 'b-settled', '{0}', 'canvas_note', 'update', "
        "jsonb_build_object('id', n), 'sha256:settled-' || n, 'echoed', now() FROM generate_series(1, {1}) n; "
        "ANALYZE sync_outbox_mutation, sync_outbox_batch;",
        apply_user, kept));
    // The asked echoes, and more of the user's edits that wait for theirs.
    batch("b-waiting", "acked", "now()");
    exec(fmt::format(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status) SELECT 'waiting-' || n, 'b-waiting', '{0}', 'canvas_note', 'update', "
        "jsonb_build_object('id', n), 'sha256:waiting-' || n, 'accepted_waiting_echo' FROM generate_series(1, {1}) n",
        apply_user, asked + waiting_others));
    // Only waiting-1 to waiting-400 are asked for, out of waiting-1 to waiting-4400.
    std::set<std::string> ids;
    for (int n = 1; n <= asked; ++n) ids.insert(fmt::format("waiting-{}", n));
    // The statement comes as its SQL text and its parameters. The text is also prepared below, so
    // the plan that is measured belongs to the statement that the result check has just run.
    const auto statement = exact_echo_candidates_statement(apply_user, "canvas_note", ids);
    ASSERT_TRUE(statement.has_value());
    auto found = conn().query_rows(statement->first, statement->second);
    ASSERT_TRUE(found) << found.error().to_string();
    auto candidates = exact_echo_candidates_of(*found);
    ASSERT_TRUE(candidates) << candidates.error().to_string();
    // One candidate for each asked id, before any cost is measured.
    EXPECT_EQ(candidates->size(), static_cast<std::size_t>(asked));

    expect_look_up_by_key(statement->first, ids, asked);
}

// The same look-up when the statistics were taken while the user had only a
// few mutations: the row index then looked as cheap as the key, and a plan
// by it read every mutation of the user's table once for each asked id.
TEST_F(SyncApplyTest, TheExactEchoLookUpReadsByKeyWhenTheTableWasAnalysedSmall) {
    // The outbox grows from 5 rows to 4000 after the statistics were taken, so the planner's idea
    // of the table is far too small. The bound on the rows read stays the same as in the test
    // above.
    constexpr int asked = 400;
    constexpr int waiting = 4000;
    batch("b-waiting", "acked", "now()");
    // Ends with the function's name and without its range, so that the same text can be used for
    // both inserts, before and after the ANALYZE.
    const std::string insert = fmt::format(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status) SELECT 'waiting-' || n, 'b-waiting', '{0}', 'canvas_note', 'update', "
        "jsonb_build_object('id', n), 'sha256:waiting-' || n, 'accepted_waiting_echo' FROM generate_series",
        apply_user);
    // The order inside this one string is the point of the test: rows 1 to 5, then ANALYZE, then
    // rows 6 to 4000. The insert text is passed as an argument and not as the format, so nothing
    // in it is expanded again.
    exec(fmt::format("{}(1, 5) n; ANALYZE sync_outbox_mutation, sync_outbox_batch; {}(6, {}) n", insert, insert,
                     waiting));
    std::set<std::string> ids;
    // Every tenth id, from waiting-10 to waiting-4000. They are spread over the whole table, and
    // the last one is its last row, so each asked id exists.
    for (int n = 1; n <= asked; ++n) ids.insert(fmt::format("waiting-{}", n * 10));
    const auto statement = exact_echo_candidates_statement(apply_user, "canvas_note", ids);
    ASSERT_TRUE(statement.has_value());
    expect_look_up_by_key(statement->first, ids, asked);
}

// A batch becomes echoed exactly when every one of its mutations is, however
// its echoes come: beside other batches' in one response, split over two
// responses, or beside a refused mutation that never echoes.
TEST_F(SyncApplyTest, ABatchIsEchoedOnceEveryMutationOfItIs) {
    struct Mutation {
        const char* id;
        const char* status;
    };
    // The starting status is given for the batch and for each mutation, because both matter: a
    // batch may be acked, acked with rejections or failed for good when the echoes come.
    struct Batch {
        const char* id;
        const char* status;
        std::vector<Mutation> mutations;
    };
    struct BatchCase {
        const char* name;
        std::vector<Batch> batches;
        // The mutations each response echoes, and the batches after it.
        std::vector<std::vector<std::string>> responses;
        // One text for each entry of responses, read after that response. A case with two
        // responses thus also states what must hold between them.
        std::vector<std::string> expected;
    };
    const char* waits = "accepted_waiting_echo";
    // In the second case, one response completes b1 and b2 and only half of b3, so each batch has
    // to be judged by its own mutations. The rejected mutation never echoes and keeps its batch
    // open for good. In the last case both mutations had ended as failed_terminal, and their
    // echoes prove that the server did apply them, so the batch becomes echoed too.
    const BatchCase cases[] = {
        {"a batch echoed in part waits",
         {{"b1", "acked", {{"b1.1", waits}, {"b1.2", waits}}}},
         {{"b1.1"}},
         {"b1=acked"}},
        {"several batches in one response",
         {{"b1", "acked", {{"b1.1", waits}}},
          {"b2", "acked", {{"b2.1", waits}, {"b2.2", waits}}},
          {"b3", "acked", {{"b3.1", waits}, {"b3.2", waits}}}},
         {{"b1.1", "b2.1", "b2.2", "b3.1"}},
         {"b1=echoed b2=echoed b3=acked"}},
        {"a batch echoed over two responses",
         {{"b1", "acked", {{"b1.1", waits}, {"b1.2", waits}}}, {"b2", "acked", {{"b2.1", waits}}}},
         {{"b1.1", "b2.1"}, {"b1.2"}},
         {"b1=acked b2=echoed", "b1=echoed b2=echoed"}},
        {"a refused mutation keeps its batch",
         {{"b1", "acked_with_rejections", {{"b1.1", waits}, {"b1.2", "rejected"}}}},
         {{"b1.1"}},
         {"b1=acked_with_rejections"}},
        {"a batch ended for good whose writes the server applied",
         {{"b1", "failed_terminal", {{"b1.1", "failed_terminal"}, {"b1.2", "failed_terminal"}}}},
         {{"b1.1", "b1.2"}},
         {"b1=echoed"}},
    };
    // Runs on through all the cases and is raised before each response, which gives 1_0, 2_0 and
    // so on. The shape's state is not cleared between cases, so the offsets have to keep moving
    // forward.
    int offset = 0;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const BatchCase& c = cases[k];
        SCOPED_TRACE(c.name);
        // Clears the outbox, with the mutations before the batches that they name. The notes stay,
        // which is why the row ids below include the number of the case.
        exec("DELETE FROM sync_outbox_mutation; DELETE FROM sync_outbox_batch");
        std::map<std::string, std::string> rows_of;
        for (const auto& b : c.batches) {
            batch(b.id, b.status, "now() - interval '1 hour'");
            for (const auto& m : b.mutations) {
                // The size is read before the new entry goes in, so it numbers the rows from 0.
                // The third mutation of case 1 gets the row 44000000-0000-4000-8001-000000000002.
                const std::string row = fmt::format("44000000-0000-4000-8{:03d}-{:012d}", k, rows_of.size());
                rows_of[m.id] = row;
                server_note(row, "old");
                mutation(m.id, b.id, "canvas_note", "update", row, m.status, "now() - interval '2 hours'");
            }
        }
        for (std::size_t r = 0; r < c.responses.size(); ++r) {
            std::string messages = "[";
            for (const auto& id : c.responses[r]) {
                Json row = apply_note_row(rows_of.at(id), "echo");
                row["last_client_mutation_id"] = id;
                messages += (messages.size() > 1 ? "," : "") +
                            json::dump(Json{{"headers", {{"operation", "update"}}}, {"value", row}});
            }
            // Each echoed mutation has its own row, so the numbers of applied rows and of own
            // echoes are both the number of ids in this response.
            EXPECT_EQ(respond("canvas_note", messages + "]", fmt::format("{}_0", ++offset)),
                      fmt::format("applied={0} deleted=0 skipped=0 own={0} CatchingUp", c.responses[r].size()));
            EXPECT_ROWS(rows("SELECT string_agg(client_batch_id || '=' || status, ' ' ORDER BY client_batch_id) AS s "
                             "FROM sync_outbox_batch"),
                        fmt::format(R"([{{"s":"{}"}}])", c.expected[r]));
        }
    }
}

// The settle of an apply's batches reads only the asked batches' own
// mutations, with the custom plan and the generic one a session caches
// after a few runs, while many more of the user's mutations wait and the
// statistics were taken when none did: a check by the user's unsettled
// rows read every one of them once for each batch.
TEST_F(SyncApplyTest, TheBatchSettleReadsOnlyTheAskedBatchesMutations) {
    // Only 4 batches of 100 mutations are asked about, among 3000 settled mutations and 4000
    // waiting ones of the same user. Reading either of the larger sets even once breaks the bound
    // below.
    constexpr int kept_batches = 30;
    constexpr int kept = 3000;
    constexpr int asked_batches = 4;
    constexpr int per_batch = 100;
    constexpr int waiting_others = 4000;
    for (int b = 1; b <= kept_batches; ++b) batch(fmt::format("b-settled-{:02d}", b), "echoed", "now()");
    // The remainder spreads the settled rows evenly: n = 30 gives 1 and so batch b-settled-01, n =
    // 29 gives b-settled-30, and each batch gets 100. The padding to two digits has to match the
    // names made in the loop above. ANALYZE comes last, when no mutation waits yet.
    exec(fmt::format(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status, echoed_at) SELECT 'settled-' || n, 'b-settled-' || lpad((n % {2} + 1)::text, 2, '0'), "
        "'{0}', 'canvas_note', 'update', jsonb_build_object('id', n), 'sha256:settled-' || n, 'echoed', now() "
        "FROM generate_series(1, {1}) n; ANALYZE sync_outbox_mutation, sync_outbox_batch;",
        apply_user, kept, kept_batches));
    // Holds the 4000 other waiting mutations and is not among the asked batches. It must stay
    // acked to the end.
    batch("b-waiting", "acked", "now()");
    std::set<std::string> asked;
    for (int b = 1; b <= asked_batches; ++b) {
        asked.insert(fmt::format("b-asked-{}", b));
        batch(fmt::format("b-asked-{}", b), "acked", "now()");
    }
    exec(fmt::format(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status) SELECT 'waiting-' || n, 'b-waiting', '{0}', 'canvas_note', 'update', "
        "jsonb_build_object('id', n), 'sha256:waiting-' || n, 'accepted_waiting_echo' FROM generate_series(1, {1}) n; "
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status) SELECT 'asked-' || b || '-' || n, 'b-asked-' || b, '{0}', 'canvas_note', 'update', "
        "jsonb_build_object('id', b * 1000 + n), 'sha256:asked-' || b || '-' || n, 'accepted_waiting_echo' "
        "FROM generate_series(1, {2}) b, generate_series(1, {3}) n",
        apply_user, waiting_others, asked_batches, per_batch));
    // As in an apply: the echoes marked in the same transaction, all but
    // one of the last batch's.
    const std::string echo_marks = fmt::format(
        "UPDATE sync_outbox_mutation SET status = 'echoed' WHERE client_mutation_id LIKE 'asked-%' "
        "AND client_mutation_id <> 'asked-{}-{}'",
        asked_batches, per_batch);
    // Built from the set of batch ids alone. The statement finds out for itself which of them have
    // no unfinished mutation left.
    const auto statement = batches_echoed_statement(apply_user, asked);
    ASSERT_TRUE(statement.has_value());
    exec("PREPARE settle_batches (uuid, text[]) AS " + statement->first);
    const std::string run = fmt::format("EXECUTE settle_batches ('{}', '{{{}}}')", apply_user, fmt::join(asked, ","));
    // The bound is 1.5 times 4 times 100, so 600 rows for 400 mutations. The room is small on
    // purpose of the bound itself: one pass over the other waiting rows would add 4000.
    for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
        SCOPED_TRACE(mode);
        exec(fmt::format("SET plan_cache_mode = {}", mode));
        // EXPLAIN ANALYZE really runs the update, so it is done in a transaction of its own that
        // is undone. The second mode then starts from the same statuses as the first.
        exec("BEGIN; " + echo_marks);
        auto explained = conn().query_rows("EXPLAIN (ANALYZE, FORMAT JSON) " + run, {});
        // Comes before the assertions, since one that fails returns from the test at once and
        // would leave the transaction open.
        exec("ROLLBACK");
        ASSERT_TRUE(explained) << explained.error().to_string();
        ASSERT_EQ(explained->size(), 1u);
        Json plan = explained->front().begin().value();
        if (plan.is_string()) plan = testing::test_json(plan.get<std::string>());
        // Each asked batch's rows once (the last one's until its waiting
        // row): never the other waiting rows or the kept ones.
        EXPECT_LE(outbox_rows_touched(plan[0]["Plan"]), 1.5 * asked_batches * per_batch) << json::dump(plan);
    }
    // The run that counts, with the marks and the settle committed together. The mutation
    // asked-4-100 was left out of the marks, so the fourth batch still has one that waits.
    exec("RESET plan_cache_mode; BEGIN; " + echo_marks + "; " + run + "; COMMIT; DEALLOCATE settle_batches");
    // Three of the asked batches are echoed. The fourth stays acked because of its one waiting
    // mutation, and b-waiting because nobody asked about it.
    EXPECT_ROWS(rows("SELECT string_agg(client_batch_id || '=' || status, ' ' ORDER BY client_batch_id) AS s FROM "
                     "sync_outbox_batch WHERE client_batch_id NOT LIKE 'b-settled-%'"),
                R"([{"s":"b-asked-1=echoed b-asked-2=echoed b-asked-3=echoed b-asked-4=acked b-waiting=acked"}])");
}

// Own echoes' writes go to the server together after the rows are decided;
// one that the server refuses still fails the response with its own text,
// and nothing of the rows before it stays.
TEST_F(SyncApplyTest, AnOwnEchoWriteRefusedAmongOthersFailsTheResponseWithItsOwnText) {
    std::string messages = "[";
    // Three notes with the same history: synced, edited, sent in a batch of their own and
    // accepted. Only the second gets a content that the table's check refuses, so the row before
    // it and the row after it would both succeed alone.
    for (int n = 1; n <= 3; ++n) {
        const std::string id = fmt::format("42000000-0000-4000-8000-{:012d}", n), m = fmt::format("m{}", n);
        server_note(id, "old");
        exec(fmt::format("UPDATE canvas_note SET content = 'sent' WHERE id = '{}'", id));
        batch("b" + m, "acked", "now() + interval '1 hour'");
        mutation(m, "b" + m, "canvas_note", "update", id, "accepted_waiting_echo", "now() - interval '2 hours'");
        // The second row breaks the table's content limit.
        Json row = apply_note_row(id, n == 2 ? std::string(1501, 'x') : "echo");
        row["last_client_mutation_id"] = m;
        messages += (n > 1 ? "," : "") + json::dump(Json{{"headers", {{"operation", "update"}}}, {"value", row}});
    }
    // A partial row reads its local row first, after the held writes.
    server_note("42000000-0000-4000-8000-000000000004", "old");
    messages +=
        "," + json::dump(Json{{"headers", {{"operation", "update"}}},
                              {"value", {{"id", "42000000-0000-4000-8000-000000000004"}, {"content", "partial"}}}});
    // The refusal has to reach the caller as the server's own text. The partial fourth row comes
    // after the refused write, and its need to read the database must not hide that error or
    // replace it.
    EXPECT_EQ(respond("canvas_note", messages + "]"), apply_refused_content_text);
    // The first note still reads sent and not echo, so the whole response was undone, including
    // the write that the server had accepted. The local edits keep their marks and can be sent or
    // settled later.
    EXPECT_ROWS(rows("SELECT content, sent_to_server, modified_columns FROM canvas_note ORDER BY id"),
                R"([{"content":"sent","sent_to_server":false,"modified_columns":["content"]},)"
                R"({"content":"sent","sent_to_server":false,"modified_columns":["content"]},)"
                R"({"content":"sent","sent_to_server":false,"modified_columns":["content"]},)"
                R"({"content":"old","sent_to_server":false,"modified_columns":[]}])");
    // No mutation is settled either. Had some been marked, the response could not be applied again
    // with the same result.
    EXPECT_ROWS(rows("SELECT string_agg(status, ',' ORDER BY client_mutation_id) AS s FROM sync_outbox_mutation"),
                R"([{"s":"accepted_waiting_echo,accepted_waiting_echo,accepted_waiting_echo"}])");
}

// A response of more own echoes than are held at once: the rows after a
// sent set are made while the server runs it, and a refused write among
// them still fails the response with its own text, before any later row's
// own failure; without either every row ends echoed.
TEST_F(SyncApplyTest, AnOwnEchoWriteRefusedWhileLaterRowsAreMadeFailsTheResponseFirst) {
    // One hundred rows more than can be held, so a full set has to go out while later rows are
    // still to be made. The number follows the constant, so the test keeps its meaning when the
    // limit is changed.
    const std::size_t count = OwnEchoWrites::max_held_rows + 100;
    // In the middle of the first set, so that its refusal is found out only after that set has
    // been sent.
    const std::size_t first_set_row = OwnEchoWrites::max_held_rows / 2;
    const std::string refused_text(apply_refused_content_text);
    struct HeldCase {
        const char* name;
        // Rows (from 1) whose write the server refuses, or which name
        // another user's context; 0 for none.
        std::size_t refused;
        // This failure is found while the row is being made, before any write of it is sent. It
        // can therefore turn up earlier than the refusal of a row that comes before it, and the
        // third case checks that the earlier row's error still wins.
        std::size_t foreign;
        std::string expected;
    };
    // count - 50 and count - 10 both lie within the last 100 rows, so past the first full set. The
    // third case gives two failures, at the middle of the first set and at count - 50, and expects
    // the text of the first. The fourth leaves only the later one, to show that it would be
    // reported by itself.
    const HeldCase cases[] = {
        {"all echoed", 0, 0, fmt::format("applied={0} deleted=0 skipped=0 own={0} CatchingUp", count)},
        {"refused in the first set", first_set_row, 0, refused_text},
        {"refused, then a later row fails", first_set_row, count - 50, refused_text},
        {"only a later row fails", 0, count - 50, "shape row parent context user_id mismatch"},
        {"refused in the last set", count - 10, 0, refused_text},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const HeldCase& c = cases[k];
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        std::string notes, mutations;
        const std::string b = fmt::format("held-b{}", k);
        for (std::size_t n = 1; n <= count; ++n) {
            // The case number is part of the id: row 7 of case 2 is
            // 43000000-0000-4000-8002-000000000007. Notes of earlier cases stay in the table, and
            // the LIKE patterns below pick out those of the current one.
            ids.push_back(fmt::format("43000000-0000-4000-8{:03d}-{:012d}", k, n));
            const Json pk = {{"id", ids.back()}};
            notes += fmt::format("{}('{}', '{}', 1, 2, 'old', '2026-01-01 10:00:00+00')", n > 1 ? "," : "", ids.back(),
                                 apply_context);
            mutations += fmt::format(
                "{}('held-m{}-{}', '{}', '{}', 'canvas_note', 'update', '{}', '{}', "
                "'accepted_waiting_echo', now() - interval '2 hours')",
                n > 1 ? "," : "", k, n, b, apply_user, json::dump(pk), canonical_json_hash(pk));
        }
        // First all the notes as server data, then one ordinary update that marks them all as
        // edited, then the batch and its mutations. The send time one hour ahead places the edits
        // before the send, so that an echo may replace them.
        server("INSERT INTO canvas_note (id, context_id, position_x, position_y, content, updated_at) VALUES " + notes);
        exec(fmt::format("UPDATE canvas_note SET content = 'sent' WHERE id::text LIKE '43000000-0000-4000-8{:03d}-%'",
                         k));
        batch(b, "acked", "now() + interval '1 hour'");
        exec(
            "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
            "pk_hash, status, created_at) VALUES " +
            mutations);
        Json messages = Json::array();
        for (std::size_t n = 1; n <= count; ++n) {
            // n counts from 1 and the ids from 0. The value 0 in refused or foreign matches no
            // row, which is how a case without that failure is written.
            Json row = apply_note_row(ids[n - 1], n == c.refused ? std::string(1501, 'x') : "echo");
            if (n == c.foreign) row["context_id"] = apply_foreign_context;
            row["last_client_mutation_id"] = fmt::format("held-m{}-{}", k, n);
            messages.push_back(Json{{"headers", {{"operation", "update"}}}, {"value", std::move(row)}});
        }
        EXPECT_EQ(respond("canvas_note", json::dump(messages)), c.expected);
        // A single failure anywhere undoes everything, so there are just two possible ends: all
        // rows echoed or none.
        const bool echoed = c.refused == 0 && c.foreign == 0;
        // Both counts are checked, so a response that was applied in part would show up as two
        // numbers between 0 and the total.
        EXPECT_ROWS(rows(fmt::format("SELECT count(*) FILTER (WHERE content = 'echo' AND synced) AS echoed, count(*) "
                                     "FILTER (WHERE content = 'sent') AS kept FROM canvas_note WHERE id::text LIKE "
                                     "'43000000-0000-4000-8{:03d}-%'",
                                     k)),
                    fmt::format(R"([{{"echoed":{},"kept":{}}}])", echoed ? count : 0, echoed ? 0 : count));
        // The grouping has to give one line holding every mutation. A second status would add a
        // second line and fail the comparison.
        EXPECT_ROWS(rows(fmt::format("SELECT status, count(*) AS n FROM sync_outbox_mutation WHERE client_batch_id = "
                                     "'{}' GROUP BY status",
                                     b)),
                    fmt::format(R"([{{"n":{},"status":"{}"}}])", count, echoed ? "echoed" : "accepted_waiting_echo"));
    }
}

TEST_F(SyncApplyTest, EchoMatchingByIdAndByRow) {
    // The batch is still sending, and its four mutations stand in four different statuses. Two of
    // them concern the same note, so a match by row and a match by id can be told apart.
    batch("b1", "sending", "now()");
    mutation("mine-1", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo",
             "now() - interval '3 minutes'");
    mutation("mine-rejected", "b1", "canvas_note", "update", apply_note, "rejected", "now() - interval '2 minutes'");
    mutation("mine-sending", "b1", "canvas_note", "update", "40000000-0000-4000-8000-000000000002", "sending");
    mutation("mine-ended", "b1", "canvas_note", "update", "40000000-0000-4000-8000-000000000003", "failed_terminal");
    // found is empty where no mutation may match. The comparison goes by the mutation's id, since
    // that is what the apply would settle.
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::optional<std::string> op;
        std::string row;
        std::optional<std::string> found;
    };
    // Two cases look alike and end differently. The id mine-rejected is ours but cannot be echoed,
    // so there is no match, even though mine-1 waits for the same row. The id theirs is unknown to
    // the outbox, so the look-up falls back to the row and finds mine-1.
    const std::vector<Case> cases = {
        {"by id", "mine-1", std::nullopt, apply_note, "mine-1"},
        {"by id, still sending", "mine-sending", std::nullopt, "40000000-0000-4000-8000-000000000002", "mine-sending"},
        {"a rejected id of ours echoes nothing", "mine-rejected", std::nullopt, apply_note, std::nullopt},
        // Its batch's reply was refused after the server had applied it.
        {"by id, ended for good", "mine-ended", std::nullopt, "40000000-0000-4000-8000-000000000003", "mine-ended"},
        {"another client's id: by row", "theirs", std::nullopt, apply_note, "mine-1"},
        {"no id: the one accepted mutation", std::nullopt, std::nullopt, apply_note, "mine-1"},
        {"no id, op filter", std::nullopt, "delete", apply_note, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto echo = echo_of("canvas_note", c.row, c.id, c.op);
        EXPECT_EQ(echo ? std::optional<std::string>(echo->client_mutation_id) : std::nullopt, c.found);
    }
    // Two accepted candidates and no id: none.
    mutation("mine-2", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo",
             "now() - interval '1 minute'");
    // With mine-1 and mine-2 both accepted for the row, nothing tells which of them came back, so
    // neither is taken. An unknown id does not help, as it leads to the same look-up by row.
    EXPECT_FALSE(echo_of("canvas_note", apply_note, std::nullopt));
    EXPECT_FALSE(echo_of("canvas_note", apply_note, std::string("theirs")));

    // Echoing the newest marks the older accepted ones too; the batch waits for its rejected one.
    auto done = conn().transaction(
        [&](connection::DbExecutor& tx) { return mark_mutation_echoed_and_maybe_batch(tx, apply_user, "mine-2"); });
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_ROWS(
        rows("SELECT client_mutation_id, status FROM sync_outbox_mutation ORDER BY client_mutation_id"),
        R"([{"client_mutation_id":"mine-1","status":"echoed"},{"client_mutation_id":"mine-2","status":"echoed"},)"
        R"({"client_mutation_id":"mine-ended","status":"failed_terminal"},)"
        R"({"client_mutation_id":"mine-rejected","status":"rejected"},{"client_mutation_id":"mine-sending","status":"sending"}])");
    // The batch is unchanged although two of its mutations are now echoed: the others are still
    // rejected, sending or failed for good.
    EXPECT_ROWS(rows("SELECT status FROM sync_outbox_batch"), R"([{"status":"sending"}])");
}

// Rows that name no writer: the one with an accepted write of ours settles
// it by row, and the ones the outbox holds nothing of are only applied.
TEST_F(SyncApplyTest, RowsNamingNoWriterSettleOnlyTheirOwnAcceptedWrites) {
    const std::string second = "40000000-0000-4000-8000-000000000002";
    const std::string third = "40000000-0000-4000-8000-000000000003";
    // Only two of the three notes exist beforehand. The third is inserted by the response, so the
    // test also covers a row that has neither a local copy nor an outbox entry.
    for (const auto& id : {std::string(apply_note), second}) server_note(id);
    batch("b1", "acked", "now() - interval '1 hour'");
    mutation("m-first", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo");
    Json messages = Json::array();
    for (const auto& [id, content] :
         {std::pair<std::string, const char*>{apply_note, "by row"}, {second, "unrelated"}, {third, "new here"}}) {
        messages.push_back({{"headers", {{"operation", "update"}}}, {"value", apply_note_row(id, content)}});
    }
    // All three rows are written, but only the first is counted as an own echo, because it alone
    // has an accepted mutation waiting. The others must not be taken for echoes just because they
    // name no writer.
    EXPECT_EQ(respond("canvas_note", json::dump(messages)), "applied=3 deleted=0 skipped=0 own=1 CatchingUp");
    EXPECT_ROWS(rows("SELECT id::text AS id, content FROM canvas_note ORDER BY id"),
                fmt::format(R"([{{"id":"{}","content":"by row"}},{{"id":"{}","content":"unrelated"}},)"
                            R"({{"id":"{}","content":"new here"}}])",
                            apply_note, second, third));
    EXPECT_ROWS(mutation_states(), R"([{"client_mutation_id":"m-first","status":"echoed","last_error":null}])");
    EXPECT_ROWS(rows("SELECT client_batch_id, status FROM sync_outbox_batch"),
                R"([{"client_batch_id":"b1","status":"echoed"}])");
}

// The echoes of a whole response are looked up together: each row matches
// only a mutation of its own row and of its own kind.
TEST_F(SyncApplyTest, AResponseMatchesEachRowOnlyToItsOwnMutations) {
    const std::string second = "40000000-0000-4000-8000-000000000002";
    const std::string third = "40000000-0000-4000-8000-000000000003";
    for (const auto& id : {std::string(apply_note), second, third}) server_note(id);
    // The mutations of the first note are in b2 and those of the two others in b1. Whether a batch
    // becomes echoed then shows which rows were matched.
    batch("b1", "acked", "now() - interval '1 hour'");
    batch("b2", "acked", "now() - interval '1 hour'");
    // The echo also settles an older accepted write of its row, and so the
    // batch of both.
    mutation("m-older", "b2", "canvas_note", "update", apply_note, "accepted_waiting_echo",
             "now() - interval '1 minute'");
    mutation("m-first", "b2", "canvas_note", "update", apply_note, "accepted_waiting_echo");
    mutation("m-second", "b1", "canvas_note", "update", second, "accepted_waiting_echo");
    mutation("m-third", "b1", "canvas_note", "update", third, "accepted_waiting_echo");
    Json first = apply_note_row(apply_note, "first echo");
    first["last_client_mutation_id"] = "m-first";
    // Names our mutation of another row: not an echo, and its own waits.
    Json borrowed = apply_note_row(second, "borrowed id");
    // The id is real and waiting, but it belongs to another note. Matching by id alone would
    // settle m-first twice and write this row over the note's own unfinished update.
    borrowed["last_client_mutation_id"] = "m-first";
    // A delete naming our update of the row: not its echo either.
    const Json removal = {{"headers", {{"operation", "delete"}}},
                          {"value", {{"id", third}, {"last_client_mutation_id", "m-third"}}}};
    // The first row is written. The other two are skipped, since their notes still have an
    // unfinished update of ours and the messages are no echo of it.
    EXPECT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "update"}}}, {"value", first}},
                                              {{"headers", {{"operation", "update"}}}, {"value", borrowed}},
                                              removal}))),
              "applied=1 deleted=0 skipped=2 own=1 CatchingUp");
    EXPECT_ROWS(rows("SELECT id::text AS id, content FROM canvas_note ORDER BY id"),
                fmt::format(R"([{{"id":"{}","content":"first echo"}},{{"id":"{}","content":"server"}},)"
                            R"({{"id":"{}","content":"server"}}])",
                            apply_note, second, third));
    EXPECT_ROWS(mutation_states(),
                R"([{"client_mutation_id":"m-first","status":"echoed","last_error":null},)"
                R"({"client_mutation_id":"m-older","status":"echoed","last_error":null},)"
                R"({"client_mutation_id":"m-second","status":"accepted_waiting_echo","last_error":null},)"
                R"({"client_mutation_id":"m-third","status":"accepted_waiting_echo","last_error":null}])");
    // b2 is complete because the echo of m-first also settled the older m-older. b1 still waits
    // for both of its mutations.
    EXPECT_ROWS(rows("SELECT client_batch_id, status FROM sync_outbox_batch ORDER BY client_batch_id"),
                R"([{"client_batch_id":"b1","status":"acked"},{"client_batch_id":"b2","status":"echoed"}])");
}

TEST_F(SyncApplyTest, ARecoveryRefetchSettlesAStaleEchoAndGoesLive) {
    // A note we inserted and one we updated, accepted two minutes ago; the
    // server's rows now carry another device's mutation ids (or none).
    const std::string inserted = "40000000-0000-4000-8000-000000000002";
    // Goes through the trigger, so the note starts as a new local row. The next statement sets
    // sent_to_server with the triggers bypassed, as a send would leave it, without counting as
    // another edit.
    exec(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                    "('{}', '{}', 1, 2, 'never arrived')",
                    inserted, apply_context));
    server(fmt::format("UPDATE canvas_note SET sent_to_server = true WHERE id = '{}'", inserted));
    server_note(apply_note, "old");
    exec(fmt::format("UPDATE canvas_note SET content = 'mine' WHERE id = '{}'", apply_note));
    server(fmt::format("UPDATE canvas_note SET sent_to_server = true WHERE id = '{}'", apply_note));
    batch("b1", "acked", "now() - interval '3 minutes'");
    // The acceptance times are what the test turns on: m-ins and m-upd were accepted two minutes
    // ago, m-new ten seconds ago. The first two are old enough to be given up when the refetch
    // does not bring them; the third may still be on its way.
    mutation("m-ins", "b1", "canvas_note", "insert", inserted, "accepted_waiting_echo", "now() - interval '4 minutes'",
             "now() - interval '2 minutes'");
    mutation("m-upd", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo",
             "now() - interval '4 minutes'", "now() - interval '2 minutes'");
    mutation("m-new", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo",
             "now() - interval '3 minutes'", "now() - interval '10 seconds'");
    // The status snapshot says that the shape is being read again from the start. A response that
    // ends such a reading has delivered all that the server has, so an echo that did not come with
    // it can be judged stale.
    exec("INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status) VALUES ('" +
         std::string(apply_user) +
         "', 'canvas_note', 'local:canvas-note-read-v2', '/sync/shapes/canvas-note', 'snapshot')");

    // The id belongs to neither of our mutations, so the row is no echo by id. With two accepted
    // updates waiting for this note, it cannot be matched by row either.
    Json theirs = apply_note_row(apply_note, "another device");
    theirs["last_client_mutation_id"] = "someone-else";
    // The note is not written, since m-new may still be echoed and the local text is newer. The
    // shape goes Live all the same, and does not wait for echoes that the refetch has shown to be
    // lost.
    EXPECT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "insert"}}}, {"value", theirs}}})), "5_0",
                      true),
              "applied=0 deleted=0 skipped=1 own=0 Live");
    EXPECT_ROWS(rows("SELECT status, last_error FROM sync_shape_state"), R"([{"status":"live","last_error":null}])");
    EXPECT_ROWS(
        mutation_states(),
        R"([{"client_mutation_id":"m-ins","status":"echoed","last_error":"stale sync echo settled after full shape refetch"},)"
        R"({"client_mutation_id":"m-new","status":"accepted_waiting_echo","last_error":null},)"
        R"({"client_mutation_id":"m-upd","status":"echoed","last_error":"stale sync echo settled after full shape refetch"}])");
    // Both go out again: the insert as new.
    EXPECT_ROWS(rows("SELECT content, \"new\", sent_to_server FROM canvas_note ORDER BY id"),
                R"([{"content":"mine","new":false,"sent_to_server":false},)"
                R"({"content":"never arrived","new":true,"sent_to_server":false}])");
}

TEST_F(SyncApplyTest, ARecoveryRefetchNeverTakesAnOlderServerRowForOurLostUpdate) {
    // Our update was accepted and sent three minutes ago, then the backend
    // lost it: the refetch brings the row as it was before, without an id.
    // A later edit of a second note, naming no writer either, still settles ours.
    const std::string later = "40000000-0000-4000-8000-000000000003";
    // Two notes with the same history, both accepted two minutes ago. They differ only in what the
    // refetch brings for them, which is the one thing that may decide between them.
    server_note(apply_note, "old");
    server_note(later, "old");
    exec(fmt::format("UPDATE canvas_note SET content = 'mine' WHERE id IN ('{}', '{}')", apply_note, later));
    // Marks both notes as sent with the triggers bypassed and sets updated_at to five minutes ago,
    // which is before the send three minutes ago.
    server(
        fmt::format("UPDATE canvas_note SET sent_to_server = true, updated_at = now() - interval '5 minutes' "
                    "WHERE id IN ('{}', '{}')",
                    apply_note, later));
    batch("b1", "acked", "now() - interval '3 minutes'");
    mutation("m-lost", "b1", "canvas_note", "update", apply_note, "accepted_waiting_echo",
             "now() - interval '4 minutes'", "now() - interval '2 minutes'");
    mutation("m-over", "b1", "canvas_note", "update", later, "accepted_waiting_echo", "now() - interval '4 minutes'",
             "now() - interval '2 minutes'");
    exec("INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status) VALUES ('" +
         std::string(apply_user) +
         "', 'canvas_note', 'local:canvas-note-read-v2', '/sync/shapes/canvas-note', 'snapshot')");

    // Dated before the send, so this row cannot contain our update. Without an id it could be
    // matched by row, and that would replace the local edit with the text it had changed.
    Json older = apply_note_row(apply_note, "old");
    older["updated_at"] = "2026-01-01T10:00:00Z";
    // Dated after the send whenever the test is run. A row this late was written on top of ours,
    // so it may settle our mutation and take the note over.
    Json newer = apply_note_row(later, "another device");
    newer["updated_at"] = "2099-01-01T00:00:00Z";  // after the send
    const Json messages = Json::array({{{"headers", {{"operation", "insert"}}}, {"value", older}},
                                       {{"headers", {{"operation", "insert"}}}, {"value", newer}}});
    // The returned text is not compared; the state, the mutations and the notes are read from the
    // database in its place.
    respond("canvas_note", json::dump(messages), "5_0", true);
    EXPECT_ROWS(rows("SELECT status, last_error FROM sync_shape_state"), R"([{"status":"live","last_error":null}])");
    // Both mutations end as echoed, and last_error tells them apart. m-lost was given up after the
    // refetch and carries the text, while m-over was settled by the later row and has none.
    EXPECT_ROWS(
        mutation_states(),
        R"([{"client_mutation_id":"m-lost","status":"echoed","last_error":"stale sync echo settled after full shape refetch"},)"
        R"({"client_mutation_id":"m-over","status":"echoed","last_error":null}])");
    // Our edit is kept and goes out again; the later edit replaced ours.
    EXPECT_ROWS(rows(fmt::format("SELECT content, sent_to_server FROM canvas_note WHERE id = '{}'", apply_note)),
                R"([{"content":"mine","sent_to_server":false}])");
    EXPECT_ROWS(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", later)),
                R"([{"content":"another device"}])");
}

TEST_F(SyncApplyTest, RemoteDeleteDecisionTable) {
    // setup is run through server(), so it sets flags such as new or modified_columns directly and
    // no trigger adds others. local_unsynced is handed to the function as given, and need not
    // agree with the flags of the row itself.
    struct Case {
        const char* name;
        std::string setup;
        std::string key;
        std::string row;
        bool local_unsynced;
        std::string answer;
    };
    const std::string note2 = "40000000-0000-4000-8000-000000000002";
    const std::string split = "70000000-0000-4000-8000-000000000001";
    const std::string apps = fmt::format(
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES "
        "('{}', '{}', 'A', 0, 0, 'https://a'), ('{}', '{}', 'B', 0, 0, 'https://b')",
        apply_app, apply_context, apply_app2, apply_context);
    // Formatted twice. The first pass fills in the ids and turns the two doubled pairs of braces
    // into plain ones, and the second puts an extra column and its value there, such as deleted
    // and true, or two empty texts. The second pass needs fmt::runtime, because its format is
    // known only when the test runs.
    const std::string split_row = fmt::format(
        "INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id{{}}) VALUES "
        "('{}', '{}', 0, 0, '{}', '{}'{{}})",
        split, apply_context, apply_app, apply_app2);
    const std::string group =
        fmt::format("INSERT INTO canvas_group (id, context_id, color) VALUES ('{}', '{}', '#000000')", apply_group,
                    apply_context);
    // The flag is set on group_id itself, so what has not been sent is the note's membership in
    // the group. That is the link which the remote delete of the group would cut.
    const std::string dirty_member = fmt::format(
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id, modified_columns) VALUES "
        "('{}', '{}', 0, 0, '{}', ARRAY['group_id'])",
        note2, apply_context, apply_group);
    // An insert still waiting to be sent. The id is made from the table key, so a case can use it
    // once for each table.
    auto pending = [&](const std::string& key, const std::string& row) {
        const Json pk = {{"id", row}};
        return fmt::format(
            "INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, "
            "pk_hash, status) VALUES ('{}', '{}', '{}', 'insert', '{}', '{}', 'pending_send')",
            "m-" + key, apply_user, key, json::dump(pk), canonical_json_hash(pk));
    };
    // Most answers follow one rule. Nothing unsent gives no_conflict. Unsent work whose upsert
    // still waits in the outbox gives deferred, because sending it comes first. Unsent work with
    // nothing waiting gives restore_prepared, since nothing else would bring it to the server.
    // Dependents count as well: children for a context, splits for an app, members for a group. A
    // deleted split that is not synced gives deferred even with an empty outbox.
    const std::vector<Case> cases = {
        {"row, synced", "", "canvas_note", apply_note, false, "no_conflict"},
        {"row, unsynced", "", "canvas_note", apply_note, true, "restore_prepared"},
        {"context, all synced", "", "context", apply_context, false, "no_conflict"},
        {"context, unsent child, its upsert waits",
         fmt::format("UPDATE canvas_note SET modified_columns = ARRAY['content'] WHERE id = '{}'; {}", apply_note,
                     pending("canvas_note", apply_note)),
         "context", apply_context, false, "deferred"},
        {"context, unsent child, empty outbox",
         fmt::format("UPDATE canvas_note SET modified_columns = ARRAY['content'] WHERE id = '{}'", apply_note),
         "context", apply_context, false, "restore_prepared"},
        {"context unsynced, own upsert waits", pending("context", apply_context), "context", apply_context, true,
         "deferred"},
        {"app unsynced", apps, "canvas_app", apply_app, true, "restore_prepared"},
        {"app, a deleted unsynced split refers to it",
         apps + "; " + fmt::format(fmt::runtime(split_row), ", deleted", ", true"), "canvas_app", apply_app, false,
         "deferred"},
        {"app, no unsynced split", apps + "; " + fmt::format(fmt::runtime(split_row), "", ""), "canvas_app", apply_app,
         false, "no_conflict"},
        {"app, a live unsent split whose upsert waits",
         apps + "; " + fmt::format(fmt::runtime(split_row), ", \"new\"", ", true") + "; " +
             pending("canvas_split", split),
         "canvas_app", apply_app, false, "deferred"},
        {"app, a live unsent split, empty outbox",
         apps + "; " + fmt::format(fmt::runtime(split_row), ", \"new\"", ", true"), "canvas_app", apply_app, false,
         "restore_prepared"},
        {"group, dirty member whose upsert waits", group + "; " + dirty_member + "; " + pending("canvas_note", note2),
         "canvas_group", apply_group, false, "deferred"},
        {"group, dirty member, empty outbox", group + "; " + dirty_member, "canvas_group", apply_group, false,
         "restore_prepared"},
        {"group unsynced, no dirty member", group, "canvas_group", apply_group, true, "restore_prepared"},
        {"group synced, no dirty member", group, "canvas_group", apply_group, false, "no_conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers of restore_prepared change rows, and the setups reuse the same ids, so each case
        // has to start from a fresh database holding only the seed rows.
        SetUp();
        // Present in every case, so the context always has at least one live child. In the case
        // where all is synced, this shows that a child alone is no conflict.
        server_note(apply_note);
        if (!c.setup.empty()) server(c.setup);
        // The transaction helper wants a string, so the answer is turned into its name here. The
        // return type is spelled out because BC_TRY returns errors from the same lambda.
        EXPECT_EQ(in_apply([&](connection::DbExecutor& tx) -> Result<std::string> {
                      auto answer = BC_TRY(
                          resolve_remote_delete_conflict(tx, apply_user, apply_table(c.key), c.row, c.local_unsynced));
                      return std::string(remote_delete_resolution_name(answer));
                  }),
                  c.answer);
    }
}

TEST_F(SyncApplyTest, RestoreMarksAndTheOutboxItCloses) {
    // A context restore: the context and its live children, splits only
    // with both apps alive; the group's dirty members keep their own flags.
    server(fmt::format(
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, deleted) VALUES "
        "('{0}', '{1}', 'A', 0, 0, 'https://a', false), ('{2}', '{1}', 'B', 0, 0, 'https://b', true);"
        "INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES "
        "('70000000-0000-4000-8000-000000000001', '{1}', 0, 0, '{0}', '{2}');"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, modified_columns) VALUES "
        "('{3}', '{1}', 0, 0, ARRAY['content']);"
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES "
        "('80000000-0000-4000-8000-000000000001', '{1}', 'canvas_app', '{0}', 'open', now())",
        apply_app, apply_context, apply_app2, apply_note));
    // The refused update of the note is the batch's only mutation, so closing it is enough to
    // complete the batch. m-usage has no batch and is still unsent.
    batch("b1", "acked_with_rejections", "now()");
    mutation("m-rejected", "b1", "canvas_note", "update", apply_note, "rejected");
    mutation("m-usage", "", "usage_event", "insert", "80000000-0000-4000-8000-000000000001", "pending_send");
    // The context itself is passed as synced. What leads to the restore is the note with content
    // in modified_columns, whose own mutation was rejected and so will not bring it to the server.
    EXPECT_EQ(in_apply([&](connection::DbExecutor& tx) -> Result<std::string> {
                  auto answer = BC_TRY(
                      resolve_remote_delete_conflict(tx, apply_user, apply_table("context"), apply_context, false));
                  return std::string(remote_delete_resolution_name(answer));
              }),
              "restore_prepared");
    // The context, the live app and the event are marked as new, the first two with all their
    // columns listed, because the server no longer has them and needs complete rows. The split
    // keeps its flags, as one of its two apps is deleted and it could not be created again.
    EXPECT_ROWS(
        rows(
            "SELECT 'context' AS t, \"new\", sent_to_server, modified_columns FROM context WHERE id = '" +
            std::string(apply_context) +
            "' UNION ALL SELECT 'app', \"new\", sent_to_server, modified_columns FROM canvas_app WHERE deleted = false "
            "UNION ALL SELECT 'split', \"new\", sent_to_server, modified_columns FROM canvas_split "
            "UNION ALL SELECT 'event', \"new\", sent_to_server, modified_columns FROM usage_event"),
        R"([{"t":"context","new":true,"sent_to_server":false,"modified_columns":["title","description","color","last_visit_at","archived","cef_profile_id"]},)"
        R"({"t":"app","new":true,"sent_to_server":false,"modified_columns":["context_id","group_id","name","visible_on_canvas","is_attached","position_x","position_y","scale","url","scroll_x","scroll_y","file_source","file_path","last_activated_at","app_type"]},)"
        R"({"t":"split","new":false,"sent_to_server":false,"modified_columns":[]},)"
        R"({"t":"event","new":true,"sent_to_server":false,"modified_columns":[]}])");
    // The rejected note mutation is closed and its batch with it; usage
    // events also lose their unfinished inserts.
    EXPECT_ROWS(
        rows("SELECT client_mutation_id, status FROM sync_outbox_mutation ORDER BY 1"),
        R"([{"client_mutation_id":"m-rejected","status":"echoed"},{"client_mutation_id":"m-usage","status":"echoed"}])");
    // Follows from the note's mutation being closed. Left open, the rejected entry would have held
    // the batch at acked_with_rejections.
    EXPECT_ROWS(rows("SELECT status FROM sync_outbox_batch"), R"([{"status":"echoed"}])");
}

TEST_F(SyncApplyTest, ARestoreOf1200RowsClosesEveryBlockingMutation) {
    std::vector<std::string> ids;
    std::string values;
    // The remainders mix batches and statuses: i = 4 gives mutation m4 in batch b1 with
    // failed_terminal, i = 5 gives m5 in b2 with rejected. The row ids are written in hex from
    // 0x1000 on, so m4 has a row ending in 1004 and none of them equals apply_note.
    for (int i = 0; i < 1200; ++i) {
        ids.push_back(fmt::format("40000000-0000-4000-8000-{:012x}", 0x1000 + i));
        const Json pk = {{"id", ids.back()}};
        if (!values.empty()) values += ", ";
        values += fmt::format("('m{}', 'b{}', '{}', 'canvas_note', 'update', '{}', '{}', '{}')", i, i % 3, apply_user,
                              json::dump(pk), canonical_json_hash(pk), i % 2 ? "rejected" : "failed_terminal");
    }
    for (int b = 0; b < 3; ++b) batch(fmt::format("b{}", b), "acked_with_rejections", "now()");
    exec(
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, status) VALUES " +
        values);
    // Refused like the others, but for a row that is not in the list. It must stay as it is, and
    // it keeps b0 from being completed.
    mutation("m-other-row", "b0", "canvas_note", "update", apply_note, "rejected");
    EXPECT_EQ(in_apply([&](connection::DbExecutor& tx) -> Result<std::string> {
                  BC_TRY(reconcile_mutations_for_restore(tx, apply_user, "canvas_note", ids));
                  return std::string("done");
              }),
              "done");
    // All 1200 listed mutations are closed, those refused and those failed for good alike, and the
    // one of the other row is untouched.
    EXPECT_ROWS(rows("SELECT status, count(*) AS n FROM sync_outbox_mutation GROUP BY status ORDER BY status"),
                R"([{"status":"echoed","n":1200},{"status":"rejected","n":1}])");
    // b1 and b2 held listed rows only and are echoed. b0 keeps its status because of the single
    // mutation that was not part of the restore.
    EXPECT_ROWS(
        rows("SELECT client_batch_id, status FROM sync_outbox_batch ORDER BY 1"),
        R"([{"client_batch_id":"b0","status":"acked_with_rejections"},{"client_batch_id":"b1","status":"echoed"},)"
        R"({"client_batch_id":"b2","status":"echoed"}])");
}

TEST_F(SyncApplyTest, TheEchoOfOurOwnDeleteOfARowEditedSinceIsKeptAsNew) {
    // The delete was sent an hour ago, and the note has been edited since. The order of these
    // statements matters only through their times: the edit is made now, so it lies after the
    // send.
    server_note(apply_note, "old");
    batch("b1", "acked", "now() - interval '1 hour'");
    mutation("m-del", "b1", "canvas_note", "delete", apply_note, "accepted_waiting_echo");
    exec(fmt::format("UPDATE canvas_note SET content = 'edited after the delete' WHERE id = '{}'", apply_note));
    // A delete carries no mutation id here, so the match goes by the row and is narrowed to
    // deletes.
    auto echo = echo_of("canvas_note", apply_note, std::nullopt, std::string("delete"));
    ASSERT_TRUE(echo);
    // The server has deleted the row, but the local text is newer than that delete. The note is
    // kept and marked as new, so that it is sent as an insert; an update would find no row on the
    // server.
    EXPECT_EQ(remove("canvas_note", apply_note, echo), "skipped");
    EXPECT_ROWS(
        note_flags(apply_note),
        R"([{"content":"edited after the delete","new":true,"sent_to_server":false,"modified_columns":["content"],"synced":false}])");
    EXPECT_ROWS(mutation_states(), R"([{"client_mutation_id":"m-del","status":"echoed","last_error":null}])");
}

TEST_F(SyncApplyTest, AStaleOwnDeleteThatTheRecoveryDidNotDeliverIsApplied) {
    const std::string second = "40000000-0000-4000-8000-000000000002";
    server_note(apply_note);
    server_note(second);
    // Deletes made by the user, through the trigger: the rows stay in the table with deleted set
    // until the server confirms them.
    exec(fmt::format("UPDATE canvas_note SET deleted = true WHERE id IN ('{}', '{}')", apply_note, second));
    batch("b1", "acked", "now() - interval '3 minutes'");
    mutation("m-del", "b1", "canvas_note", "delete", apply_note, "accepted_waiting_echo",
             "now() - interval '4 minutes'", "now() - interval '2 minutes'");
    mutation("m-del2", "b1", "canvas_note", "delete", second, "accepted_waiting_echo", "now() - interval '4 minutes'",
             "now() - interval '2 minutes'");
    // The membership already lists which deletes the recovery is to settle, as row id to mutation
    // id. The test starts in the middle of a recovery, without the response that would have begun
    // it.
    exec(
        fmt::format("INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status, membership) "
                    "VALUES ('{}', 'canvas_note', 'local:canvas-note-read-v2', '/sync/shapes/canvas-note', 'snapshot', "
                    "'{{\"recovery_deletes\": {{\"{}\": \"m-del\", \"{}\": \"m-del2\"}}}}')",
                    apply_user, apply_note, second));
    // The second row came back (the server kept it): only the first is deleted.
    Json back = apply_note_row(second, "kept by the server");
    // Nothing in the response mentions the first note, and that silence is the confirmation: a
    // complete reading without the row means that the server no longer has it. It is removed,
    // while the second row came back and is skipped.
    EXPECT_EQ(respond("canvas_note",
                      json::dump(Json::array({{{"headers", {{"operation", "insert"}}}, {"value", back}}})), "3_0",
                      true),
              "applied=0 deleted=1 skipped=1 own=0 Live");
    // The first note is gone from the table altogether. The second is still marked as deleted, so
    // the server's copy did not bring it back against the user's wish.
    EXPECT_ROWS(rows("SELECT id::text AS id, deleted FROM canvas_note"),
                fmt::format(R"([{{"id":"{}","deleted":true}}])", second));
    // m-del did what it was meant to do and has no error. m-del2 was accepted but its row still
    // exists on the server, so it is closed as stale and carries the text.
    EXPECT_ROWS(
        mutation_states(),
        R"([{"client_mutation_id":"m-del","status":"echoed","last_error":null},)"
        R"({"client_mutation_id":"m-del2","status":"echoed","last_error":"stale sync echo settled after full shape refetch"}])");
}

TEST_F(SyncApplyTest, RowsThatOutliveARefetchGoUnlessTheyHoldUnsentChanges) {
    const std::string kept = "40000000-0000-4000-8000-000000000002";
    const std::string gone = "40000000-0000-4000-8000-000000000003";
    const std::string edited = "40000000-0000-4000-8000-000000000004";
    const std::string theirs = "40000000-0000-4000-8000-000000000005";
    // Three synced notes of the user. One will be delivered again, one will not, and the third
    // gets an unsent edit before the refetch begins.
    for (const auto& id : {kept, gone, edited}) server_note(id);
    exec(fmt::format("UPDATE canvas_note SET content = 'unsent' WHERE id = '{}'", edited));
    server(fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{}', '{}', 0, 0)",
                       theirs, apply_foreign_context));
    // An empty response first brings the shape live, so that the refetch interrupts a shape that
    // was already in use.
    EXPECT_EQ(respond("canvas_note", "[]", "9_0", true), "applied=0 deleted=0 skipped=0 own=0 Live");
    EXPECT_EQ(respond("canvas_note", R"([{"headers":{"control":"must-refetch"}}])"),
              "refetch: Shape response requested must-refetch");
    EXPECT_EQ(respond("canvas_note",
                      json::dump(Json::array(
                          {{{"headers", {{"operation", "insert"}}}, {"value", apply_note_row(kept, "again")}}})),
                      "0_1"),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // The second response of the refetch has not come yet, so all four notes are still there. A
    // row that has not been delivered so far may still follow, and deleting it now would be too
    // early.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_note"), R"([{"n":4}])");
    // This ends the refetch, and only now are rows removed that it did not bring. Just one goes:
    // the edited note is kept for its unsent text, and the note in the foreign context is not this
    // user's to delete.
    EXPECT_EQ(respond("canvas_note", "[]", "0_2", true), "applied=0 deleted=1 skipped=0 own=0 Live");
    EXPECT_ROWS(
        rows("SELECT id::text AS id, content FROM canvas_note ORDER BY id"),
        fmt::format(R"([{{"id":"{}","content":"again"}},{{"id":"{}","content":"unsent"}},{{"id":"{}","content":""}}])",
                    kept, edited, theirs));
    // The tracking ends with the refetch.
    EXPECT_ROWS(rows("SELECT membership ? 'refetch_delivered' AS tracking, status FROM sync_shape_state"),
                R"([{"tracking":false,"status":"live"}])");
}

}  // namespace
}  // namespace bc::plugins::db::sync
