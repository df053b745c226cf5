#pragma once

// For tests: a person at a private Xvfb, pressing keys through XTest and
// reading windows, over a connection of the test's own (Xlib).

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/keyboard/testing_xkb.hpp"
#include "platform/os/pasteboard/testing_xvfb.hpp"

namespace bc::platform::os::x11_display::testing {

using keyboard::testing::IgnoreSigpipe;
using pasteboard::testing::Xvfb;

class XPerson {
public:
    explicit XPerson(const std::string& display) : m_x(XOpenDisplay(display.c_str())) {}
    XPerson(const XPerson&) = delete;
    XPerson& operator=(const XPerson&) = delete;
    ~XPerson() {
        if (m_x != nullptr) XCloseDisplay(m_x);
    }
    bool ready() const { return m_x != nullptr; }
    ::Display* x() const { return m_x; }

    void key(KeySym keysym, bool down) {
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, keysym), down ? True : False, CurrentTime);
        XSync(m_x, False);
    }
    // The modifiers go down in order, then the key goes down and up, then the
    // modifiers come up.
    void chord(const std::vector<KeySym>& modifiers, KeySym keysym) {
        for (auto m : modifiers) key(m, true);
        key(keysym, true);
        key(keysym, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    }
    // Presses a lock key until its lock is as asked.
    void set_lock(KeySym keysym, bool on) {
        const unsigned mask = XkbKeysymToModifiers(m_x, keysym);
        XkbStateRec xkb{};
        XkbGetState(m_x, XkbUseCoreKbd, &xkb);
        if (((xkb.locked_mods & mask) != 0) != on) {
            key(keysym, true);
            key(keysym, false);
        }
    }
    void move_pointer(int x, int y) {
        XTestFakeMotionEvent(m_x, DefaultScreen(m_x), x, y, CurrentTime);
        XSync(m_x, False);
    }
    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(m_x, DefaultRootWindow(m_x), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // A grab of the test's own, as another application would hold it; the X
    // error code it got, 0 when it was granted.
    int grab(KeySym keysym, unsigned modifiers) {
        return with_errors([&] {
            XGrabKey(m_x, XKeysymToKeycode(m_x, keysym), modifiers, DefaultRootWindow(m_x), True, GrabModeAsync,
                     GrabModeAsync);
        });
    }
    void ungrab(KeySym keysym, unsigned modifiers) {
        XUngrabKey(m_x, XKeysymToKeycode(m_x, keysym), modifiers, DefaultRootWindow(m_x));
        XSync(m_x, False);
    }

    // Whether a key press reached this client (through a grab of its own)
    // within `limit`.
    bool receives_key_press(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(m_x) > 0) {
                XEvent event{};
                XNextEvent(m_x, &event);
                if (event.type == KeyPress) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A mapped top-level window of this client with the WM_CLASS class
    // `klass`, and a child window inside it.
    std::pair<Window, Window> make_window(const std::string& klass) {
        const Window top = XCreateSimpleWindow(m_x, DefaultRootWindow(m_x), 0, 0, 50, 50, 0, 0, 0);
        XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(klass.c_str())};
        XSetClassHint(m_x, top, &hint);
        const Window child = XCreateSimpleWindow(m_x, top, 5, 5, 10, 10, 0, 0, 0);
        XMapWindow(m_x, child);
        XMapWindow(m_x, top);
        XSync(m_x, 0);
        return {top, child};
    }
    void focus(Window window) {
        XSetInputFocus(m_x, window, RevertToParent, CurrentTime);
        XSync(m_x, 0);
    }
    void destroy(Window window) {
        XDestroyWindow(m_x, window);
        XSync(m_x, 0);
    }
    // The window that has the keyboard now.
    Window focused() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(m_x, &window, &revert);
        return window;
    }

    struct WindowSeen {
        Window id = 0;
        bool override_redirect = false;
        bool viewable = false;
        int x = 0, y = 0, width = 0, height = 0;
        std::string type;  // the atom name of _NET_WM_WINDOW_TYPE
    };
    // The top-level window named `name`, if there is one.
    std::optional<WindowSeen> window_named(const std::string& name) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<WindowSeen> found;
        if (XQueryTree(m_x, DefaultRootWindow(m_x), &root, &parent, &children, &count) == 0) return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* text = nullptr;
            if (XFetchName(m_x, children[i], &text) != 0 && text != nullptr) {
                if (name == text) found = describe(children[i]);
                XFree(text);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }
    // What the screen shows in a rectangle, row by row, as 0xRRGGBB.
    std::vector<unsigned long> pixels(int x, int y, int width, int height) {
        std::vector<unsigned long> out;
        XImage* image = XGetImage(m_x, DefaultRootWindow(m_x), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return out;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) out.push_back(XGetPixel(image, column, row) & 0xffffff);
        }
        XDestroyImage(image);
        return out;
    }

private:
    WindowSeen describe(Window w) {
        WindowSeen seen;
        seen.id = w;
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_x, w, &attributes);
        seen.override_redirect = attributes.override_redirect != 0;
        seen.viewable = attributes.map_state == IsViewable;
        seen.x = attributes.x;
        seen.y = attributes.y;
        seen.width = attributes.width;
        seen.height = attributes.height;
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_x, w, XInternAtom(m_x, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM, &actual,
                               &format, &items, &after, &data) == Success &&
            data != nullptr) {
            if (items == 1) {
                char* atom_name = XGetAtomName(m_x, *reinterpret_cast<Atom*>(data));
                if (atom_name != nullptr) {
                    seen.type = atom_name;
                    XFree(atom_name);
                }
            }
            XFree(data);
        }
        return seen;
    }

    static int& last_error() {
        static int code = 0;
        return code;
    }
    int with_errors(const std::function<void()>& request) {
        XSync(m_x, False);
        last_error() = 0;
        auto* previous = XSetErrorHandler([](::Display*, XErrorEvent* event) {
            last_error() = event->error_code;
            return 0;
        });
        request();
        XSync(m_x, False);
        XSetErrorHandler(previous);
        return last_error();
    }

    ::Display* m_x = nullptr;
};

// What a handler saw, in order, waited for by the steady clock.
template <class T>
class Seen {
public:
    void add(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_values.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    // Waits until at least `count` values came; gives all that came.
    std::vector<T> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_values.size() >= count; });
        return m_values;
    }
    std::vector<T> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_values, {});
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

}  // namespace bc::platform::os::x11_display::testing

// Xlib's macros with common names would break code included after this
// (records with a Bool member, a Status type); the helpers above are parsed.
#undef Bool
#undef Status
#undef True
#undef False
#undef None
#undef Success
