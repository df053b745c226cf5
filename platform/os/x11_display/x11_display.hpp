#pragma once

// The application's X11 display as a windowing::DesktopDisplay, over a
// connection of its own (xcb).
//
// Hot keys are passive grabs of the root window, one for each key that types
// the combination's key and each mix of the lock modifiers (Caps Lock, Num
// Lock, Scroll Lock, when the keyboard maps them), so a combination fires
// whatever locks are on. A grab another client holds gives BadAccess and
// the whole combination is given back. Auto-repeat is not a new press (XKB's
// detectable auto-repeat; without XKB, a release and a press of the same key
// at the same time are taken for one).
//
// The held modifiers come from the server's key bitmap (QueryKeymap) against
// its modifier map: Shift, Control, the row of the Alt keys (Option) and the
// row of the Super keys (Command).
//
// Tooltips are override-redirect windows of the type "tooltip" named after
// their text, shaped into a pill with an empty input region (clicks pass
// through, focus is never taken) and painted once as their background, so the
// server redraws them without us.
//
// Threads: any. The thread "x11-display" reads the connection's events and
// runs the hot-key handlers; it ends with the object, or when the server goes
// away (the calls then fail with "the display connection is lost"). A
// handler may let go of the object's last holder: the handler returns, no
// other one runs, and the thread closes the connection and ends.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/windowing/desktop_display.hpp"
#include "util/failure.hpp"

namespace bc::platform::os::x11_display {

inline constexpr std::size_t max_grabs = 256;
inline constexpr std::size_t max_tooltips = 64;
// Larger tooltips are refused before anything is drawn.
inline constexpr int max_tooltip_side = 4096;
// At most this many bytes of a tooltip's text name its window.
inline constexpr std::size_t max_window_name = 1024;

// Connects to `display_name` (":N"); fails when the server cannot be reached.
Result<std::shared_ptr<windowing::DesktopDisplay>> open(const std::string& display_name);

}  // namespace bc::platform::os::x11_display
