#pragma once

// Start-up entry points of main-window folding.

namespace bc::plugins::folding::macos {

// Not built yet: records the call for the start-up order and does nothing.
void start_unfolding_listener_inner();

}  // namespace bc::plugins::folding::macos
