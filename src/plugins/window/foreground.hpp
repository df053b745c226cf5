#pragma once

// Brings the main window back to the front: un-minimise, then focus (which
// activates the application and makes the window key). Both requests go to
// the main thread in that order, even when the window is not minimised, and
// are not awaited; failures are logged at warning level. Any thread.

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::window::foreground {

// Without a web-view window "main": "[reveal_main_window] main window is
// missing"; otherwise "[reveal_main_window] unminimize failed: {}" and
// "[reveal_main_window] set_focus failed: {}".
void reveal_main_window(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::window::foreground
