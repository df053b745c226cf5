#pragma once

// Start-up entry points of the agent runtime.

namespace bc::plugins::agent::artifacts {

// Not built yet: records the call for the start-up order and does nothing.
void sweep();

}  // namespace bc::plugins::agent::artifacts
