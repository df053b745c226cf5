/*
 * Holds the percentage arithmetic, the one-shot read and the watcher to their promises, mostly
 * against a real upowerd on a private bus with mocked devices. The fixture brings up bus, devices
 * and daemon before a test body runs; a test then changes an attribute and polls or waits for a
 * wake, because upowerd takes changes in later. Wrongly typed properties come from a small D-Bus
 * service that takes UPower's name on a bed where upowerd was not started. Beds and some tests set
 * DBUS_SYSTEM_BUS_ADDRESS for the whole process, so these tests cannot run side by side in one
 * process.
 */
#include "platform/os/power/power.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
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
    // 59.99 of 60 is 99.98 and gives 99, not 100. {0, 60, 40} gives 0: the percentage counts only
    // when both energies are 0, and here the full one is not. {30, 0} divides by 1 instead of 0,
    // hence 3000, so values over 100 are not cut. 1e300 goes past the 32-bit range and ends at its
    // maximum.
    const Case cases[] = {
        {48, 60, 0, 80},  {59.99, 60, 0, 99}, {60, 60, 12, 100},        {0, 0, 57.9, 57},
        {30, 0, 0, 3000}, {0, 60, 40, 0},     {std::nan(""), 60, 0, 0}, {1e300, 0.5, 0, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.energy) + " of " + std::to_string(c.full));
        EXPECT_EQ(percent_of(c.energy, c.full, c.percentage), c.expected);
    }
}

class UPowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so bodies use `bed`
        // without a null check.
        if (auto missing = UPowerBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
        auto started = UPowerBed::start(testing::laptop_devices());
        ASSERT_TRUE(started) << started.error().to_string();
        bed = std::move(*started);
        // The devices are already in the testbed here, so upowerd finds the battery and the mains
        // when it starts.
        ASSERT_TRUE(bed->start_upowerd());
    }
    using Reader = std::function<Result<std::optional<Battery>>()>;
    // Reads until `done` holds (upowerd applies a uevent a moment later), at most 10 s.
    template <class F>
    Result<std::optional<Battery>> read_until(
        F&& done, const Reader& read = [] { return read_battery(); }) {
        auto reading = read();
        // 500 waits of 20 ms make the 10 s. The last reading comes back even if `done` never held,
        // so callers still check it.
        for (int i = 0; i < 500 && !done(reading); ++i) {
            std::this_thread::sleep_for(20ms);  // waiting for upowerd to take the change in
            reading = read();
        }
        return reading;
    }
    // A watcher that counts its wakes.
    Result<std::unique_ptr<Watcher>> counting_watcher() {
        // The callback runs on the watcher's thread, hence the lock. It captures the fixture, so a
        // watcher must end before the fixture does; the tests keep it in a local variable.
        return watch([this] {
            std::lock_guard lock(m_wake_mutex);
            ++m_wakes;
            m_woken.notify_all();
        });
    }
    // Whether the watcher woke within 10 s of `action`.
    template <class F>
    bool woken_after(F&& action) {
        int before = 0;
        {
            std::lock_guard lock(m_wake_mutex);
            // Counted before the action, so a wake that comes while the action still runs is not
            // missed: with 3 wakes so far, the fourth satisfies the wait even if it came before
            // the wait began.
            before = m_wakes;
        }
        // Runs without the lock: the callback needs the same mutex, and stopping or starting
        // upowerd can take a while.
        action();
        std::unique_lock lock(m_wake_mutex);
        return m_woken.wait_for(lock, 10s, [&] { return m_wakes > before; });
    }
    std::unique_ptr<UPowerBed> bed;

private:
    std::mutex m_wake_mutex;
    std::condition_variable m_woken;
    // Only grows; read and written under `m_wake_mutex`.
    int m_wakes = 0;
};

TEST_F(UPowerTest, TheBatteryReadsItsChargeAndWhetherTheMainsIsOnline) {
    auto reading = read_battery();
    ASSERT_TRUE(reading) << reading.error().to_string();
    // 48000000 of 60000000 is 80 %, and the mains starts with online=0.
    EXPECT_EQ(*reading, (Battery{80, false}));
    // Skipped only here, so the first read is checked even where devices cannot be changed.
    if (!UPowerBed::can_change()) GTEST_SKIP() << "umockdev's preload library is not loaded (run it through ctest)";

    bed->change(testing::mains_path, "online", "1");
    reading = read_until([](const auto& r) { return r && *r && (*r)->charging; });
    ASSERT_TRUE(reading) << reading.error().to_string();
    EXPECT_EQ(*reading, (Battery{80, true}));

    // Full on the mains still counts as charging.
    bed->change(testing::battery_path, "status", "Full");
    bed->change(testing::battery_path, "energy_now", "60000000");
    // Waits for the percentage, not for `charging`, which already holds from the step before and
    // would end the wait at once.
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
    // The 1 s bound of a read plus half a second for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    // The read before reached the bed's bus; the message expected below can only come from the new
    // address, so that earlier connection must not serve this read. The bed's destructor unsets
    // the variable.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    reading = read_battery();
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().to_string(), "no system bus: No such file or directory");
}

TEST_F(UPowerTest, TheWatcherWakesForEveryChangeAndWhenUPowerComesAndGoes) {
    auto watcher = counting_watcher();
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    EXPECT_EQ((*watcher)->first_failure(), "");
    if (!UPowerBed::can_change()) GTEST_SKIP() << "umockdev's preload library is not loaded (run it through ctest)";
    EXPECT_TRUE(woken_after([&] { bed->change(testing::mains_path, "online", "1"); }));
    EXPECT_TRUE(woken_after([&] { bed->stop_upowerd(); }));
    // A failed ASSERT leaves only the lambda; `woken_after` then still waits for its wake.
    EXPECT_TRUE(woken_after([&] { ASSERT_TRUE(bed->start_upowerd()); }));
}

TEST_F(UPowerTest, TheWatchersReadFollowsEveryChangeAndNeverGivesALostUPowerOrBus) {
    auto watcher = counting_watcher();
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    // A std::function must be copyable, so it holds the raw pointer; `watcher` has to outlive it.
    const Reader through_watcher = [w = watcher->get()] { return w->read_battery(); };
    // The second round may be answered from what the first one left, and must give the same.
    for (int i = 0; i < 2; ++i) {
        auto reading = through_watcher();
        ASSERT_TRUE(reading) << reading.error().to_string();
        EXPECT_EQ(*reading, (Battery{80, false}));
    }
    if (!UPowerBed::can_change()) GTEST_SKIP() << "umockdev's preload library is not loaded (run it through ctest)";
    bed->change(testing::mains_path, "online", "1");
    auto reading = read_until([](const auto& r) { return r && *r && (*r)->charging; }, through_watcher);
    ASSERT_TRUE(reading) << reading.error().to_string();
    EXPECT_EQ(*reading, (Battery{80, true}));

    // Once the watcher has seen UPower's name go, nothing kept is given.
    ASSERT_TRUE(woken_after([&] { bed->stop_upowerd(); }));
    // Read only after the wake: before it, the watcher may still give the battery it kept.
    reading = through_watcher();
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().to_string(), "The name org.freedesktop.UPower was not provided by any .service files");

    ASSERT_TRUE(bed->start_upowerd());
    reading = read_until([](const auto& r) { return r.has_value(); }, through_watcher);
    ASSERT_TRUE(reading) << reading.error().to_string();
    // Still charging: online=1 stayed in the testbed while upowerd was down, and the new process
    // reads it from there.
    EXPECT_EQ(*reading, (Battery{80, true}));
    // A lost bus: the watcher hears no change any more, so it asks (and fails).
    bed->stop_bus();
    // Polls, since the kept battery may still be given until the watcher notices the loss.
    reading = read_until([](const auto& r) { return !r.has_value(); }, through_watcher);
    EXPECT_FALSE(reading);
}

TEST(PowerWatcher, WithoutASystemBusItSaysWhyAndStillEnds) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto watcher = watch([] {}, 50ms);
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    EXPECT_EQ((*watcher)->first_failure(), "no system bus: No such file or directory");
    // Ending has to work while the bus is still missing, so the watcher goes before the variable
    // does.
    watcher->reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace bc::platform::os::power

namespace bc::platform::os::power {
namespace {

// A UPower of our own on the bed's bus, whose properties carry the D-Bus
// types a case gives: upowerd itself always types them right.
class FakeUPower {
public:
    using Types = std::map<std::string, std::string>;  // property → signature

    static Result<std::unique_ptr<FakeUPower>> start(const std::string& address, Types device, Types manager) {
        std::unique_ptr<FakeUPower> fake(new FakeUPower());
        fake->m_types = device;
        // One getter serves both objects and looks types up by property name alone. insert keeps
        // the first entry of a name, so device and manager must not share one.
        fake->m_types.insert(manager.begin(), manager.end());
        fake->m_device = fake->build(device);
        fake->m_manager = fake->build(manager);
        if (sd_bus_new(&fake->m_bus) < 0 || sd_bus_set_address(fake->m_bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(fake->m_bus, 1) < 0 || sd_bus_start(fake->m_bus) < 0) {
            return fail("the fake cannot reach the bus");
        }
        // Both objects are registered before the name is requested, so a caller that finds the
        // name also finds its properties. sd-bus keeps pointers to the tables and to the fake,
        // which therefore must stay where they are.
        if (sd_bus_add_object_vtable(fake->m_bus, nullptr, "/org/freedesktop/UPower/devices/DisplayDevice",
                                     "org.freedesktop.UPower.Device", fake->m_device.data(), fake.get()) < 0 ||
            sd_bus_add_object_vtable(fake->m_bus, nullptr, "/org/freedesktop/UPower", "org.freedesktop.UPower",
                                     fake->m_manager.data(), fake.get()) < 0 ||
            sd_bus_request_name(fake->m_bus, "org.freedesktop.UPower", 0) < 0) {
            return fail("the fake cannot serve UPower");
        }
        // From here on only this thread uses the connection, as an sd-bus connection must not be
        // used by two threads at once. The raw pointer stays valid when the unique_ptr is moved
        // out.
        fake->m_thread = std::thread([fake = fake.get()] {
            while (!fake->m_stop) {
                // A positive result means that a message was handled and more may be queued.
                // Otherwise it waits at most 50 ms, which also bounds how late `m_stop` is seen.
                if (sd_bus_process(fake->m_bus, nullptr) > 0) continue;
                (void)sd_bus_wait(fake->m_bus, 50'000);
            }
        });
        return fake;
    }
    ~FakeUPower() {
        m_stop = true;
        // The thread is joined before the bus is closed under it. After a failed `start` there may
        // be no thread, or no bus either.
        if (m_thread.joinable()) m_thread.join();
        if (m_bus != nullptr) sd_bus_flush_close_unref(m_bus);
    }

private:
    FakeUPower() = default;

    // A value of each signature: a battery at 80 % on mains, as far as the
    // types allow.
    static int value(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* fake,
                     sd_bus_error*) {
        const std::string name(property);
        // `at` finds every name sd-bus asks for, because the tables are built from the same types.
        const std::string& type = static_cast<FakeUPower*>(fake)->m_types.at(name);
        // OnBattery gets 0, so the machine counts as on mains.
        if (type == "b") return sd_bus_message_append(reply, "b", name == "IsPresent" ? 1 : 0);
        if (type == "u") return sd_bus_message_append(reply, "u", std::uint32_t{2});
        // 48 of 60 gives the 80 %. Percentage gets 48 too, which does not show while the energies
        // are not 0.
        if (type == "d") return sd_bus_message_append(reply, "d", name == "EnergyFull" ? 60.0 : 48.0);
        return sd_bus_message_append(reply, "s", "80");
    }
    std::vector<sd_bus_vtable> build(const Types& types) {
        std::vector<sd_bus_vtable> table = {SD_BUS_VTABLE_START(0)};
        for (const auto& [name, signature] : types) {
            // The table holds bare char pointers. Each string has its own heap allocation, so its
            // text stays put while the vectors grow, also in the second call of `build`.
            m_names.push_back(std::make_unique<std::string>(name));
            m_signatures.push_back(std::make_unique<std::string>(signature));
            table.push_back(SD_BUS_PROPERTY(m_names.back()->c_str(), m_signatures.back()->c_str(), value, 0,
                                            SD_BUS_VTABLE_PROPERTY_CONST));
        }
        table.push_back(SD_BUS_VTABLE_END);
        return table;
    }

    sd_bus* m_bus = nullptr;
    Types m_types;
    std::vector<std::unique_ptr<std::string>> m_names, m_signatures;
    // Not to be resized once `start` has registered them.
    std::vector<sd_bus_vtable> m_device, m_manager;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(UPowerTypes, APropertyOfAnotherTypeThanUPowersFailsTheReadNamingIt) {
    if (auto missing = UPowerBed::missing(); !missing.empty()) GTEST_SKIP() << missing;
    const FakeUPower::Types device = {
        {"IsPresent", "b"}, {"Type", "u"}, {"Energy", "d"}, {"EnergyFull", "d"}, {"Percentage", "d"}};
    struct Case {
        std::string property, signature;
        std::string failure;  // empty: the battery reads
    };
    const Case cases[] = {
        {"", "", ""},
        {"Percentage", "s", "the property Percentage has the D-Bus type s instead of d"},
        {"Energy", "s", "the property Energy has the D-Bus type s instead of d"},
        {"Type", "d", "the property Type has the D-Bus type d instead of u"},
        {"IsPresent", "u", "the property IsPresent has the D-Bus type u instead of b"},
        {"OnBattery", "s", "the property OnBattery has the D-Bus type s instead of b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property + " as " + c.signature);
        // A new bus for each case, with UPower's name still free. The fake is declared after the
        // bed and so leaves the bus before the bed ends it.
        auto bed = UPowerBed::start(testing::laptop_devices());
        ASSERT_TRUE(bed) << bed.error().to_string();
        auto device_types = device;
        FakeUPower::Types manager_types = {{"OnBattery", "b"}};
        // OnBattery belongs to the manager object, the other properties to the display device.
        if (c.property == "OnBattery") {
            manager_types[c.property] = c.signature;
        } else if (!c.property.empty()) {
            device_types[c.property] = c.signature;
        }
        auto fake = FakeUPower::start((*bed)->address(), device_types, manager_types);
        ASSERT_TRUE(fake) << fake.error().to_string();
        const auto reading = read_battery();
        if (c.failure.empty()) {
            ASSERT_TRUE(reading) << reading.error().to_string();
            EXPECT_EQ(*reading, (Battery{80, true}));
        } else {
            ASSERT_FALSE(reading);
            EXPECT_EQ(reading.error().to_string(), c.failure);
        }
    }
}

}  // namespace
}  // namespace bc::platform::os::power
