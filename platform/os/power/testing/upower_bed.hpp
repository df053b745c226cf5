#pragma once

// For tests: a system-type dbus-daemon of the test's own in a temporary
// folder, and upowerd on it with its sysfs mocked by umockdev (a battery and
// a mains supply written by the test). Starting it points
// DBUS_SYSTEM_BUS_ADDRESS at the private bus for this process; the end
// removes the variable again.

#include <sys/types.h>

#include <memory>
#include <string>

#include "util/failure.hpp"

namespace bc::platform::os::power::testing {

// A battery at 80 % (energy 48 of 60 Wh), discharging, and a mains supply that
// is offline.
inline constexpr const char* battery_path = "/sys/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0";
inline constexpr const char* mains_path = "/sys/devices/LNXSYSTM:00/device:00/ACPI0003:00/power_supply/AC";
std::string laptop_devices();

class UPowerBed {
public:
    // Why the bed cannot run here (a missing program), or empty.
    static std::string missing();
    // The bus and the devices; upowerd is started with `start_upowerd`.
    static Result<std::unique_ptr<UPowerBed>> start(const std::string& devices);
    UPowerBed(const UPowerBed&) = delete;
    UPowerBed& operator=(const UPowerBed&) = delete;
    ~UPowerBed();

    const std::string& address() const { return m_address; }
    // Starts upowerd and waits (at most 10 s) until it owns its name.
    Result<void> start_upowerd();
    void stop_upowerd();
    // Whether `change` works in this process: umockdev's preload library
    // must be loaded into it (the test programs' CTest entries do that).
    static bool can_change();
    // Writes a sysfs attribute and sends the "change" uevent that upowerd listens to.
    void change(const std::string& path, const std::string& attribute, const std::string& value);
    // Ends the bus daemon; every connection drops.
    void stop_bus();

private:
    UPowerBed() = default;
    Result<bool> upower_owned() const;

    void* m_testbed = nullptr;
    std::string m_folder;
    std::string m_address;
    pid_t m_bus = -1;
    pid_t m_upowerd = -1;
};

}  // namespace bc::platform::os::power::testing
