/*
 * Tests the runtime as its callers use it: results of blocking work, which runtime a task belongs
 * to, and the steps of shutdown. Replies travel over one-shots or a channel, and a lost reply
 * appears as Disconnected because the task that owned the sender was destroyed. Most tests build a
 * private runtime with its own thread-name prefix; the last one uses the shared global runtime.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

TEST(UniqueFunction, HoldsMoveOnlyCapturesAndCanBeMoved) {
    auto value = std::make_unique<int>(41);
    UniqueFunction<int(int)> add([v = std::move(value)](int x) { return *v + x; });
    // Moving leaves the source empty, and the target can be called repeatedly because the capture
    // stays inside it: 41 + 1, then 41 + 2.
    UniqueFunction<int(int)> moved = std::move(add);
    EXPECT_FALSE(static_cast<bool>(add));  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(static_cast<bool>(moved));
    EXPECT_EQ(moved(1), 42);
    EXPECT_EQ(moved(2), 43);
}

TEST(Runtime, SpawnBlockingDeliversTheResultOrDisconnects) {
    Runtime rt({.name = "t-blocking"});
    EXPECT_EQ(rt.spawn_blocking([] { return std::string("walked"); }).wait_for(10s), std::string("walked"));

    std::atomic<bool> ran{false};
    auto unit = rt.spawn_blocking([&] { ran = true; });
    static_assert(std::is_same_v<decltype(unit), OneShotReceiver<std::monostate>>);
    EXPECT_TRUE(unit.wait_for(10s).has_value());
    EXPECT_TRUE(ran.load());

    auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("blocking failure on purpose"); });
    // The exception itself does not travel to the caller: the task is destroyed without sending,
    // and the dropped sender is all the receiver sees.
    EXPECT_EQ(thrown.wait_for(10s), std::unexpected(RecvError::Disconnected));

    auto move_only = rt.spawn_blocking([p = std::make_unique<int>(9)]() mutable { return std::move(p); });
    auto got = move_only.wait_for(10s);
    ASSERT_TRUE(got.has_value());
    // The first star opens the receive result, the second the unique_ptr inside it.
    EXPECT_EQ(**got, 9);

    EXPECT_TRUE(rt.shutdown());
    // After shutdown the blocking pool refuses the task and its sender dies with it, so the
    // receiver is disconnected by the time the call returns.
    EXPECT_EQ(rt.spawn_blocking([] { return 1; }).try_receive(), std::unexpected(RecvError::Disconnected));
    EXPECT_FALSE(rt.spawn([] {}));
}

TEST(Runtime, TasksSeeTheirOwnRuntimeAndThreadNames) {
    Runtime rt({.name = "t-own"});
    struct Seen {
        Runtime* runtime;
        std::string name;
    };
    auto [tx, rx] = unbounded_channel<Seen>();
    ASSERT_TRUE(rt.spawn([tx = tx]() mutable {
        (void)tx.try_send(Seen{&Runtime::current(), current_thread_name()});
        // Free functions called inside a task stay in the same runtime.
        (void)spawn_blocking([tx]() mutable { (void)tx.try_send(Seen{&Runtime::current(), current_thread_name()}); });
    }));
    { auto gone = std::move(tx); }
    // The worker sends its own entry before it calls spawn_blocking, so the first message is the
    // worker's and the second the blocking thread's.
    auto worker = rx.recv_for(10s);
    auto blocking = rx.recv_for(10s);
    ASSERT_TRUE(worker && blocking);
    EXPECT_EQ(worker->runtime, &rt);
    EXPECT_EQ(blocking->runtime, &rt);
    // rfind with position 0 tests for a prefix. "t-own-worker-" has 13 characters, so it fits in
    // the 15 bytes Linux keeps of a thread name.
    EXPECT_EQ(worker->name.rfind("t-own-worker-", 0), 0u) << worker->name;
    EXPECT_EQ(blocking->name.rfind("t-own-block-", 0), 0u) << blocking->name;
    // The test thread belongs to no runtime, so current() falls back to the global one even while
    // `rt` exists.
    EXPECT_EQ(&Runtime::current(), &Runtime::global());
}

TEST(Runtime, AWorkerWaitingOnABlockingReplyIsAnswered) {
    // The shape of a command: a task asks blocking work for a reply and
    // waits for it, with many such commands at once.
    Runtime rt({.name = "t-cmd", .max_worker_threads = 64, .max_blocking_threads = 64});
    // Below the cap of 64 on both pools, so every command can block a worker and still find a
    // blocking thread for its reply.
    constexpr int k_commands = 32;
    // Room for only 4 replies, so workers may also block in send() until the loop below drains the
    // channel.
    auto [tx, rx] = channel<int>(4);
    for (int i = 0; i < k_commands; ++i) {
        ASSERT_TRUE(rt.spawn([&rt, i, tx = tx]() mutable {
            auto reply = rt.spawn_blocking([i] { return i * 2; }).wait_for(10s);
            (void)tx.send(reply ? *reply : -1);
        }));
    }
    { auto gone = std::move(tx); }
    int sum = 0;
    int count = 0;
    // Ends when the last sender is gone: the test's own copy was dropped above, and each task's
    // copy goes with the task.
    while (auto v = rx.recv_for(10s)) {
        sum += *v;
        ++count;
    }
    EXPECT_EQ(count, k_commands);
    // The replies are 0, 2, ... 62, which add up to 32 * 31 = 992; a failed reply would count as
    // -1 and break the sum.
    EXPECT_EQ(sum, k_commands * (k_commands - 1));
}

TEST(Runtime, ShutdownLetsRunningTasksSleepAndFinish) {
    Runtime rt({.name = "t-drain"});
    auto [started_tx, started_rx] = oneshot<int>();
    std::atomic<bool> finished{false};
    ASSERT_TRUE(rt.spawn([&, started = std::move(started_tx)]() mutable {
        (void)std::move(started).send(1);
        sleep_for(20ms);
        finished = true;
    }));
    // Only a running task is waited for; one still queued would be dropped and `finished` would
    // stay false.
    ASSERT_EQ(started_rx.wait_for(10s), 1);
    EXPECT_TRUE(rt.shutdown());
    EXPECT_TRUE(finished.load());
}

TEST(Runtime, ShutdownFromInsideATaskDoesNotWaitForItself) {
    Runtime rt({.name = "t-inside"});
    auto [tx, rx] = oneshot<bool>();
    ASSERT_TRUE(rt.spawn([tx = std::move(tx)]() mutable { (void)std::move(tx).send(Runtime::current().shutdown()); }));
    // The inner shutdown() closes both pools but returns false at once, as waiting would include
    // the calling task. The outer call below then does the waiting.
    EXPECT_EQ(rx.wait_for(10s), false);
    EXPECT_FALSE(rt.spawn([] {}));
    EXPECT_TRUE(rt.shutdown());
}

// Leaves the global runtime running, since other code in the process shares it and it would refuse
// work after a shutdown.
TEST(Runtime, GlobalRuntimeRunsWork) {
    EXPECT_EQ(spawn_blocking([] { return 5; }).wait_for(10s), 5);
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(spawn([tx = std::move(tx)]() mutable { (void)std::move(tx).send(6); }));
    EXPECT_EQ(rx.wait_for(10s), 6);
}

}  // namespace
}  // namespace bc::runtime
