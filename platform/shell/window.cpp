/*
 * Carries out the shell's window and webview operations by turning calls on small handles into
 * window server calls on the main thread. Handles share ownership of the core and of a record, so
 * they outlive the window, and the record's alive flag tells whether it still exists. That flag,
 * the window list and the token map are guarded by model_mutex, which is released before the
 * server is called. Creation publishes a window only after the steps that can fail; destruction
 * unpublishes it first, then closes it and tells the frontend. Geometry goes through one snapshot
 * that converts between AppKit points and pixels.
 */
#include "platform/shell/window.hpp"

#include <algorithm>
#include <cmath>

#include "platform/shell/shell_core.hpp"
#include "platform/shell/token.hpp"

namespace bc::platform::shell {

namespace {

namespace ws = windowing;

// Plain ranges instead of isalnum, so the answer does not depend on the locale and a non-ASCII
// byte fails each test.
bool window_label_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

// Shared with the methods that read the record without window_call, so a destroyed window gives
// the same error there.
constexpr std::string_view window_not_found = "window not found";

// Runs `body(server, native id)` on the main thread for a live window, after
// using up an injected failure of `op`. The model lock is not held while the
// server runs: its notifications come back into the shell.
template <class R, class F>
Result<R> window_call(detail::ShellCore& core, detail::WindowRecord& record, std::optional<WindowOp> op, F&& body) {
    // The lambda captures by reference, which works because on_main hands back the body's result:
    // the caller's arguments are still there while it runs.
    return core.on_main<R>([&]() -> Result<R> {
        ws::WindowId id = 0;
        {
            // The alive check and the read of the native id share one lock. destroy() clears the
            // flag in a window_call of its own, also on the main thread, so the window cannot be
            // destroyed through it between this check and the body.
            std::lock_guard lock(core.model_mutex);
            if (!record.alive) {
                return fail(std::string(window_not_found));
            }
            // Without an op no failure is looked up, so a failure queued by fail_next stays for
            // the call it was meant for.
            if (op) {
                // A used-up queue stays in the map, so finding the key is not enough; the queue
                // must also hold something.
                if (auto it = record.failures.find(*op); it != record.failures.end() && !it->second.empty()) {
                    // Moved out before the pop, which destroys the queue's element.
                    std::string message = std::move(it->second.front());
                    it->second.pop_front();
                    return fail(std::move(message));
                }
            }
            id = record.native;
        }
        // Outside the lock also because some bodies, such as those of set_fullscreen, set_parent
        // and destroy, take model_mutex themselves.
        return body(*core.server, id);
    });
}

// ---- geometry: AppKit points (bottom left) <-> physical pixels (top left) ----

struct Placement {
    // The server's description of the window. The fields below are worked out from it by
    // placement(), so one conversion does not mix values from different moments.
    ws::WindowInfo info;
    // Physical pixels per point, from the screen the window is on.
    double scale = 1;
    double top = 0;        // the primary screen's top edge (AppKit y)
    double title_bar = 0;  // points
};

// The screen that holds the frame's centre, so a window across two screens takes the scale of the
// one with its middle. A centre on no screen falls back to the first. The list must not be empty,
// and the result refers into it.
const ws::Screen& screen_of(const ws::Rect& frame, const std::vector<ws::Screen>& screens) {
    const double cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
    for (const auto& screen : screens) {
        if (screen.frame.contains(cx, cy)) return screen;
    }
    return screens.front();
}

// A full-screen window shows no title bar even while its titled bit is set, so its whole frame
// counts as content.
double title_bar_of(const ws::WindowSpec& spec) {
    const bool titled = (spec.style_mask & ws::style::kTitled) != 0;
    const bool full = (spec.style_mask & ws::style::kFullScreen) != 0;
    return titled && !full ? title_bar_height : 0;
}

Result<Placement> placement(ws::WindowServer& server, ws::WindowId id) {
    Placement p;
    p.info = BC_TRY(server.window(id));
    const auto screens = BC_TRY(server.screens());
    p.scale = screen_of(p.info.spec.frame, screens).backing_scale;
    // The first screen is the primary one. AppKit's y grows upward, so this edge is the zero line
    // for pixel positions, whichever screen the window is on.
    p.top = screens.front().frame.y + screens.front().frame.height;
    p.title_bar = title_bar_of(p.info.spec);
    return p;
}

// Rounds to the nearest pixel, halves away from zero: 100.25 points at scale 2 give 200.5 and so
// 201. The range is tested before the cast, because converting a NaN or too large a double to an
// integer is undefined.
Result<std::int32_t> to_pixels(double points, double scale) {
    const double v = std::round(points * scale);
    if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) {
        return fail("window geometry {} is outside the platform range", points * scale);
    }
    return static_cast<std::int32_t>(v);
}

// The distance from the primary screen's top edge to the frame's top edge. With that edge at 900,
// f.y 500 and height 300, the frame's top is at 800, which is 100 points down, or 200 pixels at
// scale 2. It is negative for a window above the primary screen.
Result<Position> outer_position_of(const Placement& p) {
    const auto& f = p.info.spec.frame;
    return Position{BC_TRY(to_pixels(f.x, p.scale)), BC_TRY(to_pixels(p.top - (f.y + f.height), p.scale))};
}

}  // namespace

Result<void> check_label(std::string_view label) {
    // Empty is tested on its own, since all_of is true for an empty range.
    if (label.empty() || !std::ranges::all_of(label, window_label_char_ok)) {
        return fail("invalid label `{}`: only ASCII letters, digits, '-', '/', ':' and '_' are allowed", label);
    }
    return {};
}

// ---- the core's part ------------------------------------------------------------

namespace detail {

// The caller holds model_mutex. The list has only windows that are not destroyed, so a label is
// free again after destroy(). Returns null when no window has the label.
std::shared_ptr<WindowRecord> ShellCore::find_window_locked(std::string_view label) const {
    for (const auto& record : windows) {
        if (record->label == label) {
            return record;
        }
    }
    return nullptr;
}

// The handle shares ownership of the core, so the core itself must be owned by a shared_ptr for
// shared_from_this to work.
Window ShellCore::window_handle(std::shared_ptr<WindowRecord> record) {
    return Window(shared_from_this(), std::move(record));
}

Webview ShellCore::webview_handle(std::shared_ptr<WebviewRecord> record) {
    return Webview(shared_from_this(), std::move(record));
}

namespace {

// The shell's window events, from the server's notifications of one window.
Result<void> observe_window(ShellCore& core, const std::shared_ptr<WindowRecord>& record_ptr) {
    WindowRecord& record = *record_ptr;
    // Entering and leaving full screen give the same event kind; a listener that needs the
    // direction uses observe_fullscreen_transitions or asks the window.
    static constexpr std::pair<std::string_view, WindowEventKind> kinds[] = {
        {ws::notification::kWindowDidBecomeKey, WindowEventKind::Focused},
        {ws::notification::kWindowDidResignKey, WindowEventKind::Unfocused},
        {ws::notification::kWindowDidMove, WindowEventKind::Moved},
        {ws::notification::kWindowDidResize, WindowEventKind::Resized},
        {ws::notification::kWindowDidEnterFullScreen, WindowEventKind::FullscreenChanged},
        {ws::notification::kWindowDidExitFullScreen, WindowEventKind::FullscreenChanged},
    };
    // Weak references, so that a registered observer keeps neither the core nor the record alive.
    // A notification that arrives after the core is gone is dropped.
    std::weak_ptr<ShellCore> weak = core.weak_from_this();
    std::weak_ptr<WindowRecord> weak_record = record_ptr;
    for (const auto& [name, kind] : kinds) {
        const ws::ObserverId id = BC_TRY(
            core.server->add_observer(std::string(name), record.native,
                                      [weak, weak_record, label = record.label, kind](const ws::Notification& n) {
                                          auto self = weak.lock();
                                          if (!self) return;
                                          // A move is posted only if the outer position in whole
                                          // pixels has changed. At scale 2, going from x 100.0 to
                                          // 100.2 points gives 200 both times and posts nothing.
                                          // If the position cannot be read, nothing is posted
                                          // either.
                                          if (kind == WindowEventKind::Moved) {
                                              auto r = weak_record.lock();
                                              if (!r || !n.object) return;
                                              auto p = placement(*self->server, *n.object);
                                              if (!p) return;
                                              auto at = outer_position_of(*p);
                                              if (!at || *at == r->reported_position) return;
                                              r->reported_position = *at;
                                          }
                                          self->post_window_events({WindowEvent{label, kind}});
                                      }));
        // Stored at once: if a later registration fails, forget_window still finds and removes the
        // earlier ones.
        record.observers.push_back(id);
    }
    return {};
}

// Takes back what creation did at the server, both for a failed creation and for destroy().
// Observers go before the close, so the closing window's own notifications do not reach the shell.
// Errors are dropped so that one failed step does not stop the rest.
void forget_window(ShellCore& core, WindowRecord& record) {
    for (ws::ObserverId id : record.observers) (void)core.server->remove_observer(id);
    record.observers.clear();
    (void)core.server->close(record.native);
}

}  // namespace

Result<Window> ShellCore::create_window(const WindowConfig& config) {
    // A failed creation returns here, so plugins hear only of windows that are complete and
    // already in the model.
    Window window = BC_TRY(make_window(config));
    std::vector<std::shared_ptr<Plugin>> told;
    {
        // The list is copied and the lock released before the calls, so window_created runs
        // without plugins_mutex held. The shared pointers keep each plugin alive meanwhile.
        std::lock_guard lock(plugins_mutex);
        told = plugins;
    }
    const AppHandle handle(shared_from_this());
    for (const auto& plugin : told) plugin->window_created(handle, window);
    return window;
}

namespace {

// The server's window for a definition, placed on the primary screen.
ws::WindowSpec window_spec(const WindowConfig& config, const ws::Screen& primary) {
    ws::WindowSpec spec;
    // The style is cleared before the full-screen bit is added; the other order would lose that
    // bit for an undecorated window.
    if (!config.decorations) spec.style_mask = 0;
    if (config.fullscreen) spec.style_mask |= ws::style::kFullScreen;
    const double bar = config.decorations ? title_bar_height : 0;
    // Window definitions are in logical points, from the primary screen's top left.
    const Position at = config.position.value_or(Position{});
    // The configured size is that of the content, while the server's frame includes the title bar.
    const double height = config.size.height + bar;
    // The y axis is flipped to the frame's bottom edge. On a primary screen of height 900 with
    // origin 0, an undecorated window at y 50 with height 400 gets 900 - 50 - 400 = 450.
    spec.frame = ws::Rect{primary.frame.x + at.x, primary.frame.y + primary.frame.height - at.y - height,
                          static_cast<double>(config.size.width), height};
    spec.content.kind = "webview";
    return spec;
}

}  // namespace

Result<Window> ShellCore::make_window(const WindowConfig& config) {
    // The checks that need no shared state come first, on the calling thread, while there is
    // nothing to undo. A size of zero is let through; only negative ones are refused.
    BC_TRY(check_label(config.label));
    if (config.parent) {
        BC_TRY(check_label(*config.parent));
    }
    if (config.size.width < 0 || config.size.height < 0) {
        return fail("invalid window size {}x{}", config.size.width, config.size.height);
    }
    // Taken before any window exists, because it can fail.
    std::string token = BC_TRY(random_token());

    auto webview = std::make_shared<WebviewRecord>();
    webview->label = config.label;
    // The webview has its window's label, and Webview::window() finds the owner by it.
    webview->window_label = config.label;
    webview->token = std::move(token);
    webview->url = config.url;

    auto record = std::make_shared<WindowRecord>();
    record->label = config.label;
    record->title = config.title;
    record->webviews.push_back(webview);

    // On the main thread, so that the label check and the insertion cannot
    // interleave with another creation.
    BC_TRY(on_main<void>([&]() -> Result<void> {
        std::shared_ptr<WindowRecord> parent;
        {
            std::lock_guard lock(model_mutex);
            if (find_window_locked(config.label)) {
                return fail("a window with label `{}` already exists", config.label);
            }
            // Webview labels are checked apart from window labels, as AppHandle::webview() looks
            // them up on their own.
            for (const auto& [other_token, other] : by_token) {
                if (other->label == config.label) {
                    return fail("a webview with label `{}` already exists", config.label);
                }
            }
            if (config.parent) {
                // The shared pointer keeps the parent's record valid after the lock is released,
                // for the add_child_window call further down.
                parent = find_window_locked(*config.parent);
                if (!parent) return fail("parent window `{}` not found", *config.parent);
            }
        }
        const auto screens = BC_TRY(server->screens());
        record->native = BC_TRY(server->create_window(window_spec(config, screens.front())));
        // From here on the native window exists, so a failing step must close it and remove the
        // observers before it returns.
        auto undo = [&] { forget_window(*this, *record); };
        // Sets the position that the first move notification is compared with, so that a
        // notification for the starting place posts no event. A failure is not fatal: the record
        // keeps its initial value.
        if (auto p = placement(*server, record->native); p) {
            if (auto at = outer_position_of(*p)) record->reported_position = *at;
        }
        if (auto observed = observe_window(*this, record); !observed) {
            undo();
            return observed;
        }
        // The result is ignored: a window that cannot be zoomed is still created, at its normal
        // size.
        if (config.maximized) (void)server->zoom(record->native);
        if (parent) {
            if (auto added = server->add_child_window(parent->native, record->native); !added) {
                undo();
                return added;
            }
        }
        {
            // Published only once observing and attaching to the parent have succeeded, so lookups
            // do not see a window that is then undone. List and token map change under one lock
            // and thus agree for other threads.
            std::lock_guard lock(model_mutex);
            windows.push_back(record);
            by_token.emplace(webview->token, webview);
        }
        // With focus the window also becomes the key window; without it, it only comes to the
        // front. A hidden window with a parent is ordered out explicitly, because in AppKit
        // attaching a child to a visible parent puts the child on screen.
        if (config.visible) {
            (void)(config.focus ? server->make_key_and_order_front(record->native)
                                : server->order_front(record->native));
        } else if (parent) {
            (void)server->order_out(record->native);
        }
        return {};
    }));
    return window_handle(std::move(record));
}

}  // namespace detail

// ---- Webview --------------------------------------------------------------------

Webview::Webview(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WebviewRecord> record)
    : m_core(std::move(core)), m_record(std::move(record)) {}

// Label, token and URL never change after creation, so reading them needs no lock.
const std::string& Webview::label() const { return m_record->label; }
const std::string& Webview::window_label() const { return m_record->window_label; }
const std::string& Webview::token() const { return m_record->token; }
const std::string& Webview::url() const { return m_record->url; }

bool Webview::is_alive() const {
    std::lock_guard lock(m_core->model_mutex);
    return m_record->alive;
}

// Looks the owner up by label on each call instead of storing it. Gives nullopt once the webview
// is dead or its window has left the list.
std::optional<Window> Webview::window() const {
    std::shared_ptr<detail::WindowRecord> owner;
    {
        std::lock_guard lock(m_core->model_mutex);
        if (!m_record->alive) {
            return std::nullopt;
        }
        owner = m_core->find_window_locked(m_record->window_label);
    }
    if (!owner) {
        return std::nullopt;
    }
    return m_core->window_handle(std::move(owner));
}

AppHandle Webview::app() const { return AppHandle(m_core); }

Result<void> Webview::set_focus() const {
    auto owner = window();
    if (!owner) return fail("webview not found");
    // window() has released the model lock by now, which the window call needs for itself. If
    // focusing fails, the flag below stays as it was.
    BC_TRY(owner->set_focus());
    std::lock_guard lock(m_core->model_mutex);
    m_record->first_responder = true;
    return {};
}

Result<bool> Webview::is_focused() const {
    auto owner = window();
    if (!owner) return fail("webview not found");
    // The window must be key and the webview its first responder; the flag alone can be true while
    // another window has the focus. The server is asked before the lock is taken.
    const bool key = BC_TRY(owner->is_focused());
    std::lock_guard lock(m_core->model_mutex);
    return key && m_record->first_responder;
}

// ---- Window ---------------------------------------------------------------------

Window::Window(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WindowRecord> record)
    : m_core(std::move(core)), m_record(std::move(record)) {}

const std::string& Window::label() const { return m_record->label; }

bool Window::is_alive() const {
    std::lock_guard lock(m_core->model_mutex);
    return m_record->alive;
}

// Showing also makes the window key, so it takes the focus from another window of the application.
Result<void> Window::show() const {
    return window_call<void>(*m_core, *m_record, WindowOp::Show,
                             [](ws::WindowServer& s, ws::WindowId id) { return s.make_key_and_order_front(id); });
}

Result<void> Window::hide() const {
    return window_call<void>(*m_core, *m_record, WindowOp::Hide,
                             [](ws::WindowServer& s, ws::WindowId id) { return s.order_out(id); });
}

// A minimized window counts as not visible even if the server still has it ordered in.
Result<bool> Window::is_visible() const {
    return window_call<bool>(*m_core, *m_record, std::nullopt,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<bool> {
                                 const auto info = BC_TRY(s.window(id));
                                 return info.ordered_in && !info.minimized;
                             });
}

Result<void> Window::minimize() const {
    return window_call<void>(*m_core, *m_record, WindowOp::Minimize,
                             [](ws::WindowServer& s, ws::WindowId id) { return s.miniaturize(id); });
}

Result<void> Window::unminimize() const {
    return window_call<void>(*m_core, *m_record, WindowOp::Unminimize,
                             [](ws::WindowServer& s, ws::WindowId id) { return s.deminiaturize(id); });
}

Result<bool> Window::is_minimized() const {
    return window_call<bool>(*m_core, *m_record, std::nullopt,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<bool> {
                                 return BC_TRY(s.window(id)).minimized;
                             });
}

namespace {

// The server's zoom is a toggle, so the state is read first and nothing happens if it is already
// as wanted. Without that test a second maximize() would restore the window.
Result<void> zoom_to(ws::WindowServer& s, ws::WindowId id, bool zoomed) {
    if (BC_TRY(s.window(id)).zoomed != zoomed) BC_TRY(s.zoom(id));
    return {};
}

}  // namespace

Result<void> Window::maximize() const {
    return window_call<void>(*m_core, *m_record, WindowOp::Maximize,
                             [](ws::WindowServer& s, ws::WindowId id) { return zoom_to(s, id, true); });
}

Result<void> Window::unmaximize() const {
    return window_call<void>(*m_core, *m_record, WindowOp::Unmaximize,
                             [](ws::WindowServer& s, ws::WindowId id) { return zoom_to(s, id, false); });
}

Result<bool> Window::is_maximized() const {
    return window_call<bool>(*m_core, *m_record, std::nullopt,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<bool> {
                                 return BC_TRY(s.window(id)).zoomed;
                             });
}

Result<void> Window::set_focus() const {
    return window_call<void>(*m_core, *m_record, WindowOp::SetFocus,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 // The application is activated first, as a key window receives
                                 // typing only in the active application. If that fails, the
                                 // window is not brought forward.
                                 BC_TRY(s.activate());
                                 return s.make_key_and_order_front(id);
                             });
}

Result<bool> Window::is_focused() const {
    return window_call<bool>(*m_core, *m_record, std::nullopt,
                             [](ws::WindowServer& s, ws::WindowId id) { return s.is_key_window(id); });
}

// Unlike the other state queries that return a bool, this one names an op, so fail_next can make
// it fail.
Result<bool> Window::is_fullscreen() const {
    return window_call<bool>(*m_core, *m_record, WindowOp::IsFullscreen,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<bool> {
                                 return (BC_TRY(s.window(id)).spec.style_mask & ws::style::kFullScreen) != 0;
                             });
}

Result<void> Window::set_fullscreen(bool fullscreen) const {
    detail::WindowRecord& record = *m_record;
    detail::ShellCore& core = *m_core;
    return window_call<void>(core, record, WindowOp::SetFullscreen,
                             [&core, &record, fullscreen](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 const auto info = BC_TRY(s.window(id));
                                 const bool now = (info.spec.style_mask & ws::style::kFullScreen) != 0;
                                 // A request for the present state, or one made during a running
                                 // transition, succeeds without effect. It is not queued, so a
                                 // caller that must be sure has to ask again.
                                 if (now == fullscreen || info.in_transition) return {};
                                 BC_TRY(s.toggle_full_screen(id));
                                 std::vector<std::function<void(bool)>> observers;
                                 {
                                     // The list is copied under the lock and the lock released
                                     // before posting, so a new observer can be registered
                                     // meanwhile. Observers hear only of toggles made by this
                                     // method, after the server has accepted them.
                                     std::lock_guard lock(core.model_mutex);
                                     observers = record.fullscreen_observers;
                                 }
                                 // Moving is fine here, since the vector is a local copy and the
                                 // record keeps its own. Each observer is posted as a task of its
                                 // own with the requested state, so it does not run inside this
                                 // server call.
                                 for (auto& observer : observers) {
                                     (void)core.post(
                                         [observer = std::move(observer), fullscreen] { observer(fullscreen); });
                                 }
                                 return {};
                             });
}

Result<void> Window::observe_fullscreen_transitions(std::function<void(bool entering)> observer) const {
    std::lock_guard lock(m_core->model_mutex);
    // Checked under the same lock as the insertion, so an observer is not added to a window
    // already destroyed. There is no way here to take one back; it stays with the record.
    if (!m_record->alive) return fail(std::string(window_not_found));
    m_record->fullscreen_observers.push_back(std::move(observer));
    return {};
}

// The content's size in pixels: the frame without its title bar, which is zero for an undecorated
// or full-screen window. outer_size() gives the whole frame.
Result<Size> Window::size() const {
    return window_call<Size>(
        *m_core, *m_record, std::nullopt, [](ws::WindowServer& s, ws::WindowId id) -> Result<Size> {
            const Placement p = BC_TRY(placement(s, id));
            const auto& f = p.info.spec.frame;
            return Size{BC_TRY(to_pixels(f.width, p.scale)), BC_TRY(to_pixels(f.height - p.title_bar, p.scale))};
        });
}

Result<Size> Window::outer_size() const {
    return window_call<Size>(*m_core, *m_record, std::nullopt,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<Size> {
                                 const Placement p = BC_TRY(placement(s, id));
                                 const auto& f = p.info.spec.frame;
                                 return Size{BC_TRY(to_pixels(f.width, p.scale)), BC_TRY(to_pixels(f.height, p.scale))};
                             });
}

// Sets the content's size; the title bar is added back so that size() returns what was set here,
// up to rounding. Negative values are refused before the main thread is involved.
Result<void> Window::set_size(Size size) const {
    if (size.width < 0 || size.height < 0) {
        return fail("invalid window size {}x{}", size.width, size.height);
    }
    return window_call<void>(*m_core, *m_record, WindowOp::SetSize,
                             [size](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 const Placement p = BC_TRY(placement(s, id));
                                 ws::Rect f = p.info.spec.frame;
                                 const double top = f.y + f.height;  // the top edge stays
                                 f.width = size.width / p.scale;
                                 f.height = size.height / p.scale + p.title_bar;
                                 // AppKit keeps the bottom-left corner, so y has to move for the
                                 // top to stay. With y 500 and height 300 the top is 800; a new
                                 // height of 200 puts y at 600.
                                 f.y = top - f.height;
                                 return s.set_frame(id, f);
                             });
}

Result<Position> Window::position() const { return outer_position(); }

Result<Position> Window::outer_position() const {
    return window_call<Position>(*m_core, *m_record, std::nullopt,
                                 [](ws::WindowServer& s, ws::WindowId id) -> Result<Position> {
                                     return outer_position_of(BC_TRY(placement(s, id)));
                                 });
}

// The content's top-left corner: the outer position moved down by the title bar. The bar is added
// because pixel y grows downward.
Result<Position> Window::inner_position() const {
    return window_call<Position>(
        *m_core, *m_record, std::nullopt, [](ws::WindowServer& s, ws::WindowId id) -> Result<Position> {
            const Placement p = BC_TRY(placement(s, id));
            const auto& f = p.info.spec.frame;
            return Position{BC_TRY(to_pixels(f.x, p.scale)),
                            BC_TRY(to_pixels(p.top - (f.y + f.height) + p.title_bar, p.scale))};
        });
}

Result<void> Window::set_position(Position position) const {
    return window_call<void>(*m_core, *m_record, WindowOp::SetPosition,
                             [position](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 const Placement p = BC_TRY(placement(s, id));
                                 ws::Rect f = p.info.spec.frame;
                                 f.x = position.x / p.scale;
                                 // The inverse of outer_position_of. With the primary top at 900,
                                 // y of 200 pixels at scale 2 and height 300, the result is 900 -
                                 // 100 - 300 = 500. The scale is that of the screen the window is
                                 // on before the move.
                                 f.y = p.top - position.y / p.scale - f.height;
                                 return s.set_frame(id, f);
                             });
}

Result<double> Window::scale_factor() const {
    return window_call<double>(*m_core, *m_record, std::nullopt,
                               [](ws::WindowServer& s, ws::WindowId id) -> Result<double> {
                                   return BC_TRY(placement(s, id)).scale;
                               });
}

Result<Size> Window::normal_size() const {
    return window_call<Size>(
        *m_core, *m_record, std::nullopt, [](ws::WindowServer& s, ws::WindowId id) -> Result<Size> {
            const Placement p = BC_TRY(placement(s, id));
            const auto& f = p.info.normal_frame;
            // The bar is taken from the titled bit alone. p.title_bar is zero in full screen, but
            // the normal frame is not the full-screen one and has its bar even then.
            const double bar = (p.info.spec.style_mask & ws::style::kTitled) ? title_bar_height : 0;
            return Size{BC_TRY(to_pixels(f.width, p.scale)), BC_TRY(to_pixels(f.height - bar, p.scale))};
        });
}

Result<Position> Window::normal_position() const {
    return window_call<Position>(*m_core, *m_record, std::nullopt,
                                 [](ws::WindowServer& s, ws::WindowId id) -> Result<Position> {
                                     Placement p = BC_TRY(placement(s, id));
                                     // Only the snapshot is changed, so that outer_position_of can
                                     // be reused; the window does not move. Scale and top edge
                                     // still come from the current frame.
                                     p.info.spec.frame = p.info.normal_frame;
                                     return outer_position_of(p);
                                 });
}

// Reads the titled bit only, so a decorated window stays decorated in full screen, where no bar is
// shown.
Result<bool> Window::is_decorated() const {
    return window_call<bool>(*m_core, *m_record, std::nullopt,
                             [](ws::WindowServer& s, ws::WindowId id) -> Result<bool> {
                                 return (BC_TRY(s.window(id)).spec.style_mask & ws::style::kTitled) != 0;
                             });
}

Result<void> Window::set_decorations(bool decorated) const {
    return window_call<void>(*m_core, *m_record, std::nullopt,
                             [decorated](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 const Placement p = BC_TRY(placement(s, id));
                                 const std::uint64_t mask = p.info.spec.style_mask;
                                 // Already as wanted: stop here, or the height would change by
                                 // another title bar below.
                                 if (((mask & ws::style::kTitled) != 0) == decorated) return {};
                                 // A default spec's mask holds the bits of a decorated window.
                                 // They are set or cleared together, and other bits, such as full
                                 // screen, are kept.
                                 const std::uint64_t titled = ws::WindowSpec{}.style_mask;
                                 BC_TRY(s.set_style_mask(id, decorated ? (mask | titled) : (mask & ~titled)));
                                 // p still describes the window before the change. In full screen
                                 // its bar is zero and the frame is left alone, since no bar comes
                                 // or goes.
                                 if (p.title_bar == 0 && (mask & ws::style::kFullScreen)) return {};
                                 ws::Rect f = p.info.spec.frame;
                                 const double top = f.y + f.height;
                                 // The frame grows or shrinks by the bar, so the content keeps its
                                 // size, and as in set_size the top edge stays in place.
                                 f.height += decorated ? title_bar_height : -title_bar_height;
                                 f.y = top - f.height;
                                 return s.set_frame(id, f);
                             });
}

Result<NativeHandle> Window::native_handle() const {
    // The id is passed on without asking the server, so the only failures are a destroyed window
    // and an injected one. It does not keep the window open.
    return window_call<NativeHandle>(*m_core, *m_record, WindowOp::NativeHandle,
                                     [](ws::WindowServer&, ws::WindowId id) -> Result<NativeHandle> {
                                         return NativeHandle{id};
                                     });
}

Result<std::string> Window::title() const {
    // The title is read from the record and not from the server, so this needs no trip to the main
    // thread.
    std::lock_guard lock(m_core->model_mutex);
    if (!m_record->alive) return fail(std::string(window_not_found));
    return m_record->title;
}

Result<std::optional<std::string>> Window::parent() const {
    detail::ShellCore& core = *m_core;
    return window_call<std::optional<std::string>>(
        core, *m_record, std::nullopt,
        [&core](ws::WindowServer& s, ws::WindowId id) -> Result<std::optional<std::string>> {
            const auto info = BC_TRY(s.window(id));
            // No parent is a success with an empty optional, unlike a failed query, which is an
            // error.
            if (!info.parent) return std::optional<std::string>{};
            std::lock_guard lock(core.model_mutex);
            for (const auto& other : core.windows) {
                if (other->native == *info.parent) return std::optional<std::string>(other->label);
            }
            return std::optional<std::string>{};  // a native window of its own
        });
}

Result<void> Window::set_parent(std::optional<std::string> parent_label) const {
    // Checked before the main thread is involved. Only the window itself is ruled out here, not a
    // longer circle of parents.
    if (parent_label) {
        BC_TRY(check_label(*parent_label));
        if (*parent_label == m_record->label) {
            return fail("window `{}` cannot be its own parent", m_record->label);
        }
    }
    detail::ShellCore& core = *m_core;
    return window_call<void>(core, *m_record, WindowOp::SetParent,
                             [&core, &parent_label](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 if (parent_label) {
                                     ws::WindowId parent = 0;
                                     {
                                         // The lock covers the lookup and the copy of the native
                                         // id and ends before the server is called. Both run on
                                         // the main thread, where destroy() also does its work, so
                                         // the id stays good until the call.
                                         std::lock_guard lock(core.model_mutex);
                                         auto record = core.find_window_locked(*parent_label);
                                         if (!record) return fail(std::string(window_not_found));
                                         parent = record->native;
                                     }
                                     return s.add_child_window(parent, id);
                                 }
                                 // Without a label the window is detached. The server needs the
                                 // present parent's id for that, and a window without one is left
                                 // as it is.
                                 const auto info = BC_TRY(s.window(id));
                                 if (info.parent) BC_TRY(s.remove_child_window(*info.parent, id));
                                 return {};
                             });
}

Result<void> Window::close() const {
    {
        std::lock_guard lock(m_core->model_mutex);
        // A failure queued for Close has to be used up here, because destroy() passes no op. The
        // window then stays open. A dead window skips this and gets its "window not found" from
        // destroy().
        if (m_record->alive) {
            if (auto it = m_record->failures.find(WindowOp::Close);
                it != m_record->failures.end() && !it->second.empty()) {
                std::string message = std::move(it->second.front());
                it->second.pop_front();
                return fail(std::move(message));
            }
        }
    }
    return destroy();
}

Result<void> Window::destroy() const {
    detail::ShellCore& core = *m_core;
    detail::WindowRecord& record = *m_record;
    bool last_window = false;
    // The body fills last_window by reference, and it is read only after this call has succeeded.
    // A second destroy() fails inside window_call, so the steps below run once for a window.
    BC_TRY(window_call<void>(core, record, std::nullopt,
                             [&core, &record, &last_window](ws::WindowServer& s, ws::WindowId id) -> Result<void> {
                                 std::vector<ws::WindowId> shell_children;
                                 {
                                     std::lock_guard lock(core.model_mutex);
                                     // Marked dead and taken out of the model before the server is
                                     // touched, so notifications and lookups during the close no
                                     // longer find it. Erasing the token stops webview_for_token
                                     // from accepting it.
                                     record.alive = false;
                                     for (const auto& webview : record.webviews) {
                                         webview->alive = false;
                                         core.by_token.erase(webview->token);
                                     }
                                     // `record` stays valid although the list gives up its
                                     // pointer, since this handle owns the record too.
                                     std::erase_if(core.windows,
                                                   [&record](const auto& other) { return other.get() == &record; });
                                     last_window = core.windows.empty();
                                 }
                                 // Shell windows outlive their parent, without one; the
                                 // parent's other native children close with it.
                                 if (auto info = s.window(id)) {
                                     // Locked again because the server had to be asked without the
                                     // lock. If the query fails, no child is detached and the
                                     // close goes on.
                                     std::lock_guard lock(core.model_mutex);
                                     for (const auto& other : core.windows) {
                                         if (std::ranges::find(info->children, other->native) != info->children.end()) {
                                             shell_children.push_back(other->native);
                                         }
                                     }
                                 }
                                 // Must come before forget_window, which closes the native window
                                 // together with the children still attached to it.
                                 for (ws::WindowId child : shell_children) (void)s.remove_child_window(id, child);
                                 detail::forget_window(core, record);
                                 // Posted by hand, because the window's observers are gone by now
                                 // and Destroyed is not among the events they report.
                                 core.post_window_events({WindowEvent{record.label, WindowEventKind::Destroyed}});
                                 return {};
                             }));
    std::vector<std::shared_ptr<detail::WebviewRecord>> gone;
    {
        std::lock_guard lock(core.model_mutex);
        // Copied, so the record keeps its list. webviews() looks at the alive flag and returns
        // nothing for this window anyway.
        gone = m_record->webviews;
    }
    // Frontend callback and resource release run after the window call and without the model lock,
    // so they can use the shell's own methods.
    const auto frontend = core.current_sink();
    for (auto& webview_record : gone) {
        const Webview webview = core.webview_handle(std::move(webview_record));
        // There may be no frontend, or one without this callback; resources are released in either
        // case.
        if (frontend && frontend->webview_destroyed) {
            frontend->webview_destroyed(webview);
        }
        // After the callback, so the frontend is told while the webview's resources are still
        // held.
        core.resources.release_all(webview);
    }
    // Requested last, when the webviews are cleaned up. The flag was set under the lock that
    // removed the window, so of several windows destroyed one after another only the last asks for
    // the exit.
    if (last_window) {
        core.post_exit_request(std::nullopt);
    }
    return {};
}

// The pointers are copied under the lock and the handles made after it. A destroyed window gives
// an empty list and no error.
std::vector<Webview> Window::webviews() const {
    std::vector<std::shared_ptr<detail::WebviewRecord>> records;
    {
        std::lock_guard lock(m_core->model_mutex);
        if (m_record->alive) {
            records = m_record->webviews;
        }
    }
    std::vector<Webview> out;
    for (auto& record : records) {
        out.push_back(m_core->webview_handle(std::move(record)));
    }
    return out;
}

// Failures queue up per op and are used in order, one for each call: two messages for Show make
// the next two show() calls fail and the third go through. They take effect only in methods that
// look up that op.
void Window::fail_next(WindowOp op, std::string message) const {
    std::lock_guard lock(m_core->model_mutex);
    m_record->failures[op].push_back(std::move(message));
}

// ---- AppHandle's window lookups -------------------------------------------------

std::optional<Window> AppHandle::window(std::string_view label) const {
    std::shared_ptr<detail::WindowRecord> record;
    {
        std::lock_guard lock(m_core->model_mutex);
        record = m_core->find_window_locked(label);
    }
    if (!record) {
        return std::nullopt;
    }
    return m_core->window_handle(std::move(record));
}

// A snapshot: windows made or destroyed later do not change the result, so a handle in it can be
// dead by the time it is used.
std::vector<Window> AppHandle::windows() const {
    std::vector<std::shared_ptr<detail::WindowRecord>> records;
    {
        std::lock_guard lock(m_core->model_mutex);
        records = m_core->windows;
    }
    std::vector<Window> out;
    for (auto& record : records) {
        out.push_back(m_core->window_handle(std::move(record)));
    }
    return out;
}

// Searches through the live windows, so the webview of a destroyed window is not found, even while
// an old handle still holds its record.
std::optional<Webview> AppHandle::webview(std::string_view label) const {
    std::shared_ptr<detail::WebviewRecord> found;
    {
        std::lock_guard lock(m_core->model_mutex);
        for (const auto& record : m_core->windows) {
            for (const auto& webview : record->webviews) {
                if (webview->label == label) {
                    found = webview;
                }
            }
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return m_core->webview_handle(std::move(found));
}

std::optional<Webview> AppHandle::webview_for_token(std::string_view token) const {
    std::shared_ptr<detail::WebviewRecord> found;
    {
        // Every token is compared in full, in time independent of where the
        // bytes differ, so a caller learns nothing from how long a miss takes.
        std::lock_guard lock(m_core->model_mutex);
        for (const auto& [known, record] : m_core->by_token) {
            // Lengths must agree before the loop, which uses one index for both texts.
            if (known.size() != token.size()) continue;
            unsigned char diff = 0;
            for (std::size_t i = 0; i < known.size(); ++i) {
                diff |= static_cast<unsigned char>(known[i] ^ token[i]);
            }
            // No early exit on a hit, so the loop goes over the whole map either way.
            if (diff == 0) found = record;
        }
        if (!found) return std::nullopt;
    }
    return m_core->webview_handle(std::move(found));
}

Result<Window> AppHandle::create_window(WindowConfig config) const { return m_core->create_window(config); }

}  // namespace bc::platform::shell
