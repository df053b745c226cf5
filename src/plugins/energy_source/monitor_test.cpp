/*
 * Checks the battery monitor from its JSON records up to the events an application receives. The
 * fixture gives each test a recording application and, where needed, a UPower daemon on a test
 * bus; the tests start a watcher, change or stop the daemon, and compare events, direct reads and
 * log lines. The monitor keeps its watcher and its warned causes in one process-wide state, so
 * both are cleared around each test.
 */
#include "plugins/energy_source/monitor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "platform/os/power/testing/upower_bed.hpp"
#include "platform/shell/testing_running_app.hpp"

namespace bc::plugins::energy_source::battery {
namespace {

namespace shell = platform::shell;
namespace power_testing = platform::os::power::testing;
using namespace std::chrono_literals;
using types::energy_source::Battery;
using types::energy_source::BatteryChangeEvent;
using types::energy_source::EnergySource;

TEST(EnergySourceJson, TheRecordsAndTheEventAreWrittenExactly) {
    EXPECT_EQ(json::dump(write_json(EnergySource{Battery{57, false}})),
              R"({"type":"battery","percent":57,"isCharging":false})");
    EXPECT_EQ(json::dump(write_json(EnergySource{})), R"({"type":"cable"})");
    EXPECT_EQ(json::dump(types::json_result::write_json(BatteryChangeEvent::ok(EnergySource{}))),
              R"({"status":"ok","data":{"type":"cable"}})");
}

constexpr const char* log_target = "brindlecourt_lib::plugins::energy_source";

class BatteryMonitorTest : public ::testing::Test {
protected:
    // Causes already warned about outlive a test, so without this reset a test expecting a warning
    // would find it swallowed by an earlier one with the same cause.
    void SetUp() override {
        testing::forget_warnings();
        shell::testing::run_recording(run, "BatteryChangeEvent", "battery-change-event", log_target);
    }
    // The watcher goes first because its callback emits to the application and reads over the bus;
    // only then can the application and the test bus go. Unsetting the address keeps the next test
    // from inheriting an unreachable bus.
    void TearDown() override {
        testing::stop_watching();
        run.reset();
        bed.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    void start_upower() {
        if (auto missing = power_testing::UPowerBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
        auto started = power_testing::UPowerBed::start(power_testing::laptop_devices());
        ASSERT_TRUE(started) << started.error().to_string();
        bed = std::move(*started);
        ASSERT_TRUE(bed->start_upowerd());
    }
    // Taken before an action, this count lets a later event_after pass over events that were
    // already recorded.
    std::size_t seen() const { return run->events().size(); }

    std::unique_ptr<power_testing::UPowerBed> bed;
    std::optional<shell::testing::RunningApp> run;
};

// Both battery payloads hold 80 percent and differ only in isCharging, so a match on on_mains
// proves that the mains change was read.
constexpr const char* discharging = R"({"status":"ok","data":{"type":"battery","percent":80,"isCharging":false}})";
constexpr const char* on_mains = R"({"status":"ok","data":{"type":"battery","percent":80,"isCharging":true}})";
constexpr const char* cable = R"({"status":"ok","data":{"type":"cable"}})";

TEST_F(BatteryMonitorTest, StartSendsTheBatteryAndEveryUPowerChangeSendsAgain) {
    start_upower();
    ASSERT_EQ(testing::start_watching(run->app()), "");
    EXPECT_EQ(run->event_after(0, discharging), discharging);
    EXPECT_EQ(fetch_battery_status(), (EnergySource{Battery{80, false}}));
    // The checks above need no device change, so they still run where the bed cannot make one.
    if (!power_testing::UPowerBed::can_change()) GTEST_SKIP() << "umockdev's preload library is not loaded";
    bed->change(power_testing::mains_path, "online", "1");
    // UPower announces one change in several notifications; each sends.
    EXPECT_EQ(run->event_after(1, on_mains), on_mains);
    // The command's answer after the event is the changed one, not what was kept.
    EXPECT_EQ(fetch_battery_status(), (EnergySource{Battery{80, true}}));
}

TEST_F(BatteryMonitorTest, UPowerStoppedReadsAsCableAndStartedAgainAsTheBattery) {
    start_upower();
    ASSERT_EQ(testing::start_watching(run->app()), "");
    ASSERT_EQ(run->event_after(0, discharging), discharging);
    bed->stop_upowerd();
    EXPECT_EQ(run->event_after(1, cable), cable);
    EXPECT_EQ(fetch_battery_status(), EnergySource{});
    // The same discharging payload was already sent at the start, so the wait has to begin after
    // the events recorded so far or the old one would satisfy it.
    const auto before_start = seen();
    ASSERT_TRUE(bed->start_upowerd());
    EXPECT_EQ(run->event_after(before_start, discharging), discharging);
    // The cable event and the direct read both fail with this text, and warn_once lets a cause
    // through only the first time.
    EXPECT_EQ(run->take_log(),
              std::vector<std::string>{"WARN [fetch_battery_status] "
                                       "UPower unavailable: The name org.freedesktop.UPower was not provided by any "
                                       ".service files"});
}

TEST_F(BatteryMonitorTest, WithoutASystemBusTheCommandAndTheStartUpEventAreCableWithOneWarning) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
    // The start reports its failure, yet start_watching fires the callback regardless, so the
    // cable event below still arrives.
    EXPECT_EQ(testing::start_watching(run->app()), "no system bus: No such file or directory");
    EXPECT_EQ(run->event_after(0, cable), cable);
    EXPECT_EQ(fetch_battery_status(), EnergySource{});
    EXPECT_EQ(run->take_log(),
              std::vector<std::string>{"WARN [fetch_battery_status] "
                                       "UPower unavailable: no system bus: No such file or directory"});
}

TEST_F(BatteryMonitorTest, WithoutTheApplicationHandleTheCallbackLogsAndSendsNothing) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
    // Empties the log so that the comparison below sees only what the callback writes.
    run->take_log();
    // An empty weak handle cannot be locked, so the callback returns before it reads the battery;
    // that is why no UPower warning joins the error, although the bus is unreachable.
    fire_battery_callback(shell::WeakAppHandle{});
    EXPECT_EQ(run->take_log(), std::vector<std::string>{"ERROR [fire_battery_callback] APP_HANDLE not initialized"});
    EXPECT_EQ(seen(), 0u);
}

}  // namespace
}  // namespace bc::plugins::energy_source::battery
