/*
 * Drives a real scheduler through ticks with chosen outcomes and checks the status derived from
 * its state. One helper takes a lane through arm, claim and finish; the tests use it for a table
 * of tick sequences, for the cut of a long message, and for the changes a publisher hands on.
 */
#include "plugins/sync/sync_status.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bc::plugins::db::sync {
namespace {

using namespace std::chrono_literals;

// A tick of `lane` run through the scheduler as the database state runs it:
// armed, claimed, finished with `output`.
void status_tick(SyncScheduler& scheduler, SyncLane lane, DbSyncTickOutput output) {
    const auto now = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    // The same generation goes to arm, claim and finish, so the scheduler has to be started before
    // this runs and not restarted in between.
    const std::uint64_t generation = scheduler.snapshot().generation;
    // Arming fails while a timer is armed already; the claim finds it either way.
    (void)scheduler.arm(lane, 0, generation, now, wall);
    // Read after arming, so the token is that of the timer armed now, whether by the call above or
    // earlier.
    const auto& state = scheduler.snapshot();
    const auto& lane_state = lane == SyncLane::Read ? state.read : state.write;
    // A failed assertion returns from this helper alone. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too.
    ASSERT_EQ(scheduler.claim(lane, generation, lane_state.timer_token), TimerClaim::Run);
    (void)scheduler.finish(lane, generation, output, 1000, now, wall);
}

DbSyncTickOutput status_output(DbSyncTickStatus status, std::optional<std::string> message = std::nullopt) {
    return DbSyncTickOutput{status, std::nullopt, std::move(message)};
}

// Each case gets a fresh scheduler, plays its ticks in order and compares the whole JSON, so a
// leftover error text fails the case as well as a wrong state. A lane may tick twice: read
// offline, write idle, read idle ends as idle, because a lane's latest tick replaces its earlier
// one.
TEST(SyncStatus, FollowsTheLanesLastTicks) {
    struct Tick {
        SyncLane lane;
        DbSyncTickOutput output;
    };
    struct Case {
        const char* name;
        bool start;
        std::vector<Tick> ticks;
        Json expected;
    };
    const auto idle = status_output(DbSyncTickStatus::Idle);
    const auto offline = status_output(DbSyncTickStatus::RetryableFailure, "failed to reach https://127.0.0.1:9");
    const auto terminal = status_output(DbSyncTickStatus::TerminalFailure, "Refreshed access token is already expired");
    const Case cases[] = {
        {"stopped", false, {}, Json{{"state", "off"}, {"error", nullptr}}},
        {"started, nothing ticked yet", true, {}, Json{{"state", "syncing"}, {"error", nullptr}}},
        {"one lane ticked idle", true, {{SyncLane::Read, idle}}, Json{{"state", "syncing"}, {"error", nullptr}}},
        {"both idle",
         true,
         {{SyncLane::Read, idle}, {SyncLane::Write, idle}},
         Json{{"state", "idle"}, {"error", nullptr}}},
        {"rows applied",
         true,
         {{SyncLane::Read, status_output(DbSyncTickStatus::Applied)}, {SyncLane::Write, idle}},
         Json{{"state", "syncing"}, {"error", nullptr}}},
        {"changes sent",
         true,
         {{SyncLane::Read, idle}, {SyncLane::Write, status_output(DbSyncTickStatus::Sent)}},
         Json{{"state", "syncing"}, {"error", nullptr}}},
        {"cut short by a sign-in change",
         true,
         {{SyncLane::Read, DbSyncTickOutput::aborted()}, {SyncLane::Write, idle}},
         Json{{"state", "syncing"}, {"error", nullptr}}},
        {"backend unreachable",
         true,
         {{SyncLane::Read, offline}, {SyncLane::Write, idle}},
         Json{{"state", "offline"}, {"error", "failed to reach https://127.0.0.1:9"}}},
        {"reached again",
         true,
         {{SyncLane::Read, offline}, {SyncLane::Write, idle}, {SyncLane::Read, idle}},
         Json{{"state", "idle"}, {"error", nullptr}}},
        {"a terminal failure outweighs an offline lane",
         true,
         {{SyncLane::Read, offline}, {SyncLane::Write, terminal}},
         Json{{"state", "error"}, {"error", "Refreshed access token is already expired"}}},
        {"a failure without a message",
         true,
         {{SyncLane::Write, status_output(DbSyncTickStatus::RetryableFailure)}, {SyncLane::Read, idle}},
         Json{{"state", "offline"}, {"error", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncScheduler scheduler;
        if (c.start) scheduler.start();
        for (const auto& tick : c.ticks) ASSERT_NO_FATAL_FAILURE(status_tick(scheduler, tick.lane, tick.output));
        EXPECT_EQ(sync_status_json(derive_sync_status(scheduler.snapshot())), c.expected);
    }
}

TEST(SyncStatus, AStopAfterAFailureIsOffAndALongMessageIsCut) {
    SyncScheduler scheduler;
    scheduler.start();
    // 3 + 600 characters and one byte that is not valid UTF-8, so both the repair and the cut are
    // exercised.
    std::string hostile = "<b>" + std::string(600, 'x') + "\xff";
    ASSERT_NO_FATAL_FAILURE(
        status_tick(scheduler, SyncLane::Write, status_output(DbSyncTickStatus::TerminalFailure, hostile)));
    const SyncStatus failed = derive_sync_status(scheduler.snapshot());
    EXPECT_EQ(failed.state, SyncState::Error);
    // The limit of 500 counts the kept characters, 3 for the tag and 497 of the x, and the
    // ellipsis comes on top. Markup is passed through unchanged.
    EXPECT_EQ(failed.error, "<b>" + std::string(497, 'x') + "…");
    scheduler.stop();
    // Stopping wins over the lane's recorded failure and drops its text: the result equals a
    // default status, Off with no error.
    EXPECT_EQ(derive_sync_status(scheduler.snapshot()), SyncStatus{});
}

TEST(SyncStatus, APublisherHandsOnChangesOnlyAndInOrder) {
    SyncScheduler scheduler;
    SyncStatusPublisher publisher;
    std::vector<std::string> seen;
    // Records each status handed on as its name, followed by the error text if there is one, so a
    // change of message alone shows up in the list.
    const auto publish = [&] {
        publisher.publish(scheduler, [&](const SyncStatus& s) {
            seen.push_back(std::string(sync_state_name(s.state)) + (s.error ? ": " + *s.error : ""));
        });
    };
    publish();
    publish();
    scheduler.start();
    publish();
    ASSERT_NO_FATAL_FAILURE(status_tick(scheduler, SyncLane::Read, status_output(DbSyncTickStatus::Idle)));
    publish();
    ASSERT_NO_FATAL_FAILURE(status_tick(scheduler, SyncLane::Write, status_output(DbSyncTickStatus::Idle)));
    publish();
    // A repeated idle tick leaves the status equal to the last one, so nothing is recorded for it.
    ASSERT_NO_FATAL_FAILURE(status_tick(scheduler, SyncLane::Read, status_output(DbSyncTickStatus::Idle)));
    publish();
    ASSERT_NO_FATAL_FAILURE(
        status_tick(scheduler, SyncLane::Read, status_output(DbSyncTickStatus::RetryableFailure, "timed out")));
    publish();
    // The state stays Offline, but the new message makes the status differ, so this one is handed
    // on.
    ASSERT_NO_FATAL_FAILURE(
        status_tick(scheduler, SyncLane::Read, status_output(DbSyncTickStatus::RetryableFailure, "refused")));
    publish();
    scheduler.stop();
    publish();
    // Nine calls give six entries. The second call, the one after the read lane's first idle tick
    // (still syncing, as the write lane has not ticked) and the one after its second idle tick add
    // nothing.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"off", "syncing", "idle", "offline: timed out", "offline: refused", "off"}));
}

}  // namespace
}  // namespace bc::plugins::db::sync
