#pragma once

// The battery integration: the power source on demand, and
// "battery-change-event" once at start and after every change UPower
// announces, without deduplication.

#include <string>

#include "platform/shell/app_handle.hpp"
#include "types/energy_source.hpp"

namespace bc::plugins::energy_source::battery {

// The reading the monitor's watcher keeps between UPower's changes, or a
// fresh read when none is kept; never fails. Without a system bus, without UPower, without an
// answer within 1 s or with a property of the wrong D-Bus type the source is
// cable, with the warning "[fetch_battery_status] UPower unavailable: {}" once
// per cause.
types::energy_source::EnergySource fetch_battery_status();

// Emits "battery-change-event" to `app` with a fresh read; logs and returns
// once the application is gone (or for none).
void fire_battery_callback(const platform::shell::WeakAppHandle& app);

// Called once by the set-up hook: starts the thread "battery-monitor" for
// `app` and sends the first event. A later call does nothing.
void start_battery_monitor(const platform::shell::AppHandle& app);

namespace testing {
// Starts a watcher as the set-up hook does, replacing any earlier one, and
// fires once. Returns the start's failure text, empty on success.
std::string start_watching(const platform::shell::AppHandle& app);
void stop_watching();
// The warnings of fetch_battery_status are given again.
void forget_warnings();
}  // namespace testing

}  // namespace bc::plugins::energy_source::battery
