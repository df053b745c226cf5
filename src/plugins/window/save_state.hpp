#pragma once

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::window {

// Posts the saving of the main window's state to the main thread and returns
// at once, without waiting for the save. A failed post is logged
// ("[window-state] save dispatch failed: {}"). Any thread.
void save_main_window_state(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::window
