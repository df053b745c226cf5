// The keyboard layout under X11: XKB's active group and the root window's
// _XKB_RULES_NAMES, read over a connection of our own.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/os/keyboard/keyboard.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::os::keyboard {

std::optional<LayoutName> read_display_layout(const std::string& display);
Result<std::unique_ptr<Watcher>> watch_display(const std::string& display, std::chrono::milliseconds reconnect_every,
                                               std::function<void()> on_change);

namespace {

// A lost server must not end the process: Xlib's default handlers would.
// Returning from both marks the connection dead; later calls on it fail.
// Nothing else in the process speaks Xlib, so the process-wide handler is ours.
int ignore_lost_server(Display*) { return 0; }
void mark_dead(Display*, void* dead) { static_cast<std::atomic<bool>*>(dead)->store(true); }

struct Connection {
    Display* display = nullptr;
    int xkb_event = 0;
    // Set when the server went away. Xlib cannot close such a display (it
    // waits for ever on its own lock), so only its socket is closed.
    std::atomic<bool> dead{false};

    explicit Connection(const std::string& name) {
        static std::once_flag once;
        std::call_once(once, [] { XSetIOErrorHandler(ignore_lost_server); });
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        int reason = 0;
        int error = 0;
        display = XkbOpenDisplay(name.c_str(), &xkb_event, &error, &major, &minor, &reason);
        if (display != nullptr) XSetIOErrorExitHandler(display, mark_dead, &dead);
    }
    ~Connection() {
        if (display == nullptr) return;
        if (dead.load()) {
            ::close(ConnectionNumber(display));
        } else {
            XCloseDisplay(display);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

LayoutName layout_on(Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::unexpected(ReadError::NoLayout);
    const Atom names = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (names == None) return std::unexpected(ReadError::NoLayout);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // At most max_rules_names bytes (the length is in 32-bit units).
    if (XGetWindowProperty(display, DefaultRootWindow(display), names, 0, max_rules_names / 4, False, XA_STRING, &type,
                           &format, &items, &left, &data) != Success) {
        return std::unexpected(ReadError::NoLayout);
    }
    LayoutName layout = std::unexpected(ReadError::NoLayout);
    if (data != nullptr && type == XA_STRING && format == 8 && left == 0) {
        layout = parse_rules_names(std::string_view(reinterpret_cast<const char*>(data), items), state.group);
    }
    if (data != nullptr) XFree(data);
    return layout;
}

// A connection that reports group changes and changes of the rules names.
Result<std::unique_ptr<Connection>> open_watched(const std::string& name) {
    auto connection = std::make_unique<Connection>(name);
    if (connection->display == nullptr) return fail("cannot open the X display {}", name);
    Display* x = connection->display;
    if (!XkbSelectEventDetails(x, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask)) {
        return fail("the X display {} refuses XKB state events", name);
    }
    XSelectInput(x, DefaultRootWindow(x), PropertyChangeMask);
    XFlush(x);
    return connection;
}

class DisplayWatcher final : public Watcher {
public:
    DisplayWatcher(std::string name, std::chrono::milliseconds reconnect_every, std::unique_ptr<Connection> connection,
                   util::UniqueFd stop, std::function<void()> on_change)
        : m_name(std::move(name)), m_reconnect_every(reconnect_every), m_connection(std::move(connection)),
          m_stop(std::move(stop)), m_on_change(std::move(on_change)) {
        m_thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "keyboard-layout");
            run();
        });
    }
    ~DisplayWatcher() override {
        const std::uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        for (;;) {
            if (m_connection->dead.load()) {
                // The server went away: try again until it is back (or we stop).
                pollfd stop{m_stop.get(), POLLIN, 0};
                const int waited = ::poll(&stop, 1, static_cast<int>(m_reconnect_every.count()));
                if (waited > 0) return;
                if (waited < 0 && errno != EINTR) return;
                auto next = open_watched(m_name);
                if (!next) continue;
                m_connection = std::move(*next);
                // The layout may have changed while it was away.
                m_on_change();
            }
            if (!watch_until_lost()) return;
        }
    }

    // Reports changes until the connection is lost (true) or the watcher
    // stops (false).
    bool watch_until_lost() {
        Display* display = m_connection->display;
        const Atom names = XInternAtom(display, "_XKB_RULES_NAMES", False);
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        for (;;) {
            while (!m_connection->dead.load() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                const bool group_changed = event.type == m_connection->xkb_event &&
                                           reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbStateNotify;
                const bool names_changed = event.type == PropertyNotify && event.xproperty.atom == names;
                if (group_changed || names_changed) m_on_change();
            }
            if (m_connection->dead.load()) return true;
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                m_connection->dead.store(true);
                return true;
            }
        }
    }

    std::string m_name;
    std::chrono::milliseconds m_reconnect_every;
    std::unique_ptr<Connection> m_connection;
    util::UniqueFd m_stop;
    std::function<void()> m_on_change;
    std::thread m_thread;
};

}  // namespace

std::optional<LayoutName> read_display_layout(const std::string& display) {
    Connection connection(display);
    if (connection.display == nullptr) return std::nullopt;
    return layout_on(connection.display);
}

Result<std::unique_ptr<Watcher>> watch_display(const std::string& display, std::chrono::milliseconds reconnect_every,
                                               std::function<void()> on_change) {
    auto connection = open_watched(display);
    if (!connection) return fail(std::move(connection).error());
    util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) return fail("eventfd failed");
    return std::unique_ptr<Watcher>(
        new DisplayWatcher(display, reconnect_every, std::move(*connection), std::move(stop), std::move(on_change)));
}

}  // namespace bc::platform::os::keyboard
