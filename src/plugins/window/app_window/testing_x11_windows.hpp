/*
 * Holds one XCB connection of its own to a display, reads the window tree through it and acts on
 * windows in it. The search by class descends from the root through `walk`, while the focus query
 * climbs up to a child of the root through `top_level`. Each query is a round trip whose reply is
 * freed here, and a null reply is taken as a window that is gone or a request that failed.
 * Requests without a reply wait in a buffer, so the methods that send them end with a flush or a
 * round trip. Check `ok` after construction, before calling what starts from the root window.
 */
#pragma once

// For tests: the windows of an X display as another X client sees them, and
// the window manager's close (WM_DELETE_WINDOW) sent to them.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bc::plugins::window::app_window::testing {

// A snapshot: the strings are copied during the search, and the window behind `id` may change or
// go away afterwards.
struct XWindow {
    xcb_window_t id = 0;
    std::string instance;  // WM_CLASS, first part
    std::string klass;     // WM_CLASS, second part
    std::string name;      // _NET_WM_NAME
};

class XDisplay {
public:
    // xcb_connect does not return null on failure but a connection in an error state, which `ok`
    // reports and the destructor still has to release.
    explicit XDisplay(const std::string& display) : m_connection(xcb_connect(display.c_str(), nullptr)) {}
    ~XDisplay() { xcb_disconnect(m_connection); }
    // A copy would share the connection, and both destructors would disconnect it.
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return xcb_connection_has_error(m_connection) == 0; }

    // Every window (at any depth) whose WM_CLASS class is `klass`.
    std::vector<XWindow> windows_of_class(const std::string& klass) {
        std::vector<XWindow> out;
        if (!ok()) return out;
        // The iterator starts at the display's first screen, and that is the one searched.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        walk(screen->root, klass, out);
        return out;
    }

    // A plain top-level window of this client, mapped above the others; it
    // lives as long as this connection.
    xcb_window_t make_window(std::uint16_t width, std::uint16_t height) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t window = xcb_generate_id(m_connection);
        // One value for each bit set in the mask passed below, in the order of the bits.
        const std::uint32_t values[] = {screen->white_pixel};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_map_window(m_connection, window);
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_flush(m_connection);
        return window;
    }

    void focus(xcb_window_t window) {
        // The window has to be viewable for the server to move the focus to it. If it later stops
        // being so, the focus falls back to its nearest viewable ancestor.
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        // A round trip: the focus has moved once it returns.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    // The top-level window (a child of the root) that holds the keyboard
    // focus, or 0.
    xcb_window_t focused_top_level() {
        // The focus is often on a window deep inside the application's own, so the answer is
        // climbed to the root's child before it is returned.
        auto* reply = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        xcb_window_t window = reply != nullptr ? reply->focus : 0;
        std::free(reply);
        return top_level(window);
    }

    // The root's children that are mapped, bottom to top.
    std::vector<xcb_window_t> mapped_top_levels() {
        std::vector<xcb_window_t> out;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        // The server lists children in stacking order, so keeping the order of the loop is enough
        // and no sort is needed.
        auto* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, screen->root), nullptr);
        if (tree == nullptr) return out;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, children[i]),
                                                nullptr);
            // A child destroyed since the tree was read has no attributes reply and is left out.
            if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(children[i]);
            std::free(attributes);
        }
        std::free(tree);
        return out;
    }

    // What a window manager sends when the person closes the window.
    void send_delete_window(xcb_window_t window) {
        xcb_client_message_event_t event;
        // The whole event goes over the wire, so the data words not set below must be zero too.
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client selected.
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(m_connection);
    }

private:
    // Follows parent links until the parent is the root. For root > A > B > C with the focus on C,
    // it looks at C, then B, then A, and returns A. A window that vanishes on the way gives 0.
    xcb_window_t top_level(xcb_window_t window) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        // The first two are focus states and not windows, and the root has no top-level window
        // above it.
        if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == screen->root) return 0;
        // Bounds the number of round trips; a window not resolved after 64 steps counts as having
        // no top level.
        for (int depth = 0; depth < 64; ++depth) {
            auto* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
            if (tree == nullptr) return 0;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == screen->root) return window;
            window = parent;
        }
        return 0;
    }

    // The 0 passed for only_if_exists makes the server create an unknown atom, so XCB_ATOM_NONE
    // comes back only when the request itself fails.
    xcb_atom_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(m_connection,
                                  xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // The length is counted in units of four bytes, so at most 4096 bytes are read. A property
    // that is absent or of another type gives an empty string. The bytes are kept raw, embedded
    // NULs included.
    std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        auto* reply = xcb_get_property_reply(m_connection,
                                             xcb_get_property(m_connection, 0, window, name, type, 0, 1024), nullptr);
        std::string value;
        if (reply != nullptr) {
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        std::free(reply);
        return value;
    }

    // Visits a window before its children and keeps descending below a match, so nested windows of
    // the same class are all listed.
    void walk(xcb_window_t window, const std::string& klass, std::vector<XWindow>& out) {
        const std::string wm_class = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (!wm_class.empty()) {
            // WM_CLASS is two NUL-terminated strings in a row. For "app\0App\0" the first NUL is
            // at 3, the instance is "app", and the class is read from 4 up to the next NUL, "App".
            // Without a NUL the class stays empty.
            const auto nul = wm_class.find('\0');
            XWindow found;
            found.id = window;
            found.instance = wm_class.substr(0, nul);
            if (nul != std::string::npos) found.klass = std::string(wm_class.c_str() + nul + 1);
            if (found.klass == klass) {
                // Read for matches only, which saves round trips on all other windows. Any type is
                // accepted, as the title is usually UTF8_STRING and not STRING.
                found.name = property(window, atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY);
                out.push_back(std::move(found));
            }
        }
        auto* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        // A window closed during the walk loses only its own subtree; the search goes on with its
        // siblings.
        if (tree == nullptr) return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) walk(children[i], klass, out);
        // `children` points into this reply, so it can be freed only after the loop.
        std::free(tree);
    }

    xcb_connection_t* m_connection;
};

}  // namespace bc::plugins::window::app_window::testing
