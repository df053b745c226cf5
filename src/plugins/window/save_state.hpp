#pragma once

#include <variant>

#include "runtime/oneshot.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::window {

// Runs the saving of the main window's state on the main thread (at once when
// called there, else posted) and returns without waiting. The receiver gets a
// value when the save has finished, whatever its outcome (logged:
// "[window-state] saved" or "[window-state] save failed: {}"); it is
// disconnected when the save could not be posted ("[window-state] save
// dispatch failed: {}") or was dropped unrun. Any thread.
runtime::OneShotReceiver<std::monostate> save_main_window_state(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::window
