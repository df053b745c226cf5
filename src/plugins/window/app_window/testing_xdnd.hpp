/*
 * Plays the source's side of a drag over one X connection and in the caller's thread: `drop` runs
 * the whole exchange and returns its outcome as text. Messages go out through `send`, and
 * `wait_for` reads what comes back. The target's requests for the data are answered inside
 * `wait_for`, so the target can fetch the file list while `drop` waits for its status or its
 * finish. `m_uris` carries that list from `drop` to `answer`. Check `ok` before the first drop,
 * since the screen and the source window are set up only on a working connection.
 */
#pragma once

// For tests: a file manager's drag and drop onto a window of an X display, as
// the XDND protocol (version 5) has a drag source speak it: the source owns
// the XdndSelection, enters, moves until the target accepts, drops, hands the
// files over as text/uri-list when asked, and waits for the target to finish.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace bc::plugins::window::app_window::testing {

class XdndSource {
public:
    explicit XdndSource(const std::string& display) : m_connection(xcb_connect(display.c_str(), nullptr)) {
        if (!ok()) return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        // Never mapped, and placed off the screen: the window exists to own the selection and to
        // name the source in each message. An input-only window has no pixels, so it takes no
        // depth or values.
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_screen->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(m_connection);
    }
    ~XdndSource() { xcb_disconnect(m_connection); }
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    bool ok() const { return xcb_connection_has_error(m_connection) == 0; }

    // Whether `window` takes drops (has XdndAware).
    bool aware(xcb_window_t window) {
        // One unit is enough, as only the property's presence counts; the version stored in it is
        // not looked at.
        auto* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, atom("XdndAware"), XCB_ATOM_ATOM, 0, 1), nullptr);
        const bool is = reply != nullptr && xcb_get_property_value_length(reply) > 0;
        std::free(reply);
        return is;
    }

    // Drags `uris` (one per file, "file:///...") onto `target` at its point
    // (x, y) and drops them. The outcome: whether the target accepted the
    // drop and said it was done, or what went wrong.
    std::string drop(xcb_window_t target, std::int16_t x, std::int16_t y, const std::vector<std::string>& uris,
                     std::chrono::milliseconds bound) {
        m_uris.clear();
        for (const auto& uri : uris) m_uris += uri + "\r\n";
        // XDND positions are relative to the root. For a target at (100, 50), the point (20, 30)
        // becomes (120, 80).
        auto* at = xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, target, m_screen->root, x, y), nullptr);
        if (at == nullptr) return "the target is gone";
        // x goes in the high 16 bits and y in the low ones, so (120, 80) is 0x00780050. Casting y
        // to 16 bits first keeps the sign bits of a negative y out of x's half.
        const std::uint32_t root_point =
            (static_cast<std::uint32_t>(at->dst_x) << 16) | static_cast<std::uint16_t>(at->dst_y);
        std::free(at);
        // Comes before XdndEnter because the target may ask for the selection as soon as it knows
        // of the drag.
        xcb_set_selection_owner(m_connection, m_window, atom("XdndSelection"), XCB_CURRENT_TIME);
        // The second word has the protocol version in its top byte, and its lowest bit left at 0
        // says that the types all fit in the three words that follow. One is offered and the other
        // two are empty.
        send(target, "XdndEnter", {m_window, 5u << 24, atom("text/uri-list"), 0, 0});
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool accepted = false;
        // A target may refuse at first while it is still making up its mind, so the position is
        // sent again after each refusal or 500 ms of silence. The deadline is checked between
        // rounds, so the last wait can run past it.
        while (!accepted) {
            if (std::chrono::steady_clock::now() > deadline) return "the target never accepted the drag";
            send(target, "XdndPosition", {m_window, 0, root_point, XCB_CURRENT_TIME, atom("XdndActionCopy")});
            const auto status = wait_for("XdndStatus", std::chrono::milliseconds(500));
            // Bit 0 of the second word is the target's yes or no to a drop at this point.
            accepted = status && ((*status).data32[1] & 1u) != 0;
        }
        send(target, "XdndDrop", {m_window, 0, XCB_CURRENT_TIME, 0, 0});
        // The deadline is the one set before the first position, so time spent on acceptance is
        // taken from this wait. The short waits let it be checked about every 200 ms.
        while (std::chrono::steady_clock::now() < deadline) {
            if (wait_for("XdndFinished", std::chrono::milliseconds(200)))
                return m_asked ? "dropped" : "finished unasked";
        }
        return "the target never finished the drop";
    }

private:
    // Wraps the array because std::optional can't hold a bare one.
    struct Data {
        std::uint32_t data32[5];
    };

    xcb_atom_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(m_connection,
                                  xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    // Takes five values at most, the size of a client message's data; words not given stay zero.
    void send(xcb_window_t target, const char* type, std::initializer_list<std::uint32_t> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = target;
        event.type = atom(type);
        std::size_t i = 0;
        for (auto value : data) event.data.data32[i++] = value;
        xcb_send_event(m_connection, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(m_connection);
    }

    // Serves the selection while it waits for the target's message `type`.
    std::optional<Data> wait_for(const char* type, std::chrono::milliseconds bound) {
        // Interned once, ahead of the loop. Events that arrive during this round trip are queued
        // by XCB and read below.
        const xcb_atom_t wanted = atom(type);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polling does not block, so the deadline still holds when the target sends nothing.
            // The 2 ms pause keeps the loop from spinning.
            xcb_generic_event_t* event = xcb_poll_for_event(m_connection);
            if (event == nullptr) {
                struct timespec pause {
                    0, 2'000'000
                };
                ::nanosleep(&pause, nullptr);
                continue;
            }
            // The top bit marks events made with SendEvent, as the target's messages are: a client
            // message, 33, arrives as 161 and is masked back to 33.
            const auto kind = event->response_type & 0x7f;
            std::optional<Data> found;
            if (kind == XCB_SELECTION_REQUEST) {
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            } else if (kind == XCB_CLIENT_MESSAGE) {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // Other client messages are read and dropped, such as a late XdndStatus during the
                // wait for XdndFinished.
                if (message->type == wanted) {
                    Data data{};
                    // Copied out because the event is freed before the result is returned.
                    std::memcpy(data.data32, message->data.data32, sizeof data.data32);
                    found = data;
                }
            }
            std::free(event);
            if (found) return found;
        }
        return std::nullopt;
    }

    // Replies to every request, since the requestor waits for the notify. The property starts as
    // none, which means refused, and is filled in only where data was written.
    void answer(const xcb_selection_request_event_t& request) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_ATOM_NONE;
        // Older clients may leave the property out; the convention is then to use the target atom
        // as its name.
        const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
        if (request.target == atom("text/uri-list")) {
            // Has to precede the notify below, which tells the requestor that the data is there to
            // read. In format 8 the length is in bytes.
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                static_cast<std::uint32_t>(m_uris.size()), m_uris.data());
            notify.property = property;
            m_asked = true;
        } else if (request.target == atom("TARGETS")) {
            // Lists the formats on offer, for targets that ask before choosing. In format 32 the
            // count is of atoms, not bytes, hence 2.
            const xcb_atom_t targets[] = {atom("TARGETS"), atom("text/uri-list")};
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                                targets);
            notify.property = property;
        }
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(m_connection);
    }

    xcb_connection_t* m_connection;
    // Points into the setup data owned by the connection: it is not freed here and is valid until
    // the disconnect.
    const xcb_screen_t* m_screen = nullptr;
    xcb_window_t m_window = 0;
    std::string m_uris;
    // Set once the file list itself has been written for the target; a request for TARGETS alone
    // does not set it.
    bool m_asked = false;
};

}  // namespace bc::plugins::window::app_window::testing
