#include "platform/cef/chromium/page_message_gate.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace bc::platform::cef::chromium {
namespace {

TEST(PageMessageGate, BoundsWaitingMessagesPerSession) {
    auto gate = std::make_shared<PageMessageGate>(3, 100, 60);
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(gate->admit("s1", 10));
        ASSERT_TRUE(held.back());
    }
    EXPECT_FALSE(gate->admit("s1", 1));   // a fourth message
    EXPECT_TRUE(gate->admit("s2", 60));   // another browser has its own room
    EXPECT_FALSE(gate->admit("s2", 61));  // larger than one message may be
    EXPECT_EQ(gate->waiting("s1").messages, 3u);
    EXPECT_EQ(gate->waiting("s1").bytes, 30u);
    held.pop_back();  // handled: room again
    EXPECT_EQ(gate->waiting("s1").messages, 2u);
    auto big = gate->admit("s1", 60);
    ASSERT_TRUE(big);
    EXPECT_FALSE(gate->admit("s2b", 0) == nullptr);
    EXPECT_FALSE(gate->admit("s1", 21));  // 20 + 60 + 21 would pass 100 bytes
    held.clear();
    big.reset();
    EXPECT_EQ(gate->waiting("s1").messages, 0u);
    EXPECT_EQ(gate->waiting("s1").bytes, 0u);
    EXPECT_EQ(gate->dropped(), 3u);
    // A ticket outliving its gate does nothing.
    auto late = gate->admit("s3", 1);
    gate.reset();
    late.reset();
}

}  // namespace
}  // namespace bc::platform::cef::chromium
