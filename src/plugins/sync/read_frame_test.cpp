// The shape apply as the worker runs it: through the queue, on a real
// server, with the effects after COMMIT recorded.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/db.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/transport.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/db_thread.hpp"
#include "plugins/sync/read_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::worker {
namespace {

using connection::EmbeddedDbConnection;
using migrations::testing::sql_outcome;
using migrations::testing::sql_rows;

// Created at namespace scope, so the server is registered before any test starts. SetUp asks it
// for a fresh database per test, which the exact row counts below rely on.
connection::testing::TestServer* read_frame_server = migrations::testing::add_schema_test_server("sync-read-frame");

// read_user is signed in and owns read_context; read_other owns read_foreign_context, so a test
// can offer rows that exist but belong to somebody else. No note with the id read_note exists
// until an apply inserts it.
constexpr const char* read_user = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* read_other = "00000000-0000-4000-8000-0000000000b2";
constexpr const char* read_context = "20000000-0000-4000-8000-000000000001";
constexpr const char* read_foreign_context = "20000000-0000-4000-8000-000000000002";
constexpr const char* read_note = "40000000-0000-4000-8000-000000000001";

// Parsing and dumping again puts object keys in nlohmann's sorted order, so {"b":1,"a":2} and
// {"a":2,"b":1} compare equal; array order is kept. Text that is not JSON comes back unchanged and
// shows up as it is in the failed comparison.
std::string read_sorted(const std::string& text) {
    try {
        return nlohmann::json::parse(text).dump();
    } catch (const std::exception&) {
        return text;
    }
}

// Text that does not parse gives a default Json, so the caller's comparison fails instead of an
// exception ending the test.
Json testing_parse(const std::string& text) {
    auto parsed = json::parse(text);
    return parsed ? *parsed : Json();
}

// One insert message for canvas_note as JSON text. The arguments are pasted in without escaping: a
// quote in content would break the JSON, while a raw byte passes through untouched, which the
// UTF-8 test needs. The doubled braces are fmt's escape for single ones.
std::string read_note_message(const std::string& content, const std::string& context = read_context,
                              const std::string& id = read_note) {
    return fmt::format(R"({{"headers":{{"operation":"insert"}},"value":{{"id":"{}","context_id":"{}","group_id":null,)"
                       R"("position_x":1,"position_y":2,"scale":1,"color":"#A1B2C3","content":"{}",)"
                       R"("updated_at":"2026-01-02T00:00:00Z"}}}})",
                       id, context, content);
}

// Two sessions work on one database: the worker applies responses on its own connection, while
// m_db seeds the rows and reads them back. What db() reads after an apply is therefore what the
// worker has committed.
class SyncReadFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        m_conninfo = read_frame_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        // The third argument of set_config makes the trigger bypass local to the transaction, so
        // it ends at COMMIT and does not cover later statements on this connection. The stored
        // position h0, 0_5, c0 differs in every part from the h1, 1_0, c1 that response() sends,
        // so a test can tell a kept position from a moved one. The usage event is there for the
        // case that tries to change it.
        ASSERT_EQ(
            sql_outcome(db(),
                        fmt::format("UPDATE app_state SET last_authenticated_user_id = '{0}' WHERE id = 1;"
                                    "BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true);"
                                    "INSERT INTO cef_profile (id, name, is_default, user_id) VALUES "
                                    "('10000000-0000-4000-8000-000000000001', 'Main', true, '{0}'), "
                                    "('10000000-0000-4000-8000-000000000002', 'Theirs', true, '{1}');"
                                    "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES "
                                    "('{2}', 'Work', '#112233', '{0}', '10000000-0000-4000-8000-000000000001'), "
                                    "('{3}', 'Other', '#112233', '{1}', '10000000-0000-4000-8000-000000000002');"
                                    "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, "
                                    "occurred_at) VALUES ('80000000-0000-4000-8000-000000000001', '{2}', 'context', "
                                    "'{2}', 'open', '2026-01-01 00:00:00+00');"
                                    "INSERT INTO canvas_group (id, context_id, color) VALUES "
                                    "('50000000-0000-4000-8000-000000000001', '{2}', '#000000');"
                                    "COMMIT;"
                                    // Every shape stands at a known position.
                                    "INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, "
                                    "handle, \"offset\", cursor, status) SELECT '{0}', key, 'v', 'e', 'h0', '0_5', "
                                    "'c0', 'catching_up' FROM unnest(ARRAY['context', 'canvas_note', "
                                    "'canvas_group', 'usage_event', 'cef_profile']) AS key",
                                    read_user, read_other, read_context, read_foreign_context)),
            "OK");

        DbWorkerOptions options;
        // The closure holds its own copy of the connection string, so opening the worker's
        // connection does not depend on the fixture's member.
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_worker.emplace(std::move(*handle));
    }
    // The worker must go before the other members. Left to the destructor, members would go in
    // reverse order, and m_emitted and m_mutex, which the effects closure reaches through this,
    // would be gone while the worker still existed.
    void TearDown() override { m_worker.reset(); }

    // Records what the frame emits, and whether the rows were already
    // committed then (seen from another session).
    WriteEffects effects() {
        // Starting from the silent set leaves live events as the one effect recorded here.
        WriteEffects e = testing::silent_write_effects();
        e.emit_live_events = [this](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
            // A new session sees only committed rows. If the events left before COMMIT, the note
            // would be missing from the seen= part, so the string records the order as well as the
            // content.
            auto other = EmbeddedDbConnection::connect(m_conninfo);
            std::string notes = other ? sql_rows(*other, "SELECT content FROM canvas_note ORDER BY id") : "no session";
            // The closure runs on the database thread and emitted() on the test's thread, so both
            // take the lock. The query above runs before it is taken.
            std::lock_guard lock(m_mutex);
            m_emitted.push_back(
                fmt::format("{} seen={}", events.changes ? json::dump(json::write(*events.changes)) : "none", notes));
        };
        return e;
    }

    EmbeddedDbConnection& db() { return *m_db; }

    std::vector<std::string> emitted() {
        std::lock_guard lock(m_mutex);
        // Takes the list and leaves it empty, so each call returns just what was emitted since the
        // previous one.
        return std::exchange(m_emitted, {});
    }

    // Messages are given as comma-separated JSON objects without the outer brackets. The headers
    // are filled in directly and do not pass through shape_headers. Passing nullopt as the offset
    // gives a response without a position.
    sync::ShapeResponse response(const std::string& messages, std::optional<std::string> offset = "1_0",
                                 bool up_to_date = false) {
        sync::ShapeResponse r;
        r.headers.handle = "h1";
        r.headers.offset = std::move(offset);
        r.headers.cursor = "c1";
        r.headers.up_to_date = up_to_date;
        auto parsed = json::parse("[" + messages + "]");
        EXPECT_TRUE(parsed) << messages;
        if (!parsed) return r;
        for (const auto& element : *parsed) {
            auto message = sync::decode_shape_message(element);
            // EXPECT and not ASSERT, because ASSERT can return only from a void function. A
            // message that does not decode fails the test and is left out of the response.
            EXPECT_TRUE(message) << message.error().to_string();
            if (message) r.messages.push_back(std::move(*message));
        }
        return r;
    }

    // The outcome in words, or the error text of the reply.
    // The code of the last apply's failure: empty after a success.
    std::string last_code;

    // Sends the response through the worker's queue as read_user and turns each kind of reply into
    // one string, for example "applied=1 deleted=0 skipped=0 own=0 CatchingUp". A requested
    // refetch and a failed recovery arrive as values, not as errors, so last_code is empty after
    // them too.
    std::string apply(const std::string& key, sync::ShapeResponse r) {
        auto sender = m_worker->sender();
        auto done = sync::request_apply_shape_response(
            sender, m_app->handle(),
            sync::ApplyShapeResponseInput{.user_id = read_user, .table_key = key, .response = std::move(r)}, effects());
        last_code = done ? std::string() : done.error().code();
        if (!done) return done.error().to_string();
        if (auto* applied = std::get_if<sync::ShapeApplied>(&*done)) {
            return fmt::format("applied={} deleted={} skipped={} own={} {}", applied->result.applied,
                               applied->result.deleted, applied->result.skipped, applied->result.own_echoes,
                               sync::shape_apply_status_name(applied->result.status));
        }
        if (auto* refetch = std::get_if<sync::RefetchRequested>(&*done)) return "refetch: " + refetch->message;
        return "recovery failed: " + std::get<sync::RecoveryFailed>(*done).message;
    }

    std::string shape(const std::string& key) {
        // Filtering by shape_key alone gives one row, since the fixture stores states for
        // read_user only. The name offset is quoted because it is a reserved word in SQL.
        return sql_rows(db(), fmt::format("SELECT status, handle, \"offset\", cursor, last_error FROM sync_shape_state "
                                          "WHERE shape_key = '{}'",
                                          key));
    }

    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_db;
    std::optional<DbWorkerHandle> m_worker;
    // Guards m_emitted, which is filled on the database thread and emptied on the test's thread.
    std::mutex m_mutex;
    std::vector<std::string> m_emitted;
};

// The response is not marked up to date, so the shape stays at catching_up while its position
// moves from h0, 0_5, c0 to h1, 1_0, c1.
TEST_F(SyncReadFrameTest, AnAppliedResponseIsCommittedBeforeItsServerEchoEventsGoOut) {
    EXPECT_EQ(apply("canvas_note", response(read_note_message("hello"))),
              "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    auto events = emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("__source__":"server-echo")"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("content":"hello")"), std::string::npos) << events[0];
    // The session opened inside the effect already found the note, which proves that COMMIT came
    // first.
    EXPECT_NE(events[0].find(R"(seen=[{"content":"hello"}])"), std::string::npos) << events[0];
    EXPECT_EQ(read_sorted(shape("canvas_note")),
              read_sorted(
                  R"([{"status":"catching_up","handle":"h1","offset":"1_0","cursor":"c1","last_error":null}])"));
}

// The insert stands before the control message in the same response and is still not stored.
// Handle, offset and cursor are all cleared, so no later read can continue from the old position.
TEST_F(SyncReadFrameTest, MustRefetchWinsOverTheDataOfItsResponse) {
    EXPECT_EQ(apply("canvas_note",
                    response(read_note_message("dropped") + R"(,{"headers":{"control":"must-refetch"}})")),
              "refetch: Shape response requested must-refetch");
    EXPECT_EQ(sql_rows(db(), "SELECT count(*) AS n FROM canvas_note"), R"([{"n":0}])");
    EXPECT_EQ(read_sorted(shape("canvas_note")),
              read_sorted(R"([{"status":"must_refetch","handle":null,"offset":null,"cursor":null,)"
                          R"("last_error":"Shape response requested must-refetch"}])"));
}

// Each case makes the apply fail at a different check, and the loop then expects the same
// aftermath: no row stored or changed, no event sent, the old position kept. The malformed
// messages still decode, which response() expects, so their errors come from the apply itself.
TEST_F(SyncReadFrameTest, AFailedApplyIsRolledBackRecordedAndKeepsThePosition) {
    const std::string tags_not_strings =
        R"({"headers":{"operation":"insert","tags":[1]},"value":{"id":"40000000-0000-4000-8000-000000000001"}})";
    const std::string conditions_with_number =
        R"({"headers":{"operation":"insert","active_conditions":[true,1]},"value":{"id":"40000000-0000-4000-8000-000000000001"}})";
    // The position is pasted in as a bare JSON number. Both -1 and 1.5 are valid JSON but not
    // whole numbers from zero up, and the apply reports them as a missing pos.
    auto move_out = [](const std::string& pos) {
        return R"({"headers":{"event":"move-out","patterns":[{"pos":)" + pos + R"(,"value":"x"}]}})";
    };
    // Carries the id of the seeded usage event and repeats its fields except occurred_at, which is
    // nine seconds later: 00:00:09 against 00:00:00. That one difference is enough for the
    // refusal.
    const std::string usage_changed =
        R"({"headers":{"operation":"insert"},"value":{"id":"80000000-0000-4000-8000-000000000001","context_id":")" +
        std::string(read_context) + R"(","entity_type":"context","entity_id":")" + read_context +
        R"(","event_type":"open","occurred_at":"2026-01-01T00:00:09Z"}})";
    // The row names read_other as its owner but points at a profile that belongs to read_user, so
    // a matching profile does not make up for the wrong user_id.
    const std::string foreign_context =
        R"({"headers":{"operation":"update"},"value":{"id":"20000000-0000-4000-8000-000000000003","user_id":")" +
        std::string(read_other) +
        R"(","cef_profile_id":"10000000-0000-4000-8000-000000000001","title":"T","description":"","color":"#112233",)"
        R"("last_visit_at":"2026-01-01T00:00:00Z","archived":false,"updated_at":"2026-01-01T00:00:00Z"}})";
    // The error field is the beginning of the expected text, not necessarily the whole of it.
    struct Case {
        const char* name;
        std::string key;
        sync::ShapeResponse response;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"missing offset", "canvas_note", response(read_note_message("x"), std::nullopt),
                     "shape response is missing Electric cursor headers"});
    {
        // A header byte outside visible ASCII: the header counts as absent.
        auto r = response(read_note_message("x"));
        r.headers = sync::shape_headers({{"electric-handle", "h\x01"}, {"electric-offset", "1_0"}});
        cases.push_back({"handle with a control byte", "canvas_note", std::move(r),
                         "shape response is missing Electric cursor headers"});
    }
    cases.push_back({"unknown table", "nope", response(read_note_message("x")), "unknown sync table nope"});
    cases.push_back({"unsupported operation", "canvas_note",
                     response(R"({"headers":{"operation":"upsert"},"value":{"id":"x"}})"),
                     "unsupported shape operation upsert"});
    cases.push_back({"unsupported event", "canvas_note", response(R"({"headers":{"event":"shuffle"}})"),
                     "unsupported shape event shuffle"});
    cases.push_back(
        {"tags not strings", "canvas_note", response(tags_not_strings), "shape tags header must contain strings"});
    cases.push_back({"active_conditions with a number", "canvas_note", response(conditions_with_number),
                     "shape active_conditions header must contain booleans"});
    cases.push_back({"pos -1", "canvas_note", response(move_out("-1")), "shape move event pattern is missing pos"});
    cases.push_back({"pos 1.5", "canvas_note", response(move_out("1.5")), "shape move event pattern is missing pos"});
    cases.push_back({"another user's row", "context", response(foreign_context), "context shape row user_id mismatch"});
    // The foreign context exists in the database, so the refusal is about who owns the parent, not
    // about a parent that cannot be found.
    cases.push_back({"another user's parent context", "canvas_note",
                     response(read_note_message("x", read_foreign_context)),
                     "shape row parent context user_id mismatch"});
    // The digits are valid hex, but the leading # is missing; read_note_message sends "#A1B2C3",
    // which is accepted for notes.
    cases.push_back(
        {"group colour a1b2c3", "canvas_group",
         response(R"({"headers":{"operation":"insert"},"value":{"id":"50000000-0000-4000-8000-000000000002",)"
                  R"("context_id":")" +
                  std::string(read_context) + R"(","color":"a1b2c3"}})"),
         "canvas_group color must be a hex color"});
    cases.push_back(
        {"changed usage event", "usage_event", response(usage_changed), "usage_event event payload is immutable"});
    // A good row first: the whole response goes, not just the bad row.
    cases.push_back(
        {"upsert without id", "canvas_note",
         response(read_note_message("good") + R"(,{"headers":{"operation":"insert"},"value":{"content":"x"}})"),
         "missing or invalid string field id"});
    // The id is a string, so it gets as far as the query, and PostgreSQL's uuid conversion refuses
    // it. That is why this text starts with the SQL failure.
    cases.push_back({"non-UUID id", "canvas_note", response(read_note_message("x", read_context, "not-a-uuid")),
                     "failed to query sync SQL: invalid input syntax for type uuid: \"not-a-uuid\""});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No state row exists for "nope", so canvas_note's row is read in its place to show that
        // the failure did not spill over to another shape.
        const std::string key = c.key == "nope" ? "canvas_note" : c.key;
        // Read again for each case, because the cases share one database: by the time "nope" runs,
        // the two cases before it have already set canvas_note to error.
        const std::string before = shape(key);
        std::string error = apply(c.key, std::move(c.response));
        // Compares only as many characters as the expected text has, since a database error may
        // carry further detail after it.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        EXPECT_EQ(sql_rows(db(), "SELECT count(*) AS n FROM canvas_note"), R"([{"n":0}])");
        EXPECT_EQ(sql_rows(db(), "SELECT occurred_at::text AS t FROM usage_event"),
                  R"([{"t":"2026-01-01 00:00:00+00"}])");
        EXPECT_TRUE(emitted().empty());
        // The position stays, with the error on the row (the whole text).
        auto after = testing_parse(shape(key));
        auto was = testing_parse(before);
        EXPECT_EQ(after[0]["offset"], was[0]["offset"]);
        EXPECT_EQ(after[0]["handle"], was[0]["handle"]);
        // For "nope" the status must equal what it was before the apply; for the known tables it
        // must have become error.
        EXPECT_EQ(after[0]["status"], c.key == "nope" ? was[0]["status"] : Json("error"));
        if (c.key != "nope") {
            // Unlike the prefix check above, this compares the full reply text with the stored
            // one.
            EXPECT_EQ(after[0]["last_error"], Json(error));
        }
    }
}

// The signed-in user changes while the request still names read_user. Other failed applies leave
// an error on the shape's row; this one must not, so the whole row is compared with its earlier
// text.
TEST_F(SyncReadFrameTest, AnApplyForAUserNoLongerSignedInTouchesNothing) {
    ASSERT_EQ(sql_outcome(db(), fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}'", read_other)),
              "OK");
    const std::string before = shape("canvas_note");
    EXPECT_EQ(apply("canvas_note", response(read_note_message("x"))), "sync user changed before apply");
    // The ticks abort on the code, which the reply carries across the thread.
    EXPECT_EQ(last_code, sync::sync_user_changed_code);
    EXPECT_EQ(shape("canvas_note"), before);
    EXPECT_EQ(sql_rows(db(), "SELECT count(*) AS n FROM canvas_note"), R"([{"n":0}])");
    EXPECT_TRUE(emitted().empty());
}

TEST_F(SyncReadFrameTest, BodyBytesThatAreNotUtf8AreStoredAsReplacementCharacters) {
    // The byte FF never occurs in UTF-8. The literal is split after it because a hex escape takes
    // in all hex digits that follow, and the b would become part of it.
    const std::string body = "[" +
                             read_note_message(
                                 "a\xff"
                                 "b") +
                             "]";
    Json parsed = sync::response_body_json({{"content-type", "application/json"}}, body);
    ASSERT_TRUE(parsed.is_array()) << json::dump(parsed);
    sync::ShapeResponse r;
    r.headers.handle = "h1";
    r.headers.offset = "1_0";
    for (const auto& element : parsed) r.messages.push_back(*sync::decode_shape_message(element));
    EXPECT_EQ(apply("canvas_note", std::move(r)), "applied=1 deleted=0 skipped=0 own=0 CatchingUp");
    // The bad byte alone is replaced, by U+FFFD: 61 FF 62 is stored as 61 EF BF BD 62, and the
    // letters around it survive.
    EXPECT_EQ(sql_rows(db(), "SELECT content FROM canvas_note"),
              "[{\"content\":\"a\xef\xbf\xbd"
              "b\"}]");
}

// Covers a read that fails before there is anything to apply: the caller records the state itself
// with a separate request. The two marks below show how the status decides what happens to the
// position.
TEST_F(SyncReadFrameTest, AFailedReadIsRecordedWithItsStatus) {
    // A member given twice fails the body's decoding; the read records it.
    auto parsed = json::parse_keep_duplicates(R"({"headers":{},"value":{"id":"a","id":"b"}})");
    ASSERT_TRUE(parsed);
    auto decoded = sync::decode_shape_message(*parsed);
    ASSERT_FALSE(decoded);
    auto sender = m_worker->sender();
    const std::string text = "Invalid shape response: " + decoded.error().to_string();
    // Marking an error keeps h0, 0_5, c0, so the stored position outlives the failed read.
    auto marked = sync::request_mark_shape_state(sender, sync::MarkShapeStateInput{.user_id = read_user,
                                                                                   .shape_key = "canvas_note",
                                                                                   .status = "error",
                                                                                   .last_error = text});
    ASSERT_TRUE(marked) << marked.error().to_string();
    EXPECT_EQ(read_sorted(shape("canvas_note")),
              read_sorted(R"([{"status":"error","handle":"h0","offset":"0_5","cursor":"c0",)"
                          R"("last_error":"Invalid shape response: duplicate field `id`"}])"));
    // must_refetch clears handle, offset and cursor. No last_error is given this time, and the
    // text left by the first mark is cleared as well.
    marked = sync::request_mark_shape_state(
        sender, sync::MarkShapeStateInput{.user_id = read_user, .shape_key = "canvas_note", .status = "must_refetch"});
    ASSERT_TRUE(marked) << marked.error().to_string();
    EXPECT_EQ(read_sorted(shape("canvas_note")),
              read_sorted(
                  R"([{"status":"must_refetch","handle":null,"offset":null,"cursor":null,"last_error":null}])"));
}

}  // namespace
}  // namespace bc::plugins::db::worker
