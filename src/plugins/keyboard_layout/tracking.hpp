#pragma once

// The keyboard-layout integration: the language of the selected layout on
// demand, and "lang-change-event" after every switch.

#include <expected>

#include "platform/os/keyboard/keyboard.hpp"
#include "platform/shell/app_handle.hpp"
#include "types/error.hpp"
#include "types/keyboard_layout.hpp"

namespace bc::plugins::keyboard_layout::input_source {

// A fresh read: "EN" or "RU", or 101 "Unregistered language keyboard
// layout", 302 "Failed to execute command" (no readable source), 303
// "Failed to parse keyboard layout" (the source names no layout).
std::expected<types::keyboard_layout::KeyboardLayout, types::error::Error> get_keyboard_layout(
    const platform::os::keyboard::Sources& sources);
std::expected<types::keyboard_layout::KeyboardLayout, types::error::Error> get_keyboard_layout();

// Called once by the set-up hook: every change of the layout sends
// "lang-change-event" to `app` (while it lives) with a fresh read, in the
// "ok" or the "err" form. A watch that cannot be set up is logged.
void start_track_keyboard_layout(const platform::shell::AppHandle& app);

namespace testing {
// Uses `sources` instead of the system's for reads and the watch; a second
// call replaces the watch. Returns the start's failure text, empty on success.
std::string start_watching(const platform::shell::AppHandle& app, const platform::os::keyboard::Sources& sources);
void stop_watching();
}  // namespace testing

}  // namespace bc::plugins::keyboard_layout::input_source
