// The database state's write and read ticks against the backend peer's faults: crashes of our process at
// every step of the write path, crashes of the database server and of the
// peer, lost exchanges, refusals and a seeded soak. Every case ends with the
// oracle: no mutation applied twice (after a lost idempotency store only the
// same payload again), the peer's notes the local ones, every local row
// synced and no batch left in flight.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "plugins/sync/faults/testing_faults_fixture.hpp"

namespace bc::plugins::db::sync::testing {
namespace {

connection::testing::TestServer* wf_server = migrations::testing::add_schema_test_server("sync-write-faults");

class SyncWriteFaults : public SyncFaultsPeer {
protected:
    // A short time-out, so that a held reply is a lost exchange.
    SyncWriteFaults()
        : SyncFaultsPeer(wf_server, Json{{"pageSize", 100}, {"liveHoldMs", 150}}, std::chrono::seconds(2)) {}

    // The user's profile and context at the peer, read; the notes are ours to write.
    void SetUp() override {
        SyncFaultsPeer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(m_peer->apply(Json::array({faults_profile_row(), faults_context_row(faults_context)})));
        auto live = until_live();
        ASSERT_TRUE(live) << live.error().to_string();
    }

    // One write tick with the fault tests' settings.
    Result<DbSyncTickOutput> write_once() {
        SyncSettingOverrides o;
        o.batch_limit = 100;
        o.backoff_ms = 1000;
        o.idle_write_interval_ms = 60000;
        return m_state->sync_state->sync_write_drain_once({o, ""}, m_auth, m_state->generation);
    }

    void insert_note(int n, std::string_view content) {
        ASSERT_EQ(sql(fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                                  "('{}', '{}', {}, 0, '{}')",
                                  faults_id('n', n), faults_context, n, content)),
                  "OK");
    }
    void edit_note(int n, std::string_view content) {
        ASSERT_EQ(sql(fmt::format("UPDATE canvas_note SET content = '{}' WHERE id = '{}'", content, faults_id('n', n))),
                  "OK");
    }

    // A batch that was in flight is due again: its send two minutes and
    // more ago, its retry time passed.
    void backdate_in_flight() {
        ASSERT_EQ(sql("UPDATE sync_outbox_batch SET sent_at = sent_at - interval '3 minutes', next_retry_at = "
                      "next_retry_at - interval '2 hours' WHERE status IN ('sending', 'failed_retryable')"),
                  "OK");
    }

    // Write ticks until nothing is left to send, each failed send made due
    // again at once; the ticks' status words.
    std::vector<std::string> drain(int max_ticks = 40) {
        std::vector<std::string> seen;
        for (int tick = 0; tick < max_ticks; ++tick) {
            auto output = write_once();
            EXPECT_TRUE(output) << output.error().to_string();
            if (!output) return seen;
            seen.push_back(std::string(tick_status_name(output->status)));
            if (output->status == DbSyncTickStatus::Idle) return seen;
            if (output->status != DbSyncTickStatus::Sent) backdate_in_flight();
        }
        ADD_FAILURE() << "the outbox did not drain in " << max_ticks << " ticks";
        return seen;
    }

    // Reads and writes until the shapes are live, the outbox is empty and no
    // row is dirty; accepted writes whose echo the peer lost are settled by
    // the refetch's stale-echo rule once they are a minute old.
    void settle() {
        for (int round = 0; round < 8; ++round) {
            drain();
            auto live = until_live(30);
            ASSERT_TRUE(live) << live.error().to_string();
            if (rows(unsettled_sql) == R"([{"n":0}])" && rows(dirty_sql) == R"([{"n":0}])") return;
            ASSERT_EQ(sql("UPDATE sync_outbox_mutation SET accepted_at = accepted_at - interval '2 minutes' WHERE "
                          "status = 'accepted_waiting_echo'"),
                      "OK");
        }
        ADD_FAILURE() << "not settled: " << rows("SELECT status, count(*) AS n FROM sync_outbox_batch GROUP BY status");
    }

    // The oracle of every fault.
    void expect_oracle(bool same_payload_repeats = false) {
        auto breach = m_peer->write_oracle_breach(same_payload_repeats);
        ASSERT_TRUE(breach) << breach.error().to_string();
        EXPECT_EQ(*breach, "");
        auto peer_notes = m_peer->rows("canvas_note");
        ASSERT_TRUE(peer_notes);
        Json theirs = Json::array();
        for (const auto& note : *peer_notes) {
            const Json x = note.value("position_x", Json());
            theirs.push_back({{"content", note["content"]},
                              {"id", note["id"]},
                              {"position_x", x.is_number() ? fmt::format("{}", x.get<double>()) : x.dump()}});
        }
        EXPECT_EQ(theirs.dump(),
                  rows("SELECT content, id::text AS id, position_x::text AS position_x FROM canvas_note ORDER BY id"));
        EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_note WHERE NOT synced"), R"([{"n":0}])")
            << rows("SELECT id, \"new\", modified_columns, sent_to_server FROM canvas_note WHERE NOT synced") << "\n"
            << rows(
                   "SELECT m.op, m.status, m.last_error, m.pk_json, b.status AS batch FROM sync_outbox_mutation m "
                   "JOIN sync_outbox_batch b USING (client_batch_id) ORDER BY m.created_at");
        EXPECT_EQ(rows(unsettled_sql), R"([{"n":0}])");
        EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_outbox_mutation WHERE status IN ('pending_send', 'sending', "
                       "'failed_retryable', 'accepted_waiting_echo')"),
                  R"([{"n":0}])");
    }

    std::uint64_t applies_of_note(int n) {
        auto notes = m_peer->rows("canvas_note");
        if (!notes) return 0;
        for (const auto& note : *notes) {
            if (note["id"] != faults_id('n', n)) continue;
            auto applies = m_peer->applies();
            const std::string id = note.value("last_client_mutation_id", "");
            return applies && applies->contains(id) ? (*applies)[id].get<std::uint64_t>() : 0;
        }
        return 0;
    }

    DriverRun driver(const std::string& point, int n) { return SyncFaultsPeer::driver(m_conninfo, point, n, "write"); }

    // A batch with a rejection stays "acked_with_rejections" once its
    // accepted mutations are echoed; its mutations are checked apart.
    static constexpr std::string_view unsettled_sql =
        "SELECT count(*) AS n FROM sync_outbox_batch WHERE status IN ('pending', 'sending', 'failed_retryable', "
        "'acked')";

    static constexpr std::string_view dirty_sql =
        "SELECT (SELECT count(*) FROM canvas_note WHERE NOT synced) + (SELECT count(*) FROM canvas_group WHERE NOT "
        "synced) AS n";
};

TEST_F(SyncWriteFaults, AWriteReachesThePeerAndItsEchoSettlesTheOutbox) {
    insert_note(1, "one");
    insert_note(2, "two");
    EXPECT_EQ(drain(), (std::vector<std::string>{"sent", "idle"}));
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_batch"), R"([{"status":"acked"}])");
    settle();
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_batch"), R"([{"status":"echoed"}])");
    expect_oracle();
    EXPECT_EQ(applies_of_note(1), 1u);
}

// Each point of the write path, with the process killed there and started
// again on the same database.
TEST_F(SyncWriteFaults, ACrashAtEveryStepOfTheWritePathEndsWithEveryWriteAppliedOnce) {
    const std::vector<std::string> points = {
        std::string(step_after_batch_stored), std::string(step_after_batch_sending),
        std::string(step_after_write_post),   std::string(step_after_write_reply),
        std::string(step_inside_reply_apply), std::string(step_after_reply_commit)};
    int note = 0;
    for (const auto& point : points) {
        SCOPED_TRACE(point);
        insert_note(++note, point);
        insert_note(++note, point + " too");
        if (note > 2) edit_note(1, "edited before " + point);
        if (point == step_after_write_post) {
            ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "holdReply"}, {"ms", 10000}}}}}));
        }
        auto crashed = driver(point, 1);
        EXPECT_EQ(crashed.signal, SIGKILL) << fmt::format("{}", fmt::join(crashed.lines, "\n"));
        ASSERT_FALSE(crashed.lines.empty());
        EXPECT_EQ(crashed.lines.back(), fmt::format("crash {} 1", point));
        ASSERT_TRUE(m_peer->release_held());
        backdate_in_flight();
        auto again = driver("none", 0);
        EXPECT_EQ(again.exit_code, 0) << fmt::format("{}", fmt::join(again.lines, "\n"));
        ASSERT_FALSE(again.lines.empty());
        EXPECT_EQ(again.lines.back(), "live");
        settle();
        expect_oracle();
    }
    EXPECT_EQ(applies_of_note(3), 1u);
}

TEST_F(SyncWriteFaults, TheDatabaseServerKilledDuringAReplyApplyLosesNothing) {
    insert_note(1, "one");
    BackendKill::arm(std::string(step_inside_reply_apply), m_conninfo);
    sync::sync_crash_hook = BackendKill::hook;
    auto output = write_once();
    sync::sync_crash_hook = nullptr;
    ASSERT_TRUE(BackendKill::done);
    // Nothing of the apply was kept; whatever the tick made of it, the
    // batch's echo or its resend settles it.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_outbox_mutation WHERE status = 'accepted_waiting_echo'"),
              R"([{"n":0}])");
    if (output) {
        EXPECT_NE(output->status, DbSyncTickStatus::Sent);
    }
    backdate_in_flight();
    settle();
    expect_oracle();
    EXPECT_EQ(applies_of_note(1), 1u);
}

TEST_F(SyncWriteFaults, ThePeerRestartedInEachModeEndsAtTheLocalIntent) {
    struct Case {
        const char* name;
        BackendPeer::Restart mode;
    };
    const Case cases[] = {{"state kept, handles rotated", BackendPeer::Restart::KeepStateRotateHandles},
                          {"idempotency store lost", BackendPeer::Restart::LoseIdempotencyStore},
                          {"last acknowledged batch lost", BackendPeer::Restart::LoseLastWrites}};
    int note = 0;
    bool store_lost = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert_note(++note, c.name);
        edit_note(1, std::string("edited for ") + c.name);
        store_lost = store_lost || c.mode == BackendPeer::Restart::LoseIdempotencyStore;
        if (c.mode == BackendPeer::Restart::LoseIdempotencyStore) {
            // Applied, the reply held past our time-out, and the store that
            // would replay it gone.
            ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "holdReply"}, {"ms", 10000}}}}}));
            auto lost = write_once();
            ASSERT_TRUE(lost) << lost.error().to_string();
            EXPECT_EQ(lost->status, DbSyncTickStatus::RetryableFailure) << lost->message.value_or("");
        } else {
            // Applied and acknowledged; its echo not read yet.
            EXPECT_EQ(drain(), (std::vector<std::string>{"sent", "idle"}));
        }
        ASSERT_TRUE(m_peer->crash_and_restart(c.mode));
        edit_note(note, std::string("after the restart: ") + c.name);
        backdate_in_flight();
        settle();
        expect_oracle(store_lost);
    }
    // The resend after the lost store was applied a second time, with the
    // same payload.
    auto log = m_peer->apply_log();
    ASSERT_TRUE(log);
    std::size_t repeated = 0;
    for (const auto& [id, hashes] : log->items()) repeated += hashes.size() > 1 ? 1 : 0;
    EXPECT_GE(repeated, 1u);
}

TEST_F(SyncWriteFaults, ADropAfterTheApplyIsAnsweredByTheStoredReplyOnTheResend) {
    insert_note(1, "one");
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "dropAfterApply"}}}}}));
    const auto posts_before = m_peer->count("/sync/writes");
    auto first = write_once();
    ASSERT_TRUE(first) << first.error().to_string();
    // On a reused connection the HTTP client itself sends the request again
    // when it dies before any answer; otherwise the tick fails and the next
    // one resends. Either way the second POST gets the stored reply.
    if (first->status != DbSyncTickStatus::Sent) {
        EXPECT_EQ(first->status, DbSyncTickStatus::RetryableFailure);
        EXPECT_EQ(rows("SELECT status, retry_count FROM sync_outbox_batch"),
                  R"([{"retry_count":1,"status":"failed_retryable"}])");
        backdate_in_flight();
        auto second = write_once();
        ASSERT_TRUE(second) << second.error().to_string();
        EXPECT_EQ(second->status, DbSyncTickStatus::Sent);
        first = second;
    }
    EXPECT_EQ(first->message, "accepted=1, rejected=0");
    EXPECT_EQ(m_peer->count("/sync/writes") - posts_before, 2u);
    settle();
    expect_oracle();
    EXPECT_EQ(applies_of_note(1), 1u);
}

TEST_F(SyncWriteFaults, A401MidRunHaltsWithTheOutboxKeptAndALaterStartResumes) {
    insert_note(1, "one");
    EXPECT_EQ(drain(), (std::vector<std::string>{"sent", "idle"}));
    insert_note(2, "two");
    edit_note(1, "one, edited");
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "status"}, {"status", 401}}}}}));
    auto refused = write_once();
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_EQ(refused->status, DbSyncTickStatus::TerminalFailure);
    EXPECT_EQ(refused->next_delay_ms, 1000u);
    // Kept: the batch waits for its retry, the rows stay dirty, the peer has
    // the first state only.
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_batch ORDER BY created_at"),
              R"([{"status":"acked"},{"status":"failed_retryable"}])");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_note WHERE NOT sent_to_server"), R"([{"n":2}])");
    auto notes = m_peer->rows("canvas_note");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->size(), 1u);
    // A new session (a stop and a start): the same batch goes again.
    start_state();
    backdate_in_flight();
    settle();
    expect_oracle();
}

TEST_F(SyncWriteFaults, AnEditMadeWhileTheFirstVersionWasInFlightEndsOnBothSides) {
    insert_note(1, "v1");
    EXPECT_EQ(drain(), (std::vector<std::string>{"sent", "idle"}));
    settle();
    edit_note(1, "v1 again");
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "holdReply"}, {"ms", 10000}}}}}));
    auto crashed = driver(std::string(step_after_write_post), 1);
    EXPECT_EQ(crashed.signal, SIGKILL);
    ASSERT_TRUE(m_peer->release_held());
    edit_note(1, "v2");
    backdate_in_flight();
    auto again = driver("none", 0);
    EXPECT_EQ(again.exit_code, 0) << fmt::format("{}", fmt::join(again.lines, "\n"));
    settle();
    expect_oracle();
    EXPECT_EQ(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", faults_id('n', 1))),
              R"([{"content":"v2"}])");
}

// Answers that do not carry a reply: how each ends, and that the retryable
// ones lose nothing.
TEST_F(SyncWriteFaults, RefusalsAndBrokenAnswersAreRetriedOrEndedAsTheTickSays) {
    struct Case {
        const char* name;
        Json fault;
        DbSyncTickStatus status;
        std::uint64_t delay_ms;
        // A request that died before any answer on a reused connection is
        // sent again by the HTTP client itself.
        bool client_may_resend = false;
    };
    const Case cases[] = {
        {"503, Retry-After in seconds",
         {{"kind", "status"}, {"status", 503}, {"retryAfter", "7"}},
         DbSyncTickStatus::RetryableFailure,
         7000},
        {"429, Retry-After as a past date",
         {{"kind", "status"}, {"status", 429}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         DbSyncTickStatus::RetryableFailure,
         1000},
        {"500, Retry-After garbage",
         {{"kind", "status"}, {"status", 500}, {"retryAfter", "soon-ish"}},
         DbSyncTickStatus::RetryableFailure,
         1000},
        {"an HTML 502", {{"kind", "html502"}}, DbSyncTickStatus::RetryableFailure, 1000},
        {"a reply cut mid-body", {{"kind", "cut"}}, DbSyncTickStatus::RetryableFailure, 1000},
        {"a drop before the apply", {{"kind", "dropBeforeApply"}}, DbSyncTickStatus::RetryableFailure, 1000, true},
        {"a delay past the time-out", {{"kind", "delay"}, {"ms", 2600}}, DbSyncTickStatus::RetryableFailure, 1000},
        {"a 302", {{"kind", "redirect"}}, DbSyncTickStatus::TerminalFailure, 60000},
    };
    int note = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert_note(++note, c.name);
        Json fault = c.fault;
        fault["writes"] = true;
        ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({fault})}}));
        auto output = write_once();
        ASSERT_TRUE(output) << output.error().to_string();
        if (!(c.client_may_resend && output->status == DbSyncTickStatus::Sent)) {
            EXPECT_EQ(output->status, c.status) << output->message.value_or("");
            EXPECT_EQ(output->next_delay_ms, c.delay_ms) << output->message.value_or("");
        }
        if (c.status == DbSyncTickStatus::TerminalFailure) {
            // Ended for good: its payload is blocked until the row changes.
            EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_outbox_batch WHERE status = 'failed_terminal'"),
                      R"([{"n":1}])");
            edit_note(note, "edited after the 302");
        }
        // The delayed request may still land at the peer after we gave up.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.fault["kind"] == "delay" ? 800 : 0));
        backdate_in_flight();
        settle();
        expect_oracle();
    }
}

TEST_F(SyncWriteFaults, DuplicateAndOutOfOrderEchoesSettleEachWriteOnce) {
    // The echo arrives twice.
    insert_note(1, "one");
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "echo"}, {"duplicate", true}}}}}));
    EXPECT_EQ(drain(), (std::vector<std::string>{"sent", "idle"}));
    settle();
    expect_oracle();

    // The echo is read before the reply arrives.
    edit_note(1, "echo first");
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "holdReply"}, {"ms", 10000}}}}}));
    auto tick = std::async(std::launch::async, [this] { return write_once(); });
    for (int i = 0; i < 100 && m_peer->held_replies().value_or(0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(read_once());
    ASSERT_TRUE(m_peer->release_held());
    auto output = tick.get();
    ASSERT_TRUE(output);
    backdate_in_flight();
    settle();
    expect_oracle();

    // A group and its note in one batch; the note's echo comes first.
    ASSERT_EQ(sql(fmt::format("INSERT INTO canvas_group (id, context_id, color) VALUES ('{}', '{}', '#a1b2c3')",
                              faults_id('g', 1), faults_context)),
              "OK");
    ASSERT_EQ(sql(fmt::format("INSERT INTO canvas_note (id, context_id, group_id, position_x, position_y, content) "
                              "VALUES ('{}', '{}', '{}', 5, 0, 'in a group')",
                              faults_id('n', 2), faults_context, faults_id('g', 1))),
              "OK");
    ASSERT_TRUE(
        m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "echo"}, {"deferTables", {"canvas_group"}}}}}}));
    EXPECT_EQ(drain().back(), "idle");
    ASSERT_TRUE(read_once());
    ASSERT_TRUE(m_peer->control(Json{{"flushEchoes", true}}));
    settle();
    expect_oracle();
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_group WHERE NOT synced"), R"([{"n":0}])");
}

// Fifty cycles of edits, writes and reads under the peer's seeded schedule,
// with a restart of the peer now and then. The seed is printed on failure.
TEST_F(SyncWriteFaults, ASeededSoakOfFiftyCyclesEndsAtTheLocalIntent) {
    // BC_SYNC_SOAK_SEED replays a failed run.
    const char* given = std::getenv("BC_SYNC_SOAK_SEED");
    const std::uint32_t seed =
        given != nullptr ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE(fmt::format("soak seed {} (BC_SYNC_SOAK_SEED={} replays it)", seed, seed));
    const Json write_faults = Json::array({
        {{"kind", "dropBeforeApply"}},
        {{"kind", "dropAfterApply"}},
        {{"kind", "cut"}},
        {{"kind", "status"}, {"status", 503}, {"retryAfter", "1"}},
        {{"kind", "status"}, {"status", 429}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}},
        {{"kind", "status"}, {"status", 500}, {"retryAfter", "garbage"}},
        {{"kind", "status"}, {"status", 401}},
        {{"kind", "html502"}},
        {{"kind", "echo"}, {"duplicate", true}},
    });
    const Json shape_faults = Json::array({
        {{"kind", "status"}, {"status", 503}},
        {{"kind", "cut"}},
        {{"kind", "html502"}},
    });
    ASSERT_TRUE(m_peer->control(Json{{"schedule",
                                      {{"seed", seed},
                                       {"rate", 0.3},
                                       {"faults", write_faults},
                                       {"shapeRate", 0.05},
                                       {"shapeFaults", shape_faults}}}}));
    std::mt19937 random(seed);
    int notes = 0;
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(fmt::format("cycle {}", cycle));
        const int inserts = notes < 3 ? 2 : static_cast<int>(random() % 2);
        for (int i = 0; i < inserts; ++i) insert_note(++notes, fmt::format("note {} of cycle {}", notes, cycle));
        const int edits = static_cast<int>(random() % 3);
        for (int i = 0; i < edits; ++i) {
            const int n = 1 + static_cast<int>(random() % static_cast<unsigned>(notes));
            edit_note(n, fmt::format("edit {} of cycle {}", i, cycle));
        }
        auto output = write_once();
        ASSERT_TRUE(output) << output.error().to_string();
        if (output->status != DbSyncTickStatus::Sent && output->status != DbSyncTickStatus::Idle) backdate_in_flight();
        ASSERT_TRUE(read_once());
        if (cycle % 17 == 16) {
            ASSERT_TRUE(m_peer->crash_and_restart(BackendPeer::Restart::KeepStateRotateHandles));
            // The schedule lives in the process that was killed.
            ASSERT_TRUE(m_peer->control(Json{{"schedule",
                                              {{"seed", seed + cycle},
                                               {"rate", 0.3},
                                               {"faults", write_faults},
                                               {"shapeRate", 0.05},
                                               {"shapeFaults", shape_faults}}}}));
        }
    }
    auto chosen = m_peer->schedule_log();
    ASSERT_TRUE(m_peer->control(Json{{"schedule", nullptr}}));
    backdate_in_flight();
    settle();
    expect_oracle();
    if (HasFailure() && chosen) ADD_FAILURE() << "faults chosen since the last restart: " << json::dump(*chosen);
}

}  // namespace
}  // namespace bc::plugins::db::sync::testing
