#pragma once

// Where the application makes its toast backend at set-up: the one place that
// chooses the desktop's notification server (the session bus's). Without a
// backend every publication reports "withheld".

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::system_toast {

// Installs the process's toast backend (platform::os::notifications::install)
// unless one is installed; it connects in the background, so set-up never
// waits for the bus.
void install_backend(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::notifications::system_toast
