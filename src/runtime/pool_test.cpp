/*
 * Exercises the elastic thread pool through its public calls: tasks go in with submit() and answer
 * through one-shot channels that the test thread waits on. A task owns its sender by move, so a
 * task destroyed unrun shows up at the receiver as Disconnected. PoolGate makes tasks overlap for
 * certain, and pool_eventually polls pool.stats() for states that settle only after a result has
 * been delivered.
 */
#include "runtime/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

// Lets `count` parties wait until all have arrived, with a generous limit so
// that a broken pool fails the test instead of hanging it.
class PoolGate {
public:
    explicit PoolGate(int count) : m_missing(count) {}
    // The last arrival brings the count to zero and wakes the others: with a count of 8, the first
    // seven leave it at 7 down to 1 and wait. The predicate absorbs spurious wake-ups, so false
    // means parties were still missing after 10 s.
    bool arrive_and_wait() {
        std::unique_lock lock(m_mutex);
        if (--m_missing <= 0) {
            m_cv.notify_all();
            return true;
        }
        return m_cv.wait_for(lock, 10s, [this] { return m_missing <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_missing;
};

// Polls `pred` about every millisecond and gives up after 10 s. Statistics need this because a
// task sends its result before it returns, so the receiver can wake while the thread still counts
// as busy.
template <class Pred>
bool pool_eventually(Pred pred) {
    const auto until = SteadyClock::now() + 10s;
    while (!pred()) {
        if (SteadyClock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ThreadPool, GrowsSoThatTasksWaitingForEachOtherAllRun) {
    ThreadPool pool({.name = "t-grow", .max_threads = 64});
    // The second round starts with idle threads, fewer than its tasks: a
    // woken idle thread must not be counted for more than one task.
    for (const int tasks : {8, 24}) {
        SCOPED_TRACE(tasks);
        PoolGate gate(tasks);
        std::vector<OneShotReceiver<bool>> done;
        for (int i = 0; i < tasks; ++i) {
            auto [tx, rx] = oneshot<bool>();
            done.push_back(std::move(rx));
            ASSERT_TRUE(pool.submit(
                [&gate, tx = std::move(tx)]() mutable { (void)std::move(tx).send(gate.arrive_and_wait()); }));
        }
        for (auto& rx : done) {
            EXPECT_EQ(rx.wait(), true);
        }
        // The gate holds all tasks of a round at once, so each needs its own thread: at least 8 in
        // the first round and 24 in the second, both under the cap of 64.
        EXPECT_GE(pool.stats().peak_threads, static_cast<std::size_t>(tasks));
        ASSERT_TRUE(pool_eventually([&] { return pool.stats().idle == pool.stats().threads; }));
    }
}

// level(10) down to level(0) makes a chain of 11 tasks, ten of them blocked on a child, so the
// pool must reach 11 threads; the cap of 32 leaves room.
TEST(ThreadPool, NestedTasksWaitingOnTheirChildrenDoNotDeadlock) {
    ThreadPool pool({.name = "t-nest", .max_threads = 32});
    // Each level submits the next and blocks on its answer.
    std::function<int(int)> level = [&](int depth) -> int {
        if (depth == 0) {
            return 0;
        }
        auto [tx, rx] = oneshot<int>();
        if (!pool.submit(
                [&level, depth, tx = std::move(tx)]() mutable { (void)std::move(tx).send(level(depth - 1) + 1); })) {
            // Each parent adds 1 on the way up, so a failure at any depth stays far below zero and
            // cannot pass for the expected 10.
            return -1000;
        }
        auto r = rx.wait_for(10s);
        return r ? *r : -1000;
    };
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(pool.submit([&, tx = std::move(tx)]() mutable { (void)std::move(tx).send(level(10)); }));
    // Twice the limit used inside `level`, so a stuck child comes back as a negative number before
    // this wait runs out.
    EXPECT_EQ(rx.wait_for(20s), 10);
}

TEST(ThreadPool, NeverExceedsItsCapAndQueuesTheRest) {
    ThreadPool pool({.name = "t-cap", .max_threads = 2});
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<OneShotReceiver<int>> done;
    for (int i = 0; i < 8; ++i) {
        auto [tx, rx] = oneshot<int>();
        done.push_back(std::move(rx));
        // submit() accepts all eight tasks although two threads at most may run them; acceptance
        // means queued, not started.
        ASSERT_TRUE(pool.submit([&, i, tx = std::move(tx)]() mutable {
            const int now = ++running;
            int seen = most.load();
            // Raises `most` to `now` unless another task has stored as much or more. A failed
            // exchange reloads `seen`, so the loop compares against the latest value before it
            // retries.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            // Keeps the thread occupied long enough for other tasks to overlap with this one;
            // without it, a pool that exceeds its cap could go unnoticed.
            std::this_thread::sleep_for(2ms);
            --running;
            (void)std::move(tx).send(i);
        }));
    }
    for (int i = 0; i < 8; ++i) {
        // Each task has its own channel, so the order in which tasks finish does not matter here.
        EXPECT_EQ(done[i].wait_for(10s), i);
    }
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(pool.stats().peak_threads, 2u);
}

TEST(ThreadPool, IdleThreadsRetireAndThePoolStartsAgain) {
    ThreadPool pool({.name = "t-idle", .max_threads = 4, .idle_timeout = 10ms});
    // The second round starts from zero threads, which the end of the first waited for, so its
    // submit() has to create a thread again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto [tx, rx] = oneshot<int>();
        ASSERT_TRUE(pool.submit([tx = std::move(tx)]() mutable { (void)std::move(tx).send(1); }));
        EXPECT_EQ(rx.wait_for(10s), 1);
        EXPECT_TRUE(pool_eventually([&] { return pool.stats().threads == 0; }));
    }
}

TEST(ThreadPool, ShutdownDropsQueuedTasksAndWaitsForRunningOnes) {
    // A single thread makes the outcome certain: while the first task holds it, the second can
    // only sit in the queue.
    ThreadPool pool({.name = "t-stop", .max_threads = 1});
    auto [release_tx, release_rx] = oneshot<int>();
    auto [started_tx, started_rx] = oneshot<int>();
    std::atomic<bool> running_finished{false};
    ASSERT_TRUE(pool.submit([&, rx = std::move(release_rx), started = std::move(started_tx)]() mutable {
        (void)std::move(started).send(1);
        (void)rx.wait_for(10s);
        running_finished = true;
    }));
    // Shutdown drops queued tasks, so the first task must be known to be running before shutdown
    // begins.
    ASSERT_EQ(started_rx.wait_for(10s), 1);

    auto [queued_tx, queued_rx] = oneshot<int>();
    ASSERT_TRUE(pool.submit([tx = std::move(queued_tx)]() mutable { (void)std::move(tx).send(2); }));

    std::atomic<bool> shut{false};
    // shutdown() blocks until the first task ends, and that task waits for the release sent
    // further down, so the call needs a thread of its own.
    std::thread stopper([&] {
        EXPECT_TRUE(pool.shutdown());
        shut = true;
    });
    // The queued task is destroyed unrun: its sender disconnects.
    EXPECT_EQ(queued_rx.wait_for(10s), std::unexpected(RecvError::Disconnected));
    // The queued task is already gone, but the running one still waits for its release, so
    // shutdown() cannot have returned.
    EXPECT_FALSE(shut.load());
    (void)std::move(release_tx).send(0);
    stopper.join();
    EXPECT_TRUE(running_finished.load());
    EXPECT_EQ(pool.stats().threads, 0u);

    auto [late_tx, late_rx] = oneshot<int>();
    // A refused task is destroyed along with its sender, so the receiver can be checked without
    // waiting.
    EXPECT_FALSE(pool.submit([tx = std::move(late_tx)]() mutable { (void)std::move(tx).send(3); }));
    EXPECT_EQ(late_rx.try_receive(), std::unexpected(RecvError::Disconnected));
}

TEST(ThreadPool, ShutdownWithGraceGivesUpOnAStuckTask) {
    ThreadPool pool({.name = "t-grace", .max_threads = 1});
    auto [release_tx, release_rx] = oneshot<int>();
    auto [started_tx, started_rx] = oneshot<int>();
    ASSERT_TRUE(pool.submit([rx = std::move(release_rx), started = std::move(started_tx)]() mutable {
        (void)std::move(started).send(1);
        (void)rx.wait_for(10s);
    }));
    ASSERT_EQ(started_rx.wait_for(10s), 1);
    // The task holds on until it is released, so 5 ms of grace run out. Giving up is not final: a
    // later shutdown() can still wait for the same task.
    EXPECT_FALSE(pool.shutdown(5ms));
    (void)std::move(release_tx).send(0);
    EXPECT_TRUE(pool.shutdown());
}

TEST(ThreadPool, AThrowingTaskDoesNotKillItsThread) {
    ThreadPool pool({.name = "t-throw", .max_threads = 1});
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("task failure on purpose"); }));
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(pool.submit([tx = std::move(tx)]() mutable { (void)std::move(tx).send(5); }));
    // With a cap of one, the 5 arrives only if the pool can still run work after the throw.
    EXPECT_EQ(rx.wait_for(10s), 5);
    EXPECT_EQ(pool.stats().peak_threads, 1u);
}

}  // namespace
}  // namespace bc::runtime
