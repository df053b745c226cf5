#pragma once

// show_window_without_focus: shows a window and orders it to the front of its
// level without making it key; the key window keeps the keyboard. The attach
// registry is not touched and nothing is restacked.
//
// Any thread: the work runs at once on the main thread, and is posted (not
// waited for) from any other; failures are only logged.

#include <string>

#include "platform/shell/app_handle.hpp"

namespace bc::plugins::window::show_without_focus {

void show_window_without_focus(const platform::shell::AppHandle& app, std::string label);

}  // namespace bc::plugins::window::show_without_focus
