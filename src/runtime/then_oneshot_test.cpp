/*
 * Drives then_oneshot through the ways its wait can end and checks what the continuation receives,
 * on which thread, and that a late send hands its value back. The continuation under test forwards
 * its outcome through a plain one-shot, so the test thread can wait for it with a time limit
 * whichever thread ran it. Deadlines mostly sit on a ManualClock that moves only when advanced,
 * which fixes the order of send and timeout. The later tests cover many open waits on a single
 * worker and a runtime that has already shut down.
 */
#include "runtime/then_oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<int, RecvError>;

// Where a continuation ran and what it got.
struct Seen {
    Outcome outcome;
    // True only on a thread of the very runtime under test, not of some other one.
    bool on_worker;
};

// The returned continuation owns tx and holds rt by reference, so the runtime has to outlive it.
// The left side of the && is tested first, so Runtime::current() is asked only on a runtime
// thread.
ThenFunction<int> recorder(OneShotSender<Seen> tx, Runtime& rt) {
    return [tx = std::move(tx), &rt](Outcome outcome) mutable {
        (void)std::move(tx).send(Seen{outcome, Runtime::on_runtime_thread() && &Runtime::current() == &rt});
    };
}

TEST(ThenOneShot, EachWayAWaitEndsReachesTheContinuationOnceWhereAsked) {
    enum class End {
        SentImmediately,
        SentAfter,
        SenderDropped,
        ClockPassesDeadline,
        RealDeadline,
        DeadlinePassedAlready
    };
    struct Case {
        const char* name;
        End end;
        Outcome expected;
    };
    const Case cases[] = {
        {"a value sent at once", End::SentImmediately, 4},
        {"a value sent while waiting", End::SentAfter, 4},
        {"the sender dropped unsent", End::SenderDropped, std::unexpected(RecvError::Disconnected)},
        {"a jumping clock past the deadline", End::ClockPassesDeadline, std::unexpected(RecvError::Timeout)},
        {"a real deadline", End::RealDeadline, std::unexpected(RecvError::Timeout)},
        {"a deadline already past", End::DeadlinePassedAlready, std::unexpected(RecvError::Timeout)},
    };
    Runtime rt({.name = "t-then"});
    for (const ThenOn where : {ThenOn::Worker, ThenOn::Settler}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (where == ThenOn::Worker ? " / worker" : " / settler"));
            auto clock = std::make_shared<ManualClock>();
            auto [seen_tx, seen_rx] = oneshot<Seen>();
            // Five seconds ahead on a clock that stands still: the cases that never advance it
            // cannot time out.
            std::optional<Deadline> deadline = Deadline{clock, clock->now() + 5s};
            // A real-time clock takes the other path in then_oneshot, a runtime timer for the time
            // left instead of a clock listener.
            if (c.end == End::RealDeadline) deadline = Deadline{real_clock(), SteadyClock::now() + 20ms};
            // then_oneshot sees now >= at while arming and settles before it returns, so tx is
            // closed from the start.
            if (c.end == End::DeadlinePassedAlready) deadline = Deadline{clock, clock->now() - 1s};
            auto tx = then_oneshot<int>(deadline, recorder(std::move(seen_tx), rt), where, rt);
            if (c.end == End::SentImmediately) {
                ASSERT_TRUE(std::move(tx).send(4).has_value());
            } else if (c.end == End::SentAfter) {
                clock->advance(4s);  // not yet
                ASSERT_TRUE(std::move(tx).send(4).has_value());
            } else if (c.end == End::SenderDropped) {
                // The move puts the sender in a local that dies at the end of this branch; its
                // destructor settles the wait as Disconnected.
                auto gone = std::move(tx);
            } else if (c.end == End::ClockPassesDeadline) {
                clock->advance(4s);
                EXPECT_EQ(seen_rx.try_receive(), std::unexpected(RecvError::Empty));
                // 4s + 1s lands exactly on the 5s deadline, which counts as passed because the
                // listener compares with >=.
                clock->advance(1s);
            }
            const auto seen = seen_rx.wait_for(30s);
            ASSERT_TRUE(seen.has_value());
            EXPECT_EQ(seen->outcome, c.expected);
            // Settler gets no such check, as its thread varies by case: the test's own for a send,
            // another for the real timer.
            if (where == ThenOn::Worker) {
                EXPECT_TRUE(seen->on_worker);
            }
            // Settling takes the continuation out of the state before running it, so by the time
            // its outcome is here the sender has to report closed.
            if (!c.expected && c.expected.error() == RecvError::Timeout) {
                // Given up: a late answer is handed back.
                EXPECT_TRUE(tx.is_closed());
                EXPECT_EQ(std::move(tx).send(5).error().value, 5);
            }
        }
    }
}

TEST(ThenOneShot, ManyUnansweredWaitsHoldNoWorkerAndEachEndsOnceAtItsDeadline) {
    Runtime rt({.name = "t-then-one", .max_worker_threads = 1});
    auto clock = std::make_shared<ManualClock>();
    constexpr int kWaits = 50;
    // Index i means the same wait in senders, seen and, below, answers.
    std::vector<OneShotReceiver<ThenSender<int>>> senders;
    std::vector<OneShotReceiver<Seen>> seen;
    for (int i = 0; i < kWaits; ++i) {
        auto [tx, rx] = oneshot<ThenSender<int>>();
        auto [seen_tx, seen_rx] = oneshot<Seen>();
        senders.push_back(std::move(rx));
        seen.push_back(std::move(seen_rx));
        // Each task starts its wait and ends.
        ASSERT_TRUE(rt.spawn([tx = std::move(tx), seen_tx = std::move(seen_tx), clock, &rt]() mutable {
            (void)std::move(tx).send(
                then_oneshot<int>(Deadline{clock, clock->now() + 5s}, recorder(std::move(seen_tx), rt)));
        }));
    }
    // Keeps the senders alive: one dropped here would end its wait as Disconnected before the
    // clock moves.
    std::vector<ThenSender<int>> answers;
    for (auto& sender : senders) {
        auto got = sender.wait_for(30s);
        ASSERT_TRUE(got.has_value());
        answers.push_back(std::move(*got));
    }
    // The runtime's one worker is free for other work meanwhile.
    auto other = rt.spawn_blocking([&rt] {
        auto [tx, rx] = oneshot<std::string>();
        (void)rt.spawn([tx = std::move(tx)]() mutable { (void)std::move(tx).send("served"); });
        return rx.wait_for(30s);
    });
    // The outer limit of 60s exceeds the inner 30s, so a stuck worker shows up as the inner wait's
    // own error. A failure of the outer wait is folded into Disconnected, so one comparison covers
    // both.
    EXPECT_EQ(other.wait_for(60s).value_or(std::unexpected(RecvError::Disconnected)), std::string("served"));

    // The first one answered, the rest time out; a send after that fails.
    ASSERT_TRUE(std::move(answers[0]).send(1).has_value());
    const auto first = seen[0].wait_for(30s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->outcome, Outcome(1));
    // The clock has not moved since the waits began, so they share one deadline and this single
    // step reaches it for the 49 still open.
    clock->advance(5s);
    for (int i = 1; i < kWaits; ++i) {
        SCOPED_TRACE(i);
        const auto got = seen[i].wait_for(30s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->outcome, Outcome(std::unexpected(RecvError::Timeout)));
        EXPECT_TRUE(got->on_worker);
        EXPECT_FALSE(std::move(answers[i]).send(2).has_value());
    }
    EXPECT_TRUE(rt.shutdown(30s));
}

TEST(ThenOneShot, AContinuationTheRuntimeRefusesIsDroppedWithWhatItHolds) {
    // The continuation becomes the sole owner of probe, so watch expires exactly when the
    // continuation is destroyed.
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    {
        Runtime rt({.name = "t-then-gone"});
        ASSERT_TRUE(rt.shutdown(30s));
        // Without a deadline nothing is armed, so the stopped runtime is first asked for anything
        // by the send.
        auto tx = then_oneshot<int>(
            std::nullopt, [probe = std::move(probe)](Outcome) {}, ThenOn::Worker, rt);
        EXPECT_FALSE(watch.expired());  // still waiting for the sender
        // Succeeds although the continuation never runs: settling ignores whether the runtime took
        // the task.
        ASSERT_TRUE(std::move(tx).send(1).has_value());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace bc::runtime
