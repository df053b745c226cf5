/*
 * Drives a semaphore through its public calls and uses channels, one-shots and atomics to see from
 * the test thread what the continuations did. Where queueing matters, a test first takes the free
 * permits, so that later acquires must wait, and then releases one to start the hand-over.
 * Reference counts on a captured token show when a queued continuation is destroyed. Blocking
 * receives stop after 10 seconds, so a lost permit shows up as a failure and not as a hang.
 */
#include "runtime/fair_semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/thread_name.hpp"

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

// With one permit the continuations cannot overlap: each sends its number before its permit
// parameter dies, and only that death serves the next waiter. The channel order is therefore the
// grant order, however many worker threads run.
TEST(FairSemaphore, GrantsInArrivalOrderAndEachHolderPassesItOn) {
    Runtime rt({.name = "t-fair"});
    FairSemaphore lock(1);
    auto first = lock.try_acquire();
    ASSERT_TRUE(first.has_value());
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 8; ++i) {
        (void)lock.acquire(
            [i, tx = tx](SemaphorePermit permit) mutable {
                EXPECT_TRUE(permit.holds());
                (void)tx.try_send(i);
            },
            RunOn::Worker, rt);
    }
    EXPECT_EQ(lock.waiting(), 8u);
    // Nobody overtakes the queue while it waits, not even a free-permit probe.
    EXPECT_FALSE(lock.try_acquire().has_value());
    // This single release starts the whole chain: waiter 0 gets the permit, and its end passes it
    // to waiter 1, and so on up to 7.
    first->release();
    std::vector<int> order;
    for (int i = 0; i < 8; ++i) {
        auto got = rx.recv_for(10s);
        ASSERT_TRUE(got.has_value());
        order.push_back(*got);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The last continuation's permit came back once it ended.
    auto back = lock.acquire_oneshot().wait_for(10s);
    EXPECT_TRUE(back.has_value());
    // `back` still holds the permit here, so none is free.
    EXPECT_EQ(lock.available(), 0u);
}

TEST(FairSemaphore, WaitersHoldNoThread) {
    Runtime rt({.name = "t-nothread"});
    FairSemaphore probes(5);
    std::vector<SemaphorePermit> held;
    for (int i = 0; i < 5; ++i) held.push_back(*probes.try_acquire());
    std::atomic<int> ran{0};
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 500; ++i) {
        (void)probes.acquire([&ran, tx = tx](SemaphorePermit) mutable { (void)tx.try_send(++ran); },
                             i % 2 == 0 ? RunOn::Worker : RunOn::Blocking, rt);
    }
    EXPECT_EQ(probes.waiting(), 500u);
    // Pool threads start only when a task is submitted, and a queued wait submits nothing until
    // its grant.
    EXPECT_EQ(rt.worker_stats().threads, 0u);
    EXPECT_EQ(rt.blocking_stats().threads, 0u);
    // Destroys five permits, so five waiters are granted; the other 495 are served as earlier
    // continuations end.
    held.clear();
    // Up to five continuations run at once, so the numbers may arrive out of order; only their
    // count is checked.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(rx.recv_for(10s).has_value());
    EXPECT_EQ(ran.load(), 500);
    // A continuation sends before its permit is released, so the last message may arrive while
    // permits are still out. Waiting for the threads to finish makes the count of 5 below
    // reliable.
    EXPECT_TRUE(rt.shutdown(10s));
    EXPECT_EQ(probes.available(), 5u);
}

// Two permits let both acquires be granted without waiting for each other.
TEST(FairSemaphore, RunsOnThePoolAsked) {
    Runtime rt({.name = "t-where"});
    FairSemaphore sem(2);
    auto [tx, rx] = unbounded_channel<std::string>();
    (void)sem.acquire([tx = tx](SemaphorePermit) mutable { (void)tx.try_send(current_thread_name()); }, RunOn::Blocking,
                      rt);
    (void)sem.acquire([tx = tx](SemaphorePermit) mutable { (void)tx.try_send(current_thread_name()); }, RunOn::Worker,
                      rt);
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) names.push_back(rx.recv_for(10s).value_or("none"));
    // Arrival order is not fixed, but "block" sorts before "worker", so index 0 is the blocking
    // thread. A receive that timed out gives "none", which sorts before both and fails the first
    // check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0].rfind("t-where-block-", 0), 0u) << names[0];
    EXPECT_EQ(names[1].rfind("t-where-worker-", 0), 0u) << names[1];
}

TEST(FairSemaphore, AWithdrawnWaitIsDroppedUnrunAndTheNextOneIsServed) {
    Runtime rt({.name = "t-withdraw"});
    FairSemaphore sem(1);
    auto held = sem.try_acquire();
    // The count is 2 while the queued continuation holds its copy and 1 once that continuation is
    // destroyed.
    auto token = std::make_shared<int>(0);
    std::atomic<bool> withdrawn_ran{false};
    SemaphoreWait wait =
        sem.acquire([token, &withdrawn_ran](SemaphorePermit) { withdrawn_ran = true; }, RunOn::Worker, rt);
    auto next = sem.acquire_oneshot();
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_TRUE(wait.withdraw());
    EXPECT_EQ(token.use_count(), 1);  // the continuation is gone
    EXPECT_FALSE(wait.withdraw());
    // The withdrawn wait was first in line, so the permit must skip it and reach `next`.
    held->release();
    auto permit = next.wait_for(10s);
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(withdrawn_ran.load());

    // A wait that was granted cannot be withdrawn.
    auto [tx, rx] = oneshot<SemaphorePermit>();
    // `permit` still holds the only permit, so this wait queues. Its continuation sends the permit
    // out through the one-shot, which keeps it held after the continuation ends.
    SemaphoreWait granted =
        sem.acquire([tx = std::move(tx)](SemaphorePermit p) mutable { (void)std::move(tx).send(std::move(p)); },
                    RunOn::Worker, rt);
    permit->release();
    auto passed = rx.wait_for(10s);
    ASSERT_TRUE(passed.has_value());
    EXPECT_FALSE(granted.withdraw());
}

// Three waits that cannot take a permit stand ahead of one that can: two on a runtime that is shut
// down and one whose receiver is dropped.
TEST(FairSemaphore, AGrantThatCannotBeDeliveredPassesThePermitOn) {
    FairSemaphore sem(1);
    auto held = sem.try_acquire();
    {
        Runtime dead({.name = "t-dead"});
        EXPECT_TRUE(dead.shutdown());
        std::atomic<bool> ran{false};
        (void)sem.acquire([&ran](SemaphorePermit) { ran = true; }, RunOn::Worker, dead);
        (void)sem.acquire([&ran](SemaphorePermit) { ran = true; }, RunOn::Blocking, dead);
        { auto dropped = sem.acquire_oneshot(); }
        auto last = sem.acquire_oneshot();
        held->release();
        EXPECT_FALSE(ran.load());
        // Does not block, so the permit must have passed the three dead waits and arrived before
        // release() returned.
        auto permit = last.try_receive();
        ASSERT_TRUE(permit.has_value());
        EXPECT_EQ(sem.waiting(), 0u);
    }
    // `permit` died with the block, which returned the permit with nobody left in the queue.
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, PermitsOutliveTheSemaphoreAndQueuedWaitsDieWithIt) {
    Runtime rt({.name = "t-outlive"});
    std::optional<SemaphorePermit> kept;
    auto token = std::make_shared<int>(0);
    // Declared outside the block so that the receiver outlives the semaphore and can see its
    // sender destroyed.
    OneShotReceiver<SemaphorePermit> orphan;
    {
        FairSemaphore sem(1);
        kept = sem.try_acquire();
        (void)sem.acquire([token](SemaphorePermit) {}, RunOn::Worker, rt);
        orphan = sem.acquire_oneshot();
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    // Disconnected and not Empty: the queued sender was destroyed together with its wait.
    EXPECT_EQ(orphan.try_receive(), std::unexpected(RecvError::Disconnected));
    kept->release();  // the state is still alive; nothing to wake
    EXPECT_FALSE(kept->holds());
}

TEST(FairSemaphore, MovedPermitsReleaseOnce) {
    FairSemaphore sem(2);
    SemaphorePermit a = *sem.try_acquire();
    SemaphorePermit b = *sem.try_acquire();
    EXPECT_EQ(sem.available(), 0u);
    // Before: a and b hold one permit each, 0 free. After: a holds b's former permit, b is empty,
    // 1 free.
    a = std::move(b);  // a's own permit is released by the assignment
    EXPECT_EQ(sem.available(), 1u);
    SemaphorePermit c(std::move(a));
    // The move into c left a empty, so this must not raise the count.
    a.release();
    EXPECT_EQ(sem.available(), 1u);
    c.release();
    c.release();
    // Two permits were taken and two came back; a double release would show as 3.
    EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace bc::runtime
