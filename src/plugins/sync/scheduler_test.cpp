/*
 * Checks the scheduler's decisions by handing it made-up times, so no test waits for a timer. The
 * first tests cover the free functions: bounded settings, saturating delays, UTC texts and the
 * tick's debug line. The fixture tests then play the caller's part, arming a lane, claiming with
 * the token and finishing with an output, and compare snapshots of the state between the steps.
 * Those that loop over cases reuse one scheduler and stop it before each case, so generations and
 * tokens keep rising from case to case.
 */
#include "plugins/sync/scheduler.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

namespace bc::plugins::db::sync {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The largest delay a tick can ask for, far beyond what either clock can hold.
constexpr std::uint64_t sched_never = std::numeric_limits<std::uint64_t>::max();

// The sum of days and milliseconds is cast to the system clock's own tick, whose length differs
// between standard libraries.
WallTime sched_wall(std::chrono::sys_days day, milliseconds since_midnight = 0ms) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(day.time_since_epoch() + since_midnight));
}

TEST(SyncTickSettings, OverridesFollowTheSettingsTable) {
    // The overrides are listed as read interval, idle write interval, back-off and batch limit;
    // the numbers after them are the values expected in force, in the same order.
    struct Case {
        const char* name;
        SyncSettingOverrides overrides;
        std::uint64_t read, idle_write, backoff;
        std::int64_t batch;
    };
    const Case cases[] = {
        {"none: the defaults", {}, 1000, 60000, 30000, 100},
        {"intervals of 100 or less become 100", {0, 100, std::nullopt, std::nullopt}, 100, 100, 30000, 100},
        {"intervals above 100 stay", {101, 250000, std::nullopt, std::nullopt}, 101, 250000, 30000, 100},
        {"back-off below 1 s", {std::nullopt, std::nullopt, 999, std::nullopt}, 1000, 60000, 1000, 100},
        {"back-off above 1 h", {std::nullopt, std::nullopt, sched_never, std::nullopt}, 1000, 60000, 3600000, 100},
        {"back-off inside", {std::nullopt, std::nullopt, 45000, std::nullopt}, 1000, 60000, 45000, 100},
        {"negative batch limit", {std::nullopt, std::nullopt, std::nullopt, -5}, 1000, 60000, 30000, 0},
        {"batch limit above 1000", {std::nullopt, std::nullopt, std::nullopt, 1001}, 1000, 60000, 30000, 1000},
        {"batch limit 0 stays", {std::nullopt, std::nullopt, std::nullopt, 0}, 1000, 60000, 30000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = sync_tick_settings(DbSyncRunInput{c.overrides, "https://api.example"});
        // Bounding changes only the values in force: a back-off override of 999 is still 999 in
        // the input, while the setting beside it is 1000.
        EXPECT_EQ(settings.input.overrides, c.overrides) << "the input keeps the overrides as they were";
        EXPECT_EQ(settings.input.api_url, "https://api.example");
        EXPECT_EQ(settings.read_interval_ms, c.read);
        EXPECT_EQ(settings.idle_write_interval_ms, c.idle_write);
        EXPECT_EQ(settings.backoff_ms, c.backoff);
        EXPECT_EQ(settings.batch_limit, c.batch);
    }
}

TEST(SyncSchedulerClock, DelaysSaturateInsteadOfOverflowing) {
    const SteadyTime base = SteadyTime(5s);
    EXPECT_EQ(add_delay_saturating(base, 0), base);
    EXPECT_EQ(add_delay_saturating(base, 1500), base + 1500ms);
    EXPECT_EQ(add_delay_saturating(base, sched_never), SteadyTime::max());
    // Just 1 ms of room is left here, so a delay of 2 has to give the maximum and not wrap round
    // to a time in the past.
    EXPECT_EQ(add_delay_saturating(SteadyTime::max() - 1ms, 2), SteadyTime::max());
    const WallTime now = std::chrono::system_clock::now();
    EXPECT_EQ(add_delay_saturating(now, 60000), now + 60s);
    EXPECT_EQ(add_delay_saturating(now, sched_never), WallTime::max());
    // The largest wall time still reads as a time.
    EXPECT_EQ(format_wall_time(WallTime::max()).size(), std::string("2025-01-31T09:30:00.000Z").size());
}

TEST(SyncSchedulerClock, WallTimesAreRfc3339WithMillisecondsInUtc) {
    using namespace std::chrono;
    struct Case {
        WallTime at;
        const char* text;
    };
    // The cases cover a leap day, padding of the milliseconds (7 ms reads .007), cutting of finer
    // digits and the epoch itself.
    const Case cases[] = {
        {sched_wall(2025y / January / 31, 9h + 30min), "2025-01-31T09:30:00.000Z"},
        {sched_wall(2024y / February / 29, 23h + 59min + 59s + 7ms), "2024-02-29T23:59:59.007Z"},
        // Microseconds are cut, not rounded.
        {sched_wall(1999y / December / 31, 1h) + 999999us, "1999-12-31T01:00:00.999Z"},
        {WallTime{}, "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_wall_time(c.at), c.text);
}

TEST(SyncTickOutputLine, WrittenOnlyForOutputsWorthReading) {
    auto capture = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(capture, log::Level::Debug);
    using S = DbSyncTickStatus;
    struct Case {
        DbSyncTickOutput output;
        // Unset means that nothing may be logged for this output; otherwise it is the part of the
        // line after the prefix.
        std::optional<std::string> line;
    };
    // The level and target come first, then the tag that log_sync_debug adds, then the lane name
    // and fixed words from log_sync_tick_output.
    const std::string prefix = "DEBUG brindlecourt_lib::plugins::db::state [db-sync] read tick output: ";
    const std::vector<Case> cases = {
        {{S::Sent, 100, std::string("batch sent")}, std::nullopt},
        {{S::Sent, std::nullopt, std::nullopt}, std::nullopt},
        {{S::Idle, 60000, std::nullopt}, std::nullopt},
        {{S::Applied, std::nullopt, std::nullopt}, std::nullopt},
        {{S::Idle, std::nullopt, std::string("nothing to send")},
         "status=Idle, nextDelayMs=none, message=nothing to send"},
        {{S::Applied, 100, std::string("catching up")}, "status=Applied, nextDelayMs=100, message=catching up"},
        {{S::Aborted, 1000, std::nullopt}, "status=Aborted, nextDelayMs=1000, message=none"},
        {{S::RetryableFailure, 30000, std::string("HTTP 503")},
         "status=RetryableFailure, nextDelayMs=30000, message=HTTP 503"},
        {{S::TerminalFailure, std::nullopt, std::string("401")},
         "status=TerminalFailure, nextDelayMs=none, message=401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.value_or("nothing"));
        log_sync_tick_output("read", c.output);
        const auto lines = capture->take();
        // Comparing the whole list also catches a second line, not just a wrong or an absent one.
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{prefix + *c.line} : std::vector<std::string>{});
    }
    // Debug off for the target: nothing, and the line is not even built.
    log::testing::replace_logger(capture, log::Level::Info);
    log_sync_tick_output("write", {S::Aborted, 1000, std::string("x")});
    EXPECT_TRUE(capture->take().empty());
    // The checks above are all EXPECTs, which do not leave the test on failure, so the capture
    // logger is taken out again in any case.
    log::testing::replace_logger(nullptr, log::Level::Off);
}

// The scheduler's decisions, with the times passed in.
class SyncSchedulerDecisions : public ::testing::Test {
protected:
    // t0 and w0 stand for the same moment on the two clocks: due_at is checked against the first,
    // the formatted texts against the second.
    static constexpr SteadyTime t0 = SteadyTime(100s);
    const WallTime w0 = sched_wall(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31), 9h + 30min);

    // Started, both first ticks claimed and recorded with `write_output`
    // (the read lane idle), at t0.
    std::uint64_t run_first_ticks(const DbSyncTickOutput& write_output, std::uint64_t write_delay) {
        // This helper returns a value, and the ASSERT macros work only in functions returning
        // void, so it uses EXPECT and skips a lane that was not armed before its token is read.
        const auto started = m_scheduler.start();
        EXPECT_TRUE(started.changed);
        const std::uint64_t g = started.generation;
        for (SyncLane lane : {SyncLane::Read, SyncLane::Write}) {
            const auto armed = m_scheduler.arm(lane, 0, g, t0, w0);
            EXPECT_TRUE(armed);
            if (!armed) continue;
            EXPECT_EQ(armed->due_at, t0);
            EXPECT_EQ(m_scheduler.claim(lane, g, armed->token), TimerClaim::Run);
        }
        // Each finish arms the lane's following timer, so both lanes leave here with a timer
        // pending and a last status set. The empty output is an idle one without a message.
        m_scheduler.finish(SyncLane::Read, g, {}, 1000, t0, w0);
        m_scheduler.finish(SyncLane::Write, g, write_output, write_delay, t0, w0);
        return g;
    }

    // The fixture is built anew for each test, so a test starts at generation 0 with both lane
    // tokens at 0.
    SyncScheduler m_scheduler;
};

TEST_F(SyncSchedulerDecisions, AWakeMovesOnlyAnIdleLaneWhoseTimerIsDueLaterThanFiveSeconds) {
    using S = DbSyncTickStatus;
    struct Case {
        const char* name;
        DbSyncTickOutput output;
        std::uint64_t delay;
        // Negative when the timer is already overdue at the wake: the sent case is due at t0 + 100
        // ms, which is 900 ms before t0 + 1 s.
        std::chrono::milliseconds due_after;  // from t0 + 1 s, when the wake comes
    };
    const Case cases[] = {
        {"idle, due in 60 s: moved to 5 s", {S::Idle, std::nullopt, std::nullopt}, 60000, 5000ms},
        {"idle, due in 5.5 s: moved to 5 s", {S::Idle, 6500, std::nullopt}, 6500, 5000ms},
        {"idle, due within 5 s: kept", {S::Idle, 5500, std::nullopt}, 5500, 4500ms},
        {"retryable: the back-off kept", {S::RetryableFailure, 30000, std::string("503")}, 30000, 29000ms},
        {"sent: kept", {S::Sent, 100, std::nullopt}, 100, -900ms},
        {"applied, far: kept", {S::Applied, 60000, std::nullopt}, 60000, 59000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Does nothing in the first round. Later it clears the previous case's timers, without
        // which the start in run_first_ticks would report no change.
        m_scheduler.stop();
        run_first_ticks(c.output, c.delay);
        // In the first case this is 2: one token from the first arm and one from the finish.
        const std::uint64_t token = m_scheduler.snapshot().write.timer_token;
        const SteadyTime now = t0 + 1s;
        const auto moved = m_scheduler.request_write_wake(now, w0 + 1s);
        const auto write = m_scheduler.snapshot().write;
        ASSERT_TRUE(write.due_at);
        EXPECT_EQ(*write.due_at, now + c.due_after);
        // A wake that returns no timer must leave the token alone, or the pending timer would find
        // itself stale and the lane would stop ticking.
        EXPECT_EQ(moved.has_value(), write.timer_token != token);
        if (moved) {
            EXPECT_EQ(moved->due_at, now + 5s);
            // The wake comes at 09:30:01 wall time, and 5 s later is 09:30:06.
            EXPECT_EQ(write.next_run_at, "2025-01-31T09:30:06.000Z");
            // The superseded timer finds another token and ends.
            EXPECT_EQ(m_scheduler.claim(SyncLane::Write, moved->generation, token), TimerClaim::Stale);
            // A second change within those 5 s does not move it again.
            EXPECT_FALSE(m_scheduler.request_write_wake(now + 2s, w0 + 2s));
            // At now + 2 s a wake would aim for now + 7 s, and the timer due at now + 5 s comes
            // sooner, so a run of changes cannot keep pushing the tick back.
            EXPECT_EQ(m_scheduler.snapshot().write.due_at, now + 5s);
        }
    }
}

TEST_F(SyncSchedulerDecisions, AWakeDuringAWriteTickShortensOnlyAnIdleEnd) {
    using S = DbSyncTickStatus;
    struct Case {
        const char* name;
        DbSyncTickOutput output;
        std::uint64_t delay;
        // Counted from the finish at t0 + 1 s, not from the wake at t0.
        std::chrono::milliseconds due_after;
    };
    const Case cases[] = {
        {"idle: at most 5000", {S::Idle, std::nullopt, std::nullopt}, 60000, 5000ms},
        {"idle asking less: its own", {S::Idle, 2000, std::nullopt}, 2000, 2000ms},
        {"sent: its own delay", {S::Sent, 20000, std::nullopt}, 20000, 20000ms},
        {"retryable: its back-off", {S::RetryableFailure, 30000, std::nullopt}, 30000, 30000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_scheduler.stop();
        const std::uint64_t g = m_scheduler.start().generation;
        const auto armed = m_scheduler.arm(SyncLane::Write, 0, g, t0, w0);
        ASSERT_TRUE(armed);
        ASSERT_EQ(m_scheduler.claim(SyncLane::Write, g, armed->token), TimerClaim::Run);
        // No timer comes back because the tick is still in flight; the wake is only noted in the
        // lane. That happens before the last status is looked at, so it also works during a lane's
        // very first tick.
        EXPECT_FALSE(m_scheduler.request_write_wake(t0, w0)) << "kept for the finish";
        EXPECT_TRUE(m_scheduler.snapshot().write.wake_requested);
        const auto finished = m_scheduler.finish(SyncLane::Write, g, c.output, c.delay, t0 + 1s, w0 + 1s);
        ASSERT_TRUE(finished.next);
        EXPECT_EQ(finished.next->due_at, t0 + 1s + c.due_after);
        // The finish uses up the wake, so it cannot shorten the tick after this one as well.
        EXPECT_FALSE(m_scheduler.snapshot().write.wake_requested);
    }
}

TEST_F(SyncSchedulerDecisions, ALaneNeverHasTwoTimersNorTwoTicks) {
    const std::uint64_t g = m_scheduler.start().generation;
    const auto first = m_scheduler.arm(SyncLane::Read, 0, g, t0, w0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(m_scheduler.arm(SyncLane::Read, 0, g, t0, w0)) << "a timer is armed";
    EXPECT_FALSE(m_scheduler.arm(SyncLane::Read, 0, g + 1, t0, w0)) << "another generation";
    // A wrong token leaves the armed timer in place, which is why the right token can still run
    // the tick next.
    EXPECT_EQ(m_scheduler.claim(SyncLane::Read, g, first->token + 1), TimerClaim::Stale);
    EXPECT_EQ(m_scheduler.claim(SyncLane::Read, g, first->token), TimerClaim::Run);
    EXPECT_FALSE(m_scheduler.arm(SyncLane::Read, 0, g, t0, w0)) << "a tick is in flight";
    // claim does not change the token, so the same one still matches here; in_flight is what
    // prevents a second tick.
    EXPECT_EQ(m_scheduler.claim(SyncLane::Read, g, first->token), TimerClaim::Consumed)
        << "the same timer again while its tick runs: consumed, no second tick";
    const auto done = m_scheduler.finish(SyncLane::Read, g, {}, 1000, t0, w0);
    EXPECT_TRUE(done.recorded);
    ASSERT_TRUE(done.next);
    // Arming is the only step here that raises the token, from 1 to 2; claims and refused arms
    // leave it as it is.
    EXPECT_EQ(done.next->token, first->token + 1);
    EXPECT_EQ(done.next->due_at, t0 + 1s);
}

TEST_F(SyncSchedulerDecisions, StopAndHaltKeepTheLastRecordsAndMakeEverythingOutstandingStale) {
    using S = DbSyncTickStatus;
    const std::uint64_t g = run_first_ticks({S::Applied, 100, std::string("caught up")}, 100);
    const auto before = m_scheduler.snapshot();
    ASSERT_TRUE(before.read.next_run_at && before.write.next_run_at);
    const auto read_token = before.read.timer_token;

    // A halt: the read tick ends terminal_failure.
    ASSERT_EQ(m_scheduler.claim(SyncLane::Read, g, read_token), TimerClaim::Run);
    // The 30000 ms are ignored: a terminal failure arms no timer, whatever delay comes with it.
    const auto halted = m_scheduler.finish(SyncLane::Read, g, {S::TerminalFailure, 30000, std::string("boom")}, 30000,
                                           t0 + 1s, w0 + 1s);
    EXPECT_TRUE(halted.recorded && halted.halted);
    EXPECT_FALSE(halted.next);
    auto state = m_scheduler.snapshot();
    EXPECT_TRUE(state.running);
    EXPECT_TRUE(state.halted);
    EXPECT_EQ(state.generation, g + 1);
    // The write lane had a timer pending, so this shows that a failure in one lane clears both.
    for (const SyncLaneState* lane : {&state.read, &state.write}) {
        EXPECT_FALSE(lane->next_run_at || lane->due_at || lane->in_flight || lane->wake_requested);
    }
    EXPECT_EQ(state.read.last_status, S::TerminalFailure);
    EXPECT_EQ(state.read.last_message, "boom");
    EXPECT_EQ(state.read.last_run_at, "2025-01-31T09:30:01.000Z");
    EXPECT_EQ(state.write.last_status, S::Applied) << "the other lane's record stays";
    // The token is unchanged by the halt, so the stale claim further down is refused on its
    // generation alone.
    EXPECT_EQ(state.write.timer_token, before.write.timer_token);

    // Halted: no timer, no wake, and a start changes nothing.
    EXPECT_FALSE(m_scheduler.arm(SyncLane::Write, 0, g + 1, t0, w0));
    EXPECT_FALSE(m_scheduler.request_write_wake(t0, w0));
    // The scheduler is halted but still running, and a start acts only on one that is stopped.
    EXPECT_FALSE(m_scheduler.start().changed);
    EXPECT_EQ(m_scheduler.claim(SyncLane::Write, g, before.write.timer_token), TimerClaim::Stale);
    // The write tick of the halted generation would be dropped.
    EXPECT_FALSE(m_scheduler.finish(SyncLane::Write, g, {}, 100, t0, w0).recorded);

    // A stop and a start: running again, overrides unset, a new generation.
    EXPECT_TRUE(m_scheduler.stop().changed);
    EXPECT_FALSE(m_scheduler.snapshot().running);
    EXPECT_FALSE(m_scheduler.stop().changed) << "a second stop changes nothing";
    const auto restarted = m_scheduler.start();
    EXPECT_TRUE(restarted.changed);
    // The halt, the first stop and the start each add one; the second stop and the refused start
    // add nothing.
    EXPECT_EQ(restarted.generation, g + 3);
    EXPECT_TRUE(m_scheduler.arm(SyncLane::Read, 0, g + 3, t0, w0)) << "the new generation arms";
    EXPECT_EQ(m_scheduler.overrides(), std::nullopt);
    // The read lane's record outlives the halt, the stop and the restart, and stays until its next
    // tick finishes.
    EXPECT_EQ(m_scheduler.snapshot().read.last_message, "boom");
}

}  // namespace
}  // namespace bc::plugins::db::sync
