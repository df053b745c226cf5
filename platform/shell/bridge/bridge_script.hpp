#pragma once

// frontend/bridge.js, compiled into the executable.

#include <string_view>

namespace bc::platform::shell::bridge {

// The page-side bridge script: defines window.__BRINDLECOURT__ with invoke,
// listen and channel over the page's own WebSocket. Runs before the host's
// init script in every HTML page the bridge serves.
std::string_view bridge_script();

}  // namespace bc::platform::shell::bridge
