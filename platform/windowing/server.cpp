/*
 * Models a window system in memory: windows, their stacking and parent links, Spaces, screens, the
 * active application and notifications. Public calls made on the main thread first pass enter(),
 * which journals them and refuses other threads, and then change the model under m_mutex.
 * Notifications are gathered in a Posts list while the lock is held and delivered by post() after
 * it is released, so observers can call back in. Full-screen changes finish later, through after()
 * and finish_transition(). The journal, the timers and the held hot keys have mutexes of their
 * own.
 */
#include "platform/windowing/server.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "runtime/thread_name.hpp"
#include "util/text.hpp"

namespace bc::platform::windowing {

// The record callers see, plus where the window lives when not in full screen.
struct WindowServer::Window : WindowInfo {
    // Written by zoom() on the way to the zoomed size and read back on the next zoom(), so it has
    // meaning only while zoomed is set.
    Rect unzoomed_frame;
    // The Space that was active when the window was created. Leaving full screen returns there if
    // the window's own Space was the active one.
    SpaceId home_space = 1;
    std::optional<SpaceId> own_space;  // while in full screen
    // The frame to restore on leaving full screen. It is taken before the frame is set to the
    // screen's, either in create_window() or in finish_transition().
    Rect saved_frame;
};

namespace {

// The Space the constructor creates first. close() falls back to it when the active Space
// disappears with its window.
constexpr SpaceId kDesktop = 1;

std::string fmt_num(double v) { return fmt::format("{}", v); }

std::string fmt_rect(const Rect& r) {
    return fmt::format("({},{},{},{})", fmt_num(r.x), fmt_num(r.y), fmt_num(r.width), fmt_num(r.height));
}

std::string fmt_color(const Color& c) {
    auto byte = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b), byte(c.a));
}

// Frames come from the front end: no NaN, infinities or negative sizes.
Result<void> check_frame(const Rect& r) {
    // The finite test has to be separate: comparisons with NaN are false, so a NaN would slip
    // through all the range tests below. Zero sizes and values of exactly 1e6 are accepted.
    const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
    if (!finite || r.width < 0 || r.height < 0 || std::abs(r.x) > 1e6 || std::abs(r.y) > 1e6 || r.width > 1e6 ||
        r.height > 1e6) {
        return fail("frame {} is out of range", fmt_rect(r));
    }
    return {};
}

// The layer's fill and shadow and the subviews, when a view has any (so
// plain windows keep their short line).
std::string content_extras(const ContentView& view) {
    std::string out;
    // The layer part appears only for a layer-backed view with something to show: a fill that is
    // not fully transparent or a visible shadow. Either one prints both fields.
    if (view.wants_layer && (view.layer_background.a > 0 || view.shadow_opacity > 0)) {
        out += fmt::format(" fill={} layer_shadow={}/{}", fmt_color(view.layer_background), view.shadow_opacity,
                           fmt_num(view.shadow_radius));
    }
    for (const auto& field : view.subviews) {
        out += fmt::format(" text_field({} font=\"{}\"@{} colour={} frame={})", util::text::debug_quoted(field.text),
                           field.font.face.family, fmt_num(field.font.size), fmt_color(field.colour),
                           fmt_rect(field.frame));
    }
    return out;
}

}  // namespace

// Key events run from the keyboard's sink into m_hot_keys.deliver(). The lookup given to
// m_hot_keys answers which application holds a combination, or nothing if it is free, and takes
// only m_held_mutex, so it does not depend on the window model's lock. The constructing thread
// counts as the main thread until begin_running() says otherwise.
WindowServer::WindowServer(std::shared_ptr<runtime::Clock> clock, Dispatch dispatch, std::vector<Screen> screens)
    : m_clock(std::move(clock)), m_dispatch(std::move(dispatch)), m_builder(std::this_thread::get_id()),
      m_main(std::this_thread::get_id()), m_hot_keys(
                                              [this](const Accelerator& combination) -> std::optional<std::string> {
                                                  std::lock_guard lock(m_held_mutex);
                                                  auto it = m_held_hot_keys.find(combination);
                                                  if (it == m_held_hot_keys.end()) return std::nullopt;
                                                  return it->second;
                                              },
                                              {}),
      m_keyboard([this](const KeyEvent& event) { m_hot_keys.deliver(event); }), m_screens(std::move(screens)),
      m_alive(std::make_shared<WindowServer*>(this)) {
    // screen_frame_for() falls back to m_screens.front(), so the list must never be empty. An
    // empty argument yields one 1440 by 900 screen at scale 2.
    if (m_screens.empty()) {
        m_screens.push_back(Screen{Rect{0, 0, 1440, 900}, 2.0});
    }
    m_spaces.push_back(Space{kDesktop, std::nullopt});
    // Two ways to run delayed work: a real-time clock gets a timer service, any other clock calls
    // fire_due() through a listener and the work waits in m_pending. after() tells the two apart
    // by whether m_timers is set.
    if (m_clock->is_real_time()) {
        m_timers = std::make_unique<runtime::TimerService>(m_clock, m_dispatch, "windowing-timers");
    } else {
        m_listener = m_clock->add_listener([this] { fire_due(); });
    }
}

// Stops the sources of delayed work first, then clears the pointer behind m_alive. Work that was
// already dispatched but has not run yet finds the null pointer in the wrapper made by after() and
// does nothing, instead of touching a destroyed server.
WindowServer::~WindowServer() {
    if (m_listener != 0) {
        m_clock->remove_listener(m_listener);
    }
    if (m_timers) {
        m_timers->shutdown();
    }
    *m_alive = nullptr;
}

// Makes the calling thread the one that enter() accepts. m_main is atomic because enter() reads it
// from whatever thread calls in.
void WindowServer::begin_running() { m_main.store(std::this_thread::get_id()); }
// Hands the main-thread role back to the thread that constructed the server, whichever thread
// calls this.
void WindowServer::end_running() { m_main.store(m_builder); }

// --- plumbing

Result<void> WindowServer::enter(std::string_view receiver, std::string_view selector, std::string argument) {
    // Journals the call, then checks the thread. A refused call therefore still appears in the
    // journal, marked as off the main thread, and so does a call that later fails on a bad frame
    // or an unknown window. Callers run this before taking m_mutex, and only m_log_mutex is held
    // here.
    const bool on_main = std::this_thread::get_id() == m_main.load();
    std::lock_guard lock(m_log_mutex);
    if (m_journal_on) {
        // Drops the oldest entry to make room. The capacity is at least 1 once
        // set_journal_enabled() has set it, so a full journal then has an entry to pop.
        if (m_journal.size() >= m_journal_capacity) {
            m_journal.pop_front();
        }
        m_journal.push_back(JournalEntry{std::string(receiver), std::string(selector), std::move(argument),
                                         runtime::current_thread_name(), on_main});
    }
    if (!on_main) {
        std::string text = fmt::format("window server called off the main thread: {}", selector);
        // Bounded like the journal: a runaway caller must not grow memory.
        if (m_violations.size() < 1000) {
            m_violations.push_back(text);
        }
        return fail(std::move(text));
    }
    return {};
}

// Call with m_mutex held and use the pointer only while it stays held. The map owns each window
// through a unique_ptr, so the pointer survives insertions and ends only when close() erases that
// window.
Result<WindowServer::Window*> WindowServer::find(WindowId id) {
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return fail("no window {}", id);
    }
    return it->second.get();
}

// Call without m_mutex. Matching observers are copied under the lock and run outside it, so a
// block may add or remove observers or call the server again. The list is read anew for each
// notification: an observer added by a block for the first can receive the second. A block removed
// while its notification is being delivered still runs, kept alive by the shared pointer.
void WindowServer::post(const Posts& posts) {
    for (const auto& n : posts) {
        std::vector<std::shared_ptr<Block>> blocks;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& o : m_observers) {
                // An observer without an object hears the name for every window; one with an
                // object hears only that window. Application notifications carry no object, so an
                // observer tied to a window does not match them.
                if (o.name == n.name && (!o.object || o.object == n.object)) {
                    blocks.push_back(o.block);
                }
            }
        }
        for (const auto& b : blocks) {
            (*b)(n);
        }
    }
}

// Runs work once the delay has passed, through m_dispatch or the timer service. The wrapper holds
// only a weak reference to the liveness marker, so waiting work does not keep the marker alive and
// is skipped once the server is gone.
void WindowServer::after(runtime::Duration delay, std::function<void()> work) {
    std::weak_ptr<WindowServer*> alive = m_alive;
    auto guarded = [alive, work = std::move(work)] {
        if (auto p = alive.lock(); p && *p) {
            work();
        }
    };
    if (m_timers) {
        m_timers->run_after(delay, guarded);
        return;
    }
    {
        std::lock_guard lock(m_timer_mutex);
        // The sequence number keeps work with equal deadlines in the order it was requested. The
        // addition saturates, so a huge delay becomes a far deadline instead of wrapping into the
        // past.
        m_pending.push_back(Pending{runtime::saturating_add(m_clock->now(), delay), m_next_seq++, guarded});
    }
    // Nothing may move the clock soon, so work that is due already is fired here instead of
    // waiting for the listener. The dispatch may run it before after() returns, hence callers must
    // not hold m_mutex.
    if (delay <= runtime::Duration::zero()) {
        fire_due();
    }
}

// Takes the due work out under m_timer_mutex and dispatches it after the lock is released, because
// the work may itself call after(). Removing the entries first also means a nested or concurrent
// call cannot fire them twice.
void WindowServer::fire_due() {
    std::vector<Pending> due;
    {
        std::lock_guard lock(m_timer_mutex);
        const auto now = m_clock->now();
        // Work still waiting moves to the front and due work to the back, which can then be cut
        // off as one range. With deadlines 5, 20 and 10 at time 10, the entry for 20 stays while 5
        // and 10 are taken. A deadline equal to now counts as due.
        auto split = std::stable_partition(m_pending.begin(), m_pending.end(),
                                           [&](const Pending& p) { return p.deadline > now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(m_pending.end()));
        m_pending.erase(split, m_pending.end());
    }
    // Fires in deadline order even when one clock step passes several deadlines; the sequence
    // number settles ties.
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
    });
    for (auto& p : due) {
        (void)m_dispatch(runtime::Task(std::move(p.work)));  // a refused dispatch drops the work
    }
}

// --- model helpers (m_mutex held)

bool WindowServer::is_ancestor(WindowId candidate, WindowId of) const {
    // The walk starts at the window itself, so a window counts as its own ancestor.
    // add_child_window() relies on this to refuse making a window its own child. The walk ends
    // because that same check keeps the parent links free of cycles.
    for (std::optional<WindowId> cur = of; cur;) {
        if (*cur == candidate) {
            return true;
        }
        cur = m_windows.at(*cur)->parent;
    }
    return false;
}

// Raises the whole group that w belongs to. Only windows without a parent are listed in m_levels,
// so the walk goes up to the top window and moves that one; its children follow in collect(). The
// level is never changed.
void WindowServer::raise_group(Window& w, bool regardless) {
    Window* top = &w;
    while (top->parent) {
        top = m_windows.at(*top->parent).get();
    }
    auto& list = m_levels[top->spec.level];
    std::erase(list, top->id);
    auto pos = list.begin();
    // While another application is active, an own window does not jump ahead of foreign windows
    // unless the caller insists. It goes just before the first own window in the level, or to the
    // end if there is none. With A and B foreign and the list A, 3, B, 5, raising 5 gives A, 5, 3,
    // B; with regardless set it gives 5, A, 3, B.
    const bool behind_others = !regardless && top->spec.application.empty() && !m_active;
    if (behind_others) {
        pos = std::find_if(list.begin(), list.end(),
                           [&](WindowId id) { return m_windows.at(id)->spec.application.empty(); });
    }
    list.insert(pos, top->id);
}

// Appends a window's group front to back: children come before their parent, and the child added
// last comes first. Parent 1 with children 2 and 3, added in that order, yields 3, 2, 1. close()
// depends on children preceding their parent.
void WindowServer::collect(WindowId id, std::vector<WindowId>& out, bool visible_only) const {
    const Window& w = *m_windows.at(id);
    const bool shown = w.ordered_in && !w.minimized;
    if (visible_only && !shown) {
        return;  // children are hidden with their parent
    }
    for (auto it = w.children.rbegin(); it != w.children.rend(); ++it) {
        collect(*it, out, visible_only);
    }
    out.push_back(id);
}

// Joins the groups of all levels into one front-to-back list, in the order m_levels is iterated.
// Spaces play no part here; callers that care, such as window_at(), filter with on_active_space().
std::vector<WindowId> WindowServer::z_order(bool visible_only) const {
    std::vector<WindowId> out;
    for (const auto& [level, list] : m_levels) {
        for (WindowId id : list) {
            collect(id, out, visible_only);
        }
    }
    return out;
}

// Works out the Space on demand: a window's own full-screen Space comes first, then the parent's
// for a full-screen auxiliary child, then the home Space. An auxiliary child thus follows its
// parent into full screen and back without any stored state being updated.
SpaceId WindowServer::space_of(const Window& w) const {
    if (w.own_space) {
        return *w.own_space;
    }
    if (w.parent && (w.spec.collection_behavior & collection::kFullScreenAuxiliary)) {
        return space_of(*m_windows.at(*w.parent));
    }
    return w.home_space;
}

bool WindowServer::on_active_space(const Window& w) const {
    return (w.spec.collection_behavior & collection::kCanJoinAllSpaces) || space_of(w) == m_active_space;
}

// Shifts a window and all its descendants by the same offset, which keeps children in place
// relative to their parent. Sizes are left alone, so callers set the window's own size themselves.
void WindowServer::move_group(Window& w, double dx, double dy) {
    w.spec.frame.x += dx;
    w.spec.frame.y += dy;
    for (WindowId c : w.children) {
        move_group(*m_windows.at(c), dx, dy);
    }
}

// The key window is remembered even while the application is inactive, but the notifications are
// only queued while it is active. When the key moves from 1 to 2, the resign notice for 1 comes
// before the become notice for 2. Setting the same window again queues nothing.
void WindowServer::set_key(std::optional<WindowId> id, Posts& posts) {
    if (m_key == id) {
        return;
    }
    if (m_key && m_active) {
        posts.push_back({std::string(notification::kWindowDidResignKey), m_key});
    }
    m_key = id;
    if (m_key && m_active) {
        posts.push_back({std::string(notification::kWindowDidBecomeKey), m_key});
    }
}

// Brings the application's windows to the front of each level. The partition is stable, so 3, A,
// 5, B with the empty name for 3 and 5 becomes 3, 5, A, B; both groups keep their inner order.
void WindowServer::raise_application(const std::string& app) {
    for (auto& [level, list] : m_levels) {
        std::stable_partition(list.begin(), list.end(),
                              [&](WindowId id) { return m_windows.at(id)->spec.application == app; });
    }
}

void WindowServer::set_active(bool active, Posts& posts) {
    if (m_active == active) {
        return;
    }
    if (!active) {
        // m_key is kept here, not cleared, so that reactivating gives the key back to the same
        // window. The key window resigns before the application does, and on activation the
        // application comes first and the key window second.
        if (m_key) {
            posts.push_back({std::string(notification::kWindowDidResignKey), m_key});
        }
        m_active = false;
        posts.push_back({std::string(notification::kAppDidResignActive), std::nullopt});
        return;
    }
    m_active = true;
    m_frontmost.clear();
    raise_application("");
    posts.push_back({std::string(notification::kAppDidBecomeActive), std::nullopt});
    if (m_key) {
        posts.push_back({std::string(notification::kWindowDidBecomeKey), m_key});
    }
}

// Picks the screen that contains the centre of the rectangle, or the first screen if none does. On
// a single 1440 by 900 screen at the origin, a 200 wide window at x 1400 has its centre at 1500,
// off the screen, and still gets that screen.
Rect WindowServer::screen_frame_for(const Rect& r) const {
    const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    for (const auto& s : m_screens) {
        if (s.frame.contains(cx, cy)) {
            return s.frame;
        }
    }
    return m_screens.front().frame;
}

// --- the application

Result<void> WindowServer::activate() {
    BC_TRY(enter("NSApp", "activateIgnoringOtherApps:", "YES"));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        set_active(true, posts);
    }
    post(posts);
    return {};
}

Result<bool> WindowServer::is_active() {
    BC_TRY(enter("NSApp", "isActive", ""));
    std::lock_guard lock(m_mutex);
    return m_active;
}

Result<void> WindowServer::set_presentation_options(std::uint64_t options) {
    BC_TRY(enter("NSApp", "setPresentationOptions:", fmt::format("0x{:x}", options)));
    std::lock_guard lock(m_mutex);
    m_presentation = options;
    return {};
}

Result<void> WindowServer::add_application(std::string name) {
    BC_TRY(enter("system", "addApplication", name));
    std::lock_guard lock(m_mutex);
    // The empty name stands for the server's own application throughout the model, so it cannot be
    // registered for another one.
    if (name.empty() || std::ranges::find(m_applications, name) != m_applications.end()) {
        return fail("application name \"{}\" is empty or taken", name);
    }
    m_applications.push_back(std::move(name));
    return {};
}

// --- windows

Result<WindowId> WindowServer::create_window(WindowSpec spec) {
    BC_TRY(enter("NSWindow", "initWithContentRect:styleMask:", fmt_rect(spec.frame)));
    BC_TRY(check_frame(spec.frame));
    std::lock_guard lock(m_mutex);
    if (!spec.application.empty() && std::ranges::find(m_applications, spec.application) == m_applications.end()) {
        return fail("no application \"{}\"", spec.application);
    }
    if (m_windows.size() >= 10000) {
        return fail("too many windows");
    }
    auto w = std::make_unique<Window>();
    w->id = m_next_window++;
    w->spec = std::move(spec);
    w->home_space = m_active_space;
    // A window created with the full-screen bit starts in that state at once, with no transition
    // or notification. It gets the screen's frame and its own Space, but the active Space does not
    // change.
    if (w->spec.style_mask & style::kFullScreen) {
        w->saved_frame = w->spec.frame;
        w->spec.frame = screen_frame_for(w->spec.frame);
        w->own_space = m_next_space++;
        m_spaces.push_back(Space{*w->own_space, w->id});
    }
    const WindowId id = w->id;
    // A new window goes to the back of its level; ordering it front is a separate call. A window
    // without a parent must be listed here, since z_order() finds windows only through m_levels
    // and child links.
    m_levels[w->spec.level].push_back(id);
    m_windows.emplace(id, std::move(w));
    return id;
}

Result<void> WindowServer::close(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "close", ""));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        // Children close with their parent.
        std::vector<WindowId> doomed;
        // The group is collected in full before anything is erased, since the walk looks windows
        // up in the map. Hidden members are included. Children precede parents, so closing 5 with
        // child 6 queues the closing notice for 6 first, then for 5.
        collect(id, doomed, false);
        if (w->parent) {
            std::erase(m_windows.at(*w->parent)->children, id);
        }
        for (WindowId d : doomed) {
            Window& x = *m_windows.at(d);
            if (m_key == d) {
                set_key(std::nullopt, posts);
            }
            if (x.own_space) {
                std::erase_if(m_spaces, [&](const Space& s) { return s.id == *x.own_space; });
                if (m_active_space == *x.own_space) {
                    m_active_space = kDesktop;
                }
            }
            for (auto& [level, list] : m_levels) {
                std::erase(list, d);
            }
            // The reference x dies here, so its key status and Space must be dealt with before
            // this line. The notices go out after the erasure, when looking up d already fails.
            m_windows.erase(d);
            posts.push_back({std::string(notification::kWindowWillClose), d});
        }
    }
    post(posts);
    return {};
}

Result<WindowInfo> WindowServer::window(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "info", ""));
    std::lock_guard lock(m_mutex);
    const Window* w = BC_TRY(find(id));
    // Copies only the WindowInfo part, then fills in the two values that are worked out on
    // reading. The normal frame is the one saved for full screen if the window is there, else the
    // one from before zooming, else the current frame.
    WindowInfo info = *w;
    info.space = space_of(*w);
    info.normal_frame = w->own_space ? w->saved_frame : w->zoomed ? w->unzoomed_frame : w->spec.frame;
    return info;
}

Result<void> WindowServer::set_frame(WindowId id, Rect frame) {
    BC_TRY(enter(fmt::format("window {}", id), "setFrame:display:", fmt_rect(frame)));
    BC_TRY(check_frame(frame));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        // The offset is taken from the old origin before anything moves. Only this window is
        // resized; its children shift with it by the offset. A notification is queued only for
        // what changed, so setting the same frame again queues none.
        const double dx = frame.x - w->spec.frame.x, dy = frame.y - w->spec.frame.y;
        const bool resized = frame.width != w->spec.frame.width || frame.height != w->spec.frame.height;
        w->spec.frame.width = frame.width;
        w->spec.frame.height = frame.height;
        move_group(*w, dx, dy);
        if (dx != 0 || dy != 0) posts.push_back({std::string(notification::kWindowDidMove), id});
        if (resized) posts.push_back({std::string(notification::kWindowDidResize), id});
    }
    post(posts);
    return {};
}

Result<void> WindowServer::zoom(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "performZoom:", "nil"));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        const Rect from = w->spec.frame;
        Rect to;
        if (w->zoomed) {
            to = w->unzoomed_frame;
        } else {
            w->unzoomed_frame = from;
            to = screen_frame_for(from);
        }
        w->zoomed = !w->zoomed;
        move_group(*w, to.x - from.x, to.y - from.y);
        // move_group() has already shifted this window together with its children. Assigning the
        // whole frame afterwards adds the size and puts the origin at exactly the target, free of
        // rounding from the offset.
        w->spec.frame = to;
        if (to.x != from.x || to.y != from.y) posts.push_back({std::string(notification::kWindowDidMove), id});
        if (to.width != from.width || to.height != from.height) {
            posts.push_back({std::string(notification::kWindowDidResize), id});
        }
    }
    post(posts);
    return {};
}

Result<std::vector<Screen>> WindowServer::screens() {
    BC_TRY(enter("NSScreen", "screens", ""));
    std::lock_guard lock(m_mutex);
    return m_screens;
}

Result<void> WindowServer::set_has_shadow(WindowId id, bool shadow) {
    BC_TRY(enter(fmt::format("window {}", id), "setHasShadow:", shadow ? "YES" : "NO"));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.has_shadow = shadow;
    return {};
}

Result<void> WindowServer::set_style_mask(WindowId id, std::uint64_t mask) {
    BC_TRY(enter(fmt::format("window {}", id), "setStyleMask:", fmt::format("{:#x}", mask)));
    std::lock_guard lock(m_mutex);
    Window* w = BC_TRY(find(id));
    // Callers cannot switch the full-screen bit here: its current value is kept whatever the mask
    // says. After creation it changes only in finish_transition(), in step with the window's own
    // Space and saved frame.
    w->spec.style_mask = (mask & ~style::kFullScreen) | (w->spec.style_mask & style::kFullScreen);
    return {};
}

Result<void> WindowServer::set_animation_behavior(WindowId id, int behavior) {
    BC_TRY(enter(fmt::format("window {}", id), "setAnimationBehavior:", fmt::format("{}", behavior)));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.animation_behavior = behavior;
    return {};
}

Result<void> WindowServer::set_opaque(WindowId id, bool opaque) {
    BC_TRY(enter(fmt::format("window {}", id), "setOpaque:", opaque ? "YES" : "NO"));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.opaque = opaque;
    return {};
}

Result<void> WindowServer::set_background_color(WindowId id, Color color) {
    BC_TRY(enter(fmt::format("window {}", id), "setBackgroundColor:", fmt_color(color)));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.background = color;
    return {};
}

Result<void> WindowServer::set_content_view(WindowId id, ContentView view) {
    BC_TRY(enter(fmt::format("window {}", id), "setContentView:", view.kind));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.content = std::move(view);
    return {};
}

// An empty application name releases the combination. This call does not pass enter() and takes
// only m_held_mutex, so it is neither journalled nor bound to the main thread. With max_hot_keys
// combinations held, a further hold is silently ignored.
void WindowServer::user_hold_hot_key(const Accelerator& combination, std::string application) {
    std::lock_guard lock(m_held_mutex);
    if (application.empty()) {
        m_held_hot_keys.erase(combination);
    } else if (m_held_hot_keys.size() < max_hot_keys) {
        m_held_hot_keys[combination] = std::move(application);
    }
}

Result<void> WindowServer::set_ignores_mouse(WindowId id, bool ignores) {
    BC_TRY(enter(fmt::format("window {}", id), "setIgnoresMouseEvents:", ignores ? "YES" : "NO"));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.ignores_mouse = ignores;
    return {};
}

Result<void> WindowServer::set_collection_behavior(WindowId id, std::uint64_t behavior) {
    BC_TRY(enter(fmt::format("window {}", id), "setCollectionBehavior:", fmt::format("0x{:x}", behavior)));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id))->spec.collection_behavior = behavior;
    return {};
}

Result<void> WindowServer::add_child_window(WindowId parent, WindowId child) {
    BC_TRY(enter(fmt::format("window {}", parent), "addChildWindow:ordered:", fmt::format("window {}", child)));
    std::lock_guard lock(m_mutex);
    Window* p = BC_TRY(find(parent));
    Window* c = BC_TRY(find(child));
    // Covers the direct case too: adding a window to itself is refused, as is_ancestor() counts
    // the window itself. If 2 is a child of 1, making 1 a child of 2 is refused because the walk
    // from 2 reaches 1.
    if (is_ancestor(child, parent)) {
        return fail("window {} cannot become a child of window {}: that would close a cycle", child, parent);
    }
    // A window is listed either among its parent's children or in its level, never in both, or
    // z_order() would report it twice. The old entry is therefore removed before the new one is
    // added. Adding a child to the same parent again moves it in front of its siblings.
    if (c->parent) {
        std::erase(m_windows.at(*c->parent)->children, child);
    } else {
        std::erase(m_levels[c->spec.level], child);
    }
    c->parent = parent;
    p->children.push_back(child);
    // A child is shown with its parent.
    c->ordered_in = true;
    return {};
}

Result<void> WindowServer::remove_child_window(WindowId parent, WindowId child) {
    BC_TRY(enter(fmt::format("window {}", parent), "removeChildWindow:", fmt::format("window {}", child)));
    std::lock_guard lock(m_mutex);
    Window* p = BC_TRY(find(parent));
    Window* c = BC_TRY(find(child));
    if (c->parent != parent) {
        return fail("window {} is not a child of window {}", child, parent);
    }
    std::erase(p->children, child);
    c->parent.reset();
    // With no parent to reach it through, the window must return to its level's list, and it goes
    // to the front. It stays shown or hidden as it was.
    m_levels[c->spec.level].insert(m_levels[c->spec.level].begin(), child);
    return {};
}

Result<void> WindowServer::order_front(WindowId id) { return order_front_as(id, "orderFront:", "nil", false); }

Result<void> WindowServer::order_front_regardless(WindowId id) {
    return order_front_as(id, "orderFrontRegardless", "", true);
}

// Shared by both ordering calls, which differ in the journalled selector and in whether foreign
// windows can stay in front. The key window does not change and a minimized window stays
// minimized. A child is only marked as shown; its place among its siblings is kept.
Result<void> WindowServer::order_front_as(WindowId id, std::string_view selector, std::string argument,
                                          bool regardless) {
    BC_TRY(enter(fmt::format("window {}", id), selector, std::move(argument)));
    std::lock_guard lock(m_mutex);
    Window* w = BC_TRY(find(id));
    w->ordered_in = true;
    if (!w->parent) {
        raise_group(*w, regardless);
    }
    return {};
}

Result<void> WindowServer::order_out(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "orderOut:", "nil"));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        // Children keep their own ordered_in flag but drop out of the visible order, because
        // collect() stops at a hidden parent. Ordering this window front again brings them back.
        w->ordered_in = false;
        if (m_key == id) {
            set_key(std::nullopt, posts);
        }
    }
    post(posts);
    return {};
}

Result<void> WindowServer::make_key_and_order_front(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "makeKeyAndOrderFront:", "nil"));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        if (!w->spec.application.empty()) {
            return fail("window {} belongs to {}", id, w->spec.application);
        }
        w->ordered_in = true;
        // Restoring comes before the key change, so observers hear that the window was
        // deminiaturized before they hear that it became key. While the application is inactive
        // the key is only recorded, and its notice follows on activation.
        if (w->minimized) {
            w->minimized = false;
            posts.push_back({std::string(notification::kWindowDidDeminiaturize), id});
        }
        raise_group(*w, false);
        set_key(id, posts);
    }
    post(posts);
    return {};
}

Result<bool> WindowServer::is_key_window(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "isKeyWindow", ""));
    std::lock_guard lock(m_mutex);
    BC_TRY(find(id));
    // m_key outlives deactivation, so both key queries must also check m_active: a remembered key
    // window does not count while another application is in front.
    return m_active && m_key == id;
}

Result<std::optional<WindowId>> WindowServer::key_window() {
    BC_TRY(enter("NSApp", "keyWindow", ""));
    std::lock_guard lock(m_mutex);
    return m_active ? m_key : std::nullopt;
}

Result<bool> WindowServer::is_on_active_space(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "isOnActiveSpace", ""));
    std::lock_guard lock(m_mutex);
    return on_active_space(*BC_TRY(find(id)));
}

Result<void> WindowServer::miniaturize(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "miniaturize:", "nil"));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        // A window that lacks the miniaturizable style, is not ordered in or is already minimized
        // is left alone, and the call still succeeds. Success therefore does not tell the caller
        // that a notification follows.
        if (!(w->spec.style_mask & style::kMiniaturizable) || !w->ordered_in || w->minimized) {
            return {};
        }
        w->minimized = true;
        if (m_key == id) {
            set_key(std::nullopt, posts);
        }
        posts.push_back({std::string(notification::kWindowDidMiniaturize), id});
    }
    post(posts);
    return {};
}

Result<void> WindowServer::deminiaturize(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "deminiaturize:", "nil"));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        if (!w->minimized) {
            return {};
        }
        w->minimized = false;
        raise_group(*w, false);
        posts.push_back({std::string(notification::kWindowDidDeminiaturize), id});
    }
    post(posts);
    return {};
}

// The delayed half of toggle_full_screen(). The window is looked up again by id, since it may have
// been closed during the delay and a kept pointer would dangle.
void WindowServer::finish_transition(WindowId id, bool entering) {
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(id);
        if (it == m_windows.end() || !it->second->in_transition) {
            return;  // closed meanwhile
        }
        Window& w = *it->second;
        w.in_transition = false;
        if (entering) {
            // The frame must be saved before it is replaced. On a 1440 by 900 screen at the
            // origin, a window at (100,100) sized 800 by 600 saves that frame, shifts its children
            // by (-100,-100) and takes the screen's frame. Leaving shifts them back by the same
            // amount.
            w.saved_frame = w.spec.frame;
            w.own_space = m_next_space++;
            m_spaces.push_back(Space{*w.own_space, id});
            m_active_space = *w.own_space;
            w.spec.style_mask |= style::kFullScreen;
            const Rect target = screen_frame_for(w.spec.frame);
            move_group(w, target.x - w.spec.frame.x, target.y - w.spec.frame.y);
            w.spec.frame = target;
            posts.push_back({std::string(notification::kWindowDidEnterFullScreen), id});
        } else {
            // The Space is removed while own_space still names it. The active Space changes only
            // if the user was looking at the one that goes away; someone on another Space stays
            // there.
            std::erase_if(m_spaces, [&](const Space& s) { return s.id == *w.own_space; });
            if (m_active_space == *w.own_space) {
                m_active_space = w.home_space;
            }
            w.own_space.reset();
            w.spec.style_mask &= ~style::kFullScreen;
            move_group(w, w.saved_frame.x - w.spec.frame.x, w.saved_frame.y - w.spec.frame.y);
            w.spec.frame = w.saved_frame;
            posts.push_back({std::string(notification::kWindowDidExitFullScreen), id});
        }
    }
    post(posts);
}

Result<void> WindowServer::toggle_full_screen(WindowId id) {
    BC_TRY(enter(fmt::format("window {}", id), "toggleFullScreen:", "nil"));
    bool entering = false;
    runtime::Duration delay{};
    {
        std::lock_guard lock(m_mutex);
        Window* w = BC_TRY(find(id));
        // A toggle during a running transition is ignored but reported as success. In refuse mode
        // nothing changes at all; in stall mode in_transition stays set and no completion is
        // scheduled, so later toggles end here too.
        if (w->in_transition || m_transition_mode == TransitionMode::refuse) {
            return {};
        }
        w->in_transition = true;
        if (m_transition_mode == TransitionMode::stall) {
            return {};
        }
        // The direction and delay are fixed under the lock at the time of the request, so a later
        // set_transition_time() does not affect a transition already under way.
        entering = !w->own_space;
        delay = m_transition_time;
    }
    // Outside the lock: a dispatch that runs at once finishes right here.
    after(delay, [this, id, entering] { finish_transition(id, entering); });
    return {};
}

Result<std::vector<WindowId>> WindowServer::ordered_windows() {
    BC_TRY(enter("NSApp", "orderedWindows", ""));
    std::lock_guard lock(m_mutex);
    return z_order(true);
}

Result<std::optional<WindowId>> WindowServer::window_at(double x, double y) {
    BC_TRY(enter("NSWindow", "windowNumberAtPoint:", fmt::format("({},{})", fmt_num(x), fmt_num(y))));
    std::lock_guard lock(m_mutex);
    // The first match in front-to-back order wins. Windows that ignore the mouse are passed over,
    // so the point can reach a window behind them, and so are windows on other Spaces, which
    // z_order() still lists.
    for (WindowId id : z_order(true)) {
        const Window& w = *m_windows.at(id);
        if (!w.spec.ignores_mouse && on_active_space(w) && w.spec.frame.contains(x, y)) {
            return id;
        }
    }
    // Hitting nothing is a success with an empty value, distinct from the failure that enter()
    // returns off the main thread.
    return std::optional<WindowId>{};
}

Result<SpaceId> WindowServer::active_space() {
    BC_TRY(enter("system", "activeSpace", ""));
    std::lock_guard lock(m_mutex);
    return m_active_space;
}

Result<ObserverId> WindowServer::add_observer(std::string name, std::optional<WindowId> object, Block block) {
    BC_TRY(enter("NSNotificationCenter", "addObserverForName:object:queue:usingBlock:", name));
    std::lock_guard lock(m_mutex);
    if (m_observers.size() >= 10000) {
        return fail("too many observers");
    }
    const ObserverId id = m_next_observer++;
    // The block sits behind a shared pointer so that post() can hold on to it while running it
    // without the lock.
    m_observers.push_back(Observer{id, std::move(name), object, std::make_shared<Block>(std::move(block))});
    return id;
}

Result<void> WindowServer::remove_observer(ObserverId id) {
    BC_TRY(enter("NSNotificationCenter", "removeObserver:", fmt::format("{}", id)));
    std::lock_guard lock(m_mutex);
    // An unknown or already removed id erases nothing and still succeeds, so removing twice is
    // harmless.
    std::erase_if(m_observers, [&](const Observer& o) { return o.id == id; });
    return {};
}

// --- the user and the system

Result<void> WindowServer::user_activate_application(std::string_view name) {
    BC_TRY(enter("user", "activateApplication", std::string(name)));
    Posts posts;
    {
        std::lock_guard lock(m_mutex);
        if (name.empty()) {
            set_active(true, posts);
        } else {
            if (std::ranges::find(m_applications, name) == m_applications.end()) {
                return fail("no application \"{}\"", name);
            }
            // Switching from one foreign application to another finds the server inactive already
            // and queues nothing; only the frontmost name and the stacking change. The name is
            // checked first, so an unknown one leaves the state as it was.
            set_active(false, posts);
            m_frontmost = std::string(name);
            raise_application(m_frontmost);
        }
    }
    post(posts);
    return {};
}

// Built from the public calls, each of which takes m_mutex itself, so the lock is held only for
// the short read of the application name. A click on a foreign window activates its application
// but sets no key window.
Result<std::optional<WindowId>> WindowServer::user_click(double x, double y) {
    std::optional<WindowId> hit = BC_TRY(window_at(x, y));
    if (!hit) {
        return hit;
    }
    std::string app;
    {
        std::lock_guard lock(m_mutex);
        app = m_windows.at(*hit)->spec.application;
    }
    // Activation precedes the key change. Otherwise raise_group() would keep the window behind
    // foreign ones, and set_key() would record the key without queuing its notice.
    BC_TRY(user_activate_application(app));
    if (app.empty()) {
        BC_TRY(make_key_and_order_front(*hit));
    }
    return hit;
}

Result<void> WindowServer::user_minimize_from_dock(WindowId id) { return miniaturize(id); }

// The user clicks the window in the Dock: the application activates and the
// restored window becomes key (a programmatic deminiaturize: leaves the key
// window alone).
Result<void> WindowServer::user_restore_from_dock(WindowId id) {
    // Activating first lets the restored window come to the very front. deminiaturize() clears the
    // minimized flag, so the last call does not queue a second deminiaturize notice.
    BC_TRY(user_activate_application(""));
    BC_TRY(deminiaturize(id));
    return make_key_and_order_front(id);
}

Result<void> WindowServer::user_green_button(WindowId id) { return toggle_full_screen(id); }

Result<void> WindowServer::user_switch_space(SpaceId id) {
    BC_TRY(enter("user", "switchSpace", fmt::format("{}", id)));
    std::lock_guard lock(m_mutex);
    // Only a listed Space can become active. Full-screen Spaces leave the list when their window
    // closes or leaves full screen, so their ids fail here afterwards.
    if (std::ranges::none_of(m_spaces, [&](const Space& s) { return s.id == id; })) {
        return fail("no Space {}", id);
    }
    m_active_space = id;
    return {};
}

Result<void> WindowServer::set_transition_mode(TransitionMode mode) {
    BC_TRY(enter("system", "setTransitionMode", fmt::format("{}", static_cast<int>(mode))));
    std::lock_guard lock(m_mutex);
    m_transition_mode = mode;
    return {};
}

Result<void> WindowServer::set_transition_time(runtime::Duration time) {
    BC_TRY(enter("system", "setTransitionTime", fmt::format("{}", time.count())));
    std::lock_guard lock(m_mutex);
    m_transition_time = time;
    return {};
}

// --- any thread

void WindowServer::set_journal_enabled(bool enabled, std::size_t capacity) {
    std::lock_guard lock(m_log_mutex);
    m_journal_on = enabled;
    // A capacity of 0 becomes 1, which guarantees that enter() has an entry to pop when it finds
    // the journal full. Shrinking drops the oldest entries. Disabling only stops recording; what
    // was recorded stays readable up to the new capacity.
    m_journal_capacity = std::clamp<std::size_t>(capacity, 1, 100000);
    while (m_journal.size() > m_journal_capacity) {
        m_journal.pop_front();
    }
}

std::vector<JournalEntry> WindowServer::journal() const {
    std::lock_guard lock(m_log_mutex);
    return {m_journal.begin(), m_journal.end()};
}

std::vector<std::string> WindowServer::violations() const {
    std::lock_guard lock(m_log_mutex);
    return m_violations;
}

// Renders the whole model as text under one lock, so the lines agree with each other. It does not
// pass enter(), so taking a snapshot leaves no journal entry and works from any thread.
std::string WindowServer::snapshot() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (std::size_t i = 0; i < m_screens.size(); ++i) {
        out += fmt::format("screen {} frame={} scale={}\n", i, fmt_rect(m_screens[i].frame),
                           fmt_num(m_screens[i].backing_scale));
    }
    for (const auto& s : m_spaces) {
        out += fmt::format("space {} {}{}\n", s.id,
                           s.full_screen_window ? fmt::format("fullscreen window={}", *s.full_screen_window)
                                                : std::string("desktop"),
                           s.id == m_active_space ? " active" : "");
    }
    out += fmt::format("app active={} presentation=0x{:x} key={} frontmost={}\n", m_active ? 1 : 0,
                       m_presentation.load(), m_key ? fmt::format("{}", *m_key) : std::string("-"),
                       m_frontmost.empty() ? std::string("self") : m_frontmost);
    // One line per window, with the Space worked out by space_of() and not the stored home Space.
    // The lambda reads the model without locking, so it must run while the lock above is held.
    auto line = [&](const Window& w) {
        std::string kids;
        for (WindowId c : w.children) {
            kids += (kids.empty() ? "" : ",") + fmt::format("{}", c);
        }
        return fmt::format(
            "window {} app={} level={} frame={} style=0x{:x} ordered={} minimized={} transition={} space={} "
            "parent={} children=[{}] collection=0x{:x} opaque={} background={} shadow={} animation={} "
            "ignores_mouse={} content={}{}{}{}{}\n",
            w.id, w.spec.application.empty() ? std::string("self") : w.spec.application, w.spec.level,
            fmt_rect(w.spec.frame), w.spec.style_mask, w.ordered_in ? 1 : 0, w.minimized ? 1 : 0,
            w.in_transition ? 1 : 0, space_of(w), w.parent ? fmt::format("{}", *w.parent) : std::string("-"), kids,
            w.spec.collection_behavior, w.spec.opaque ? 1 : 0, fmt_color(w.spec.background), w.spec.has_shadow ? 1 : 0,
            w.spec.animation_behavior, w.spec.ignores_mouse ? 1 : 0, w.spec.content.kind,
            w.spec.content.wants_layer ? fmt::format(" layer radius={}", fmt_num(w.spec.content.corner_radius))
                                       : std::string(),
            w.spec.content.masks_to_bounds ? " masks" : "", content_extras(w.spec.content), w.zoomed ? " zoomed" : "");
    };
    // On screen front to back, then the rest in the same walk.
    const auto all = z_order(false);
    // Both passes test the window's own flags only. A shown child of a hidden parent is therefore
    // listed in this first pass, although z_order(true) would leave it out.
    for (WindowId id : all) {
        const Window& w = *m_windows.at(id);
        if (w.ordered_in && !w.minimized) {
            out += line(w);
        }
    }
    for (WindowId id : all) {
        const Window& w = *m_windows.at(id);
        if (!(w.ordered_in && !w.minimized)) {
            out += "offscreen " + line(w);
        }
    }
    return out;
}

}  // namespace bc::platform::windowing
