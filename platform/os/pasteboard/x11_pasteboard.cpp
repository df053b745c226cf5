// The X11 CLIPBOARD selection over xcb.
//
// Two connections: the owner's, whose thread answers other clients'
// conversions of what we wrote (TARGETS, the text as UTF8_STRING and
// "text/plain;charset=utf-8", other types under their own names, INCR for
// large data), and the reader's, on which the calling thread converts the
// selection into a property of its own window and waits for the answer with
// a deadline. What we own dies with the process unless a clipboard manager
// keeps it.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/os/pasteboard/pasteboard.hpp"
#include "util/log.hpp"

namespace bc::platform::os::pasteboard {

namespace {

using Clock = std::chrono::steady_clock;

// Data above this size goes by INCR, in chunks of this size.
constexpr std::size_t x11_chunk_size = 256u << 10;

// xcb hands out replies, errors and events as malloc blocks that the receiver must release with
// free, so delete would be wrong for them.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, XcbFree>;

// xcb_disconnect also frees the connection object. The server then destroys the windows made on
// it, which gives up any selection they owned.
struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// xcb_connect returns an object even when it fails, and that object must still be disconnected. It
// goes into the owning pointer before the error check so that the failure path releases it too.
Result<XcbConnection> x11_connect(std::string_view display) {
    // A view need not end in a null byte, which xcb_connect relies on, hence the copy.
    const std::string name(display);
    XcbConnection conn(xcb_connect(name.c_str(), nullptr));
    if (const int error = xcb_connection_has_error(conn.get()); error != 0) {
        std::string_view reason = "connection refused or closed";
        if (error == XCB_CONN_CLOSED_PARSE_ERR) reason = "invalid display name";
        if (error == XCB_CONN_CLOSED_EXT_NOTSUPPORTED) reason = "extension not supported";
        if (error == XCB_CONN_CLOSED_MEM_INSUFFICIENT) reason = "out of memory";
        return fail("cannot connect to X display {}: {}", name, reason);
    }
    return conn;
}

// Creates the atom if the server does not know the name yet (the 0 is only_if_exists). Costs one
// round trip and gives XCB_ATOM_NONE when there is no reply.
xcb_atom_t x11_intern(xcb_connection_t* conn, std::string_view name) {
    auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Selections are owned by windows and converted into properties of windows, so each side needs one
// on its own connection. It is never mapped.
Result<xcb_window_t> x11_hidden_window(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem == 0) return fail("the X display has no screen");
    const xcb_window_t window = xcb_generate_id(conn);
    const std::uint32_t mask = XCB_CW_EVENT_MASK;
    // The reader learns of each new INCR chunk from the PropertyNotify events of this window.
    // Without the mask, convert would wait for large data until its deadline.
    const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    // The checked request and xcb_request_check wait for the server's verdict, so a failure is
    // returned here and does not turn up later as an error among the events.
    auto cookie = xcb_create_window_checked(conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                                            XCB_WINDOW_CLASS_INPUT_ONLY, screens.data->root_visual, mask, values);
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
    if (error) return fail("cannot create the clipboard window (X error {})", error->error_code);
    return window;
}

// The atoms both sides use.
struct X11Atoms {
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t utf8 = XCB_ATOM_NONE;
    xcb_atom_t text_plain = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    // The property of the reader's window into which selection owners are asked to put converted
    // data.
    xcb_atom_t property = XCB_ATOM_NONE;

    // Atoms belong to the server and not to a connection, so a set interned on the reader's
    // connection also holds on the owner's.
    static X11Atoms intern(xcb_connection_t* conn) {
        X11Atoms a;
        a.clipboard = x11_intern(conn, "CLIPBOARD");
        a.targets = x11_intern(conn, "TARGETS");
        a.utf8 = x11_intern(conn, "UTF8_STRING");
        a.text_plain = x11_intern(conn, plain_text_type);
        a.incr = x11_intern(conn, "INCR");
        a.property = x11_intern(conn, "BRINDLECOURT_CLIPBOARD");
        return a;
    }
};

// Latin-1 bytes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two UTF-8
// bytes. For 0xE9, the top two bits are 3 and give 0xC3, and the low six bits are 0x29 and give
// 0xA9.
std::string x11_latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The top bit marks an event that a client sent with SendEvent. SelectionNotify arrives that way,
// so a comparison with the raw response_type would miss it.
std::uint8_t x11_event_type(const xcb_generic_event_t* ev) { return ev->response_type & 0x7F; }

// ---- the owner: serves what we wrote -------------------------------------------------

class X11Owner {
public:
    // Takes over the connection but starts no thread. Requests for the selection are answered only
    // after start has run.
    X11Owner(XcbConnection conn, xcb_window_t window, X11Atoms atoms)
        : m_conn(std::move(conn)), m_window(window), m_atoms(atoms) {}
    X11Owner(const X11Owner&) = delete;
    X11Owner& operator=(const X11Owner&) = delete;
    // m_stop is set before the byte is written, so the loop sees it once the byte ends its poll.
    // The join comes before the pipe is closed and before the members go, because the thread uses
    // both until it returns.
    ~X11Owner() {
        m_stop = true;
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    Result<void> start() {
        // The pipe carries nothing but the stop signal. Its byte is not read back, so the read end
        // stays readable and ends the current or the next poll.
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create the clipboard wake pipe");
        m_thread = std::thread([this] { serve(); });
        return {};
    }

    xcb_connection_t* conn() const { return m_conn.get(); }

    // Holds `contents` (each type paired with its atom) and takes the selection.
    Result<void> own(std::vector<std::pair<xcb_atom_t, Content>> contents) {
        {
            // The item is stored before the selection is taken, since a request may reach the
            // serving thread as soon as the server has switched owners. The lock is not held over
            // the round trip below, so that thread can go on answering.
            std::lock_guard lock(m_mutex);
            m_item = std::move(contents);
        }
        xcb_set_selection_owner(m_conn.get(), m_window, m_atoms.clipboard, XCB_CURRENT_TIME);
        auto cookie = xcb_get_selection_owner(m_conn.get(), m_atoms.clipboard);
        XcbPtr<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(m_conn.get(), cookie, nullptr));
        // Taking a selection has no reply of its own, so the server is asked who owns it now. When
        // that is another window, the item is dropped again.
        if (!reply || reply->owner != m_window) {
            std::lock_guard lock(m_mutex);
            m_item.clear();
            return fail("the X server did not give the clipboard selection to this application");
        }
        return {};
    }

    bool broken() const { return xcb_connection_has_error(m_conn.get()) != 0; }

private:
    // One INCR transfer under way. The data is a snapshot of its own, so a new item or a lost
    // selection does not change bytes that are half sent; offset counts the bytes already written.
    struct Transfer {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };

    void serve() {
        const int fd = xcb_get_file_descriptor(m_conn.get());
        // Each round handles the queued events, flushes and then sleeps. The flush must come
        // before poll, as xcb buffers requests and a requestor would otherwise wait for an answer
        // still in our memory. With transfers open, poll wakes every 250 ms so that they can
        // expire.
        while (!m_stop && !broken()) {
            while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(m_conn.get())}) handle(ev.get());
            xcb_flush(m_conn.get());
            expire_transfers();
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            (void)::poll(fds, 2, m_transfers.empty() ? -1 : 250);
        }
    }

    // A requestor that exits in mid-transfer deletes no more properties, and without this its data
    // would be held for as long as the owner lives.
    void expire_transfers() {
        const auto now = Clock::now();
        std::erase_if(m_transfers, [&](const auto& entry) { return entry.second.deadline < now; });
    }

    void handle(const xcb_generic_event_t* ev) {
        switch (x11_event_type(ev)) {
            case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<const xcb_selection_request_event_t*>(ev)); break;
            case XCB_PROPERTY_NOTIFY:
                continue_transfer(*reinterpret_cast<const xcb_property_notify_event_t*>(ev));
                break;
            // Another client has taken the selection, so the contents are no longer ours to serve.
            // Transfers already begun finish from their snapshots.
            case XCB_SELECTION_CLEAR: {
                std::lock_guard lock(m_mutex);
                m_item.clear();
                break;
            }
            default: break;
        }
    }

    // The item's representation for a target, if any.
    std::shared_ptr<const std::string> lookup(xcb_atom_t target) {
        // Text is found under two atoms, whatever atom it was stored with; other types match only
        // their own. The bytes are copied under the lock because the caller uses them after it is
        // released.
        std::lock_guard lock(m_mutex);
        for (const auto& [atom, content] : m_item) {
            const bool text = content.type == plain_text_type;
            if ((text && (target == m_atoms.utf8 || target == m_atoms.text_plain)) || (!text && target == atom)) {
                return std::make_shared<const std::string>(content.bytes);
            }
        }
        return nullptr;
    }

    // The data goes into a property of the requestor's window first, and the notification naming
    // that property follows, because the requestor reads the property when notified. A
    // notification with no property means refusal, so that the requestor need not wait for a
    // time-out.
    void answer(const xcb_selection_request_event_t& request) {
        // Requestors of an older convention name no property; the target atom then serves as the
        // property's name.
        xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        if (request.selection != m_atoms.clipboard) {
            property = XCB_ATOM_NONE;
        } else if (request.target == m_atoms.targets) {
            // The list starts with TARGETS itself. For an item with plain text and image/png it
            // continues with UTF8_STRING, the plain text type and image/png.
            std::vector<xcb_atom_t> targets = {m_atoms.targets};
            {
                std::lock_guard lock(m_mutex);
                for (const auto& [atom, content] : m_item) {
                    if (content.type == plain_text_type) {
                        targets.push_back(m_atoms.utf8);
                        targets.push_back(m_atoms.text_plain);
                    } else {
                        targets.push_back(atom);
                    }
                }
            }
            // Format 32 marks the data as 32-bit values, and the length counts values, not bytes.
            xcb_change_property(m_conn.get(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(targets.size()), targets.data());
        } else if (auto data = lookup(request.target)) {
            if (data->size() <= x11_chunk_size) {
                xcb_change_property(m_conn.get(), XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                    static_cast<std::uint32_t>(data->size()), data->data());
            } else {
                // The server reports property deletions only to clients that selected them on that
                // window. This must be done before the requestor can delete the INCR property, or
                // the first deletion would be missed and the transfer would stall.
                const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
                xcb_change_window_attributes(m_conn.get(), request.requestor, XCB_CW_EVENT_MASK, mask);
                // The INCR property announces the size in 32 bits. The cap keeps the cast from
                // wrapping, which would announce 5 GiB as 1 GiB.
                const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
                xcb_change_property(m_conn.get(), XCB_PROP_MODE_REPLACE, request.requestor, property, m_atoms.incr, 32,
                                    1, &size);
                // A second request for the same window and property replaces the transfer under
                // way and begins at offset 0.
                m_transfers[{request.requestor, property}] =
                    Transfer{request.target, std::move(data), 0, Clock::now() + conversion_time_limit};
            }
        } else {
            property = XCB_ATOM_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(m_conn.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    // The requestor took a chunk (deleted the property): the next one, and a
    // zero-length one after the last.
    void continue_transfer(const xcb_property_notify_event_t& ev) {
        // Writing a chunk raises an event for the same property as well, with the state for a new
        // value. Only a deletion means that the chunk was taken.
        if (ev.state != XCB_PROPERTY_DELETE) return;
        auto it = m_transfers.find({ev.window, ev.atom});
        if (it == m_transfers.end()) return;
        Transfer& t = it->second;
        const std::size_t left = t.data->size() - t.offset;
        // An item of 600 KiB goes out as 256, 256 and 88 KiB. At the next deletion nothing is
        // left, n is 0, and the empty write tells the requestor that the data has ended.
        const std::size_t n = std::min(left, x11_chunk_size);
        xcb_change_property(m_conn.get(), XCB_PROP_MODE_REPLACE, ev.window, ev.atom, t.type, 8,
                            static_cast<std::uint32_t>(n), t.data->data() + t.offset);
        t.offset += n;
        // Renewed with every chunk, so the limit applies to each step of the requestor and not to
        // the whole transfer.
        t.deadline = Clock::now() + conversion_time_limit;
        if (n == 0) {
            const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
            xcb_change_window_attributes(m_conn.get(), ev.window, XCB_CW_EVENT_MASK, none);
            m_transfers.erase(it);
        }
    }

    XcbConnection m_conn;
    xcb_window_t m_window;
    X11Atoms m_atoms;
    std::mutex m_mutex;
    // Guarded by m_mutex: own sets it on the caller's thread, while the serving thread reads and
    // clears it.
    std::vector<std::pair<xcb_atom_t, Content>> m_item;
    // Owned by the serving thread.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> m_transfers;
    std::atomic<bool> m_stop{false};
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// ---- the reader ----------------------------------------------------------------------

// How one conversion ended.
enum class Conversion { Done, Refused, Unreadable };

// Works on the calling thread without a lock, so calls on one object must not overlap. Our own
// selection is read like any other client's: convert waits here while the owner's thread answers
// over its own connection.
class X11Pasteboard final : public Pasteboard {
public:
    X11Pasteboard(XcbConnection reader, xcb_window_t window, X11Atoms atoms, std::unique_ptr<X11Owner> owner)
        : m_conn(std::move(reader)), m_window(window), m_atoms(atoms), m_owner(std::move(owner)) {}

    // Asks for the list of targets first and converts only what is listed. The result follows the
    // order of `wanted` and leaves out types that are not offered or cannot be read. No owner
    // gives an empty list, not a failure.
    Result<std::vector<Content>> read_formats(const std::vector<std::string>& wanted) override {
        BC_TRY(check_connection());
        std::vector<Content> out;
        if (!has_owner()) return out;
        std::string listing;
        xcb_atom_t type = XCB_ATOM_NONE;
        if (convert(m_atoms.targets, listing, type) != Conversion::Done || listing.size() % 4 != 0) {
            return fail("the clipboard owner did not list its representations");
        }
        // An atom takes four bytes, so a listing of 12 bytes holds three.
        std::vector<xcb_atom_t> offered(listing.size() / 4);
        std::memcpy(offered.data(), listing.data(), listing.size());
        const auto offers = [&](xcb_atom_t atom) { return std::ranges::find(offered, atom) != offered.end(); };
        for (const auto& want : wanted) {
            std::optional<std::string> bytes;
            if (want == plain_text_type) {
                // UTF-8 targets are preferred over STRING, whose Latin-1 cannot hold all text.
                // Only the first offered target is tried; if its conversion fails, the text is
                // left out.
                for (xcb_atom_t target : {m_atoms.utf8, m_atoms.text_plain, xcb_atom_t{XCB_ATOM_STRING}}) {
                    if (!offers(target)) continue;
                    bytes = read_text_as(target);
                    break;
                }
            } else if (const xcb_atom_t atom = atom_of(want); offers(atom)) {
                bytes = read_target(atom);
            }
            if (bytes) out.push_back(Content{want, std::move(*bytes)});
        }
        return out;
    }

    // Goes without the listing: for plain text it tries the targets in turn, and a refusal leads
    // to the next. After a time-out the remaining attempts return at once through
    // owner_unresponsive.
    Result<std::optional<std::string>> read_format(std::string_view type) override {
        BC_TRY(check_connection());
        if (!has_owner()) return std::optional<std::string>();
        if (type != plain_text_type) return read_target(atom_of(type));
        for (xcb_atom_t target : {m_atoms.utf8, m_atoms.text_plain, xcb_atom_t{XCB_ATOM_STRING}}) {
            if (auto text = read_text_as(target)) return text;
        }
        return std::optional<std::string>();
    }

    // Differs from read_format for plain text, which is read here under its own atom only and
    // without conversion from Latin-1.
    Result<std::optional<std::string>> read_raw(std::string_view type) override {
        BC_TRY(check_connection());
        if (!has_owner()) return std::optional<std::string>();
        return read_target(atom_of(type));
    }

    // An empty list still takes the selection, after which TARGETS lists only itself.
    Result<void> write_item(const std::vector<Content>& contents) override {
        BC_TRY(check_connection());
        std::vector<std::pair<xcb_atom_t, Content>> item;
        item.reserve(contents.size());
        for (const auto& content : contents) item.emplace_back(atom_of(content.type), content);
        return m_owner->own(std::move(item));
    }

    // The loss of either connection counts. Nothing here reconnects, so a new pasteboard has to be
    // opened after that.
    bool broken() const override { return xcb_connection_has_error(m_conn.get()) != 0 || m_owner->broken(); }

private:
    Result<void> check_connection() const {
        if (broken()) return fail("the connection to the X display was lost");
        return {};
    }

    // An atom keeps its value while the server runs, so a name costs a round trip only the first
    // time.
    xcb_atom_t atom_of(std::string_view type) {
        auto it = m_atom_cache.find(std::string(type));
        if (it != m_atom_cache.end()) return it->second;
        const xcb_atom_t atom = x11_intern(m_conn.get(), type);
        m_atom_cache.emplace(std::string(type), atom);
        return atom;
    }

    // Also records the owner's window for owner_unresponsive, so it has to run before convert in
    // every read.
    bool has_owner() {
        auto cookie = xcb_get_selection_owner(m_conn.get(), m_atoms.clipboard);
        XcbPtr<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(m_conn.get(), cookie, nullptr));
        m_owner_window = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
        return m_owner_window != XCB_WINDOW_NONE;
    }

    // An owner that let a conversion run out of time is not asked again for
    // a while, so one read of a hung client costs one time limit, not one per
    // representation.
    bool owner_unresponsive() const {
        // A new owner has another window and is therefore asked at once, even within the waiting
        // period.
        return m_owner_window == m_unresponsive_owner && Clock::now() < m_unresponsive_until;
    }

    std::optional<std::string> read_text_as(xcb_atom_t target) {
        std::string bytes;
        xcb_atom_t type = XCB_ATOM_NONE;
        if (convert(target, bytes, type) != Conversion::Done) return std::nullopt;
        // The type of the answer counts as well as the target, since an owner may return STRING
        // data when asked for another text target.
        if (target == XCB_ATOM_STRING || type == XCB_ATOM_STRING) return x11_latin1_to_utf8(bytes);
        return bytes;
    }

    std::optional<std::string> read_target(xcb_atom_t target) {
        if (target == XCB_ATOM_NONE) return std::nullopt;
        std::string bytes;
        xcb_atom_t type = XCB_ATOM_NONE;
        if (convert(target, bytes, type) != Conversion::Done) return std::nullopt;
        return bytes;
    }

    // The next event that `accept` takes, until the deadline (null then).
    template <class Accept>
    XcbPtr<xcb_generic_event_t> wait_event(Clock::time_point deadline, Accept&& accept) {
        const int fd = xcb_get_file_descriptor(m_conn.get());
        for (;;) {
            // Queued events come before poll, because xcb may have read them from the socket while
            // it fetched a reply. Events that `accept` turns down are freed and cannot be waited
            // for later.
            while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(m_conn.get())}) {
                if (accept(ev.get())) return ev;
            }
            if (xcb_connection_has_error(m_conn.get()) != 0) return nullptr;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return nullptr;
            pollfd pfd{fd, POLLIN, 0};
            (void)::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        }
    }

    // Reads and deletes our property; appends its bytes within the cap.
    enum class Take { Ok, Incr, TooLarge, Failed };
    Take take_property(std::string& out, xcb_atom_t& type) {
        // Asks for slightly more than the room left so that an excess shows. With 10 bytes of
        // room, 3 words are 12 bytes: a property of 11 bytes fails on its length, one of 13 on
        // bytes_after.
        const std::size_t room = conversion_size_cap - std::min(out.size(), conversion_size_cap);
        const auto words = static_cast<std::uint32_t>(room / 4 + 1);
        auto cookie =
            xcb_get_property(m_conn.get(), 1, m_window, m_atoms.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_conn.get(), cookie, nullptr));
        if (!reply) return Take::Failed;
        type = reply->type;
        // Checked before anything is appended, since an INCR property holds a size and not data.
        if (reply->type == m_atoms.incr) return Take::Incr;
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        if (reply->bytes_after > 0 || length > room) return Take::TooLarge;
        out.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
        return Take::Ok;
    }

    Conversion unreadable(xcb_atom_t target, std::string_view why) {
        log::warn(log_target, "[clipboard] representation {} is unreadable: {}", target, why);
        return Conversion::Unreadable;
    }

    // Converts the selection to `target` into our property and reads it,
    // following INCR, within conversion_time_limit and conversion_size_cap.
    Conversion convert(xcb_atom_t target, std::string& out, xcb_atom_t& type) {
        if (owner_unresponsive()) return Conversion::Unreadable;
        // Stale answers of an earlier conversion go first.
        while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(m_conn.get())}) {}
        // A late answer to an earlier conversion may have left data here, which could be taken for
        // this one's.
        xcb_delete_property(m_conn.get(), m_window, m_atoms.property);
        // One deadline covers the answer and all INCR chunks together, so a slow owner cannot
        // stretch the read chunk by chunk.
        const auto deadline = Clock::now() + conversion_time_limit;
        xcb_convert_selection(m_conn.get(), m_window, m_atoms.clipboard, target, m_atoms.property, XCB_CURRENT_TIME);
        xcb_flush(m_conn.get());
        auto notify = wait_event(deadline, [&](const xcb_generic_event_t* ev) {
            if (x11_event_type(ev) != XCB_SELECTION_NOTIFY) return false;
            const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
            return n->requestor == m_window && n->selection == m_atoms.clipboard && n->target == target;
        });
        if (!notify) {
            // Only a missing answer marks the owner; a refusal or an unreadable property does not.
            // It is then left alone for twice the time just spent waiting.
            m_unresponsive_owner = m_owner_window;
            m_unresponsive_until = Clock::now() + 2 * conversion_time_limit;
            return unreadable(target, "no answer in time");
        }
        if (reinterpret_cast<const xcb_selection_notify_event_t*>(notify.get())->property == XCB_ATOM_NONE) {
            return Conversion::Refused;
        }
        out.clear();
        switch (take_property(out, type)) {
            case Take::Ok: return Conversion::Done;
            case Take::TooLarge: return unreadable(target, "larger than the size cap");
            case Take::Failed: return unreadable(target, "the property could not be read");
            case Take::Incr: break;
        }
        // INCR: deleting the property (done by the read) asks for each chunk;
        // an empty chunk ends the data.
        xcb_flush(m_conn.get());
        for (;;) {
            // The owner writes the INCR marker before it sends the notification, so the marker's
            // own event was dropped while waiting for that. The next new value is the first chunk.
            auto ev = wait_event(deadline, [&](const xcb_generic_event_t* e) {
                if (x11_event_type(e) != XCB_PROPERTY_NOTIFY) return false;
                const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                return p->window == m_window && p->atom == m_atoms.property && p->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!ev) return unreadable(target, "the incremental transfer did not finish in time");
            const std::size_t before = out.size();
            const Take took = take_property(out, type);
            xcb_flush(m_conn.get());
            if (took == Take::TooLarge) return unreadable(target, "larger than the size cap");
            if (took != Take::Ok) return unreadable(target, "the property could not be read");
            // An empty chunk is also read as Ok, so the unchanged size is what shows the end.
            if (out.size() == before) return Conversion::Done;
        }
    }

    XcbConnection m_conn;
    xcb_window_t m_window;
    X11Atoms m_atoms;
    std::unique_ptr<X11Owner> m_owner;
    std::unordered_map<std::string, xcb_atom_t> m_atom_cache;
    xcb_window_t m_owner_window = XCB_WINDOW_NONE;
    xcb_window_t m_unresponsive_owner = XCB_WINDOW_NONE;
    Clock::time_point m_unresponsive_until{};
};

}  // namespace

// A step that fails returns early, and the owning pointers close whatever was opened. The owner's
// thread starts only after both windows exist.
Result<std::unique_ptr<Pasteboard>> open_x11_pasteboard(std::string_view display) {
    auto owner_conn = BC_TRY(x11_connect(display));
    auto reader_conn = BC_TRY(x11_connect(display));
    const X11Atoms atoms = X11Atoms::intern(reader_conn.get());
    if (atoms.clipboard == XCB_ATOM_NONE || atoms.property == XCB_ATOM_NONE) {
        return fail("cannot intern the clipboard atoms on X display {}", display);
    }
    const xcb_window_t owner_window = BC_TRY(x11_hidden_window(owner_conn.get()));
    const xcb_window_t reader_window = BC_TRY(x11_hidden_window(reader_conn.get()));
    auto owner = std::make_unique<X11Owner>(std::move(owner_conn), owner_window, atoms);
    BC_TRY(owner->start());
    return std::unique_ptr<Pasteboard>(
        std::make_unique<X11Pasteboard>(std::move(reader_conn), reader_window, atoms, std::move(owner)));
}

}  // namespace bc::platform::os::pasteboard
