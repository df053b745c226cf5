#pragma once

// Start-up entry points of the battery integration.

namespace bc::plugins::energy_source::macos {

// Not built yet: records the call for the start-up order and does nothing.
void start_battery_monitor();

}  // namespace bc::plugins::energy_source::macos
