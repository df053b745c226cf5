/*
 * Runs the outbox's reply handling against a test database and compares the stored rows as JSON
 * text. A typical test writes notes, lets the send step turn the changed rows into a batch, builds
 * a full reply from that batch's request, alters it where needed and applies it. It then reads
 * back the returned counts, the status of batches and mutations, and the flags on the rows
 * themselves. Other tests cover the columns a stored request sent, the retry and recovery of
 * sends, and the removal of old outbox rows. Rows written as the server's and rows written locally
 * must be kept apart, since the local ones are what the next send picks up.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/testing/write_reply.hpp"
#include "plugins/sync/testing_server.hpp"

namespace bc::plugins::db::sync {
namespace {

// Owner of the rows set up here; its id is also given to the prepare, apply, recovery and clean-up
// calls, so a test can switch to another owner and see them disagree.
constexpr const char* reply_user = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* reply_profile = "10000000-0000-4000-8000-000000000001";
constexpr const char* reply_context = "20000000-0000-4000-8000-000000000001";

// The prefix must have two digits to fill the first group of eight: (40, 1) gives
// 40000000-0000-4000-8000-000000000001. Zero padding makes the text order follow `n`, which the
// tests that sort by id rely on.
std::string reply_id(int prefix, int n) { return fmt::format("{}000000-0000-4000-8000-{:012d}", prefix, n); }

using testing::full_write_reply;

// Entry `i` of the reply rejected (with `reason` unless empty).
void reject(Json& reply, std::size_t i, const std::string& reason = "") {
    // The three parts of a reply that describe a refusal are changed together: the entry, the
    // accepted count and the rejected list. Changing one alone would fail the reply's consistency
    // checks.
    Json& entry = reply["results"][i];
    entry["status"] = "rejected";
    entry.erase("affected_rows");
    if (!reason.empty()) entry["reason"] = reason;
    // With three applied entries the count goes from 3 to 2. It is unsigned, so an entry may be
    // rejected only once and only while the count is above zero.
    reply["accepted"] = reply["accepted"].get<std::size_t>() - 1;
    // The item repeats the table and primary key of the entry it points at, because applying a
    // reply compares both.
    reply["rejected"].push_back({{"index", i}, {"table", entry["table"]}, {"pk", entry["pk"]}});
}

// Each test starts with one user, one profile and one context, and the helpers below return plain
// strings so that a whole state fits in one comparison.
class SyncReplyTest : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        open(testing::sync_test_server);
        set_owner(reply_user);
        // The context row names the profile by id, so the profile is inserted first. Both go in as
        // the server's rows and therefore don't show up among the mutations a test counts.
        server(
            fmt::format("INSERT INTO cef_profile (id, name, is_default, user_id) VALUES ('{0}', 'Main', true, "
                        "'{1}'); INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{2}', "
                        "'Work', '#112233', '{1}', '{0}')",
                        reply_profile, reply_user, reply_context));
    }

    // The third argument of set_config makes the setting last only until the COMMIT, so a later
    // plain exec() counts as a local edit again. `sql` may hold several statements but needs no
    // final semicolon, as one is added here.
    void server(const std::string& sql) {
        exec("BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); " + sql + "; COMMIT;");
    }

    // Written without the bypass setting, so the row is new and unsent and the next send() carries
    // it as an insert.
    void local_note(const std::string& id) {
        exec(
            fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                        "('{}', '{}', 1, 2, 'hello')",
                        id, reply_context));
    }

    // There are two ways to get no batch: an error, or success with nothing to send. Both are
    // recorded as a failure and give an empty batch. EXPECT is used because a fatal ASSERT can't
    // stand in a function that returns a value.
    PreparedSyncWrite send() {
        auto prepared = prepare_sync_write_batch(conn(), reply_user, 100);
        EXPECT_TRUE(prepared && prepared->has_value()) << (prepared ? "nothing to send" : prepared.error().to_string());
        return prepared && prepared->has_value() ? **prepared : PreparedSyncWrite{};
    }

    // "applied/rejected", or the error text.
    std::string apply(const PreparedSyncWrite& batch, const Json& reply) {
        // The batch id comes from the batch and not from the reply, so a reply that carries a
        // different id or none can be tested against a batch that exists.
        auto applied = apply_sync_write_response(conn(), {reply_user, batch.client_batch_id, reply});
        if (!applied) return applied.error().to_string();
        return fmt::format("{}/{}", applied->first, applied->second);
    }

    // `clean` is true when no changed column is recorded. The doubled braces are format escapes
    // and reach the database as '{}'. Keys come back in alphabetical order, which the expected
    // strings follow.
    std::string note(const std::string& id) {
        return rows(
            fmt::format("SELECT \"new\", sent_to_server, modified_columns = '{{}}' AS clean FROM canvas_note "
                        "WHERE id = '{}'",
                        id));
    }
    // Covers the whole outbox, not one batch. Sorting inside the aggregates keeps the text
    // independent of row order, and a missing error reads as '-', as in "sending:-".
    std::string statuses() {
        return rows(
            "SELECT (SELECT string_agg(status, ',' ORDER BY status) FROM sync_outbox_batch) AS batches, "
            "(SELECT string_agg(status || ':' || COALESCE(last_error, '-'), ',' ORDER BY status, last_error) "
            "FROM sync_outbox_mutation) AS mutations");
    }
};

// Three notes give the valid indexes 0 to 2. Each case spoils one thing in a good reply and
// expects the message of the first check that fails.
TEST_F(SyncReplyTest, EveryRuleOfTheReplyIsCheckedInOrderAndNothingIsWritten) {
    local_note(reply_id(40, 1));
    local_note(reply_id(40, 2));
    local_note(reply_id(40, 3));
    const PreparedSyncWrite batch = send();
    const Json good = full_write_reply(batch.request);
    const std::string before = statuses();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* expected;
    };
    // Gives access to entry `i`. The index is captured by value because the outer parameter is
    // gone when the inner function runs, and the explicit Json& return is needed so that a case
    // changes the reply and not a copy.
    auto result = [](std::size_t i) { return [i](Json& r) -> Json& { return r["results"][i]; }; };
    // For the index, form and meaning fail differently: 1.5 and 18446744073709551615, too large
    // for a signed 64-bit integer, are invalid, while -1 and 3 are proper integers that match no
    // mutation. In "twice" the count is still 3, but index 0 appears two times.
    const std::vector<Case> cases = {
        {"batch id", [](Json& r) { r["client_batch_id"] = "other"; }, "sync write response client_batch_id mismatch"},
        {"no batch id", [](Json& r) { r.erase("client_batch_id"); }, "sync write response client_batch_id mismatch"},
        {"results", [](Json& r) { r["results"] = Json::object(); }, "sync write response results must be array"},
        {"count", [](Json& r) { r["results"].erase(2); }, "sync write response result count mismatch"},
        {"fraction", [&](Json& r) { result(0)(r)["index"] = 1.5; }, "sync write result has invalid index"},
        {"huge index", [&](Json& r) { result(0)(r)["index"] = 18446744073709551615ULL; },
         "sync write result has invalid index"},
        {"negative", [&](Json& r) { result(0)(r)["index"] = -1; }, "sync write result index mismatch"},
        {"out of range", [&](Json& r) { result(0)(r)["index"] = 3; }, "sync write result index mismatch"},
        {"twice", [&](Json& r) { result(1)(r) = result(0)(r); }, "sync write result index mismatch"},
        {"table", [&](Json& r) { result(1)(r)["table"] = "canvas_app"; }, "sync write result table mismatch"},
        {"op", [&](Json& r) { result(1)(r)["op"] = "update"; }, "sync write result op mismatch"},
        {"mutation id", [&](Json& r) { result(1)(r)["client_mutation_id"] = "x"; },
         "sync write result client_mutation_id mismatch"},
        {"pk", [&](Json& r) { result(1)(r).erase("pk"); }, "sync write result pk mismatch"},
        {"affected", [&](Json& r) { result(2)(r)["affected_rows"] = -1; },
         "sync write applied result has invalid affected_rows"},
        {"status", [&](Json& r) { result(2)(r)["status"] = 1; }, "sync write result has invalid status"},
        {"accepted text", [](Json& r) { r["accepted"] = "3"; }, "sync write response accepted count is invalid"},
        {"accepted", [](Json& r) { r["accepted"] = 2; }, "sync write response accepted count mismatch"},
        {"no rejected", [](Json& r) { r.erase("rejected"); }, "sync write response rejected must be array"},
        {"rejected count", [](Json& r) { r["rejected"].push_back(Json::object()); },
         "sync write response rejected count mismatch"},
        {"rejected index",
         [](Json& r) {
             // Rejecting the entry properly first leaves two accepted and one rejected, so the
             // count checks pass and the broken item is what gets reported.
             reject(r, 1);
             r["rejected"][0]["index"] = "1";
         },
         "sync write rejected item has invalid index"},
        {"rejected applied",
         [](Json& r) {
             reject(r, 1);
             // Index 0 exists, but its result was applied, so being in range isn't enough.
             r["rejected"][0]["index"] = 0;
         },
         "sync write rejected item index mismatch"},
        {"rejected table",
         [](Json& r) {
             reject(r, 1);
             r["rejected"][0]["table"] = "x";
         },
         "sync write rejected item table mismatch"},
        {"rejected pk",
         [](Json& r) {
             reject(r, 1);
             r["rejected"][0]["pk"] = Json{{"id", "x"}};
         },
         "sync write rejected item pk mismatch"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change can't hide behind an earlier one.
        Json reply = good;
        c.change(reply);
        EXPECT_EQ(apply(batch, reply), c.expected) << c.name;
        // A refused reply must leave batch and mutations as they were; this is also what lets the
        // same batch be used for the next case.
        EXPECT_EQ(statuses(), before) << c.name;
    }
    // A batch that is not the user's, or another user signed in, comes first.
    EXPECT_EQ(apply(PreparedSyncWrite{reply_id(90, 9), batch.request}, good), "sync outbox batch not found");
    // The reply given next is the bare number 5, which would fail the reply checks, yet the error
    // is about the user: the owner is compared before the reply is looked at.
    set_owner("00000000-0000-4000-8000-0000000000b2");
    EXPECT_EQ(apply(batch, Json(5)), "sync user changed before apply");
    set_owner(reply_user);
    // After all the refused attempts the batch is still open and the good reply settles its three
    // mutations.
    EXPECT_EQ(apply(batch, good), "3/0");
}

TEST_F(SyncReplyTest, AnAppliedReplySettlesMutationsAndRowsOnceAndAgain) {
    local_note(reply_id(40, 1));
    local_note(reply_id(40, 2));
    const PreparedSyncWrite batch = send();
    Json reply = full_write_reply(batch.request);
    // No reason is given, so the mutation gets the general text "Sync write rejected" as its
    // error.
    reject(reply, 1);
    EXPECT_EQ(apply(batch, reply), "1/1");
    EXPECT_EQ(
        statuses(),
        R"([{"batches":"acked_with_rejections","mutations":"accepted_waiting_echo:-,rejected:Sync write rejected"}])");
    // The ids are read from the request because the order of the two notes in the batch isn't
    // assumed. Result index 1, the rejected one, belongs to mutation 1.
    const auto first = batch.request["mutations"][0]["pk"]["id"].get<std::string>();
    // An applied insert is no longer new and counts as sent, but its changed columns stay
    // recorded. The refused note below keeps all its flags as they were before the send.
    EXPECT_EQ(note(first), R"([{"clean":false,"new":false,"sent_to_server":true}])");
    const auto second = batch.request["mutations"][1]["pk"]["id"].get<std::string>();
    EXPECT_EQ(note(second), R"([{"clean":false,"new":true,"sent_to_server":false}])");
    const std::string acked = rows("SELECT acked_at::text AS t FROM sync_outbox_batch");
    // The same reply again: the same result, the first ack time kept.
    EXPECT_EQ(apply(batch, reply), "1/1");
    EXPECT_EQ(rows("SELECT acked_at::text AS t FROM sync_outbox_batch"), acked);
    // The rejected payload is not sent again while the row carries it.
    auto next = prepare_sync_write_batch(conn(), reply_user, 100);
    // Success without a value means there is nothing to send: one note is marked sent, and the
    // other still matches the payload that was refused.
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->has_value());
}

TEST_F(SyncReplyTest, AnInsertTheBackendHadAlreadyGoesAgainAsAnUpdate) {
    local_note(reply_id(40, 1));
    exec(
        fmt::format("INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
                    "VALUES ('{}', '{}', 'context', '{}', 'open', now())",
                    reply_id(80, 1), reply_context, reply_context));
    const PreparedSyncWrite batch = send();
    Json reply = full_write_reply(batch.request);
    // Zero affected rows on an accepted insert means the backend changed nothing, here because it
    // already had the row.
    for (auto& entry : reply["results"]) entry["affected_rows"] = 0;
    EXPECT_EQ(apply(batch, reply), "2/0");
    // It keeps its changed columns, so the next scan sends them as an update.
    EXPECT_EQ(note(reply_id(40, 1)), R"([{"clean":false,"new":false,"sent_to_server":false}])");
    // The event is finished at this point, unlike the note: it is marked synced and sent, and the
    // scan below doesn't return it.
    EXPECT_EQ(rows(fmt::format("SELECT synced, sent_to_server FROM usage_event WHERE id = '{}'", reply_id(80, 1))),
              R"([{"sent_to_server":true,"synced":true}])");
    // Neither mutation is left waiting for an echo, so the batch itself goes straight to echoed.
    EXPECT_EQ(statuses(), R"([{"batches":"echoed","mutations":"echoed:-,echoed:-"}])");
    auto next = find_dirty_mutations(conn(), reply_user, 100);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0]["op"], "update");
}

TEST_F(SyncReplyTest, ARowIsMarkedSentOnlyWhileItStillHoldsWhatWasSent) {
    // The note starts as a server row, so the edit after it goes out as an update and not as an
    // insert.
    server(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                    "('{}', '{}', 1, 2, 'server')",
                    reply_id(40, 1), reply_context));
    exec(fmt::format("UPDATE canvas_note SET content = 'v1' WHERE id = '{}'", reply_id(40, 1)));
    const PreparedSyncWrite batch = send();
    // v2 written with a clock stepped back: stamped before the send.
    exec(fmt::format("UPDATE canvas_note SET content = 'v2' WHERE id = '{}'", reply_id(40, 1)));
    // Moves only the time stamp, to an hour before the send. A check that compared times alone
    // would take v2 for the sent content and the edit would never go out.
    server(
        fmt::format("UPDATE canvas_note SET updated_at = now() - interval '1 hour' WHERE id = '{}'", reply_id(40, 1)));
    // The mutation still counts as applied, since v1 did reach the server; only the row's sent
    // mark is withheld.
    EXPECT_EQ(apply(batch, full_write_reply(batch.request)), "1/0");
    EXPECT_EQ(note(reply_id(40, 1)), R"([{"clean":false,"new":false,"sent_to_server":false}])");
    // Without the later edit it is marked.
    exec(fmt::format("UPDATE canvas_note SET content = 'v3' WHERE id = '{}'", reply_id(40, 1)));
    exec("UPDATE sync_outbox_batch SET status = 'echoed'");
    const PreparedSyncWrite next = send();
    EXPECT_EQ(apply(next, full_write_reply(next.request)), "1/0");
    EXPECT_EQ(note(reply_id(40, 1)), R"([{"clean":false,"new":false,"sent_to_server":true}])");
}

TEST_F(SyncReplyTest, AReplyOfMixedEntriesSettlesEachInItsOwnWay) {
    // Notes 1, 2 and 5 known to the server; 1 and 5 edited, 2 deleted; 3 and
    // 4 new; a new usage event.
    for (int n : {1, 2, 5})
        server(
            fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                        "('{}', '{}', 1, 2, 'server')",
                        reply_id(40, n), reply_context));
    exec(fmt::format("UPDATE canvas_note SET content = 'edit' WHERE id IN ('{}', '{}')", reply_id(40, 1),
                     reply_id(40, 5)));
    exec(fmt::format("UPDATE canvas_note SET deleted = true WHERE id = '{}'", reply_id(40, 2)));
    local_note(reply_id(40, 3));
    local_note(reply_id(40, 4));
    exec(
        fmt::format("INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
                    "VALUES ('{}', '{}', 'context', '{}', 'open', now())",
                    reply_id(80, 1), reply_context, reply_context));
    const PreparedSyncWrite batch = send();
    // Updates of notes 1 and 5, the delete of note 2, and inserts of notes 3 and 4 and the event.
    ASSERT_EQ(batch.request["mutations"].size(), 6u);
    // Note 5 edited again with a clock stepped back; the delete's echo came
    // before the reply; the backend had note 3 already.
    exec(fmt::format("UPDATE canvas_note SET content = 'again' WHERE id = '{}'", reply_id(40, 5)));
    server(
        fmt::format("UPDATE canvas_note SET updated_at = now() - interval '1 hour' WHERE id = '{}'", reply_id(40, 5)));
    // Applying the reply must not move this mutation back to accepted_waiting_echo, as its echo
    // won't come a second time.
    exec("UPDATE sync_outbox_mutation SET status = 'echoed' WHERE op = 'delete'");
    Json reply = full_write_reply(batch.request);
    for (auto& entry : reply["results"]) {
        // The entry is found by primary key, so the test doesn't depend on the order of mutations
        // in the batch.
        if (entry["pk"]["id"] == reply_id(40, 3)) entry["affected_rows"] = 0;
    }
    EXPECT_EQ(apply(batch, reply), "6/0");
    EXPECT_EQ(rows("SELECT pk_json->>'id' AS id, op, status FROM sync_outbox_mutation ORDER BY 1"),
              Json::array({{{"id", reply_id(40, 1)}, {"op", "update"}, {"status", "accepted_waiting_echo"}},
                           {{"id", reply_id(40, 2)}, {"op", "delete"}, {"status", "echoed"}},
                           {{"id", reply_id(40, 3)}, {"op", "insert"}, {"status", "echoed"}},
                           {{"id", reply_id(40, 4)}, {"op", "insert"}, {"status", "accepted_waiting_echo"}},
                           {{"id", reply_id(40, 5)}, {"op", "update"}, {"status", "accepted_waiting_echo"}},
                           {{"id", reply_id(80, 1)}, {"op", "insert"}, {"status", "accepted_waiting_echo"}}})
                  .dump());
    // Notes 3 and 5 both stay unsent, for different reasons: the insert of 3 changed nothing at
    // the backend, and 5 no longer holds what was sent.
    EXPECT_EQ(rows("SELECT id, \"new\", sent_to_server FROM canvas_note ORDER BY id"),
              Json::array({{{"id", reply_id(40, 1)}, {"new", false}, {"sent_to_server", true}},
                           {{"id", reply_id(40, 2)}, {"new", false}, {"sent_to_server", true}},
                           {{"id", reply_id(40, 3)}, {"new", false}, {"sent_to_server", false}},
                           {{"id", reply_id(40, 4)}, {"new", false}, {"sent_to_server", true}},
                           {{"id", reply_id(40, 5)}, {"new", false}, {"sent_to_server", false}}})
                  .dump());
    EXPECT_EQ(rows(fmt::format("SELECT \"new\", sent_to_server FROM usage_event WHERE id = '{}'", reply_id(80, 1))),
              R"([{"new":false,"sent_to_server":true}])");
    // Only acked, not echoed, because four of the six mutations still wait for their echo.
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_batch"), R"([{"status":"acked"}])");
}

TEST_F(SyncReplyTest, AScopeReadsTheColumnsEachStoredMutationSent) {
    // The request is placed between single quotes in the SQL, so it must not contain one itself.
    auto store = [&](const std::string& batch, const std::string& request) {
        exec(
            fmt::format("INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status) "
                        "VALUES ('{}', '{}', 'h', '{}', 'sending')",
                        batch, reply_user, request));
    };
    // The entries cover two named columns, a repeated id, a delete without values, and values that
    // are a list and so have no column names.
    store("b0", R"({"mutations":[{"client_mutation_id":"m1","op":"insert","values":{"content":"x","color":"y"}},)"
                R"({"client_mutation_id":"m2","op":"update","values":{"scale":2}},)"
                R"({"client_mutation_id":"m3","op":"delete"},)"
                R"({"client_mutation_id":"m2","op":"update","values":{"other":1}},)"
                R"({"client_mutation_id":"m4","op":"update","values":[1]}]})");
    // Together with b0 this stores one batch more than sent_columns_batches. Batch b1 holds
    // mutation n1 with column c1, and so on, so an answer taken from the wrong batch would show.
    for (int n = 1; n <= static_cast<int>(sent_columns_batches); ++n)
        store(fmt::format("b{}", n),
              fmt::format(R"({{"mutations":[{{"client_mutation_id":"n{}","values":{{"c{}":1}}}}]}})", n, n));
    // Scopes nest: the inner one becomes current while it lives, and its end must bring this one
    // back.
    SentColumnsScope outer;
    {
        SentColumnsScope scope;
        EXPECT_EQ(SentColumnsScope::current(), &scope);
        // Sorts because the order of the names isn't part of the check. An error turns into a list
        // holding its text, so it can't pass for an empty answer and shows in the failure message.
        auto sorted = [&](const std::string& batch, const std::string& id) {
            auto names = scope.columns(conn(), reply_user, batch, id);
            if (!names) return std::vector<std::string>{names.error().to_string()};
            std::sort(names->begin(), names->end());
            return *names;
        };
        const std::vector<std::string> none;
        EXPECT_EQ(sorted("b0", "m1"), (std::vector<std::string>{"color", "content"}));
        // The first mutation of an id is the one that was sent.
        EXPECT_EQ(sorted("b0", "m2"), std::vector<std::string>{"scale"});
        EXPECT_EQ(sorted("b0", "m3"), none);
        EXPECT_EQ(sorted("b0", "m4"), none);
        EXPECT_EQ(sorted("b0", "absent"), none);
        EXPECT_EQ(sorted("no-such-batch", "m1"), none);
        // Another user's batch of the same id sends nothing for this one.
        EXPECT_EQ(scope.columns(conn(), "00000000-0000-4000-8000-0000000000b2", "b0", "m1")
                      .value_or(std::vector<std::string>{"!"}),
                  none);
        // More batches than it keeps: the first is read again when asked.
        for (int n = 1; n <= static_cast<int>(sent_columns_batches); ++n)
            EXPECT_EQ(sorted(fmt::format("b{}", n), fmt::format("n{}", n)),
                      std::vector<std::string>{fmt::format("c{}", n)});
        EXPECT_EQ(sorted("b0", "m1"), (std::vector<std::string>{"color", "content"}));
    }
    EXPECT_EQ(SentColumnsScope::current(), &outer);
}

TEST_F(SyncReplyTest, FailedSendsAreRetriedOrEndedAndStuckSendsComeBack) {
    local_note(reply_id(40, 1));
    PreparedSyncWrite batch = send();
    // Time left in tenths of a second: 300 means 30 seconds. Rounding absorbs the short delay
    // between the marking and this query.
    auto due_in = [&] {
        return rows(
            "SELECT status, retry_count, round(extract(epoch FROM next_retry_at - now()) * 10)::int AS due "
            "FROM sync_outbox_batch");
    };
    // Without a delay of its own, the first failure is put off by 30 seconds.
    ASSERT_TRUE(mark_write_retryable(conn(), {batch.client_batch_id, "boom", std::nullopt}));
    EXPECT_EQ(due_in(), R"([{"due":300,"retry_count":1,"status":"failed_retryable"}])");
    // A given delay is in milliseconds and replaces the default: 1500 gives 1.5 seconds, read as
    // 15, while the retry count still goes up to 2.
    ASSERT_TRUE(mark_write_retryable(conn(), {batch.client_batch_id, "boom", 1500}));
    EXPECT_EQ(due_in(), R"([{"due":15,"retry_count":2,"status":"failed_retryable"}])");
    EXPECT_EQ(statuses(), R"([{"batches":"failed_retryable","mutations":"failed_retryable:boom"}])");

    // Makes the failed batch due, so the next send() takes it up again instead of finding nothing
    // to send.
    exec("UPDATE sync_outbox_batch SET next_retry_at = now()");
    batch = send();
    // 119 seconds sending: left alone; 120: due again at once.
    exec("UPDATE sync_outbox_batch SET sent_at = now() - interval '119 seconds'");
    ASSERT_TRUE(recover_stuck_sending(conn(), reply_user));
    EXPECT_EQ(statuses(), R"([{"batches":"sending","mutations":"sending:-"}])");
    // Time passes between the two statements, so the batch is at least 120 seconds old when
    // checked. The 119-second case above has just under a second to spare.
    exec("UPDATE sync_outbox_batch SET sent_at = now() - interval '120 seconds'");
    ASSERT_TRUE(recover_stuck_sending(conn(), reply_user));
    EXPECT_EQ(statuses(),
              R"([{"batches":"failed_retryable","mutations":"failed_retryable:Recovered stuck sending batch"}])");
    // The retry keeps the client_batch_id, so a reply can still be matched to the stored batch.
    EXPECT_EQ(send().client_batch_id, batch.client_batch_id);

    ASSERT_TRUE(mark_write_terminal(conn(), {batch.client_batch_id, "401", std::nullopt}));
    EXPECT_EQ(statuses(), R"([{"batches":"failed_terminal","mutations":"failed_terminal:401"}])");
    // A late reply still settles it.
    EXPECT_EQ(apply(batch, full_write_reply(batch.request)), "1/0");
    EXPECT_EQ(statuses(), R"([{"batches":"acked","mutations":"accepted_waiting_echo:-"}])");
    // An echoed batch keeps its status.
    exec("UPDATE sync_outbox_batch SET status = 'echoed'");
    ASSERT_TRUE(mark_write_terminal(conn(), {batch.client_batch_id, "late", std::nullopt}));
    ASSERT_TRUE(mark_write_retryable(conn(), {batch.client_batch_id, "late", std::nullopt}));
    EXPECT_EQ(statuses(), R"([{"batches":"echoed","mutations":"accepted_waiting_echo:-"}])");
}

// Alone, and as a preparation runs it with the recovery of stuck sends.
TEST_F(SyncReplyTest, TheCleanUpRemovesSettledRowsAfterThreeDays) {
    struct Entry {
        const char* name;
        std::function<Result<void>()> run;
    };
    const Entry entries[] = {
        {"clean_up_outbox", [&] { return clean_up_outbox(conn(), reply_user); }},
        {"tidy_outbox",
         [&]() -> Result<void> {
             auto tidied = BC_TRY(tidy_outbox(conn(), reply_user));
             // The stored batches are echoed or acked with rejections, so the recovery part must
             // find no work in them.
             if (tidied.due || tidied.in_flight) return fail("nothing should be due or in flight");
             return {};
         }},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        // Each way of running starts from empty tables, because the same ids are inserted again.
        // Mutations go before the batches they name.
        exec("DELETE FROM sync_outbox_mutation; DELETE FROM sync_outbox_batch; DELETE FROM canvas_note");
        // `values_hash` goes into the SQL as it is, so a caller passes NULL or a text with its own
        // quotes. `age` sets both the echo time and the update time.
        auto mutation = [&](const std::string& id, const std::string& batch, const std::string& status,
                            const std::string& age, const std::string& row, const std::string& values_hash) {
            const Json pk = {{"id", row}};
            exec(fmt::format(
                "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, "
                "table_key, op, pk_json, pk_hash, values_hash, status, echoed_at, updated_at) VALUES "
                "('{}', '{}', '{}', 'canvas_note', 'insert', '{}', '{}', {}, '{}', now() - interval "
                "'{}', now() - interval '{}')",
                id, batch, reply_user, json::dump(pk), canonical_json_hash(pk), values_hash, status, age, age));
        };
        // b-refused is kept only by a refused row that goes.
        exec(
            fmt::format("INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, "
                        "status, created_at) VALUES ('b-old', '{0}', 'x', '{{}}', 'echoed', now() - interval '100 "
                        "hours'), ('b-new', '{0}', 'x', '{{}}', 'echoed', now() - interval '1 hour'), ('b-refused', "
                        "'{0}', 'x', '{{}}', 'acked_with_rejections', now() - interval '100 hours')",
                        reply_user));
        // 71 and 73 hours lie on either side of the limit of three days, which is 72 hours.
        mutation("m-71", "b-new", "echoed", "71 hours", reply_id(40, 9), "NULL");
        mutation("m-73", "b-old", "echoed", "73 hours", reply_id(40, 9), "NULL");
        // A refused insert whose row still carries it, and one whose row changed.
        local_note(reply_id(40, 1));
        local_note(reply_id(40, 2));
        auto found = find_dirty_mutations(conn(), reply_user, 100);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            // The signature is computed from the mutation the scan found, so the stored refusal
            // matches exactly what the row would send now.
            const auto signature = mutation_signature((*found)[i]);
            ASSERT_TRUE(signature);
            // Both refusals are 73 hours old, so age alone can't decide between them. The first
            // goes into b-new and the second into b-refused.
            mutation(fmt::format("m-rejected-{}", i + 1), i == 0 ? "b-new" : "b-refused", "rejected", "73 hours",
                     (*found)[i]["pk"]["id"].get<std::string>(), "'" + *signature->values_hash + "'");
        }
        // The row's payload no longer matches the stored hash, so this refusal holds nothing back
        // any more and may go.
        exec(fmt::format("UPDATE canvas_note SET content = 'edited' WHERE id = '{}'",
                         (*found)[1]["pk"]["id"].get<std::string>()));
        auto ran = entry.run();
        ASSERT_TRUE(ran) << ran.error().to_string();
        // m-71 is too young to go. m-rejected-1 is old enough, but its row still carries the
        // refused payload, and without the record the next scan would send it again. b-old and
        // b-refused go once their only mutations are gone, and b-new stays with the two that are
        // left.
        EXPECT_EQ(rows("SELECT string_agg(client_mutation_id, ',' ORDER BY client_mutation_id) AS m, (SELECT "
                       "string_agg(client_batch_id, ',') FROM sync_outbox_batch) AS b FROM sync_outbox_mutation"),
                  R"([{"b":"b-new","m":"m-71,m-rejected-1"}])");
    }
}

}  // namespace
}  // namespace bc::plugins::db::sync
