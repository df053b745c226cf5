#pragma once

// Windows and web views: an in-process model of the desktop's windows (there
// is no display here). A window has a label, a size, a position, flags for
// visible, focused, minimised, maximised and full screen, and an optional
// parent; each window carries one web view of the same label, which gets its
// own unguessable token when it is created.
//
// Window and Webview are cheap copyable handles. The records behind them are
// shared: the shell's model mutex guards them, so every operation may be
// called from any thread; the window events they cause are delivered to the
// run-event handler on the main thread, in the order they happened. A handle
// whose window was destroyed stays safe to use: every operation then fails
// with "window not found" (web views: "webview not found").

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::shell {

class AppHandle;
class Window;

namespace detail {
struct ShellCore;
struct WindowRecord;
struct WebviewRecord;
}  // namespace detail

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// One window of the application context's window list, or one created later.
struct WindowConfig {
    std::string label;
    std::string title;
    // The page of the window's web view, below the web view's root.
    std::string url = "index.html";
    Size size{800, 600};
    // Absent: the window opens at the origin.
    std::optional<Position> position;
    bool visible = true;
    // Focused on creation (only when visible).
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    std::optional<std::string> parent;
};

// The operations whose next call can be made to fail (Window::fail_next).
enum class WindowOp : std::uint8_t {
    Show,
    Hide,
    Minimize,
    Unminimize,
    Maximize,
    Unmaximize,
    SetFocus,
    IsFullscreen,
    SetFullscreen,
    SetSize,
    SetPosition,
    SetParent,
    Close,
};

enum class WindowEventKind : std::uint8_t {
    Focused,
    Unfocused,
    Moved,
    Resized,
    FullscreenChanged,
    Destroyed,
};

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};

// A web view: the page inside a window that talks to the native core.
class Webview {
public:
    const std::string& label() const;
    const std::string& window_label() const;
    // The token of the bridge's URLs for this web view (64 hex digits).
    const std::string& token() const;
    const std::string& url() const;
    // False once its window was destroyed.
    bool is_alive() const;
    // The window that owns the web view, while it exists.
    std::optional<Window> window() const;
    AppHandle app() const;

private:
    friend struct detail::ShellCore;
    Webview(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WebviewRecord> record);

    std::shared_ptr<detail::ShellCore> m_core;
    std::shared_ptr<detail::WebviewRecord> m_record;
};

class Window {
public:
    const std::string& label() const;
    bool is_alive() const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<bool> is_visible() const;
    Result<void> minimize() const;
    Result<void> unminimize() const;
    Result<bool> is_minimized() const;
    Result<void> maximize() const;
    Result<void> unmaximize() const;
    Result<bool> is_maximized() const;
    // Gives this window the focus; the window that had it loses it.
    Result<void> set_focus() const;
    Result<bool> is_focused() const;
    Result<bool> is_fullscreen() const;
    Result<void> set_fullscreen(bool fullscreen) const;
    // Registers an observer told, on the main thread, when the window enters
    // (true) or leaves (false) full screen. Never removed; registering twice
    // tells twice.
    Result<void> observe_fullscreen_transitions(std::function<void(bool entering)> observer) const;
    Result<Size> size() const;
    Result<void> set_size(Size size) const;
    Result<Position> position() const;
    Result<void> set_position(Position position) const;
    Result<std::string> title() const;
    Result<std::optional<std::string>> parent() const;
    // Attaches to (a label) or detaches from (nullopt) a parent window.
    Result<void> set_parent(std::optional<std::string> parent_label) const;
    // Closes the window: the same as destroy() in this model.
    Result<void> close() const;
    // Removes the window and its web views (their tokens stop working) and
    // delivers WindowEvent Destroyed. Destroying the last window asks the
    // application to exit (ExitRequested without a code).
    Result<void> destroy() const;

    std::vector<Webview> webviews() const;

    // Test hook: the next call of `op` fails with `message` and changes
    // nothing. Queued failures of one op are used in order.
    void fail_next(WindowOp op, std::string message) const;

private:
    friend struct detail::ShellCore;
    Window(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WindowRecord> record);

    std::shared_ptr<detail::ShellCore> m_core;
    std::shared_ptr<detail::WindowRecord> m_record;
};

// Labels of windows and web views: non-empty; ASCII letters, digits and
// "-", "/", ":", "_".
Result<void> check_label(std::string_view label);

}  // namespace bc::platform::shell
