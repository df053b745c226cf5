/*
 * Grabs hot keys, follows the keyboard focus and shows text tooltips on an X11 display, over one
 * xcb connection shared by the callers' threads and an event thread. `open` connects and starts
 * that thread; the handle it returns forwards calls and stops the thread when destroyed. Key
 * events pass from `run` through `handle` to `key_down` and `key_up`, which find the grab under
 * the mutex and call its handler outside it. `nudge` wakes the thread through an eventfd when a
 * caller's wait for a reply may have queued events.
 */
#include "platform/os/x11_display/x11_display.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/shape.h>
// The XKB header names a member "explicit", a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xcb.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <bit>
#include <array>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/x11_display/keysyms.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace bc::platform::os::x11_display {
namespace {

namespace windowing = platform::windowing;

constexpr std::string_view x11_log_target = "brindlecourt_lib::platform::os::x11_display";
// The core protocol's BadAccess: for a key grab it means that another client holds the same key
// and modifiers.
constexpr std::uint8_t x11_bad_access = 10;
// Milliseconds between looks at the focus once a callback follows it, so a change may be reported
// about this much late.
constexpr int focus_look_ms = 200;
// Shift, Lock and Control have fixed bits in the protocol. Alt, Super, Num Lock and Scroll Lock
// may sit on other modifier bits from keyboard to keyboard, so KeyMap looks them up.
constexpr std::uint16_t x11_shift_mask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t x11_lock_mask = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t x11_control_mask = XCB_MOD_MASK_CONTROL;

// xcb hands out replies, errors and events as malloc blocks that the caller owns, so they need
// free and not delete.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// The keyboard as the server maps it: each key code's symbols, and each
// modifier bit's keys.
struct KeyMap {
    std::uint8_t min_keycode = 0;
    std::uint8_t per_keycode = 0;
    std::vector<xcb_keysym_t> symbols;  // (keycode - min) * per_keycode + column
    // Rows in the protocol's order: Shift, Lock, Control, Mod1 to Mod5. Row n belongs to the mask
    // 1 << n.
    std::array<std::vector<xcb_keycode_t>, 8> modifier_keys;
    // In these four masks zero means that the keyboard has no such modifier; test for it before
    // using the bit.
    std::uint16_t alt_mask = 0;
    std::uint16_t super_mask = 0;
    std::uint16_t num_lock_mask = 0;
    std::uint16_t scroll_lock_mask = 0;

    // Scans the whole table and turns an index back into its key: with min_keycode 8 and 7 symbols
    // per key, index 100 is in row 14, so key code 22. A symbol may stand in several columns of
    // one key, whose code is then listed once. A symbol on no key gives an empty list.
    std::vector<xcb_keycode_t> keycodes_of(xcb_keysym_t keysym) const {
        std::vector<xcb_keycode_t> out;
        if (per_keycode == 0) return out;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (symbols[i] == keysym) {
                const auto code = static_cast<xcb_keycode_t>(min_keycode + i / per_keycode);
                if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
            }
        }
        return out;
    }

    // The modifier bit whose keys include one typing any of `keysyms`.
    std::uint16_t mask_of(std::initializer_list<xcb_keysym_t> keysyms) const {
        // Earlier symbols win: the second is tried only if no key typing the first is in a
        // modifier row. A key found in row 3 gives 1 << 3 = 8.
        for (xcb_keysym_t keysym : keysyms) {
            const auto codes = keycodes_of(keysym);
            for (std::size_t bit = 0; bit < modifier_keys.size(); ++bit) {
                for (auto code : codes) {
                    const auto& row = modifier_keys[bit];
                    if (std::find(row.begin(), row.end(), code) != row.end()) {
                        return static_cast<std::uint16_t>(1u << bit);
                    }
                }
            }
        }
        return 0;
    }
};

// FreeType's library and one face, for one measuring or drawing.
class FaceAt {
public:
    FaceAt() = default;
    FaceAt(const FaceAt&) = delete;
    FaceAt& operator=(const FaceAt&) = delete;
    // The face was made by the library and has to go first. Either may still be null after a
    // failed load.
    ~FaceAt() {
        if (m_face != nullptr) FT_Done_Face(m_face);
        if (m_library != nullptr) FT_Done_FreeType(m_library);
    }

    // Must succeed before the other methods are used, as they read the face without a check. The
    // size is passed in 1/64 points, so 12.5 becomes 800. What a failed load had opened is left to
    // the destructor.
    Result<void> load(const windowing::Font& font) {
        // Written as a negation so that NaN is refused too.
        if (!(font.size > 0) || font.size > 512) return fail("a font size of {} cannot be drawn", font.size);
        if (FT_Init_FreeType(&m_library) != 0) return fail("FreeType could not start");
        if (FT_New_Face(m_library, font.face.path.c_str(), 0, &m_face) != 0) {
            return fail("the font {} cannot be read", font.face.path.string());
        }
        // 72 dots per inch: a point is a pixel, as the server counts.
        if (FT_Set_Char_Size(m_face, 0, static_cast<FT_F26Dot6>(std::lround(font.size * 64)), 72, 72) != 0) {
            return fail("the font {} has no size {}", font.face.path.string(), font.size);
        }
        return {};
    }

    FT_Face face() const { return m_face; }
    // Metrics come in 1/64 pixel and are rounded up: a height of 900 gives (900 + 63) >> 6 = 15
    // pixels.
    int line_height() const { return static_cast<int>((m_face->size->metrics.height + 63) >> 6); }
    int ascender() const { return static_cast<int>((m_face->size->metrics.ascender + 63) >> 6); }

    // Walks the text's glyphs: draw(line, pen x in 26.6, glyph slot) for each,
    // after FT_Load_Char with `flags`; returns the widest line in 26.6 units.
    template <class Draw>
    long walk(std::string_view text, FT_Int32 flags, Draw&& draw) const {
        long widest = 0;
        long pen = 0;
        int line = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            // The loop relies on this call to move `at` forward.
            const char32_t c = util::text::next_code_point(text, at);
            if (c == U'\n') {
                widest = std::max(widest, pen);
                pen = 0;
                ++line;
                continue;
            }
            // A character that cannot be loaded is left out and takes no width.
            if (FT_Load_Char(m_face, c, flags) != 0) continue;
            // The face has a single glyph slot that the next load overwrites, so `draw` must use
            // the glyph before it returns.
            draw(line, pen, m_face->glyph);
            pen += m_face->glyph->advance.x;
        }
        // The last line has no newline to close it, so it is compared here.
        return std::max(widest, pen);
    }

private:
    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
};

// Counts lines the way `walk` numbers them: "a\nb" has 2, empty text has 1, and a newline at the
// end opens one more.
std::size_t count_lines(std::string_view text) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The connection and its event thread, which holds it too: a handler may let
// go of the display on that thread (it may hold the application's last
// handle), and the thread then ends after the handler and closes the
// connection itself.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    // Takes over the connection and the wake descriptor, which the destructor closes. The thread
    // is not started here, because shared_from_this works only once a shared_ptr owns the object.
    Connection(xcb_connection_t* connection, const xcb_screen_t& screen, int wake)
        : m_connection(connection), m_root(screen.root), m_depth(screen.root_depth), m_visual(screen.root_visual),
          m_white(screen.white_pixel), m_screen_size{static_cast<double>(screen.width_in_pixels),
                                                     static_cast<double>(screen.height_in_pixels)},
          m_wake(wake) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs on whichever thread drops the last reference, which may be the event thread itself.
    // That thread holds a reference while it runs, so no event is being handled by then.
    ~Connection() {
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [id, grab] : m_grabs) ungrab_locked(grab);
            for (const auto& [id, window] : m_tooltips) xcb_destroy_window(m_connection, window);
        }
        xcb_disconnect(m_connection);
        ::close(m_wake);
    }

    // No handler is called once this returns, except one running now on
    // the event thread (when that is the caller) until it returns.
    void stop() {
        // The flag is set before the nudge; the other way round the woken thread could find it
        // clear and go back to waiting.
        m_stop.store(true);
        nudge();
        if (!m_thread.joinable()) return;
        // A thread cannot join itself, so a stop from inside a handler detaches it. Its own
        // reference then keeps this object alive until `run` has returned.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }

    // Needs an object already owned by a shared_ptr. The key map and the repeat setting are read
    // before the thread exists, so the first event finds both in place.
    Result<void> start() {
        BC_TRY(load_keymap());
        // xcb caches this reply and keeps ownership, so it is held as a plain pointer and not
        // freed.
        m_shape = xcb_get_extension_data(m_connection, &xcb_shape_id);
        // A held key then repeats as presses alone, with no release between.
        XcbReply<xcb_xkb_use_extension_reply_t> xkb(
            xcb_xkb_use_extension_reply(m_connection, xcb_xkb_use_extension(m_connection, 1, 0), nullptr));
        if (xkb && xkb->supported) {
            constexpr std::uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
            XcbReply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
                m_connection,
                xcb_xkb_per_client_flags(m_connection, XCB_XKB_ID_USE_CORE_KBD, detectable, detectable, 0, 0, 0),
                nullptr));
            // Set only when the server confirms the flag; otherwise `handle` must recognise
            // repeats by itself.
            m_detectable_repeat = flags && (flags->value & detectable) != 0;
        }
        // The captured reference keeps the connection open for as long as the thread runs, even
        // after the application has let go of its handle.
        m_thread = std::thread([self = shared_from_this()] { self->run(); });
        return {};
    }

    // A passive grab matches the modifier state exactly, so each key code is grabbed once for
    // every mix of lock modifiers. Two key codes on a keyboard with Caps Lock and Num Lock make 2
    // * 4 = 8 grabs, of which all are kept or none. The mutex is held to the end, so a press that
    // comes at once waits in `key_down` until the grab is entered.
    Result<windowing::DisplayGrabId> grab_hot_key(const windowing::Accelerator& combination,
                                                  windowing::HotKeyHandler handler) {
        const std::string text = windowing::accelerator_text(combination);
        BC_TRY(alive());
        const auto keysym = keysym_of(combination.key);
        if (!keysym) return fail("{}: the key has no X11 symbol", text);
        std::lock_guard lock(m_mutex);
        if (m_grabs.size() >= max_grabs) return fail("{}: {} combinations are grabbed already", text, max_grabs);
        // The server refuses a grab only when another client has it, so a repeat of our own must
        // be caught here.
        for (const auto& [id, grab] : m_grabs) {
            if (grab.combination == combination) return fail("{} is registered already", text);
        }
        Grab grab;
        grab.combination = combination;
        grab.keycodes = m_keys.keycodes_of(*keysym);
        if (grab.keycodes.empty()) return fail("{}: no key of this keyboard types it", text);
        grab.modifiers = BC_TRY(x_modifiers(combination.modifiers, text));
        grab.handler = std::make_shared<windowing::HotKeyHandler>(std::move(handler));

        // All requests go out before the first answer is awaited, which saves a round trip for
        // each further grab.
        std::vector<std::pair<xcb_void_cookie_t, std::pair<xcb_keycode_t, std::uint16_t>>> asked;
        for (auto code : grab.keycodes) {
            for (auto locks : lock_variants()) {
                const auto mods = static_cast<std::uint16_t>(grab.modifiers | locks);
                asked.push_back({xcb_grab_key_checked(m_connection, 1, m_root, mods, code, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC),
                                 {code, mods}});
            }
        }
        bool taken = false;
        std::optional<int> other_error;
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> held;
        for (auto& [cookie, what] : asked) {
            XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
            if (!error) {
                held.push_back(what);
            } else if (error->error_code == x11_bad_access) {
                taken = true;
            } else {
                other_error = error->error_code;
            }
        }
        // With only some variants held, the hot key would work or not depending on which locks are
        // on, so the granted ones are given back.
        if (taken || other_error) {
            for (const auto& [code, mods] : held) xcb_ungrab_key(m_connection, code, m_root, mods);
            sync();
            // BadAccess takes precedence when other errors came as well, since it names a cause
            // the user can act on.
            if (taken) return fail("{} is already taken by another application on the display", text);
            return fail("{}: the display refused the grab (X error {})", text, *other_error);
        }
        grab.variants = std::move(held);
        // Grabs and tooltips draw on one counter, so a grab and a tooltip do not share an id.
        const windowing::DisplayGrabId id = m_next_id++;
        m_grabs.emplace(id, std::move(grab));
        return id;
    }

    // An id that was never given out, or was released before, is a failure and changes nothing.
    Result<void> ungrab_hot_key(windowing::DisplayGrabId id) {
        std::lock_guard lock(m_mutex);
        auto it = m_grabs.find(id);
        if (it == m_grabs.end()) return fail("no hot key {} is grabbed", id);
        ungrab_locked(it->second);
        m_grabs.erase(it);
        // Otherwise a key still held would go on counting as pressed, and `key_down` would ignore
        // it until its release came.
        std::erase_if(m_pressed, [id](const auto& entry) { return entry.second == id; });
        // Waits for the server, so the combination is free once this returns.
        sync();
        return {};
    }

    // Compares the keys that are down now with the keys of each modifier row, so the left and the
    // right key of a modifier count alike. The reply is awaited before the mutex is taken, which
    // keeps the event thread free meanwhile.
    Result<windowing::ModifierFlags> held_modifiers() {
        BC_TRY(alive());
        XcbReply<xcb_query_keymap_reply_t> keymap(
            xcb_query_keymap_reply(m_connection, xcb_query_keymap(m_connection), nullptr));
        nudge();
        if (!keymap) return fail("the display did not answer for its keyboard");
        std::lock_guard lock(m_mutex);
        auto held = [&](std::uint16_t mask) {
            // Needed before the bit is counted: countr_zero of a 16-bit zero is 16, past the 8
            // rows.
            if (mask == 0) return false;
            const auto bit = static_cast<std::size_t>(std::countr_zero(mask));
            for (auto code : m_keys.modifier_keys[bit]) {
                // The reply has one bit per key code: code 50 is bit 2 of byte 6.
                if ((keymap->keys[code / 8] >> (code % 8)) & 1) return true;
            }
            return false;
        };
        windowing::ModifierFlags flags = 0;
        if (held(x11_shift_mask)) flags |= windowing::modifier::shift;
        if (held(x11_control_mask)) flags |= windowing::modifier::control;
        if (held(m_keys.alt_mask)) flags |= windowing::modifier::option;
        if (held(m_keys.super_mask)) flags |= windowing::modifier::command;
        return flags;
    }

    // The size from the time of connecting; a later change of the screen does not show here.
    windowing::Size screen_size() const { return m_screen_size; }

    // Only stores the class and the callback; the event thread does the looking and calls back
    // from `check_focus`. A second call replaces the first. The callback is shared so that the
    // thread can run its copy without the mutex while a new one is being set.
    void follow_focus(std::string window_class, std::function<void(bool)> changed) {
        {
            std::lock_guard lock(m_mutex);
            m_focus_class = std::move(window_class);
            m_focus_changed = std::make_shared<std::function<void(bool)>>(std::move(changed));
        }
        m_focus_restart.store(true);
        nudge();
    }

    // Measures with the same walk that `paint` draws with, so both split lines and leave out
    // characters alike. The width is rounded up to whole pixels: 1000 units of 1/64 are 15.6 and
    // give 16. The connection is not used.
    Result<windowing::Size> fit_text(std::string_view text, const windowing::Font& font) {
        FaceAt face;
        BC_TRY(face.load(font));
        const long widest = face.walk(text, FT_LOAD_DEFAULT, [](int, long, FT_GlyphSlot) {});
        return windowing::Size{std::ceil(static_cast<double>(widest) / 64.0),
                               static_cast<double>(count_lines(text) * static_cast<std::size_t>(face.line_height()))};
    }

    // Paints the text in memory, creates the window unmapped, gives it its name, shape and
    // background, and maps it last, so it appears finished. The server redraws a background by
    // itself, which is why no expose events are asked for. The position is rounded to the nearest
    // pixel and the size up: 120.2 by 20 becomes 121 by 20.
    Result<windowing::DisplayTooltipId> show_tooltip(const windowing::Rect& frame, std::string_view text,
                                                     const windowing::Font& font, windowing::Color text_colour,
                                                     double text_x, double text_y) {
        BC_TRY(alive());
        const int width = static_cast<int>(std::ceil(frame.width));
        const int height = static_cast<int>(std::ceil(frame.height));
        // X refuses a window with a side of zero, and the upper bound also limits the pixel
        // buffer.
        if (width < 1 || height < 1 || width > max_tooltip_side || height > max_tooltip_side) {
            return fail("a tooltip of {} by {} cannot be shown", width, height);
        }
        // `paint` writes four bytes per pixel with eight bits per colour, which fits only these
        // formats.
        if (m_bits_per_pixel != 32 || (m_depth != 24 && m_depth != 32)) {
            return fail("the display's pixels ({} bits at depth {}) cannot be drawn", m_bits_per_pixel, m_depth);
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_tooltips.size() >= max_tooltips) return fail("{} tooltips are shown already", max_tooltips);
        }
        FaceAt face;
        BC_TRY(face.load(font));
        const auto pixels = paint(face, text, width, height, text_colour, text_x, text_y);

        const xcb_window_t window = xcb_generate_id(m_connection);
        // The values must follow the order of their mask bits: background pixel,
        // override-redirect, save-under, events. Override-redirect keeps the window manager from
        // placing or framing the window.
        const std::uint32_t values[] = {m_white, 1, 1, XCB_EVENT_MASK_NO_EVENT};
        auto created = xcb_create_window_checked(
            m_connection, m_depth, window, m_root, static_cast<std::int16_t>(std::lround(frame.x)),
            static_cast<std::int16_t>(std::lround(frame.y)), static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK, values);
        // Checked at once, since the requests below would all fail on a window that does not
        // exist.
        if (XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection, created)); error) {
            nudge();
            return fail("the display refused the tooltip window (X error {})", error->error_code);
        }
        name_window(window, text);
        shape_window(window, width, height);
        set_background(window, pixels, width, height);
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_map_window(m_connection, window);
        xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // Sends the buffered requests and waits for the server, so the window is mapped when the
        // id is returned.
        sync();
        std::lock_guard lock(m_mutex);
        const windowing::DisplayTooltipId id = m_next_id++;
        m_tooltips.emplace(id, window);
        return id;
    }

    // An id that is unknown or already hidden is ignored, so hiding twice does no harm.
    void hide_tooltip(windowing::DisplayTooltipId id) {
        std::lock_guard lock(m_mutex);
        auto it = m_tooltips.find(id);
        if (it == m_tooltips.end()) return;
        xcb_destroy_window(m_connection, it->second);
        m_tooltips.erase(it);
        sync();
    }

private:
    // One registered combination. The handler is shared so that the event thread can run it
    // without the mutex, even if the grab is removed meanwhile.
    struct Grab {
        windowing::Accelerator combination;
        std::vector<xcb_keycode_t> keycodes;
        // Without the lock bits; `key_down` strips them from the event's state before comparing.
        std::uint16_t modifiers = 0;
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> variants;  // what the server granted
        std::shared_ptr<windowing::HotKeyHandler> handler;
    };

    // Looks only at what xcb has noticed so far and asks the server nothing. A broken connection
    // does not recover, so a failure here is final.
    Result<void> alive() const {
        if (xcb_connection_has_error(m_connection) != 0) return fail("the display connection is lost");
        return {};
    }

    // Reply-waiting calls of other threads may queue events the thread's poll
    // does not see: it is woken to read them.
    void nudge() const {
        // An eventfd adds up what is written, so several nudges before the next read wake the
        // thread once.
        const std::uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
    }

    // The server answers in order, so this reply shows that every earlier request on the
    // connection has been processed. The focus it carries is not used.
    void sync() {
        XcbReply<xcb_get_input_focus_reply_t> done(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        nudge();
    }

    // Needs m_mutex held. The requests are only queued; a caller who needs the keys to be free
    // follows with `sync`.
    void ungrab_locked(const Grab& grab) {
        for (const auto& [code, mods] : grab.variants) xcb_ungrab_key(m_connection, code, m_root, mods);
    }

    // Every mix of the lock modifiers the keyboard maps, none first.
    std::vector<std::uint16_t> lock_variants() const {
        std::vector<std::uint16_t> locks{x11_lock_mask};
        if (m_keys.num_lock_mask != 0) locks.push_back(m_keys.num_lock_mask);
        // Two locks on one modifier bit count once, or the same masks would come out twice.
        if (m_keys.scroll_lock_mask != 0 && m_keys.scroll_lock_mask != m_keys.num_lock_mask) {
            locks.push_back(m_keys.scroll_lock_mask);
        }
        std::vector<std::uint16_t> out;
        // Each bit of `subset` picks one lock. With Caps Lock at 0x02 and Num Lock at 0x10 the
        // masks are 0x00, 0x02, 0x10 and 0x12.
        for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
            std::uint16_t mask = 0;
            for (std::size_t i = 0; i < locks.size(); ++i) {
                if (subset & (1u << i)) mask |= locks[i];
            }
            out.push_back(mask);
        }
        return out;
    }

    // The modifiers that decide a match; locks and pointer buttons drop out. Control with Num Lock
    // gives the state 0x14, and where Num Lock is 0x10 this leaves 0x04, as if it were off. Needs
    // m_mutex held.
    std::uint16_t combination_mask() const {
        return static_cast<std::uint16_t>(x11_shift_mask | x11_control_mask | m_keys.alt_mask | m_keys.super_mask);
    }

    // Fails when the keyboard lacks a modifier that was asked for; leaving the bit out would grab
    // the key with fewer modifiers than the caller named. Needs m_mutex held, as it reads m_keys.
    Result<std::uint16_t> x_modifiers(windowing::ModifierFlags flags, const std::string& text) const {
        std::uint16_t out = 0;
        if (flags & windowing::modifier::shift) out |= x11_shift_mask;
        if (flags & windowing::modifier::control) out |= x11_control_mask;
        if (flags & windowing::modifier::option) {
            if (m_keys.alt_mask == 0) return fail("{}: this keyboard has no Alt modifier", text);
            out |= m_keys.alt_mask;
        }
        if (flags & windowing::modifier::command) {
            if (m_keys.super_mask == 0) return fail("{}: this keyboard has no Super modifier", text);
            out |= m_keys.super_mask;
        }
        return out;
    }

    // Builds a new map from the server's two tables and swaps it in under the mutex, so a failed
    // read leaves the old map in use and no other thread sees half of one. Takes the mutex itself,
    // so it must not be called with it held.
    Result<void> load_keymap() {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        // Finds how many bits a stored pixel of the root's depth takes, often 32 at depth 24.
        // Without a matching format the value stays 0, and `show_tooltip` refuses to draw.
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
            if (it.data->depth == m_depth) m_bits_per_pixel = it.data->bits_per_pixel;
        }
        m_lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        // Both ends are included: codes 8 to 255 make 248, which still fits a byte.
        const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr));
        XcbReply<xcb_get_modifier_mapping_reply_t> modifiers(
            xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
        if (!mapping || !modifiers) return fail("the display did not give its keyboard map");
        KeyMap keys;
        keys.min_keycode = setup->min_keycode;
        keys.per_keycode = mapping->keysyms_per_keycode;
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
        keys.symbols.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const std::size_t per = modifiers->keycodes_per_modifier;
        // The reply is 8 rows of `per` codes filled up with zeros. With 4 per row, row 2 (Control)
        // takes entries 8 to 11. Zero is no key code and is skipped.
        for (std::size_t bit = 0; bit < 8; ++bit) {
            for (std::size_t i = 0; i < per; ++i) {
                if (codes[bit * per + i] != 0) keys.modifier_keys[bit].push_back(codes[bit * per + i]);
            }
        }
        // Meta stands in for Alt when neither Alt symbol is on a modifier key.
        keys.alt_mask = keys.mask_of({keysym_alt_l, keysym_alt_r, keysym_meta_l});
        keys.super_mask = keys.mask_of({keysym_super_l, keysym_super_r});
        keys.num_lock_mask = keys.mask_of({keysym_num_lock});
        keys.scroll_lock_mask = keys.mask_of({keysym_scroll_lock});
        std::lock_guard lock(m_mutex);
        m_keys = std::move(keys);
        return {};
    }

    // The thread: reads events until stopped or the connection breaks.
    void run() {
        runtime::set_current_thread_name("x11-display");
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!m_stop.load()) {
            // A handler may have stopped the display: what is queued behind
            // it is not handled.
            while (!m_stop.load()) {
                // Also gives events that another thread's wait has already read from the socket.
                // The descriptor does not signal for those, so the queue is emptied before
                // polling.
                XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
                if (!event) break;
                handle(std::move(event));
            }
            if (m_stop.load()) return;
            // An empty queue and a broken connection both give a null event above; this tells them
            // apart. The thread ends here, and later grabs and tooltips fail in `alive`.
            if (xcb_connection_has_error(m_connection) != 0) {
                log::error(x11_log_target, "the display connection is lost; hot keys and tooltips stop");
                return;
            }
            check_focus();
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            // The timeout bounds a missed nudge and is how often the focus is
            // looked at (other clients' focus changes send us nothing).
            (void)::poll(fds, 2, m_focus_restart.load() || m_focus_changed_seen ? focus_look_ms : 500);
            // Reading sets the counter back to zero; left unread, it would make each poll return
            // at once.
            if (fds[1].revents & POLLIN) {
                std::uint64_t value = 0;
                (void)::read(m_wake, &value, sizeof value);
            }
        }
    }

    // Whether the focused window or one of its ancestors has the class.
    void check_focus() {
        std::shared_ptr<std::function<void(bool)>> changed;
        std::string klass;
        {
            // Copied under the mutex and called without it, so the callback may use the display
            // again without a deadlock.
            std::lock_guard lock(m_mutex);
            changed = m_focus_changed;
            klass = m_focus_class;
        }
        if (!changed) return;
        // From now on `run` polls at the shorter interval.
        m_focus_changed_seen = true;
        // Forgetting the last answer makes this look report again, even if the focus has stayed in
        // the same window.
        if (m_focus_restart.exchange(false)) {
            m_focus_known.reset();
            m_focus_window = XCB_NONE;
        }
        XcbReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        if (!focus) return;
        // The same window as last time keeps its answer, which saves the climb and its round
        // trips.
        if (focus->focus == m_focus_window && m_focus_known) return;
        m_focus_window = focus->focus;
        bool ours = false;
        xcb_window_t window = focus->focus;
        // The focus may lie in a child of the window that carries the class, hence the climb to
        // the parents. None and PointerRoot are not windows and end it. The bound of 64 limits the
        // round trips.
        for (int depth = 0;
             depth < 64 && window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != m_root && !ours;
             ++depth) {
            ours = class_of(window) == klass;
            XcbReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
            // A window destroyed meanwhile gives no reply, which ends the climb.
            window = tree ? tree->parent : XCB_NONE;
        }
        // An empty m_focus_known equals neither true nor false, so a first look is reported
        // whatever it finds. After that only changes are: moving between two windows of the class
        // calls nothing.
        if (m_focus_known == ours) return;
        m_focus_known = ours;
        (*changed)(ours);
    }

    // The class part of a window's WM_CLASS ("instance\0class\0").
    std::string class_of(xcb_window_t window) {
        // The length is counted in 4-byte units, so at most 1024 bytes are read.
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr));
        if (!reply) return {};
        const std::string_view value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        // In "term\0Term\0" the first nul is at 4, so the class starts at 5 and ends before the
        // next nul, giving "Term". A value without a nul, such as an absent property, gives an
        // empty class.
        const auto nul = value.find('\0');
        if (nul == std::string_view::npos) return {};
        std::string_view klass = value.substr(nul + 1);
        if (const auto end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
        return std::string(klass);
    }

    void handle(XcbReply<xcb_generic_event_t> event) {
        // The top bit only marks events sent by another client. Errors of unchecked requests
        // arrive with type 0 and match nothing below.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            if (auto reloaded = load_keymap(); !reloaded) {
                log::warn(x11_log_target, "keyboard map not read again: {}", reloaded.error().to_string());
            }
            return;
        }
        if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event.get());
            // Without XKB, auto-repeat comes as a release and a press of the
            // key at the same time.
            XcbReply<xcb_generic_event_t> next(m_detectable_repeat ? nullptr : xcb_poll_for_queued_event(m_connection));
            if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(next.get());
                // An auto-repeat: both events are dropped, so the key stays in m_pressed and the
                // handler sees neither a release nor a second press.
                if (press->detail == release->detail && press->time == release->time) return;
            }
            key_up(release->detail);
            // This event was already taken from the queue to look ahead and would be lost
            // otherwise. It comes after the release to keep the order.
            if (next && !m_stop.load()) handle(std::move(next));
            return;
        }
        if (type == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
            key_down(press->detail, press->state);
        }
    }

    // Finds the grab with this key code and exactly these modifiers, notes the key as pressed and
    // calls the handler after the mutex is released, so that the handler may grab, ungrab or let
    // go of the display.
    void key_down(xcb_keycode_t code, std::uint16_t state) {
        std::shared_ptr<windowing::HotKeyHandler> handler;
        windowing::Accelerator combination;
        {
            std::lock_guard lock(m_mutex);
            // With detectable auto-repeat a held key sends press after press; only the first gets
            // past this line.
            if (m_pressed.contains(code)) return;
            const auto held = static_cast<std::uint16_t>(state & combination_mask());
            for (const auto& [id, grab] : m_grabs) {
                if (grab.modifiers == held &&
                    std::find(grab.keycodes.begin(), grab.keycodes.end(), code) != grab.keycodes.end()) {
                    m_pressed.emplace(code, id);
                    handler = grab.handler;
                    combination = grab.combination;
                    break;
                }
            }
        }
        if (handler && !m_stop.load()) (*handler)(combination, windowing::HotKeyPhase::pressed);
    }

    // Goes by the key code alone, so a press gets its release even when the modifiers came up
    // first. A key that `key_down` did not note, or whose grab is gone, calls nothing.
    void key_up(xcb_keycode_t code) {
        std::shared_ptr<windowing::HotKeyHandler> handler;
        windowing::Accelerator combination;
        {
            std::lock_guard lock(m_mutex);
            auto pressed = m_pressed.find(code);
            if (pressed == m_pressed.end()) return;
            if (auto grab = m_grabs.find(pressed->second); grab != m_grabs.end()) {
                handler = grab->second.handler;
                combination = grab->second.combination;
            }
            m_pressed.erase(pressed);
        }
        if (handler && !m_stop.load()) (*handler)(combination, windowing::HotKeyPhase::released);
    }

    // Creates the name on the server if it is new there. Each call costs a round trip, and without
    // a reply the result is XCB_ATOM_NONE.
    xcb_atom_t atom(std::string_view name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    void name_window(xcb_window_t window, std::string_view text) {
        // Cut on a character boundary: the name is UTF-8.
        std::size_t cut = std::min(text.size(), max_window_name);
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        const std::string_view name = text.substr(0, cut);
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), utf8, 8,
                            static_cast<std::uint32_t>(name.size()), name.data());
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(name.size()), name.data());
        // Instance and class, each ended by a nul; sizeof includes the literal's own final nul,
        // which ends the class.
        static constexpr char wm_class[] = "brindlecourt-tooltip\0Brindlecourt";
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wm_class, wm_class);
        const xcb_atom_t tooltip = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                            1, &tooltip);
    }

    // A pill (ends of radius height/2) that takes no clicks.
    void shape_window(xcb_window_t window, int width, int height) {
        // Without the shape extension the window stays a plain rectangle.
        if (m_shape == nullptr || !m_shape->present) return;
        std::vector<xcb_rectangle_t> rows;
        const double r = height / 2.0;
        for (int y = 0; y < height; ++y) {
            // Distance of the row's middle from the centre line, from which the circle gives the
            // inset. At height 20 the top row has dy 9.5 and inset 10 - sqrt(9.75) = 6.88, so 6
            // pixels go on each side; row 9 has dy 0.5 and loses none.
            const double dy = std::abs(y + 0.5 - r);
            const double inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
            // In a pill narrower than it is high the inset could pass the middle; these limits
            // keep each row at least one pixel wide.
            const int left = std::min(width / 2, static_cast<int>(std::floor(inset)));
            rows.push_back({static_cast<std::int16_t>(left), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(std::max(1, width - 2 * left)), 1});
        }
        xcb_shape_rectangles(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window,
                             0, 0, static_cast<std::uint32_t>(rows.size()), rows.data());
        // A list of no rectangles makes the input region empty, so the pointer reaches whatever
        // lies below.
        xcb_shape_rectangles(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0,
                             0, 0, nullptr);
    }

    // White with the text's glyphs blended in, as 32-bit pixels in the
    // server's byte order.
    std::vector<std::uint8_t> paint(const FaceAt& face, std::string_view text, int width, int height,
                                    windowing::Color colour, double text_x, double text_y) const {
        // Every byte starts at 0xff: the colours are white, and the fourth byte of each pixel
        // keeps this value.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0xff);
        auto channel = [](double v) { return std::clamp(v, 0.0, 1.0) * 255.0; };
        const double ink[3] = {channel(colour.r), channel(colour.g), channel(colour.b)};
        const int origin_x = static_cast<int>(std::lround(text_x));
        // FreeType places glyphs from the baseline, so the ascender is added to get from the top
        // of the text to its first baseline.
        const int origin_y = static_cast<int>(std::lround(text_y)) + face.ascender();
        const int line_height = face.line_height();
        face.walk(text, FT_LOAD_RENDER, [&](int line, long pen, FT_GlyphSlot glyph) {
            const FT_Bitmap& bitmap = glyph->bitmap;
            // The pen is in 1/64 pixel, so 1000 becomes 15. bitmap_left counts to the right of the
            // pen and bitmap_top upwards from the baseline, hence the minus below.
            const int left = origin_x + static_cast<int>(pen >> 6) + glyph->bitmap_left;
            const int top = origin_y + line * line_height - glyph->bitmap_top;
            for (unsigned row = 0; row < bitmap.rows; ++row) {
                const int y = top + static_cast<int>(row);
                // What falls outside the frame is clipped here and in the column test; without
                // them the write would miss the buffer or land in another row.
                if (y < 0 || y >= height) continue;
                for (unsigned column = 0; column < bitmap.width; ++column) {
                    const int x = left + static_cast<int>(column);
                    if (x < 0 || x >= width) continue;
                    // The glyph's coverage as a share of 1: a value of 51 is 0.2, and black ink on
                    // white then gives 255 * 0.8 = 204.
                    const double a = bitmap.buffer[row * static_cast<unsigned>(bitmap.pitch) + column] / 255.0;
                    if (a <= 0) continue;
                    std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                               static_cast<std::size_t>(x)) *
                                              4];
                    // Red, green, blue as the byte order puts them.
                    std::uint8_t* rgb[3] = {m_lsb_first ? p + 2 : p + 1, m_lsb_first ? p + 1 : p + 2,
                                            m_lsb_first ? p : p + 3};
                    for (int i = 0; i < 3; ++i) {
                        *rgb[i] = static_cast<std::uint8_t>(std::lround(*rgb[i] * (1 - a) + ink[i] * a));
                    }
                }
            }
        });
        return pixels;
    }

    // Uploads the pixels into a pixmap and makes it the window's background, so the server can
    // redraw the tooltip without this process.
    void set_background(xcb_window_t window, const std::vector<std::uint8_t>& pixels, int width, int height) {
        const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
        // A background pixmap must have the depth of its window, and both use m_depth.
        xcb_create_pixmap(m_connection, m_depth, pixmap, window, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height));
        const xcb_gcontext_t gc = xcb_generate_id(m_connection);
        xcb_create_gc(m_connection, gc, pixmap, 0, nullptr);
        // Bands that fit one request.
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        // The limit is given in 4-byte units. At 65535 units and a width of 200, (262140 - 64) /
        // 800 = 327 rows fit, the 64 bytes being room for the request's header. At least one row
        // goes each time, so the loop below ends.
        const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(m_connection)) * 4;
        const std::size_t rows_per =
            std::max<std::size_t>(1, (max_bytes > 64 ? max_bytes - 64 : row_bytes) / row_bytes);
        for (int y = 0; y < height; y += static_cast<int>(rows_per)) {
            const int rows = std::min(static_cast<int>(rows_per), height - y);
            xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, m_depth,
                          static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(rows)),
                          pixels.data() + row_bytes * static_cast<std::size_t>(y));
        }
        xcb_change_window_attributes(m_connection, window, XCB_CW_BACK_PIXMAP, &pixmap);
        // The window keeps the pixmap's content on the server, so both names can be freed at once.
        xcb_free_gc(m_connection, gc);
        xcb_free_pixmap(m_connection, pixmap);
    }

    xcb_connection_t* const m_connection;
    const xcb_window_t m_root;
    const std::uint8_t m_depth;
    const xcb_visualid_t m_visual;
    const std::uint32_t m_white;
    const windowing::Size m_screen_size;
    // Written by `nudge` and emptied by `run`; closed in the destructor.
    const int m_wake;
    int m_bits_per_pixel = 0;  // written before the thread starts
    bool m_lsb_first = true;
    const xcb_query_extension_reply_t* m_shape = nullptr;
    bool m_detectable_repeat = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // joined, or detached by a stop on itself

    std::mutex m_mutex;
    // Guarded by m_mutex.
    KeyMap m_keys;
    std::uint64_t m_next_id = 1;
    std::map<windowing::DisplayGrabId, Grab> m_grabs;
    std::map<xcb_keycode_t, windowing::DisplayGrabId> m_pressed;  // keys down as a hot-key press
    std::map<windowing::DisplayTooltipId, xcb_window_t> m_tooltips;
    // Replaced and copied together with the callback below, so each callback is judged by the
    // class it came with.
    std::string m_focus_class;
    std::shared_ptr<std::function<void(bool)>> m_focus_changed;
    std::atomic<bool> m_focus_restart{false};
    // The event thread's own: the focus last looked at and what it was.
    bool m_focus_changed_seen = false;
    xcb_window_t m_focus_window = XCB_NONE;
    std::optional<bool> m_focus_known;
};

// What the application holds: letting it go stops the event thread.
class X11Display final : public windowing::DesktopDisplay {
public:
    explicit X11Display(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;
    // The stop has to be asked for here: the event thread holds a reference of its own, so
    // Connection's destructor cannot run while the thread does.
    ~X11Display() override { m_connection->stop(); }

    Result<windowing::DisplayGrabId> grab_hot_key(const windowing::Accelerator& combination,
                                                  windowing::HotKeyHandler handler) override {
        return m_connection->grab_hot_key(combination, std::move(handler));
    }
    Result<void> ungrab_hot_key(windowing::DisplayGrabId id) override { return m_connection->ungrab_hot_key(id); }
    Result<windowing::ModifierFlags> held_modifiers() override { return m_connection->held_modifiers(); }
    void follow_focus(std::string window_class, std::function<void(bool)> changed) override {
        m_connection->follow_focus(std::move(window_class), std::move(changed));
    }
    windowing::Size screen_size() const override { return m_connection->screen_size(); }
    Result<windowing::Size> fit_text(std::string_view text, const windowing::Font& font) override {
        return m_connection->fit_text(text, font);
    }
    Result<windowing::DisplayTooltipId> show_tooltip(const windowing::Rect& frame, std::string_view text,
                                                     const windowing::Font& font, windowing::Color text_colour,
                                                     double text_x, double text_y) override {
        return m_connection->show_tooltip(frame, text, font, text_colour, text_x, text_y);
    }
    void hide_tooltip(windowing::DisplayTooltipId id) override { m_connection->hide_tooltip(id); }

private:
    const std::shared_ptr<Connection> m_connection;
};

}  // namespace

// Failures up to the eventfd disconnect by hand. Once the Connection exists it owns both handles,
// and a failed `start` closes them by dropping it.
Result<std::shared_ptr<windowing::DesktopDisplay>> open(const std::string& display_name) {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(display_name.c_str(), &screen_number);
    // xcb_connect gives an object even when it fails, and that one has to be disconnected as well.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return fail("cannot connect to the display {}", display_name);
    }
    const xcb_screen_t* screen = nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
        // The number comes from the display name: ":0.1" asks for screen 1.
        if (i == screen_number) screen = it.data;
    }
    if (screen == nullptr) {
        xcb_disconnect(connection);
        return fail("the display {} has no screen {}", display_name, screen_number);
    }
    // Non-blocking, so neither a nudge nor the read in `run` can get stuck.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        xcb_disconnect(connection);
        return fail("no event descriptor for the display: {}", std::strerror(errno));
    }
    auto opened = std::make_shared<Connection>(connection, *screen, wake);
    BC_TRY(opened->start().context(fmt::format("failed to open the display {}", display_name)));
    return std::make_shared<X11Display>(std::move(opened));
}

}  // namespace bc::platform::os::x11_display
