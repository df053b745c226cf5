/*
 * Tests the exact JSON text of the usage records: key order, null for an absent optional, and a
 * fraction on whole doubles. Nothing is read back.
 */
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace bc::plugins::db::types::canvas_usage {
namespace {

TEST(CanvasAppUsageStatsRecords, AreWrittenWithTheirKeysInOrderAndWholeDoublesAsFloats) {
    CanvasAppUsageStatsResult result;
    result.context_id = "c0000000-0000-4000-8000-00000000000a";
    // A whole double must come out as 2.0, while the integer call count of 3 stays 3.
    result.average_call_count = 2.0;
    result.apps.push_back({"a1", 3, "2026-12-15 20:52:04.123456+00", 1.5, false});
    // The missing time becomes null, but a usage of 0.0 is a present value and must not.
    result.apps.push_back({"a2", 0, std::nullopt, 0.0, true});
    EXPECT_EQ(
        json::dump(json::write(result)),
        R"({"contextId":"c0000000-0000-4000-8000-00000000000a","averageCallCount":2.0,"apps":[)"
        R"({"appId":"a1","callCount":3,"lastCalledAt":"2026-12-15 20:52:04.123456+00","relativeUsage":1.5,)"
        R"("isStale":false},{"appId":"a2","callCount":0,"lastCalledAt":null,"relativeUsage":0.0,"isStale":true}]})");

    EXPECT_EQ(json::dump(json::write(CanvasAppUsageStatsResult{"c", std::nullopt, {}})),
              R"({"contextId":"c","averageCallCount":null,"apps":[]})");
    EXPECT_EQ(json::dump(json::write(CanvasAppUsageStatsInvalidatedEvent{"c1"})), R"({"contextId":"c1"})");
}

}  // namespace
}  // namespace bc::plugins::db::types::canvas_usage
