#pragma once

// Start-up entry points of the network integration.

namespace bc::plugins::wi_fi::macos {

// Not built yet: records the call for the start-up order and does nothing.
void start_network_monitor_internal();

}  // namespace bc::plugins::wi_fi::macos
