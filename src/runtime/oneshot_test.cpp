/*
 * Checks what each end of a one-shot reports after a send, a drop, a timeout or a move. The ends
 * share one state, so what one does shows at the other: a send or a dropped sender ends a wait,
 * and a dropped receiver closes the sender. Several tests drop an end by moving it into a local
 * named `gone`, whose scope then closes.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

// Pending means that the sender is alive but has sent nothing.
enum class OneShotSetup { Sent, SenderDropped, Pending };
enum class OneShotCall { Wait, WaitFor, TryReceive };

struct OneShotCase {
    const char* name;
    OneShotSetup setup;
    OneShotCall call;
    std::expected<int, RecvError> expected;
};

TEST(OneShot, OutcomeDistinguishesValueTimeoutEmptyAndDroppedSender) {
    // Three setups and three calls make nine pairs, but only eight are listed: pending with wait()
    // would block forever, as nothing would ever be sent.
    const OneShotCase cases[] = {
        {"sent/wait", OneShotSetup::Sent, OneShotCall::Wait, 7},
        {"sent/wait_for", OneShotSetup::Sent, OneShotCall::WaitFor, 7},
        {"sent/try", OneShotSetup::Sent, OneShotCall::TryReceive, 7},
        {"dropped/wait", OneShotSetup::SenderDropped, OneShotCall::Wait, std::unexpected(RecvError::Disconnected)},
        {"dropped/wait_for", OneShotSetup::SenderDropped, OneShotCall::WaitFor,
         std::unexpected(RecvError::Disconnected)},
        {"dropped/try", OneShotSetup::SenderDropped, OneShotCall::TryReceive, std::unexpected(RecvError::Disconnected)},
        {"pending/wait_for", OneShotSetup::Pending, OneShotCall::WaitFor, std::unexpected(RecvError::Timeout)},
        {"pending/try", OneShotSetup::Pending, OneShotCall::TryReceive, std::unexpected(RecvError::Empty)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = oneshot<int>();
        if (c.setup == OneShotSetup::Sent) {
            ASSERT_TRUE(std::move(tx).send(7).has_value());
        } else if (c.setup == OneShotSetup::SenderDropped) {
            // The moved-to sender dies at this closing brace, before the receive call, and marks
            // the sender as gone.
            auto gone = std::move(tx);
        }
        std::expected<int, RecvError> got;
        switch (c.call) {
            case OneShotCall::Wait: got = rx.wait(); break;
            // Only the pending case uses up the 20 ms; in the others the outcome is settled before
            // the call.
            case OneShotCall::WaitFor: got = rx.wait_for(20ms); break;
            case OneShotCall::TryReceive: got = rx.try_receive(); break;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(OneShot, WaiterWakesForValueOrDropFromAnotherThread) {
    {
        auto [tx, rx] = oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable {
            // The pause makes it likely that the receiver is already waiting, so that the wake-up
            // is tested. The result is the same if it is not, because the value stays in the
            // shared state.
            std::this_thread::sleep_for(10ms);
            (void)std::move(tx).send("hello");
        });
        EXPECT_EQ(rx.wait(), std::string("hello"));
        t.join();
    }
    {
        auto [tx, rx] = oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            auto gone = std::move(tx);
        });
        // The drop must end the wait early; a missed wake-up could only show as a wait of the full
        // 10 seconds.
        EXPECT_EQ(rx.wait_for(10s), std::unexpected(RecvError::Disconnected));
        t.join();
    }
}

TEST(OneShot, DroppedReceiverClosesSenderAndSendGivesValueBack) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // A move-only value would be lost if a failed send kept it, so the error must carry the same
    // pointer back.
    auto sent = std::move(tx).send(std::make_unique<int>(5));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, SendErrorKind::Closed);
    ASSERT_NE(sent.error().value, nullptr);
    EXPECT_EQ(*sent.error().value, 5);
}

TEST(OneShot, SecondSendFailsAndValueIsTakenOnce) {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(std::move(tx).send(1).has_value());
    // Closed although the receiver is still alive: sending moved the state out of the sender and
    // left it empty.
    EXPECT_TRUE(tx.is_closed());
    // The empty sender fails before it reaches the shared state, so the 1 stored earlier is not
    // overwritten by 2.
    auto again = std::move(tx).send(2);  // NOLINT(bugprone-use-after-move): the point of the test
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, SendErrorKind::Closed);
    EXPECT_EQ(again.error().value, 2);
    EXPECT_EQ(rx.wait(), 1);
    // Taking the value empties the slot and the sender is already used up, so the answer is
    // Disconnected and not Empty.
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Disconnected));
    EXPECT_EQ(rx.wait(), std::unexpected(RecvError::Disconnected));
}

TEST(OneShot, TimeoutLeavesTheReceiverUsable) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.wait_for(1ms), std::unexpected(RecvError::Timeout));
    // A deadline already in the past gives Timeout at once and leaves the state as it was.
    EXPECT_EQ(rx.wait_until(SteadyClock::now() - 1s), std::unexpected(RecvError::Timeout));
    ASSERT_TRUE(std::move(tx).send(3).has_value());
    // The huge timeout is clamped and added to the current time with saturation. The 3 is already
    // stored, so nothing is waited for.
    EXPECT_EQ(rx.wait_for(std::chrono::hours::max()), 3);
}

TEST(OneShot, DroppingTheReceiverDestroysAnUnreceivedValue) {
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    // Moves the only strong reference into the one-shot, so from here `watch` follows the life of
    // the stored value.
    ASSERT_TRUE(std::move(tx).send(std::move(probe)).has_value());
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
}

// Default-built ends have no shared state, so even wait(), which has no time limit, returns at
// once.
TEST(OneShot, EmptyEndsAreClosedAndDisconnected) {
    OneShotSender<int> tx;
    OneShotReceiver<int> rx;
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(std::move(tx).send(1).error().kind, SendErrorKind::Closed);
    EXPECT_EQ(rx.wait(), std::unexpected(RecvError::Disconnected));
}

}  // namespace
}  // namespace bc::runtime
