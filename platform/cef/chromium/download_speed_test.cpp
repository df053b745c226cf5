#include "platform/cef/chromium/download_speed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bc::platform::cef::chromium {
namespace {

using namespace std::chrono_literals;

TEST(DownloadSpeed, CountsTheBytesOfTheLastFullSecond) {
    struct Step {
        std::chrono::milliseconds at;
        std::int64_t received;
        std::int64_t speed;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"nothing before the first second", {{0ms, 0, 0}, {500ms, 4000, 0}, {999ms, 8000, 0}}},
        {"a second's bytes", {{1000ms, 10'000, 10'000}}},
        {"a longer window is averaged", {{2500ms, 5000, 2000}}},
        {"updates within a second keep the last speed",
         {{1000ms, 3000, 3000}, {1200ms, 9000, 3000}, {1900ms, 9500, 3000}, {2000ms, 11'000, 8000}}},
        {"a stall reports no speed", {{1000ms, 7000, 7000}, {2000ms, 7000, 0}}},
        {"a restart from the beginning counts from there", {{1000ms, 7000, 7000}, {2000ms, 2000, 2000}}},
    };
    const runtime::TimePoint origin{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadSpeed speed;
        speed.start(0, origin);
        for (const Step& step : c.steps) {
            EXPECT_EQ(speed.update(step.received, origin + step.at), step.speed) << step.at.count() << " ms";
            EXPECT_EQ(speed.speed(), step.speed);
        }
        speed.stop();
        EXPECT_EQ(speed.speed(), 0);
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
