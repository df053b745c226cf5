/*
 * Checks the channel's promises about order, room and closing, first on a single thread and then
 * with senders or a receiver blocked in another one. Handles are dropped by moving them into a
 * local that dies at the end of its block; the moved-from handle holds no state and no longer
 * counts. Short sleeps only give a thread time to block, while the 10 s limits turn a missed
 * wake-up into a failed test instead of a hang.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

enum class ChannelSetup { FullBounded, ReceiverDropped, ReceiverClosed, SendersCopiedAndOneDropped };

struct TrySendCase {
    const char* name;
    ChannelSetup setup;
    std::optional<SendErrorKind> expected;  // nullopt: accepted
};

TEST(Channel, TrySendTellsFullFromClosedAndGivesTheValueBack) {
    const TrySendCase cases[] = {
        {"full", ChannelSetup::FullBounded, SendErrorKind::Full},
        {"receiver dropped", ChannelSetup::ReceiverDropped, SendErrorKind::Closed},
        {"receiver closed", ChannelSetup::ReceiverClosed, SendErrorKind::Closed},
        {"another sender dropped", ChannelSetup::SendersCopiedAndOneDropped, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A move-only value type: getting the 42 back proves that the value itself travelled into
        // the error.
        auto [tx, rx] = channel<std::unique_ptr<int>>(1);
        switch (c.setup) {
            case ChannelSetup::FullBounded: ASSERT_TRUE(tx.try_send(std::make_unique<int>(0)).has_value()); break;
            case ChannelSetup::ReceiverDropped: {
                auto gone = std::move(rx);
            } break;
            case ChannelSetup::ReceiverClosed: rx.close(); break;
            // The copy raises the sender count to 2 and its end lowers it to 1, so the channel
            // must stay open.
            case ChannelSetup::SendersCopiedAndOneDropped: {
                auto copy = tx;
            } break;
        }
        auto sent = tx.try_send(std::make_unique<int>(42));
        if (!c.expected) {
            EXPECT_TRUE(sent.has_value());
            EXPECT_FALSE(tx.is_closed());
            continue;
        }
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, *c.expected);
        ASSERT_NE(sent.error().value, nullptr);
        EXPECT_EQ(*sent.error().value, 42);
        // Full is temporary and leaves the channel open; only the Closed cases may report
        // is_closed().
        EXPECT_EQ(tx.is_closed(), *c.expected == SendErrorKind::Closed);
    }
}

TEST(Channel, UnboundedNeverReportsFull) {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10'000; ++i) {
        ASSERT_TRUE(tx.try_send(i).has_value()) << i;
    }
    EXPECT_EQ(rx.try_recv(), 0);
}

TEST(Channel, ReceiverDrainsQueueThenSeesDisconnectedAfterLastSenderDrops) {
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx2.try_send(2).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    // One sender is still alive: empty, not disconnected.
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
    // With a sender alive and nothing queued, the timed call reports Timeout where try_recv
    // reports Empty.
    EXPECT_EQ(rx.recv_for(1ms), std::unexpected(RecvError::Timeout));
    ASSERT_TRUE(tx2.try_send(3).has_value());
    { auto gone = std::move(tx2); }
    // The last sender is gone by now, but the queue is served before the disconnect is reported.
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, BlockedRecvWakesWhenLastSenderDrops) {
    auto [tx, rx] = channel<int>(1);
    // The thread must own the only sender. A copy left in the test would keep the count at 1 and
    // the receiver asleep.
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv_for(10s), std::unexpected(RecvError::Disconnected));
    t.join();
}

TEST(Channel, CloseRefusesSendsButKeepsQueuedValues) {
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
    rx.close();
    // Two of the four slots are free, so the blocking send fails because of the close and not for
    // lack of room.
    EXPECT_EQ(tx.send(3).error().kind, SendErrorKind::Closed);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    // Senders are alive, yet nothing can come any more.
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, BlockingSendWaitsForRoom) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::atomic<bool> sent{false};
    std::thread t([&, tx = tx]() mutable {
        EXPECT_TRUE(tx.send(2).has_value());
        sent = true;
    });
    // Not a timing assertion: a send that did not wait would already be done.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent.load());
    // Taking 1 frees the only slot, which lets the blocked send queue its 2.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv_for(10s), 2);
    t.join();
    EXPECT_TRUE(sent.load());
}

TEST(Channel, BlockedSendersWakeWithClosedWhenReceiverGoes) {
    // Dropping the receiver also empties the queue, so a woken sender finds room and a closed
    // channel at once; Closed has to win over the free slot.
    const bool drop_receiver[] = {true, false};
    for (const bool drop : drop_receiver) {
        SCOPED_TRACE(drop ? "receiver dropped" : "receiver closed");
        auto [tx, rx] = channel<int>(1);
        ASSERT_TRUE(tx.try_send(1).has_value());
        std::vector<std::thread> senders;
        std::atomic<int> closed{0};
        for (int i = 0; i < 3; ++i) {
            senders.emplace_back([&closed, tx = tx]() mutable {
                auto r = tx.send(10);
                if (!r && r.error().kind == SendErrorKind::Closed && r.error().value == 10) {
                    ++closed;
                }
            });
        }
        // The outcome doesn't depend on this sleep: a sender that arrives after the close gets
        // Closed too. It only makes it likely that the threads are really waiting.
        std::this_thread::sleep_for(10ms);
        if (drop) {
            auto gone = std::move(rx);
        } else {
            rx.close();
        }
        for (auto& t : senders) {
            t.join();
        }
        EXPECT_EQ(closed.load(), 3);
    }
}

TEST(Channel, SendForTimesOutWithFull) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto r = tx.send_for(2, 5ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendErrorKind::Full);
    EXPECT_EQ(r.error().value, 2);
    EXPECT_EQ(rx.try_recv(), 1);
    // Fits only if the timed-out 2 was not queued: the single slot was freed by receiving 1.
    EXPECT_TRUE(tx.send_for(3, 5ms).has_value());
}

TEST(Channel, ManySendersDeliverEverythingInPerSenderOrder) {
    constexpr int k_senders = 4;
    constexpr int k_per_sender = 2000;
    // Eight slots for 8000 values, so that senders keep running into a full queue and the waiting
    // paths are exercised.
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    std::vector<std::thread> threads;
    for (int s = 0; s < k_senders; ++s) {
        threads.emplace_back([s, tx = tx]() mutable {
            for (int i = 0; i < k_per_sender; ++i) {
                ASSERT_TRUE(tx.send({s, i}).has_value());
            }
        });
    }
    { auto gone = std::move(tx); }
    std::vector<int> next(k_senders, 0);
    int total = 0;
    // Ends on Disconnected, which needs every sender gone; that is why the test gives up its own
    // `tx` before the loop.
    while (auto item = rx.recv()) {
        // Senders may interleave freely, but the values of one sender must arrive as 0, 1, 2 and
        // so on, without a gap or a repeat.
        ASSERT_EQ(item->second, next[item->first]) << "sender " << item->first;
        ++next[item->first];
        ++total;
    }
    EXPECT_EQ(total, k_senders * k_per_sender);
    for (auto& t : threads) {
        t.join();
    }
}

TEST(Channel, DroppingTheReceiverDestroysQueuedValues) {
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.try_send(std::move(probe)).has_value());
    { auto gone = std::move(rx); }
    // `tx` still keeps the channel state alive, so the value can only have died because the
    // receiver's end emptied the queue.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace bc::runtime
