// Outbox batches posted to the backend peer and its replies applied: the
// peer's own JSON and rules check what the client sends and reads.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/sync/testing_server.hpp"
#include "plugins/sync/transport.hpp"

namespace bc::plugins::db::sync {
namespace {

// The user, profile and context ids exist both on the peer and in the local database, so a local
// note that points at the context finds the same parent on either side.
constexpr const char* outbox_peer_user = "5c3ef5a4-1a2b-4c3d-8e4f-0a1b2c3d4e5f";
constexpr const char* outbox_peer_profile = "10000000-0000-4000-8000-000000000001";
constexpr const char* outbox_peer_context = "20000000-0000-4000-8000-000000000001";
// Seeded on the peer alone, under another owner: a write that names it meets a parent that exists
// but is not the user's, which is a different refusal from a parent that is absent.
constexpr const char* outbox_peer_foreign = "20000000-0000-4000-8000-000000000002";

// Pairs a local database with the backend peer and seeds both alike. The tests then play the write
// tick by hand: prepare a batch, post it, apply the reply.
class SyncOutboxPeer : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        // The fixture borrows this shared peer and never frees it. When it is null, the skip
        // leaves SetUp at once and the test body does not run.
        m_peer = testing::BackendPeer::shared();
        if (m_peer == nullptr) GTEST_SKIP() << "node is not installed";
        // Requests that carry tok-a act as this user; post() relies on the mapping.
        ASSERT_TRUE(m_peer->control(Json{{"settings", {{"tokens", {{"tok-a", outbox_peer_user}}}}}}));
        // The peer knows the user's profile and context, and a context of someone else.
        ASSERT_TRUE(m_peer->apply(Json::array(
            {{{"op", "insert"},
              {"table", "cef_profile"},
              {"row", {{"id", outbox_peer_profile}, {"user_id", outbox_peer_user}}}},
             {{"op", "insert"},
              {"table", "context"},
              {"row",
               {{"id", outbox_peer_context}, {"user_id", outbox_peer_user}, {"cef_profile_id", outbox_peer_profile}}}},
             {{"op", "insert"},
              {"table", "context"},
              {"row", {{"id", outbox_peer_foreign}, {"user_id", "someone-else"}}}}})));
        open(testing::sync_test_server);
        set_owner(outbox_peer_user);
        // The bypass setting is local to this transaction (third argument true) and ends with
        // COMMIT. The seeded parents therefore stay out of the outbox, while rows that a test
        // inserts later go through the triggers. That is why the first test's batch counts one
        // mutation, not three.
        exec(
            fmt::format("BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); "
                        "INSERT INTO cef_profile (id, name, is_default, user_id) VALUES ('{0}', 'Main', true, '{1}'); "
                        "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{2}', 'Work', "
                        "'#112233', '{1}', '{0}'); COMMIT;",
                        outbox_peer_profile, outbox_peer_user, outbox_peer_context));
        auto client = build_sync_http_client({.extra_ca_pem = m_peer->ca_pem()}, sync_request_timeout);
        ASSERT_TRUE(client) << client.error().to_string();
        m_client = *client;
    }

    // An HTTP refusal is still a value here: 401, 409 and 503 arrive as a reply with that status,
    // and the error side means that no usable reply came. Callers check both. The transport is
    // built on each call, so origin() is read afresh after a restart of the peer, while the client
    // is shared between calls.
    std::expected<SyncJsonReply, SyncTransportError> post(const Json& body) {
        auto transport = SyncHttpTransport::authenticated(m_client, m_peer->origin(), std::string("tok-a"));
        EXPECT_TRUE(transport) << transport.error().to_string();
        return transport->post_json("/sync/writes", body);
    }

    testing::BackendPeer* m_peer = nullptr;
    SyncHttpClient m_client;
};

TEST_F(SyncOutboxPeer, ABatchReachesThePeerAndItsReplySettlesTheOutbox) {
    exec(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                    "('40000000-0000-4000-8000-000000000001', '{}', 1, 2, 'mine')",
                    outbox_peer_context));
    // Two layers to check: the Result fails on an error, and the optional inside is empty when
    // there is nothing to send.
    auto prepared = prepare_sync_write_batch(conn(), outbox_peer_user, 100);
    ASSERT_TRUE(prepared && prepared->has_value());
    const PreparedSyncWrite batch = **prepared;

    auto reply = post(batch.request);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << json::dump(reply->body);
    // The batch id must be the one the preparation stored, since the reply is validated against
    // that stored request.
    auto applied = apply_sync_write_response(conn(), {outbox_peer_user, batch.client_batch_id, reply->body});
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(*applied, (std::pair<std::uint64_t, std::uint64_t>(1, 0)));
    // An accepted mutation is not finished: it waits for its row to come back through a shape. No
    // shape is read in this test, so it stays in this state.
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_mutation"), R"([{"status":"accepted_waiting_echo"}])");

    auto notes = m_peer->rows("canvas_note");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0]["content"], "mine");
    const std::string mutation_id = batch.request["mutations"][0]["client_mutation_id"].get<std::string>();
    EXPECT_EQ((*notes)[0]["last_client_mutation_id"], mutation_id);

    // The same batch again replays the stored reply without a second apply;
    // the same id with another body is refused.
    auto again = post(batch.request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(stable_json_string(again->body), stable_json_string(reply->body));
    auto applies = m_peer->applies();
    ASSERT_TRUE(applies);
    // Applies are counted by mutation id, so a second apply of the same batch would show 2.
    EXPECT_EQ((*applies)[mutation_id], 1);
    // Killed and started again on its journal: still one apply, same reply.
    ASSERT_TRUE(m_peer->kill_hard());
    ASSERT_TRUE(m_peer->restart());
    auto replayed = post(batch.request);
    ASSERT_TRUE(replayed) << replayed.error().message;
    EXPECT_EQ(stable_json_string(replayed->body), stable_json_string(reply->body));
    applies = m_peer->applies();
    ASSERT_TRUE(applies);
    EXPECT_EQ((*applies)[mutation_id], 1);
    // A copy that keeps the batch id and changes only the content from "mine" to "other", so the
    // 409 can come from nothing but the differing body.
    Json changed = batch.request;
    changed["mutations"][0]["values"]["content"] = "other";
    auto conflict = post(changed);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->status, 409);
}

TEST_F(SyncOutboxPeer, ThePeerRejectsForeignAndOrphanRowsAndHadRowsApplyWithNoRows) {
    const Json note = {{"position_x", 0}, {"position_y", 0}, {"content", "x"}};
    // Builds a mutation by hand, without the outbox. The digit n ends both the note id and the
    // mutation id, so it must be 0 to 9 to keep the UUID's length; equal arguments give identical
    // entries.
    auto mutation = [&](int n, const std::string& op, const std::string& context) {
        Json values = note;
        values["id"] = fmt::format("40000000-0000-4000-8000-00000000000{}", n);
        values["context_id"] = context;
        return Json{{"client_mutation_id", fmt::format("30000000-0000-4000-8000-00000000000{}", n)},
                    {"table", "canvas_note"},
                    {"op", op},
                    {"pk", {{"id", values["id"]}}},
                    {"values", values}};
    };
    // One case per entry: a first insert, its exact repeat, a parent of another owner, and a
    // parent (ending in 9) that was seeded nowhere.
    const Json body = {{"client_batch_id", "90000000-0000-4000-8000-000000000001"},
                       {"mutations",
                        {mutation(1, "insert", outbox_peer_context), mutation(1, "insert", outbox_peer_context),
                         mutation(2, "insert", outbox_peer_foreign),
                         mutation(3, "insert", "20000000-0000-4000-8000-000000000009")}}};
    auto reply = post(body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    std::vector<std::string> outcomes;
    // Reduces each result to one string, so that a single comparison checks outcome, row count or
    // reason, and order.
    for (const auto& r : reply->body["results"]) {
        outcomes.push_back(r["status"] == "applied" ? fmt::format("applied {}", r["affected_rows"].get<int>())
                                                    : r["reason"].get<std::string>());
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"applied 1", "applied 0", "context belongs to another user",
                                                  "parent context not found"}));
    // The repeat counts as accepted although it changed no row: "applied 1" and "applied 0" make
    // 2. Here "accepted" is a number and "rejected" a list.
    EXPECT_EQ(reply->body["accepted"], 2);
    EXPECT_EQ(reply->body["rejected"].size(), 2u);
    // Without a known token: 401.
    auto transport = SyncHttpTransport::authenticated(m_client, m_peer->origin(), std::string("nobody"));
    ASSERT_TRUE(transport);
    // The same body as above, so only the token differs from the request that got 200.
    auto refused = transport->post_json("/sync/writes", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

TEST_F(SyncOutboxPeer, AResendAfterALostExchangeTakesEffectOnce) {
    for (const char* kind : {"dropBeforeApply", "dropAfterApply"}) {
        SCOPED_TRACE(kind);
        // No id is given, so the second pass inserts a new note instead of colliding with the
        // first.
        exec(
            fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, content) VALUES ('{}', 1, 2, "
                        "'{}')",
                        outbox_peer_context, kind));
        auto prepared = prepare_sync_write_batch(conn(), outbox_peer_user, 100);
        ASSERT_TRUE(prepared && prepared->has_value());
        const PreparedSyncWrite batch = **prepared;
        // Set after the preparation and just before the post, so the fault meets this batch's
        // write.
        ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", kind}}}}}));
        // The HTTP client may itself resend on a reused connection that died
        // before any answer; the peer's replay makes that harmless too.
        auto reply = post(batch.request);
        // A reply may arrive despite the fault; then this branch is skipped and the checks below
        // hold just the same.
        if (!reply) {
            // A delay of 0 makes the batch due at once. With the default of 30000 ms the next
            // preparation would return nothing, as it does while a batch waits for its retry.
            ASSERT_TRUE(mark_write_retryable(conn(), {batch.client_batch_id, reply.error().message, 0}));
            // The stored batch goes again unchanged and is applied once.
            auto again = prepare_sync_write_batch(conn(), outbox_peer_user, 100);
            ASSERT_TRUE(again && again->has_value());
            EXPECT_EQ(stable_json_string((*again)->request), stable_json_string(batch.request));
            reply = post((*again)->request);
        }
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_EQ(reply->status, 200);
        // The first batch's id still fits after a resend, because the stored request goes out
        // under the same id. Applying the reply also settles this batch before the next pass
        // prepares its own.
        auto applied = apply_sync_write_response(conn(), {outbox_peer_user, batch.client_batch_id, reply->body});
        ASSERT_TRUE(applied) << applied.error().to_string();
        auto applies = m_peer->applies();
        ASSERT_TRUE(applies);
        EXPECT_EQ((*applies)[batch.request["mutations"][0]["client_mutation_id"].get<std::string>()], 1);
    }
    // A refusal with Retry-After comes back as a reply of that status.
    ASSERT_TRUE(m_peer->control(
        Json{{"faults", {{{"writes", true}, {"kind", "status"}, {"status", 503}, {"retryAfter", "7"}}}}}));
    // No stored batch is needed: the injected fault decides the answer, and nothing is applied
    // locally afterwards.
    auto busy = post(Json{{"client_batch_id", "x"}, {"mutations", Json::array()}});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
}

}  // namespace
}  // namespace bc::plugins::db::sync
