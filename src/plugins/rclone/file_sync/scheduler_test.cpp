/*
 * Exercises the scheduler with a hand-driven clock, checking which root is picked, what state it
 * ends in and when it is due again. The fixture tests run whole queue, start and finish cycles,
 * while a table of small cases covers state changes around reconciling, blocking, withdrawing and
 * retiring. A last test works at the end of the clock's range.
 */
#include "plugins/rclone/file_sync/scheduler.hpp"

#include <gtest/gtest.h>

namespace bc::plugins::rclone::file_sync::scheduler {
namespace {

using std::chrono::seconds;

constexpr RootId A = uuid::bytes_of("00000000-0000-4000-8000-00000000000a");
constexpr RootId B = uuid::bytes_of("00000000-0000-4000-8000-00000000000b");
constexpr RootId C = uuid::bytes_of("00000000-0000-4000-8000-00000000000c");
// The leading ff bytes make D sort after A, B and C, which decides ties between equal due times.
constexpr RootId D = uuid::bytes_of("ffffffff-0000-4000-8000-000000000000");

// The clock starts at 1000 s rather than zero, and the tests move it through advance, so due times
// can be compared exactly.
class SchedulerTest : public ::testing::Test {
protected:
    TimePoint now() const { return m_clock.now(); }
    void advance(seconds d) { m_clock.advance(d); }
    // Queues, starts and finishes the next root; returns its id.
    std::optional<RootId> run_next(RootOutcome outcome) {
        auto id = m_scheduler.queue_next_root(now());
        // An empty result means nothing could be queued, so there is no id to start or finish.
        if (!id) return id;
        m_scheduler.start_queued_root(*id);
        EXPECT_EQ(m_scheduler.root(*id)->state, RootState::Running);
        // No time passes between queueing and finishing, so the new due time is now() plus the
        // interval.
        m_scheduler.finish_root(*id, outcome, now());
        return id;
    }

    runtime::ManualClock m_clock{TimePoint(seconds(1000))};
    FileSyncScheduler m_scheduler;
};

TEST_F(SchedulerTest, TheActiveRootGoesFirstThenOneBackgroundTurnThenItWaits) {
    // The active root is listed second and the ids are out of order, so neither list position nor
    // insertion order can explain the picks below.
    EXPECT_EQ(m_scheduler.reconcile_inventory(now(), {{false, C}, {true, B}, {false, A}}), 0u);
    for (auto id : {A, B, C}) {
        EXPECT_EQ(m_scheduler.root(id)->state, RootState::Idle);
        EXPECT_EQ(m_scheduler.root(id)->due, now());
    }
    EXPECT_EQ(run_next(RootOutcome::Succeeded), B);
    EXPECT_EQ(m_scheduler.root(B)->due, now() + seconds(30));
    // The background turn: the smaller id of two equally due roots.
    EXPECT_EQ(run_next(RootOutcome::Succeeded), A);
    EXPECT_EQ(m_scheduler.root(A)->due, now() + seconds(60));
    // C is overdue but waits for the idle active root.
    EXPECT_EQ(m_scheduler.queue_next_root(now()), std::nullopt);
    // C has been due since 1000 s, yet the wake-up is B's 1030 s, because C may not run before B.
    EXPECT_EQ(m_scheduler.next_wake_at(), now() + seconds(30));
    advance(seconds(30));
    EXPECT_EQ(run_next(RootOutcome::Succeeded), B);
    // B's second success opens another background turn; A is not due until 1060 s, so C gets it.
    EXPECT_EQ(run_next(RootOutcome::Succeeded), C);
}

TEST_F(SchedulerTest, WithoutAnActiveContextRootsRunInDueOrderWithoutAlternation) {
    (void)m_scheduler.reconcile_inventory(now(), {{false, D}, {false, B}, {false, A}});
    // All three are due at 1000 s, so the smallest id wins although it was listed last.
    EXPECT_EQ(run_next(RootOutcome::Succeeded), A);
    advance(seconds(1));
    EXPECT_EQ(run_next(RootOutcome::Succeeded), B);
    advance(seconds(1));
    EXPECT_EQ(run_next(RootOutcome::Succeeded), D);
    EXPECT_EQ(m_scheduler.queue_next_root(now()), std::nullopt);
    // Now is 1002 s, and the earliest due time is A's, 1000 + 60 = 1060 s; B and D follow at 1061
    // s and 1062 s.
    EXPECT_EQ(m_scheduler.next_wake_at(), now() - seconds(2) + seconds(60));
    advance(seconds(58));
    EXPECT_EQ(run_next(RootOutcome::Succeeded), A);
}

TEST_F(SchedulerTest, FailuresBackOffAndASuccessResetsTheCount) {
    (void)m_scheduler.reconcile_inventory(now(), {{false, A}});
    // Each pair is an outcome and the wait it must cause; the fourth failure shows the delay
    // staying at 60 s, and the last one shows it back at 5 s after a success.
    const std::vector<std::pair<RootOutcome, seconds>> steps = {
        {RootOutcome::Failed, seconds(5)},  {RootOutcome::Failed, seconds(15)},    {RootOutcome::Failed, seconds(60)},
        {RootOutcome::Failed, seconds(60)}, {RootOutcome::Succeeded, seconds(60)}, {RootOutcome::Failed, seconds(5)},
    };
    std::uint64_t failures = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(run_next(steps[i].first), A);
        failures = steps[i].first == RootOutcome::Failed ? failures + 1 : 0;
        EXPECT_EQ(m_scheduler.root(A)->failures, failures);
        EXPECT_EQ(m_scheduler.root(A)->due, now() + steps[i].second);
        // One second before the due time nothing is picked; the next round then runs at exactly
        // the due time, which pins the boundary from both sides.
        EXPECT_EQ(m_scheduler.queue_next_root(now() + steps[i].second - seconds(1)), std::nullopt);
        advance(steps[i].second);
    }
}

// Each case gets its own scheduler and clock, so cases do not depend on their order. Many finish a
// root without starting it, which works because finish_root checks the current id and not the
// Running state.
TEST_F(SchedulerTest, EdgeCasesOfTheStateTable) {
    struct Case {
        const char* name;
        std::function<void(FileSyncScheduler&, runtime::ManualClock&)> run;
    };
    const std::vector<Case> cases = {
        {"an attention root is never picked again while listed",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}});
             auto id = s.queue_next_root(c.now());
             s.finish_root(*id, RootOutcome::NeedsAttention, c.now());
             EXPECT_EQ(s.root(A)->state, RootState::Blocked);
             // Neither an hour of waiting nor the switch to active below lifts the Blocked state.
             c.advance(seconds(3600));
             (void)s.reconcile_inventory(c.now(), {{true, A}});
             EXPECT_EQ(s.queue_next_root(c.now()), std::nullopt);
             EXPECT_EQ(s.next_wake_at(), std::nullopt);
             // Leaving the inventory retires the root, and coming back creates a fresh Idle entry
             // that is due at once.
             EXPECT_EQ(s.reconcile_inventory(c.now(), {}), 1u);
             (void)s.reconcile_inventory(c.now(), {{false, A}});
             EXPECT_EQ(s.queue_next_root(c.now()), A);
         }},
        {"a context that becomes active while backing off is due at once, a blocked one is not",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}, {false, B}});
             // A wins the tie on its smaller id and backs off until 1005 s; B is then the only
             // root due and becomes Blocked.
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::Failed, c.now());
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::NeedsAttention, c.now());
             const auto blocked_due = s.root(B)->due;
             c.advance(seconds(1));
             (void)s.reconcile_inventory(c.now(), {{true, A}, {true, B}});
             // Activation moves A's due time from 1005 s forward to the current 1001 s.
             EXPECT_EQ(s.root(A)->due, c.now());
             // B turned active in the same call but keeps its old due time of 1000 s.
             EXPECT_EQ(s.root(B)->due, blocked_due);
             EXPECT_EQ(s.queue_next_root(c.now()), A);
         }},
        {"a queued root whose context is deleted frees the current slot",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}, {false, B}});
             EXPECT_EQ(s.queue_next_root(c.now()), A);
             // B is due, but the slot already holds A.
             EXPECT_EQ(s.queue_next_root(c.now()), std::nullopt);
             EXPECT_EQ(s.reconcile_inventory(c.now(), {{false, B}}), 1u);
             EXPECT_EQ(s.root(A)->state, RootState::Retired);
             EXPECT_FALSE(s.current());
             EXPECT_EQ(s.queue_next_root(c.now()), B);
         }},
        {"a running root whose context is deleted stays current",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}, {false, B}});
             // Starting A is what sets this case apart from the previous one: a Running root keeps
             // the slot when it is retired.
             s.start_queued_root(*s.queue_next_root(c.now()));
             EXPECT_EQ(s.reconcile_inventory(c.now(), {{false, B}}), 1u);
             EXPECT_TRUE(s.current());
             // No wake-up is offered while the slot is taken, even though B is due.
             EXPECT_EQ(s.next_wake_at(), std::nullopt);
         }},
        {"finishing another id only clears the current root",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}, {false, B}});
             EXPECT_EQ(s.queue_next_root(c.now()), A);
             // The slot held A, so the call empties it and returns before touching either entry; A
             // keeps Queued and B gets no failure.
             s.finish_root(B, RootOutcome::Failed, c.now());
             EXPECT_FALSE(s.current());
             EXPECT_EQ(s.root(A)->state, RootState::Queued);
             EXPECT_EQ(s.root(B)->state, RootState::Idle);
             EXPECT_EQ(s.root(B)->failures, 0u);
         }},
        {"a withdrawn root stays queued and is not picked until it returns",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}});
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::Withdrawn, c.now());
             EXPECT_EQ(s.root(A)->state, RootState::Queued);
             // The slot is free again, so it is the Queued state that keeps A from being picked.
             EXPECT_EQ(s.queue_next_root(c.now()), std::nullopt);
             EXPECT_EQ(s.next_wake_at(), std::nullopt);
         }},
        {"an outcome above 3 is a withdrawal",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}});
             // The enum has a fixed underlying type, so 9 is a valid value; it matches no named
             // case and lands in the default branch.
             s.finish_root(*s.queue_next_root(c.now()), static_cast<RootOutcome>(9), c.now());
             EXPECT_EQ(s.root(A)->state, RootState::Queued);
         }},
        {"start of an id that is not current does nothing",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}, {false, B}});
             // Nothing has been queued, so the current slot is empty and the call returns early.
             s.start_queued_root(A);
             EXPECT_EQ(s.root(A)->state, RootState::Idle);
         }},
        {"a retired root that returns starts over",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{false, A}});
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::Failed, c.now());
             EXPECT_EQ(s.reconcile_inventory(c.now(), {}), 1u);
             // A is already Retired, and only newly retired roots are counted.
             EXPECT_EQ(s.reconcile_inventory(c.now(), {}), 0u);
             c.advance(seconds(1));
             (void)s.reconcile_inventory(c.now(), {{false, A}});
             EXPECT_EQ(s.root(A)->failures, 0u);
             // The 5 s backoff would have ended at 1005 s; the new entry is due at 1001 s, the
             // moment of return.
             EXPECT_EQ(s.root(A)->due, c.now());
             EXPECT_EQ(s.root(A)->state, RootState::Idle);
         }},
        {"no active context in the inventory clears the turns",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{true, A}, {false, B}, {false, C}});
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::Succeeded, c.now());
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::Succeeded, c.now());
             // A succeeded and B used the background turn, so C waits for A, which is due at 1030
             // s.
             EXPECT_EQ(s.queue_next_root(c.now()), std::nullopt);
             (void)s.reconcile_inventory(c.now(), {{false, A}, {false, B}, {false, C}});
             // With no active root left the turns are cleared, and C, due since 1000 s, runs
             // without waiting for A.
             EXPECT_EQ(s.queue_next_root(c.now()), C);
         }},
        {"a blocked active root lets the others run freely",
         [](FileSyncScheduler& s, runtime::ManualClock& c) {
             (void)s.reconcile_inventory(c.now(), {{true, A}, {false, B}, {false, C}});
             // Only a success of the active root opens a background turn, so no turn flag is set
             // here and B and C follow one another by due time and id.
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::NeedsAttention, c.now());
             s.finish_root(*s.queue_next_root(c.now()), RootOutcome::Succeeded, c.now());
             EXPECT_EQ(s.queue_next_root(c.now()), C);
         }},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all of them share one test body.
        SCOPED_TRACE(c.name);
        FileSyncScheduler scheduler;
        runtime::ManualClock clock{TimePoint(seconds(1000))};
        c.run(scheduler, clock);
    }
}

// Every instant here is the clock's maximum, so adding 30 s or 5 s must stop at that value instead
// of wrapping to an early time.
TEST(SchedulerClockTest, DueTimesNeverWrapPastTheClocksEnd) {
    FileSyncScheduler far;
    (void)far.reconcile_inventory(TimePoint::max(), {{true, A}});
    far.finish_root(*far.queue_next_root(TimePoint::max()), RootOutcome::Succeeded, TimePoint::max());
    EXPECT_EQ(far.root(A)->due, TimePoint::max());
    (void)far.reconcile_inventory(TimePoint::max(), {{true, A}});
    // The due time equals now, so A can be picked again even at the end of the range.
    far.finish_root(*far.queue_next_root(TimePoint::max()), RootOutcome::Failed, TimePoint::max());
    EXPECT_EQ(far.root(A)->due, TimePoint::max());
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync::scheduler
