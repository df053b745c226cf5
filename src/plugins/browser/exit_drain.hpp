#pragma once

#include "runtime/clock.hpp"

namespace bc::plugins::browser {

// Closes every browser (tabs, pop-ups, background browsers) for the exit and
// waits for them until `deadline` (steady clock). True when none is left
// alive. Called on the exit thread, which it blocks.
bool drain_for_app_exit(runtime::TimePoint deadline);

}  // namespace bc::plugins::browser
