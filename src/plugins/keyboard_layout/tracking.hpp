#pragma once

// Start-up entry points of the keyboard-layout integration.

namespace bc::plugins::keyboard_layout::macos {

// Not built yet: records the call for the start-up order and does nothing.
void start_track_keyboard_layout();

}  // namespace bc::plugins::keyboard_layout::macos
