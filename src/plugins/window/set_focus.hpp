#pragma once

// Focus for one of the application's windows or web views. Each request is
// handed to the main thread (at once when already there) and not awaited;
// failures, of the hand-over or of the request itself, are only logged.
// Callable from any thread; holds no lock.

#include <string_view>

namespace bc::platform::shell {
class AppHandle;
class Window;
class Webview;
}  // namespace bc::platform::shell

namespace bc::plugins::window::set_focus {

// Asks the shell to focus `window`; logs "[set_window_focus_inner] set_focus
// failed: {}" at error level.
void set_window_focus_inner(const platform::shell::AppHandle& app, platform::shell::Window window);

// The window labelled `label`; an unknown label does nothing and logs nothing.
void set_window_focus(const platform::shell::AppHandle& app, std::string_view label);

// The window of the calling web view.
void set_current_window_focus(const platform::shell::AppHandle& app, platform::shell::Window window);

// The calling web view itself; logs "[set_current_webview_focus] set_focus
// failed: {}" at error level.
void set_current_webview_focus(const platform::shell::Webview& webview);

}  // namespace bc::plugins::window::set_focus
