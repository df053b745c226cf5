#pragma once

// Start-up entry points of global shortcuts.

namespace bc::plugins::shortcuts {

// Not built yet: records the call for the start-up order and does nothing.
void init();

}  // namespace bc::plugins::shortcuts
