#pragma once

// The machine's power source as UPower tells it on the system bus: the
// display device (the battery the desktop shows) and whether the machine runs
// on its battery. Reads are bounded (1 s each); the watcher wakes its caller
// for every change UPower announces and when UPower comes or goes, and answers
// reads from what it last read until then.
//
// Threads: `read_battery` may be called from any thread (one shared
// connection, under a lock). A watcher owns its own connection on the thread
// "battery-monitor"; its callback runs there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/failure.hpp"

namespace bc::platform::os::power {

struct Battery {
    std::int32_t percent = 0;
    // On mains: UPower's OnBattery is false.
    bool charging = false;

    friend bool operator==(const Battery&, const Battery&) = default;
};

// Energy / max(full, 1) × 100 truncated toward zero; UPower's own percentage
// (truncated) when both energies are 0. NaN gives 0; the result is clamped to
// the 32-bit range.
std::int32_t percent_of(double energy, double energy_full, double percentage);

// The battery, or none when the display device is absent or not a battery
// (a desktop on mains). Fails when there is no system bus, no UPower, no
// answer within the bound or a property of another D-Bus type than UPower's.
Result<std::optional<Battery>> read_battery();

class Watcher {
public:
    virtual ~Watcher() = default;
    // Why the first connection to the system bus failed; empty when it
    // succeeded. The watcher retries every 5 s either way.
    virtual const std::string& first_failure() const = 0;
    // `read_battery`, kept between what the watcher sees: while it is
    // connected and no change came since the last read, nothing is asked. A
    // change, UPower's owner coming or going, or a lost bus drops what was
    // kept; a failed read is never kept.
    virtual Result<std::optional<Battery>> read_battery() = 0;
};

// Calls `changed` for every PropertiesChanged of the display device or of
// UPower's manager object, for every owner change of "org.freedesktop.UPower",
// and once after a lost system bus is back. Fails only when the thread
// cannot be started.
Result<std::unique_ptr<Watcher>> watch(std::function<void()> changed,
                                       std::chrono::milliseconds retry = std::chrono::seconds(5));

}  // namespace bc::platform::os::power
