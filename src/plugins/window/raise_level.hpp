#pragma once

// raise_window_level: brings a window to the front of its level without
// making it key and, for an attached child, to the front of its layer among
// its parent's children. No window's level is changed.
//
// Any thread: the window work is posted to the main thread (run at once
// there) and not waited for; failures are only logged.

#include <string>

#include "platform/shell/app_handle.hpp"

namespace bc::plugins::window::raise_level {

void raise_window_level(const platform::shell::AppHandle& app, std::string label);

// main: the step itself.
void raise_window_level_on_main(const platform::shell::AppHandle& app, const std::string& label);

}  // namespace bc::plugins::window::raise_level
