#pragma once

// The look of the native windows that hold browser tabs and pop-ups: no
// shadow and no window animation. Called by the browser's window delegates
// from their window-created callbacks, on the main thread.

#include <functional>
#include <string_view>

#include "platform/shell/window.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window_decoration {

// Turns off the shadow and the animation of the window that `view` (may be
// null) is installed in; logs "configure_window: no NSWindow behind the
// handle" when there is none. Never fails and never throws.
void configure_window(platform::windowing::WindowServer& server, const platform::shell::NativeHandle* view);

// Runs `body` so that nothing it throws reaches the caller (a window-creation
// callback): a throw is logged as "window_decoration: panic in {operation}".
void guarded(std::string_view operation, const std::function<void()>& body) noexcept;

}  // namespace bc::plugins::window_decoration
