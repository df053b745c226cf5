#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windowing/desktop_display.hpp"
#include "platform/windowing/fonts.hpp"
#include "platform/windowing/geometry.hpp"
#include "platform/windowing/hotkeys.hpp"
#include "platform/windowing/keyboard.hpp"
#include "platform/windowing/text_field.hpp"
#include "platform/windowing/window_id.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "util/failure.hpp"

namespace bc::platform::windowing {

// A headless window server: an in-process model of the windows, Spaces and
// activation rules the shell relies on, observable through notifications, a
// journal and a deterministic snapshot.
//
// Threads. One server per owner. Its state belongs to one "main" thread.
// While marked running (begin_running), every call from another thread is
// refused with "window server called off the main thread: {message}" and
// recorded as a violation; before begin_running and after end_running the
// thread that built the server counts as the main thread. Only these calls
// may come from any thread: modifier_flags(), presentation_options(),
// snapshot(), journal(), set_journal_enabled(), violations(), and the
// keyboard, hot keys and fonts (which lock for themselves).
//
// Time. Timed work (full-screen transitions) is scheduled on the owner's
// Clock and, when due, handed to the owner's dispatch, which must run it on
// the main thread (the shell passes its main FIFO). With a clock that jumps
// (ManualClock) due work is dispatched from inside advance(), so tests are
// deterministic.
//
// Coordinates are AppKit's: the origin at the bottom left of the primary
// screen, y growing upwards.
//
// The rules:
// - Children stack directly above their parent in the order they were added
//   (the first added nearest the parent) and move with it; a child's own
//   level does not take it out of its parent's group.
// - orderFront: on a child makes it visible and keeps its place among its
//   siblings. On a top-level window it brings the window and its children to
//   the front of its level, never makes it key and never activates the
//   application; while the application is inactive the window goes in front
//   of the application's own windows of that level but behind other
//   applications' windows there.
// - orderFrontRegardless brings the group to the very front of its level even
//   while the application is inactive, without activating it.
// - makeKeyAndOrderFront: does orderFront: and makes the window the
//   application's key window. While the application is inactive the window
//   is remembered and becomes key (with its notification) on activation.
// - When the application resigns active, its key window resigns key (window
//   did resign key, then application did resign active); when it becomes
//   active again, the same window becomes key again (application did become
//   active, then window did become key). Activating an application brings
//   its windows to the front of their levels, keeping their relative order.
// - A child whose collection behaviour has FullScreenAuxiliary (0x100) joins
//   its parent's full-screen Space. Other children stay on the Space where
//   they were created and report isOnActiveSpace false while the full-screen
//   Space is active. CanJoinAllSpaces (0x1) windows are on every Space.
// - addChildWindow:ordered: that would close a cycle (a window as its own
//   ancestor) is refused.
// - toggleFullScreen: starts a transition that completes after the
//   transition time (500 ms by default) and then posts did-enter or did-exit.
//   A toggle during a transition is ignored. Entering gives the window its
//   own Space, makes it active, sets the full-screen bit 0x4000 and the
//   frame of its screen; exiting restores the frame and the desktop Space.
//   Tests can make transitions be refused (nothing happens) or stall (never
//   complete).
// - miniaturize: on a window that is not miniaturizable (0x4) or not on
//   screen does nothing and posts nothing. deminiaturize: brings the window
//   back to the front without making it key; restoring from the Dock
//   (user_restore_from_dock) also activates and makes it key.
// - A window created with the full-screen bit is in full screen from creation
//   with its own Space, with no transition and no notification.
// - setFrame: posts did-move and did-resize for what changed; zoom: toggles
//   between the frame of the window's screen and the frame it had before.
//
// Keyboard, hot keys and fonts belong to the server too (one owner for key
// events, modifier flags and activation): keyboard() injects key events,
// which go to the hot-key registry and from there to the registrant or the
// frontmost application; modifier_flags() combines the held keys with the
// flags set by user_set_modifier_flags (Caps Lock and the like).

using SpaceId = std::uint64_t;
using ObserverId = std::uint64_t;

namespace style {
inline constexpr std::uint64_t kTitled = 0x1;
inline constexpr std::uint64_t kClosable = 0x2;
inline constexpr std::uint64_t kMiniaturizable = 0x4;
inline constexpr std::uint64_t kResizable = 0x8;
inline constexpr std::uint64_t kFullScreen = 0x4000;
}  // namespace style

namespace collection {
inline constexpr std::uint64_t kCanJoinAllSpaces = 0x1;
inline constexpr std::uint64_t kFullScreenPrimary = 0x80;
inline constexpr std::uint64_t kFullScreenAuxiliary = 0x100;
}  // namespace collection

namespace notification {
inline constexpr std::string_view kAppDidBecomeActive = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kAppDidResignActive = "NSApplicationDidResignActiveNotification";
inline constexpr std::string_view kWindowDidBecomeKey = "NSWindowDidBecomeKeyNotification";
inline constexpr std::string_view kWindowDidResignKey = "NSWindowDidResignKeyNotification";
inline constexpr std::string_view kWindowDidMiniaturize = "NSWindowDidMiniaturizeNotification";
inline constexpr std::string_view kWindowDidDeminiaturize = "NSWindowDidDeminiaturizeNotification";
inline constexpr std::string_view kWindowDidEnterFullScreen = "NSWindowDidEnterFullScreenNotification";
inline constexpr std::string_view kWindowDidExitFullScreen = "NSWindowDidExitFullScreenNotification";
inline constexpr std::string_view kWindowDidMove = "NSWindowDidMoveNotification";
inline constexpr std::string_view kWindowDidResize = "NSWindowDidResizeNotification";
// Posted once the window and its children are gone, one per window.
inline constexpr std::string_view kWindowWillClose = "NSWindowWillCloseNotification";
}  // namespace notification

struct Screen {
    Rect frame;
    double backing_scale = 1.0;
};

// What the window shows; the web view's record in the shell.
struct ContentView {
    std::string kind = "view";
    bool wants_layer = false;
    double corner_radius = 0;
    bool masks_to_bounds = false;
    // The layer's own look (with wants_layer): fill and a soft shadow.
    Color layer_background{0, 0, 0, 0};
    float shadow_opacity = 0;
    double shadow_radius = 0;
    // Subviews in the order added (addSubview:), the last one frontmost.
    std::vector<TextField> subviews;
};

struct WindowSpec {
    std::uint64_t style_mask = style::kTitled | style::kClosable | style::kMiniaturizable | style::kResizable;
    Rect frame{0, 0, 800, 600};
    int level = 0;
    std::uint64_t collection_behavior = 0;
    bool opaque = true;
    Color background{1, 1, 1, 1};
    bool has_shadow = true;
    int animation_behavior = 0;
    bool ignores_mouse = false;
    ContentView content;
    // Empty for this application; otherwise the name of another application.
    std::string application;
};

// A copy of one window's state.
struct WindowInfo {
    WindowId id = 0;
    WindowSpec spec;
    bool ordered_in = false;
    bool minimized = false;
    bool in_transition = false;
    bool zoomed = false;
    // The frame the window has outside full screen and zoom.
    Rect normal_frame;
    std::optional<WindowId> parent;
    std::vector<WindowId> children;
    SpaceId space = 0;
};

struct Notification {
    std::string name;
    std::optional<WindowId> object;  // empty for application notifications
};

struct JournalEntry {
    std::string receiver;
    std::string selector;
    std::string argument;
    std::string thread;
    bool on_main = false;
};

enum class TransitionMode { normal, refuse, stall };

class WindowServer {
public:
    using Dispatch = std::function<bool(runtime::Task)>;
    using Block = std::function<void(const Notification&)>;

    // `screens` must hold at least one screen; the first is the primary.
    WindowServer(std::shared_ptr<runtime::Clock> clock, Dispatch dispatch, std::vector<Screen> screens);
    WindowServer(const WindowServer&) = delete;
    WindowServer& operator=(const WindowServer&) = delete;
    ~WindowServer();

    // The calling thread becomes the main thread until end_running().
    void begin_running();
    void end_running();

    // --- the application
    Result<void> activate();
    Result<bool> is_active();
    Result<void> set_presentation_options(std::uint64_t options);
    Result<void> add_application(std::string name);

    // --- windows
    Result<WindowId> create_window(WindowSpec spec);
    Result<void> close(WindowId id);
    Result<WindowInfo> window(WindowId id);
    Result<void> set_frame(WindowId id, Rect frame);
    Result<void> set_ignores_mouse(WindowId id, bool ignores);
    Result<void> set_collection_behavior(WindowId id, std::uint64_t behavior);
    Result<void> set_has_shadow(WindowId id, bool shadow);
    // setStyleMask:. The full-screen bit stays the server's: it follows the
    // window's full-screen state whatever `mask` says. The frame is kept.
    Result<void> set_style_mask(WindowId id, std::uint64_t mask);
    Result<void> set_animation_behavior(WindowId id, int behavior);
    Result<void> set_opaque(WindowId id, bool opaque);
    Result<void> set_background_color(WindowId id, Color color);
    Result<void> set_content_view(WindowId id, ContentView view);
    // performZoom: toggles the zoomed state.
    Result<void> zoom(WindowId id);
    Result<std::vector<Screen>> screens();
    Result<void> add_child_window(WindowId parent, WindowId child);
    Result<void> remove_child_window(WindowId parent, WindowId child);
    Result<void> order_front(WindowId id);
    Result<void> order_front_regardless(WindowId id);
    Result<void> order_out(WindowId id);
    Result<void> make_key_and_order_front(WindowId id);
    Result<bool> is_key_window(WindowId id);
    Result<std::optional<WindowId>> key_window();
    Result<bool> is_on_active_space(WindowId id);
    Result<void> miniaturize(WindowId id);
    Result<void> deminiaturize(WindowId id);
    Result<void> toggle_full_screen(WindowId id);
    // Visible windows, front to back.
    Result<std::vector<WindowId>> ordered_windows();
    // The frontmost visible window on the active Space at a point that does
    // not ignore the mouse.
    Result<std::optional<WindowId>> window_at(double x, double y);

    // --- Spaces
    Result<SpaceId> active_space();

    // --- notifications (blocks run on the posting thread, in the order added)
    Result<ObserverId> add_observer(std::string name, std::optional<WindowId> object, Block block);
    Result<void> remove_observer(ObserverId id);

    // --- "the user" and "the system", for tests
    Result<void> user_activate_application(std::string_view name);
    // Returns the window hit, if any.
    Result<std::optional<WindowId>> user_click(double x, double y);
    Result<void> user_minimize_from_dock(WindowId id);
    Result<void> user_restore_from_dock(WindowId id);
    Result<void> user_green_button(WindowId id);
    Result<void> user_switch_space(SpaceId id);
    Result<void> set_transition_mode(TransitionMode mode);
    Result<void> set_transition_time(runtime::Duration time);
    void user_set_modifier_flags(std::uint64_t flags) { m_modifiers.store(flags); }
    // Another application holds (or, with an empty name, gives back) a hot key
    // system-wide. Any thread.
    void user_hold_hot_key(const Accelerator& combination, std::string application);

    // --- any thread
    std::uint64_t modifier_flags() const { return m_modifiers.load() | m_keyboard.flags(); }
    std::uint64_t presentation_options() const { return m_presentation.load(); }
    Keyboard& keyboard() { return m_keyboard; }
    HotKeyRegistry& hot_keys() { return m_hot_keys; }
    FontBook& fonts() { return m_fonts; }
    // The application's real display, when it has one (null otherwise): hot
    // keys, the held modifiers and tooltips go there instead of here.
    void attach_display(std::shared_ptr<DesktopDisplay> display) {
        std::lock_guard lock(m_display_mutex);
        m_display = std::move(display);
    }
    std::shared_ptr<DesktopDisplay> display() const {
        std::lock_guard lock(m_display_mutex);
        return m_display;
    }
    std::string snapshot() const;
    void set_journal_enabled(bool enabled, std::size_t capacity = 1000);
    std::vector<JournalEntry> journal() const;
    std::vector<std::string> violations() const;

private:
    struct Window;
    struct Space {
        SpaceId id;
        std::optional<WindowId> full_screen_window;
    };
    struct Observer {
        ObserverId id;
        std::string name;
        std::optional<WindowId> object;
        std::shared_ptr<Block> block;
    };
    using Posts = std::vector<Notification>;

    Result<void> enter(std::string_view receiver, std::string_view selector, std::string argument);
    Result<Window*> find(WindowId id);
    Result<void> order_front_as(WindowId id, std::string_view selector, std::string argument, bool regardless);
    void post(const Posts& posts);
    void after(runtime::Duration delay, std::function<void()> work);
    void fire_due();

    bool is_ancestor(WindowId candidate, WindowId of) const;
    void raise_group(Window& w, bool regardless);
    void collect(WindowId id, std::vector<WindowId>& out, bool visible_only) const;
    std::vector<WindowId> z_order(bool visible_only) const;
    SpaceId space_of(const Window& w) const;
    bool on_active_space(const Window& w) const;
    void move_group(Window& w, double dx, double dy);
    void set_key(std::optional<WindowId> id, Posts& posts);
    void set_active(bool active, Posts& posts);
    void raise_application(const std::string& app);
    void finish_transition(WindowId id, bool enter);
    Rect screen_frame_for(const Rect& r) const;

    const std::shared_ptr<runtime::Clock> m_clock;
    const Dispatch m_dispatch;
    const std::thread::id m_builder;
    std::atomic<std::thread::id> m_main;
    std::atomic<std::uint64_t> m_modifiers{0};
    mutable std::mutex m_held_mutex;
    std::map<Accelerator, std::string> m_held_hot_keys;  // guarded by m_held_mutex
    HotKeyRegistry m_hot_keys;
    Keyboard m_keyboard;
    FontBook m_fonts;
    mutable std::mutex m_display_mutex;
    std::shared_ptr<DesktopDisplay> m_display;  // guarded by m_display_mutex

    mutable std::mutex m_mutex;  // the model below; never held while blocks run
    std::vector<Screen> m_screens;
    std::vector<Space> m_spaces;
    SpaceId m_active_space = 1;
    SpaceId m_next_space = 2;
    bool m_active = true;
    std::atomic<std::uint64_t> m_presentation{0};
    std::vector<std::string> m_applications;
    std::string m_frontmost;  // empty: this application
    std::map<WindowId, std::unique_ptr<Window>> m_windows;
    // Top-level windows per level, front to back (children hang off them).
    std::map<int, std::vector<WindowId>, std::greater<>> m_levels;
    WindowId m_next_window = 1;
    std::optional<WindowId> m_key;
    TransitionMode m_transition_mode = TransitionMode::normal;
    runtime::Duration m_transition_time = std::chrono::milliseconds(500);
    std::vector<Observer> m_observers;
    ObserverId m_next_observer = 1;

    mutable std::mutex m_log_mutex;
    bool m_journal_on = false;
    std::size_t m_journal_capacity = 1000;
    std::deque<JournalEntry> m_journal;
    std::vector<std::string> m_violations;

    struct Pending {
        runtime::TimePoint deadline;
        std::uint64_t seq;
        std::function<void()> work;
    };
    std::mutex m_timer_mutex;
    std::vector<Pending> m_pending;
    std::uint64_t m_next_seq = 0;
    runtime::Clock::ListenerId m_listener = 0;
    std::unique_ptr<runtime::TimerService> m_timers;  // only for real-time clocks
    std::shared_ptr<WindowServer*> m_alive;
};

}  // namespace bc::platform::windowing
