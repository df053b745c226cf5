#include "platform/os/power/power.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/os/power/testing/upower_bed.hpp"

namespace bc::platform::os::power {
namespace {

using namespace std::chrono_literals;
using testing::UPowerBed;

TEST(PercentOf, IsTheEnergyShareTruncatedOrUPowersPercentageWhenThereIsNoEnergy) {
    struct Case {
        double energy, full, percentage;
        std::int32_t expected;
    };
    const Case cases[] = {
        {48, 60, 0, 80},       {59.99, 60, 0, 99},  {60, 60, 12, 100}, {0, 0, 57.9, 57},
        {30, 0, 0, 3000},      {0, 60, 40, 0},      {std::nan(""), 60, 0, 0}, {1e300, 0.5, 0, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.energy) + " of " + std::to_string(c.full));
        EXPECT_EQ(percent_of(c.energy, c.full, c.percentage), c.expected);
    }
}

class UPowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = UPowerBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
        auto started = UPowerBed::start(testing::laptop_devices());
        ASSERT_TRUE(started) << started.error().to_string();
        bed = std::move(*started);
        ASSERT_TRUE(bed->start_upowerd());
    }
    // Reads until `done` holds (upowerd applies a uevent a moment later), at most 10 s.
    template <class F>
    Result<std::optional<Battery>> read_until(F&& done) {
        auto reading = read_battery();
        for (int i = 0; i < 500 && !done(reading); ++i) {
            std::this_thread::sleep_for(20ms);  // waiting for upowerd to take the change in
            reading = read_battery();
        }
        return reading;
    }
    std::unique_ptr<UPowerBed> bed;
};

TEST_F(UPowerTest, TheBatteryReadsItsChargeAndWhetherTheMainsIsOnline) {
    auto reading = read_battery();
    ASSERT_TRUE(reading) << reading.error().to_string();
    EXPECT_EQ(*reading, (Battery{80, false}));
    if (!UPowerBed::can_change()) GTEST_SKIP() << "umockdev's preload library is not loaded (run it through ctest)";

    bed->change(testing::mains_path, "online", "1");
    reading = read_until([](const auto& r) { return r && *r && (*r)->charging; });
    ASSERT_TRUE(reading) << reading.error().to_string();
    EXPECT_EQ(*reading, (Battery{80, true}));

    // Full on the mains still counts as charging.
    bed->change(testing::battery_path, "status", "Full");
    bed->change(testing::battery_path, "energy_now", "60000000");
    reading = read_until([](const auto& r) { return r && *r && (*r)->percent == 100; });
    ASSERT_TRUE(reading) << reading.error().to_string();
    EXPECT_EQ(*reading, (Battery{100, true}));
}

TEST_F(UPowerTest, WithoutUPowerOrWithoutABusTheReadFailsWithinItsBound) {
    bed->stop_upowerd();
    auto started = std::chrono::steady_clock::now();
    auto reading = read_battery();
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().to_string(), "The name org.freedesktop.UPower was not provided by any .service files");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    reading = read_battery();
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().to_string(), "no system bus: No such file or directory");
}

TEST_F(UPowerTest, TheWatcherWakesForEveryChangeAndWhenUPowerComesAndGoes) {
    std::mutex mutex;
    std::condition_variable woken;
    int calls = 0;
    auto watcher = watch([&] {
        std::lock_guard lock(mutex);
        ++calls;
        woken.notify_all();
    });
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    EXPECT_EQ((*watcher)->first_failure(), "");
    if (!UPowerBed::can_change()) GTEST_SKIP() << "umockdev's preload library is not loaded (run it through ctest)";
    const auto more_calls_after = [&](auto&& action) {
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = calls;
        }
        action();
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, 10s, [&] { return calls > before; });
    };
    EXPECT_TRUE(more_calls_after([&] { bed->change(testing::mains_path, "online", "1"); }));
    EXPECT_TRUE(more_calls_after([&] { bed->stop_upowerd(); }));
    EXPECT_TRUE(more_calls_after([&] { ASSERT_TRUE(bed->start_upowerd()); }));
}

TEST(PowerWatcher, WithoutASystemBusItSaysWhyAndStillEnds) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto watcher = watch([] {}, 50ms);
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    EXPECT_EQ((*watcher)->first_failure(), "no system bus: No such file or directory");
    watcher->reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace bc::platform::os::power
