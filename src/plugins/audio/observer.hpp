#pragma once

// Start-up entry points of the audio integration.

namespace bc::plugins::audio::macos {

// Not built yet: records the call for the start-up order and does nothing.
void start_volume_observer();

}  // namespace bc::plugins::audio::macos
