/*
 * Sends the sync outbox requests through a running database worker and checks their effect on a
 * real database. The fixture keeps two connections to one fresh database: its own, for seeding and
 * inspecting rows, and one that the worker opens for itself. The test follows queued notes through
 * the outbox: prepare a batch, apply the server's reply to it, then mark the next batch retryable
 * and finally terminal. Its steps build on each other, so their order matters.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/db_thread.hpp"

namespace bc::plugins::db::worker {
namespace {

using connection::EmbeddedDbConnection;
using migrations::testing::sql_outcome;
using migrations::testing::sql_rows;

// Registered during static initialisation, before any test runs; SetUp then asks it for a
// database.
connection::testing::TestServer* write_frame_server = migrations::testing::add_schema_test_server("sync-write-frame");

// The same user must own the seeded rows, be signed in through app_state and be named in the
// requests.
constexpr const char* write_frame_user = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* write_frame_context = "20000000-0000-4000-8000-000000000001";

class SyncWriteFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new database per test keeps outbox rows and counts from leaking between tests.
        m_conninfo = write_frame_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        // The last argument of set_config limits the setting to this transaction. It ends at
        // COMMIT, so the notes inserted later by the test run without the bypass. The profile
        // comes first because the context row refers to it.
        ASSERT_EQ(sql_outcome(*m_db, fmt::format("BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true);"
                                                 "INSERT INTO cef_profile (id, name, is_default, user_id) VALUES "
                                                 "('10000000-0000-4000-8000-000000000001', 'Main', true, '{0}');"
                                                 "INSERT INTO context (id, title, color, user_id, cef_profile_id) "
                                                 "VALUES ('{1}', 'Work', '#112233', '{0}', "
                                                 "'10000000-0000-4000-8000-000000000001'); COMMIT;",
                                                 write_frame_user, write_frame_context)),
                  "OK");
        DbWorkerOptions options;
        // The lambda owns a copy of the connection string, so the worker can open its connection
        // without reaching into the fixture.
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_worker.emplace(std::move(*handle));
        m_sender.emplace(m_worker->sender());
    }
    // Undoes SetUp in reverse: the sender goes while the worker it came from still exists.
    void TearDown() override {
        m_sender.reset();
        m_worker.reset();
    }

    std::string exec(const std::string& sql) { return sql_outcome(*m_db, sql); }
    std::string rows(const std::string& sql) { return sql_rows(*m_db, sql); }
    // Returns the error text when the request fails, so a failed comparison shows the cause.
    std::string blocked() {
        auto counts = sync::request_blocked_mutations_status(sender());
        return counts ? json::dump(*counts) : counts.error().to_string();
    }
    DbWorkerSender& sender() { return *m_sender; }

    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_db;
    std::optional<DbWorkerHandle> m_worker;
    std::optional<DbWorkerSender> m_sender;
};

TEST_F(SyncWriteFrameTest, TheFiveOutboxRequestsRunOnTheWorker) {
    // Nobody signed in: no counts, and nothing applies.
    EXPECT_EQ(blocked(), R"({"rejected":0,"failedTerminal":0})");
    ASSERT_EQ(exec(
                  fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1", write_frame_user)),
              "OK");
    // Three rows, with n from 1 to 3 as the x position, give three mutations to queue: two for the
    // first batch and one left over.
    ASSERT_EQ(exec(fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, content) SELECT '{}', n, "
                               "0, 'n' FROM generate_series(1, 3) n",
                               write_frame_context)),
              "OK");
    // A limit of 0 is no error: the request succeeds and holds an empty optional.
    auto none = sync::request_prepare_write(sender(), std::string(write_frame_user), 0);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(none->has_value());

    auto prepared = sync::request_prepare_write(sender(), std::string(write_frame_user), 2);
    ASSERT_TRUE(prepared && prepared->has_value()) << (prepared ? "nothing" : prepared.error().to_string());
    // The first star opens the expected, the second the optional inside it; both were checked just
    // above.
    const sync::PreparedSyncWrite batch = **prepared;
    ASSERT_EQ(batch.request["mutations"].size(), 2u);

    // One applied, one rejected, results in another order than the mutations.
    const Json& m = batch.request["mutations"];
    // Each result repeats the identity of its mutation, and "index" ties it to its place in the
    // request, since the list itself starts with index 1. The totals must agree with the results:
    // one applied makes "accepted" 1, and the rejected entry is listed again under "rejected".
    const Json reply = {{"client_batch_id", batch.client_batch_id},
                        {"results",
                         {{{"index", 1},
                           {"table", m[1]["table"]},
                           {"op", m[1]["op"]},
                           {"client_mutation_id", m[1]["client_mutation_id"]},
                           {"pk", m[1]["pk"]},
                           {"status", "rejected"},
                           {"reason", "no"}},
                          {{"index", 0},
                           {"table", m[0]["table"]},
                           {"op", m[0]["op"]},
                           {"client_mutation_id", m[0]["client_mutation_id"]},
                           {"pk", m[0]["pk"]},
                           {"status", "applied"},
                           {"affected_rows", 1}}}},
                        {"accepted", 1},
                        {"rejected", {{{"index", 1}, {"table", m[1]["table"]}, {"pk", m[1]["pk"]}}}}};
    // Claims two accepted although one result is applied. The refusal must leave the batch as it
    // was, because the correct reply is applied to the same batch right after.
    auto bad = reply;
    bad["accepted"] = 2;
    auto refused = sync::request_apply_write_response(sender(), {write_frame_user, batch.client_batch_id, bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "sync write response accepted count mismatch");
    auto applied = sync::request_apply_write_response(sender(), {write_frame_user, batch.client_batch_id, reply});
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(*applied, sync::SyncWriteCounts(1, 1));
    EXPECT_EQ(blocked(), R"({"rejected":1,"failedTerminal":0})");

    // The third note goes next; a retryable mark, then a terminal one.
    auto next = sync::request_prepare_write(sender(), std::string(write_frame_user), 100);
    ASSERT_TRUE(next && next->has_value());
    const std::string third = (*next)->client_batch_id;
    ASSERT_TRUE(sync::request_mark_write_retryable(sender(), {third, "HTTP 503", 1000}));
    EXPECT_EQ(rows(fmt::format("SELECT status, last_error FROM sync_outbox_batch WHERE client_batch_id = '{}'", third)),
              R"([{"last_error":"HTTP 503","status":"failed_retryable"}])");
    ASSERT_TRUE(sync::request_mark_write_terminal(sender(), {third, "HTTP 401", std::nullopt}));
    // A retryable failure can still become terminal. The rejected 1 remains from the first batch,
    // and the terminal mark adds the other count.
    EXPECT_EQ(blocked(), R"({"rejected":1,"failedTerminal":1})");
    // An unknown batch changes nothing and still succeeds.
    EXPECT_TRUE(sync::request_mark_write_terminal(sender(), {"nope", "x", std::nullopt}));
}

}  // namespace
}  // namespace bc::plugins::db::worker
