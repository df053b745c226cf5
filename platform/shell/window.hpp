#pragma once

// Windows and web views. Each shell window owns one window of the headless
// window server (platform/windowing), whose content view is the window's web
// view; the window's state (frame, visibility, key status, minimised, zoomed,
// full screen, parent) lives only there. Each window carries one web view of
// the same label, which gets its own unguessable token when it is created.
//
// Operations map to the server's messages: show is makeKeyAndOrderFront:,
// hide orderOut:, set_focus activates the application and then sends
// makeKeyAndOrderFront:, minimize/unminimize miniaturize:/deminiaturize:,
// maximize/unmaximize performZoom: when the state differs, set_fullscreen
// toggleFullScreen: when the state differs (it completes asynchronously, after
// the server's transition time). The window events (Focused, Unfocused, Moved,
// Resized, FullscreenChanged) come from the server's notifications; Destroyed
// from destroy().
//
// Geometry is in physical pixels with the origin at the top left of the
// primary screen: physical = logical points x the scale factor of the screen
// the window is on. A decorated window has a title bar of 28 points above its
// content (none in full screen); size() is the content's size, position() the
// frame's top left.
//
// Threads. Window and Webview are cheap copyable handles, usable from any
// thread: on the main thread (and while the loop is not running) an operation
// runs at once; from another thread it is run on the main thread and the
// caller waits for the answer. The window events are delivered to the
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

#include "platform/windowing/window_id.hpp"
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
    // A title bar (and the titled style); false for the front end's panels.
    bool decorations = true;
    std::optional<std::string> parent;
};

// Title bar height of a decorated window, in points.
inline constexpr double title_bar_height = 28;

// What the platform gives for a window: its content view. `window` is the
// server window the view is installed in (AppKit: [view window]).
struct NativeHandle {
    std::optional<windowing::WindowId> window;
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
    NativeHandle,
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
    // Makes the web view the first responder of its window and the window key
    // (activating the application).
    Result<void> set_focus() const;
    // Its window is key and the web view is its first responder.
    Result<bool> is_focused() const;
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
    // The content's size (the inner size).
    Result<Size> size() const;
    Result<void> set_size(Size size) const;
    // The frame's top left (the outer position).
    Result<Position> position() const;
    Result<void> set_position(Position position) const;
    Result<double> scale_factor() const;
    Result<Position> inner_position() const;
    Result<Position> outer_position() const;
    Result<Size> outer_size() const;
    Result<bool> is_decorated() const;
    // Adds or removes the title bar; the content keeps its size and the
    // window its top edge.
    Result<void> set_decorations(bool decorated) const;
    // The content's size and the frame's top left that the window has when it
    // is neither in full screen nor zoomed (what a reopened window needs).
    Result<Size> normal_size() const;
    Result<Position> normal_position() const;
    // The window's content view (fails when made to, see fail_next).
    Result<NativeHandle> native_handle() const;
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
