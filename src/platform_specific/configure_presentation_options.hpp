#pragma once

// While the main window is in full screen the application takes over the
// desktop (dock and menu bar hidden, switching and quitting disabled): the
// presentation options of the window server's application.

#include <cstdint>

namespace bc::platform::shell {
class App;
class AppHandle;
}  // namespace bc::platform::shell

namespace bc::platform_specific::configure_presentation_options {

// The options value while the mode is on: hide dock (2) and menu bar (8),
// disable the application menu (16), process switching (32), force quit (64),
// session termination (128), hiding the application (256) and menu-bar
// transparency (512).
inline constexpr std::uint32_t full_screen_options = 1018;

// Main thread only; elsewhere an error record and no change.
void set_presentation_options(const platform::shell::AppHandle& app, bool on);

// The current options value (0 by default). Any thread.
std::uint32_t current_presentation_options(const platform::shell::AppHandle& app);

// Registers the main window's full-screen observers (once per call).
void start_presentation_options_listener(platform::shell::App& app);

}  // namespace bc::platform_specific::configure_presentation_options
