#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool timer_eventually(Pred pred) {
    const auto until = SteadyClock::now() + 10s;
    while (!pred()) {
        if (SteadyClock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A runtime on a manual clock with one worker, so due tasks run one at a
// time in the order they fired.
struct ManualTimeRuntime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Runtime rt{RuntimeOptions{.name = "t-timer", .max_worker_threads = 1, .clock = clock}};
};

std::vector<std::string> receive_n(Receiver<std::string>& rx, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto item = rx.recv_for(10s);
        if (!item) {
            break;
        }
        out.push_back(*item);
    }
    return out;
}

TEST(Timer, FiresInDeadlineOrderOnlyOnceTimeReachesIt) {
    ManualTimeRuntime m;
    auto [tx, rx] = unbounded_channel<std::string>();
    struct Planned {
        const char* label;
        Duration delay;
    };
    const Planned plan[] = {{"30s", 30s}, {"10s-a", 10s}, {"20s", 20s}, {"10s-b", 10s}, {"0s", 0s}};
    for (const auto& p : plan) {
        (void)m.rt.run_after(p.delay, [tx = tx, label = std::string(p.label)]() mutable { (void)tx.try_send(label); });
    }
    EXPECT_EQ(receive_n(rx, 1), std::vector<std::string>{"0s"});
    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 4; }));

    m.clock->advance(15s);
    EXPECT_EQ(receive_n(rx, 2), (std::vector<std::string>{"10s-a", "10s-b"}));
    // Both due timers fired in one sweep, so the rest are still waiting.
    EXPECT_EQ(m.rt.scheduled_timers(), 2u);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));

    m.clock->advance(15s);
    EXPECT_EQ(receive_n(rx, 2), (std::vector<std::string>{"20s", "30s"}));
    EXPECT_EQ(m.rt.scheduled_timers(), 0u);
}

TEST(Timer, CancelBeforeTheDeadlineDestroysTheTaskUnrun) {
    ManualTimeRuntime m;
    auto [tx, rx] = oneshot<int>();
    std::atomic<bool> ran{false};
    TimerHandle handle = m.rt.run_after(1h, [&ran, tx = std::move(tx)]() mutable {
        ran = true;
        (void)std::move(tx).send(1);
    });
    EXPECT_TRUE(handle.is_active());
    EXPECT_TRUE(handle.cancel());
    EXPECT_FALSE(handle.is_active());
    EXPECT_FALSE(handle.cancel());
    // Released at once, not when the deadline would have come.
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Disconnected));
    m.clock->advance(2h);
    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 0; }));
    EXPECT_FALSE(ran.load());
}

// Waits answered long before their deadline (each timer cancelled soon
// after it was set) leave nothing piling up, and the timers still set keep
// their order through the sweeps.
TEST(Timer, CancelledTimersDoNotPileUpBeforeTheirDeadline) {
    auto clock = std::make_shared<ManualClock>();
    TimerService service(
        clock,
        [](Task task) {
            task();
            return true;
        },
        "t-sweep");
    auto [tx, rx] = unbounded_channel<std::string>();
    std::vector<TimerHandle> kept;
    for (int i = 0; i < 20000; ++i) {
        TimerHandle handle = service.run_after(1h, [] {});
        if (i % 1000 == 0) {
            kept.push_back(service.run_after(std::chrono::seconds(100 - i / 1000),
                                             [tx = tx, i]() mutable { (void)tx.try_send(std::to_string(i)); }));
        }
        ASSERT_TRUE(handle.cancel());
        ASSERT_LE(service.held_count(), 2 * kept.size() + 66);
    }
    EXPECT_EQ(service.scheduled_count(), 20u);
    clock->advance(2h);
    std::vector<std::string> expected;
    for (int i = 19000; i >= 0; i -= 1000) expected.push_back(std::to_string(i));
    EXPECT_EQ(receive_n(rx, 20), expected);
    ASSERT_TRUE(timer_eventually([&] { return service.held_count() == 0; }));
}

TEST(Timer, CancelAfterTheRunReportsNothingPrevented) {
    ManualTimeRuntime m;
    auto [tx, rx] = oneshot<int>();
    TimerHandle handle = m.rt.run_after(1s, [tx = std::move(tx)]() mutable { (void)std::move(tx).send(1); });
    m.clock->advance(1s);
    EXPECT_EQ(rx.wait_for(10s), 1);
    ASSERT_TRUE(timer_eventually([&] { return !handle.is_active(); }));
    EXPECT_FALSE(handle.cancel());
    EXPECT_FALSE(handle.cancel_and_wait());
}

TEST(Timer, RepeatsEveryIntervalSkipsMissedTicksAndStopsWhenCancelled) {
    ManualTimeRuntime m;
    auto [tx, rx] = unbounded_channel<TimePoint>();
    const TimePoint start = m.clock->now();
    TimerHandle handle = m.rt.run_every(10s, [tx = tx, clock = m.clock]() mutable { (void)tx.try_send(clock->now()); });
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 1; }));
        m.clock->advance(10s);
        EXPECT_EQ(rx.recv_for(10s), start + i * 10s);
    }
    // Jumping over several ticks gives one run, and the phase is kept: the
    // next run is at the next multiple of the interval (at 70s, not 75s).
    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 1; }));
    m.clock->advance(35s);  // now 65s
    EXPECT_EQ(rx.recv_for(10s), start + 65s);
    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 1; }));
    m.clock->advance(4s);  // 69s: not yet
    m.clock->advance(1s);  // 70s
    EXPECT_EQ(rx.recv_for(10s), start + 70s);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));

    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 1; }));
    EXPECT_TRUE(handle.cancel_and_wait());
    EXPECT_FALSE(handle.is_active());
    m.clock->advance(100s);
    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 0; }));
    { auto gone = std::move(tx); }
    // The task held the last other sender: cancelling destroyed it.
    EXPECT_EQ(rx.recv_for(10s), std::unexpected(RecvError::Disconnected));
}

TEST(Timer, ARepeatingTaskCanCancelItselfFromInside) {
    Runtime rt({.name = "t-self"});
    auto handle = std::make_shared<TimerHandle>();
    std::atomic<int> runs{0};
    auto [done_tx, done_rx] = oneshot<int>();
    auto done = std::make_shared<OneShotSender<int>>(std::move(done_tx));
    std::mutex handle_mutex;
    std::unique_lock lock(handle_mutex);
    *handle = rt.run_every(1ms, [&, handle, done]() mutable {
        std::lock_guard guard(handle_mutex);  // `handle` is assigned before the first run
        if (++runs == 3) {
            EXPECT_TRUE(handle->cancel_and_wait());  // must not wait for itself
            (void)std::move(*done).send(runs.load());
        }
    });
    lock.unlock();
    EXPECT_EQ(done_rx.wait_for(10s), 3);
    EXPECT_FALSE(handle->is_active());
    EXPECT_EQ(runs.load(), 3);
}

TEST(Timer, CancelAndWaitReturnsOnlyAfterTheRunningTaskFinished) {
    Runtime rt({.name = "t-wait"});
    auto [started_tx, started_rx] = oneshot<int>();
    auto [release_tx, release_rx] = oneshot<int>();
    std::atomic<bool> finished{false};
    TimerHandle handle =
        rt.run_after(0s, [&, started = std::move(started_tx), release = std::move(release_rx)]() mutable {
            (void)std::move(started).send(1);
            (void)release.wait_for(10s);
            finished = true;
        });
    ASSERT_EQ(started_rx.wait_for(10s), 1);
    EXPECT_FALSE(handle.is_active());  // a one-shot timer that started
    std::thread releaser([tx = std::move(release_tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        (void)std::move(tx).send(0);
    });
    EXPECT_FALSE(handle.cancel_and_wait());  // too late to prevent it
    EXPECT_TRUE(finished.load());
    releaser.join();
}

TEST(Timer, RealClockTimersFireAndSleepLastsAtLeastItsDuration) {
    Runtime rt({.name = "t-real"});
    auto [tx, rx] = oneshot<int>();
    (void)rt.run_after(5ms, [tx = std::move(tx)]() mutable { (void)std::move(tx).send(1); });
    EXPECT_EQ(rx.wait_for(10s), 1);

    const TimePoint before = rt.now();
    rt.sleep_for(20ms);
    EXPECT_GE(rt.now() - before, 20ms);
}

// The timer thread waits for the earliest deadline while others add timers:
// each addition may move the heap it took that deadline from (AddressSanitizer
// saw the wait read it from freed memory).
TEST(Timer, TimersAddedWhileTheThreadWaitsForALaterOneAllFire) {
    std::atomic<int> fired{0};
    Runtime rt({.name = "t-grow"});
    auto far = rt.run_after(60s, [] {});
    std::this_thread::sleep_for(20ms);  // the thread now waits for it
    for (int i = 0; i < 200; ++i) {
        (void)rt.run_after(std::chrono::milliseconds(1 + i % 5), [&fired] { fired.fetch_add(1); });
        std::this_thread::sleep_for(100us);
    }
    EXPECT_TRUE(timer_eventually([&] { return fired.load() == 200; }));
    (void)far.cancel();
}

TEST(Timer, SleepOnAManualClockWaitsForTheClock) {
    ManualTimeRuntime m;
    auto [tx, rx] = oneshot<TimePoint>();
    const TimePoint start = m.clock->now();
    ASSERT_TRUE(m.rt.spawn([&m, tx = std::move(tx)]() mutable {
        sleep_for(1h);  // Runtime::current() is m.rt inside its task
        (void)std::move(tx).send(m.clock->now());
    }));
    ASSERT_TRUE(timer_eventually([&] { return m.rt.scheduled_timers() == 1; }));
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Empty));
    m.clock->advance(59min);
    m.clock->advance(1min);
    EXPECT_EQ(rx.wait_for(10s), start + 1h);
}

TEST(Timer, ShutdownDropsPendingTimers) {
    auto [tx, rx] = oneshot<int>();
    TimerHandle handle;
    {
        Runtime rt({.name = "t-drop"});
        handle = rt.run_every(1h, [tx = std::move(tx)]() mutable { (void)std::move(tx).send(1); });
        EXPECT_TRUE(rt.shutdown());
        EXPECT_FALSE(handle.is_active());
        EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Disconnected));
        // New timers are refused.
        EXPECT_FALSE(rt.run_after(0s, [] {}).is_active());
    }
    EXPECT_FALSE(handle.cancel());
}

bool thread_alive(pid_t tid) {
    std::error_code error;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), error);
}

// The last reference to a service's owner may go in one of the service's own
// inline tasks: the service is then destroyed on its timer thread, which must
// neither wait for itself nor fire what was due after that task, and must end.
TEST(Timer, AServiceReleasedByItsOwnTaskEndsItsThreadAndFiresNothingMore) {
    for (const bool real_time : {true, false}) {
        SCOPED_TRACE(real_time ? "real clock" : "manual clock");
        auto manual = std::make_shared<ManualClock>();
        const std::shared_ptr<Clock> clock = real_time ? real_clock() : std::shared_ptr<Clock>(manual);
        auto service = std::make_shared<TimerService>(
            clock, [](Task) { return false; }, "t-self-release");
        const std::weak_ptr<TimerService> watched = service;
        auto [released_tx, released_rx] = oneshot<std::monostate>();
        auto [tid_tx, tid_rx] = oneshot<pid_t>();
        auto [later_tx, later_rx] = oneshot<int>();
        const TimePoint due = saturating_add(clock->now(), real_time ? 0s : 1s);
        (void)service->run_inline_at(due, [owner = service, released = std::move(released_rx),
                                           tid = std::move(tid_tx)]() mutable {
            (void)std::move(tid).send(::gettid());
            (void)released.wait_for(10s);  // until the test's reference is gone
            owner.reset();
        });
        // Due with the first: fired in the same turn unless the service went.
        (void)service->run_inline_at(due, [later = std::move(later_tx)]() mutable { (void)std::move(later).send(1); });
        service.reset();
        (void)std::move(released_tx).send(std::monostate{});
        if (!real_time) manual->advance(1s);

        const auto tid = tid_rx.wait_for(10s);
        ASSERT_TRUE(tid.has_value());
        EXPECT_TRUE(timer_eventually([&] { return watched.expired(); }));
        EXPECT_TRUE(timer_eventually([&] { return !thread_alive(*tid); }));
        EXPECT_EQ(later_rx.wait_for(10s), std::unexpected(RecvError::Disconnected));
    }
}

}  // namespace
}  // namespace bc::runtime
