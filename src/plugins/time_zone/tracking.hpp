#pragma once

// Start-up entry points of the time-zone integration.

namespace bc::plugins::time_zone::macos {

// Not built yet: records the call for the start-up order and does nothing.
void start_track_time_zone();

}  // namespace bc::plugins::time_zone::macos
